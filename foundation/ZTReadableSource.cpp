// Readable sources and the shared line reader.

// system
#include <cstring>

// foundation
#include "foundation/ZTData.h"
#include "foundation/ZTString.h"

// this folder
#include "foundation/ZTFileHandle.h"
#include "foundation/ZTReadableSource.h"

// Gives byte sources of different kinds one positioned read and builds line reading on top of it.
// Each read checks the offset, cuts the length to what is left and sets the buffer's length to
// match; a portion shifts the offset and passes the call on to its source. The line reader keeps
// nothing in the source: the caller's buffer, its position and the last line end carry the state
// from call to call, so all three must be passed back unchanged.
constinit const ZTConstantString ZTReadableMemory::ID{"ZTReadableMemory"};
constinit const ZTConstantString ZTReadableFileSource::ID{"ZTReadableFileSource"};
constinit const ZTConstantString ZTReadablePortion::ID{"ZTReadablePortion"};

namespace {

// The first position where the whole end-of-line lies inside [from, end), or null.
const char* findEOL(const char* from, const char* end, const char* eol, unsigned int eolLength)
{
    if (eolLength == 0 || from >= end) return nullptr;
    // The last place where a whole end-of-line still fits. Searching no further keeps the look at
    // p[1] inside the range; a range shorter than the end-of-line is never searched.
    const char* last = end - eolLength;
    for (const char* p = from; p <= last; p++) {
        p = static_cast<const char*>(std::memchr(p, eol[0], static_cast<size_t>(last - p) + 1));
        if (p == nullptr) return nullptr;
        if (eolLength == 1 || p[1] == eol[1]) return p;
    }
    return nullptr;
}

unsigned int smaller(unsigned int a, unsigned int b) { return a < b ? a : b; }

} // namespace

ZTReadableSource::~ZTReadableSource() = default;

ZTMutableData* ZTReadableSource::readMutable(unsigned int sourceOffset, unsigned int length) const
{
    ZBRef<ZTMutableData> data =
        ZBRef<ZTMutableData>::adopt(new ZTMutableData(0u, ZTObject::plainObject));
    if (read(0, *data, sourceOffset, length) != nullptr) return nullptr;
    return data.pass();
}

const char* ZTReadableSource::readLine(const char** lineEnd, ZBMutableData& buffer,
                                       unsigned int* bufferPosition) const
{
    const char* eol = eolString();
    unsigned int eolLength = static_cast<unsigned int>(std::strlen(eol));
    const char* s = *lineEnd;
    if (s != nullptr && buffer.length() != 0) {
        const char* first = buffer.bytes();
        const char* end = first + buffer.length();
        // Steps over the end-of-line that closed the previous line. After a piece of an overlong
        // line there is none at this place, so the text goes on without losing a byte.
        if (s >= first && s + eolLength <= end && std::memcmp(s, eol, eolLength) == 0) s += eolLength;
    }
    for (;;) {
        if (buffer.length() == 0) {
            if (read(0, buffer, *bufferPosition, lineBufferSize) != nullptr || buffer.length() == 0)
                return nullptr;
            s = buffer.bytes();
        }
        const char* first = buffer.bytes();
        const char* end = first + buffer.length();
        if (s == nullptr || s < first || s > end) s = first;
        if (const char* found = findEOL(s, end, eol, eolLength)) {
            *lineEnd = found;
            return s;
        }
        // An unfinished line that begins at the buffer's start cannot gain from a refill at the
        // same position, so it is returned as it is: as the last line or as a piece.
        if (s == first) {
            if (*bufferPosition + buffer.length() >= size() || buffer.length() <= eolLength) {
                *lineEnd = end;
            } else {
                // Hold the last bytes back so that an end-of-line split by the refill is found.
                *lineEnd = end - eolLength;
            }
            return s;
        }
        *bufferPosition += static_cast<unsigned int>(s - first);
        // Emptying the buffer forces a refill that begins with the unfinished line. If that line
        // starts 32700 bytes into a buffer at position 0, the next read starts at 32700. After a
        // final end-of-line the refill brings 0 bytes, which ends the reading without an extra
        // empty line.
        buffer.setLength(0);
    }
}

unsigned int ZTReadableSource::linePosition(const char* pointer, ZBMutableData& buffer,
                                            unsigned int bufferPosition) const
{
    // Holds only while the buffer still has the content that bufferPosition belongs to; a later
    // readLine may refill it and move both.
    return bufferPosition + static_cast<unsigned int>(pointer - buffer.bytes());
}

ZTReadableMemory::ZTReadableMemory(const char* memory, unsigned int memoryLength, const char* eolText)
    : bytes(memory), length(memoryLength), eol(eolText)
{
}

ZTError ZTReadableMemory::read(unsigned int bufferOffset, ZBMutableData& data,
                               unsigned int sourceOffset, unsigned int maxLength) const
{
    // An offset equal to the length is no error: it yields 0 bytes, by which readLine knows the
    // end. The check also keeps the subtraction below from wrapping.
    if (sourceOffset > length) return &ZTFileHandle::EOFReadError;
    unsigned int n = smaller(maxLength, length - sourceOffset);
    data.setLength(bufferOffset + n);
    if (n != 0) std::memcpy(data.mutableBytes() + bufferOffset, bytes + sourceOffset, n);
    return nullptr;
}

const ZTString* ZTReadableMemory::classID() const { return &ID; }

ZTReadableFileSource::ZTReadableFileSource(ZTFileHandle* fileHandle) : handle(fileHandle) {}

ZTReadableFileSource::~ZTReadableFileSource() = default;

unsigned int ZTReadableFileSource::size() const { return handle->size(); }

const char* ZTReadableFileSource::eolString() const { return "\n"; }

const ZTString* ZTReadableFileSource::classID() const { return &ID; }

ZTError ZTReadableFileSource::read(unsigned int bufferOffset, ZBMutableData& data,
                                   unsigned int sourceOffset, unsigned int maxLength) const
{
    // Taken once per read, so that the check and the cut use the same size even if the file grows
    // meanwhile.
    unsigned int fileSize = handle->size();
    if (sourceOffset > fileSize) return &ZTFileHandle::EOFReadError;
    unsigned int n = smaller(maxLength, fileSize - sourceOffset);
    data.setLength(bufferOffset + n);
    if (n == 0) return nullptr;
    return handle->readData(sourceOffset, data.mutableBytes() + bufferOffset, n);
}

ZTReadablePortion::ZTReadablePortion(const ZTReadableSource* whole, unsigned int from, unsigned int to)
    : source(whole), start(from), end(to)
{
}

ZTError ZTReadablePortion::read(unsigned int bufferOffset, ZBMutableData& data,
                                unsigned int sourceOffset, unsigned int maxLength) const
{
    // Offsets count from the portion's start, and start must not exceed end. With start 100 and
    // end 150, a read of 20 bytes at offset 40 becomes one of 10 bytes at 140.
    if (sourceOffset > end - start) return &ZTFileHandle::EOFReadError;
    return source->read(bufferOffset, data, sourceOffset + start,
                        smaller(maxLength, end - start - sourceOffset));
}

const ZTString* ZTReadablePortion::classID() const { return &ID; }
