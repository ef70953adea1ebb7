// The WebUser site's "Lists" realm: a domain's list directory, a list's archive index and its
// archived messages, rendered by the WebUser message renderer (parts decoded and sandboxed, HTML
// sanitised). Who may see a list is its Browse policy: trusted clients, or a subscriber's
// address and confirmation ID by HTTP Basic. One list is held locked while its page is built.

// system
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <strings.h>

// foundation
#include "foundation/ZBRef.h"
#include "foundation/ZBSharedHold.h"
#include "foundation/ZTArray.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTString.h"
#include "foundation/ZTTime.h"

// mailformats
#include "mailformats/UTF8Converter.h"
#include "mailformats/VMIME.h"

// crypto
#include "crypto/CRYWipe.h"

// kernel
#include "kernel/VIPLists.h"

// domains
#include "domains/VDomain.h"
#include "domains/VDomainWebFiles.h"

// accounts
#include "accounts/VMailbox.h"

// web
#include "web/VHTTPInput.h"
#include "web/VMutableData.h"
#include "web/VWebForms.h"
#include "web/VWebFormToken.h"
#include "web/VWebSettings.h"

// webuser
#include "webuser/VHTTPUserInput.h"
#include "webuser/VWebMIME.h"
#include "webuser/VWebMailbox.h"
#include "webuser/VWebMailboxBrowse.h"
#include "webuser/VWebMessage.h"

// this folder
#include "lists/VMailList.h"

