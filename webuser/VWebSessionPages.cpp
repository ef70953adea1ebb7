// The session page dispatcher: the first page after login, the alerts, Hello and Bye pages,
// any other interface page of the session by name, and the slots in which the mailbox, message,
// compose and settings pages are installed; the session's interface files and strings.
//
// Contract for a slot handler (setPageHandler):
//   - it runs with the session locked, on the request's thread, and returns a new page (one
//     reference) or null (404);
//   - a POST reaches it only with the session's form token; a GET or HEAD shows it only the
//     view parameters it declared, so it changes something only when context.post is set;
//   - it builds pages from getHTMLPrototype templates, puts run-time text through the escaping
//     substitutions, links back with "/Session/^#/..." or "?SID=^#&" and writes every form that
//     changes something as METHOD=POST (the token goes in afterwards);
//   - it may clear context.cacheable, and context.sessionData for bytes sent as they are.

// system
#include <cstring>
#include <string>

// foundation
#include "foundation/ZBAutoreleasePool.h"
#include "foundation/ZTData.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTString.h"
#include "foundation/ZTStringConv.h"

// mailformats
#include "mailformats/MailDates.h"
#include "mailformats/UTF8Converter.h"
#include "mailformats/Utils.h"

// accounts
#include "accounts/VAccessMode.h"
#include "accounts/VAccount.h"

// domains
#include "domains/VDomain.h"
#include "domains/VDomainWebFiles.h"

// web
#include "web/VWebFormToken.h"
#include "web/VWebForms.h"
#include "web/VWebSettings.h"

// this folder
#include "webuser/VWebSession.h"

namespace {

// A request loads handler and then view, while setPageHandler stores them the other way round. A
// thread that sees a new handler therefore also sees the view list that belongs to it.
struct SlotEntry {
    std::atomic<VWebSession::PageHandler> handler{nullptr};
    std::atomic<const char* const*> view{nullptr};
};
// Indexed by Slot. An entry nobody has installed keeps a null handler, and a route to it then
// gives no page.
SlotEntry slots[int(VWebSession::Slot::count)];

const char* const helloView[] = {"Info", nullptr};
constexpr unsigned int maxInfoLength = 1000;
constexpr unsigned int maxAlertTimeLength = 40;
// Alerts shown on one page (the account layer advances its time with each).
constexpr int maxAlertsShown = 1000;

// getHTMLString returns the address of this object, so it has to exist for the whole life of the
// process.
constinit const ZTConstantString emptyString{""};

// The whole remaining path must equal the name, in any letter case. Rules with realm set match a
// leading path component instead.
bool pageIs(const char* path, const char* name) { return ZTEqualStringsNoCase(path, name); }

}  // namespace

void VWebSession::setPageHandler(Slot slot, PageHandler handler, const char* const* viewParameters)
{
    int index = int(slot);
    // Slot::count is the routing table's mark for "no slot", so it is refused here along with
    // anything outside the array.
    if (index < 0 || index >= int(Slot::count)) return;
    // The view goes in before the handler. In the other order a request could run the new handler
    // while its parameters were still limited by the previous list.
    slots[index].view = viewParameters;
    slots[index].handler = handler;
}

// --- Interface files and strings ---------------------------------------------------------------

VMutableData* VWebSession::getHTMLPrototype(const char* name) const
{
    // A session without an account, or an account without a domain, passes a null domain on, and
    // the lookup then goes without one.
    VDomain* domain = account != nullptr ? account->getDomain() : nullptr;
    ZBRef<ZTMutableData> copy = ZBRef<ZTMutableData>::adopt(
        VDomainWebFiles::getWebUserPrototype(domain, name, &HTMLSuffix, &VDomainWebFiles::WebUserAccountDirectoryName));
    if (!copy) {
        log(3, "failed to read the '%s.html' page", name);
        return nullptr;
    }
    // The caller receives the only reference and must adopt it. Null means that the template could
    // not be read, which has already been logged.
    return new VMutableData(*copy, plainObject);
}

