// The dot-terminated message reader: wire text (SMTP DATA, cluster STORE, RPOP, message files)
// to stored text (LF line ends, no dot-stuffing) in pieces (one header field with its
// continuation lines, or one body line), adding "Date:" and "Message-ID:" when missing; and
// the placing of a return path and of address lists as queue-file envelope lines.
// Only CR LF "." CR LF ends a dot-terminated message. Stateless; safe from any thread.
// Errors: MessageNoDotLineError, MessageLineTooLongError, and whatever the callbacks return.
#pragma once

// foundation
#include "foundation/ZTError.h"

class ZBMutableData;
class ZTReadableSource;
struct addressOptions;

// Input: sets *bytes, *count and *index (the caller's read index, advanced by the reader). A
// count of 0 means the input has ended; any other return leaves *index below the count.
using RFCInputProc = ZTError (*)(void* context, const char** bytes, unsigned int* count,
                                 unsigned int** index);
// Output: one whole piece; header is true for header fields (the added ones included).
using RFCOutputProc = ZTError (*)(void* context, const char* bytes, unsigned int count,
                                  bool header);
// Writes one envelope line (a recipient line, or the return-path line) into a queue file.
using RFCEnvelopeProc = ZTError (*)(void* file, bool recipient, const char* address,
                                    const addressOptions* options);
// True when the address (as composed, in angle brackets) is already known.
using RFCKnownProc = bool (*)(const void* known, const char* address);

// "message does not end with the dot-line"
extern const ZTConstantString MessageNoDotLineError;
// "message line is too long"
extern const ZTConstantString MessageLineTooLongError;

class RFCReader {
public:
    // Largest piece (a body line, or a header field with its continuation lines, LFs counted).
    static constexpr unsigned int maxPieceSize = 101376;
    // Longest line, its LF counted: what every mailbox format stores, so a message read
    // whole is never refused for its lines later.
    static constexpr unsigned int maxLineLength = 32768;

    // Reads one message. With dotTerminated the dot line ends it; a leading dot of a line is
    // dropped. A bare CR inside the header ends its line as CR LF does, so no reader finds
    // other fields in it than ours. A line over maxLineLength or a piece over maxPieceSize is
    // consumed (with the rest of a dot-terminated message, so that none of it is taken for
    // commands) and reported. messageNumber goes into an added Message-ID. Returns null on
    // success.
    [[nodiscard]] static ZTError read(RFCInputProc input, RFCOutputProc output, void* context,
                                      bool dotTerminated, int messageNumber);
    // The same over an input object; the output gets its own context.
    [[nodiscard]] static ZTError read(class RFCReaderInput& input, RFCOutputProc output,
                                      void* outputContext, bool dotTerminated, int messageNumber);

    // Host name of added Message-IDs: the server's main domain, set by the server at start-up.
    // Null (the default) gives "localhost".
    static const char* (*messageIDHost)();

    // The return path of text..end ("<>" when empty) as the return-path line. False, with
    // nothing written, when it does not parse or the write fails.
    static bool placeReturnPathLine(const char* text, const char* end, RFCEnvelopeProc write,
                                    void* file);
    // Every address of the list at *cursor (advanced) as a recipient line with the options,
    // skipping addresses of other domains than domainFilter (may be null) and known ones.
    // Stops at the first address that does not parse, or at the first failed write, whose
    // error goes to *writeError (optional). Returns the number of lines written.
    static int placeRouteAddresses(const char** cursor, const char* end, RFCEnvelopeProc write,
                                   void* file, const char* domainFilter,
                                   const addressOptions* options, RFCKnownProc isKnown,
                                   const void* known, ZTError* writeError = nullptr);

    // Forms for the queue file (any type with writeEnvelope(bool, const char*, const
    // addressOptions*, const char*)) and a known-address array (any type with containsCString).
    template <typename TempFile, typename Options = addressOptions>
    static bool placeReturnPathLine(const char* text, const char* end, TempFile* file)
    {
        return placeReturnPathLine(
            text, end,
            [](void* f, bool recipient, const char* address, const addressOptions*) -> ZTError {
                static const Options none{};
                return static_cast<ZTError>(
                    static_cast<TempFile*>(f)->writeEnvelope(recipient, address, &none, nullptr));
            },
            file);
    }
    template <typename TempFile, typename Array>
    static int placeRouteAddresses(const char** cursor, const char* end, TempFile* file,
                                   const char* domainFilter, const addressOptions* options,
                                   const Array* known, ZTError* writeError = nullptr)
    {
        return placeRouteAddresses(
            cursor, end,
            [](void* f, bool recipient, const char* address, const addressOptions* o) -> ZTError {
                return static_cast<ZTError>(
                    static_cast<TempFile*>(f)->writeEnvelope(recipient, address, o, nullptr));
            },
            file, domainFilter, options,
            [](const void* k, const char* address) {
                return static_cast<const Array*>(k)->containsCString(address);
            },
            known, writeError);
    }
};

// Reading side of a message source. A network session implements fill() over its input buffer;
// the kinds below serve memory blocks and stored sources (files).
class RFCReaderInput {
public:
    virtual ~RFCReaderInput() = default;
    [[nodiscard]] virtual ZTError fill(const char** bytes, unsigned int* count,
                                       unsigned int** index) = 0;
    // The RFCInputProc over an RFCReaderInput passed as the context.
    [[nodiscard]] static ZTError proc(void* context, const char** bytes, unsigned int* count,
                                      unsigned int** index);
};

// One block of bytes.
class RFCMemoryInput : public RFCReaderInput {
public:
    RFCMemoryInput(const char* bytes, unsigned int length) : bytes(bytes), length(length) {}
    [[nodiscard]] ZTError fill(const char** bytes, unsigned int* count,
                               unsigned int** index) override;

private:
    const char* bytes;
    unsigned int length;
    unsigned int readIndex = 0;
};

// A readable source read in chunks; a read error is returned, never taken for the end.
class RFCSourceInput : public RFCReaderInput {
public:
    explicit RFCSourceInput(const ZTReadableSource& source);
    ~RFCSourceInput() override;
    RFCSourceInput(const RFCSourceInput&) = delete;
    RFCSourceInput& operator=(const RFCSourceInput&) = delete;
    [[nodiscard]] ZTError fill(const char** bytes, unsigned int* count,
                               unsigned int** index) override;

    static constexpr unsigned int chunkSize = 32768;

private:
    const ZTReadableSource& source;
    ZBMutableData* buffer;
    unsigned int offset = 0;
    unsigned int readIndex = 0;
};
