// One submission file of the "Submitted" folder turned into a queued message: its header
// carries the envelope ("Envelope-To", "Envelope-Ignore", "Envelope-ID", "Return-Path", or
// To/Cc/Bcc). Built on the reader thread's stack per file; no lock (one reader thread).
// The sender counts as trusted only when the file belongs to the server's user or root.
// Errors: those of the file, the message reader and the queue file.
#pragma once

// system
#include <string>
#include <vector>

// foundation
#include "foundation/ZTError.h"

// mailformats
#include "mailformats/RFC822Parser.h"

class VTempFile;

class VPIPESubmission {
public:
    // What became of a file: submitted as a queue message and deleted; left for the caller to
    // rename to ".bad"; left as it is for a later pass, because a program is still writing it
    // (changed in the last seconds, or while it was read); or left for a pass after the next
    // poll interval, because the queue has no room.
    enum class Outcome { taken, bad, later, noRoom };
    // Seconds a file must have stayed unchanged before it is read.
    static constexpr int settleSeconds = 2;
    static Outcome processFile(const char* path);
    // After a server was killed while it handed a file to the queue: a claim whose message is
    // queued is removed, any other is taken again as a submission file. Run before the reader
    // starts and before the queue delivers.
    static void settleClaims(const std::string& folder);

private:
    explicit VPIPESubmission(VTempFile* file) : file(file) {}
    [[nodiscard]] static ZTError RFCInputFunc(void* context, const char** bytes, unsigned int* count,
                                              unsigned int** index);
    [[nodiscard]] static ZTError RFCOutputFunc(void* context, const char* bytes, unsigned int count,
                                               bool header);
    [[nodiscard]] ZTError headerField(const char* bytes, unsigned int count);
    [[nodiscard]] ZTError completeEnvelope();

    VTempFile* file;
    int fd = -1;
    bool trusted = false;
    char buffer[32768];
    unsigned int bufferCount = 0;
    unsigned int readIndex = 0;
    bool headerPending = true;
    std::string header;
    std::vector<std::string> ignored;
    std::string envelopeID;
    bool haveEnvelopeID = false;
    bool returnPathWritten = false;
    bool envelopeRecipients = false;
    int recipients = 0;
    std::string candidate;
};
