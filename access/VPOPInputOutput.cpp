// The POP session's replies: status lines, listings and message text in wire form.

// system
#include <cstdio>
#include <cstring>
#include <string>

// foundation
#include "foundation/ZBSharedHold.h"
#include "foundation/ZTData.h"

// mailformats
#include "mailformats/RFCTextEncoder.h"

// kernel
#include "kernel/Server.h"
#include "kernel/VGeneralSettings.h"
#include "kernel/VStreamLogin.h"

// this folder
#include "access/VPOPInput.h"

namespace {
constexpr unsigned int responseSize = 4091;
}

bool VPOPInput::sendCapabilities()
{
    // One list in both states: a client that asks again after the login must not read a
    // capability as withdrawn.
    if (!sendResponse(true, "Capability list follows")) return false;
    std::string text = AUTHString();
    text += "TOP\r\nUSER\r\nPIPELINING\r\nUIDL\r\nLAST\r\n";
    if (canOfferSecureConnection()) text += "STLS\r\n";
    text += "IMPLEMENTATION PelandoriumVym\r\n.\r\n";
    return writeData(text.data(), unsigned(text.size()), writeTimeout);
}

void VPOPInput::sendInitialPrompt()
{
    formCRAMKey(challenge, sizeof challenge);
    std::string prompt;
    const char* text = ServerString(keyPOPPrompt);
    for (const char* p = text != nullptr ? text : ""; *p != '\0' && prompt.size() < 200; ++p) {
        if (p[0] == '^' && p[1] == '0') {
            prompt += ServerVersion;
            ++p;
        } else {
            prompt += *p;
        }
    }
    // The time stamp offers APOP: none while the stored passwords cannot serve it.
    sendResponse(true, prompt.c_str(), VStreamLogin::challengeLoginsWork() ? challenge : nullptr);
}

bool VPOPInput::sendResponse(bool ok, const char* text1, const char* text2, const char* text3)
{
    char buffer[responseSize + 2];
    unsigned int n = ok ? 3 : 4;
    std::memcpy(buffer, ok ? "+OK" : "-ERR", n);
    for (const char* text : {text1, text2, text3}) {
        if (text == nullptr) continue;
        if (n < responseSize) buffer[n++] = ' ';
        for (; *text != '\0' && n < responseSize; ++text) buffer[n++] = *text;
    }
    buffer[n++] = '\r';
    buffer[n++] = '\n';
    return writeData(buffer, n, writeTimeout);
}

bool VPOPInput::sendNegativeReport(ZTError error)
{
    return sendResponse(false, error != nullptr ? error->cString() : "failed");
}

bool VPOPInput::sendPositiveResponseWithNumbers(int64_t a, int64_t b)
{
    char text[48];
    std::snprintf(text, sizeof text, "%lld %lld", (long long)a, (long long)b);
    return sendResponse(true, text);
}

void VPOPInput::uidlText(const messageView& entry, char* buffer, unsigned int size) const
{
    // The validity keeps the identifiers unique for the mailbox's life: after a UID counter
    // reset the same UID names another message under another validity.
    std::snprintf(buffer, size, "%u.%d", unsigned(uidValidity), entry.uid.numericValue());
}

bool VPOPInput::sendListing(bool uids)
{
    std::string text;
    text.reserve(1024);
    int listed = 0;
    {
        ZBSharedHold<VMailbox> shared(*mailbox);
        for (size_t i = 0; i < view->entries.size(); ++i) {
            const messageView& entry = view->entries[i];
            if (entry.flags.get(flagMarked)) continue;
            char line[64];
            if (uids) {
                char id[40];
                uidlText(entry, id, sizeof id);
                std::snprintf(line, sizeof line, "%zu %s\r\n", i + 1, id);
            } else {
                unsigned long long size =
                    entry.state == 0 ? (unsigned long long)mailbox->getMessageCRLFSize(entry.uid) : 0;
                std::snprintf(line, sizeof line, "%zu %llu\r\n", i + 1, size);
            }
            text += line;
            listed++;
        }
    }
    text += ".\r\n";
    std::string head = "+OK " + std::to_string(listed) + " messages\r\n";
    text.insert(0, head);
    return writeData(text.data(), unsigned(text.size()), writeTimeout);
}

