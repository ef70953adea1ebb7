// The WebUser message page.

// system
#include <cstring>
#include <strings.h>
#include <memory>
#include <string>
#include <vector>

// foundation
#include "foundation/ZBOpened.h"
#include "foundation/ZBRef.h"
#include "foundation/ZBSharedHold.h"
#include "foundation/ZTAlloc.h"
#include "foundation/ZTArray.h"
#include "foundation/ZTString.h"

// mailformats
#include "mailformats/MIMEHeaderDecoding.h"
#include "mailformats/MessageTextReader.h"
#include "mailformats/RFC822Parser.h"
#include "mailformats/VMIME.h"

// kernel
#include "kernel/VSettings.h"

// accounts
#include "accounts/VAccount.h"
#include "accounts/VAccountLocal.h"

// queue
#include "queue/VRedirect.h"

// web
#include "web/VMutableData.h"
#include "web/VWebSettings.h"

// this folder
#include "webuser/VWebMIME.h"
#include "webuser/VWebMIMEParts.h"
#include "webuser/VWebMailbox.h"
#include "webuser/VWebMessage.h"
#include "webuser/VWebSession.h"

ZTArray* VWebMessage::getViewerFields(const VWebSession& session)
{
    return getViewerFields(session.getSettings(), session.getAccount());
}

ZTArray* VWebMessage::getViewerFields(const ZTDictionary* own, const VAccount* account)
{
    ZTObject* given = VWebSession::lookUpSetting(own, account, &VWebSession::keyRFCFields);
    if (given != nullptr && given->classID() == &ZTArray::ID && static_cast<ZTArray*>(given)->count() > 0) {
        given->retain();
        return static_cast<ZTArray*>(given);
    }
    ZTArray* fields = new ZTArray(2, ZTObject::plainObject);
    for (const char* name : {"From", "Subject"}) {
        ZBRef<ZTString> text = ZBRef<ZTString>::adopt(new ZTString(name, ZTObject::plainObject));
        fields->addObject(text.get());
    }
    return fields;
}

namespace {

constexpr unsigned int maxAddressesLength = 4096;
// takeAddress's word for an entry added (not an error).
constinit const ZTConstantString addressAdded{"AddressAdded"};

// The value of the header's first field of that name (lines unfolded, LF-ended).
std::string FieldValue(const ZBMutableData& header, const char* name)
{
    const std::string block(header.bytes(), header.length());
    const size_t nameLength = std::strlen(name);
    for (size_t at = 0; at < block.size();) {
        size_t end = block.find('\n', at);
        if (end == std::string::npos) end = block.size();
        if (end - at > nameLength && block[at + nameLength] == ':' && strncasecmp(block.data() + at, name, nameLength) == 0)
            return block.substr(at + nameLength + 1, end - at - nameLength - 1);
        at = end + 1;
    }
    return std::string();
}

}  // namespace

ZTError VWebMessage::takeAddress(VAccount& account)
{
    ZBMutableData header;
    {
        ReadableMailboxMessage message(mailbox.getMailbox(), uid);
        if (message.size() == 0 || ReadMessageHeaders(header, &message, 0, unfoldedHeaders, "\n") != nullptr)
            return nullptr;
    }
    const std::string from = FieldValue(header, "From");
    // A group names no one sender.
    AddressBuffer label = {}, local = {}, domain = {}, comment = {};
    if (from.empty() || ReadAddressGroupLabel(from.c_str(), &label) != nullptr) return nullptr;
    if (ParseEmailAddress(from.c_str(), &local, &domain, &comment, nullptr, true) == nullptr || local[0] == 0)
        return nullptr;
    if (!AddDomainToAddress(&local, domain[0] != 0 ? domain : account.inDomainName())) return nullptr;
    RemoveQuotes(comment);
    ZBMutableData name;
    name.appendCString(comment);
    const char* charset = "utf-8";
    DecodeMIMEHeaderFieldWithUTF8(name, charset, "iso-8859-1");
    name.appendBytes("", 1);
    ZT_TRY(account.addAddressToAddressBook(local, name.bytes()));
    return &addressAdded;
}

// What the message page works from: where the message is in the view, its flags, and the
// outcome of the actions the request asks for.
struct VWebMessage::PageRequest {
    int index = -1;  // in the view; -1 when it is gone
    messageFlags flags;
    ZTError error = nullptr;
    const ZTString* result = nullptr;
    const ZTString* jumpInfo = nullptr;  // redirected or copied: the answer jumps, showing this
};

