// VTempFile: one queue file in "Queue", written by one producer through a 4096-byte buffer
// (envelope lines, header lines, text), then submitted (renamed to .msg, made durable, handed
// to the enqueuer), made durable and withdrawn, or discarded; read back by the scan through
// the same buffer. A producer holds its file in a VTempFileHolder, which submit, discard,
// handToQueue and withdraw take over and which discards a file still unsubmitted when it goes
// out of scope. The service half (static) prepares empty files on the "TempFile creator"
// thread, draws message numbers from the "seq" file and hands out the .msg files a previous
// run left behind. One thread uses a file at a time; the service state sits under "create
// fresh" (creator wake-up only) and the fresh-file queue's own lock. Errors:
// CannotCreateTempFileError, EnvelopeLineError, HeaderFieldError, BeyondLimitsError and the
// file layer's.
#pragma once

// system
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

// foundation
#include "foundation/ZBLock.h"
#include "foundation/ZBRef.h"
#include "foundation/ZTError.h"
#include "foundation/ZTLog.h"
#include "foundation/ZTObject.h"
#include "foundation/ZTReadableSource.h"

// this folder
#include "queue/Envelope.h"

class ZBData;
class ZTFileHandle;
class ZTString;
class VSettings;
class VTempFileQueue;
class VTempFileHolder;

// Its setting keys, which the WebAdmin pages use too.
extern const ZTConstantString keyTempFilesLogLevel;  // "TempFilesLogLevel"
extern const ZTConstantString keyTempFilesReuse;     // "TempFilesReuse"

// A message number: sequence x 10000 + counter; 0 means none yet.
class VMessageID {
public:
    constexpr VMessageID() = default;
    constexpr explicit VMessageID(uint32_t value) : value(value) {}
    uint32_t numericValue() const { return value; }
    bool operator==(const VMessageID& other) const { return value == other.value; }

private:
    uint32_t value = 0;
};

class VTempFile : public ZTObject {
public:
    static const ZTConstantString ID;
    static const ZTConstantString CannotCreateTempFileError;  // "failed to create a temp file"
    static const ZTConstantString EnvelopeLineError;  // "Failed to compose an envelope line"
    static const ZTConstantString HeaderFieldError;  // "Failed to compose a header field"
    static const ZTConstantString BeyondLimitsError;  // "reading beyond the temp file limits"

    static constexpr unsigned int bufferSize = 4096;
    // Positions are 32-bit: a write that would take the file past this fails with EFBIG
    // rather than wrap onto the file's own start.
    static constexpr uint32_t maxFileSize = 0xFFFFFFFFu;
    // The scan's buffer for one logical header line; a longer line is cut to one byte less.
    static constexpr unsigned int headerLineCapacity = 4096;

    // Service (start-up, shutdown, producers).
    static bool startCreating();
    static void stopCreating();
    static void retire();
    // A prepared empty file in the caller's holder, or an empty holder when the service does
    // not run. While none can be made it waits for the creator's next, until the deadline
    // (GMT seconds; none by default) when one is given.
    static VTempFileHolder getFresh(unsigned int deadline = ZBLock::noDeadline);
    // For a session with a client waiting: out of descriptors no file may come for long, so it
    // waits at most sessionWaitSeconds (the creator tries every 5 s) and answers its failure,
    // letting its worker and its connection go.
    static constexpr unsigned int sessionWaitSeconds = 20;
    static VTempFileHolder getFreshForSession();
    // The next .msg left by the previous run, opened, or null.
    static ZBRef<VTempFile> getOldFile();
    // Whether a .msg file of this number was in the queue when the service started: a
    // submission that a stop cut short after its file had been made a .msg.
    static bool wasQueuedAtStart(VMessageID id);
    // The .msg file with this number, reopened (for a retry of a failed reopen), or null.
    static ZBRef<VTempFile> reloadSubmitted(VMessageID id);
    // Takes the finished message's .msg out of the queue by renaming it to a new number's
    // .tmp, which becomes a fresh file written over in place: one rename where a delete and a
    // create were, and no blocks freed and taken again. False when the file is not taken (too
    // large, enough fresh files, reuse off, stopped): the caller deletes it.
    [[nodiscard]] static bool recycleFinished(VMessageID id);
    static void getSettings(VSettings* settings);
    [[nodiscard]] static bool setSettings(const VSettings* settings);
    static int getLogLevel() { return logLevel.load(std::memory_order_relaxed); }
    // The "Queue" and "BadFiles" folders (null while not started).
    static const ZTString* queueFolder();
    // Whether the queue folder holds the message file of this number (a decimal text), and its
    // path: a submit that failed at the folder sync has still put its file there.
    static std::pair<bool, std::string> queuedAs(const std::string& number);
    static const ZTString* badFolder();
    // The number of identifiers drawn so far in this run's current sequence (tests).
    static uint32_t currentSequence();