VMutableData* VWebSession::getHTMLPage(const char* name) const
{
    VDomain* domain = account != nullptr ? account->getDomain() : nullptr;
    // Same contract as getHTMLPrototype, but through the cached files: the domain's own when there
    // is a domain, the default set otherwise.
    ZBRef<ZTMutableData> cached = ZBRef<ZTMutableData>::adopt(
        domain != nullptr
            ? domain->webFiles().getWebUserCachedFile(name, &HTMLSuffix, &VDomainWebFiles::WebUserAccountDirectoryName)
            : VDomainWebFiles::getDefaultWebUserCachedFile(name, &HTMLSuffix,
                                                           &VDomainWebFiles::WebUserAccountDirectoryName));
    if (!cached) {
        log(3, "failed to read the '%s.html' page", name);
        return nullptr;
    }
    return new VMutableData(*cached, plainObject);
}

const ZTString* VWebSession::getHTMLString(const char* key) const
{
    // With a domain, its answer is final and the default strings below are not consulted.
    if (VDomain* domain = account != nullptr ? account->getDomain() : nullptr)
        return domain->webFiles().getWebUserString(key);
    if (VDomain::defaultWebUserStrings != nullptr) {
        if (ZTString* text = VDomain::defaultWebUserStrings->stringForKey(key)) return text;
    }
    // An unknown key gives the empty string and not null, because getHTMLCString uses the result
    // without a test.
    return &emptyString;
}

const char* VWebSession::getHTMLCString(const char* key) const { return getHTMLString(key)->cString(); }

void VWebSession::getMessageWebStrings(const char* (&strings)[4]) const
{
    // The positions are the contract with the caller: start and end of a message, then start and
    // end of its header.
    strings[0] = getHTMLCString("MessageStart");
    strings[1] = getHTMLCString("MessageEnd");
    strings[2] = getHTMLCString("MessageHeaderStart");
    strings[3] = getHTMLCString("MessageHeaderEnd");
}

void VWebSession::substituteSessionData(VMutableData* page) const
{
    // Works on a finished page. The button bar goes in first, so that the name, domain and session
    // marks inside the bar are filled by the substitutions further down.
    if (page == nullptr) return;
    if (viewerSettings.frames) {
        page->substituteString(nullptr, '*');
    } else if (ZBRef<VMutableData> buttons = ZBRef<VMutableData>::adopt(getHTMLPage("ButtonsIns"))) {
        page->substituteData(*buttons, '*');
        // The bar links the personal web site only for an account that has one.
        page->deleteHTMLportion('_', account->checkServiceEnabled(VAccessMode::WebSite) != nullptr);
    }
    // putFullName is given the last byte as its limit, so the terminating zero fits even when the
    // name fills the buffer.
    char fullName[101];
    char* end = account->putFullName(fullName, fullName + sizeof fullName - 1);
    *end = 0;
    page->substituteStringWithHTMLEscapes(fullName, '@');
    page->substituteStringWithHTMLEscapes(account->inDomainName(), '$');
    page->substituteStringWithHTMLEscapes(sessionID().c_str(), '#');
}

// --- The dispatcher -----------------------------------------------------------------------------

