// Buffered session input: lines with time-outs, raw blocks, and the dot-reader's input function.

// system
#include <algorithm>
#include <cstring>

// foundation
#include "foundation/ZTSockets.h"

// this folder
#include "kernel/VStream.h"

namespace {

// The trace of a line that carries a credential keeps only its first words.
// Words end at a blank or a TAB, as the word readers take them: a TAB after the verb must not
// show the password behind it.
unsigned int tracedLength(const char* line, unsigned int length, int words)
{
    if (words < 0) return length;
    auto separates = [](char c) { return c == ' ' || c == '\t'; };
    unsigned int i = 0;
    for (int w = 0; w < words; w++) {
        while (i < length && separates(line[i])) i++;
        while (i < length && !separates(line[i])) i++;
    }
    return i;
}

} // namespace

// Lines of a secured session are not traced: the log would hold what TLS protects.
void VStream::traceLine(int shownWords) const
{
    if (secureStream != nullptr) return;
    log(5, "inp: %p", tracedLength(inputLine.buffer, inputLine.used, shownWords), inputLine.buffer);
}

ZTError VStream::readIntoBuffer(int timeout)
{
    return fillBuffer(timeout, timeout);
}

long long VStream::commandDeadline(int timeout)
{
    long long deadline = parkState.takeLineDeadline();
    if (deadline == 0 && timeout >= 0) deadline = VStreamMonotonicMilliseconds() + timeout * 1000LL;
    return deadline;
}

ZTError VStream::readIntoBufferBy(long long deadline, int timeout)
{
    int wait = -1;
    if (deadline != 0 && timeout >= 0) {
        long long left = deadline - VStreamMonotonicMilliseconds();
        wait = left <= 0 ? 0 : int((left + 999) / 1000);
    }
    return fillBuffer(wait, timeout);
}

// wait: how long this read may wait; timeout: the caller's time-out, which decides the log line.
ZTError VStream::fillBuffer(int wait, int timeout)
{
    inputPosition = inputFill = 0;
    readTimedOut = false;
    if (inputCutOff()) return &StreamAbortedError;
    unsigned int count = 0;
    ZTError error = lowLevelRead(inputBuffer, inputSize, wait, count);
    readTimedOut = error == &ZTSocketReadingTimeoutError;
    if (error != nullptr) {
        // A peer hanging up between commands (after its QUIT, say) is the normal end.
        if (error == &ZTSocketReadingEndError)
            log(5, "read failed. %X", error);
        else if (error != &ZTSocketReadingTimeoutError || timeout >= 60)
            log(3, "read failed. %X", error);
        return error;
    }
    inputFill = count;
    return nullptr;
}

ZTError VStream::readAddingToBuffer(int timeout)
{
    if (inputFill >= inputSize) return &StreamBufferOverflowError;
    if (inputCutOff()) return &StreamAbortedError;
    unsigned int count = 0;
    ZT_TRY(lowLevelRead(inputBuffer + inputFill, inputSize - inputFill, timeout, count));
    inputFill += count;
    return nullptr;
}

ZTError VStream::readData(char* buffer, unsigned int length, int timeout)
{
    unsigned int done = 0;
    while (done < length) {
        if (inputCutOff()) return &StreamAbortedError;
        unsigned int count = 0;
        ZTError error = lowLevelRead(buffer + done, length - done, timeout, count);
        if (error != nullptr) {
            log(3, "read failed. %X", error);
            return error;
        }
        done += count;
    }
    return nullptr;
}

char* VStream::readViaBuffer(unsigned int length, int timeout)
{
    // The length comes from the peer: refuse it before it can size (or wrap) an allocation.
    if (length > maxBlockLength) {
        log(1, "data block of %d bytes refused", length);
        return nullptr;
    }
    char* block = static_cast<char*>(ZTAlloc(length + 1));
    unsigned int buffered = std::min(length, inputFill - inputPosition);
    std::memcpy(block, inputBuffer + inputPosition, buffered);
    inputPosition += buffered;
    if (buffered < length && readData(block + buffered, length - buffered, timeout) != nullptr) {
        ZTFreeMem(&block);
        return nullptr;
    }
    block[length] = '\0';
    return block;
}

bool VStream::expandRespBuffer(unsigned int size)
{
    if (inputLine.grow(size)) return true;
    unsigned int length = inputLine.used;
    if (secureStream != nullptr) log(1, "Input line is too long (%d bytes)", length);
    else log(1, "Input line is too long (%d bytes): %p", length, length, inputLine.buffer);
    return false;
}

