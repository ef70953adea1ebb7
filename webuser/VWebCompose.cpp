// The WebUser compose page: a new message, a reply, a reply to all, a forward or a draft edited
// again; the form travels in hidden fields, and its submission builds the message into a queue
// file which is submitted (with an optional copy in the Sent mailbox) or stored as a draft.

// system
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

// foundation
#include "foundation/ZBAutoreleasePool.h"
#include "foundation/ZBOpened.h"
#include "foundation/ZBRef.h"
#include "foundation/ZBSharedHold.h"
#include "foundation/ZTAlloc.h"
#include "foundation/ZTArray.h"
#include "foundation/ZTData.h"
#include "foundation/ZTString.h"
#include "foundation/ZTStringConv.h"
#include "foundation/ZTTime.h"

// mailformats
#include "mailformats/AddressListSyntax.h"
#include "mailformats/MIMEHeaderDecoding.h"
#include "mailformats/MailUtils.h"
#include "mailformats/RFC822Headers.h"
#include "mailformats/RFC822Parser.h"
#include "mailformats/SubjectPrefixes.h"
#include "mailformats/UTF8Converter.h"
#include "mailformats/VMIME.h"

// kernel
#include "kernel/Server.h"

// queue
#include "queue/VRedirect.h"
#include "queue/VTempFile.h"

// accounts
#include "accounts/VAccount.h"
#include "accounts/VAccountLocal.h"
#include "accounts/VMailbox.h"

// domains
#include "domains/VDomain.h"
#include "domains/VDomainAliases.h"

// web
#include "web/VMutableData.h"
#include "web/VWebForms.h"
#include "web/VWebSettings.h"

// this folder
#include "webuser/VWebComposeText.h"
#include "webuser/VWebMIMEParts.h"
#include "webuser/VWebMailbox.h"
#include "webuser/VWebMessage.h"
#include "webuser/VWebSession.h"

namespace {

constinit const ZTConstantString NoAddressError{"No E-mail address is specified"};
constinit const ZTConstantString BadToError{"the To field holds text that is not an E-mail address"};
constinit const ZTConstantString BadCcError{"the Cc field holds text that is not an E-mail address"};
constinit const ZTConstantString BadBccError{"the Bcc field holds text that is not an E-mail address"};
constinit const ZTConstantString NoDraftsBoxError{"drafts cannot be saved: no Drafts mailbox is set in the Settings"};
constinit const ZTConstantString ReadOriginalError{"failed to read a mailbox message"};
constinit const ZTConstantString FilesDroppedNotice{"The files chosen to attach were not kept: choose them again"};

const char* const operations[] = {"Reply", "ReplyAll", "Forward", "EditDraft", nullptr};
enum Operation { none = -1, reply = 0, replyAll = 1, forward = 2, editDraft = 3 };

constexpr unsigned int maxHeaderRead = 65536;
constexpr unsigned int readChunk = 32768;
constexpr unsigned int base64Input = 54;  // bytes of one 72-character line

// The original message of a reply, forward or draft edit: in a mailbox the session opened,
// in its view.
struct Original {
    VWebMailbox* mailbox = nullptr;
    VMailboxMessageID uid;
    std::string header;  // unfolded, LF line ends, ended by an empty line
    explicit operator bool() const { return mailbox != nullptr; }
};

std::string ReadUnfoldedHeader(VMailbox* box, VMailboxMessageID uid)
{
    ReadableMailboxMessage message(box, uid);
    ZBMutableData data;
    const unsigned int size = std::min(message.size(), maxHeaderRead);
    if (size == 0 || message.read(0, data, 0, size) != nullptr) return std::string();
    std::string text(reinterpret_cast<const char*>(data.bytes()), data.length());
    const size_t end = text.find("\n\n");
    if (end != std::string::npos) text.resize(end + 1);
    std::string unfolded;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '\r') continue;
        if (text[i] == '\n' && i + 1 < text.size() && (text[i + 1] == ' ' || text[i + 1] == '\t')) continue;
        unfolded += text[i];
    }
    if (!unfolded.empty() && unfolded.back() != '\n') unfolded += '\n';
    return unfolded + "\n";
}

std::string AllValues(const std::string& header, const char* name, const char* separator)
{
    std::string out;
    for (int i = 0;; i++) {
        unsigned int length = 0;
        const char* value = FindRFCField(header.data(), unsigned(header.size()), name, i, &length);
        if (value == nullptr) break;
        if (!out.empty()) out += separator;
        out.append(value, length);
    }
    return out;
}

// RFC 2047 words decoded: into UTF-8, or into the words' charset, which becomes the compose
// charset when none is set.
std::string DecodeWords(const std::string& text, bool utf8, const char*& charset)
{
    ZBMutableData data;
    data.appendBytes(text.data(), text.size());
    // Raw UTF-8 in a reply composed in another charset (the original's text's): converted into
    // it when it holds every character, else its bytes would show as that charset's.
    if (!utf8 && charset != nullptr && strcasecmp(charset, "utf-8") != 0 && HasRawUTF8(text) &&
        UTF8Converter::hasTable(charset)) {
        const char* wide = "utf-8";
        ZBMutableData decoded;
        decoded.appendBytes(text.data(), text.size());
        DecodeMIMEHeaderFieldWithUTF8(decoded, wide, "utf-8");
        ZBMutableData converted;
        if (UTF8Converter::decode(decoded, charset, converted))
            return std::string(reinterpret_cast<const char*>(converted.bytes()), converted.length());
    }
    const char* into = utf8 ? "utf-8" : charset;
    DecodeMIMEHeaderFieldWithUTF8(data, into, charset != nullptr ? charset : "iso-8859-1");
    if (!utf8 && charset == nullptr && into != nullptr) charset = FindKnownCharset(into, unsigned(std::strlen(into)));
    return std::string(reinterpret_cast<const char*>(data.bytes()), data.length());
}

// A charset the page would be shown in (ISO-2022 as EUC) that browsers show as one replacement
// character: none of the page's.
bool BlanksPage(const char* named)
{
    const char* shown = nullptr;
    (void)VWebComposeText::WithoutShifts({}, named, shown);
    return VWebMIMEParts::BlanksDocument(shown != nullptr ? shown : named);
}

// The one charset the RFC 2047 words of the fields a reply shows are in, when no conversion
// into UTF-8 exists for it (Shift_JIS, ISO-2022-JP, ...); else empty.
std::string OnlyWordsCharset(const std::string& header)
{
    std::string only;
    for (const char* name : {tRFCFrom, tRFCSender, tRFCReplyTo, tRFCTo, tRFCCc, tRFCSubject}) {
        const std::string value = AllValues(header, name, " ");
        for (size_t at = value.find("=?"); at != std::string::npos; at = value.find("=?", at + 2)) {
            const size_t end = value.find('?', at + 2);
            if (end == std::string::npos) break;
            std::string named = value.substr(at + 2, end - at - 2);
            if (const size_t star = named.find('*'); star != std::string::npos) named.resize(star);
            if (strcasecmp(named.c_str(), "us-ascii") == 0) continue;
            if (!only.empty() && strcasecmp(only.c_str(), named.c_str()) != 0) return std::string();
            only = named;
        }
    }
    if (only.empty() || CharsetConvertsToUTF8(only.c_str()) || BlanksPage(only.c_str())) return std::string();
    return only;
}

// A run of the compose page's text: UTF-8 (the settings' texts), or bytes in the charset the
// page shows (the original's text, what the form posted).
struct Run {
    std::string text;
    bool utf8;
};
using Runs = std::vector<Run>;

void Append(Runs& runs, std::string_view text, bool utf8)
{
    if (text.empty()) return;
    if (!runs.empty() && runs.back().utf8 == utf8) {
        runs.back().text += text;
    } else {
        runs.push_back({std::string(text), utf8});
    }
}

void Append(Runs& runs, const Runs& more)
{
    for (const Run& run : more) Append(runs, run.text, run.utf8);
}

std::string Flat(const Runs& runs)
{
    std::string out;
    for (const Run& run : runs) out += run.text;
    return out;
}

