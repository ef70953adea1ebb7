// Plain and growable byte buffers.

// system
#include <cstdint>
#include <cstring>

// foundation
#include "foundation/ZTData.h"
#include "foundation/ZTString.h"
#include "foundation/ZTQuoted.h"
#include "foundation/ZTStringConv.h"

namespace {

// Holds bytes in one heap block with a 32-bit length, and for the growable form a capacity as
// well. Appends and replacements compute the new total, let reserveFor enlarge the block, then
// move bytes in. Any growth may move the block, so pointers obtained earlier from the buffer
// become stale; appendBytes, setBytes and insertBytes therefore handle a source lying inside the
// buffer itself. Contents are not terminated by a zero byte, so the length must travel with them.
constexpr std::size_t maxLength = 0xFFFFFFFFu;

// A 32-bit length that input cannot wrap: anything larger cannot be allocated sensibly.
unsigned int checkedLength(std::size_t length)
{
    if (length > maxLength) ZTFatalMemoryExhausted();
    return unsigned(length);
}

std::size_t checkedSum(std::size_t a, std::size_t b)
{
    // Written as a subtraction so that the test itself cannot wrap; it needs a to be at most
    // maxLength, which a 32-bit length always is.
    if (b > maxLength - a) ZTFatalMemoryExhausted();
    return a + b;
}

}  // namespace

// In adopt mode the block becomes this object's and is later freed with ZTFreeMem, so it must come
// from the same heap. In copy mode, null bytes with a non-zero length give a block whose contents
// are not set.
ZBData::ZBData(const void* bytes, std::size_t length, ZTCopyMode mode)
    : dataLength(checkedLength(length))
{
    if (mode == adoptBytes) {
        storage = static_cast<char*>(const_cast<void*>(bytes));
        return;
    }
    if (length == 0) return;
    storage = static_cast<char*>(ZTAlloc(length));
    if (bytes != nullptr) std::memcpy(storage, bytes, length);
}

ZBData::ZBData(const ZBData& other) : dataLength(other.storage ? other.dataLength : 0)
{
    if (other.storage == nullptr) return;
    // An empty source that has storage still yields a one-byte block, so its copy also has
    // non-null bytes.
    storage = static_cast<char*>(ZTAlloc(dataLength));
    if (dataLength != 0) std::memcpy(storage, other.storage, dataLength);
}

ZBData::~ZBData()
{
    ZTFreeMem(&storage);
}

bool ZBData::operator==(const ZBData& other) const
{
    if (dataLength != other.dataLength) return false;
    // The length test keeps memcmp away from null storage.
    return dataLength == 0 || std::memcmp(storage, other.storage, dataLength) == 0;
}

ZBMutableData::ZBMutableData(unsigned int capacity) : dataCapacity(capacity)
{
    if (capacity != 0) storage = static_cast<char*>(ZTAlloc(capacity));
}

ZBMutableData::ZBMutableData(const void* bytes, std::size_t length, ZTCopyMode mode)
    : ZBData(bytes, length, mode), dataCapacity(dataLength)
{
}

ZBMutableData::ZBMutableData(const ZBData& other) : ZBData(other), dataCapacity(dataLength) {}

// Only the used length is allocated; the source's spare capacity is not carried over.
ZBMutableData::ZBMutableData(const ZBMutableData& other)
    : ZBData(other), dataCapacity(dataLength)
{
}

void ZBMutableData::reserveFor(std::size_t newLength)
{
    checkedLength(newLength);
    if (newLength <= dataCapacity) return;
    // A capacity of 100 grows to 125 when 110 bytes are needed, but straight to 200 when 200 are.
    // For tiny buffers the quarter rounds to 0, and the requested length decides.
    std::size_t grown = std::size_t(dataCapacity) + dataCapacity / 4;
    if (grown > maxLength) grown = maxLength;
    if (grown < newLength) grown = newLength;
    ZTRealloc(&storage, grown);
    dataCapacity = unsigned(grown);
}

// Growing leaves the added bytes unset for the caller to fill; shrinking keeps the block and its
// capacity.
void ZBMutableData::setLength(std::size_t length)
{
    reserveFor(length);
    dataLength = unsigned(length);
}

void ZBMutableData::appendBytes(const void* bytes, std::size_t n)
{
    if (n == 0) return;
    std::size_t total = checkedSum(dataLength, n);
    const char* source = static_cast<const char*>(bytes);
    // Bytes from this very buffer must survive its reallocation.
    bool own = source != nullptr && storage != nullptr && source >= storage &&
               source < storage + dataCapacity;
    std::size_t ownOffset = own ? std::size_t(source - storage) : 0;
    reserveFor(total);
    if (own) source = storage + ownOffset;
    // Null bytes still extend the length by n, leaving the new bytes unset.
    if (source != nullptr) std::memmove(storage + dataLength, source, n);
    dataLength = unsigned(total);
}

void ZBMutableData::appendSymbol(char symbol)
{
    if (dataLength < dataCapacity) {
        storage[dataLength++] = symbol;
        return;
    }
    // The full buffer takes the slow path, which grows it; the symbol is a parameter, outside the
    // storage.
    appendBytes(&symbol, 1);
}

void ZBMutableData::appendCString(const char* text)
{
    if (text != nullptr) appendBytes(text, std::strlen(text));
}

