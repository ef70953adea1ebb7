// Writing a queue file: the 4096-byte buffer, text with line-end conversion, envelope lines
// formed in place, and the end of writing.

// system
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>

// foundation
#include "foundation/ZTDescriptorIO.h"
#include "foundation/ZTData.h"
#include "foundation/ZTFileHandle.h"
#include "foundation/ZTUnixError.h"

// this folder
#include "queue/VTempFile.h"

// Gathers output in one buffer and passes it to the file handle in positioned writes.
// bufferPosition is the file offset of the buffer's first byte and bufferLength the count of bytes
// still held, so their sum is the end of what was written so far. Text, numbers and converted
// lines go through writeBuffer, while writeEnvelope forms its line directly in the buffer's free
// tail. endWriting comes last: it writes out the rest and settles the size that getFileSize then
// reports.
ZTError VTempFile::flushBuffer()
{
    if (bufferLength == 0) return nullptr;
    if (fileHandle == nullptr) return &CannotCreateTempFileError;
    if (ZTError error = fileHandle->writeData(bufferPosition, buffer, bufferLength)) {
        log(0, "writing failed. %X", error);
        return error;
    }
    // Moved on only after a successful write, so after a failure the same bytes stay held for the
    // same offset.
    bufferPosition += bufferLength;
    bufferLength = 0;
    return nullptr;
}

ZTError VTempFile::writeBuffer(const void* bytes, unsigned int length)
{
    // Tested for the whole length before the first byte is copied, so a refused call adds nothing.
    if (!hasRoomFor(length)) {
        log(0, "writing failed. %X", ZTUnixError(EFBIG));
        return ZTUnixError(EFBIG);
    }
    const char* from = static_cast<const char*>(bytes);
    while (length > 0) {
        // A full buffer is flushed only when more bytes need room. With 4090 of 4096 bytes used,
        // writing 10 copies 6, flushes, then leaves 4 held.
        if (bufferLength == bufferSize) ZT_TRY(flushBuffer());
        unsigned int room = bufferSize - bufferLength;
        unsigned int n = length < room ? length : room;
        std::memcpy(buffer + bufferLength, from, n);
        bufferLength += n;
        from += n;
        length -= n;
    }
    return nullptr;
}

ZTError VTempFile::writeString(const char* text)
{
    return text != nullptr ? writeBuffer(text, unsigned(std::strlen(text))) : nullptr;
}

ZTError VTempFile::writeData(const ZBData* data)
{
    return data != nullptr ? writeBuffer(data->bytes(), data->length()) : nullptr;
}

ZTError VTempFile::writeNumber(long long value)
{
    // The longest value takes 19 digits, a sign and the terminator, 21 bytes in all.
    char text[24];
    int length = std::snprintf(text, sizeof text, "%lld", value);
    return writeBuffer(text, unsigned(length));
}

ZTError VTempFile::writeEOL() { return writeBuffer("\n", 1); }

ZTError VTempFile::writeBufferConvertingCRLF(const char* bytes, unsigned int length)
{
    // Each CR LF, bare CR and bare LF becomes one LF; the CR state crosses calls, so a CR LF
    // split between two buffers stays one line end.
    unsigned int start = 0;
    for (unsigned int i = 0; i < length; i++) {
        char c = bytes[i];
        // The CR already wrote the LF for this pair. As the CR also set start to this position, no
        // unwritten text is skipped. For "a\r\nb" the CR writes "a" and LF, this LF is dropped,
        // and the last call writes "b".
        if (c == '\n' && pendingCR) {
            pendingCR = false;
            start = i + 1;
            continue;
        }
        pendingCR = false;
        if (c == '\r') {
            ZT_TRY(writeBuffer(bytes + start, i - start));
            ZT_TRY(writeBuffer("\n", 1));
            pendingCR = true;
            start = i + 1;
        }
    }
    return writeBuffer(bytes + start, length - start);
}

