// The property-list readers. One parser serves both families: the cursor readers (NUL-ended
// text, white space = space, TAB, CR, LF, quoted parts concatenate) and the bounded readers
// (a byte range, spaces only, no raw control bytes, no concatenation). Strings are collected
// into one block sized for the common case and handed to the string without a copy; dictionary
// entries are gathered first and put in key order once, so unsorted input costs n log n.

// system
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

// foundation
#include "foundation/ZTArray.h"
#include "foundation/ZTData.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTFileManager.h"
#include "foundation/ZTPropertyList.h"
#include "foundation/ZTString.h"
#include "foundation/ZTStringConv.h"

constinit const ZTConstantString ZTObjectReadTrailingDataError{
    "object read failed: non-space data after an object"};
constinit const ZTConstantString ZTStringReadNonTextError{"failed to read a string: non-text data"};
constinit const ZTConstantString ZTStringReadBadNumberError{
    "failed to read a string: bad number after a backslash"};
constinit const ZTConstantString ZTStringReadUnknownEscapeError{
    "failed to read a string: unknown symbol after a backslash"};
constinit const ZTConstantString ZTStringReadNonAtomError{
    "failed to read an unquoted string: non a/n data"};
constinit const ZTConstantString ZTArrayReadNoOpenError{"failed to read an array: no leading '('"};
constinit const ZTConstantString ZTArrayReadNoCommaError{
    "failed to read an array: no ',' after a value"};
constinit const ZTConstantString ZTDictionaryReadNoOpenError{
    "failed to read dictionary: no leading '{'"};
constinit const ZTConstantString ZTDictionaryReadKeyError{"failed to read dictionary key"};
constinit const ZTConstantString ZTDictionaryReadNoEqualsError{
    "failed to read dictionary: no '=' after a key"};
constinit const ZTConstantString ZTDictionaryReadNoSemicolonError{
    "failed to read dictionary: no ';' after a value"};
constinit const ZTConstantString ZTObjectReadTooDeepError{"object read failed: nesting too deep"};
constinit const ZTConstantString ZTObjectReadTooLargeError{"object read failed: object too large"};

namespace {

// A string's length must fit the 32-bit lengths of strings and buffers.
constexpr std::size_t maxStringLength = 0xFFFFFFFEu;
constexpr std::size_t maxContainerCount = 0x7FFFFFFEu;
// Strings shorter than this are read into the object's own block (InlineString).
constexpr std::size_t inlineStringLength = 256;

// A plain ZTString whose text follows it in its heap block: one allocation instead of two for
// the many short values of settings and records. ZTObject's operator delete frees the block
// whole, as the object starts it.
class InlineString final : public ZTString {
public:
    static ZTString* make(const char* bytes, std::size_t n, autoreleaseMode mode)
    {
        char* block = static_cast<char*>(ZTObject::operator new(sizeof(InlineString) + n + 1));
        char* tail = block + sizeof(InlineString);
        std::memcpy(tail, bytes, n);
        tail[n] = 0;
        return new (block) InlineString(tail, mode);
    }

private:
    InlineString(char* tail, autoreleaseMode mode) : ZTString(tail, mode, AdoptTag{}) { ownsText = false; }
};

// Byte classes: atom bytes (letters, digits, 0x80-0xFF, . - @ _), and the bytes a quoted part
// takes as they are (the cursor family also takes a raw LF).
enum : unsigned char { atomByte = 1, plainQuoted = 2, plainQuotedBounded = 4 };

constexpr unsigned char classify(unsigned c)
{
    unsigned char bits = 0;
    bool atom = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c >= 0x80 || c == '.' || c == '-' || c == '@' || c == '_';
    if (atom) bits |= atomByte;
    bool special = c == '"' || c == '\\';
    if (!special && (c >= 0x20 || c == '\n')) bits |= plainQuoted;
    if (!special && c >= 0x20) bits |= plainQuotedBounded;
    return bits;
}

struct ByteClasses {
    unsigned char bits[256];
    constexpr ByteClasses() : bits()
    {
        for (unsigned c = 0; c < 256; c++) bits[c] = classify(c);
    }
};
constexpr ByteClasses byteClasses;

inline bool hasClass(char c, unsigned char bit)
{
    return (byteClasses.bits[static_cast<unsigned char>(c)] & bit) != 0;
}

// A growable block handed over to the string at the end; the first append sizes it exactly.
class TextBlock {
public:
    ~TextBlock() { ZTFreeMem(&block); }
    bool append(const char* bytes, std::size_t n)
    {
        if (n > maxStringLength - length) return false;
        std::size_t needed = length + n + 1;
        if (needed > capacity) {
            std::size_t grown = capacity == 0 ? needed : std::max(needed, capacity + capacity / 2);
            ZTRealloc(&block, grown);
            capacity = grown;
        }
        std::memcpy(block + length, bytes, n);
        length += n;
        return true;
    }
    bool appendByte(char c) { return append(&c, 1); }
    // The NUL-terminated block; the caller owns it.
    char* pass()
    {
        if (block == nullptr) {
            block = static_cast<char*>(ZTAlloc(1));
            capacity = 1;
        }
        block[length] = '\0';
        char* result = block;
        block = nullptr;
        length = capacity = 0;
        return result;
    }

private:
    char* block = nullptr;
    std::size_t length = 0;
    std::size_t capacity = 0;
};

struct Entry {
    char* key;
    ZBRef<ZTObject> value;
};

template <bool Bounded>
class Parser {
public:
    Parser(const char* start, const char* end) : p(start), end(end) {}