    // Writing.
    [[nodiscard]] ZTError writeBuffer(const void* bytes, unsigned int length);
    [[nodiscard]] ZTError writeString(const char* text);
    [[nodiscard]] ZTError writeData(const ZBData* data);
    [[nodiscard]] ZTError writeNumber(long long value);
    // Text with CR LF, bare CR or bare LF line ends written with LF ends; a CR at the end of
    // one call and an LF at the start of the next are one line end.
    [[nodiscard]] ZTError writeBufferConvertingCRLF(const char* bytes, unsigned int length);
    [[nodiscard]] ZTError writeEnvelope(bool isRecipient, const char* address,
                                        const addressOptions* options,
                                        const char* originalAddress);
    [[nodiscard]] ZTError writeEnvelopeOptions(char kindLetter, const bool* fullOrHeaders,
                                               const char* envelopeID);
    [[nodiscard]] ZTError flushBuffer();
    [[nodiscard]] ZTError endWriting(bool sync);
    unsigned int getFileSize() const;
    VMessageID getFileID() const { return id; }
    // Tests: writes the buffer out and goes on writing at this position, leaving a hole.
    [[nodiscard]] ZTError skipToForTests(unsigned int position);
    // Whether length more bytes can still be written before the file passes what its
    // positions hold.
    bool hasRoomFor(uint64_t length) const
    {
        return uint64_t(bufferPosition) + bufferLength + length <= writeLimit.load(std::memory_order_relaxed);
    }
    // Tests: writes past limit bytes fail as writes past maxFileSize do (maxFileSize restores).
    static void setWriteLimitForTests(uint32_t limit) { writeLimit.store(limit, std::memory_order_relaxed); }

    // Header writers (every line end is one LF; folds are LF and a blank). A field name must
    // be what the scan reads back as one (RFC 5322 field-name characters, its colon within
    // headerLineCapacity - 1 bytes): else HeaderFieldError, and nothing is written.
    [[nodiscard]] ZTError writeReceivedBy(const char* fromHost, const char* fromName,
                                          const char* fromAddress, const char* module,
                                          const char* protocol, const char* recipient);
    [[nodiscard]] ZTError writeRFCField(const char* name, const char* value,
                                        const char* comment);
    [[nodiscard]] ZTError writeRFCFieldWithParameters(const char* name, const char* value);
    [[nodiscard]] ZTError writeRFCContentType(const char* type, const char* subtype,
                                              bool moreFollows);
    [[nodiscard]] ZTError writeRFCFieldParameter(const char* name, const char* value, bool last);
    [[nodiscard]] ZTError writeDateHeader(uint32_t time);
    [[nodiscard]] ZTError writeAutoMessageID(const char* prefix);
    enum MIMEBoundaryWriteOp { boundaryParameter = 0, boundaryOpen = 1, boundaryClose = 2 };
    [[nodiscard]] ZTError writeMIMEBoundary(MIMEBoundaryWriteOp op, const char* boundary);
    [[nodiscard]] ZTError writeEOL();
    [[nodiscard]] ZTError writeMIMEEncoded(const char* text, unsigned int length,
                                           const char* charset);
    [[nodiscard]] ZTError writeMIMEEncoded(const char* text, const char* charset);
    [[nodiscard]] ZTError writeStructuredMIMEEncoded(const char* text, unsigned int length,
                                                     const char* charset);
    [[nodiscard]] ZTError writeMIMEAtom(const char* text, unsigned int length,
                                        const char* charset);

    // Hands the finished file to the queue; durable on disk (file, name and folder) before it
    // returns null. Takes the file from the holder in every case.
    [[nodiscard]] static ZTError submit(VTempFileHolder&& file);
    // submit in two steps, for a producer whose acknowledgement may fail to reach a peer that
    // then sends the message again: makeDurable as submit does, without the hand-over (the file
    // stays in the caller's holder; after an error the holder only lets it go), then
    // handToQueue, or withdraw, which deletes the durable file. Both take the file from the
    // holder.
    [[nodiscard]] ZTError makeDurable();
    // makeDurable for several files at once: their data goes to disk side by side and one
    // folder sync serves every rename. errors[i] gets what makeDurable would have returned for
    // files[i]; the files stay in their callers' holders.
    static void makeDurable(VTempFile* const* files, size_t count, ZTError* errors);
    static void handToQueue(VTempFileHolder&& file);
    static void withdraw(VTempFileHolder&& file);
    // Throws the file away (back to the fresh files when it can be reused); takes the file
    // from the holder. An empty holder is left as it is.
    static void discard(VTempFileHolder&& file);