// "^T" the date, "^F" the sender, "^N" a line end in a pattern of the settings.
Runs Substitute(const Run& given, const std::string& date, const std::string& from, bool fromUTF8)
{
    const std::string_view pattern = given.text;
    Runs out;
    for (size_t i = 0; i < pattern.size(); i++) {
        const char next = i + 1 < pattern.size() ? pattern[i + 1] : 0;
        if (pattern[i] == '^' && (next == 'T' || next == 'F' || next == 'N')) {
            if (next == 'F') Append(out, from, fromUTF8);
            else Append(out, next == 'T' ? std::string_view(date) : "\n", true);
            i++;
        } else {
            Append(out, pattern.substr(i, 1), given.utf8);
        }
    }
    return out;
}

// A quote made by QuoteText with the prefix's bytes: every line starts with them, and gets the
// prefix's runs there, its text as the original's.
Runs QuoteRuns(const std::string& quoted, const Runs& prefix, bool textUTF8)
{
    const std::string flat = Flat(prefix);
    Runs out;
    for (size_t at = 0; at < quoted.size();) {
        if (quoted.compare(at, flat.size(), flat) != 0) {
            Append(out, std::string_view(quoted).substr(at), textUTF8);
            break;
        }
        Append(out, prefix);
        at += flat.size();
        size_t end = quoted.find('\n', at);
        end = end == std::string::npos ? quoted.size() : end + 1;
        Append(out, std::string_view(quoted).substr(at, end - at), textUTF8);
        at = end;
    }
    return out;
}

// The part a reply quotes: the message itself, or a multipart's first direct text/plain part.
const MIMEBodyElem* QuotedPart(const MIMEBodyElem* root)
{
    const MIMEBodyElem* part = root;
    if (part != nullptr && part->type == MIMETypeMultipart) {
        part = part->subParts;
        while (part != nullptr && !(part->type == MIMETypeText && part->subtype == MIMESubtypePlain)) part = part->next;
    }
    return part != nullptr && part->type == MIMETypeText && part->subtype == MIMESubtypePlain ? part : nullptr;
}

// The charset the quoted part names; empty for none.
std::string QuotedCharset(const Original& original)
{
    ReadableMailboxMessage message(original.mailbox->getMailbox(), original.uid);
    std::unique_ptr<MIMEBodyElem> root(message.size() != 0 ? ParseMIMEMessage(&message, nullptr) : nullptr);
    const MIMEBodyElem* part = QuotedPart(root.get());
    return part != nullptr && part->charset != nullptr && !BlanksPage(part->charset) ? part->charset : "";
}

// A text input for a page in another charset than UTF-8: the value in UTF-8 (characters the
// page lacks as references, which the browser posts back in UTF-8), or, when inPage, in the
// page's charset.
VBMutableData TextInput(const char* name, const std::string& value, const char* pageCharset, bool inPage, int size,
                        int maxLength)
{
    VBMutableData html;
    if (pageCharset == nullptr) {
        CFormHTMLStringField(html, name, value.c_str(), false, size, maxLength);
        return html;
    }
    html.appendHTML("<INPUT TYPE=\"text\" NAME=");
    html.appendQuotedStringWithHTMLEscapes(name);
    html.appendHTML(" VALUE=\"");
    if (inPage) {
        html.appendStringWithHTMLEscapes(value.data(), unsigned(value.size()), pageCharset);
    } else {
        html.appendUTF8WithHTMLEscapes(value.data(), unsigned(value.size()), pageCharset);
    }
    html.appendHTML("\" SIZE=");
    html.appendQuotedNumber(size);
    html.appendHTML(" MAXLENGTH=");
    html.appendQuotedNumber(maxLength);
    html.appendHTML(">");
    return html;
}

bool IsToken(const char* word)
{
    if (word == nullptr || word[0] == 0) return false;
    for (const char* p = word; *p != 0; p++) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c <= 32 || c >= 127 || std::strchr("()<>@,;:\\\"/[]?=", c) != nullptr) return false;
    }
    return true;
}

// The drafts or sent mailbox for inserting; one that does not exist yet is made now (and the
// session's menus then offer it).
VMailbox* OpenMadeOnFirstUse(VWebSession& session, const char* name, ZTError& error)
{
    VAccount* account = session.getAccount();
    VMailbox* box = account->openMailboxByFullName(name, error, 'i');
    if (box == nullptr && error == &VAccount::MailboxDoesNotExistButCanBeCreatedError) {
        error = account->createMailboxByFullName(name);
        if (error == nullptr) {
            session.recreateMailboxesHTMLMenu();
            box = account->openMailboxByFullName(name, error, 'i');
        }
    }
    return box;
}

// What the compose page shows, gathered from the request and the original as the page is filled.
struct ComposeForm {
    bool first = false;         // no earlier fill of this form
    bool fromOriginal = false;  // the fields come from the original message
    bool utf8 = false;
    bool bookOpen = false;
    bool filesDropped = false;  // a refused submission held files the form cannot show again
    std::string to, cc, bcc;
    ZTError result = nullptr;  // shown on the page
};

class Composer {
public:
    Composer(VWebSession& session, VWebSettings& request) : session(session), request(request) {}
    VMutableData* retrieve(bool post);

private:
    // The charset, the operation and the original message; an error opening its mailbox.
    [[nodiscard]] ZTError readRequest();
    VMutableData* sentJump(bool send);
    void fillSubject(VMutableData& page, const ComposeForm& form);
    void readRecipients(ComposeForm& form);
    void fillRecipients(VMutableData& page, ComposeForm& form);
    void fillBody(VMutableData& page, const ComposeForm& form);
    void fillOptions(VMutableData& page, const ComposeForm& form);
    void fillHidden(VMutableData& page, const ComposeForm& form);
    void choosePageCharset(const ComposeForm& form, const VMutableData& page);
    [[nodiscard]] ZTError sendOrSaveMessage(bool send);
    [[nodiscard]] ZTError writeMessage(VTempFile* file, bool send, unsigned int& messageStart);
    // The From text in fromCharset, which becomes "utf-8" when that charset cannot hold it.
    std::string fromInCharset(const char* from, const char*& fromCharset) const;
    // The original's bytes from `from` up to `to` (at most its size).
    [[nodiscard]] ZTError copyOriginal(VTempFile* file, unsigned int from = 0, unsigned int to = UINT_MAX);
    // The parts of a draft edited as new that go with the text: see the definition.
    std::vector<std::pair<uint32_t, uint32_t>> draftAttachments() const;
    bool originalContains(const std::string& text) const;
    [[nodiscard]] ZTError writeAttachment(VTempFile* file, const ReadableFormSource& source,
                                          const MIMEBodyElem* part, const std::string& boundary);
    Runs composeDefaultBody();
    // A text of the account's settings, as UTF-8.
    Run settingText(const ZTString* key) const;
    // The charset the message goes in when composing in it, and the one the page shows.
    const char* composeCharset() const;
    const char* shownIn(const ComposeForm& form) const;
    // Posted text for the page: ISO-2022 rewritten as EUC when the page shows that.
    std::string shownPosted(const std::string& text) const;
    // The field as the user typed it, in the message's charset.
    std::string field(const char* name) const;
    std::string toMessageCharset(std::string text) const;
    bool ownAddress(const char* address) const;
    std::string withoutOwnAddresses(const std::string& list) const;
    bool utf8Composing() const
    {
        return !postedInCharset && (composingOwnInUTF8 || session.viewer().utf8Mode == VWebSession::tUTF8Modes[2]);
    }
    // The text as it goes into the message (toMessageCharset) is UTF-8.
    bool bodyInUTF8() const { return charset != nullptr ? strcasecmp(charset, "utf-8") == 0 : utf8Composing(); }

