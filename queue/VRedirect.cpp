// Recipient lines from address lists, and redirected, forwarded and mirrored copies.

// system
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

// foundation
#include "foundation/ZTData.h"
#include "foundation/ZTReadableSource.h"
#include "foundation/ZTTime.h"

// mailformats
#include "mailformats/AddressPhrases.h"
#include "mailformats/MailUtils.h"
#include "mailformats/RFC822Headers.h"
#include "mailformats/RFC822Parser.h"
#include "mailformats/TextProtocol.h"
#include "mailformats/UTF8Converter.h"

// kernel
#include "kernel/Server.h"

// accounts
#include "accounts/VAccount.h"

// this folder
#include "queue/VMessage.h"
#include "queue/VRedirect.h"
#include "queue/VRedirectPrivate.h"

const char tRedirectOperation[] = "Redirect";
const char tForwardOperation[] = "Forward";
const char tMirrorOperation[] = "Mirror";
const char tReplyOperation[] = "Reply";
const char tReplyToAllOperation[] = "ReplyAll";
const char tReactOperation[] = "React";

constinit const ZTConstantString RedirectCannotCreateTempFileError{"failed to create a temp file"};
constinit const ZTConstantString RedirectAddressListSyntaxError{"syntax error in the address list"};
constinit const ZTConstantString RedirectNoReplyAddressError{"message does not have a reply address"};
constinit const ZTConstantString RedirectLoopError{"these rules already sent this message on"};

namespace {

const char originalPrefix[] = "X-Original-";

enum FieldFate { keep, drop, prefix, rewrite };

FieldFate FateOf(const char* line, const char* operation)
{
    bool redirect = operation == tRedirectOperation, forward = operation == tForwardOperation;
    const char* cursor = line;
    if (CheckRFCKey(&cursor, "Errors-To") || CheckRFCKey(&cursor, "Return-Receipt-To")) return drop;
    if (CheckRFCKey(&cursor, "Return-Path")) return prefix;
    if (CheckRFCKey(&cursor, "From")) return forward ? prefix : keep;
    if (CheckRFCKey(&cursor, "Sender")) return redirect ? prefix : keep;
    if (CheckRFCKey(&cursor, "Message-Id") || CheckRFCKey(&cursor, "Date")) return redirect || forward ? prefix : keep;
    if (CheckRFCKey(&cursor, "To") || CheckRFCKey(&cursor, "Cc") || CheckRFCKey(&cursor, "Bcc"))
        return redirect ? prefix : forward ? drop : keep;
    // A forwarded copy keeps the Received lines: they count its hops, so forwarding loops end.
    if (CheckRFCKey(&cursor, "Subject")) return forward ? rewrite : keep;
    return keep;
}

// The header block of the source (up to and without the empty line) and where the body (the
// empty line) starts.
ZTError ReadHeaderBlock(const ZTReadableSource* source, std::string& header, unsigned int* bodyStart)
{
    unsigned int size = source->size();
    for (unsigned int offset = 0; offset < size;) {
        ZBMutableData piece(32768);
        unsigned int length = std::min(32768u, size - offset);
        ZT_TRY(source->read(0, piece, offset, length));
        if (piece.length() == 0) break;
        size_t searchFrom = header.empty() ? 0 : header.size() - 1;
        header.append(piece.bytes(), piece.length());
        offset += unsigned(piece.length());
        if (header[0] == '\n' || (header.size() > 1 && header[0] == '\r' && header[1] == '\n')) {
            header.clear();
            *bodyStart = 0;
            return nullptr;
        }
        for (size_t at = header.find('\n', searchFrom); at != std::string::npos; at = header.find('\n', at + 1)) {
            size_t next = at + 1;
            if (next < header.size() && header[next] == '\r') next++;
            if (next < header.size() && header[next] == '\n') {
                header.resize(at + 1);
                *bodyStart = unsigned(at + 1);
                return nullptr;
            }
        }
    }
    *bodyStart = size;
    return nullptr;
}

// The source's header lines, each placed by its field's fate; continuation lines share the
// fate of their field.
ZTError CopyHeader(VTempFile* file, const std::string& header, const char* operation)
{
    FieldFate fate = keep;
    for (size_t start = 0; start < header.size();) {
        size_t end = header.find('\n', start);
        end = end == std::string::npos ? header.size() : end + 1;
        const char* line = header.data() + start;
        unsigned int length = unsigned(end - start);
        start = end;
        if (line[0] != ' ' && line[0] != '\t') {
            std::string text(line, length);
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
            fate = FateOf(text.c_str(), operation);
            if (fate == prefix) ZT_TRY(file->writeString(originalPrefix));
            if (fate == rewrite) {
                const char* value = text.c_str();
                (void)CheckRFCKey(&value, "Subject");
                ZT_TRY(file->writeString("Subject: FWD:"));
                // An encoded word stands apart from the text before it (RFC 2047), or readers
                // show it undecoded.
                if (std::strncmp(value, "=?", 2) == 0) ZT_TRY(file->writeString(" "));
                ZT_TRY(file->writeString(value));
                ZT_TRY(file->writeEOL());
                continue;
            }
        }
        // A rewritten Subject keeps its continuation lines: they hold the rest of its text.
        if (fate != drop) ZT_TRY(file->writeBufferConvertingCRLF(line, length));
    }
    return nullptr;
}

// Did rules of the account with this address make the message? Its copies carry the
// X-Autogenerated field followed by the field naming who sent it on (Sender, From or
// X-Mirrored-by), which a later copy prefixes with "X-Original-".
bool SentOnBy(const std::string& header, const char* own)
{
    size_t ownLength = std::strlen(own);
    bool marked = false;
    for (size_t start = 0; start < header.size();) {
        size_t end = header.find('\n', start);
        end = end == std::string::npos ? header.size() : end + 1;
        std::string line = header.substr(start, end - start);
        start = end;
        if (line[0] == ' ' || line[0] == '\t') continue;
        const char* cursor = line.c_str();
        if (marked) {
            if (strncasecmp(cursor, originalPrefix, sizeof originalPrefix - 1) == 0) cursor += sizeof originalPrefix - 1;
            if ((CheckRFCKey(&cursor, "Sender") || CheckRFCKey(&cursor, "From") || CheckRFCKey(&cursor, "X-Mirrored-by")) &&
                strncasecmp(cursor, own, ownLength) == 0)
                return true;
            cursor = line.c_str();
        }
        marked = false;
        if (CheckRFCKey(&cursor, "X-Autogenerated"))
            marked = CheckKey(&cursor, tRedirectOperation) || CheckKey(&cursor, tForwardOperation) ||
                     CheckKey(&cursor, tMirrorOperation);
    }
    return false;
}

}  // namespace