VMutableData* VWebMessage::retrieve(VWebSettings& request, bool post)
{
    VWebSession& session = mailbox.getSession();
    PageRequest asked;
    asked.index = lookUp(asked.flags);
    if (asked.index < 0) return nullptr;

    if (post) {
        bool jumped = false;
        VMutableData* jump = copyOrMove(request, asked, jumped);
        if (jumped) return jump;
        applyActions(request, asked);
        if (asked.jumpInfo != nullptr && asked.error == nullptr)
            return session.resultJump(mailbox.getName(), uid.numericValue(), asked.jumpInfo);
        mailbox.updateView(nullptr);
        asked.index = lookUp(asked.flags);
    }
    const bool present = asked.index >= 0;
    // Its neighbours in the view, for the previous and next links.
    VMailboxMessageID previous, next;
    if (present) {
        mailboxView* view = mailbox.getView();
        ZBSharedHold<VMailbox> shared(*mailbox.getMailbox());
        const int at = view->findIndexByID(uid);
        for (int i = at - 1; at >= 0 && i >= 0 && previous.isEmpty(); i--)
            if (view->entries[size_t(i)].state == 0) previous = view->entries[size_t(i)].uid;
        for (size_t i = size_t(at) + 1; at >= 0 && i < view->entries.size() && next.isEmpty(); i++)
            if (view->entries[i].state == 0) next = view->entries[i].uid;
    }

    ZBRef<VMutableData> page = ZBRef<VMutableData>::adopt(session.getHTMLPrototype("Message"));
    if (!page) return nullptr;
    fillStatus(*page, request, asked);
    fillMessage(*page, request, previous, next);

    if (present && !asked.flags.get(flagSeen)) {
        messageFlags seen;
        seen.set(flagSeen);
        (void)mailbox.getMailbox()->updateMessageFlags(seen, flagsAdd, &uid, 1, mailbox.getView(),
                                                       session.getAccount()->localAccount());
    }
    return page.pass();
}

int VWebMessage::lookUp(messageFlags& flags) const
{
    mailboxView* view = mailbox.getView();
    // Other sessions change the view's entries under the exclusive lock.
    ZBSharedHold<VMailbox> shared(*mailbox.getMailbox());
    const int index = view->findIndexByID(uid);
    if (index < 0 || view->entries[size_t(index)].state != 0) return -1;
    flags = view->entries[size_t(index)].flags;
    return index;
}

VMutableData* VWebMessage::copyOrMove(VWebSettings& request, PageRequest& asked, bool& jumped)
{
    VWebSession& session = mailbox.getSession();
    VMailbox* box = mailbox.getMailbox();
    mailboxView* view = mailbox.getView();
    VAccount* account = session.getAccount();
    const bool copy = request.hasParameter("Copy");
    const bool move = !copy && request.hasParameter("Move");
    char target[512];
    if (!(copy || move) || !request.getStringParameter(target, sizeof target, &VWebSession::keyMailboxName) ||
        target[0] == 0)
        return nullptr;
    ZBOpened<VMailbox> into(account->openMailboxByFullName(target, asked.error, 'i'));
    if (!into) return nullptr;
    std::vector<VMailboxMessageID> selected(view->entries.size());
    selected[size_t(asked.index)] = uid;
    asked.error = box->copyMessages(view, selected.data(), into.get(), account->localAccount(), move, nullptr);
    into = nullptr;
    if (asked.error != nullptr) return nullptr;
    asked.result = session.getHTMLString(move ? "MessageMoved" : "MessageCopied");
    asked.jumpInfo = asked.result;
    const char* mode = session.viewer().deleteMode;
    if (!move || mode == VWebSession::tDeleteModes[1]) return nullptr;
    asked.error = mailbox.removeSelected(selected.data());
    if (asked.error != nullptr) return nullptr;
    // Back to the mailbox: the message is gone.
    jumped = true;
    mailbox.updateView(nullptr);
    ZBRef<VMutableData> jump = ZBRef<VMutableData>::adopt(session.getHTMLPrototype("DeleteJump"));
    if (!jump) return nullptr;
    jump->substituteStringWithURLEscapes(mailbox.getName(), 'O');
    return jump.pass();
}

