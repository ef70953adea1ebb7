// Fuzzes the queue scan against the queue file's writers: a file written the way the SMTP
// session writes one (the return path and recipients as its address reader gives them,
// options, an envelope identifier, the Received field, header fields and a text) must read
// back as what was written: return path, trust, returned part, identifier, every recipient
// with its notices and original address in order, Subject and Message-ID as the scan keeps
// them, and the text after the header byte for byte (line ends made LF).
// Input, in lines: the return path; a control byte (kind and returned part) followed by the
// envelope identifier; recipients (an options byte, the address, a tab and the original
// address) up to an empty line; header fields ("Name: value") up to an empty line; the text.

// system
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// foundation
#include "foundation/ZBAutoreleasePool.h"

// mailformats
#include "mailformats/RFC822Parser.h"

// queue
#include "queue/VMessage.h"
#include "queue/VTempFile.h"

// tests
#include "tests/fuzz/QueueFilesRig.h"

namespace {

// Names the failed check, so that a finding says which field came back different.
void check(bool condition, int line = __builtin_LINE())
{
    if (!condition) {
        std::fprintf(stderr, "FuzzQueueScan: the check of line %d failed\n", line);
        std::abort();
    }
}

struct Recipient {
    std::string address;
    std::string original;
    addressOptions options;
};

// The address as the SMTP session's reader makes it (parsed, domain added, in brackets), or
// empty when the session would refuse it.
std::string sessionAddress(const std::string& text)
{
    AddressBuffer local, host;
    const char* after = ParseEmailAddress(text.c_str(), &local, &host, nullptr, nullptr, false);
    if (after == nullptr || local[0] == 0) return "";
    AddressBuffer address;
    std::memcpy(address, local, sizeof address);
    if (!AddDomainToAddress(&address, host)) return "";
    return "<" + std::string(address) + ">";
}

// An original recipient as ORCPT leaves it: printable, no blank or quote.
std::string originalText(const std::string& text)
{
    std::string out;
    for (char c : text)
        if (c > ' ' && c < 0x7F && c != '"') out += c;
    return out.substr(0, 200);
}

std::string trimmed(std::string text, size_t limit)
{
    for (char& c : text)
        if (c == '\t') c = ' ';
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text.substr(0, limit);
}

// Line ends as the queue file keeps them: CR LF, a bare CR and a bare LF are one LF.
std::string lfText(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '\r') {
            out += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n') i++;
        } else {
            out += text[i];
        }
    }
    return out;
}

// A field no writer may refuse: printable, without blanks, quotes or backslashes, and short
// enough for the scan's buffer.
bool plainField(const std::string& field)
{
    if (field.size() > EnvelopeFieldChars) return false;
    for (char c : field)
        if (c <= ' ' || c >= 0x7F || c == '"' || c == '\\') return false;
    return true;
}

// A field name as RFC 5322 has it, whose colon fits in the scan's line.
bool fieldName(const std::string& name)
{
    if (name.empty() || name.size() + 2 > VTempFile::headerLineCapacity) return false;
    for (unsigned char c : name)
        if (c < 33 || c > 126 || c == ':') return false;
    return true;
}

