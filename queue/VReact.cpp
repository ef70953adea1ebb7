// Replies and reactions built from a text and a received header, and copies for groups.

// system
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

// foundation
#include "foundation/ZTArray.h"
#include "foundation/ZTData.h"
#include "foundation/ZTString.h"
#include "foundation/ZTTime.h"

// mailformats
#include "mailformats/AddressPhrases.h"
#include "mailformats/MIMEHeaderDecoding.h"
#include "mailformats/MailUtils.h"
#include "mailformats/RFC822Headers.h"
#include "mailformats/RFC822Parser.h"
#include "mailformats/SubjectPrefixes.h"
#include "mailformats/UTF8Converter.h"

// accounts
#include "accounts/VAccount.h"

// this folder
#include "queue/VMessage.h"
#include "queue/VPIPE.h"
#include "queue/VRedirect.h"
#include "queue/VRedirectPrivate.h"

namespace {

std::string FieldValue(const ZBData* header, const char* name, int index)
{
    unsigned int length = 0;
    const char* value = FindRFCField(header, name, index, &length);
    if (value == nullptr) return {};
    while (length > 0 && (value[length - 1] == '\r' || value[length - 1] == ' ')) length--;
    return std::string(value, length);
}

void ReplaceMarker(std::string& text, const char* marker, const std::string& value)
{
    // Each marker once per occurrence; the inserted text is not searched again.
    for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + value.size()))
        text.replace(at, 2, value);
}

// The addresses are read with their field's folds joined, and a header line may not pass 998
// characters (RFC 5322): the list is folded again after a top-level comma wherever its line
// would pass 76.
void AppendToList(std::string& list, const std::string& addresses)
{
    if (addresses.empty()) return;
    if (!list.empty()) list += ",\n ";
    std::size_t lineStart = list.rfind('\n');
    lineStart = lineStart == std::string::npos ? 0 : lineStart + 1;
    AddressListScan scan;
    for (std::size_t at = 0; at < addresses.size();) {
        std::size_t end = at;
        while (end < addresses.size()) {
            char c = addresses[end++];
            bool top = scan.atTopLevel();
            scan.take(c);
            if (top && c == ',') break;
        }
        std::size_t start = at;
        if (at > 0) {
            while (start < end && (addresses[start] == ' ' || addresses[start] == '\t')) start++;
            if (start == end) break;
            if (list.size() - lineStart + 1 + (end - start) > 76) {
                list += "\n";
                lineStart = list.size();
            }
            list += ' ';
        }
        list.append(addresses, start, end - start);
        at = end;
    }
}

// An unstructured value (a subject) that starts at column: folded before a blank wherever its
// line would pass 78 characters. The value comes with its field's folds joined, and a header
// line may not pass 998 characters (RFC 5322).
std::string FoldedText(size_t column, const std::string& text)
{
    std::string out;
    size_t line = column;
    bool lineHasText = false;
    for (size_t at = 0; at < text.size();) {
        size_t next = text.find_first_of(" \t", at + 1);
        if (next == std::string::npos) next = text.size();
        bool blankFirst = text[at] == ' ' || text[at] == '\t';
        bool hasText = text.find_first_not_of(" \t", at) < next;
        if (blankFirst && hasText && lineHasText && line + (next - at) > 78) {
            out += '\n';
            line = 0;
        }
        out.append(text, at, next - at);
        line += next - at;
        lineHasText = lineHasText || hasText;
        at = next;
    }
    return out;
}

// The "<...>" identifiers of a field; phrases and comments that older mail puts between them
// are left out.
std::vector<std::string> MessageIDsOf(const std::string& text)
{
    std::vector<std::string> ids;
    for (size_t at = text.find('<'); at != std::string::npos; at = text.find('<', at + 1)) {
        size_t end = text.find('>', at);
        if (end == std::string::npos) break;
        std::string id = text.substr(at, end - at + 1);
        if (id.find_first_of(" \t\r\n", 0) == std::string::npos) ids.push_back(id);
        at = end;
    }
    return ids;
}