namespace {

// Answers web requests for mailing lists. ListRealmPage takes the rest of the path: an empty one
// gives the directory, otherwise it finds the list, applies the browse policy and passes what
// follows the slash to webAccess, which picks the archive index or a message. A null page covers
// both a path that leads nowhere and a refusal; after a refusal that a login could lift,
// authorizeRealm is set. Pages start as prototypes whose ^ markers are filled in here. The archive
// methods need openMainMailbox to succeed first, and look up message numbers under a shared hold
// on the archive.
constexpr VHTMLLiteral directoryRow{"<TR VALIGN=TOP><TD><A HREF=\"^0/List.html\">^1</A></TD><TD>^2</TD><TD>^3</TD></TR>\r\n"};
constexpr VHTMLLiteral emptyRow{"<TR><TD colspan=0>&nbsp;</TD></TR>\r\n"};
// Used for a list that has no charset of its own and for a directory in which no title has 8-bit
// bytes.
constexpr const char* defaultCharset = "ISO-8859-1";

// Puts the prototype's data into a new VMutableData, the type whose markers the page methods fill
// in. The adopted prototype reference is dropped on return. The caller owns the result and has to
// adopt it; null means there is no prototype, and the page methods then return null as well.
VMutableData* ListsPrototype(VDomain* domain, const char* name)
{
    ZBRef<ZTMutableData> copy = ZBRef<ZTMutableData>::adopt(
        VDomainWebFiles::getWebUserPrototype(domain, name, &HTMLSuffix, &VDomainWebFiles::WebUserListsDirectoryName));
    return copy ? new VMutableData(*copy, ZTObject::plainObject) : nullptr;
}

const char* ListCharset(const VMailList& list)
{
    // Both a null and an empty option give the default, so the result can go straight into
    // strcasecmp, which accepts no null.
    const char* charset = list.getOptions().charset;
    return charset != nullptr && charset[0] != 0 ? charset : defaultCharset;
}

bool HasHighByte(const char* text)
{
    // Plain char may be signed: byte 0xE9 would then compare as -23 and be missed. The cast makes
    // it 233.
    for (const char* p = text; *p != 0; p++)
        if (static_cast<unsigned char>(*p) >= 128) return true;
    return false;
}

// Whether the request carries a subscriber's address and ID (a subscriber still subscribed).
bool checkSubscriberUsingAuthorization(VMailList& list, const char* authorization)
{
    if (authorization == nullptr || authorization[0] == 0) return false;
    char decoded[256];
    const char* address = nullptr;
    const char* password = nullptr;
    // The two pointers start as null and are used only if decoding reported no error.
    ZTError refused = VHTTPInput::decodeBasicAuthorization(authorization, &decoded, address, password);
    const char* mode = refused == nullptr ? list.checkSubscriberPassword(address, password) : nullptr;
    // The buffer holds the subscriber's ID in clear text, so it is wiped right after the check,
    // whether that passed or not. From here on mode is only compared, not read through.
    CRYWipe(decoded, sizeof decoded);
    // Null stands for credentials that could not be decoded or did not match. The unsubscribe and
    // banned modes are refused too, although the check returned a mode for them.
    return mode != nullptr && mode != VMailList::unsubscribeOperation && mode != VMailList::bannedOperation;
}

// The page the realm's rest names: the directory, or one list's page when its policy lets the
// client see it.
VMutableData* ListRealmPage(VHTTPUserInput::ListRealmRequest& realm)
{
    // The path is cut in place at its first slash. For "news/List.html" the name is "news" and
    // webAccess gets "List.html"; for "news/" it gets an empty string, which means the archive
    // index.
    char* rest = realm.rest;
    if (rest[0] == 0 || strcasecmp(rest, "default.html") == 0)
        return VMailList::webLists(&realm.request, realm.domain);
    char* slash = std::strchr(rest, '/');
    // A bare "news" gives no page even if such a list exists, since nothing tells which of its
    // pages is wanted.
    if (slash == nullptr) return nullptr;
    *slash = 0;
    std::string name(rest);
    if (!RemoveURLEscapes(name.data())) return nullptr;
    // Unescaping works in place and can shorten the text, for example "a%20b" from five characters
    // to three, so the string's length is set again from its terminating zero.
    name.resize(std::strlen(name.c_str()));
    // The holder goes out of scope only on return, so the policy check and the webAccess call
    // happen within one hold on the list.
    VLockedList list(VMailList::findListByName(name.c_str(), nullptr, realm.domain, VMailList::withLock, 0, false));
    if (!list) return nullptr;
    const char* policy = list->getBrowserPolicy();
    // Tested before any credentials: under this policy even a valid subscriber gets null, and
    // authorizeRealm stays unset, so no login is asked for.
    if (policy == VMailList::tNobody) return nullptr;
    // A policy other than these two leaves allowed false, and then only credentials open the list.
    // Under tClients they also admit a subscriber whose address is not trusted.
    bool allowed = policy == VMailList::tAnybody ||
                   (policy == VMailList::tClients && VIPLists::isTrustedAddress(realm.client));
    // Credentials are looked at only when the policy alone does not admit the client. If none are
    // sent or none are needed, login keeps the value it came with.
    if (!allowed && realm.authorization != nullptr && realm.authorization[0] != 0) {
        allowed = checkSubscriberUsingAuthorization(*list.get(), realm.authorization);
        realm.login = allowed ? VHTTPUserInput::ListRealmRequest::accepted : VHTTPUserInput::ListRealmRequest::refused;
    }
    if (!allowed) {
        // This is reached with missing and with refused credentials alike. The list's name makes
        // the realm differ from list to list, as in "Lists/news", so a browser keeps a separate
        // login for each.
        VBMutableData escaped(64);
        escaped.appendStringWithURLEscapes(list->getName());
        realm.authorizeRealm = "Lists/" + std::string(escaped.bytes(), escaped.length());
        return nullptr;
    }
    return list->webAccess(&realm.request, slash + 1);
}

// The lists the directory shows (Browse not "nobody"): the login page links it only for them.
int CountLists(const VDomain* domain)
{
    // The loop has no early exit, and must not get one: a return inside it would skip the unlock
    // below and leave the lists locked.
    int count = 0;
    for (VMailList* list = VMailList::getListsAndLock(); list != nullptr; list = list->getNext())
        if (list->getDomain() == domain && list->getBrowserPolicy() != VMailList::tNobody) count++;
    VMailList::unlockLists();
    return count;
}

// setListRealm is given this object's address, so it has to outlive the installation; static
// storage ensures that.
const VHTTPUserInput::ListRealmHooks realmHooks{ListRealmPage, CountLists};

// The number a message path starts with and where its separator is: "-" before any "/" opens
// a part path; else the first "/" or, without one, the first ".". Null: no separator.
const char* SplitMessagePath(const char* path, int& number)
{
    // "12.html" is split at the dot and "12-1.gif" at the dash. In "12/a-b" the dash comes after
    // the slash, so the slash is the separator. In each case the number is 12.
    const char* slash = std::strchr(path, '/');
    const char* dash = std::strchr(path, '-');
    const char* end = dash != nullptr && (slash == nullptr || dash < slash) ? dash
                      : slash != nullptr                                   ? slash
                                                                           : std::strchr(path, '.');
    // An empty number, as in ".html", is refused here, before the digit loop could run zero times.
    if (end == nullptr || end == path) return nullptr;
    // The limit is tested after each digit, so the value cannot run far past it. With a 64-bit
    // long, 2147483647 is accepted and 2147483648 returns null. Signs and blanks fail the digit
    // test.
    long value = 0;
    for (const char* p = path; p < end; p++) {
        if (*p < '0' || *p > '9') return nullptr;
        value = value * 10 + (*p - '0');
        if (value > 0x7FFFFFFFL) return nullptr;
    }
    if (value <= 0) return nullptr;
    number = int(value);
    return end;
}

}  // namespace

