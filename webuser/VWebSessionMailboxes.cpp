// The session's mailboxes: the ones it opened, the listing of the account's mailboxes (local,
// subscribed or both), the name conversions between the stored form and the page charset, the
// selection menu, the Mailboxes page and the slots of the mail pages.

// system
#include <algorithm>
#include <atomic>
#include <cstring>
#include <strings.h>

// foundation
#include "foundation/ZBAutoreleasePool.h"
#include "foundation/ZBOpened.h"
#include "foundation/ZBRef.h"
#include "foundation/ZBSharedHold.h"
#include "foundation/ZTAlloc.h"
#include "foundation/ZTArray.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTString.h"
#include "foundation/ZTStringConv.h"
#include "foundation/ZTTime.h"

// mailformats
#include "mailformats/TextProtocol.h"
#include "mailformats/UTF8Converter.h"
#include "mailformats/WildcardMatch.h"

// accounts
#include "accounts/VAccount.h"
#include "accounts/VAccountLocal.h"
#include "accounts/VMailbox.h"

// web
#include "web/VMutableData.h"
#include "web/VWebForms.h"
#include "web/VWebSettings.h"

// this folder
#include "webuser/VWebMailbox.h"
#include "webuser/VWebSession.h"

constinit const ZTConstantString VWebSession::keyMailboxName{"MailboxName"};
constinit const ZTConstantString VWebSession::keyRedirectedAddresses{"RedirectAddresses"};

namespace {

std::atomic<VWebSession::MailListTest> mailListTest{nullptr};

constexpr unsigned int maxFilterLength = 47;
constexpr unsigned int maxNewNameLength = 199;

// A listing entry's info record; null for a placeholder.
const ZTDictionary* InfoOf(const ZTObject* entry)
{
    if (entry == nullptr) return nullptr;
    if (entry->classID() == &ZTArray::ID) entry = static_cast<const ZTArray*>(entry)->objectAtIndex(0);
    if (entry == nullptr) return nullptr;
    if (entry->classID() == &ZTDictionary::ID) return static_cast<const ZTDictionary*>(entry);
    return dynamic_cast<const ZTDictionary*>(entry);
}

// -1 when absent.
int InfoNumber(const ZTDictionary* info, const char* key)
{
    const ZTObject* value = info->objectForKey(key);
    return value != nullptr ? value->intValue() : -1;
}

// A mailbox's stored size: past 2 GB for a big one.
int64_t InfoSize(const ZTDictionary* info)
{
    const ZTObject* value = info->objectForKey("Size");
    if (value == nullptr) return -1;
    if (!ZTString::inClass(value)) return value->intValue();
    const char* text = static_cast<const ZTString*>(value)->cString();
    return ZTReadLargeNumberFromString(&text);
}

// New messages of a mailbox not open here. UIDNext less FirstRecent counts UIDs, and a store
// that failed after taking its UID (over the quota) leaves one no message holds: where that
// difference says there are some, the mailbox counts the messages it holds from FirstRecent on.
int ClosedMailboxRecent(VAccount* account, const char* name, const ZTDictionary* info)
{
    const int first = InfoNumber(info, "FirstRecent");
    const int next = InfoNumber(info, "UIDNext");
    if (first < 0 || next <= first) return 0;
    VMailboxStatusCounts counts;
    if (account != nullptr && account->mailboxStatus(name, counts) == nullptr) return int(counts.recent);
    // Not countable now: never more new messages than are held.
    const int messages = InfoNumber(info, "Messages");
    return messages >= 0 ? std::min(next - first, messages) : next - first;
}

bool IsUTF8(const char* charset) { return charset == nullptr || strcasecmp(charset, "utf-8") == 0; }

}  // namespace

// --- Open mailboxes ------------------------------------------------------------------------------

VWebMailbox* VWebSession::findOpenMailbox(const char* name) const
{
    for (const ZBRef<VWebMailbox>& open : openMailboxes)
        if (std::strcmp(open->getName(), name) == 0) return open.get();
    return nullptr;
}