    const char* p;
    const char* end;  // bounded family only
    ZTError error = nullptr;

    bool atEnd() const
    {
        if constexpr (Bounded) return p >= end;
        else return *p == '\0';
    }
    // The byte under the cursor; NUL at the end of the text.
    char peek() const
    {
        if constexpr (Bounded) return p < end ? *p : '\0';
        else return *p;
    }
    void skipWhite()
    {
        if constexpr (Bounded) {
            while (p < end && *p == ' ') p++;
        } else {
            while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') p++;
        }
    }
    // Skips white space and steps over c when it comes next.
    bool expect(char c)
    {
        skipWhite();
        if (atEnd() || *p != c) return false;
        p++;
        return true;
    }

    ZTObject* readObject(int depth, ZTObject::autoreleaseMode mode)
    {
        skipWhite();
        char c = peek();
        if (c == '(' && !atEnd()) return readArray(depth, mode);
        if (c == '{' && !atEnd()) return readDictionary(depth, mode);
        return readString(mode);
    }

    ZTString* readString(ZTObject::autoreleaseMode mode)
    {
        char* block = readStringBlock();
        if (block == nullptr) return nullptr;
        // Short texts (most values of settings and records) go in the string's own block.
        std::size_t n = std::strlen(block);
        if (n >= inlineStringLength) return new ZTString(block, mode, adoptBytes);
        ZTString* string = InlineString::make(block, n, mode);
        ZTFreeMem(&block);
        return string;
    }

    // Reads one string (after white space) into a new NUL-terminated block, or fails.
    char* readStringBlock()
    {
        error = nullptr;
        skipWhite();
        if (atEnd() || *p != '"') {
            const char* start = p;
            if constexpr (Bounded) {
                while (p < end && hasClass(*p, atomByte)) p++;
            } else {
                while (hasClass(*p, atomByte)) p++;
            }
            std::size_t n = std::size_t(p - start);
            if (n == 0) return fail(ZTStringReadNonAtomError);
            if (n > maxStringLength) return fail(ZTObjectReadTooLargeError);
            return ZTCopyCString(start, n);
        }
        p++;
        TextBlock text;
        constexpr unsigned char plain = Bounded ? plainQuotedBounded : plainQuoted;
        for (;;) {
            const char* run = p;
            if constexpr (Bounded) {
                while (p < end && hasClass(*p, plain)) p++;
            } else {
                while (hasClass(*p, plain)) p++;
            }
            if (!text.append(run, std::size_t(p - run))) return fail(ZTObjectReadTooLargeError);
            if (atEnd()) return fail(ZTStringReadNonTextError);
            char c = *p;
            if (c == '"') {
                p++;
                if constexpr (Bounded) {
                    return text.pass();
                } else {
                    // A TAB right after the quote ends the string there; otherwise a quoted
                    // part after white space continues it.
                    if (*p == '\t') return text.pass();
                    skipWhite();
                    if (*p != '"') return text.pass();
                    p++;
                    continue;
                }
            }
            if (c != '\\') return fail(ZTStringReadNonTextError);  // a raw control byte
            p++;
            int byte = readEscape();
            if (byte < 0) return nullptr;
            if (!text.appendByte(char(byte))) return fail(ZTObjectReadTooLargeError);
        }
    }