void VMailList::installListRealm() { VHTTPUserInput::setListRealm(&realmHooks); }

void VMailList::removeListRealm() { VHTTPUserInput::setListRealm(nullptr); }

// The request plays no part: the directory depends on the domain alone, so it also names lists
// that this client would need a login to open.
VMutableData* VMailList::webLists(VWebSettings* request, VDomain* domain)
{
    (void)request;
    if (domain == nullptr) return nullptr;
    ZBRef<VMutableData> page = ZBRef<VMutableData>::adopt(ListsPrototype(domain, "default"));
    if (!page) return nullptr;
    VBMutableData rows(4096);
    const char* charset = nullptr;
    int shown = 0;
    {
        // Rows in name order; the lists are read under the LIST lock, which is held until the
        // last row is written.
        std::map<std::string, VMailList*> browsable;
        bool mixed = false;
        for (VMailList* list = getListsAndLock(); list != nullptr; list = list->getNext()) {
            if (list->getDomain() != domain || list->getBrowserPolicy() == tNobody) continue;
            // The map orders the names byte by byte. It holds bare pointers into the locked chain,
            // so its entries may be used only until unlockLists.
            browsable.emplace(list->getName(), list);
            // Only titles with 8-bit bytes decide the charset. Two such titles in koi8-r keep the
            // page in koi8-r; one in koi8-r and one in ISO-8859-1 set mixed.
            if (!HasHighByte(list->getOptions().realName)) continue;
            if (charset == nullptr) charset = ListCharset(*list);
            else if (strcasecmp(charset, ListCharset(*list)) != 0) mixed = true;
        }
        // Titles in more than one charset: only a UTF-8 page shows them all.
        if (mixed) charset = "utf-8";
        for (const auto& [name, list] : browsable) {
            const char* title = list->getOptions().realName;
            ZBMutableData converted;
            if (mixed && HasHighByte(title) && strcasecmp(ListCharset(*list), "utf-8") != 0) {
                UTF8Converter::encode(ZBData(title, std::strlen(title)), ListCharset(*list), converted);
                // The converted bytes need a terminating zero before they can serve as a C string.
                // title then points into converted, which must stay in scope until the row is
                // filled in.
                converted.appendBytes("", 1);
                title = converted.bytes();
            }
            VBMutableData row(256);
            row.appendHTML(directoryRow);
            // The name goes in twice with different escaping: once as part of the link's address,
            // once as visible text.
            row.substituteStringWithURLEscapes(name.c_str(), '0');
            row.substituteStringWithHTMLEscapes(name.c_str(), '1');
            row.substituteStringWithHTMLEscapes(title, '2');
            row.substituteStringWithHTMLEscapes(list->getBrowserPolicy(), '3');
            rows.appendFragment(row);
            shown++;
        }
        unlockLists();
    }
    if (shown == 0) rows.appendHTML(emptyRow);
    page->substituteData(rows, 'U');
    page->substituteStringWithHTMLEscapes(charset != nullptr ? charset : defaultCharset, 'R');
    page->substituteStringWithHTMLEscapes(domain->getName(), '$');
    // pass gives the reference to the caller; otherwise page would release it at the end of the
    // scope.
    return page.pass();
}