// Redirect, the sender into the address book, and flags.
void VWebMessage::applyActions(VWebSettings& request, PageRequest& asked)
{
    VWebSession& session = mailbox.getSession();
    VMailbox* box = mailbox.getMailbox();
    VAccount* account = session.getAccount();
    char addresses[maxAddressesLength];
    if (request.hasParameter("Redirect") &&
        request.getStringParameter(addresses, sizeof addresses, &VWebSession::keyRedirectedAddresses)) {
        VMessageID queued;
        ZTError failed = VWebMailbox::redirectMessage(account, box, uid, addresses, tRedirectOperation, &queued);
        if (failed != nullptr) {
            asked.error = failed;
        } else {
            asked.result = session.getHTMLString("MessageRedirected");
            asked.jumpInfo = asked.result;
            session.log(2, "%s {%d} %s -> %u", mailbox.getName(), int(uid.numericValue()), tRedirectOperation,
                        queued.numericValue());
        }
    }
    if (request.hasParameter("TakeAddress")) {
        ZTError failed = takeAddress(*account);
        if (failed == &addressAdded) {
            asked.result = session.getHTMLString("AddressAdded");
        } else if (failed != nullptr) {
            asked.error = failed;
        }
    }
    int operation = 0;
    messageFlags change;
    if (VWebSession::hasFlagsOperation(request, operation, change, false)) {
        ZTError failed = box->updateMessageFlags(change, flagsOperation(operation), &uid, 1, mailbox.getView(),
                                                 account->localAccount());
        if (failed != nullptr) asked.error = failed;
    }
}

// The status icons, the mailboxes menu, the flag buttons and the result line.
void VWebMessage::fillStatus(VMutableData& page, VWebSettings& request, const PageRequest& asked)
{
    VWebSession& session = mailbox.getSession();
    const bool present = asked.index >= 0;
    const messageFlags& flags = asked.flags;
    page.substituteString("<IMG SRC=\"/^0Letter.gif\" ALT=\"^0\">^1^2", 'C');
    page.substituteStringWithHTMLEscapes(!present                   ? "Read"
                           : flags.get(flagDeleted)   ? "Deleted"
                           : flags.get(flagDraft)     ? "Draft"
                           : !flags.get(flagSeen)     ? "Unread"
                           : flags.get(flagAnswered)  ? "Answered"
                                                      : "Read",
                           '0');
    page.substituteString(present && flags.get(flagFlagged)
                              ? VHTMLLiteral("&nbsp;<IMG SRC=\"/FlaggedLetter.gif\" ALT=\"Flagged\">")
                              : VHTMLLiteral(nullptr),
                          '1');
    page.substituteString(present && flags.get(flagRecent)
                              ? VHTMLLiteral("&nbsp;<IMG SRC=\"/RecentLetter.gif\" ALT=\"Recent\">")
                              : VHTMLLiteral(nullptr),
                          '2');
    if (const VMutableData* menu = session.mailboxesMenu()) {
        page.substituteData(*menu, 'B');
    } else {
        page.substituteString(nullptr, 'B');
    }
    page.deleteHTMLportion('D', !present || flags.get(flagDeleted));
    page.deleteHTMLportion('d', !present || !flags.get(flagDeleted));
    page.deleteHTMLportion('F', !present || flags.get(flagFlagged));
    page.deleteHTMLportion('f', !present || !flags.get(flagFlagged));
    page.deleteHTMLportion('T', !present || flags.get(flagDraft));
    page.deleteHTMLportion('t', !present || !flags.get(flagDraft));
    VWebSession::substituteResult(page, request, asked.error, asked.result);
}