    VWebSession& session;
    VWebSettings& request;
    int operation = none;
    Original original;
    const char* charset = nullptr;  // the compose charset, a KnownCharsets entry
    const char* formCharset = nullptr;  // the charset the form came in, before the message's is chosen
    bool utf8Fallback = false;      // text the charset cannot hold is sent in UTF-8
    // Composing in UTF-8, a first form whose original text is in a charset that has no
    // conversion to UTF-8 here: the page is in that charset (shownCharset, ISO-2022 as EUC)
    // so that the browser shows the text, and the form still posts UTF-8. Null otherwise.
    // Not composing in UTF-8, a reply to, draft in or forward of ISO-2022 text shows its page
    // in EUC too: the page would break the text's markup bytes. Its later forms are posted in
    // ISO-2022-JP (rewritePosted), ISO-2022-KR ones in EUC-KR, which browsers send and the
    // message keeps.
    std::string ownCharset;
    const char* shownCharset = nullptr;
    bool rewritePosted = false;
    // Not composing in UTF-8, a first form of text in a charset without a conversion that
    // the form cannot post in either: it is composed in UTF-8 (its later forms name utf-8).
    bool composingOwnInUTF8 = false;
    // A form of a page in the compose charset, shown before another tab made the session
    // compose in UTF-8: it posted in that charset (or the one browsers read it as).
    bool postedInCharset = false;
    // The original's header words are decoded into its text's charset when that is a known
    // one (ISO-2022-JP, Big5, ...), for the page shows that charset: null otherwise.
    const char* ownWords = nullptr;
    // The same for a charset not known here (Shift_JIS, GB2312): its words are decoded as bytes.
    std::string ownWordsUnknown;
    bool wordsInPage() const { return ownWords != nullptr || !ownWordsUnknown.empty(); }
    // RFC 2047 words decoded into UTF-8, or with ownWords into the page's charset.
    std::string decodeHeader(const std::string& text, bool utf8);
    VBMutableData forwarded;          // a forward's original, rendered once
    bool forwardedMade = false;
    // The fields of a legacy-charset form with their "&#N;" taken back, in UTF-8; empty else.
    std::vector<std::pair<std::string, std::string>> unescaped;
    const std::string* unescapedField(const char* name) const;
    void takeBackReferences();
};

const std::string* Composer::unescapedField(const char* name) const
{
    for (const auto& [key, value] : unescaped)
        if (key == name) return &value;
    return nullptr;
}

// A browser sends a character its page's charset lacks as "&#N;": such a form's text goes back
// to its characters, and the message then goes in UTF-8, the charset that holds them.
void Composer::takeBackReferences()
{
    if (utf8Composing() || rewritePosted || charset == nullptr || strcasecmp(charset, "utf-8") == 0 ||
        !UTF8Converter::hasTable(charset))
        return;
    std::vector<std::pair<std::string, std::string>> taken;
    bool changed = false;
    for (const char* name : {"To", "Cc", "Bcc", "Subject", "Body"}) {
        const std::string value = field(name);
        // A NUL is refused later as posted; the text is left as it came.
        if (value.find('\0') != std::string::npos) return;
        const std::string kept = PostedKeepingCharset(value.c_str(), charset, false);
        changed = changed || kept != value;
        taken.emplace_back(name, PostedAsUTF8(value.c_str(), charset));
    }
    if (!changed) return;
    unescaped = std::move(taken);
    charset = FindKnownCharset("utf-8", 5);
}

std::string Composer::field(const char* name) const
{
    if (const std::string* taken = unescapedField(name)) return *taken;
    // The bytes as posted: a NUL or a line break must reach the header writer, which refuses
    // or replaces it, rather than end the text early.
    std::string value;
    const int length = request.getParameter(nullptr, 0, name);
    if (length > 0) {
        value.resize(size_t(length));
        value.resize(size_t(std::max(0, request.getParameter(value.data(), unsigned(length), name))));
    }
    return toMessageCharset(value);
}

std::string Composer::decodeHeader(const std::string& text, bool utf8)
{
    if (!ownWordsUnknown.empty())
        return DecodeMIMEWordsOfCharset(text.data(), unsigned(text.size()), ownWordsUnknown.c_str());
    if (ownWords == nullptr) return DecodeWords(text, utf8, charset);
    const char* into = ownWords;
    const char* shown = nullptr;
    return VWebComposeText::WithoutShifts(DecodeWords(text, false, into), ownWords, shown);
}

std::string Composer::toMessageCharset(std::string text) const
{
    if (!utf8Composing() || utf8Fallback || charset == nullptr || std::strcmp(charset, "utf-8") == 0 || text.empty())
        return text;
    ZBMutableData in, out;
    in.appendBytes(text.data(), text.size());
    (void)UTF8Converter::decode(in, charset, out);
    return std::string(reinterpret_cast<const char*>(out.bytes()), out.length());
}

bool Composer::ownAddress(const char* address) const
{
    AddressBuffer local, domain;
    if (ParseEmailAddress(address, &local, &domain, nullptr, nullptr, false) == nullptr) return false;
    VAccount* account = session.getAccount();
    VDomain* home = account->getDomain();
    bool domainOwn = ZTEqualStringsNoCase(domain, account->inDomainName());
    if (!domainOwn && home != nullptr) {
        ZBRef<ZTArray> aliases = ZBRef<ZTArray>::adopt(VDomainAliases::getDomainAliases(*home));
        for (int i = 0; aliases && i < aliases->count() && !domainOwn; i++) {
            const ZTString* alias = static_cast<const ZTString*>(aliases->objectAtIndex(i));
            domainOwn = alias != nullptr && ZTEqualStringsNoCase(domain, alias->cString());
        }
    }
    if (!domainOwn) return false;
    if (ZTEqualStringsNoCase(local, account->getName())) return true;
    if (home == nullptr) return false;
    ZBRef<ZTArray> aliases = ZBRef<ZTArray>::adopt(home->getAccountAliases(account->getName()));
    for (int i = 0; aliases && i < aliases->count(); i++) {
        const ZTString* alias = static_cast<const ZTString*>(aliases->objectAtIndex(i));
        if (alias != nullptr && ZTEqualStringsNoCase(local, alias->cString())) return true;
    }
    return false;
}

std::string Composer::withoutOwnAddresses(const std::string& list) const
{
    std::string kept;
    for (const char* p = list.c_str(); *p != 0;) {
        while (*p == ',' || *p == ' ' || *p == '\t') p++;
        if (*p == 0) break;
        AddressBuffer local, domain;
        const char* end = ParseEmailAddress(p, &local, &domain, nullptr, nullptr, true);
        // A list this cannot take apart address by address (a group, a bad address) stays.
        if (end == nullptr || end == p) return list;
        std::string one(p, size_t(end - p));
        if (one.find_first_of(":;") != std::string::npos) return list;
        const std::string address = std::string(local) + "@" + domain;
        if (!ownAddress(address.c_str())) {
            while (!one.empty() && (one.back() == ' ' || one.back() == '\t')) one.pop_back();
            if (!kept.empty()) kept += ", ";
            kept += one;
        }
        p = end;
    }
    return kept;
}

ZTError Composer::copyOriginal(VTempFile* file, unsigned int from, unsigned int to)
{
    ReadableMailboxMessage message(original.mailbox->getMailbox(), original.uid);
    const unsigned int size = std::min(message.size(), to);
    for (unsigned int at = from; at < size;) {
        ZBMutableData piece;
        const unsigned int want = std::min(readChunk, size - at);
        ZT_TRY(message.read(0, piece, at, want));
        if (piece.length() == 0) return &ReadOriginalError;
        ZT_TRY(file->writeBuffer(piece.bytes(), unsigned(piece.length())));
        at += unsigned(piece.length());
    }
    return nullptr;
}

// A draft edited as new keeps its attachments: every direct part of a multipart draft but the
// text the form shows, as the offsets of its header and its end in the draft.
std::vector<std::pair<uint32_t, uint32_t>> Composer::draftAttachments() const
{
    std::vector<std::pair<uint32_t, uint32_t>> kept;
    if (operation != editDraft || !original) return kept;
    ReadableMailboxMessage message(original.mailbox->getMailbox(), original.uid);
    std::unique_ptr<MIMEBodyElem> root(message.size() != 0 ? ParseMIMEMessage(&message, nullptr) : nullptr);
    if (root == nullptr || root->type != MIMETypeMultipart) return kept;
    const MIMEBodyElem* text = QuotedPart(root.get());
    for (const MIMEBodyElem* part = root->subParts; part != nullptr; part = part->next)
        if (part != text && part->partEnd > part->partStart) kept.emplace_back(part->partStart, part->partEnd);
    return kept;
}