// The answered message's References, or its one parent when it names just that, then its own
// identifier, each after a blank: the thread an answer's References carry on (RFC 5322).
std::string ThreadOf(const ZBData* header, const std::string& messageID)
{
    std::vector<std::string> parents = MessageIDsOf(FieldValue(header, "References", 0));
    if (parents.empty()) {
        parents = MessageIDsOf(FieldValue(header, "In-Reply-To", 0));
        if (parents.size() != 1) parents.clear();
    }
    std::string thread;
    for (const std::string& id : parents) thread += " " + id;
    return thread + " " + messageID;
}

void AppendListField(ZBMutableData& out, const char* name, const std::string& list)
{
    if (list.empty()) return;
    out.appendCString(name);
    out.appendCString(": ");
    out.appendBytes(list.data(), list.size());
    out.appendSymbol('\n');
}

// Recipients from the addresses of every occurrence of the field, gathered into list: a reply
// carries at most one To and one Cc field (RFC 5322), however many fields named them.
ZTError RoutesFromField(VTempFile* file, const ZBData* header, const char* name, std::string& list,
                        const char* domain, const char* excluded, int* count, bool (*skipped)(const char*))
{
    ZTError error = nullptr;
    for (int index = 0; error == nullptr; index++) {
        std::string value = FieldValue(header, name, index);
        if (value.empty() && FindRFCField(header, name, index, nullptr) == nullptr) break;
        AppendToList(list, value);
        char route[254];
        error = PutRoutesInTempFile(file, value.c_str(), nullptr, route, domain, count, nullptr, excluded, nullptr, skipped);
    }
    return error;
}

// The header fields at the start of a full-mode or reaction body: To and Cc add recipients
// and stay, Bcc adds recipients and goes.
ZTError RoutesFromBody(VTempFile* file, std::string& body, const char* domain, int* count,
                       bool (*skipped)(const char*))
{
    size_t position = 0;
    while (position < body.size() && body[position] != '\n') {
        size_t end = position;
        do {
            end = body.find('\n', end);
            end = end == std::string::npos ? body.size() : end + 1;
        } while (end < body.size() && (body[end] == ' ' || body[end] == '\t'));
        std::string field = body.substr(position, end - position);
        const char* value = field.c_str();
        bool bcc = CheckRFCKey(&value, "Bcc");
        if (bcc || CheckRFCKey(&value, "To") || CheckRFCKey(&value, "Cc")) {
            std::string list(value);
            for (char& c : list)
                if (c == '\n' || c == '\r') c = ' ';
            char route[254];
            ZT_TRY(PutRoutesInTempFile(file, list.c_str(), nullptr, route, domain, count, nullptr, nullptr, nullptr, skipped));
        }
        if (bcc) body.erase(position, end - position);
        else position = end;
    }
    return nullptr;
}

// The header lines at the start of a text that writes its own: the end of the block (its
// empty line) and whether a field of the given name is among them.
size_t OwnHeaderEnd(const std::string& body)
{
    if (!body.empty() && body[0] == '\n') return 0;
    size_t blank = body.find("\n\n");
    return blank == std::string::npos ? body.size() : blank + 1;
}

bool OwnHeaderHas(const std::string& body, const char* name)
{
    size_t end = OwnHeaderEnd(body);
    for (size_t start = 0; start < end;) {
        const char* cursor = body.c_str() + start;
        if (CheckRFCKey(&cursor, name)) return true;
        size_t next = body.find('\n', start);
        start = next == std::string::npos ? end : next + 1;
    }
    return false;
}

bool EightBit(const std::string& text)
{
    return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 128; });
}