// The message itself, its charset, the mailbox names and the previous and next links.
void VWebMessage::fillMessage(VMutableData& page, VWebSettings& request, VMailboxMessageID previous,
                              VMailboxMessageID next)
{
    VWebSession& session = mailbox.getSession();
    const bool remoteImages = request.hasParameter("RemoteImages");
    VBMutableData rendered(8192);
    bool leftOut = false;
    std::string chosen;
    retrieveContent(rendered, 0, chosen, std::strcmp(session.pageCharset(), "utf-8") == 0, remoteImages, &leftOut);
    const char* charset = chosen.empty() ? session.pageCharset() : chosen.c_str();
    page.substituteStringWithHTMLEscapes(charset, 'R');
    page.substituteStringWithHTMLEscapes(charset, '=');
    page.deleteHTMLportion('G', !leftOut);
    std::string shown = VWebSession::decodeMailboxName(mailbox.getName(), charset);
    page.substituteStringWithHTMLEscapes(shown.c_str(), 'Q');
    page.substituteStringWithURLEscapes(mailbox.getName(), 'O');
    {
        // Compose decodes OrigMailbox once more after the query's own decoding, as its hidden
        // field carries the path-escaped name: a "%41" in a name must survive both.
        ZTTempBuffer escapedName(VWebSession::addEscapesToMailboxName(mailbox.getName()));
        page.substituteStringWithURLEscapes(static_cast<const char*>(*escapedName), 'o');
    }
    page.substituteNumber(int(uid.numericValue()), 'I');
    page.deleteHTMLportion('p', previous.isEmpty());
    page.deleteHTMLportion('n', next.isEmpty());
    page.substituteNumber(int(previous.numericValue()), 'P');
    page.substituteNumber(int(next.numericValue()), 'N');
    // Last: what the message brought must not meet another marker of this page.
    page.substituteData(rendered, 'X');
    if (remoteImages) request.allowRemoteImages(true);
}

bool VWebMessage::retrieveContent(VBMutableData& out, int level, std::string& charset, bool utf8, bool remoteImages,
                                  bool* imagesLeftOut)
{
    VWebSession& session = mailbox.getSession();
    VWebMIME::Options options;
    ZBRef<ZTArray> fields = ZBRef<ZTArray>::adopt(getViewerFields(session));
    options.fields = fields.get();
    options.defaultCharset = session.viewer().charset != nullptr && session.viewer().charset[0] != 0
                                 ? session.viewer().charset
                                 : "iso-8859-1";
    const ZTString* embed = session.getStringSetting(&VWebSession::keyHTMLEmbedMode);
    options.inlineHTML = embed == nullptr || std::strcmp(embed->cString(), "in frame") != 0;
    options.utf8 = utf8;
    options.remoteImages = remoteImages;
    // The session ID itself: the text escaper writes a marker's caret as "&#94;".
    const std::string composeURL = "/Session/" + session.sessionID() + "/Compose.html";
    options.composeURL = composeURL.c_str();
    const std::string signing = session.redirectCookieValue();
    const ZBData redirectKey(signing.data(), signing.size());
    options.redirectKey = &redirectKey;
    session.getMessageWebStrings(options.frame);
    ZTTempBuffer escaped(VWebSession::addEscapesToMailboxName(mailbox.getName()));
    const std::string url = "/Session/" + session.sessionID() + "/Message/" + *escaped + "/" +
                            std::to_string(uid.numericValue());
    ReadableMailboxMessage message(mailbox.getMailbox(), uid);
    std::unique_ptr<MIMEBodyElem> root(message.size() != 0 ? ParseMIMEMessage(&message, nullptr) : nullptr);
    if (!root) {
        out.appendHTML("<CENTER><I>Failed to retrieve the message</I></CENTER>\r\n");
        charset = utf8 ? "utf-8" : "";
        return false;
    }
    const unsigned int start = out.length();
    VWebMIME renderer(message, options);
    renderer.composeHTMLforRFCMessage(out, root.get(), url, level);
    if (utf8 ? renderer.needsOwnCharset() : renderer.needsUTF8()) {
        // Parts or words in more than one charset: the whole message again in UTF-8; text in
        // a charset UTF-8 cannot be made from: again in that charset.
        out.setLength(start);
        options.utf8 = !utf8;
        VWebMIME again(message, options);
        again.composeHTMLforRFCMessage(out, root.get(), url, level);
        if (imagesLeftOut != nullptr) *imagesLeftOut = again.remoteImagesLeftOut();
        charset = again.charset() != nullptr ? again.charset() : "";
        return true;
    }
    if (imagesLeftOut != nullptr) *imagesLeftOut = renderer.remoteImagesLeftOut();
    charset = renderer.charset() != nullptr ? renderer.charset() : "";
    return true;
}

bool VWebMessage::RetrieveTextPart(const ZTReadableSource& message, const MIMEBodyElem* part, ZBMutableData& out)
{
    return VWebMIMEParts::retrievePartAndDecode(message, part, VWebMIMEParts::Mode::body, out);
}