ZTError VTempFile::writeEnvelope(bool isRecipient, const char* address,
                                 const addressOptions* options, const char* originalAddress)
{
    if (EnvelopeTextIsUnsafe(address) || EnvelopeTextIsUnsafe(originalAddress)) {
        log(0, "failed to form an envelope line");
        return &EnvelopeLineError;
    }
    char kind = isRecipient ? 'R' : 'P';
    int state = isRecipient ? 0 : 3;
    // A zero length is taken as a lack of room: the buffer is flushed and the line formed again
    // with all of it free. If the buffer was already empty, a second attempt would gain nothing,
    // so the loop ends with the error.
    for (int attempt = 0; attempt < 2; attempt++) {
        unsigned int length = FormTextEnvelope(buffer + bufferLength, bufferSize - bufferLength,
                                               kind, state, address, options, originalAddress);
        if (length != 0) {
            if (!hasRoomFor(length)) {
                log(0, "writing failed. %X", ZTUnixError(EFBIG));
                return ZTUnixError(EFBIG);
            }
            // The formed bytes count as written only from here, so the size refusal above leaves
            // the contents unchanged.
            bufferLength += length;
            return nullptr;
        }
        if (bufferLength == 0) break;
        ZT_TRY(flushBuffer());
    }
    log(0, "failed to form an envelope line");
    return &EnvelopeLineError;
}

ZTError VTempFile::writeEnvelopeOptions(char kindLetter, const bool* fullOrHeaders,
                                        const char* envelopeID)
{
    // An identifier with a line break would add envelope lines of its own.
    if (EnvelopeTextIsUnsafe(envelopeID) || kindLetter == '\r' || kindLetter == '\n') {
        log(0, "failed to form an envelope line");
        return &EnvelopeLineError;
    }
    if (kindLetter != 0 || fullOrHeaders != nullptr) {
        // At most five bytes are used: "O ", the letter, F or H, and the line end.
        char line[8];
        unsigned int n = 0;
        line[n++] = 'O';
        line[n++] = ' ';
        if (kindLetter != 0) line[n++] = kindLetter;
        if (fullOrHeaders != nullptr) line[n++] = *fullOrHeaders ? 'F' : 'H';
        line[n++] = '\n';
        ZT_TRY(writeBuffer(line, n));
    }
    if (envelopeID != nullptr && envelopeID[0] != 0) {
        ZT_TRY(writeBuffer("I ", 2));
        ZT_TRY(writeString(envelopeID));
        ZT_TRY(writeEOL());
    }
    return nullptr;
}

ZTError VTempFile::endWriting(bool sync)
{
    if (writingEnded) return nullptr;
    if (bufferLength != 0) {
        if (fileHandle == nullptr) return &CannotCreateTempFileError;
        if (ZTError error = fileHandle->writeData(bufferPosition, buffer, bufferLength)) {
            log(0, "final writing failed. %X", error);
            return error;
        }
        bufferPosition += bufferLength;
        bufferLength = 0;
    }
    fileSize = bufferPosition;
    // Cuts off what lies beyond the new end: with staleSize 9000 and 5000 bytes written, the file
    // is cut to 5000. staleSize is cleared only after this succeeds, so a repeated call tries
    // again.
    if (staleSize > fileSize && fileHandle != nullptr) {
        if (ZTError error = fileHandle->truncateAt(fileSize)) {
            log(0, "final writing failed. %X", error);
            return error;
        }
    }
    staleSize = 0;
    // The data and the size a reader needs; the times of the file are not worth a journal
    // commit of their own.
    if (sync && fileHandle != nullptr) {
        if (ZTError error = ZTSyncDescriptorData(fileHandle->fileDescriptor())) {
            log(0, "final writing failed. %X", error);
            return error;
        }
    }
    // Set only once every step has succeeded; later calls then return at once, whatever their sync
    // argument.
    writingEnded = true;
    return nullptr;
}

ZTError VTempFile::skipToForTests(unsigned int position)
{
    // Held bytes must go out first, or they would land at the new position.
    ZT_TRY(flushBuffer());
    bufferPosition = position;
    return nullptr;
}

unsigned int VTempFile::getFileSize() const
{
    // Until the end of writing, held bytes count too: position 8192 with 100 held gives 8292.
    return writingEnded ? fileSize : bufferPosition + bufferLength;
}