VWebMailbox* VWebSession::openMailbox(const char* name, ZTError& error)
{
    error = nullptr;
    // Another account's mailbox stays open to the session only while its owner lets this
    // account read it: a right taken back closes it to the next page, which opens it anew.
    const VMailboxOwner* user = account->localAccount();
    std::erase_if(openMailboxes, [&](const ZBRef<VWebMailbox>& open) {
        VMailbox* box = open->getMailbox();
        return box != nullptr && box->inAccount() != user && !box->getEffectiveAccess(user, 'r', nullptr, nullptr);
    });
    if (VWebMailbox* same = useOpenMailbox([&](const VWebMailbox& open) { return std::strcmp(open.getName(), name) == 0; }))
        return same;
    // Another spelling of a mailbox open already ("inbox", "//INBOX", "~me/INBOX") is that
    // mailbox: one view each, or every spelling a request makes up keeps a view of it. The
    // mailbox stays open meanwhile, so that a new view does not open it a second time.
    ZTError ignored = nullptr;
    ZBOpened<VMailbox> held(openMailboxes.empty() ? nullptr : account->openMailboxByFullName(name, ignored, 'r'));
    if (held) {
        const VMailbox* mailbox = held.get();
        if (VWebMailbox* same = useOpenMailbox([&](const VWebMailbox& open) { return open.getMailbox() == mailbox; }))
            return same;
    }
    ZBRef<VWebMailbox> made = ZBRef<VWebMailbox>::adopt(new VWebMailbox(*this, name, error));
    if (!made->hasView()) return nullptr;
    openMailboxes.push_back(std::move(made));
    return openMailboxes.back().get();
}

VWebMailbox* VWebSession::useOpenMailbox(const std::function<bool(const VWebMailbox&)>& matches)
{
    for (auto it = openMailboxes.begin(); it != openMailboxes.end(); ++it) {
        if (!matches(**it)) continue;
        ZBRef<VWebMailbox> found = std::move(*it);
        openMailboxes.erase(it);
        found->lastUse = ZTGMTNonExactTime();
        openMailboxes.push_back(std::move(found));
        return openMailboxes.back().get();
    }
    return nullptr;
}

// --- Listing and names ---------------------------------------------------------------------------

ZTDictionary* VWebSession::listMailboxes(const char* pattern) const
{
    ZBRef<ZTDictionary> local;
    if (viewerSettings.showLocal) {
        ZTError error = nullptr;
        local = ZBRef<ZTDictionary>::adopt(account->listMailboxesByFullName(pattern, error));
    }
    if (!viewerSettings.showSubscribed) return local ? local.pass() : new ZTDictionary(plainObject);
    ZBRef<ZTDictionary> subscribed = ZBRef<ZTDictionary>::adopt(account->listSubscription(pattern));
    if (!subscribed) return local ? local.pass() : new ZTDictionary(plainObject);
    // Inbox once, under its own name, whatever case the subscription gave it.
    ZBRef<ZTObject> inbox;
    for (int i = int(subscribed->count()) - 1; i >= 0; i--) {
        if (strcasecmp(subscribed->keyAtIndex(unsigned(i)), "INBOX") != 0) continue;
        ZBRef<ZTObject> value = ZBRef<ZTObject>::adopt(subscribed->passObjectAtIndex(unsigned(i)));
        if (!inbox) inbox = std::move(value);
    }
    if (inbox) subscribed->setObjectForKey(inbox.get(), "INBOX");
    if (local) subscribed->setDictionary(local.get());
    return subscribed.pass();
}

std::string VWebSession::decodeMailboxName(const char* name, const char* charset)
{
    if (name == nullptr) return std::string();
    ZBMutableData utf8;
    const bool encoded = UTF8Converter::mailboxNameToUTF8(name, utf8);
    if (!encoded || IsUTF8(charset)) return std::string(utf8.bytes(), utf8.length());
    ZBMutableData out;
    (void)UTF8Converter::decode(utf8, charset, out);
    return std::string(out.bytes(), out.length());
}

std::string VWebSession::encodeMailboxName(const char* text, const char* charset)
{
    ZBMutableData typed;
    typed.appendCString(text != nullptr ? text : "");
    ZBMutableData utf8;
    if (IsUTF8(charset)) {
        utf8.appendBytes(typed.bytes(), typed.length());
    } else {
        // As the browser posted it: a Western page's form comes in windows-1252.
        UTF8Converter::encode(typed, PostedCharset(charset), utf8);
    }
    utf8.appendBytes("", 1);
    ZBMutableData stored;
    (void)UTF8Converter::UTF8ToMailboxName(utf8.bytes(), stored);
    return std::string(stored.bytes(), stored.length());
}