VWebSession::PageRoute VWebSession::routePage(char* path)
{
    // With realm set, the name need only be the first component of the path, and what follows it
    // is left to the handler. Slot::count stands in rules whose kind is not a slot.
    struct Rule {
        const char* name;
        bool realm;
        PageRoute::Kind kind;
        Slot slot;
        bool cacheable;
    };
    // Rules 5 to 19, tried in this order on the path without its ".html".
    static constexpr Rule rules[] = {
        {tAlerts, false, PageRoute::alerts, Slot::count, false},
        {tMailboxes, false, PageRoute::slot, Slot::mailboxes, false},
        {tRPOP, false, PageRoute::slot, Slot::rpop, false},
        {tRules, false, PageRoute::slot, Slot::rules, false},
        {tRule, true, PageRoute::slot, Slot::rule, false},
        {tSettings, false, PageRoute::slot, Slot::settings, false},
        {tCompose, false, PageRoute::slot, Slot::compose, false},
        {tHello, false, PageRoute::hello, Slot::count, true},
        {tMailbox, true, PageRoute::slot, Slot::mailbox, false},
        {tList, true, PageRoute::slot, Slot::list, false},
        {tListArchive, true, PageRoute::slot, Slot::listArchive, false},
        {tSubscribers, true, PageRoute::slot, Slot::subscribers, false},
        {tSubscription, false, PageRoute::slot, Slot::subscription, false},
        {tMailboxSettings, true, PageRoute::slot, Slot::mailboxSettings, false},
        {tPublicInfo, false, PageRoute::slot, Slot::publicInfo, false},
        {tDirectory, false, PageRoute::slot, Slot::directory, false},
        {"AddressBook", false, PageRoute::slot, Slot::addressBook, false},
        {tBye, false, PageRoute::bye, Slot::count, true},
    };
    // No path at all means the session was entered without naming a page, as happens right after
    // login.
    if (path == nullptr) return {PageRoute::first, Slot::count, nullptr, false};
    // Messages and the personal web site are tested before the suffix is looked at, because their
    // paths may end in a file name that is not ".html".
    if (DoesBeginWithPathComponent(path, tMessage)) return {PageRoute::slot, Slot::message, path, true};
    if (DoesBeginWithPathComponent(path, tPersonalWeb)) return {PageRoute::slot, Slot::webSite, path, false};
    // From here on a page must end in ".html". "AddressBook.html" becomes "AddressBook" and
    // reaches its slot by the table, while a path with another ending is routed to no page.
    if (!CheckAndRemoveHTMLSuffix(path)) return {PageRoute::none, Slot::count, path, true};
    for (const Rule& rule : rules) {
        if (rule.realm ? DoesBeginWithPathComponent(path, rule.name) : pageIs(path, rule.name))
            return {rule.kind, rule.slot, path, rule.cacheable};
    }
    // A name that no rule takes is tried as a plain interface file, so a domain can add pages
    // without a rule here.
    return {PageRoute::prototype, Slot::count, path, true};
}

VMutableData* VWebSession::retrieveFromAccount(char* path, VWebSettings* request, bool post,
                                               bool& cacheable)
{
    ZBAutoreleasePool pool;
    PageRoute route = routePage(path);
    // The handler gets the route's cacheable value as a starting point and may change it, as it
    // may sessionData, which starts as true.
    PageContext context{route.rest, post, route.cacheable, true};
    ZBRef<VMutableData> page;
    const char* const* view = nullptr;
    PageHandler handler = nullptr;
    if (route.kind == PageRoute::slot) {
        // The handler is loaded before the view, the reverse of the order in setPageHandler. Keep
        // the two in step.
        const SlotEntry& entry = slots[int(route.which)];
        handler = entry.handler.load();
        view = entry.view.load();
    } else if (route.kind == PageRoute::hello) {
        view = helloView;
    }
    // A GET or HEAD shows the page only what it declared it may see.
    if (!post) request->setViewParameters(view);
    switch (route.kind) {
    case PageRoute::first: {
        // Starting from time zero asks only whether an alert is waiting. Nothing is confirmed
        // here, so the alerts page will find the same alert again.
        unsigned int since = 0;
        char text[256];
        page = ZBRef<VMutableData>::adopt(firstPage(account->getAlert(since, text, sizeof text) != nullptr));
        break;
    }
    case PageRoute::slot:
        // An empty slot leaves the page null, just as a handler does that finds nothing to show.
        if (handler != nullptr) page = ZBRef<VMutableData>::adopt(handler(*this, *request, context));
        break;
    case PageRoute::alerts:
        page = ZBRef<VMutableData>::adopt(retrieveAlertsPage(request, post));
        break;
    case PageRoute::hello:
        page = ZBRef<VMutableData>::adopt(helloPage(*request));
        break;
    case PageRoute::bye:
        page = ZBRef<VMutableData>::adopt(byePage(post));
        break;
    case PageRoute::prototype:
        page = ZBRef<VMutableData>::adopt(prototypePage(route.rest));
        break;
    case PageRoute::none:
        break;
    }
    // Read only after the switch, since a handler may have cleared it.
    cacheable = context.cacheable;
    if (page && context.sessionData) {
        // The session marks are filled before the form token is written, so that a form brought in
        // with the button bar gets its token too.
        substituteSessionData(page.get());
        VWebFormToken::writeIntoForms(*page, formTokenText);
    }
    return page.pass();
}