void ZBMutableData::appendString(const ZTString* string)
{
    if (string != nullptr) appendCString(string->cString());
}

void ZBMutableData::appendData(const ZBData* other)
{
    if (other != nullptr) appendData(*other);
}

void ZBMutableData::appendData(const ZBData& other)
{
    appendBytes(other.bytes(), other.length());
}

void ZBMutableData::appendNumber(int value)
{
    char buffer[12];
    appendCString(ZTNumToString(value, buffer));
}

void ZBMutableData::appendUnsigned(unsigned int value)
{
    char buffer[12];
    char* end = ZTPutNumberIntoBuffer(value, buffer, buffer + sizeof buffer);
    // The length comes from the returned end, so no terminator is needed.
    appendBytes(buffer, std::size_t(end - buffer));
}

void ZBMutableData::appendAddress(const void* address)
{
    char buffer[20];
    appendCString(ZTNumToHexString64(reinterpret_cast<uintptr_t>(address), buffer));
}

void ZBMutableData::appendEOL()
{
    appendCString(ZTSystemEOLString);
}

void ZBMutableData::appendQuotedString(const char* text, std::size_t n)
{
    ZTAppendQuoted(*this, text, n);
}

void ZBMutableData::appendQuotedString(const char* text)
{
    if (text == nullptr) {
        appendBytes("\"\"", 2);
        return;
    }
    appendQuotedString(text, std::strlen(text));
}

void ZBMutableData::setBytes(const void* bytes, std::size_t n)
{
    const char* source = static_cast<const char*>(bytes);
    bool own = source != nullptr && storage != nullptr && source >= storage &&
               source < storage + dataCapacity;
    std::size_t ownOffset = own ? std::size_t(source - storage) : 0;
    // May move the block, which is why the offset was taken before and the source is rebuilt after
    // it.
    setLength(n);
    if (own) source = storage + ownOffset;
    if (source != nullptr && n != 0) std::memmove(storage, source, n);
}

void ZBMutableData::setString(const char* text)
{
    setBytes(text, std::strlen(text));
}

void ZBMutableData::setData(const ZBData& other)
{
    setBytes(other.bytes(), other.length());
}

void ZBMutableData::insertBytes(const void* bytes, unsigned int newLength, unsigned int offset,
                                unsigned int oldLength)
{
    std::size_t length = dataLength;
    // Added in size_t, so a large offset and count cannot wrap past the check on 64-bit platforms.
    if (std::size_t(offset) + oldLength > length) return;
    const char* source = static_cast<const char*>(bytes);
    if (source != nullptr && newLength != 0 && storage != nullptr && source >= storage &&
        source < storage + dataCapacity) {
        // A piece of this very buffer: copy it out before the bytes move.
        ZBData copy(source, newLength);
        // Recurses once only, as the copy lies in a block of its own.
        insertBytes(copy.bytes(), newLength, offset, oldLength);
        return;
    }
    // The bytes behind the replaced range. Replacing 3 bytes at offset 2 of 10 by 5 gives a tail
    // of 5, moved from 5 to 7, and a new length of 12.
    std::size_t tail = length - offset - oldLength;
    if (oldLength > newLength) {
        std::memmove(storage + offset + newLength, storage + offset + oldLength, tail);
        dataLength = unsigned(length - (oldLength - newLength));
    } else if (oldLength < newLength) {
        // The buffer must grow before the tail moves up; when shrinking, the tail moves down
        // within the existing length.
        setLength(checkedSum(length, newLength - oldLength));
        std::memmove(storage + offset + newLength, storage + offset + oldLength, tail);
    }
    if (newLength == 0) return;
    if (bytes != nullptr)
        std::memmove(storage + offset, bytes, newLength);
    else
        std::memset(storage + offset, ' ', newLength);
}

void ZBMutableData::insertCString(const char* text, unsigned int offset, unsigned int oldLength)
{
    insertBytes(text, checkedLength(std::strlen(text)), offset, oldLength);
}

void ZBMutableData::removeBytes(unsigned int offset, unsigned int count)
{
    // Removal never writes, so null bytes mean nothing here.
    insertBytes("", 0, offset, count);
}

// A block already within keep bytes stays as it is, ready for reuse without a new allocation.
void ZBMutableData::clean(unsigned int keep)
{
    dataLength = 0;
    if (dataCapacity > keep) {
        unsigned int size = keep > 1 ? keep : 1;
        ZTRealloc(&storage, size);
        dataCapacity = size;
    }
}

char* ZBMutableData::passBuffer()
{
    if (storage == nullptr) return nullptr;
    unsigned int spare = dataCapacity - dataLength;
    // Spare room up to a quarter of the length, at most 1024 bytes, is tolerated to avoid a
    // reallocation. With length 1000 and capacity 1300, the spare 300 exceeds 250 and the block is
    // trimmed.
    unsigned int allowed = dataLength / 4 < 1024 ? dataLength / 4 : 1024;
    if (spare > allowed) ZTRealloc(&storage, dataLength > 1 ? dataLength : 1);
    char* block = storage;
    storage = nullptr;
    // The length is lost here, so a caller that needs it must read it before this call.
    dataLength = dataCapacity = 0;
    return block;
}