void MailerDaemonAddress(char (*buffer)[255])
{
    char domain[255];
    GetClusterZoneInfo(&domain);
    if (!ComposeParsedAddress(buffer, true, domain, "MAILER-DAEMON")) std::strcpy(*buffer, "<>");
}

ZTError WriteCopyReceived(VTempFile* file, const char* sender, const char* module)
{
    char server[255];
    GetClusterZoneInfo(&server);
    return file->writeReceivedBy(server, nullptr, sender, module, module, nullptr);
}

void SendingIdentity(VAccount* account, char (*address)[255], VAccount::RealNameBuffer& realName)
{
    realName[0] = 0;
    if (account == nullptr) {
        MailerDaemonAddress(address);
        return;
    }
    if (!ComposeParsedAddress(address, true, account->loginDomainName(), account->getName()))
        MailerDaemonAddress(address);
    account->getRealName(realName);
}

std::string EncodedNameField(const char* field, const char* address, const char* name, bool asComment)
{
    const unsigned char* text = reinterpret_cast<const unsigned char*>(name);
    if (std::none_of(text, text + std::strlen(name), [](unsigned char c) { return c >= 128; })) return {};
    // A name the Western pages kept in Latin-1 is no UTF-8: labelled so, it would read garbled.
    // A comment's words keep room for its brackets; a display name's first word shares the
    // first line with the field name.
    std::vector<std::string> words;
    AppendEncodedWords(words, StoredTextAsUTF8(name), "utf-8", true, asComment ? 75 : FirstWordRoom(field),
                       asComment ? 2 : 0);
    std::vector<std::string> pieces;
    if (asComment) pieces.emplace_back(address);
    for (size_t k = 0; k < words.size(); k++) {
        std::string piece = pieces.empty() ? "" : " ";
        if (asComment && k == 0) piece += '(';
        piece += words[k];
        if (asComment && k + 1 == words.size()) piece += ')';
        pieces.push_back(std::move(piece));
    }
    if (!asComment) pieces.push_back(std::string(" ") + address);
    std::string out;
    AppendFoldedField(out, field, pieces);
    return out;
}