// A Subject the text writes itself leaves in RFC 2047 words when it holds 8-bit bytes (the
// rule's text and the sender's decoded subject are UTF-8), and folded when it is long.
void EncodeOwnSubject(std::string& body)
{
    size_t end = OwnHeaderEnd(body);
    for (size_t start = 0; start < end;) {
        size_t next = body.find('\n', start);
        size_t lineEnd = next == std::string::npos || next > end ? end : next;
        const char* cursor = body.c_str() + start;
        std::string value(cursor, lineEnd - start);
        const char* field = value.c_str();
        bool subject = CheckRFCKey(&field, "Subject");
        std::string line;
        if (subject && EightBit(value) && UTF8Converter::isValid(field)) {
            std::vector<std::string> pieces;
            // The first word shares its line with "Subject: " (76 at most with a word on it).
            AppendEncodedWords(pieces, field, "utf-8", false, 76 - 9);
            line = "Subject:";
            for (const std::string& piece : pieces) line += (line.size() == 8 ? " " : "\n ") + piece;
        } else if (subject && value.size() > 78) {
            line = "Subject: " + FoldedText(9, field);
        }
        if (!line.empty()) {
            body.replace(start, lineEnd - start, line);
            end += line.size() - (lineEnd - start);
            lineEnd = start + line.size();
        }
        start = lineEnd + 1;
    }
}

// The MIME fields of a text with 8-bit bytes, which readers would otherwise take for ASCII;
// none when a text that writes its own header names its type, or is no UTF-8.
const char* MIMELinesFor(const std::string& body, bool ownHeader)
{
    if (!EightBit(body) || !UTF8Converter::isValid(body.c_str())) return "";
    if (ownHeader && (OwnHeaderHas(body, "Content-Type") || OwnHeaderHas(body, "MIME-Version"))) return "";
    return "MIME-Version: 1.0\nContent-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: 8bit\n";
}

// The message's header up to headerLength, its own Reply-To fields written as
// X-Original-Reply-To: a header holds one Reply-To (RFC 5322), and the group's comes first.
ZTError CopyHeaderKeepingOneReplyTo(VTempFile* file, const ReadableQueueMessage& text, unsigned int headerLength,
                                    unsigned int* offset)
{
    std::string line;
    auto flush = [&]() -> ZTError {
        const char* cursor = line.c_str();
        if (CheckRFCKey(&cursor, "Reply-To")) ZT_TRY(file->writeString("X-Original-"));
        ZTError error = file->writeBuffer(line.data(), unsigned(line.size()));
        line.clear();
        return error;
    };
    unsigned int end = std::min(headerLength, text.size());
    while (*offset < end) {
        ZBMutableData piece(65536);
        unsigned int length = std::min(65536u, end - *offset);
        ZT_TRY(text.read(0, piece, *offset, length));
        *offset += length;
        for (unsigned int i = 0; i < piece.length(); i++) {
            line += piece.bytes()[i];
            if (piece.bytes()[i] == '\n') ZT_TRY(flush());
        }
    }
    return line.empty() ? nullptr : flush();
}

}  // namespace