bool Composer::originalContains(const std::string& text) const
{
    ReadableMailboxMessage message(original.mailbox->getMailbox(), original.uid);
    const unsigned int size = message.size();
    std::string tail;
    for (unsigned int at = 0; at < size;) {
        ZBMutableData piece;
        if (message.read(0, piece, at, std::min(readChunk, size - at)) != nullptr || piece.length() == 0) return true;
        at += unsigned(piece.length());
        std::string window = tail + std::string(reinterpret_cast<const char*>(piece.bytes()), piece.length());
        if (window.find(text) != std::string::npos) return true;
        tail = window.substr(window.size() > text.size() ? window.size() - text.size() : 0);
    }
    return false;
}

ZTError Composer::writeAttachment(VTempFile* file, const ReadableFormSource& source, const MIMEBodyElem* part,
                                  const std::string& boundary)
{
    ZT_TRY(file->writeMIMEBoundary(VTempFile::boundaryOpen, boundary.c_str()));
    // A message or multipart body may not be sent in Base64 (RFC 2045, 2046): such a file goes
    // as plain bytes under its name.
    const bool typed = IsToken(part->type) && IsToken(part->subtype) && strcasecmp(part->type, "message") != 0 &&
                       strcasecmp(part->type, "multipart") != 0;
    ZT_TRY(file->writeRFCContentType(typed ? part->type : "application", typed ? part->subtype : "octet-stream",
                                     false));
    if (part->fileName != nullptr && part->fileName[0] != 0) {
        // A legacy-charset form sends a name in its charset, a character it lacks as "&#N;" as
        // in the fields: such a name, or one of a message whose charset is no longer the
        // form's, goes in UTF-8.
        std::string given = part->fileName;
        const char* named = utf8Composing() ? "utf-8" : charset;
        if (!utf8Composing() && formCharset != nullptr && strcasecmp(formCharset, "utf-8") != 0 &&
            UTF8Converter::hasTable(formCharset)) {
            std::string kept = PostedKeepingCharset(given.c_str(), formCharset, charset != formCharset);
            if (charset != formCharset || kept != given) {
                given = kept;
                named = "utf-8";
            }
        }
        std::string name = VWebComposeText::DispositionParameter(given, named);
        ZT_TRY(file->writeString("Content-Disposition: attachment; "));
        ZT_TRY(file->writeString(name.c_str()));
        ZT_TRY(file->writeEOL());
    }
    ZT_TRY(file->writeString("Content-Transfer-Encoding: base64\n\n"));
    const unsigned int size = source.size();
    std::string carry;
    for (unsigned int at = 0; at < size || !carry.empty();) {
        ZBMutableData chunk;
        if (at < size) {
            const unsigned int want = std::min(readChunk - unsigned(carry.size()), size - at);
            ZT_TRY(source.read(0, chunk, at, want));
            if (chunk.length() == 0) return &ReadOriginalError;
            at += unsigned(chunk.length());
        }
        std::string bytes = carry + std::string(reinterpret_cast<const char*>(chunk.bytes()), chunk.length());
        // Lines of 54 input bytes; the rest waits for the next chunk unless this is the last.
        size_t whole = at < size ? bytes.size() / base64Input * base64Input : bytes.size();
        carry = bytes.substr(whole);
        for (size_t i = 0; i < whole; i += base64Input) {
            const unsigned int n = unsigned(std::min<size_t>(base64Input, whole - i));
            char line[Base64EncodedLength(base64Input) + 1];
            const unsigned int length = EncodeBase64(bytes.data() + i, n, line, sizeof line);
            line[length] = '\n';
            ZT_TRY(file->writeBuffer(line, length + 1));
        }
        if (at >= size) carry.clear();
    }
    return nullptr;
}

std::string Composer::fromInCharset(const char* from, const char*& fromCharset) const
{
    // The real name is the settings' text: in the message's charset when that holds it, else
    // in UTF-8 words.
    std::string text = from;
    const bool utf8 = fromCharset != nullptr && session.settingTextAsUTF8(from, text);
    if (!utf8) return from;
    if (strcasecmp(fromCharset, "utf-8") == 0) return text;
    ZBMutableData in, out;
    in.appendBytes(text.data(), text.size());
    if (!UTF8Converter::decode(in, fromCharset, out)) {
        fromCharset = "utf-8";
        return text;
    }
    return std::string(reinterpret_cast<const char*>(out.bytes()), out.length());
}