namespace {

// One address of the list into the header echo, folded before it when it would pass column 71.
// A display name or comment typed in 8 bits goes as UTF-8 encoded words (a header may not carry
// raw 8-bit bytes), folded between the words where they would pass the column.
// An address written without its domain, as it goes into a header field: with the domain its
// recipient line got, since a header names whole addresses (RFC 5322 addr-spec).
std::string QualifiedEcho(std::string_view text, const char* domain)
{
    std::string out(text);
    size_t at = out.rfind('>');
    if (at == std::string::npos) {
        at = 0;
        if (!out.empty() && out[0] == '"') {
            size_t close = 1;
            while (close < out.size() && out[close] != '"') close += out[close] == '\\' ? 2 : 1;
            at = std::min(close + 1, out.size());
        }
        at = out.find_first_of(" \t(", at);
        if (at == std::string::npos) at = out.size();
    }
    out.insert(at, std::string("@") + domain);
    return out;
}

void EchoAddress(ZBMutableData& header, unsigned int& running, std::string_view text)
{
    std::vector<std::string> pieces;
    if (HasEightBitText(text)) AppendAddressPieces(pieces, text, "utf-8");
    else pieces.emplace_back(text);
    bool first = true;
    std::string pending;
    for (std::string& piece : pieces) {
        // A piece of blanks alone goes with the next.
        pending += piece;
        if (pending.find_first_not_of(" \t") == std::string::npos) continue;
        if (first) {
            if (running > 1 && running + pending.size() > 71) {
                header.appendSymbol('\n');
                running = 0;
            }
            header.appendSymbol(' ');
            running++;
            first = false;
        } else if (running + pending.size() > 71) {
            header.appendSymbol('\n');
            running = 0;
        }
        header.appendBytes(pending.data(), unsigned(pending.size()));
        running += unsigned(pending.size());
        pending.clear();
    }
}

}  // namespace

ZTError PutRoutesInTempFile(VTempFile* file, const char* list, const char* listEnd, char routeBuffer[254],
                            const char* defaultDomain, int* count, const addressOptions* options,
                            const char* excluded, ZBMutableData* header, bool (*skipped)(const char*), int most)
{
    static const addressOptions failureOnly{false, true, false, false};
    if (options == nullptr) options = &failureOnly;
    unsigned int running = header != nullptr ? unsigned(header->length()) : 0;
    bool first = true;
    const char* cursor = list;
    std::string bounded;
    if (listEnd != nullptr) {
        // The parser reads NUL-terminated text: a private copy bounds it.
        bounded.assign(list, size_t(listEnd - list));
        cursor = bounded.c_str();
        listEnd = cursor + bounded.size();
    }
    for (;;) {
        for (;;) {
            while ((listEnd == nullptr || cursor < listEnd) && (*cursor == ' ' || *cursor == '\t' || *cursor == ','))
                cursor++;
            if (listEnd != nullptr && cursor < listEnd && *cursor == '\n' && cursor + 1 < listEnd) {
                cursor++;
                continue;
            }
            break;
        }
        if ((listEnd != nullptr && cursor >= listEnd) || *cursor == 0 || *cursor == '\n') return nullptr;
        AddressBuffer local, domain;
        // An empty group ("undisclosed-recipients:;") names no one; the parser wants a member.
        if (const char* members = ReadAddressGroupLabel(cursor, &local)) {
            const char* end = FindAddressGroupEnd(members);
            while (members < end && (*members == ' ' || *members == '\t')) members++;
            if (members == end && *end == ';') {
                cursor = end + 1;
                continue;
            }
        }
        const char* after = ParseEmailAddress(cursor, &local, &domain, nullptr, nullptr, true);
        if (after == nullptr) return &RedirectAddressListSyntaxError;
        if (header != nullptr) {
            unsigned int textLength = unsigned(after - cursor);
            while (textLength > 0 && (cursor[textLength - 1] == ' ' || cursor[textLength - 1] == '\t' ||
                                      cursor[textLength - 1] == '\n' || cursor[textLength - 1] == '\r'))
                textLength--;
            header->appendSymbol(first ? ':' : ',');
            running++;
            std::string_view text(cursor, textLength);
            std::string qualified;
            if (domain[0] == 0 && defaultDomain != nullptr && defaultDomain[0] != 0) {
                qualified = QualifiedEcho(text, defaultDomain);
                text = qualified;
            }
            EchoAddress(*header, running, text);
        }
        first = false;
        AddressBuffer composed;
        if (!ComposeParsedAddress(&composed, true, domain[0] != 0 ? domain : defaultDomain, local))
            return &RedirectAddressListSyntaxError;
        std::strncpy(routeBuffer, composed, 253);
        routeBuffer[253] = 0;
        if ((excluded == nullptr || strcasecmp(excluded, composed) != 0) && (skipped == nullptr || !skipped(composed))) {
            ZT_TRY(file->writeEnvelope(true, composed, options, nullptr));
            (*count)++;
            if (most > 0 && --most == 0) return nullptr;
        }
        cursor = after;
    }
}

