// Text data bases: a tab-separated file ("tdb"), a header line of field names, then one line
// per record in the one-line property-list form, held in memory while open. Commit replaces the
// file whole (a new file, fsynced, renamed over the old); rollback restores the last committed
// copy. Lock: "VDataBaseText" per base, shared for scans, exclusive from beginUpdate to commit or
// rollback; the writing operations rely on the caller's exclusive hold.
// Errors: HeaderFormatError, NoEOLError, NoFieldsError, NonTextFieldError, file errors.
#pragma once

// foundation
#include "foundation/ZTData.h"

// this folder
#include "directory/VDataBase.h"

class ZTLock;

extern const ZTConstantString HeaderFormatError;  // "Text DB header format is incorrect"
extern const ZTConstantString NoEOLError;         // "the last database record has no EOL separator"
extern const ZTConstantString NoFieldsError;      // "no fields were specified for a new database"
extern const ZTConstantString NonTextFieldError;  // "only text fields can be created in a text database"

class VDataBaseText : public VDataBase {
public:
    // path includes the extension; error is null on success.
    VDataBaseText(const ZTString* path, ZTError& error);
    ~VDataBaseText() override;

    const ZTString* classID() const override;

    // The text store's manager functions.
    static VDataBase* openBase(const ZTString* path, ZTError& error);
    // A new file holding only the header; fails when the file exists.
    [[nodiscard]] static ZTError createBase(const ZTString* path, const ZTArray* fieldNames,
                                            const ZTArray* fieldTypes);
    [[nodiscard]] static ZTError deleteBase(const ZTString* path);

    void close() override;
    VDataBaseScanner* startScan(VDataSearch* search, const ZTArray* fields, ZTError& error) override;
    // Appends a line; the key field is not checked for duplicates.
    [[nodiscard]] ZTError insertRecord(const ZBDictionary* values) override;
    void Slock() override;
    void Sunlock() override;
    void beginUpdate() override;
    [[nodiscard]] ZTError commit() override;
    void rollback() override;

    // Replaces oldLength bytes at offset by newLength bytes (bytes may be null for 0).
    void update(const char* bytes, unsigned int newLength, unsigned int offset,
                unsigned int oldLength);
    // The memory copy; read under the base's lock.
    const ZBMutableData& text() const { return contents; }
    unsigned int firstRecordOffset() const { return headerLength; }
    // The column of a name (the later one of two equal names), or -1.
    int fieldIndexFor(const char* name) const;
    // Appends the one-line form of a value (nothing for NullObject).
    static void appendValue(ZBMutableData& line, const ZTObject* value);

    static const ZTConstantString ID;
    static const ZTConstantString fileExtension;  // "tdb"

private:
    [[nodiscard]] ZTError readHeader();

    ZBRef<ZTLock> lock;
    ZBRef<const ZTString> path;
    ZBMutableData contents;
    // The copy as last committed, kept from the first change of an update to its end.
    ZBMutableData committed;
    bool changed = false;
    unsigned int headerLength = 0;
};

class VDataBaseTextScanner : public VDataBaseScanner {
public:
    VDataBaseTextScanner(VDataBaseText* base, VDataSearch* search);

    const char* getTextSearchField(VDataSearch* node, unsigned int& length) override;
    VDataBase* getBase() const override { return base; }
    [[nodiscard]] ZTError findNextRecord() override;
    ZTObject* getField(const char* name) override;
    using VDataBaseScanner::getField;
    ZTObject* getField(int index);
    [[nodiscard]] ZTError deleteRecord() override;
    ZTDictionary* getAllFields() override;
    [[nodiscard]] ZTError updateRecord(const ZBDictionary* replaceValues,
                                       const ZBDictionary* addValues,
                                       const ZBArray* removeFields) override;
    [[nodiscard]] ZTError updateCurrentLine(const ZBData& line);

private:
    // Start of field index in the current line, or null when the line has no such field.
    const char* fieldStart(int index) const;
    const char* lineEnd() const;
    // The field's text without surrounding blanks.
    static void trimField(const char*& start, const char*& end);

    VDataBaseText* base;
    VDataSearch* search;
    unsigned int recordOffset;
    unsigned int recordLength;
    bool hasCurrent = false;
    // Decoded quoted values for searching, of any length.
    ZBMutableData searchBuffer;
};
