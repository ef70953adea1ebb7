// Immutable and constant strings: construction, access, comparison and factories.

// system
#include <cstring>

// foundation
#include "foundation/ZTData.h"
#include "foundation/ZTString.h"
#include "foundation/ZTStringConv.h"

// Builds and reads NUL-terminated text objects whose length is not stored: operations that need it
// call strlen, so the block must stay terminated. A string either owns a ZTAlloc block, freed in
// its destructor, or, as a constant, points at static text that is left alone. Factories that
// assemble a result fill one block of the exact size and pass it on with adoptBytes; number and
// address factories format into a stack buffer and have it copied. Parsing of numbers, sizes and
// times is left to the ZTStringConv functions.
constinit const ZTConstantString ZTString::ID{"ZTString"};
constinit const ZTConstantString ZTString::emptyString{""};
constinit const ZTConstantString ZTAllocationError{"Allocation error"};

char* ZTCopyCString(const char* text)
{
    return ZTCopyCString(text, std::strlen(text));
}

// Copies n bytes without looking for a NUL, so all n must be readable; text may be null only when
// n is 0, as memcpy is then skipped.
char* ZTCopyCString(const char* text, std::size_t n)
{
    char* copy = static_cast<char*>(ZTAlloc(n + 1));
    if (n != 0) std::memcpy(copy, text, n);
    copy[n] = '\0';
    return copy;
}

char ZTScanSpaces(const char*& cursor)
{
    while (*cursor == ' ' || *cursor == '\t') cursor++;
    return *cursor;
}

// With adoptBytes the pointer itself becomes the text and the destructor frees it, so it must be a
// ZTAlloc block that nobody else frees; static text or a stack buffer needs copyBytes.
ZTString::ZTString(const char* text, autoreleaseMode mode, ZTCopyMode copyMode)
    : ZTObject(mode),
      text(copyMode == adoptBytes ? const_cast<char*>(text) : ZTCopyCString(text)),
      ownsText(true)
{
}

ZTString::ZTString(const ZTString& other, autoreleaseMode mode)
    : ZTObject(mode), text(ZTCopyCString(other.text)), ownsText(true)
{
}

ZTString::ZTString(char* block, autoreleaseMode mode, AdoptTag)
    : ZTObject(mode), text(block), ownsText(true)
{
}

ZTString::~ZTString()
{
    // The constant constructor clears ownsText, which keeps static text away from ZTFreeMem.
    if (ownsText) ZTFreeMem(&text);
}

ZTConstantString::~ZTConstantString() = default;

// Compares the address of the class mark, not its text. Constant and mutable strings inherit
// classID(), so they pass too; object must not be null.
bool ZTString::inClass(const ZTObject* object)
{
    return object->classID() == &ID;
}

unsigned int ZTString::length() const
{
    std::size_t n = std::strlen(text);
    // Texts come from 32-bit lengths; a longer one cannot be built through this class.
    return n > 0xFFFFFFFFu ? 0xFFFFFFFFu : unsigned(n);
}

void ZTString::getCString(char* buffer, unsigned int size) const
{
    // Without this return, size - 1 would wrap to the largest unsigned value. With size 4, "hello"
    // is cut to "hel" and its NUL.
    if (size == 0) return;
    std::size_t n = std::strlen(text);
    if (n > size - 1) n = size - 1;
    std::memcpy(buffer, text, n);
    buffer[n] = '\0';
}

int ZTString::intValue() const
{
    return ZTStringToNum(text);
}

int ZTString::sizeValue() const
{
    return ZTStringToSize(text);
}

int ZTString::timeDeltaValue() const
{
    return ZTStringToTimeDelta(text);
}

bool ZTString::isMultiLine() const
{
    return std::strchr(text, '\n') != nullptr;
}

// One more than the newlines: "" counts 1 and "a\n" counts 2, matching the prefixes
// stringByIndentingWithCString writes.
unsigned int ZTString::calcLines() const
{
    unsigned int lines = 1;
    for (const char* p = text; *p != '\0'; p++)
        if (*p == '\n') lines++;
    return lines;
}

const ZTString* ZTString::classID() const
{
    return &ID;
}

bool ZTString::isEqualTo(const ZTObject* other) const
{
    if (other == nullptr || !inClass(other)) return false;
    return std::strcmp(text, static_cast<const ZTString*>(other)->text) == 0;
}

bool ZTString::isEqualToString(const ZTString* other) const
{
    return other != nullptr && std::strcmp(text, other->text) == 0;
}

bool ZTString::isEqualToCString(const char* other) const
{
    return other != nullptr && std::strcmp(text, other) == 0;
}

bool ZTString::isEqualToText(const char* bytes, unsigned int n) const
{
    if (bytes == nullptr) return false;
    // The length test comes first so that memcmp stays within both runs; bytes needs no NUL of its
    // own.
    if (std::strlen(text) != n) return false;
    return n == 0 || std::memcmp(text, bytes, n) == 0;
}

bool ZTString::isEqualToStringNoCase(const ZTString* other) const
{
    return other != nullptr && ZTEqualStringsNoCase(text, other->text);
}

bool ZTString::isEqualToCStringNoCase(const char* other) const
{
    return other != nullptr && ZTEqualStringsNoCase(text, other);
}