    // The byte an escape stands for (the cursor just after the backslash), or -1 on failure.
    int readEscape()
    {
        if constexpr (Bounded) {
            if (p >= end) {
                fail(ZTStringReadNonTextError);
                return -1;
            }
        }
        char c = *p;
        switch (c) {
        case 'e': p++; return '\n';
        case 'r': p++; return '\r';
        case 'n': p++; return '\n';
        case 't': p++; return '\t';
        case '\\': p++; return '\\';
        case '"': p++; return '"';
        default: break;
        }
        if (!ZTIsDigit(c)) {
            fail(ZTStringReadUnknownEscapeError);
            return -1;
        }
        int value = 0;
        for (int i = 0; i < 3; i++) {
            if ((Bounded && p >= end) || !ZTIsDigit(*p)) {
                fail(ZTStringReadBadNumberError);
                return -1;
            }
            value = value * 10 + (*p - '0');
            p++;
        }
        if (value > 255) {
            p--;
            fail(ZTStringReadBadNumberError);
            return -1;
        }
        // A string ends at its NUL: "a\000b" would be read as "a", a name or a password
        // other than the one written.
        if (value == 0) {
            p -= 3;
            fail(ZTStringReadNonTextError);
            return -1;
        }
        return value;
    }

    ZTArray* readArray(int depth, ZTObject::autoreleaseMode mode)
    {
        error = &ZTArrayReadNoOpenError;
        if (!expect('(')) return nullptr;
        if (depth >= ZTPropertyListMaxDepth) {
            p--;
            return fail(ZTObjectReadTooDeepError);
        }
        error = nullptr;
        if (expect(')')) {
            if constexpr (Bounded) return new ZTArray(0, mode);
            return finish(new ZTArray(0, ZTObject::plainObject), mode);
        }
        auto array = ZBRef<ZTArray>::adopt(new ZTArray(0, ZTObject::plainObject));
        for (;;) {
            auto item = ZBRef<ZTObject>::adopt(readObject(depth + 1, ZTObject::plainObject));
            if (!item) return nullptr;
            if (std::size_t(array->count()) >= maxContainerCount)
                return fail(ZTObjectReadTooLargeError);
            array->addObjectNoRetain(item.pass());
            if (expect(')')) return finish(array.pass(), mode);
            if (atEnd() || *p != ',') return fail(ZTArrayReadNoCommaError);
            p++;
        }
    }

    ZTDictionary* readDictionary(int depth, ZTObject::autoreleaseMode mode)
    {
        error = &ZTDictionaryReadNoOpenError;
        if (!expect('{')) return nullptr;
        if (depth >= ZTPropertyListMaxDepth) {
            p--;
            return fail(ZTObjectReadTooDeepError);
        }
        error = nullptr;
        // Entries of nested dictionaries stack above ours and are gone before we add one.
        std::size_t first = entries.size();
        for (;;) {
            if (expect('}')) break;
            char* key = readStringBlock();
            if (key == nullptr) {
                error = &ZTDictionaryReadKeyError;
                return dropEntries(first);
            }
            if (!expect('=')) {
                ZTFreeMem(&key);
                error = &ZTDictionaryReadNoEqualsError;
                return dropEntries(first);
            }
            auto value = ZBRef<ZTObject>::adopt(readObject(depth + 1, ZTObject::plainObject));
            if (!value) {
                ZTFreeMem(&key);
                return dropEntries(first);
            }
            if (entries.size() - first >= maxContainerCount) {
                ZTFreeMem(&key);
                error = &ZTObjectReadTooLargeError;
                return dropEntries(first);
            }
            entries.push_back(Entry{key, std::move(value)});
            if (!expect(';')) {
                error = &ZTDictionaryReadNoSemicolonError;
                return dropEntries(first);
            }
        }
        ZTDictionary* dictionary = new ZTDictionary(ZTObject::plainObject);
        store(dictionary, first);
        return finish(dictionary, mode);
    }

private:
    std::vector<Entry> entries;