VMutableData* VWebSession::formMailboxesHTMLMenu(const char* charset, const ZTString* fieldKey,
                                                 const char* selected, const ZTDictionary* mailboxes,
                                                 const char* emptyLabel)
{
    VMutableData* menu = new VMutableData(1024, plainObject);
    menu->appendHTML("<SELECT NAME=");
    menu->appendQuotedStringWithHTMLEscapes(fieldKey != nullptr ? fieldKey->cString() : "");
    menu->appendHTML(">\r\n");
    if (emptyLabel != nullptr) {
        menu->appendHTML("<OPTION VALUE=\"\"");
        if (selected == nullptr) menu->appendHTML(" SELECTED");
        menu->appendHTML(">\r\n");
        menu->appendStringWithHTMLEscapes(emptyLabel);
    }
    for (unsigned int i = 0; mailboxes != nullptr && i < mailboxes->count(); i++) {
        if (InfoOf(mailboxes->objectAtIndex(i)) == nullptr) continue;
        const char* name = mailboxes->keyAtIndex(i);
        menu->appendHTML("<OPTION VALUE=");
        menu->appendQuotedStringWithHTMLEscapes(name);
        if (selected != nullptr && std::strcmp(selected, name) == 0) menu->appendHTML(" SELECTED");
        menu->appendHTML(">\r\n");
        std::string shown = decodeMailboxName(name, charset);
        menu->appendStringWithHTMLEscapes(shown.data(), unsigned(shown.size()), charset);
    }
    menu->appendHTML("</SELECT>\r\n");
    return menu;
}

void VWebSession::recreateMailboxesHTMLMenu() { mailboxMenu = nullptr; }

const VMutableData* VWebSession::mailboxesMenu()
{
    if (!mailboxMenu) {
        ZBRef<ZTDictionary> all = ZBRef<ZTDictionary>::adopt(listMailboxes("*"));
        mailboxMenu = ZBRef<VMutableData>::adopt(
            formMailboxesHTMLMenu(pageCharset(), &keyMailboxName, nullptr, all.get(), getHTMLCString("SelectMailbox")));
    }
    return mailboxMenu.get();
}

// --- The Mailboxes page --------------------------------------------------------------------------

namespace {

// The filter is typed as names are shown: it is matched against the shown names, not the
// stored form, and without regard to case, as the trimming after a create matches it.
void KeepFiltered(ZTDictionary& listing, const char* filter, const char* charset)
{
    if (filter[0] == 0) return;
    const std::string pattern = "*" + std::string(filter) + "*";
    for (unsigned int i = listing.count(); i-- > 0;)
        if (!CheckAgainstSample(VWebSession::decodeMailboxName(listing.keyAtIndex(i), charset).c_str(),
                                pattern.c_str(), true, true))
            listing.removeObjectAtIndex(i);
}

// The account's own listing gives a folder with no mailbox of that name an empty array.
bool IsFolderOnly(const ZTDictionary* own, const char* name)
{
    if (own == nullptr || name[0] == '~') return false;
    const auto* value = dynamic_cast<const ZTArray*>(own->objectForKey(name));
    return value != nullptr && value->count() == 0;
}

void SubstituteLinkedName(VBMutableData& row, const char* name)
{
    char* escaped = VWebSession::addEscapesToMailboxName(name);
    // Already escaped for a path; no markup byte survives it.
    row.substituteStringWithHTMLEscapes(escaped, 'F');
    ZTFreeMem(&escaped);
}

// No size or count; a folder without a mailbox (a parent made by IMAP, or left by a removal)
// still links to its settings page, where it is renamed or removed.
void FillPlaceholderRow(VBMutableData& row, const char* name, bool folder)
{
    if (folder) {
        row.substituteString("<A HREF=\"MailboxSettings/^F.html\">^R</A>", 'R');
        SubstituteLinkedName(row, name);
    }
    row.substituteString("---", 'W');
    row.substituteString(nullptr, 'S');
    row.substituteString(nullptr, 'N');
}

}  // namespace