    // Reading.
    [[nodiscard]] ZTError readViaBuffer(unsigned int offset, void* destination,
                                        unsigned int length);
    // One logical header line at *position (folded lines joined); its length, 0 at an empty
    // line or the end of the file.
    unsigned int readHeaderLine(unsigned int* position, char* destination,
                                unsigned int capacity);
    bool reopenSubmitted();
    void closeFile();
    bool isOpen() const { return fileHandle != nullptr; }
    // The open handle, given away, or null.
    ZBRef<ZTFileHandle> passFileHandle();
    void setFileHandle(ZBRef<ZTFileHandle>&& handle);
    void setDiscardOnRelease() { discardOnRelease = true; }

    void log(int level, const char* format, const auto&... values) const
    {
        if (level <= getLogLevel()) logArgs(level, format, ZTLogArgPack(values...));
    }
    static void serviceLog(int level, const char* format, const auto&... values)
    {
        if (level <= getLogLevel()) serviceLogArgs(level, format, ZTLogArgPack(values...));
    }

    const ZTString* classID() const override;
    ~VTempFile() override;

private:
    friend class VTempFileQueue;
    friend class VTempFileService;
    friend class VTempFileHolder;

    VTempFile();
    void logArgs(int level, const char* format, ZTLogArgs args) const;
    static void serviceLogArgs(int level, const char* format, ZTLogArgs args);
    ZTString* pathWithExtension(const char* extension) const;
    [[nodiscard]] ZTError checkFieldName(const char* name) const;
    static inline std::atomic<uint32_t> writeLimit{maxFileSize};

    VTempFile* queueLink = nullptr;
    ZBRef<ZTFileHandle> fileHandle;
    VMessageID id;
    bool discardOnRelease = false;
    // Made as a new ".tmp" and not yet renamed by submit: its file goes with the object, so
    // no path that drops a file unsubmitted leaves it in the queue folder.
    bool unsubmittedTemp = false;
    bool writingEnded = false;
    // A CR ended the last converted piece: an LF opening the next belongs to it.
    bool pendingCR = false;
    unsigned int bufferLength = 0;
    unsigned int bufferPosition = 0;
    unsigned int fileSize = 0;
    // Bytes of an earlier message in a recycled file; cut at the end of writing.
    unsigned int staleSize = 0;
    char buffer[bufferSize];

    static std::atomic<int> logLevel;
    static std::atomic<bool> reuse;
};

// VTempFileHolder: the one reference to a queue file being written, move-only. submit,
// discard, handToQueue and withdraw take the file over; a file still held unsubmitted when
// the holder goes out of scope or is replaced is discarded, so an early return or a throw
// leaves no .tmp behind. A file already made durable is only let go (its .msg stays for the
// next start). pass() hands the plain reference on without discarding. Not locked: one
// thread uses a file at a time.
class VTempFileHolder {
public:
    VTempFileHolder() = default;
    VTempFileHolder(std::nullptr_t) {}
    // Takes over the +1 of a file nothing else holds.
    static VTempFileHolder adopt(VTempFile* file)
    {
        VTempFileHolder holder;
        holder.file = ZBRef<VTempFile>::adopt(file);
        return holder;
    }
    VTempFileHolder(const VTempFileHolder&) = delete;
    VTempFileHolder& operator=(const VTempFileHolder&) = delete;
    VTempFileHolder(VTempFileHolder&& other) noexcept : file(std::move(other.file)) {}
    VTempFileHolder& operator=(VTempFileHolder&& other) noexcept
    {
        ZBRef<VTempFile> taken = std::move(other.file);
        reset();
        file = std::move(taken);
        return *this;
    }
    VTempFileHolder& operator=(std::nullptr_t)
    {
        reset();
        return *this;
    }
    ~VTempFileHolder() { reset(); }

    VTempFile* get() const { return file.get(); }
    VTempFile* operator->() const { return file.get(); }
    VTempFile& operator*() const { return *file; }
    explicit operator bool() const { return file != nullptr; }
    bool isNull() const { return file == nullptr; }
    bool operator==(std::nullptr_t) const { return file == nullptr; }

    // Discards a held unsubmitted file (lets a durable one go) and holds nothing.
    void reset();
    // Hands the reference on as it is, without discarding, and holds nothing.
    [[nodiscard]] ZBRef<VTempFile> pass() { return std::move(file); }

private:
    ZBRef<VTempFile> file;
};

// A readable source over a queue file (not owned).
class ReadableTempFile : public ZTReadableSource {
public:
    ReadableTempFile(VTempFile* file, const char* eol) : file(file), eol(eol) {}
    [[nodiscard]] ZTError read(unsigned int bufferOffset, ZBMutableData& data,
                               unsigned int sourceOffset, unsigned int maxLength) const override;
    unsigned int size() const override { return file->getFileSize(); }
    const char* eolString() const override { return eol; }
    const ZTString* classID() const override;
    static const ZTConstantString ID;

private:
    VTempFile* file;
    const char* eol;
};