ZTError ReactWithMessage(VAccount* account, const ZBData* header, const char* text, const char* operation,
                         VMessageID* newID, bool fromOutsider)
{
    bool (*skipped)(const char*) = fromOutsider ? VPIPE::isWrittenAddress : nullptr;
    VTempFileHolder file = VTempFile::getFresh();
    if (file == nullptr) return &RedirectCannotCreateTempFileError;
    std::string subject = FieldValue(header, "Subject", 0);
    bool hasSubject = FindRFCField(header, "Subject", 0, nullptr) != nullptr;
    std::string from = FieldValue(header, "From", 0);
    if (FindRFCField(header, "From", 0, nullptr) == nullptr) from = FieldValue(header, "Sender", 0);
    std::string messageID = FieldValue(header, "Message-Id", 0);
    std::string date = FieldValue(header, "Date", 0);
    AddressBuffer own;
    VAccount::RealNameBuffer realName;
    SendingIdentity(account, &own, realName);
    const char* domain = account != nullptr ? account->loginDomainName() : nullptr;
    bool full = text[0] == '+';
    if (full) text++;

    std::string decodedSubject = subject;
    if (subject.find('=') != std::string::npos) {
        // Into UTF-8, the text's own charset, whatever charset the sender's words name.
        ZBMutableData decoded;
        decoded.appendBytes(subject.data(), subject.size());
        const char* charset = "utf-8";
        DecodeMIMEHeaderFieldWithUTF8(decoded, charset, "utf-8");
        decodedSubject.assign(decoded.bytes(), decoded.length());
        // A line break decoded from the sender's subject would start header lines of its own in
        // a text that names its recipients ("Bcc: anyone").
        for (char& c : decodedSubject)
            if (c == '\n' || c == '\r' || c == 0) c = ' ';
    }
    std::string body(text);
    ReplaceMarker(body, "^S", decodedSubject);
    ReplaceMarker(body, "^F", from);
    ReplaceMarker(body, "^T", date);
    ReplaceMarker(body, "^I", messageID);
    if (!body.empty() && body.back() != '\n') body += '\n';
    bool ownHeader = full || strcasecmp(operation, tReactOperation) == 0;
    if (ownHeader) EncodeOwnSubject(body);
    const char* mime = MIMELinesFor(body, ownHeader);

    static const addressOptions noFlags{false, false, false, false};
    ZTError error = file->writeEnvelope(false, "<>", &noFlags, nullptr);
    if (error == nullptr) error = file->writeEnvelopeOptions('L', nullptr, nullptr);
    ZBMutableData out(4096);
    // Encoded words never stand inside quotes.
    if (const std::string named = EncodedNameField("From", own, realName, false); !named.empty()) {
        out.appendCString(named.c_str());
    } else {
        out.appendCString("From: ");
        if (realName[0] != 0) {
            out.appendQuotedString(realName);
            out.appendSymbol(' ');
        }
        out.appendCString(own);
        out.appendSymbol('\n');
    }
    int count = 0;
    bool reply = strcasecmp(operation, tReplyOperation) == 0 || strcasecmp(operation, tReplyToAllOperation) == 0;
    if (error == nullptr && reply) {
        bool hasReplyTo = FindRFCField(header, "Reply-To", 0, nullptr) != nullptr;
        if (fromOutsider && strcasecmp(operation, tReplyOperation) == 0) {
            // An outsider writes the addresses: one message, one answer, to the first of them.
            std::string list = hasReplyTo ? FieldValue(header, "Reply-To", 0) : from;
            out.appendCString("To");
            char route[254];
            error = PutRoutesInTempFile(file.get(), list.c_str(), nullptr, route, domain, &count, nullptr, own, &out,
                                        skipped, 1);
            out.appendSymbol('\n');
        } else {
            std::string to, cc;
            if (hasReplyTo)
                error = RoutesFromField(file.get(), header, "Reply-To", to, domain, own, &count, skipped);
            else if (!from.empty()) {
                AppendToList(to, from);
                char route[254];
                error = PutRoutesInTempFile(file.get(), from.c_str(), nullptr, route, domain, &count, nullptr, own,
                                            nullptr, skipped);
            }
            if (error == nullptr && strcasecmp(operation, tReplyToAllOperation) == 0) {
                error = RoutesFromField(file.get(), header, "To", to, domain, own, &count, skipped);
                if (error == nullptr) error = RoutesFromField(file.get(), header, "Cc", cc, domain, own, &count, skipped);
            }
            AppendListField(out, "To", to);
            AppendListField(out, "Cc", cc);
        }
        if (!full) {
            out.appendCString("Subject: Re:");
            if (hasSubject) {
                // "Re: Plans", as mail readers write and expect it.
                const char* stripped = RemoveSubjectPrefixes(subject.c_str(), true, nullptr);
                if (stripped != nullptr && stripped[0] != 0) {
                    out.appendSymbol(' ');
                    out.appendCString(FoldedText(std::strlen("Subject: Re: "), stripped).c_str());
                }
            }
            out.appendSymbol('\n');
            if (!messageID.empty()) {
                out.appendCString("In-Reply-To: ");
                out.appendBytes(messageID.data(), messageID.size());
                out.appendSymbol('\n');
                out.appendCString("References:");
                out.appendCString(FoldedText(std::strlen("References:"), ThreadOf(header, messageID)).c_str());
                out.appendSymbol('\n');
            }
            out.appendCString(mime);
            out.appendSymbol('\n');
        }
    }
    if (full || !reply) out.appendCString(mime);
    if (error == nullptr && (!reply || full)) error = RoutesFromBody(file.get(), body, domain, &count, skipped);
    if (error == nullptr && count == 0) error = &RedirectNoReplyAddressError;
    if (error == nullptr) error = file->writeEOL();
    if (error == nullptr) error = file->writeDateHeader(ZTGMTNonExactTime());
    if (error == nullptr) error = file->writeAutoMessageID("react-");
    if (error == nullptr) error = file->writeRFCField("X-Autogenerated", operation, nullptr);
    // RFC 3834: other responders and list servers know automatic mail by this field.
    if (error == nullptr) error = file->writeRFCField("Auto-Submitted", reply ? "auto-replied" : "auto-generated", nullptr);
    if (error == nullptr) error = file->writeData(&out);
    if (error == nullptr) error = file->writeBuffer(body.data(), unsigned(body.size()));
    return FinishTempFile(std::move(file), error, newID);
}

