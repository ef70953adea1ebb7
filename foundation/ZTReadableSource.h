// Readable sources: a sized, random-access byte source with its own end-of-line string, the form
// in which message texts are handed around. Kinds here: ZTReadableMemory (a block it does not
// own), ZTReadableFileSource (a retained file handle) and ZTReadablePortion (a range of another
// source, not retained). Not reference-counted, not locked: every read is positioned and line
// reading keeps its state in the caller's variables, so threads may share a source.
// Errors: ZTFileHandle::EOFReadError past the size, the file layer's errors for files.
#pragma once

// foundation
#include "foundation/ZTError.h"

class ZBMutableData;
class ZTMutableData;
class ZTFileHandle;

class ZTReadableSource {
public:
    // Bytes per refill of the line reader.
    static constexpr unsigned int lineBufferSize = 32768;

    virtual ~ZTReadableSource();

    // Copies n = min(maxLength, size - sourceOffset) bytes to data at bufferOffset and sets
    // data's length to bufferOffset + n. Past the size: EOFReadError, data untouched.
    [[nodiscard]] virtual ZTError read(unsigned int bufferOffset, ZBMutableData& data,
                                       unsigned int sourceOffset, unsigned int maxLength) const = 0;
    // A new plain ZTMutableData with up to length bytes; null on a read error.
    virtual ZTMutableData* readMutable(unsigned int sourceOffset, unsigned int length) const;
    virtual unsigned int size() const = 0;
    virtual const char* eolString() const = 0;
    virtual const ZTString* classID() const = 0;

    // The next line inside buffer (not NUL-terminated) up to *lineEnd; null at the end or on a
    // read error. State: *lineEnd null, buffer empty and *bufferPosition the start offset at
    // first. Lines longer than the buffer come in pieces.
    const char* readLine(const char** lineEnd, ZBMutableData& buffer,
                         unsigned int* bufferPosition) const;
    // The source offset of a pointer into the line buffer.
    unsigned int linePosition(const char* pointer, ZBMutableData& buffer,
                              unsigned int bufferPosition) const;
};

class ZTReadableMemory : public ZTReadableSource {
public:
    ZTReadableMemory(const char* bytes, unsigned int length, const char* eol);

    [[nodiscard]] ZTError read(unsigned int bufferOffset, ZBMutableData& data,
                               unsigned int sourceOffset, unsigned int maxLength) const override;
    unsigned int size() const override { return length; }
    const char* eolString() const override { return eol; }
    const ZTString* classID() const override;

    static const ZTConstantString ID;

private:
    const char* bytes;
    unsigned int length;
    const char* eol;
};

class ZTReadableFileSource : public ZTReadableSource {
public:
    // Retains the handle; the size is taken anew on every call.
    explicit ZTReadableFileSource(ZTFileHandle* handle);
    ~ZTReadableFileSource() override;
    ZTReadableFileSource(const ZTReadableFileSource&) = delete;
    ZTReadableFileSource& operator=(const ZTReadableFileSource&) = delete;

    [[nodiscard]] ZTError read(unsigned int bufferOffset, ZBMutableData& data,
                               unsigned int sourceOffset, unsigned int maxLength) const override;
    unsigned int size() const override;
    const char* eolString() const override;
    const ZTString* classID() const override;

    static const ZTConstantString ID;

private:
    ZBRef<ZTFileHandle> handle;
};

class ZTReadablePortion : public ZTReadableSource {
public:
    // Bytes start up to (not including) end of the source, which must outlive the portion.
    ZTReadablePortion(const ZTReadableSource* source, unsigned int start, unsigned int end);

    [[nodiscard]] ZTError read(unsigned int bufferOffset, ZBMutableData& data,
                               unsigned int sourceOffset, unsigned int maxLength) const override;
    unsigned int size() const override { return end - start; }
    const char* eolString() const override { return source->eolString(); }
    const ZTString* classID() const override;

    static const ZTConstantString ID;

protected:
    const ZTReadableSource* source;
    unsigned int start;
    unsigned int end;
};