ZTError Composer::writeMessage(VTempFile* file, bool send, unsigned int& messageStart)
{
    VAccount* account = session.getAccount();
    const std::string sender = std::string(account->getName()) + "@" + account->inDomainName();
    const std::string to = field("To"), cc = field("Cc"), bcc = field("Bcc");
    for (const std::string* list : {&to, &cc, &bcc})
        if (list->find_first_of(std::string("\r\n\0", 3)) != std::string::npos) return &VWebComposeText::HeaderLineBreakError;
    // What is no address list is refused before anything is queued: the router's lenient reader
    // would take it for addresses that can only bounce.
    if (send) {
        for (auto [list, error] : {std::pair{&to, &BadToError}, std::pair{&cc, &BadCcError}, std::pair{&bcc, &BadBccError}})
            if (FindAddressListFault(*list) != std::string_view::npos) return error;
    }
    // Every header line is made first: a refused field stops before anything is written.
    const bool encode = session.viewer().encodeHeaders && charset != nullptr && std::strcmp(charset, "us-ascii") != 0;
    const char* headerCharset = encode ? charset : nullptr;
    std::string header;
    ZBRef<ZTString> from = ZBRef<ZTString>::adopt(VWebSession::composeFromAddress(account, session.getSettings()));
    const char* fromCharset = headerCharset;
    const std::string fromText = fromInCharset(from->cString(), fromCharset);
    ZT_TRY(VWebComposeText::AppendAddressField(header, "From", fromText, fromCharset));
    if (!ownAddress(from->cString())) ZT_TRY(VWebComposeText::AppendAddressField(header, "Sender", sender, nullptr));
    VWebComposeText::AppendTextField(header, "Subject", field("Subject"), headerCharset);
    // What leaves names every mailbox in full; a draft keeps what was typed.
    const std::string shownTo = send ? VWebComposeText::QualifyAddresses(to, account->inDomainName()) : to;
    const std::string shownCc = send ? VWebComposeText::QualifyAddresses(cc, account->inDomainName()) : cc;
    if (!to.empty()) ZT_TRY(VWebComposeText::AppendAddressField(header, "To", shownTo, headerCharset));
    if (!cc.empty()) ZT_TRY(VWebComposeText::AppendAddressField(header, "Cc", shownCc, headerCharset));
    if (!bcc.empty() && !send) ZT_TRY(VWebComposeText::AppendAddressField(header, "Bcc", bcc, headerCharset));

    if (send) {
        ZT_TRY(file->writeEnvelope(false, sender.c_str(), nullptr, nullptr));
        ZT_TRY(file->writeEnvelopeOptions('L', nullptr, nullptr));
        addressOptions options;
        options.success = request.hasParameter("DSN");
        char route[254];
        int count = 0;
        // Names in ISO-2022 text hold address specials in their pairs: the router reads none.
        const std::string lists[] = {ShiftedTextMasked(to), ShiftedTextMasked(cc), ShiftedTextMasked(bcc)};
        for (const std::string& list : lists) {
            if (list.empty()) continue;
            ZT_TRY(PutRoutesInTempFile(file, list.c_str(), list.c_str() + list.size(), route, account->inDomainName(),
                                       &count, &options, nullptr, nullptr));
        }
        if (count == 0) return &NoAddressError;
        char client[64];
        ZTInetAddressToString(session.getClientAddress(), client, sizeof client);
        std::string single;
        if (count == 1) {
            AddressBuffer local, domain;
            const std::string& only = !to.empty() ? lists[0] : !cc.empty() ? lists[1] : lists[2];
            if (ParseEmailAddress(only.c_str(), &local, &domain, nullptr, nullptr, true) != nullptr)
                single = std::string(local) + (domain[0] != 0 ? "@" : "") + domain;
        }
        ZT_TRY(file->writeReceivedBy(client, "account", sender.c_str(), "WebUser", "HTTP",
                                     single.empty() ? nullptr : single.c_str()));
    }
    messageStart = file->getFileSize();
    ZT_TRY(file->writeString(header.c_str()));
    std::string mailer = std::string("X-Mailer: Pelandorium Vym Web Mailer v.") + ServerVersion + "\n";
    ZT_TRY(file->writeString(mailer.c_str()));
    ZT_TRY(file->writeDateHeader(ZTGMTNonExactTime()));
    ZT_TRY(file->writeAutoMessageID("web-"));
    if (original && (operation == reply || operation == replyAll || operation == editDraft)) {
        std::string id = AllValues(original.header, operation == editDraft ? tRFCInReplyTo : tRFCMessageID, "");
        size_t b = id.find_first_not_of(" \t"), e = id.find_last_not_of(" \t");
        if (b != std::string::npos && e - b < 900) {
            ZT_TRY(file->writeRFCField("In-Reply-To", id.substr(b, e - b + 1).c_str(), nullptr));
        }
    }
    ZT_TRY(file->writeRFCField(tRFCMIMEVersion, "1.0", nullptr));

    struct Upload {
        std::unique_ptr<ReadableFormSource> source;
        const MIMEBodyElem* part;
    };
    std::vector<Upload> uploads;
    for (int n = 0;; n++) {
        const MIMEBodyElem* part = nullptr;
        std::unique_ptr<ReadableFormSource> source = request.getReadableBinaryParameter(&part, "Attachment", n);
        if (!source) break;
        if (source->size() == 0 || part == nullptr) continue;
        uploads.push_back({std::move(source), part});
    }
    const bool forwarding = operation == forward && original;
    const std::vector<std::pair<uint32_t, uint32_t>> kept = draftAttachments();
    const bool multipart = !uploads.empty() || forwarding || !kept.empty();
    std::string boundary;
    if (multipart) {
        ZTTempBuffer rawText(request.getLongParameter("Body"));
        for (int attempt = 0; attempt < 10; attempt++) {
            char random[24];
            if (!VWebSession::fillWithTokenCharacters(random, sizeof random)) return &VTempFile::CannotCreateTempFileError;
            boundary = "=_web_" + std::string(random, sizeof random);
            // Base64 lines never hold "_"; the text and the forwarded message are searched.
            const std::string* takenText = unescapedField("Body");
            if ((rawText.isEmpty() || std::strstr(*rawText, boundary.c_str()) == nullptr) &&
                (takenText == nullptr || takenText->find(boundary) == std::string::npos) &&
                ((!forwarding && kept.empty()) || !originalContains(boundary)))
                break;
        }
        ZT_TRY(file->writeRFCContentType("multipart", "mixed", true));
        ZT_TRY(file->writeMIMEBoundary(VTempFile::boundaryParameter, boundary.c_str()));
        ZT_TRY(file->writeString("\n\nThis is a multi-part MIME message\n"));
    }
    ZTTempBuffer rawBody(request.getLongParameter("Body"));
    const std::string* takenBody = unescapedField("Body");
    std::string body = toMessageCharset(takenBody != nullptr ? *takenBody
                                        : !rawBody.isEmpty() ? std::string(*rawBody) : std::string());
    if (!body.empty()) {
        if (multipart) ZT_TRY(file->writeMIMEBoundary(VTempFile::boundaryOpen, boundary.c_str()));
        if (charset != nullptr) {
            ZT_TRY(file->writeRFCContentType("text", "plain", true));
            ZT_TRY(file->writeRFCFieldParameter("charset", charset, true));
        } else {
            ZT_TRY(file->writeRFCContentType("text", "plain", false));
        }
        if (send && session.getBooleanSetting(&VWebSession::keyAutoWrap))
            body = VWebComposeText::WrapText(body, session.viewer().mailerWidth, bodyInUTF8());
        if (body.back() != '\n') body += '\n';
        if (send && account->getBooleanSetting(&VAccount::keyAddMailTrailer) && account->getDomain() != nullptr) {
            ZTObject* trailer = account->getDomain()->settings().getSetting(&VDomain::keyTrailerText);
            if (trailer != nullptr && trailer->classID() == &ZTString::ID &&
                static_cast<ZTString*>(trailer)->length() > 0) {
                const ZTString* text = static_cast<ZTString*>(trailer);
                body.append(text->cString(), text->length());
                body += '\n';
            }
        }
        // A line no wrap could cut (a long link, pasted data) is too long for 8bit text.
        const bool quoted = VWebComposeText::HasOverlongLine(body);
        if (quoted) body = QuotedPrintableLines(body);
        ZT_TRY(file->writeString(quoted ? "Content-Transfer-Encoding: quoted-printable\n\n"
                                        : "Content-Transfer-Encoding: 8bit\n\n"));
        // A lone "." line is the queue's business, not ours: the file is not dot-stuffed.
        ZT_TRY(file->writeBufferConvertingCRLF(body.data(), unsigned(body.size())));
    }
    for (auto [from, to] : kept) {
        ZT_TRY(file->writeMIMEBoundary(VTempFile::boundaryOpen, boundary.c_str()));
        ZT_TRY(copyOriginal(file, from, to));
    }
    for (const Upload& upload : uploads) ZT_TRY(writeAttachment(file, *upload.source, upload.part, boundary));
    if (forwarding) {
        ZT_TRY(file->writeMIMEBoundary(VTempFile::boundaryOpen, boundary.c_str()));
        ZT_TRY(file->writeString("Content-Type: message/rfc822\n\n"));
        ZT_TRY(copyOriginal(file));
    }
    if (multipart) ZT_TRY(file->writeMIMEBoundary(VTempFile::boundaryClose, boundary.c_str()));
    return nullptr;
}