ZTError RedirectMessage(VAccount* account, const char* list, const char* listEnd, const char* operation,
                        const ZTReadableSource* source, VMessage* message, const ZBData* addedHeaders,
                        bool byRules, VMessageID* newID)
{
    VTempFileHolder file = VTempFile::getFresh();
    if (file == nullptr) return &RedirectCannotCreateTempFileError;
    AddressBuffer returnPath, identity;
    VAccount::RealNameBuffer realName;
    ZTError error = nullptr;
    static const addressOptions noFlags{false, false, false, false};
    // Who sends the copy on: a mirrored copy names its sender too (it keeps the original's
    // return path), so that it is known when it comes back.
    SendingIdentity(account, &identity, realName);
    if (operation == tMirrorOperation && message != nullptr) {
        const char* path = message->getReturnPath();
        if (std::strlen(path) > 254) path = "<>";
        std::strcpy(returnPath, path);
    } else {
        std::strcpy(returnPath, identity);
    }
    // A copy of a report keeps the empty return path: reports about it never come back to
    // rules that would send them round again.
    if (message != nullptr && std::strcmp(message->getReturnPath(), "<>") == 0) std::strcpy(returnPath, "<>");
    // Copies ask for failure reports (rules included): a forwarding loop that reaches the hop
    // limit is then reported to the account whose rules made the copy.
    // The option line. An account sends its copies on as itself: it chose where they go, so
    // they may leave for other hosts whoever wrote the mail (a mirrored copy, which keeps the
    // writer's return path, as a trusted one). The server-wide rules' copies keep the mail's
    // trust, never more.
    char kind = 0;
    if (account != nullptr)
        kind = operation != tMirrorOperation || message == nullptr || message->fromAuthenticatedSender ? 'L' : 'T';
    else if (message != nullptr)
        kind = message->fromAuthenticatedSender ? 'L' : message->fromTrustedSource ? 'T' : 0;
    if (kind != 0) error = file->writeEnvelopeOptions(kind, nullptr, nullptr);
    if (error == nullptr) error = file->writeEnvelope(false, returnPath, &noFlags, nullptr);
    ZBMutableData to(100);
    to.appendCString("To");
    if (error == nullptr) {
        int count = 0;
        char route[254];
        error = PutRoutesInTempFile(file.get(), list, listEnd, route, account != nullptr ? account->loginDomainName() : nullptr,
                                    &count, nullptr, nullptr, &to);
        to.appendSymbol('\n');
        if (error == nullptr && count == 0) error = &RedirectAddressListSyntaxError;
    }
    if (error == nullptr) {
        error = byRules ? WriteCopyReceived(file.get(), returnPath, "RULES")
                        : file->writeEOL();
    }
    if (error == nullptr && byRules) error = file->writeRFCField("X-Autogenerated", operation, nullptr);
    if (error == nullptr) {
        const char* field = operation == tForwardOperation ? "From" : operation == tRedirectOperation ? "Sender" : "X-Mirrored-by";
        const std::string named = EncodedNameField(field, identity, realName, true);
        error = named.empty() ? file->writeRFCField(field, identity, realName) : file->writeString(named.c_str());
    }
    bool newHeader = operation == tForwardOperation || operation == tRedirectOperation;
    if (error == nullptr && newHeader) {
        error = file->writeData(&to);
        if (error == nullptr) error = file->writeDateHeader(ZTGMTNonExactTime());
        if (error == nullptr) error = file->writeAutoMessageID("redirect-");
    }
    if (error == nullptr && addedHeaders != nullptr && addedHeaders->length() != 0) error = file->writeData(addedHeaders);
    if (error == nullptr && newHeader && message != nullptr) {
        std::string line = std::string(originalPrefix) + "Return-Path";
        error = file->writeRFCField(line.c_str(), message->getReturnPath(), nullptr);
    }
    unsigned int bodyStart = 0;
    std::string header;
    if (error == nullptr) error = ReadHeaderBlock(source, header, &bodyStart);
    // A copy coming back to the rules that sent it on (an account's, or the server-wide ones)
    // goes round no more.
    if (error == nullptr && byRules && SentOnBy(header, identity)) error = &RedirectLoopError;
    if (error == nullptr) error = CopyHeader(file.get(), header, operation);
    for (unsigned int offset = bodyStart; error == nullptr && offset < source->size();) {
        ZBMutableData piece(32768);
        unsigned int length = std::min(32768u, source->size() - offset);
        error = source->read(0, piece, offset, length);
        if (error == nullptr) error = file->writeBufferConvertingCRLF(piece.bytes(), unsigned(piece.length()));
        offset += length;
    }
    return FinishTempFile(std::move(file), error, newID);
}

ZTError FinishTempFile(VTempFileHolder&& file, ZTError error, VMessageID* newID)
{
    if (error != nullptr) {
        VTempFile::discard(std::move(file));
        return error;
    }
    VMessageID id = file->getFileID();
    ZT_TRY(VTempFile::submit(std::move(file)));
    if (newID != nullptr) *newID = id;
    return nullptr;
}