// Drops the rest of an over-long line up to its LF, so that it never reads as the next
// command. A line that runs on past maxDiscardedLine cuts the connection off.
bool VStream::discardRestOfLine(int timeout)
{
    unsigned int discarded = 0;
    for (;;) {
        if (inputPosition >= inputFill) {
            if (readIntoBuffer(timeout) != nullptr) return false;
            continue;
        }
        const char* start = inputBuffer + inputPosition;
        unsigned int available = inputFill - inputPosition;
        const void* lf = std::memchr(start, '\n', available);
        if (lf != nullptr) {
            inputPosition += unsigned(static_cast<const char*>(lf) - start) + 1;
            return true;
        }
        inputPosition = inputFill;
        discarded += available;
        if (discarded > maxDiscardedLine) {
            log(1, "input line runs on without a line feed: connection cut off");
            aborted.store(true);
            abortConnection();
            return false;
        }
    }
}

// The time-out counts from the call for the line's first byte and from that byte for the rest,
// or from the first byte that came while the session waited parked: it bounds the whole line.
bool VStream::readResponse(int timeout)
{
    VStreamLine& line = inputLine;
    line.used = 0;
    line.cursor = 0;
    line.overflow = false;
    const char* refusal = line.overflowReply;
    line.overflowReply = nullptr;
    int shownWords = traceWords;
    traceWords = -1;
    // Not even a line already buffered: the client takes no replies.
    if (inputCutOff()) {
        line.buffer[0] = '\0';
        return false;
    }
    bool started = parkState.lineDeadline != 0 || inputPosition < inputFill;
    long long deadline = commandDeadline(timeout);
    for (;;) {
        if (inputPosition >= inputFill) {
            if (readIntoBufferBy(deadline, timeout) != nullptr) {
                line.buffer[line.used] = '\0';
                return false;
            }
            if (!started) {
                started = true;
                if (timeout >= 0) deadline = VStreamMonotonicMilliseconds() + timeout * 1000LL;
            }
            continue;
        }
        if (line.used >= line.capacity - 1) {
            char next = inputBuffer[inputPosition];
            if (next == '\r') {
                inputPosition++;
                continue;
            }
            if (next == '\n') {
                inputPosition++;
                line.buffer[line.used] = '\0';
                traceLine(shownWords);
                return true;
            }
            {
                if (line.capacity >= line.maximum) {
                    line.buffer[line.used] = '\0';
                    if (secureStream != nullptr) log(1, "response buffer overflow (%d)", line.capacity);
                    else log(1, "response buffer overflow (%d): %p", line.capacity,
                             tracedLength(line.buffer, line.used, shownWords), line.buffer);
                    line.overflow = true;
                    if (refusal != nullptr) (void)writeString(refusal, overflowReplyTimeout);
                    (void)discardRestOfLine(timeout);
                    return false;
                }
                if (!expandRespBuffer(std::min(2 * line.capacity, line.maximum))) {
                    line.buffer[line.used] = '\0';
                    line.overflow = true;
                    if (refusal != nullptr) (void)writeString(refusal, overflowReplyTimeout);
                    (void)discardRestOfLine(timeout);
                    return false;
                }
            }
        }
        // Copy up to the LF, or as much as the line buffer holds, dropping CRs.
        const char* start = inputBuffer + inputPosition;
        unsigned int examine = std::min(inputFill - inputPosition, line.capacity - 1 - line.used);
        const void* lf = std::memchr(start, '\n', examine);
        unsigned int take = lf != nullptr ? unsigned(static_cast<const char*>(lf) - start) : examine;
        for (unsigned int i = 0; i < take; i++) {
            if (start[i] != '\r') line.buffer[line.used++] = start[i];
        }
        inputPosition += take;
        if (lf != nullptr) {
            inputPosition++;
            line.buffer[line.used] = '\0';
            traceLine(shownWords);
            return true;
        }
    }
}

ZTError VStream::rfcInputFunc(void* session, const char** data, unsigned int* size,
                              unsigned int** position)
{
    auto* stream = static_cast<VStream*>(session);
    if (stream->inputPosition >= stream->inputFill) ZT_TRY(stream->readIntoBuffer(300));
    *data = stream->inputBuffer;
    *size = stream->inputFill;
    *position = &stream->inputPosition;
    return nullptr;
}
