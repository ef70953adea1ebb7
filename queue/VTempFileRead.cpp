// Reading a queue file back: the 4096-byte cache, logical header lines, handle moves and the
// readable source.

// system
#include <cstring>
#include <utility>

// foundation
#include "foundation/ZTData.h"
#include "foundation/ZTFileHandle.h"
#include "foundation/ZTString.h"

// this folder
#include "queue/VTempFile.h"

// Serves reads of a queue file through one cached window, the bufferLength bytes from
// bufferPosition on. Random reads and header scans share that window and refill it on a miss,
// while a change of the file handle empties it. ReadableTempFile cuts a request to the file's size
// and passes it to readViaBuffer. No lock is taken here, so reads of one file must not overlap
// between threads.
constinit const ZTConstantString ReadableTempFile::ID{"ReadableTempFile"};

ZTError VTempFile::readViaBuffer(unsigned int offset, void* destination, unsigned int length)
{
    unsigned int size = getFileSize();
    // Subtracting instead of adding offset and length keeps a huge length from wrapping around and
    // passing the check.
    if (offset > size || length > size - offset) return &BeyondLimitsError;
    if (fileHandle == nullptr) return &CannotCreateTempFileError;
    char* to = static_cast<char*>(destination);
    while (length > 0) {
        if (offset >= bufferPosition && offset < bufferPosition + bufferLength) {
            unsigned int n = bufferPosition + bufferLength - offset;
            if (n > length) n = length;
            std::memcpy(to, buffer + (offset - bufferPosition), n);
            to += n;
            offset += n;
            length -= n;
            continue;
        }
        // Refills start at a multiple of the buffer size: offset 5000 in a file of 6000 bytes
        // loads 1904 bytes from 4096.
        unsigned int base = offset - offset % bufferSize;
        unsigned int n = size - base < bufferSize ? size - base : bufferSize;
        // Emptied before the read, so that a failure cannot leave the old window describing
        // overwritten bytes.
        bufferLength = 0;
        if (ZTError error = fileHandle->readData(base, buffer, n)) {
            log(0, "reading failed: %X", error);
            return error;
        }
        bufferPosition = base;
        bufferLength = n;
    }
    return nullptr;
}

// Joins folded lines by dropping the line end and keeping the blanks, with tabs as spaces:
// "Subject: a", a line end, a tab and "b" give "Subject: a b". An empty line returns 0 with the
// position moved past it; a failed read also returns 0 but leaves the position alone.
unsigned int VTempFile::readHeaderLine(unsigned int* position, char* destination,
                                       unsigned int capacity)
{
    unsigned int size = getFileSize();
    unsigned int pos = *position;
    if (pos >= size || capacity == 0 || fileHandle == nullptr) return 0;
    if (pos < bufferPosition) bufferLength = 0;
    unsigned int stored = 0;
    bool afterLF = false;
    while (pos < size) {
        if (pos < bufferPosition || pos >= bufferPosition + bufferLength) {
            unsigned int n = size - pos < bufferSize ? size - pos : bufferSize;
            bufferLength = 0;
            if (ZTError error = fileHandle->readData(pos, buffer, n)) {
                log(0, "reading headers failed: %X", error);
                destination[0] = 0;
                return 0;
            }
            bufferPosition = pos;
            bufferLength = n;
        }
        char c = buffer[pos - bufferPosition];
        if (c == '\t') c = ' ';
        // Breaking before pos advances leaves the next line's first character for the next call.
        if (afterLF) {
            // A line that follows the line end with a blank continues the logical line.
            if (stored == 0 || c != ' ') break;
            afterLF = false;
        }
        pos++;
        if (c == '\n') {
            afterLF = true;
            continue;
        }
        // Characters beyond the capacity are dropped but still consumed, so the next call starts
        // at a fresh line.
        if (stored < capacity - 1) destination[stored++] = c;
    }
    destination[stored] = 0;
    *position = pos;
    return stored;
}

bool VTempFile::reopenSubmitted()
{
    if (fileHandle != nullptr) return true;
    ZBAutoreleasePool pool;
    ZTError error = nullptr;
    fileHandle = ZBRef<ZTFileHandle>::adopt(
        ZTFileHandle::fileHandleForUpdatingAtPath(pathWithExtension("msg"), error, ZTObject::plainObject));
    if (fileHandle == nullptr) {
        log(0, "failed to reopen. %X", error);
        return false;
    }
    bufferLength = 0;
    return true;
}

void VTempFile::closeFile()
{
    // Once closed, readViaBuffer fails and readHeaderLine returns 0 until a handle is set or
    // reopened.
    if (fileHandle == nullptr) return;
    fileHandle->closeFile();
    fileHandle = nullptr;
    bufferLength = 0;
    log(5, "closed");
}

ZBRef<ZTFileHandle> VTempFile::passFileHandle()
{
    bufferLength = 0;
    return std::move(fileHandle);
}

void VTempFile::setFileHandle(ZBRef<ZTFileHandle>&& handle)
{
    fileHandle = std::move(handle);
    bufferLength = 0;
}

const ZTString* ReadableTempFile::classID() const { return &ID; }

ZTError ReadableTempFile::read(unsigned int bufferOffset, ZBMutableData& data,
                               unsigned int sourceOffset, unsigned int maxLength) const
{
    unsigned int size = file->getFileSize();
    if (sourceOffset > size) return &VTempFile::BeyondLimitsError;
    // With 100 bytes in the file, offset 90 and a maximum of 50, 10 bytes are read; an offset
    // equal to the size reads none and is no error.
    unsigned int length = size - sourceOffset < maxLength ? size - sourceOffset : maxLength;
    data.setLength(bufferOffset + length);
    return file->readViaBuffer(sourceOffset, data.mutableBytes() + bufferOffset, length);
}
