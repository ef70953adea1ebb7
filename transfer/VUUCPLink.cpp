// The byte level of a UUCP connection.

// system
#include <cstring>

// foundation
#include "foundation/ZTSockets.h"
#include "foundation/ZTTime.h"

// kernel
#include "kernel/VStream.h"

// this folder
#include "transfer/VUUCPLink.h"

constinit const ZTConstantString LowLevelWriteError{"Low-Level write error"};

namespace {

constexpr unsigned char DLE = 0x10;

}  // namespace

unsigned int VUUCPLink::clock() const { return ZTGMTNonExactTime(); }

// Consumed bytes are dropped before the end of the buffer is reached, so a packet never needs
// more room than its own size behind the unread input. (A roll-back only ever follows the read
// it undoes, with no fill between them.)
ZTError VUUCPLink::fill(int timeout)
{
    if (position > 0 && (fillLength == inputCapacity || position >= inputCapacity / 2)) {
        std::memmove(input, input + position, fillLength - position);
        fillLength -= position;
        position = 0;
    }
    if (fillLength == inputCapacity) return &StreamBufferOverflowError;
    unsigned int count = 0;
    ZT_TRY(linkRead(reinterpret_cast<char*>(input) + fillLength, inputCapacity - fillLength,
                    timeout, count));
    fillLength += count;
    return nullptr;
}

ZTError VUUCPLink::readLowLevel(int timeout)
{
    ZTError error = fill(timeout);
    return error == &ZTSocketReadingTimeoutError ? nullptr : error;
}

bool VUUCPLink::readBlock(unsigned char* buffer, unsigned int n, unsigned char sync)
{
    if (position >= fillLength) return false;
    if (sync != 0) {
        const void* found = std::memchr(input + position, sync, fillLength - position);
        if (found == nullptr) {
            position = fillLength = 0;
            return false;
        }
        position = unsigned(static_cast<const unsigned char*>(found) - input);
    }
    if (fillLength - position < n) {
        if (sync != 0 && position > 0) {
            std::memmove(input, input + position, fillLength - position);
            fillLength -= position;
            position = 0;
        }
        return false;
    }
    std::memcpy(buffer, input + position, n);
    position += n;
    linkLog(5, "inp: %P", n, buffer);
    return true;
}

void VUUCPLink::rollBackReading(unsigned int n) { position = n > position ? 0 : position - n; }

ZTError VUUCPLink::writeLowLevel(const void* bytes, unsigned int n, int timeout)
{
    return linkWrite(bytes, n, timeout) ? nullptr : &LowLevelWriteError;
}

void VUUCPLink::lowLog(const char* text) { linkLog(5, "prt: %s", text); }

ZTError VUUCPLink::nextByte(unsigned int deadline, unsigned char& byte)
{
    while (position >= fillLength) {
        unsigned int now = clock();
        if (now >= deadline) return &ZTSocketReadingTimeoutError;
        ZT_TRY(fill(int(deadline - now)));
    }
    byte = input[position++];
    return nullptr;
}

// The time-out bounds the whole line: a peer sending a byte at a time cannot hold it for ever.
ZTError VUUCPLink::readLine(char* line, unsigned int size, unsigned int& length, int timeout)
{
    unsigned int deadline = clock() + unsigned(timeout);
    length = 0;
    line[0] = '\0';
    for (;;) {
        unsigned char c = 0;
        ZT_TRY(nextByte(deadline, c));
        if (c == '\r' || (c == '\n' && length > 0)) break;
        if (c == '\n') continue;
        if (length + 1 >= size) return &StreamBufferOverflowError;
        line[length++] = char(c);
    }
    line[length] = '\0';
    return nullptr;
}

ZTError VUUCPLink::readShereMessage(char* message, unsigned int size, unsigned int& length,
                                    int timeout)
{
    unsigned int deadline = clock() + unsigned(timeout);
    length = 0;
    message[0] = '\0';
    unsigned char c = 0;
    do {
        ZT_TRY(nextByte(deadline, c));
    } while (c != DLE);
    for (;;) {
        ZT_TRY(nextByte(deadline, c));
        if (c == 0) break;
        if (length + 1 >= size) return &StreamBufferOverflowError;
        message[length++] = char(c);
    }
    message[length] = '\0';
    return nullptr;
}
