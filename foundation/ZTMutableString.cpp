// Strings changed in place. The block grows by half again when it is full, so text appended a
// piece at a time is copied a bounded number of times over, whatever the allocator does.

// system
#include <cstring>

// foundation
#include "foundation/ZTString.h"
#include "foundation/ZTQuoted.h"
#include "foundation/ZTStringConv.h"

namespace {

// Text lengths are 32-bit; a change that would pass that cannot be real.
std::size_t checkedSum(std::size_t a, std::size_t b)
{
    if (b > 0xFFFFFFFEu - a || a > 0xFFFFFFFEu) ZTFatalMemoryExhausted();
    return a + b;
}

}  // namespace

ZTMutableString::ZTMutableString(autoreleaseMode mode) : ZTString(ZTCopyCString(""), mode, adoptBytes)
{
}

ZTMutableString::ZTMutableString(const char* text, autoreleaseMode mode, ZTCopyMode copyMode)
    : ZTString(text, mode, copyMode)
{
}

ZTMutableString::~ZTMutableString() = default;

void ZTMutableString::reserveFor(std::size_t total)
{
    if (total < capacity) return;
    std::size_t grown = capacity + capacity / 2;
    if (grown < total + 1) grown = total + 1;
    ZTRealloc(&text, grown);
    capacity = grown;
}

void ZTMutableString::appendBytes(const char* bytes, std::size_t n)
{
    std::size_t length = std::strlen(text);
    std::size_t total = checkedSum(length, n);
    // Bytes taken from this very string must survive its reallocation.
    bool own = bytes != nullptr && bytes >= text && bytes <= text + length;
    std::size_t ownOffset = own ? std::size_t(bytes - text) : 0;
    reserveFor(total);
    if (own) bytes = text + ownOffset;
    if (n != 0 && bytes != nullptr) std::memmove(text + length, bytes, n);
    text[total] = '\0';
}

void ZTMutableString::appendCString(const char* other)
{
    if (other != nullptr) appendBytes(other, std::strlen(other));
}

void ZTMutableString::appendString(const ZTString* other)
{
    if (other != nullptr) appendCString(other->cString());
}

void ZTMutableString::appendSymbol(char symbol)
{
    appendBytes(&symbol, 1);
}

void ZTMutableString::appendNumber(int value)
{
    char buffer[12];
    appendCString(ZTNumToString(value, buffer));
}

void ZTMutableString::appendEOL()
{
    appendCString(ZTSystemEOLString);
}

void ZTMutableString::appendQuotedString(const char* bytes, std::size_t n)
{
    ZTAppendQuoted(*this, bytes, n);
}

void ZTMutableString::appendQuotedString(const char* other)
{
    appendQuotedString(other, other ? std::strlen(other) : 0);
}

char* ZTMutableString::insertBytes(const char* bytes, std::size_t n, unsigned int position)
{
    std::size_t length = std::strlen(text);
    std::size_t p = position < length ? position : length;
    std::size_t total = checkedSum(length, n);
    if (bytes != nullptr && bytes >= text && bytes <= text + length) {
        // Inserting a piece of itself: copy it out before the text moves.
        char* copy = ZTCopyCString(bytes, n);
        char* gap = insertBytes(copy, n, position);
        ZTFreeMem(&copy);
        return gap;
    }
    reserveFor(total);
    std::memmove(text + p + n, text + p, length - p + 1);
    if (bytes != nullptr && n != 0) std::memcpy(text + p, bytes, n);
    return text + p;
}

void ZTMutableString::insertCString(const char* other, unsigned int position)
{
    insertBytes(other, std::strlen(other), position);
}

void ZTMutableString::removeBytes(unsigned int count, unsigned int position)
{
    std::size_t length = std::strlen(text);
    if (position >= length || count == 0) return;
    std::size_t k = count < length - position ? count : length - position;
    std::memmove(text + position, text + position + k, length - position - k + 1);
}

void ZTMutableString::clean()
{
    ZTRealloc(&text, 1);
    capacity = 1;
    text[0] = '\0';
}

void ZTMutableString::appendPathComponent(const char* component)
{
    if (component == nullptr || *component == '\0') return;
    std::size_t length = std::strlen(text);
    if (length != 0 && text[length - 1] != '/') appendSymbol('/');
    appendCString(component);
}