VPOPInput::Sent VPOPInput::sendMessage(VMailboxMessageID uid, unsigned int& bytesSent, int lineLimit)
{
    // The status line goes out with the first block of text: two small writes in a row would
    // wait for the client's delayed acknowledgement.
    static constexpr char positive[] = "+OK message follows\r\n";
    constexpr unsigned int positiveLength = sizeof positive - 1;
    unsigned int pendingHead = positiveLength;
    bytesSent = 0;
    // A body may hold a bare CR (SMTP takes one as text); the reply's lines end in CR LF only.
    RFCTextEncoder encoder(lineLimit < 0 ? -1 : lineLimit - 1, true);
    ZBMutableData piece(pieceSize);
    ZBMutableData out(65536);
    out.appendBytes(positive, positiveLength);
    uint64_t offset = 0;
    uint64_t total = 0;
    bool done = false;
    while (!done) {
        ZTError error = nullptr;
        bool gone = false;
        {
            ReadableMailboxMessage message(mailbox.get(), uid);
            uint64_t size = message.size();
            // Another session may remove the message between the pieces (or since the
            // command looked at it): its size then reads as 0, which must not pass for the
            // end of the text.
            messageView stored;
            if (offset == 0) total = size;
            gone = size != total || !mailbox->getPhysicalMessageView(uid, &stored);
            if (gone || offset >= size) {
                if (!gone) break;
            } else {
                unsigned int want = unsigned(size - offset < pieceSize ? size - offset : pieceSize);
                piece.setLength(0);
                error = message.read(0, piece, unsigned(offset), want);
                if (error == nullptr && piece.length() == 0) error = &VMailbox::FailedToReadMailboxError;
            }
        }
        if (gone) {
            log(2, "message {%d} was removed while it was being sent", uid.numericValue());
            if (pendingHead != 0)
                return sendResponse(false, "message has been deleted") ? Sent::refused : Sent::broken;
            return Sent::broken;
        }
        if (error != nullptr) {
            mailbox->log(0, "Failed to read message %d. %X", uid.numericValue(), error);
            log(0, "Failed to read a message. %X", error);
            // Nothing sent yet: a negative reply, and the session goes on. Else the reply is
            // cut off without its dot line, so no client takes a short message for the whole.
            if (pendingHead != 0) return sendNegativeReport(error) ? Sent::refused : Sent::broken;
            return Sent::broken;
        }
        offset += piece.length();
        done = encoder.encode(piece.bytes(), piece.length(), out);
        // Whole pieces gather up to 64 KB per write: a write per piece costs a system call and
        // a segment each.
        if (out.length() >= 65536 - 2 * pieceSize || done) {
            if (aborted.load() || !writeData(out.bytes(), out.length(), writeTimeout))
                return Sent::broken;
            bytesSent += out.length() - pendingHead;
            pendingHead = 0;
            out.setLength(0);
        }
    }
    encoder.finish(out);
    if (!writeData(out.bytes(), out.length(), writeTimeout)) return Sent::broken;
    bytesSent += out.length() - pendingHead;
    return Sent::complete;
}

void VPOPInput::filterView(const char* address)
{
    log(4, "scanning %d messages for '%s'", int(view->entries.size()), address);
    status.store("filtering messages", std::memory_order_relaxed);
    size_t addressLength = std::strlen(address);
    for (size_t i = view->entries.size(); i-- > 0;) {
        ZBMutableData header(pieceSize);
        {
            ReadableMailboxMessage message(mailbox.get(), view->entries[i].uid);
            unsigned int size = message.size();
            (void)message.read(0, header, 0, size < 65536 ? size : 65536);
        }
        std::string text(header.bytes(), header.length());
        size_t end = text.find("\n\n");
        if (end != std::string::npos) text.resize(end + 1);
        bool found = false;
        size_t at = 0;
        while (!found && at < text.size()) {
            size_t next = text.find('\n', at);
            if (next == std::string::npos) next = text.size();
            // Unfold: continuation lines join the field.
            while (next + 1 < text.size() && (text[next + 1] == ' ' || text[next + 1] == '\t'))
                next = text.find('\n', next + 1) == std::string::npos ? text.size()
                                                                      : text.find('\n', next + 1);
            std::string line = text.substr(at, next - at);
            at = next + 1;
            if (line.size() < 10 || strncasecmp(line.c_str(), "X-Real-To:", 10) != 0) continue;
            size_t from = 10;
            while (from <= line.size()) {
                size_t comma = line.find(',', from);
                if (comma == std::string::npos) comma = line.size();
                size_t a = from, b = comma;
                while (a < b && (line[a] == ' ' || line[a] == '\t' || line[a] == '\n')) a++;
                while (b > a && (line[b - 1] == ' ' || line[b - 1] == '\t' || line[b - 1] == '\n' ||
                                 line[b - 1] == '\r'))
                    b--;
                if (b - a == addressLength && strncasecmp(line.c_str() + a, address, b - a) == 0)
                    found = true;
                from = comma + 1;
            }
        }
        if (!found) view->hideSeen(int(i));
    }
}