namespace {

// A new autoreleased string from the concatenation of up to three byte runs.
ZTString* joined(const char* a, std::size_t na, const char* b, std::size_t nb,
                 const char* c = nullptr, std::size_t nc = 0)
{
    char* block = static_cast<char*>(ZTAlloc(na + nb + nc + 1));
    // A null piece has count 0 and is skipped, so appending null yields a plain copy.
    if (na) std::memcpy(block, a, na);
    if (nb) std::memcpy(block + na, b, nb);
    if (nc) std::memcpy(block + na + nb, c, nc);
    block[na + nb + nc] = '\0';
    return new ZTString(block, ZTObject::autoreleasedObject, adoptBytes);
}

}  // namespace

ZTString* ZTString::stringWithCString(const char* text)
{
    return new ZTString(text, autoreleasedObject, copyBytes);
}

ZTString* ZTString::stringWithCString(const char* text, unsigned int n)
{
    return new ZTString(ZTCopyCString(text, n), autoreleasedObject, adoptBytes);
}

ZTString* ZTString::stringWithNumber(int value)
{
    // "-2147483648" and its NUL take exactly 12 bytes.
    char buffer[12];
    return stringWithCString(ZTNumToString(value, buffer));
}

ZTString* ZTString::stringWithAddress(const void* address)
{
    char buffer[20];
    return stringWithCString(ZTNumToHexString64(reinterpret_cast<uintptr_t>(address), buffer));
}

ZTString* ZTString::stringWithInetAddress(unsigned int address)
{
    char buffer[20];
    ZTInetAddressToString(address, buffer, sizeof buffer);
    // Same dotted form without the brackets.
    std::size_t n = std::strlen(buffer);
    return stringWithCString(buffer + 1, unsigned(n - 2));
}

ZTString* ZTString::stringByAppendingCString(const char* other) const
{
    return joined(text, std::strlen(text), other, other ? std::strlen(other) : 0);
}

ZTString* ZTString::stringByAppendingString(const ZTString* other) const
{
    return stringByAppendingCString(other ? other->text : nullptr);
}

// The separator is added even when other is null or empty: "a" with '/' gives "a/".
ZTString* ZTString::stringByAppendingCStringWithSeparator(const char* other, char separator) const
{
    return joined(text, std::strlen(text), &separator, 1, other, other ? std::strlen(other) : 0);
}

ZTString* ZTString::stringByAppendingStringWithSeparator(const ZTString* other,
                                                         char separator) const
{
    return stringByAppendingCStringWithSeparator(other ? other->text : nullptr, separator);
}

ZTString* ZTString::stringByEnclosing(char open, char close) const
{
    return joined(&open, 1, text, std::strlen(text), &close, 1);
}

ZTString* ZTString::stringByIndentingWithCString(const char* prefix) const
{
    std::size_t length = std::strlen(text);
    std::size_t prefixLength = std::strlen(prefix);
    // One prefix per line: "a\nb" with "> " needs 3 + 2 * 2 + 1 = 8 bytes. The loop and
    // calcLines() must agree on what a line is, or the copy leaves the block.
    std::size_t size = length + prefixLength * calcLines() + 1;
    char* block = static_cast<char*>(ZTAlloc(size));
    char* out = block;
    const char* line = text;
    for (;;) {
        std::memcpy(out, prefix, prefixLength);
        out += prefixLength;
        const char* eol = std::strchr(line, '\n');
        // The prefix is already out here, so text ending in a newline closes with a bare prefix.
        if (eol == nullptr) break;
        std::size_t n = std::size_t(eol - line) + 1;
        std::memcpy(out, line, n);
        out += n;
        line = eol + 1;
    }
    std::size_t rest = std::strlen(line);
    std::memcpy(out, line, rest);
    out[rest] = '\0';
    return new ZTString(block, autoreleasedObject, adoptBytes);
}

ZTString* ZTString::lowercaseString() const
{
    char* block = ZTCopyCString(text);
    for (char* p = block; *p != '\0'; p++) *p = ZTToLower(*p);
    return new ZTString(block, autoreleasedObject, adoptBytes);
}

ZTString* ZTString::uppercaseString() const
{
    char* block = ZTCopyCString(text);
    for (char* p = block; *p != '\0'; p++) *p = ZTToUpper(*p);
    return new ZTString(block, autoreleasedObject, adoptBytes);
}

ZTString* ZTString::stringWithPathExtension() const
{
    // A copy, since pathExtension() points into the receiver's text and would dangle once that is
    // freed.
    return stringWithCString(pathExtension());
}

ZTString* ZTString::stringForCurrentDirectory()
{
    return stringWithCString("");
}

ZTString* ZTString::stringForRootDirectory()
{
    return stringWithCString("/");
}

const ZTString* ZTString::description() const
{
    return stringWithPresentation(text);
}

void ZTString::dumpAsText(ZBMutableData& out) const
{
    out.appendDumpedCString(text);
}

ZTError ZTString::writeToFile(const char* path, atomicWriteMode mode) const
{
    ZBData bytes(text, std::strlen(text));
    return bytes.storeInFile(path, mode);
}