VMutableData* VWebSession::firstPage(bool alertsFirst) const
{
    // The alerts page calls this with false once no alert is left, which sends the browser on to
    // the start page and not back to the alerts.
    const char* target = alertsFirst ? "Alerts.html"
                                     : getHTMLCString(viewerSettings.frames ? "StartFramePage" : "StartNoFramePage");
    return FormHTMLJumpPage("Web Login", "/Session/^D/^N", target, sessionID().c_str(), nullptr, 0);
}

// Only one result is shown: an error first, then a success text, then an information text from the
// request. With none of them the result mark is still cleared.
void VWebSession::substituteResult(VMutableData& page, const VWebSettings& request, const ZTString* error,
                                   const ZTString* success)
{
    char info[maxInfoLength + 1];
    if (error != nullptr) {
        page.substituteHTMLResultCode(error);
    } else if (success != nullptr) {
        page.substituteHTMLResultCode(success, true);
    } else if (request.getStringParameter(info, sizeof info, &keyInfo)) {
        ZBRef<ZTString> text = ZBRef<ZTString>::adopt(new ZTString(info, plainObject));
        page.substituteHTMLResultCode(text.get(), true);
    } else {
        page.substituteHTMLResultCode(nullptr);
    }
}

VMutableData* VWebSession::helloPage(VWebSettings& request) const
{
    ZBRef<VMutableData> page = ZBRef<VMutableData>::adopt(getHTMLPrototype("Hello"));
    if (!page) return nullptr;
    substituteResult(*page, request, nullptr);
    page->substituteStringWithHTMLEscapes(account->inDomainName(), 'D');
    page->substituteStringWithHTMLEscapes(pageCharset(), '=');
    return page.pass();
}

VMutableData* VWebSession::byePage(bool post)
{
    // The page is built before close(), because the template lookup and the charset both read the
    // session. A POST closes the session even when the template is missing.
    ZBRef<VMutableData> page = ZBRef<VMutableData>::adopt(getHTMLPrototype("Bye"));
    if (page) {
        // A GET asks for the button; the logout itself is the form's POST.
        page->deleteHTMLportion('F', post);
        page->deleteHTMLportion('G', !post);
        page->substituteStringWithHTMLEscapes(pageCharset(), '=');
    }
    if (post) close();
    return page.pass();
}

VMutableData* VWebSession::prototypePage(const char* name)
{
    char decoded[256];
    // strncpy writes no terminator when the name fills the buffer, so the last byte is set by
    // hand.
    std::strncpy(decoded, name, sizeof decoded - 1);
    decoded[sizeof decoded - 1] = 0;
    // The escapes are removed before the name is checked, so the check sees the same characters
    // that the lookup will use. The other order would let an encoded slash pass the check unseen.
    if (!RemoveURLEscapes(decoded) || !VDomainWebFiles::checkWebInterfaceSimpleFileName(decoded)) return nullptr;
    return getHTMLPrototype(decoded);
}