ZTError Composer::sendOrSaveMessage(bool send)
{
    VAccount* account = session.getAccount();
    const ZTString* drafts = session.getStringSetting(&VWebSession::keyDraftsMailbox);
    if (!send && (drafts == nullptr || drafts->length() == 0)) return &NoDraftsBoxError;
    formCharset = charset;
    // Text that is no UTF-8 came from a form still in the compose charset.
    if (utf8Composing() && charset != nullptr && UTF8Converter::hasTable(charset)) {
        for (const char* name : {"To", "Cc", "Bcc", "Subject", "Body"}) {
            ZTTempBuffer value(request.getLongParameter(name));
            if (!value.isEmpty() && !UTF8Converter::isValid(*value)) {
                postedInCharset = true;
                break;
            }
        }
    }
    // A charset that cannot hold what was typed: the message goes in UTF-8.
    if (utf8Composing() && charset != nullptr && std::strcmp(charset, "utf-8") != 0) {
        for (const char* name : {"To", "Cc", "Bcc", "Subject", "Body"}) {
            ZTTempBuffer value(request.getLongParameter(name));
            if (value.isEmpty()) continue;
            ZBMutableData in, out;
            in.appendBytes(*value, std::strlen(*value));
            if (!UTF8Converter::decode(in, charset, out)) {
                utf8Fallback = true;
                charset = FindKnownCharset("utf-8", 5);
                break;
            }
        }
    }
    // A form of a page in ISO-8859-1 (or us-ascii) comes in windows-1252: a byte 0x80 to 0x9F is
    // a "€", a dash or a quote typed, and the message is labelled as the bytes are.
    if (!utf8Composing() && charset != nullptr && PostedCharset(charset) != charset) {
        const bool ascii = ZTEqualStringsNoCase(charset, "us-ascii");
        for (const char* name : {"To", "Cc", "Bcc", "Subject", "Body"}) {
            ZTTempBuffer value(request.getLongParameter(name));
            const char* p = value.isEmpty() ? "" : *value;
            for (; *p != 0; p++) {
                const unsigned char c = static_cast<unsigned char>(*p);
                if ((c >= 0x80 && c <= 0x9F) || (ascii && c >= 0x80)) break;
            }
            if (*p != 0) {
                charset = PostedCharset(charset);
                break;
            }
        }
    }
    takeBackReferences();
    VTempFileHolder file = VTempFile::getFreshForSession();
    if (!file) return &VTempFile::CannotCreateTempFileError;
    const std::string sender = std::string(account->getName()) + "@" + account->inDomainName();
    unsigned int messageStart = 0;
    ZTError error = writeMessage(file.get(), send, messageStart);
    if (error == nullptr) error = file->endWriting(false);
    const uint32_t now = ZTGMTNonExactTime();
    if (!send) {
        VMailboxMessageID uid;
        if (error == nullptr) {
            ZBOpened<VMailbox> box(OpenMadeOnFirstUse(session, drafts->cString(), error));
            if (box) {
                ReadableTempFile text(file.get(), "\n");
                messageFlags flags;
                flags.set(flagDraft);
                flags.set(flagSeen);
                error = box->appendMessage(&text, sender.c_str(), nullptr, flags, now, &uid);
            }
        }
        VTempFile::discard(std::move(file));
        if (error == nullptr) {
            session.log(2, "draft %f stored", uid.numericValue());
        } else {
            session.log(1, "Failed to compose a draft. %X", error);
        }
        return error;
    }
    bool saveSent = false;
    (void)request.getBooleanParameter(&saveSent, "SaveSent");
    const ZTString* sent = session.getStringSetting(&VWebSession::keySentMailbox);
    if (error == nullptr && saveSent && sent != nullptr && sent->length() > 0) {
        ZBOpened<VMailbox> box(OpenMadeOnFirstUse(session, sent->cString(), error));
        if (box) {
            ReadableTempFile whole(file.get(), "\n");
            ZTReadablePortion text(&whole, messageStart, file->getFileSize());
            messageFlags flags;
            flags.set(flagSeen);
            VMailboxMessageID uid;
            error = box->appendMessage(&text, sender.c_str(), nullptr, flags, now, &uid);
        }
    }
    const unsigned int number = file->getFileID().numericValue();
    if (error == nullptr) error = VTempFile::submit(std::move(file));
    else VTempFile::discard(std::move(file));
    if (error != nullptr) {
        session.log(1, "Failed to compose. %X", error);
        return error;
    }
    session.log(2, "%f composed", number);
    if (original && (operation == reply || operation == replyAll)) {
        messageFlags answered;
        answered.set(flagAnswered);
        (void)original.mailbox->getMailbox()->updateMessageFlags(answered, flagsAdd, &original.uid, 1,
                                                                 original.mailbox->getView(),
                                                                 account->localAccount());
    }
    return nullptr;
}

Run Composer::settingText(const ZTString* key) const
{
    const ZTString* text = session.getStringSetting(key);
    Run run;
    run.utf8 = session.settingTextAsUTF8(text != nullptr ? text->cString() : "", run.text);
    return run;
}

const char* Composer::composeCharset() const
{
    if (charset != nullptr) return charset;
    const char* own = session.viewer().charset;
    return own != nullptr && own[0] != 0 ? own : "iso-8859-1";
}

const char* Composer::shownIn(const ComposeForm& form) const
{
    return shownCharset != nullptr ? shownCharset : form.utf8 ? "utf-8" : composeCharset();
}

std::string Composer::shownPosted(const std::string& text) const
{
    if (!rewritePosted) return text;
    const char* shown = nullptr;
    return VWebComposeText::WithoutShifts(text, ownCharset.c_str(), shown);
}

Runs Composer::composeDefaultBody()
{
    std::string text, date, from;
    // What the page shows in UTF-8: the sender's name unless decoded into the original's own
    // charset, the text unless the page shows a charset of its own or is not UTF-8.
    const bool fromUTF8 = utf8Composing() && !wordsInPage();
    const bool textUTF8 = utf8Composing() && shownCharset == nullptr;
    if (original) {
        from = AllValues(original.header, tRFCFrom, ",");
        if (from.empty()) from = AllValues(original.header, tRFCSender, ",");
        date = AllValues(original.header, tRFCDate, ",");
        from = decodeHeader(from, utf8Composing());
    } else {
        // A mail link's "body" comes as the text to start from, like its subject.
        ZTTempBuffer given(request.getLongParameter("Body"));
        if (!given.isEmpty()) text = *given;
    }
    bool textInUTF8 = textUTF8;  // widths count characters
    if (original && (operation == reply || operation == replyAll || operation == editDraft)) {
        ReadableMailboxMessage message(original.mailbox->getMailbox(), original.uid);
        std::unique_ptr<MIMEBodyElem> root(message.size() != 0 ? ParseMIMEMessage(&message, nullptr) : nullptr);
        if (const MIMEBodyElem* part = QuotedPart(root.get())) {
            ZBMutableData decoded(8192);
            if (VWebMessage::RetrieveTextPart(message, part, decoded)) {
                const char* named = part->charset;
                if (named != nullptr && std::strcmp(named, "us-ascii") != 0) {
                    textInUTF8 = textInUTF8 || strcasecmp(named, "utf-8") == 0;
                    if (charset == nullptr) charset = FindKnownCharset(named, unsigned(std::strlen(named)));
                    // UTF-8 text is what the page shows already; the converter has no table for it,
                    // nor for the text the page shows in its own charset.
                    if (utf8Composing() && strcasecmp(named, "utf-8") != 0 && shownCharset == nullptr) {
                        ZBMutableData converted;
                        UTF8Converter::encode(decoded, named, converted);
                        decoded.setData(converted);
                    }
                }
                text.assign(reinterpret_cast<const char*>(decoded.bytes()), decoded.length());
                if (shownCharset != nullptr) {
                    const char* shown = nullptr;
                    text = VWebComposeText::WithoutShifts(text, named, shown);
                }
            }
        }
    }
    Runs body;
    bool quoted = false;
    if (original && (operation == reply || operation == replyAll)) {
        const Runs prefix = Substitute(settingText(&VWebSession::keyQuoteSign), date, from, fromUTF8);
        if (!prefix.empty() && !text.empty()) {
            const std::string lines =
                VWebComposeText::QuoteText(text, Flat(prefix), session.viewer().mailerWidth, textInUTF8);
            body = QuoteRuns(lines, prefix, textUTF8);
            quoted = true;
        } else {
            Append(body, text, textUTF8);
        }
        Runs head = Substitute(settingText(&VWebSession::keyReplyHeader), date, from, fromUTF8);
        Append(head, "\n", true);
        Append(head, body);
        body = std::move(head);
    } else {
        Append(body, text, textUTF8);
    }
    if (original && operation == forward) {
        body.clear();
        Append(body, session.getHTMLCString("ForwardHeader"), utf8Composing());
    }
    if (operation != editDraft) {
        const Run signature = settingText(&VWebSession::keySignature);
        if (!signature.text.empty()) {
            Runs added{{"\n", true}};
            Append(added, Substitute(signature, date, from, fromUTF8));
            if (quoted) {
                Append(body, added);
            } else {
                if (!Flat(body).empty()) Append(added, "\n\n", true);
                Append(added, body);
                body = std::move(added);
            }
        }
    }
    return body;
}

VMutableData* Composer::retrieve(bool post)
{
    ComposeForm form;
    form.first = !request.hasParameter("Filled");
    form.result = readRequest();

    // Only a POST (its token checked) sends or stores.
    if (post && (request.hasParameter("Send") || request.hasParameter("Save"))) {
        const bool send = request.hasParameter("Send");
        form.result = sendOrSaveMessage(send);
        if (form.result == nullptr) return sentJump(send);
    }
    // The form comes back (an error, the address book) without the files it held.
    for (int n = 0; post && !form.filesDropped; n++) {
        std::unique_ptr<ReadableFormSource> source = request.getReadableBinaryParameter(nullptr, "Attachment", n);
        if (!source) break;
        form.filesDropped = source->size() != 0;
    }

    ZBRef<VMutableData> page = ZBRef<VMutableData>::adopt(session.getHTMLPrototype("Compose"));
    if (!page) return nullptr;
    form.fromOriginal = form.first && original && !original.header.empty();
    form.utf8 = utf8Composing();
    choosePageCharset(form, *page);
    // The charset chosen may compose this form in UTF-8.
    form.utf8 = utf8Composing();
    fillSubject(*page, form);
    readRecipients(form);
    fillRecipients(*page, form);
    fillBody(*page, form);
    fillOptions(*page, form);
    fillHidden(*page, form);
    if (form.filesDropped) {
        // A browser never fills a file field again: the user has to know before sending.
        std::string text = form.result != nullptr ? std::string(form.result->cString()) + ". " : std::string();
        text += FilesDroppedNotice.cString();
        page->substituteHTMLResultCode(ZTString::stringWithCString(text.c_str()));
    } else {
        page->substituteHTMLResultCode(form.result);
    }
    return page.pass();
}

