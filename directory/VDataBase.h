// Data bases: tables of records with fixed, ordered named fields (VDataBase), opened by a path
// without extension through the store kinds (VDataBaseManager), scanned with condition trees
// (VDataBaseScanner) and changed in an update that ends in commit or rollback. Each store keeps
// one shared/exclusive lock per base: Slock/Sunlock for readers, beginUpdate to commit/rollback.
// Errors: VDataBase::NotFoundError, VDataBaseScanner::NotInitedError and the stores' own;
// VDataBaseScanner::EndOfTableResultCode ends a scan.
#pragma once

// foundation
#include "foundation/ZBRef.h"
#include "foundation/ZTError.h"
#include "foundation/ZTObject.h"

class VDataBase;
class VDataSearch;
class ZBArray;
class ZBDictionary;
class ZTArray;
class ZTDictionary;
class ZTString;

// One kind of store, known by its file extension. A kind whose functions are null is not
// available (its files are not looked at).
struct VDataBaseManager {
    const ZTString* fileExtension;
    // The path includes the extension.
    VDataBase* (*openBase)(const ZTString* path, ZTError& error);
    ZTError (*createBase)(const ZTString* path, const ZTArray* fieldNames, const ZTArray* fieldTypes);
    ZTError (*deleteBase)(const ZTString* path);
};

// An iterator over the records that match a tree; a plain object the caller deletes. It refers
// to its base without a reference: the caller keeps the base open and its lock held meanwhile.
class VDataBaseScanner {
public:
    VDataBaseScanner() = default;
    VDataBaseScanner(const VDataBaseScanner&) = delete;
    VDataBaseScanner& operator=(const VDataBaseScanner&) = delete;
    virtual ~VDataBaseScanner();

    // The field's searchable text and its length, or null when the record offers none.
    virtual const char* getTextSearchField(VDataSearch* node, unsigned int& length) = 0;
    virtual VDataBase* getBase() const = 0;
    // Null when positioned on the next matching record; EndOfTableResultCode at the end.
    [[nodiscard]] virtual ZTError findNextRecord() = 0;
    // The next record's values for the fields (NullObject where none); null with a null error
    // at the end.
    virtual ZTArray* getNextRecord(const ZBArray* fields, ZTError& error);
    // A new value (the caller releases it), VDataBase::NullObject, or null.
    virtual ZTObject* getField(const char* name) = 0;
    ZTObject* getField(const ZTString* name);
    [[nodiscard]] virtual ZTError deleteRecord() = 0;
    // A new dictionary of every field the current record has a value for, or null.
    virtual ZTDictionary* getAllFields() = 0;
    [[nodiscard]] virtual ZTError updateRecord(const ZBDictionary* replaceValues,
                                               const ZBDictionary* addValues,
                                               const ZBArray* removeFields) = 0;

    // True when the current record satisfies the tree (a null tree always). Fills the nodes'
    // fieldIndex cache.
    bool checkSearch(VDataSearch* search);

    static const ZTConstantString EndOfTableResultCode;  // "End of Table"
    static const ZTConstantString NotInitedError;

private:
    // One field test of the tree on the current record.
    bool checkField(VDataSearch* search);
};

class VDataBase : public ZTObject {
public:
    // The store whose file (path "." extension) exists, text first; null when none.
    static const VDataBaseManager* dataBaseManager(const ZTString* path);
    // An existing base with one reference for the caller, or null with the error.
    static VDataBase* openBase(const ZTString* path, ZTError& error);
    // Opens the base, creating a text base with the given fields (const ZTString*, ended by a
    // null pointer) when no store file exists. An existing base is opened as it is.
    template <typename... Names>
    static VDataBase* openOrCreateBase(ZTError& error, const ZTString* path, Names... names)
    {
        const ZTString* list[] = {static_cast<const ZTString*>(names)..., nullptr};
        return openOrCreateBaseWithNames(error, path, list);
    }
    // The same with a null-terminated list of names.
    static VDataBase* openOrCreateBaseWithNames(ZTError& error, const ZTString* path,
                                                const ZTString* const* names);

    // Drops the opener's reference.
    virtual void close() = 0;
    // A new scanner (the caller deletes it) over the records matching search (null: all).
    virtual VDataBaseScanner* startScan(VDataSearch* search, const ZTArray* fields,
                                        ZTError& error) = 0;
    [[nodiscard]] virtual ZTError insertRecord(const ZBDictionary* values) = 0;
    // Multi-record changes; the caller brackets them with beginUpdate and commit or rollback.
    [[nodiscard]] virtual ZTError deleteRecords(VDataSearch* search, int& count);
    [[nodiscard]] virtual ZTError updateRecords(VDataSearch* search,
                                                const ZBDictionary* replaceValues,
                                                const ZBDictionary* addValues,
                                                const ZBArray* removeFields, int& count,
                                                const ZBDictionary* insertValues);
    // The first matching record's fields, taking shared access itself; null when none matched
    // (error then EndOfTableResultCode) or on failure.
    virtual ZTDictionary* getFirstRecord(VDataSearch* search, ZTError& error, const ZTArray* fields);
    virtual void Slock() = 0;
    virtual void Sunlock() = 0;
    virtual void beginUpdate() = 0;
    // Both end the exclusive hold of beginUpdate.
    [[nodiscard]] virtual ZTError commit() = 0;
    virtual void rollback() = 0;

    // The field names in column order and the key fields; no reference added.
    const ZTArray* getAllFields() const { return allFields.get(); }
    const ZTArray* getKeyFields() const { return keyFields.get(); }
    const ZTArray* getFieldTypes() const { return fieldTypes.get(); }

    static VDataBaseManager TextManager;
    static VDataBaseManager LDAPManager;

    static const ZTConstantString NotFoundError;    // "Failed to find the database"
    static const ZTConstantString stringDataType;   // "string"
    static const ZTConstantString integerDataType;  // "integer"
    // "No value" in value arrays and field reads; releasing it does nothing.
    static ZTObject* const NullObject;

protected:
    VDataBase();
    ~VDataBase() override;

    ZBRef<ZTArray> allFields;
    ZBRef<ZTArray> fieldTypes;
    ZBRef<ZTArray> keyFields;
};