    std::nullptr_t fail(const ZTConstantString& what)
    {
        error = &what;
        return nullptr;
    }

    template <typename T>
    static T* finish(T* container, ZTObject::autoreleaseMode mode)
    {
        if (mode == ZTObject::autoreleasedObject) container->autorelease();
        return container;
    }

    std::nullptr_t dropEntries(std::size_t first)
    {
        for (std::size_t i = first; i < entries.size(); i++) ZTFreeMem(&entries[i].key);
        entries.resize(first);
        return nullptr;
    }

    // Puts the entries from first on into the dictionary in key order; of repeated keys the
    // last one read wins.
    void store(ZTDictionary* dictionary, std::size_t first)
    {
        std::size_t n = entries.size() - first;
        if (n == 0) return;
        Entry* list = entries.data() + first;
        bool ascending = true;
        for (std::size_t i = 0; i + 1 < n && ascending; i++)
            ascending = std::strcmp(list[i].key, list[i + 1].key) < 0;
        if (!ascending)
            std::stable_sort(list, list + n, [](const Entry& a, const Entry& b) {
                return std::strcmp(a.key, b.key) < 0;
            });
        dictionary->setExactCapacity(unsigned(n));
        for (std::size_t i = 0; i < n; i++) {
            if (i + 1 < n && std::strcmp(list[i].key, list[i + 1].key) == 0) {
                ZTFreeMem(&list[i].key);
                continue;
            }
            dictionary->setObjectForAdoptedKey(list[i].value.pass(), list[i].key);
        }
        entries.resize(first);
    }
};

using CursorParser = Parser<false>;
using BoundedParser = Parser<true>;

// One object read at a cursor of NUL-ended text, the cursor moved past it.
template <typename Read>
auto readAtCursor(const char** cursor, ZTError& error, Read read)
{
    CursorParser parser(*cursor, nullptr);
    auto* result = read(parser);
    *cursor = parser.p;
    error = parser.error;
    return result;
}

// One object read from [cursor, end), the cursor moved past it.
template <typename Read>
auto readInRange(const char*& cursor, const char* end, ZTError& error, Read read)
{
    BoundedParser parser(cursor, end);
    auto* result = read(parser);
    cursor = parser.p;
    error = parser.error;
    return result;
}

// One object that must be all of the NUL-ended text but white space; made plain, then
// autoreleased when asked, so that a refused one is simply released.
template <typename Read>
auto readWhole(const char* text, ZTError& error, ZTObject::autoreleaseMode mode, Read read)
{
    CursorParser parser(text, nullptr);
    using Object = std::remove_pointer_t<decltype(read(parser))>;
    auto result = ZBRef<Object>::adopt(read(parser));
    error = parser.error;
    if (!result) return static_cast<Object*>(nullptr);
    parser.skipWhite();
    if (*parser.p != '\0') {
        error = &ZTObjectReadTrailingDataError;
        return static_cast<Object*>(nullptr);
    }
    return mode == ZTObject::autoreleasedObject ? result.autorelease() : result.pass();
}

// Parses one container of the kind from all of a file's bytes (a NUL is appended).
template <typename Read>
auto readContainerBytes(ZBMutableData& text, ZTError& error, ZTObject::autoreleaseMode mode, Read read)
{
    text.appendSymbol('\0');
    return readWhole(ZTSkipByteOrderMark(text.bytes()), error, mode, read);
}

// Reads the file and parses one container of the kind from all of it.
template <typename Read>
auto readContainerFile(const char* path, ZTError& error, ZTObject::autoreleaseMode mode, Read read)
{
    ZBMutableData text;
    error = ZTFileManager::readContentsOfFile(text, path);
    if (error != nullptr) return decltype(read(std::declval<CursorParser&>()))(nullptr);
    return readContainerBytes(text, error, mode, read);
}

}  // namespace

// --- strings ---

ZTString* ZTString::readFromCString(const char** cursor, ZTError& error, autoreleaseMode mode)
{
    return readAtCursor(cursor, error,
                        [mode](CursorParser& parser) { return parser.readString(mode); });
}

