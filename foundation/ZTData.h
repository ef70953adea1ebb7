// Byte buffers: ZBData (bytes and a length), ZBMutableData (the growable output buffer of every
// protocol, page and settings writer, growing by 25 %), their reference-counted forms ZTData
// and ZTMutableData. No lock: one thread changes a buffer at a time.
// Lengths are 32-bit: a buffer that would pass 4 GB is a fatal error, never a silent wrap.
// File writes return the file layer's error objects.
#pragma once

// system
#include <cstddef>

// foundation
#include "foundation/ZTObject.h"

class ZBData {
public:
    ZBData() = default;
    ZBData(const void* bytes, std::size_t length, ZTCopyMode mode = copyBytes);
    ZBData(const ZBData& other);
    ZBData& operator=(const ZBData&) = delete;
    ~ZBData();

    const char* bytes() const { return storage; }
    const unsigned char* bytesUnsigned() const
    {
        return reinterpret_cast<const unsigned char*>(storage);
    }
    unsigned int length() const { return dataLength; }
    bool operator==(const ZBData& other) const;
    [[nodiscard]] ZTError storeInFile(const char* path, atomicWriteMode mode) const;

protected:
    char* storage = nullptr;
    unsigned int dataLength = 0;
};

class ZBMutableData : public ZBData {
public:
    explicit ZBMutableData(unsigned int capacity = 0);
    ZBMutableData(const void* bytes, std::size_t length, ZTCopyMode mode = copyBytes);
    explicit ZBMutableData(const ZBData& other);
    ZBMutableData(const ZBMutableData& other);
    ~ZBMutableData() = default;

    char* mutableBytes() { return storage; }
    unsigned int capacity() const { return dataCapacity; }
    void setLength(std::size_t length);
    // Room for a total of length bytes, so that appends up to it do not move the bytes.
    void reserve(std::size_t length) { reserveFor(length); }

    void appendBytes(const void* bytes, std::size_t n);
    void appendSymbol(char symbol);
    void appendCString(const char* text);
    void appendString(const ZTString* string);
    void appendData(const ZBData* other);
    void appendData(const ZBData& other);
    void appendNumber(int value);
    void appendUnsigned(unsigned int value);
    // Upper-case hexadecimal, no prefix, no leading zeros.
    void appendAddress(const void* address);
    void appendEOL();
    // A double quote, the bytes with a backslash before every quote and backslash, a quote.
    void appendQuotedString(const char* text, std::size_t n);
    void appendQuotedString(const char* text);

    void setBytes(const void* bytes, std::size_t n);
    void setString(const char* text);
    void setData(const ZBData& other);
    // Replaces oldLength bytes at the offset by newLength bytes (spaces for null bytes);
    // ignored when offset + oldLength passes the length.
    void insertBytes(const void* bytes, unsigned int newLength, unsigned int offset,
                     unsigned int oldLength);
    void insertCString(const char* text, unsigned int offset, unsigned int oldLength);
    void removeBytes(unsigned int offset, unsigned int count);
    // Empties the buffer, keeping a block of at most keep bytes (at least 1).
    void clean(unsigned int keep = 0);
    // Hands the storage (trimmed when much too large) to the caller, who frees it with
    // ZTFreeMem; the buffer is left empty without storage. Null when there is no storage.
    [[nodiscard]] char* passBuffer();

    // Paths over the buffer's bytes.
    void appendCStringWithSeparator(const char* text, char separator);
    void appendPathExtension(const char* extension);
    void appendPathComponent(const char* component);
    void appendPathComponentAndExtension(const char* component, const char* extension);
    void deletePathExtension();
    void replacePathExtension(const char* extension);
    void deleteLastPathComponent();
    void deleteFirstPathComponent();
    bool getPathExtension(char* out, unsigned int size) const;

    // Compact property-list form of a text: an atom, or quoted with escapes.
    void appendDumpedCString(const char* text);
    void appendDumpedCString(const char* bytes, std::size_t length);
    void appendDumpedInQuotes(const char* bytes, std::size_t length);

protected:
    // Makes room for a total of newLength bytes by the growth rule.
    void reserveFor(std::size_t newLength);

    unsigned int dataCapacity = 0;
};

class ZTData : public ZBData, public ZTObject {
public:
    ZTData(const void* bytes, std::size_t length, autoreleaseMode mode,
           ZTCopyMode copyMode = copyBytes);
    ZTData(const ZBData& other, autoreleaseMode mode);
    ZTData(const ZTData&) = delete;

    const ZTString* classID() const override;
    const ZTString* description() const override;
    void dumpAsText(ZBMutableData& out) const override;
    [[nodiscard]] ZTError writeToFile(const char* path, atomicWriteMode mode) const override;
    static bool inClass(const ZTObject* object);
    // The whole file in a new immutable buffer, or null with error set.
    static ZTData* readContentsOfFile(const char* path, ZTError& error, autoreleaseMode mode);

    static const ZTConstantString ID;
};

class ZTMutableData : public ZBMutableData, public ZTObject {
public:
    ZTMutableData(unsigned int capacity, autoreleaseMode mode);
    ZTMutableData(const void* bytes, std::size_t length, autoreleaseMode mode,
                  ZTCopyMode copyMode = copyBytes);
    ZTMutableData(const ZTData& other, autoreleaseMode mode);
    ZTMutableData(const ZTMutableData&) = delete;

    [[nodiscard]] ZTError writeToFile(const char* path, atomicWriteMode mode) const override;
    // The whole file in a new buffer, or null with error set.
    static ZTMutableData* readContentsOfFile(const char* path, ZTError& error,
                                             autoreleaseMode mode);
};

