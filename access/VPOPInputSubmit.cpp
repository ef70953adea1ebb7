// XTND XMIT: a message read from the client into a queue file. The envelope sender is always
// the logged-in account: a client's Return-Path would let it send as anyone.

// system
#include <cstring>
#include <set>
#include <string>

// foundation
#include "foundation/ZTData.h"
#include "foundation/ZTStringConv.h"

// mailformats
#include "mailformats/VRFCReader.h"

// queue
#include "queue/Envelope.h"
#include "queue/VTempFile.h"

// this folder
#include "access/VPOPInput.h"

const VPOPMailboxOpener* VPOPInputOpener();

namespace {

// Addresses already placed: a message naming one twice gets one recipient line.
struct KnownAddresses {
    std::set<std::string> placed;
    bool containsCString(const char* address) const { return placed.count(address) != 0; }
};

struct Submission {
    VPOPInput* session;
    VTempFile* xmitFile;
    std::string sender;
    std::string peer;
    ZBMutableData xmitHeader{4096};
    std::string addressLists;  // To, Cc and Bcc values, one per line
    bool returnPathDropped = false;
    bool headWritten = false;
    int recipientCount = 0;
    KnownAddresses known;
    // The first write error: the rest of the message is still read, up to its dot line, so
    // that none of its lines is taken for a command.
    ZTError failed = nullptr;
};

bool fieldIs(const char* bytes, unsigned int count, const char* name)
{
    size_t n = std::strlen(name);
    return count > n && bytes[n] == ':' && strncasecmp(bytes, name, n) == 0;
}

[[nodiscard]] ZTError writeHead(Submission& s)
{
    s.headWritten = true;
    const std::string path = "<" + s.sender + ">";
    if (!RFCReader::placeReturnPathLine(path.c_str(), path.c_str() + path.size(), s.xmitFile))
        return &VTempFile::EnvelopeLineError;
    addressOptions options;  // F and Y set, D and R clear
    const char* cursor = s.addressLists.c_str();
    const char* end = cursor + s.addressLists.size();
    while (cursor < end) {
        const char* lineEnd = static_cast<const char*>(std::memchr(cursor, '\n', size_t(end - cursor)));
        if (lineEnd == nullptr) lineEnd = end;
        const char* at = cursor;
        ZTError writeError = nullptr;
        s.recipientCount += RFCReader::placeRouteAddresses(
            &at, lineEnd,
            [](void* context, bool recipient, const char* address,
               const addressOptions* o) -> ZTError {
                auto& sub = *static_cast<Submission*>(context);
                sub.known.placed.insert(address);
                return sub.xmitFile->writeEnvelope(recipient, address, o, nullptr);
            },
            &s, nullptr, &options,
            [](const void* known, const char* address) {
                return static_cast<const KnownAddresses*>(known)->containsCString(address);
            },
            &s.known, &writeError);
        if (writeError != nullptr) return writeError;
        cursor = lineEnd + 1;
    }
    ZT_TRY(s.xmitFile->writeReceivedBy(s.peer.c_str(), "connected as", s.sender.c_str(), "POP",
                                       "XMIT", nullptr));
    return s.xmitFile->writeBuffer(s.xmitHeader.bytes(), s.xmitHeader.length());
}

[[nodiscard]] ZTError store(Submission& s, const char* bytes, unsigned int count, bool inHeader)
{
    if (inHeader) {
        if (fieldIs(bytes, count, "Return-Path") && !s.returnPathDropped) {
            s.returnPathDropped = true;
            return nullptr;
        }
        bool bcc = fieldIs(bytes, count, "Bcc");
        if (bcc || fieldIs(bytes, count, "To") || fieldIs(bytes, count, "Cc")) {
            const char* colon = static_cast<const char*>(std::memchr(bytes, ':', count));
            std::string value(colon + 1, size_t(bytes + count - colon - 1));
            for (char& c : value)
                if (c == '\n' || c == '\r') c = ' ';
            s.addressLists += value;
            s.addressLists += '\n';
        }
        if (!bcc) s.xmitHeader.appendBytes(bytes, count);
        return nullptr;
    }
    if (!s.headWritten) ZT_TRY(writeHead(s));
    return s.xmitFile->writeBuffer(bytes, count);
}

[[nodiscard]] ZTError output(void* context, const char* bytes, unsigned int count, bool inHeader)
{
    Submission& s = *static_cast<Submission*>(context);
    if (s.failed == nullptr) s.failed = store(s, bytes, count, inHeader);
    return nullptr;
}

// The reader's input is the session's buffered line input.
[[nodiscard]] ZTError input(void* context, const char** bytes, unsigned int* count, unsigned int** index)
{
    return VStream::rfcInputFunc(static_cast<Submission*>(context)->session, bytes, count, index);
}

}  // namespace

bool VPOPInput::submitMessage()
{
    VTempFileHolder file = VTempFile::getFreshForSession();
    if (file == nullptr) {
        log(1, "temp file cannot be created");
        return sendResponse(false, "failed to create a temp file");
    }
    const VPOPMailboxOpener* opener = VPOPInputOpener();
    Submission s{this, file.get(), {}, peerName, ZBMutableData(4096), {}, false, false, 0, {}, nullptr};
    char address[512] = {};
    if (opener != nullptr && opener->fullAddress != nullptr)
        opener->fullAddress(account, address, sizeof address);
    else
        std::snprintf(address, sizeof address, "%s@%s", account->loginName(),
                      account->loginDomainName());
    s.sender = address;
    bool relay = opener != nullptr && opener->mayRelay != nullptr && opener->mayRelay(account);
    ZTError error = file->writeEnvelopeOptions(relay ? 'L' : 0, nullptr, nullptr);
    if (error == nullptr && !sendResponse(true, "proceed with the RFC822-formatted message text")) return false;
    if (error == nullptr)
        error = RFCReader::read(input, output, &s, true, int(file->getFileID().numericValue()));
    if (error == nullptr) error = s.failed;
    if (error == nullptr && !s.headWritten) error = writeHead(s);
    if (error != nullptr) {
        VTempFile::discard(std::move(file));
        return sendNegativeReport(error);
    }
    if (s.recipientCount == 0) {
        VTempFile::discard(std::move(file));
        return sendResponse(false, "message has zero correct recipient addresses");
    }
    VMessageID id = file->getFileID();
    log(2, "%f received, %d bytes", id.numericValue(), int(file->getFileSize()));
    // Durable before the +OK; a client that sees no +OK sends the message again, so one whose
    // +OK could not be written is taken back rather than delivered twice.
    if (ZTError failed = file->makeDurable()) {
        log(1, "%f failed to submit: %X", id.numericValue(), failed);
        return sendResponse(false, "failed to submit the temp file");
    }
    char number[32];
    std::snprintf(number, sizeof number, "%u", id.numericValue());
    if (!sendResponse(true, number, "message accepted for delivery")) {
        log(1, "%f not acknowledged: message taken back", id.numericValue());
        VTempFile::withdraw(std::move(file));
        return false;
    }
    submittedMessages++;
    VTempFile::handToQueue(std::move(file));
    return true;
}
