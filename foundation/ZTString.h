// Reference-counted NUL-terminated text: ZTString (immutable), ZTMutableString (changed in
// place, one owner thread at a time), ZTConstantString (immortal, over static text; the error
// objects of the whole system are these). The string ends at its first NUL.
// No lock: immutable strings may be read by any thread. Error: ZTAllocationError.
#pragma once

// system
#include <cstddef>

// foundation
#include "foundation/ZTObject.h"

class ZTString : public ZTObject {
public:
    ZTString(const char* text, autoreleaseMode mode, ZTCopyMode copyMode = copyBytes);
    ZTString(const ZTString& other, autoreleaseMode mode);
    // A member-wise copy would share the text block; copies name their mode.
    ZTString(const ZTString&) = delete;
    ~ZTString() override;

    // Access.
    const char* cString() const { return text; }
    operator const char*() const { return text; }
    unsigned int length() const;
    unsigned int cStringLength() const { return length(); }
    // At most size - 1 bytes and a NUL; size must be at least 1.
    void getCString(char* buffer, unsigned int size) const;
    int sizeValue() const;
    int timeDeltaValue() const;
    bool isMultiLine() const;
    unsigned int calcLines() const;

    // Virtual operations.
    const ZTString* classID() const override;
    bool isEqualTo(const ZTObject* other) const override;
    const ZTString* description() const override;
    void dumpAsText(ZBMutableData& out) const override;
    [[nodiscard]] ZTError writeToFile(const char* path, atomicWriteMode mode) const override;
    int intValue() const override;
    static bool inClass(const ZTObject* object);

    // Comparison; ...NoCase folds ASCII letters only.
    bool isEqualToString(const ZTString* other) const;
    bool isEqualToCString(const char* other) const;
    bool isEqualToText(const char* bytes, unsigned int n) const;
    bool isEqualToStringNoCase(const ZTString* other) const;
    bool isEqualToCStringNoCase(const char* other) const;

    // Factories: new autoreleased strings.
    static ZTString* stringWithCString(const char* text);
    static ZTString* stringWithCString(const char* text, unsigned int n);
    static ZTString* stringWithNumber(int value);
    static ZTString* stringWithAddress(const void* address);
    static ZTString* stringWithInetAddress(unsigned int address);
    ZTString* stringByAppendingCString(const char* other) const;
    ZTString* stringByAppendingString(const ZTString* other) const;
    ZTString* stringByAppendingCStringWithSeparator(const char* other, char separator) const;
    ZTString* stringByAppendingStringWithSeparator(const ZTString* other, char separator) const;
    ZTString* stringByEnclosing(char open, char close) const;
    ZTString* stringByIndentingWithCString(const char* prefix) const;
    ZTString* lowercaseString() const;
    ZTString* uppercaseString() const;
    ZTString* stringWithPathExtension() const;

    // Paths: "/"-separated, no meaning for "." or "..". Results are autoreleased; the rows
    // that say so return the receiver itself.
    ZTString* stringByAppendingPathComponent(const char* component) const;
    ZTString* stringByAppendingPathComponent(const ZTString* component) const;
    ZTString* stringByAppendingPathExtension(const ZTString* extension) const;
    ZTString* stringByAppendingPathComponentAndExtension(const ZTString* component,
                                                         const ZTString* extension) const;
    ZTString* stringByAppendingPathComponentAndExtension(const char* component,
                                                         const ZTString* extension) const;
    // Points into the receiver's text (empty when the last component has no dot).
    const char* pathExtension() const;
    unsigned int pathLengthWithoutExtension() const;
    ZTString* stringByDeletingPathExtension() const;
    ZTString* stringByReplacingPathExtension(const ZTString* extension) const;
    // The receiver itself when it has no slash.
    const ZTString* stringWithLastPathComponent() const;
    const ZTString* stringWithFirstPathComponent() const;
    ZTString* stringByDeletingLastPathComponent() const;
    ZTString* stringByDeletingFirstPathComponent() const;
    static ZTString* stringForCurrentDirectory();
    static ZTString* stringForRootDirectory();

    // Text forms of the property list: the pretty form of a text (autoreleased).
    static ZTString* stringWithPresentation(const char* text);

    // Property-list readers (defined with the property-list code). Readers return a new
    // object in the mode given, or null with error set.
    static ZTString* readFromCString(const char** cursor, ZTError& error, autoreleaseMode mode);
    static ZTString* readFromText(const char*& cursor, const char* end, ZTError& error,
                                  autoreleaseMode mode);
    static ZTString* readParameterFromCString(const char** cursor, ZTError& error,
                                              autoreleaseMode mode);
    static ZTString* readContentsOfFile(const char* path, ZTError& error, autoreleaseMode mode);

    static const ZTConstantString ID;
    static const ZTConstantString emptyString;

protected:
    constexpr ZTString(const char* staticText, ConstantTag tag)
        : ZTObject(tag), text(const_cast<char*>(staticText)), ownsText(false)
    {
    }
    // Takes over a heap block (used by the mutable string and the factories).
    struct AdoptTag {};
    ZTString(char* block, autoreleaseMode mode, AdoptTag);

    char* text;
    bool ownsText;
};

class ZTMutableString : public ZTString {
public:
    explicit ZTMutableString(autoreleaseMode mode);
    ZTMutableString(const char* text, autoreleaseMode mode, ZTCopyMode copyMode = copyBytes);
    ~ZTMutableString() override;

    void appendCString(const char* other);
    void appendString(const ZTString* other);
    void appendBytes(const char* bytes, std::size_t n);
    void appendSymbol(char symbol);
    void appendNumber(int value);
    void appendEOL();
    void appendQuotedString(const char* bytes, std::size_t n);
    void appendQuotedString(const char* other);
    // Opens an n-byte gap at the position (clamped to the length) and returns it; null bytes
    // leave the gap to be filled through the pointer.
    char* insertBytes(const char* bytes, std::size_t n, unsigned int position);
    void insertCString(const char* other, unsigned int position);
    // Count first, then position.
    void removeBytes(unsigned int count, unsigned int position);
    void clean();
    void appendPathComponent(const char* component);

private:
    // Makes room for a text of total bytes and its NUL.
    void reserveFor(std::size_t total);

    // Bytes of the block; 0 until the first resize (the block then holds just the text).
    std::size_t capacity = 0;
};

// Immortal string over static text. Usable as a constinit global:
//   constinit const ZTConstantString SomethingFailedError{"something failed"};
class ZTConstantString : public ZTString {
public:
    constexpr explicit ZTConstantString(const char* staticText)
        : ZTString(staticText, ConstantTag{})
    {
    }
    ~ZTConstantString() override;
};

// "Allocation error".
extern const ZTConstantString ZTAllocationError;

// New heap blocks (ZTAlloc) holding a copy of the text, or of its first n bytes, and a NUL.
char* ZTCopyCString(const char* text);
char* ZTCopyCString(const char* text, std::size_t n);
// Steps over spaces and tabs; returns the byte then under the cursor.
char ZTScanSpaces(const char*& cursor);