VMutableData* VWebSession::retrieveMailboxes(VWebSettings& request, bool post)
{
    ZBAutoreleasePool pool;
    const char* charset = pageCharset();
    ZBRef<VMutableData> page = ZBRef<VMutableData>::adopt(getHTMLPrototype("Mailboxes"));
    if (!page) return nullptr;
    char filter[maxFilterLength + 1] = {};
    char newName[maxNewNameLength + 1] = {};
    (void)request.getStringParameter(filter, sizeof filter, &keyFilter);
    (void)request.getStringParameter(newName, sizeof newName, &keyNewName);

    ZTError result = nullptr;
    VAccountLocal* local = account->localAccount();
    if (post && request.hasParameter(&keyCreate)) {
        std::string stored = encodeMailboxName(newName, charset);
        result = newName[0] == 0 ? &ParameterErrorCode : account->createMailboxByFullName(stored.c_str());
        if (result == nullptr) {
            result = &CreatedResultCode;
            if (viewerSettings.showSubscribed && local != nullptr) {
                const bool inbox = strcasecmp(stored.c_str(), "INBOX") == 0;
                ZBRef<ZTArray> subscription = ZBRef<ZTArray>::adopt(local->getSubscription());
                if (!subscription->containsCString(inbox ? "INBOX" : stored.c_str())) {
                    ZBRef<ZTArray> grown = ZBRef<ZTArray>::adopt(new ZTArray(subscription->count() + 1, plainObject));
                    grown->addArray(subscription.get());
                    grown->addCString(inbox ? "INBOX" : stored.c_str());
                    if (ZTError failed = local->updateSubscription(grown.get())) result = failed;
                }
            }
            // The filter shrinks until the new mailbox is listed.
            while (filter[0] != 0 && !MatchFilter(newName, filter)) filter[std::strlen(filter) - 1] = 0;
            recreateMailboxesHTMLMenu();
        }
    } else if (post && request.hasParameter("EmptyTrash")) {
        ZBOpened<VMailbox> trash;
        if (local == nullptr) {
            result = &VMailbox::AccessDeniedError;
        } else {
            trash = ZBOpened<VMailbox>(local->openAccountMailbox("Trash", result));
        }
        if (trash) {
            if (mailboxView* view = trash->createView(false)) {
                {
                    // Writers mark the view's entries under the exclusive lock.
                    ZBSharedHold<VMailbox> shared(*trash);
                    for (messageView& entry : view->entries) entry.flags.set(flagMarked);
                }
                int removed = 0;
                result = trash->deleteMarkedMessages(view, local, false, removed);
                trash->releaseView(view);
            } else {
                result = &VMailbox::FailedToParseMailboxError;
            }
            if (VWebMailbox* open = findOpenMailbox("Trash")) open->updateView(nullptr);
        }
    }

    int64_t limit = 0;
    uint64_t used = 0;
    account->getAccountMaxAndCurrentSize(&limit, &used);
    page->substituteRoundSize(int64_t(used), 's');
    page->substituteRoundSize(limit, 'S');
    VBMutableData field(256);
    page->substituteData(FormHTMLStringField(field, &keyFilter, filter, false, 15, int(maxFilterLength)), 'F');
    field.setLength(0);
    page->substituteData(FormHTMLStringField(field, &keyNewName, newName, false, 15, int(maxNewNameLength)), 'N');

    ZBRef<ZTDictionary> listing = ZBRef<ZTDictionary>::adopt(listMailboxes("*"));
    KeepFiltered(*listing, filter, charset);
    const ZTString* recentMarker = getHTMLString("MailboxRecentMarker");
    ZBMutableData rowMarkup;
    rowMarkup.appendCString(getHTMLCString("MailboxListElement"));
    VBMutableData rows(4096);
    int64_t trashSize = 0;
    ZBRef<ZTDictionary> own;  // the account's own listing, asked once a placeholder is met
    for (unsigned int i = 0; i < listing->count(); i++) {
        const char* name = listing->keyAtIndex(i);
        const ZTDictionary* info = InfoOf(listing->objectAtIndex(i));
        VBMutableData row(rowMarkup);
        if (info == nullptr) {
            if (!own) {
                ZTError ignored = nullptr;
                own = ZBRef<ZTDictionary>::adopt(account->listMailboxesByFullName("*", ignored));
            }
            FillPlaceholderRow(row, name, IsFolderOnly(own.get(), name));
        } else {
            const MailListTest isList = mailListTest.load(std::memory_order_acquire);
            if (isList != nullptr && account != nullptr && isList(name, *account)) {
                // The interface set's marker; its "^R" is the row's link, "^L" the list's page.
                ZBMutableData marker;
                marker.appendCString(getHTMLCString("MailboxMailListMarker"));
                row.substituteData(VBMutableData(marker), 'R');
                row.substituteString("\"List/^F.html\"", 'L');
            }
            row.substituteString("<A HREF=\"Mailbox/^F.html\">^R</A>", 'R');
            SubstituteLinkedName(row, name);
            int recent = 0;
            if (VWebMailbox* open = findOpenMailbox(name)) {
                open->updateView(&recent);
            } else {
                recent = ClosedMailboxRecent(account, name, info);
            }
            if (recent == 0) {
                row.substituteString(nullptr, 'W');
            } else {
                ZBMutableData marker;
                marker.appendCString(recentMarker->cString());
                row.substituteData(VBMutableData(marker), 'W');
                row.substituteNumber(recent, 'W');
            }
            const int64_t size = InfoSize(info);
            if (size < 0) {
                row.substituteString("???", 'S');
            } else {
                row.substituteRoundSize(size, 'S');
            }
            if (std::strcmp(name, "Trash") == 0) trashSize = std::max<int64_t>(size, 0);
            const int messages = InfoNumber(info, "Messages");
            if (messages < 0) {
                row.substituteString("???", 'N');
            } else {
                row.substituteNumber(messages, 'N');
            }
        }
        std::string shown = decodeMailboxName(name, charset);
        row.substituteStringWithHTMLEscapes(shown.c_str(), 'R');
        rows.appendFragment(row);
    }
    page->deleteHTMLportion('t', trashSize == 0);
    page->substituteRoundSize(trashSize, 'T');
    if (listing->count() == 0) rows.appendHTML(tEmptyHTMLRow);
    page->substituteData(rows, 'U');
    page->substituteNumber(int(listing->count()), 'C');
    page->substituteString(nullptr, 'L');
    page->substituteStringWithHTMLEscapes(charset, '=');
    substituteResult(*page, request, result);
    return page.pass();
}