ZTString* ZTString::readFromText(const char*& cursor, const char* end, ZTError& error,
                                 autoreleaseMode mode)
{
    return readInRange(cursor, end, error,
                       [mode](BoundedParser& parser) { return parser.readString(mode); });
}

ZTString* ZTString::readParameterFromCString(const char** cursor, ZTError& error,
                                             autoreleaseMode mode)
{
    const char* p = *cursor;
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') p++;
    if (*p == '"') {
        *cursor = p;
        return readFromCString(cursor, error, mode);
    }
    const char* start = p;
    while (*p != '\0' && *p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') p++;
    *cursor = p;
    std::size_t n = std::size_t(p - start);
    if (n == 0 || n > maxStringLength) {
        error = n == 0 ? &ZTStringReadNonAtomError : &ZTObjectReadTooLargeError;
        return nullptr;
    }
    error = nullptr;
    return new ZTString(ZTCopyCString(start, n), mode, adoptBytes);
}

ZTString* ZTString::readContentsOfFile(const char* path, ZTError& error, autoreleaseMode mode)
{
    ZBMutableData text;
    error = ZTFileManager::readContentsOfFile(text, path);
    if (error != nullptr) return nullptr;
    text.appendSymbol('\0');
    return new ZTString(text.passBuffer(), mode, adoptBytes);
}

// --- arrays and dictionaries ---

ZTArray* ZTArray::readFromCString(const char** cursor, ZTError& error, autoreleaseMode mode)
{
    return readAtCursor(cursor, error,
                        [mode](CursorParser& parser) { return parser.readArray(0, mode); });
}

ZTArray* ZTArray::readFromText(const char*& cursor, const char* end, ZTError& error,
                               autoreleaseMode mode)
{
    return readInRange(cursor, end, error,
                       [mode](BoundedParser& parser) { return parser.readArray(0, mode); });
}

ZTArray* ZTArray::readContentsOfFile(const char* path, ZTError& error, autoreleaseMode mode)
{
    return readContainerFile(path, error, mode, [](CursorParser& parser) {
        return parser.readArray(0, ZTObject::plainObject);
    });
}

ZTDictionary* ZTDictionary::readFromCString(const char** cursor, ZTError& error,
                                            autoreleaseMode mode)
{
    return readAtCursor(cursor, error,
                        [mode](CursorParser& parser) { return parser.readDictionary(0, mode); });
}

ZTDictionary* ZTDictionary::readFromText(const char*& cursor, const char* end, ZTError& error,
                                         autoreleaseMode mode)
{
    return readInRange(cursor, end, error,
                       [mode](BoundedParser& parser) { return parser.readDictionary(0, mode); });
}

ZTDictionary* ZTDictionary::readContentsOfFile(const char* path, ZTError& error,
                                               autoreleaseMode mode)
{
    return readContainerFile(path, error, mode, [](CursorParser& parser) {
        return parser.readDictionary(0, ZTObject::plainObject);
    });
}

ZTDictionary* ZTDictionary::readFromFileBytes(ZBMutableData& bytes, ZTError& error, autoreleaseMode mode)
{
    return readContainerBytes(bytes, error, mode, [](CursorParser& parser) {
        return parser.readDictionary(0, ZTObject::plainObject);
    });
}

// --- any kind ---

namespace {

ZTObject* readAnyKind(CursorParser& parser) { return parser.readObject(0, ZTObject::plainObject); }

}  // namespace

ZTObject* ZTPropertyList::readFromCString(const char** cursor, ZTError& error)
{
    return readAtCursor(cursor, error, readAnyKind);
}

ZTObject* ZTPropertyList::readFromCStringWhole(const char* text, ZTError& error)
{
    return readWhole(text, error, ZTObject::plainObject, readAnyKind);
}

ZTObject* ZTPropertyList::readFromString(const ZTString* text, ZTError& error)
{
    return readFromCStringWhole(text->cString(), error);
}

ZTObject* ZTPropertyList::readFromText(const char*& cursor, const char* end, ZTError& error,
                                       ZTObject::autoreleaseMode mode)
{
    return readInRange(cursor, end, error,
                       [mode](BoundedParser& parser) { return parser.readObject(0, mode); });
}