VMutableData* VWebSession::retrieveAlertsPage(VWebSettings* request, bool post)
{
    unsigned int time = 0;
    char given[maxAlertTimeLength + 1];
    if (post && request->getStringParameter(given, sizeof given, &keyAlertTime)) {
        // A date that cannot be read gives 0. Nothing is confirmed then, and the list starts again
        // from the oldest alert.
        unsigned int confirmed = ReadACAPDateFromBuffer(given);
        if (confirmed != 0) {
            account->confirmAlert(confirmed);
            time = confirmed;
        }
    }
    char text[1024];
    // getAlert takes the time to search from and moves it to the alert it returns, so the same
    // variable drives the loop.
    unsigned int at = time;
    const char* alert = account->getAlert(at, text, sizeof text);
    ZBRef<VMutableData> page;
    if (alert != nullptr) page = ZBRef<VMutableData>::adopt(getHTMLPrototype("Alert"));
    // Taken when no alert is left after a confirmation, and also when the template cannot be read.
    if (!page) return firstPage(false);
    unsigned int last = at;
    for (int shown = 0; alert != nullptr && shown < maxAlertsShown; shown++) {
        VBMutableData row(256);
        // Each row ends in a new ^U, which keeps a place for the next one. After two rows the page
        // holds row 1, row 2 and ^U, and the mark left at the end is removed after the loop.
        row.appendHTML("<TR VALIGN=TOP><TD NOWRAP>^1</TD><TD>^2</TD></TR>\r\n^U");
        row.substituteShortDate(at, '1', "Not Yet");
        // Whatever the page's charset, the text shows by its characters: those it lacks go
        // as character references.
        const std::string utf8 = StoredTextAsUTF8(alert);
        VBMutableData html(256);
        html.appendUTF8WithHTMLEscapes(utf8.data(), unsigned(utf8.size()), pageCharset());
        row.substituteData(html, '2');
        page->substituteData(row, 'U');
        // Holds the time of the last row really shown, taken before getAlert moves on. The form
        // posts it back, so alerts beyond the limit stay unconfirmed and come on the next page.
        last = at;
        alert = account->getAlert(at, text, sizeof text);
    }
    page->substituteString(nullptr, 'U');
    char date[20];
    char* end = PutACAPDateInBuffer(last, date, date + sizeof date - 1);
    *end = 0;
    VBMutableData field(128);
    page->substituteData(FormHTMLHiddenField(field, &keyAlertTime, date), 'T');
    page->substituteStringWithHTMLEscapes(pageCharset(), '=');
    return page.pass();
}

bool VWebSession::splitMessagePath(char* rest, MessagePath& path)
{
    // Splits in place: the zeros are written into the caller's buffer and the results point into
    // it, so it must outlive them. "INBOX/12-2/pic.gif" gives mailbox "INBOX", number 12 and part
    // "2/pic.gif".
    path = MessagePath();
    char* slash = rest != nullptr ? std::strchr(rest, '/') : nullptr;
    if (slash == nullptr) return false;
    *slash = 0;
    char* piece = slash + 1;
    // Only the mailbox name is decoded, and only after the split, so an encoded slash within the
    // name does not end it early.
    if (!RemoveURLEscapes(rest)) return false;
    char* inner = std::strchr(piece, '/');
    char* dash = std::strchr(piece, '-');
    // A dash behind the next slash belongs to a file name. In "12/a-b.gif" the number ends at the
    // slash and the part is empty.
    if (dash != nullptr && inner != nullptr && dash > inner) dash = nullptr;
    char* numberEnd = dash != nullptr ? dash : inner != nullptr ? inner : std::strchr(piece, '.');
    if (numberEnd == nullptr) return false;
    long long number = 0;
    for (const char* p = piece; p < numberEnd && *p >= '0' && *p <= '9'; p++) {
        number = number * 10 + (*p - '0');
        // Checked after each digit, so neither the sum nor the later cast to int can overflow. A
        // number above the limit becomes 0, as does one without digits, and the split still
        // succeeds.
        if (number > 2147483647LL) {
            number = 0;
            break;
        }
    }
    path.mailbox = rest;
    path.number = int(number);
    path.part = dash != nullptr ? dash + 1 : "";
    *numberEnd = 0;
    return true;
}