ZTError Composer::readRequest()
{
    char given[101];
    if (request.getStringParameter(given, sizeof given, "charset")) charset = FindKnownCharset(given, unsigned(std::strlen(given)));
    if (request.getStringParameter(given, sizeof given, "Operation")) {
        for (int i = 0; operations[i] != nullptr; i++)
            if (ZTEqualStringsNoCase(given, operations[i])) operation = i;
    }
    int number = 0;
    char boxName[101];
    if (operation == none || !request.getNumericParameter(&number, 1, 2147483647, "OrigMessage") ||
        !request.getStringParameter(boxName, sizeof boxName, "OrigMailbox") || boxName[0] == 0 ||
        !RemoveURLEscapes(boxName))
        return nullptr;
    ZTError error = nullptr;
    VWebMailbox* mailbox = session.openMailbox(boxName, error);
    if (mailbox == nullptr || !mailbox->hasView()) return error;
    mailbox->updateView(nullptr);
    const VMailboxMessageID uid(static_cast<uint32_t>(number));
    bool inView = false;
    {
        ZBSharedHold<VMailbox> shared(*mailbox->getMailbox());
        const int index = mailbox->getView()->findIndexByID(uid);
        inView = index >= 0 && mailbox->getView()->entries[size_t(index)].state == 0;
    }
    if (inView) {
        original.mailbox = mailbox;
        original.uid = uid;
        original.header = ReadUnfoldedHeader(mailbox->getMailbox(), uid);
    }
    return nullptr;
}

VMutableData* Composer::sentJump(bool send)
{
    ZBRef<VMutableData> jump = ZBRef<VMutableData>::adopt(session.getHTMLPrototype(original ? "ReplyJump" : "HelloJump"));
    if (!jump) return nullptr;
    const char* info = session.getHTMLCString(send ? "SubmittedInfo" : "SavedDraftInfo");
    jump->substituteStringWithURLEscapes(info, 'M');
    jump->substituteStringWithHTMLEscapes(info, 'T');
    if (original) {
        jump->substituteStringWithURLEscapes(original.mailbox->getName(), 'O');
        jump->substituteNumber(int(original.uid.numericValue()), 'I');
    }
    return jump.pass();
}

void Composer::fillSubject(VMutableData& page, const ComposeForm& form)
{
    std::string subject;
    if (form.fromOriginal) {
        subject = decodeHeader(AllValues(original.header, tRFCSubject, ""), form.utf8);
        if (operation != editDraft) {
            const char* bare = RemoveSubjectPrefixes(subject.c_str(), false, nullptr);
            subject = std::string(operation == forward ? "Fwd: " : "Re: ") + (bare != nullptr ? bare : subject.c_str());
        }
    } else {
        ZTTempBuffer value(request.getLongParameter("Subject"));
        if (!value.isEmpty()) subject = shownPosted(*value);
    }
    const bool inPage = (form.fromOriginal && wordsInPage()) || rewritePosted;
    page.substituteData(TextInput("Subject", subject, shownCharset, inPage, 45, 200), 'S');
}

void Composer::readRecipients(ComposeForm& form)
{
    auto decode = [&](const std::string& text) { return decodeHeader(text, form.utf8); };
    if (form.fromOriginal && (operation == reply || operation == replyAll)) {
        form.to = AllValues(original.header, tRFCReplyTo, ",");
        if (form.to.empty()) form.to = AllValues(original.header, tRFCFrom, ",");
        form.to = VWebComposeText::DecodeAddressList(form.to, decode);
        if (operation == replyAll) {
            // The replying user is among the original's recipients, not among the reply's.
            std::string others = withoutOwnAddresses(AllValues(original.header, tRFCTo, ","));
            if (!others.empty()) form.to += "," + VWebComposeText::DecodeAddressList(others, decode);
            form.cc = VWebComposeText::DecodeAddressList(withoutOwnAddresses(AllValues(original.header, tRFCCc, ",")),
                                                         decode);
        }
    } else if (form.fromOriginal && operation == editDraft) {
        // A draft stores names in RFC 2047 words; the form shows them as they were typed.
        form.to = VWebComposeText::DecodeAddressList(AllValues(original.header, tRFCTo, ","), decode);
        form.cc = VWebComposeText::DecodeAddressList(AllValues(original.header, tRFCCc, ","), decode);
        form.bcc = VWebComposeText::DecodeAddressList(AllValues(original.header, tRFCBcc, ","), decode);
    } else {
        for (auto [name, text] : {std::pair{"To", &form.to}, std::pair{"Cc", &form.cc}, std::pair{"Bcc", &form.bcc}}) {
            ZTTempBuffer value(request.getLongParameter(name));
            if (!value.isEmpty()) *text = shownPosted(*value);
        }
    }
}

// The address-book panel (its choices added to a recipient field) and the recipient fields.
void Composer::fillRecipients(VMutableData& page, ComposeForm& form)
{
    bool bookOpen = false;
    (void)request.getBooleanParameter(&bookOpen, "AddressBook");
    const bool wasOpen = bookOpen;
    if (!bookOpen && request.hasParameter("OpenBook")) bookOpen = true;
    if (wasOpen) {
        std::string* into = request.hasParameter("ToBook")    ? &form.to
                            : request.hasParameter("CcBook")  ? &form.cc
                            : request.hasParameter("BccBook") ? &form.bcc
                                                              : nullptr;
        if (into != nullptr) {
            ZTError error = session.addAddressesFromBook(request, *into, shownIn(form));
            if (error != nullptr && form.result == nullptr) form.result = error;
        }
        if (request.hasParameter("CloseBook")) bookOpen = false;
    }
    form.bookOpen = bookOpen;
    if (bookOpen) {
        ZBRef<VMutableData> book =
            ZBRef<VMutableData>::adopt(session.processAddressBook(request, false, "ComposeBook", shownIn(form)));
        if (book) {
            page.substituteData(*book, 'A');
        } else {
            page.substituteString(nullptr, 'A');
        }
    } else {
        page.substituteString(nullptr, 'A');
    }
    for (auto [marker, name, text] :
         {std::tuple{'T', "To", &form.to}, std::tuple{'C', "Cc", &form.cc}, std::tuple{'D', "Bcc", &form.bcc}}) {
        const bool own = (form.fromOriginal && operation != forward && wordsInPage()) || rewritePosted;
        page.substituteData(TextInput(name, *text, shownCharset, own, 45, 1000), marker);
    }
    const ZTString* drafts = session.getStringSetting(&VWebSession::keyDraftsMailbox);
    page.deleteHTMLportion('f', drafts == nullptr || drafts->length() == 0);
}