std::string bare(const std::string& address)
{
    if (address.size() >= 2 && address.front() == '<' && address.back() == '>')
        return address.substr(1, address.size() - 2);
    return address;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string queue = queuefuzz::StartQueueFiles();
    if (queue.empty() || size > 200000) return 0;
    ZBAutoreleasePool pool;
    std::string input(reinterpret_cast<const char*>(data), size);
    // Lines of the envelope and header part, without CR or NUL; the text keeps its bytes.
    std::vector<std::string> lines;
    size_t at = 0;
    int empties = 0;
    while (at < input.size() && empties < 2) {
        size_t end = input.find('\n', at);
        if (end == std::string::npos) end = input.size();
        std::string line;
        for (size_t i = at; i < end; i++)
            if (input[i] != '\r' && input[i] != 0) line += input[i];
        at = end + 1;
        if (line.empty() && lines.size() >= 2) empties++;
        lines.push_back(line);
    }
    std::string text = at < input.size() ? input.substr(at) : "";
    while (lines.size() < 2) lines.emplace_back();

    std::string returnPath = sessionAddress(lines[0]);
    if (returnPath.empty()) returnPath = "<>";
    unsigned char control = lines[1].empty() ? 0 : static_cast<unsigned char>(lines[1][0]);
    char kind = (control & 3) == 1 ? 'T' : (control & 3) == 2 ? 'L' : 0;
    int returned = (control >> 2) & 3;
    bool full = returned == 1;
    std::string envelopeID = lines[1].size() > 1 ? lines[1].substr(1, 100) : "";
    std::vector<Recipient> recipients;
    std::vector<std::string> fields;
    size_t index = 2;
    for (; index < lines.size() && !lines[index].empty(); index++) {
        const std::string& line = lines[index];
        size_t tab = line.find('\t', 1);
        Recipient r;
        r.address = sessionAddress(line.substr(1, tab == std::string::npos ? std::string::npos : tab - 1));
        if (r.address.empty()) continue;
        if (tab != std::string::npos) r.original = originalText(line.substr(tab + 1));
        unsigned char bits = static_cast<unsigned char>(line[0]);
        r.options = {(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0, (bits & 8) != 0};
        recipients.push_back(r);
    }
    for (index++; index < lines.size() && !lines[index].empty(); index++) {
        size_t colon = lines[index].find(':');
        if (colon == 0 || colon == std::string::npos) continue;
        std::string name = lines[index].substr(0, colon);
        if (name.find_first_of(" \t") != std::string::npos) continue;
        fields.push_back(lines[index]);
    }

    VTempFileHolder file = VTempFile::getFresh();
    if (!file) return 0;
    // The writers refuse only a field the scan could not take back whole (the session then
    // refuses the command with 552).
    if (file->writeEnvelope(false, returnPath.c_str(), nullptr, nullptr) != nullptr) {
        check(!plainField(returnPath));
        return 0;
    }
    check(file->writeEnvelopeOptions(kind, returned == 1 || returned == 2 ? &full : nullptr,
                                     envelopeID.c_str()) == nullptr);
    std::vector<Recipient> written;
    for (const Recipient& r : recipients) {
        if (file->writeEnvelope(true, r.address.c_str(), &r.options,
                                r.original.empty() ? nullptr : r.original.c_str()) == nullptr)
            written.push_back(r);
        else
            check(!plainField(r.address));
    }
    recipients.swap(written);
    check(file->writeReceivedBy("client.example", nullptr, "[127.0.0.1]", "SMTP", nullptr, nullptr) == nullptr);
    std::string subject, messageID;
    bool haveSubject = false, haveMessageID = false;
    for (const std::string& field : fields) {
        size_t colon = field.find(':');
        std::string name = field.substr(0, colon);
        std::string value = field.substr(colon + 1);
        size_t start = value.find_first_not_of(" \t");
        value = start == std::string::npos ? "" : value.substr(start);
        // A name the scan could not take back is refused, and nothing of it written.
        if (file->writeRFCField(name.c_str(), value.c_str(), nullptr) != nullptr) {
            check(!fieldName(name));
            continue;
        }
        check(fieldName(name));
        // The scan sees the line cut to its buffer, then drops trailing blanks.
        std::string line = (name + ": " + value).substr(0, VTempFile::headerLineCapacity - 1);
        std::string seen = line.size() > name.size() + 2 ? line.substr(name.size() + 2) : "";
        if (strcasecmp(name.c_str(), "Subject") == 0) subject = trimmed(seen, 100), haveSubject = true;
        if (strcasecmp(name.c_str(), "Message-ID") == 0) messageID = trimmed(seen, 200), haveMessageID = true;
    }
    check(file->writeEOL() == nullptr);
    check(file->writeBufferConvertingCRLF(text.data(), unsigned(text.size())) == nullptr);
    check(file->endWriting(false) == nullptr);

    queuefuzz::ScannedFile scan(file.get());
    check(scan.scanned);
    VMessage* message = scan.message.get();
    check(message->getReturnPath() == returnPath);
    check(message->fromTrustedSource == (kind != 0) && message->fromAuthenticatedSender == (kind == 'L'));
    const ZTString* onFault = message->getOnFaultMode();
    check(onFault == (returned == 1 ? &VMessage::onFaultReturnBody
                                    : returned == 2 ? &VMessage::onFaultReturnHeaders : nullptr));
    const char* id = message->getEnvelopeIdentifier();
    if (envelopeID.empty()) check(id == nullptr);
    else check(id != nullptr && id == trimmed(envelopeID, 100));
    size_t n = 0;
    for (VAddress* a = message->firstActive; a != nullptr; a = a->nextInMessage, n++) {
        check(n < recipients.size());
        const Recipient& r = recipients[n];
        check(a->getAddress() == r.address);
        check(a->options.success == r.options.success && a->options.failure == r.options.failure &&
              a->options.delay == r.options.delay && a->options.relay == r.options.relay);
        bool kept = !r.original.empty() && bare(r.original) != bare(r.address);
        check(kept ? a->getOriginalAddress() != nullptr && a->getOriginalAddress() == r.original
                   : a->getOriginalAddress() == nullptr);
    }
    check(n == recipients.size());
    if (haveSubject) check(message->getSubject() != nullptr && message->getSubject() == subject);
    else check(message->getSubject() == nullptr);
    if (haveMessageID) check(message->getMessageIdentifier() != nullptr && message->getMessageIdentifier() == messageID);
    else check(message->getMessageIdentifier() == nullptr);
    unsigned int bodyStart = message->getHeaderEnd() + 1;
    std::string expected = lfText(text);
    check(bodyStart + expected.size() == file->getFileSize());
    std::string stored(expected.size(), '\0');
    if (!expected.empty()) check(file->readViaBuffer(bodyStart, stored.data(), unsigned(stored.size())) == nullptr);
    check(stored == expected);
    return 0;
}