ZTError SendMessageToGroup(const ZBArray* addresses, VMessage* message, const addressOptions* options,
                           const char* groupAddress, const char* comment, bool setReplyTo, VMessageID* newID)
{
    VTempFileHolder file = VTempFile::getFresh();
    if (file == nullptr) return &RedirectCannotCreateTempFileError;
    static const addressOptions noFlags{false, false, false, false};
    ZTError error = file->writeEnvelopeOptions('T', nullptr, message->getEnvelopeIdentifier());
    if (error == nullptr) {
        AddressBuffer daemon;
        MailerDaemonAddress(&daemon);
        error = file->writeEnvelope(false, options != nullptr ? message->getReturnPath() : daemon, &noFlags, nullptr);
    }
    for (int i = 0; error == nullptr && addresses != nullptr && i < addresses->count(); i++) {
        const char* member = addresses->cStringAtIndex(i);
        if (member == nullptr) continue;
        addressOptions copy = options != nullptr ? *options : noFlags;
        error = file->writeEnvelope(true, member, &copy, nullptr);
    }
    if (error == nullptr) error = WriteCopyReceived(file.get(), groupAddress, "GROUP");
    // A header carries no raw 8-bit byte: a real name beyond ASCII goes as encoded words.
    if (error == nullptr && setReplyTo) {
        const std::string named = comment != nullptr ? EncodedNameField("Reply-To", groupAddress, comment, true) : "";
        error = named.empty() ? file->writeRFCField("Reply-To", groupAddress, comment) : file->writeString(named.c_str());
    }
    if (error == nullptr) error = message->openFile();
    if (error == nullptr) {
        ReadableQueueMessage text(message);
        unsigned int offset = 0;
        if (setReplyTo) error = CopyHeaderKeepingOneReplyTo(file.get(), text, message->getHeaderEnd() - message->getHeaderStart(), &offset);
        while (error == nullptr && offset < text.size()) {
            ZBMutableData piece(65536);
            unsigned int length = std::min(65536u, text.size() - offset);
            error = text.read(0, piece, offset, length);
            if (error == nullptr) error = file->writeBuffer(piece.bytes(), unsigned(piece.length()));
            offset += length;
        }
        message->closeFile();
    }
    return FinishTempFile(std::move(file), error, newID);
}