// The body and the forwarded message.
void Composer::fillBody(VMutableData& page, const ComposeForm& form)
{
    Runs body;
    if (!form.first) {
        ZTTempBuffer value(request.getLongParameter("Body"));
        if (!value.isEmpty()) Append(body, shownPosted(*value), form.utf8);
    } else {
        body = composeDefaultBody();
    }
    // The text area's contents are escaped by the form writer; the settings' texts are UTF-8,
    // the rest is in the page's charset.
    const char* shown = shownIn(form);
    const bool utf8Page = strcasecmp(shown, "utf-8") == 0;
    VBMutableData bodyHTML;
    for (const Run& run : body) {
        if (run.utf8 && !utf8Page) {
            bodyHTML.appendUTF8WithHTMLEscapes(run.text.data(), unsigned(run.text.size()), shown);
        } else {
            bodyHTML.appendStringWithHTMLEscapes(run.text.data(), unsigned(run.text.size()), shown);
        }
    }
    page.substituteData(bodyHTML, 'B');
    page.substituteNumber(session.viewer().mailerWidth, 'W');

    if (operation == forward && original) {
        if (!forwardedMade) {
            std::string shown;
            (void)VWebMessage(*original.mailbox, original.uid).retrieveContent(forwarded, 2, shown, form.utf8);
        }
        page.substituteData(forwarded, 'Z');
        page.deleteHTMLportion('z', true);
    } else {
        page.substituteString(nullptr, 'Z');
        page.deleteHTMLportion('z', false);
    }
}

// The delivery notice and sent-copy check boxes, and the sender shown.
void Composer::fillOptions(VMutableData& page, const ComposeForm& form)
{
    bool dsn = false;
    (void)request.getBooleanParameter(&dsn, "DSN");
    VBMutableData box;
    CFormHTMLCheckBox(box, "DSN", dsn);
    page.substituteData(box, 'Q');
    const ZTString* sent = session.getStringSetting(&VWebSession::keySentMailbox);
    if (sent != nullptr && sent->length() > 0) {
        page.deleteHTMLportion('v', false);
        bool saveSent = form.first;
        if (!form.first) (void)request.getBooleanParameter(&saveSent, "SaveSent");
        VBMutableData check;
        CFormHTMLCheckBox(check, "SaveSent", saveSent);
        page.substituteData(check, 'V');
    } else {
        page.deleteHTMLportion('v', true);
    }
    ZBRef<ZTString> from = ZBRef<ZTString>::adopt(VWebSession::composeFromAddress(session.getAccount(), session.getSettings()));
    if (from) {
        std::string text;
        VBMutableData html;
        if (session.settingTextAsUTF8(from->cString(), text)) {
            html.appendUTF8WithHTMLEscapes(text.data(), unsigned(text.size()), shownIn(form));
        } else {
            html.appendStringWithHTMLEscapes(text.data(), unsigned(text.size()), shownIn(form));
        }
        page.substituteData(html, 'N');
    } else {
        page.substituteString(nullptr, 'N');
    }
}

// Only the first form shows the original's text; the browser posts everything in UTF-8. A page
// of an interface set without the form's own charset marker "^u" would post in the page's.
void Composer::choosePageCharset(const ComposeForm& form, const VMutableData& page)
{
    const std::string_view markup(page.bytes(), page.length());
    if (markup.find("^u") == std::string_view::npos) return;
    if (!form.utf8) {
        // The compose charset: a later form's, or the quoted (forwarded) text's.
        std::string named = charset != nullptr ? charset : "";
        if (form.first) {
            if (!original || operation == none) return;
            named = QuotedCharset(original);
        }
        const char* shown = nullptr;
        (void)VWebComposeText::WithoutShifts({}, named.c_str(), shown);
        const bool ownOnly = form.first && charset == nullptr && !named.empty() && strcasecmp(named.c_str(), "us-ascii") != 0 &&
                             FindKnownCharset(named.data(), unsigned(named.size())) == nullptr &&
                             !CharsetConvertsToUTF8(named.c_str());
        if (ownOnly) {
            // Text in a charset neither converted nor named here (Shift_JIS, GB2312, ...): no
            // charset the form can post in holds it, so this form is composed in UTF-8 like a
            // UTF-8 session's, its page in the text's charset, and the message goes in UTF-8.
            composingOwnInUTF8 = true;
            charset = FindKnownCharset("utf-8", 5);
        } else if (named.empty() || strcasecmp(shown, named.c_str()) == 0) {
            // The text's charset is the page's: a header word of the original in another one
            // (the sender's name in ISO-2022-KR) must not choose it first.
            if (form.first && charset == nullptr && strcasecmp(named.c_str(), "us-ascii") != 0)
                charset = FindKnownCharset(named.data(), unsigned(named.size()));
            return;
        } else {
            ownCharset = named;
            shownCharset = shown;
            ownWords = FindKnownCharset(named.data(), unsigned(named.size()));
            rewritePosted = !form.first;
            // No browser posts a form in ISO-2022-KR. Set now, so that no header word of the
            // original chooses another charset for the page.
            const std::string posted = strcasecmp(shown, "EUC-KR") == 0 ? std::string(shown) : named;
            charset = FindKnownCharset(posted.data(), unsigned(posted.size()));
            return;
        }
    }
    if (!form.first || !original) return;
    if (operation == forward) {
        std::string shown;
        (void)VWebMessage(*original.mailbox, original.uid).retrieveContent(forwarded, 2, shown, true);
        forwardedMade = true;
        if (!shown.empty() && strcasecmp(shown.c_str(), "utf-8") != 0) {
            ownCharset = shown;
            shownCharset = ownCharset.c_str();
        }
        return;
    }
    if (operation != reply && operation != replyAll && operation != editDraft) return;
    std::string quoted = QuotedCharset(original);
    // Text of no charset of its own, from a sender named in words of one no conversion reads:
    // the page takes the words' charset, so the name reads in the fields and the "wrote:"
    // line, and the browser posts it in UTF-8.
    if (quoted.empty() || strcasecmp(quoted.c_str(), "us-ascii") == 0) quoted = OnlyWordsCharset(original.header);
    const char* named = quoted.empty() ? nullptr : quoted.c_str();
    if (named == nullptr || strcasecmp(named, "us-ascii") == 0 || CharsetConvertsToUTF8(named)) return;
    ownCharset = named;
    (void)VWebComposeText::WithoutShifts({}, ownCharset.c_str(), shownCharset);
    ownWords = FindKnownCharset(named, unsigned(std::strlen(named)));
    if (ownWords == nullptr) ownWordsUnknown = named;
}

// The hidden fields that carry the form's state to the next request, and the charset.
void Composer::fillHidden(VMutableData& page, const ComposeForm& form)
{
    VBMutableData hidden;
    auto addHidden = [&hidden](const char* name, auto value) {
        VBMutableData field;
        CFormHTMLHiddenField(field, name, value);
        hidden.appendFragment(field);
    };
    addHidden("Filled", 1);
    if (form.bookOpen) addHidden("AddressBook", 1);
    if (operation != none) addHidden("Operation", operations[operation]);
    if (original) {
        addHidden("OrigMessage", int(original.uid.numericValue()));
        ZTTempBuffer escaped(VWebSession::addEscapesToMailboxName(original.mailbox->getName()));
        addHidden("OrigMailbox", static_cast<const char*>(*escaped));
    }
    charset = composeCharset();
    addHidden("charset", charset);
    page.substituteData(hidden, 'H');
    // "^=" the page's charset, "^u" the one the form posts in.
    page.substituteStringWithHTMLEscapes(shownCharset != nullptr ? shownCharset : form.utf8 ? "utf-8" : charset, '=');
    page.substituteStringWithHTMLEscapes(form.utf8 ? "utf-8" : charset, 'u');
    page.substituteStringWithHTMLEscapes(charset, 'R');
    int index = 0;
    for (int i = 0; KnownCharsets[i] != nullptr; i++)
        if (KnownCharsets[i] == charset) index = i;
    page.substituteNumber(index, 'r');
}

// What a link may fill in: a mail link's fields and text; never Bcc, which would copy the
// message to someone the user may not notice.
const char* const composeView[] = {"Operation", "OrigMessage", "OrigMailbox", "To", "Cc", "Subject", "Body", nullptr};

VMutableData* ComposePage(VWebSession& session, VWebSettings& request, VWebSession::PageContext& context)
{
    context.cacheable = false;
    return Composer(session, request).retrieve(context.post);
}

}  // namespace

VMutableData* VWebSession::retrieveCompose(VWebSettings& request, bool post)
{
    return Composer(*this, request).retrieve(post);
}

void VWebSession::initComposePages()
{
    setPageHandler(Slot::compose, ComposePage, composeView);
    initAddressBookPages();
    initSettingsPages();
    initRulePages();
}