// Takes "Message/..." for one message, and an empty path or "List.html" for the index, in upper or
// lower case. The path must be writable, since the suffix is removed in place before the
// comparison.
VMutableData* VMailList::webAccess(VWebSettings* request, char* path)
{
    if (strncasecmp(path, "Message/", 8) == 0) return webViewMessage(request, path + 8);
    if (path[0] != 0) {
        if (!CheckAndRemoveHTMLSuffix(path) || strcasecmp(path, "List") != 0) return nullptr;
    }
    return webViewArchive(request);
}

VMutableData* VMailList::webViewArchive(VWebSettings* request)
{
    if (openMainMailbox(true) != nullptr || view == nullptr) return nullptr;
    int target = 0;
    {
        // The hold covers just the neighbour lookup; the closing brace ends it before the page is
        // built.
        ZBSharedHold<VMailbox> shared(*archive);
        const auto& entries = view->entries;
        int given = 0;
        // With entries 5, 8 and 9, NextMessage=8 gives 9. NextMessage=9 has no successor, and an
        // unknown number has no index; both leave target at 0.
        if (request->getNumericParameter(&given, 1, 0x7FFFFFFF, "NextMessage")) {
            int index = view->findIndexByID(VMailboxMessageID(given));
            if (index >= 0 && std::size_t(index) + 1 < entries.size())
                target = entries[std::size_t(index) + 1].uid.numericValue();
        }
        // PrevMessage counts only if NextMessage gave no target. If that fails too, the request
        // falls through to the index page.
        if (target == 0 && request->getNumericParameter(&given, 1, 0x7FFFFFFF, "PrevMessage")) {
            int index = view->findIndexByID(VMailboxMessageID(given));
            if (index > 0) target = entries[std::size_t(index) - 1].uid.numericValue();
        }
    }
    if (target != 0) {
        const std::string number = std::to_string(target);
        return FormHTMLJumpPage("Switching to ^N...", "^P/^N.html", number.c_str(), nullptr, "Message", 0);
    }
    ZBRef<VMutableData> page = ZBRef<VMutableData>::adopt(ListsPrototype(domain, "List"));
    if (!page) return nullptr;
    page->substituteStringWithHTMLEscapes(options.realName, 'e');
    const unsigned int started = ZTGMTNonExactTime();
    // The owner's viewer choices (with the domain's and the server's defaults behind them).
    VWebMailboxViewParms parms;
    ZBRef<ZTDictionary> preferences = ZBRef<ZTDictionary>::adopt(owner->getWebUserSettings());
    // Has to run before webBrowseMailbox, which takes both the returned columns and parms.
    ZBRef<ZTArray> columns =
        ZBRef<ZTArray>::adopt(VWebMailbox::getViewerColumns(preferences.get(), owner.get(), parms));
    VWebMailboxViewModifiers modifiers;
    const mailboxWebStrings cells{"<TD NOWRAP^1>^2</TD>", "<TD NOWRAP^1 BGCOLOR=\"#DDDDDD\">^2</TD>",
                                  "<TH NOWRAP ALIGN=^1 BGCOLOR=\"#CCCCCC\">^2</TH>",
                                  "<TH NOWRAP ALIGN=^1 BGCOLOR=\"#BBBBBB\">^2</TH>"};
    // The message link is relative: from "/Lists/news/List.html" message 12 leads to
    // "/Lists/news/Message/12.html", which comes back through webAccess to webViewMessage.
    webBrowseMailbox(*request, *page,
                     {.mailbox = archive.get(), .view = view, .columns = columns.get(), .session = false,
                      .parms = parms, .modifiers = modifiers, .messageLink = "Message/^0.html", .cells = cells,
                      .utf8 = false, .charset = ListCharset(*this), .showRecipient = false});
    page->substituteStringWithURLEscapes("List", 'O');
    page->substituteStringWithHTMLEscapes(name.c_str(), 'Q');
    page->substituteStringWithHTMLEscapes(domain != nullptr ? domain->getName() : "", 'D');
    log(4, "%i archive(%d msg) displayed (%d sec)%s", request->getRemoteAddress(), int(view->entries.size()),
        int(ZTGMTNonExactTime() - started), modifiers.search);
    return page.pass();
}