// --- The slots ------------------------------------------------------------------------------------

namespace {

const char* const mailboxesView[] = {"Filter", "Info", nullptr};
const char* const mailboxPageView[] = {"MarkAll", "Filter", "Search", "Limit", "Skip", "next", "prev",
                                   "Sort", "SDir", "NextUnread", "Info", nullptr};

VMutableData* MailboxesPage(VWebSession& session, VWebSettings& request, VWebSession::PageContext& context)
{
    return session.retrieveMailboxes(request, context.post);
}

VMutableData* MailboxPage(VWebSession& session, VWebSettings& request, VWebSession::PageContext& context)
{
    if (!RemoveURLEscapes(context.rest)) return nullptr;
    ZTError error = nullptr;
    VWebMailbox* mailbox = session.openMailbox(context.rest, error);
    if (mailbox == nullptr) return session.mailboxFailedPage(context.rest, error);
    return mailbox->retrieve(request, context.post);
}

}  // namespace

VMutableData* VWebSession::mailboxFailedPage(const char* name, ZTError error)
{
    ZBRef<VMutableData> page = ZBRef<VMutableData>::adopt(getHTMLPrototype("MailboxFailed"));
    if (!page) return nullptr;
    std::string shown = decodeMailboxName(name, pageCharset());
    page->substituteStringWithHTMLEscapes(shown.c_str(), 'Q');
    page->substituteHTMLResultCode(error);
    page->substituteStringWithHTMLEscapes(pageCharset(), '=');
    return page.pass();
}

VMutableData* VWebSession::resultJump(const char* name, unsigned int number, const ZTString* info) const
{
    const std::string page = number == 0 ? "Mailbox/^N" : "Message/^N/" + std::to_string(number);
    const std::string url = "/Session/^P/" + page + ".html?Info=^D";
    const std::string id = sessionID();
    return FormHTMLJumpPage("^D", url.c_str(), name, info != nullptr ? info->cString() : "", id.c_str(), 0);
}

VMutableData* VWebSession::messageFailedPage(const char* name, int number)
{
    ZBRef<VMutableData> page = ZBRef<VMutableData>::adopt(getHTMLPrototype("MessageFailed"));
    if (!page) return nullptr;
    std::string shown = decodeMailboxName(name, pageCharset());
    page->substituteStringWithHTMLEscapes(shown.c_str(), 'Q');
    page->substituteStringWithURLEscapes(name, 'O');
    page->substituteNumber(number, 'I');
    page->substituteStringWithHTMLEscapes(pageCharset(), '=');
    return page.pass();
}

void VWebSession::initMailPages()
{
    VWebMailboxColumns::Init();
    setPageHandler(Slot::mailboxes, MailboxesPage, mailboxesView);
    setPageHandler(Slot::mailbox, MailboxPage, mailboxPageView);
    initMessagePages();
}

void VWebSession::setMailListTest(MailListTest test) { mailListTest.store(test, std::memory_order_release); }