VMutableData* VMailList::webViewMessage(VWebSettings* request, char* path)
{
    if (openMainMailbox(true) != nullptr || view == nullptr) return nullptr;
    int number = 0;
    const char* separator = SplitMessagePath(path, number);
    if (separator == nullptr) return nullptr;
    const VMailboxMessageID uid(number);

    VBMutableData escapedName(64);
    escapedName.appendStringWithURLEscapes(name.c_str());
    // For list "news" and message 12 this is "/Lists/news/Message/12", the base address the
    // renderer gets. The same address followed by "-" and a part name arrives at the part branch
    // below.
    const std::string url = "/Lists/" + std::string(escapedName.bytes(), escapedName.length()) + "/Message/" +
                            std::to_string(number);
    // The owner's other sessions change the archive under its exclusive lock.
    ZBSharedHold<VMailbox> shared(*archive);
    const int index = view->findIndexByID(uid);
    if (index < 0) return nullptr;
    ReadableMailboxMessage message(archive.get(), uid);
    if (message.size() == 0) return nullptr;
    // Only a dash asks for a part. After a dot or a slash the rest of the path is not looked at,
    // and the whole message is shown.
    if (*separator == '-') {
        std::string part(separator + 1);
        // No session to sign for: its links lead to the page that shows their target.
        return VWebMIME::retrieveSubPart(message, part.data(), *request, url, ListCharset(*this),
                                         VWebFormToken::serverSecret());
    }
    std::unique_ptr<MIMEBodyElem> root(ParseMIMEMessage(&message, nullptr));
    if (!root) return nullptr;
    ZBRef<VMutableData> page = ZBRef<VMutableData>::adopt(ListsPrototype(domain, "Message"));
    if (!page) return nullptr;
    page->substituteStringWithHTMLEscapes(name.c_str(), 'Q');
    page->substituteStringWithURLEscapes(name.c_str(), 'O');
    page->substituteStringWithHTMLEscapes(domain != nullptr ? domain->getName() : "", 'D');

    ZBRef<ZTDictionary> preferences = ZBRef<ZTDictionary>::adopt(owner->getWebUserSettings());
    ZBRef<ZTArray> fields = ZBRef<ZTArray>::adopt(VWebMessage::getViewerFields(preferences.get(), owner.get()));
    VWebMIME::Options renderOptions;
    // The options hold a bare pointer to the fields, so the array must live as long as the
    // renderers that use them.
    renderOptions.fields = fields.get();
    renderOptions.defaultCharset = ListCharset(*this);
    renderOptions.inlineHTML = true;
    renderOptions.redirectKey = &VWebFormToken::serverSecret();
    VWebMIME renderer(message, renderOptions);
    VBMutableData rendered(8192);
    renderer.composeHTMLforRFCMessage(rendered, root.get(), url, 0);
    const char* shownCharset = renderer.charset();
    // Declared outside the block so that the second renderer still exists when the charset it
    // returned is put into the page.
    std::unique_ptr<VWebMIME> again;
    if (renderer.needsUTF8()) {
        // Parts or words in more than one charset: a page in any one of them garbles the rest.
        renderOptions.utf8 = true;
        again = std::make_unique<VWebMIME>(message, renderOptions);
        // Without this the text of the first rendering would stay in front of the second. The
        // parsed tree is used again as it is.
        rendered.setLength(0);
        again->composeHTMLforRFCMessage(rendered, root.get(), url, 0);
        shownCharset = again->charset();
    }

    page->substituteStringWithHTMLEscapes(shownCharset != nullptr ? shownCharset : ListCharset(*this), 'R');
    page->substituteNumber(number, 'x');
    const auto& entries = view->entries;
    const bool hasNext = std::size_t(index) + 1 < entries.size();
    const bool hasPrevious = index > 0;
    // The first entry has no predecessor and the last no successor; their link portions are taken
    // out, and the numbers below are filled in only where a neighbour exists.
    page->deleteHTMLportion('n', !hasNext);
    page->deleteHTMLportion('p', !hasPrevious);
    if (hasNext) page->substituteNumber(entries[std::size_t(index) + 1].uid.numericValue(), 'N');
    if (hasPrevious) page->substituteNumber(entries[std::size_t(index) - 1].uid.numericValue(), 'P');
    // Last: what the message brought must not meet another marker of this page.
    page->substituteData(rendered, 'X');
    log(4, "%i message #%d displayed", request->getRemoteAddress(), number);
    return page.pass();
}
