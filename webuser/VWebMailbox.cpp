// The mailbox a session opened, and the mailbox page. Every action runs only for a POST whose
// form token was checked; a GET shows the listing with its view parameters alone.

// system
#include <cstring>
#include <strings.h>
#include <vector>

// foundation
#include "foundation/ZBAutoreleasePool.h"
#include "foundation/ZBRef.h"
#include "foundation/ZBSharedHold.h"
#include "foundation/ZTArray.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTString.h"
#include "foundation/ZTTime.h"

// mailformats
#include "mailformats/UTF8Converter.h"

// kernel
#include "kernel/VSettings.h"

// domains
#include "domains/VDomain.h"

// accounts
#include "accounts/VAccount.h"
#include "accounts/VAccountLocal.h"
#include "accounts/VAccountMailboxes.h"

// queue
#include "queue/VRedirect.h"
#include "queue/VTempFile.h"

// web
#include "web/VMutableData.h"
#include "web/VWebSettings.h"

// this folder
#include "webuser/VWebMailbox.h"
#include "webuser/VWebSession.h"

// constinit has the object built at compile time, so its address can be used during the start-up
// of other static objects. Class checks such as the one in AsString compare these addresses, not
// the text.
constinit const ZTConstantString VWebMailbox::ID{"VWebMailbox"};

const ZTString* VWebMailbox::classID() const { return &ID; }

namespace {

const char* const tTrashName = "Trash";
constexpr unsigned int maxAddressesLength = 4096;

bool IsTrue(const char* text)
{
    // Looks at the first character alone, so "Yes" and "1" are true, while null, an empty text and
    // "No" are false.
    return text != nullptr && (text[0] == '+' || text[0] == '1' || text[0] == 'Y' || text[0] == 'y');
}

// Settings may hold objects of other classes. The exact class test comes before the cast, and a
// mismatch gives null, which callers treat as a setting not given.
const ZTString* AsString(const ZTObject* object)
{
    return object != nullptr && object->classID() == &ZTString::ID ? static_cast<const ZTString*>(object) : nullptr;
}

// One slot per view entry: the UID of a selected message, empty otherwise.
std::vector<VMailboxMessageID> Selection(const VWebSettings& request, mailboxView* view, std::vector<int>* order)
{
    // Slot n belongs to view entry n, so the result is valid while the view keeps its entries in
    // place. For UIDs 10, 11 and 12 with 11 selected, the slots are empty, 11, empty. The optional
    // order lists the indexes as the form sent them.
    std::vector<VMailboxMessageID> selected(view->entries.size());
    for (int n = 0;; n++) {
        int uid = 0;
        // The first number without a usable MSG value ends the list.
        if (!request.getNumericParameter(&uid, 1, 2147483647, "MSG", n)) break;
        int index = view->findIndexByID(VMailboxMessageID(uid));
        // A UID the view does not hold is passed over, and the other selected messages still
        // count.
        if (index < 0) continue;
        selected[size_t(index)] = VMailboxMessageID(uid);
        if (order != nullptr) order->push_back(index);
    }
    return selected;
}

}  // namespace

// Success is told by hasView, not by an exception: on failure view stays null and error is set.
// The name is copied, so the caller's buffer need not outlive the object.
VWebMailbox::VWebMailbox(VWebSession& owner, const char* mailboxName, ZTError& error)
    : ZTObject(plainObject), session(owner), name(mailboxName)
{
    error = nullptr;
    lastUse = ZTGMTNonExactTime();
    mailbox = ZBOpened<VMailbox>(session.getAccount()->openMailboxByFullName(mailboxName, error, 'r'));
    if (!mailbox) return;
    view = mailbox->createView(false);
    if (view == nullptr) {
        // Closes the mailbox at once, so an object without a view holds nothing open.
        mailbox = nullptr;
        error = &VMailbox::FailedToParseMailboxError;
        return;
    }
    // Called for what it writes into viewParms, the first sort order and page size. The column
    // list comes back retained, and the reference drops it at the end of the constructor.
    ZBRef<ZTArray> columns = ZBRef<ZTArray>::adopt(getViewerColumns(session, viewParms));
}

VWebMailbox::~VWebMailbox()
{
    // The view has to go back while the mailbox is still open. This body runs before the members
    // are destroyed, and a view exists only when the mailbox was opened.
    if (view != nullptr) mailbox->releaseView(view);
    view = nullptr;
}

ZTArray* VWebMailbox::getViewerColumns(const VWebSession& session, VWebMailboxViewParms& parms)
{
    return getViewerColumns(session.getSettings(), session.getAccount(), parms);
}

ZTArray* VWebMailbox::getViewerColumns(const ZTDictionary* own, const VAccount* account, VWebMailboxViewParms& parms)
{
    auto setting = [&](const ZTString* key) { return VWebSession::lookUpSetting(own, account, key); };
    ZTArray* columns = nullptr;
    ZTObject* given = setting(&VWebSession::keyColumns);
    // A value of another class, or an empty list, counts as no choice and gives way to the default
    // columns.
    if (given != nullptr && given->classID() == &ZTArray::ID && static_cast<ZTArray*>(given)->count() > 0)
        columns = static_cast<ZTArray*>(given);
    if (columns == nullptr) columns = VWebMailboxColumns::defaultColumns();
    // The list belongs to the settings or the defaults, so the caller gets a reference of its own
    // to release.
    if (columns != nullptr) columns->retain();
    const ZTString* sort = AsString(setting(&VWebSession::keySortColumn));
    const int n = sort != nullptr ? sort->intValue() : 2;
    const ZTString* order = AsString(setting(&VWebSession::keySortOrder));
    const bool descending = IsTrue(order != nullptr ? order->cString() : nullptr);
    // The setting holds column and direction in one number: 3 is column 2 ascending, -2 is column
    // 2 descending, and 0 is column 0 descending. Without a setting, 2 gives column 1 ascending. A
    // true sort order setting reverses the direction, so -2 with "Y" is ascending.
    parms.sortColumn = n > 0 ? n - 1 : -n;
    parms.ascending = (n > 0) != descending;
    const ZTString* count = AsString(setting(&VWebSession::keyMessagesInView));
    const int inView = count != nullptr ? count->intValue() : 0;
    // A missing, zero or negative page size becomes 30, so the listing gets at least one row per
    // page.
    parms.messagesPerPage = inView > 0 ? inView : 30;
    return columns;
}

void VWebMailbox::updateView(int* recent)
{
    // Held to the end of the method, so the clean-up, the merge and the recent count all see the
    // same state of the mailbox.
    ZBSharedHold<VMailbox> shared(*mailbox);
    if (view->removedPresent != 0 || view->flagsChanged != 0) {
        // Clears the change marks on entries in state 0, the live ones. Entries in another state
        // are left alone here.
        for (messageView& entry : view->entries)
            if (entry.state == 0) entry.flagsChanged = 0;
        view->removedPresent = 0;
        view->flagsChanged = 0;
        view->removeDeleted();
    }
    // Runs on each call, even when nothing was removed or changed, since arrivals do not show in
    // the two fields tested above.
    view->mergeNew();
    if (recent != nullptr) *recent = view->numberOfRecent();
}

// The selection must have a slot for each entry of the view, as Selection builds it; the loop
// indexes both together.
ZTError VWebMailbox::removeSelected(const VMailboxMessageID* selection)
{
    {
        // Writers change the view's entries under the exclusive lock.
        ZBSharedHold<VMailbox> shared(*mailbox);
        // Goes over all entries, not just the selected ones, because a mark left from earlier
        // would have its message deleted too. A selected message that is no longer in state 0 is
        // not marked.
        for (size_t i = 0; i < view->entries.size(); i++) {
            if (!selection[i].isEmpty() && view->entries[i].state == 0) view->entries[i].flags.set(flagMarked);
            else view->entries[i].flags.clear(flagMarked);
        }
    }
    int removed = 0;
    // The shared lock ended with the block above, since the mailbox takes its exclusive lock
    // inside this call. The false limits the deletion to marked entries; the purge in flagSelected
    // passes true.
    return mailbox->deleteMarkedMessages(view, session.getAccount()->localAccount(), false, removed);
}

// What the mailbox page works from: the viewer's delete mode, this mailbox's role, and the
// outcome of the actions the request asks for.
struct VWebMailbox::PageRequest {
    bool trashMode = false;
    bool markMode = false;
    bool immediateMode = false;
    bool isTrash = false;
    bool showRecipient = false;  // a sent or drafts mailbox shows To for From
    // Shared by all the steps: copySelected and trashSelected do nothing once it is set, and
    // retrieve then shows the listing with the error instead of jumping.
    ZTError error = nullptr;
    const ZTString* success = nullptr;
    bool jump = false;  // messages forwarded, redirected or copied: the answer jumps
};

VMutableData* VWebMailbox::retrieve(VWebSettings& request, bool post)
{
    ZBAutoreleasePool pool;
    const VWebSession::Viewer& viewer = session.viewer();
    const bool inbox = strcasecmp(name.c_str(), "INBOX") == 0;
    const char* deleteMode = viewer.deleteMode != nullptr ? viewer.deleteMode : "";
    PageRequest asked;
    asked.trashMode = deleteMode == VWebSession::tDeleteModes[0];
    asked.markMode = deleteMode == VWebSession::tDeleteModes[1];
    asked.immediateMode = deleteMode == VWebSession::tDeleteModes[2];
    // Compared with exact case, unlike the INBOX test above: a mailbox named "trash" does not
    // count.
    asked.isTrash = name == tTrashName;
    // True when the preference under key names this mailbox, in any letter case; an unset
    // preference matches nothing.
    auto named = [&](const ZTString& key) {
        const ZTString* value = session.getStringSetting(&key);
        return value != nullptr && strcasecmp(value->cString(), name.c_str()) == 0;
    };
    asked.showRecipient = !inbox && (named(VWebSession::keySentMailbox) || named(VWebSession::keyDraftsMailbox));

    // The actions run in this order, each seeing the error of the ones before. The view is brought
    // up to date after them, because the UIDs in the form refer to the listing the user saw.
    if (post) {
        forwardSelected(request, asked);
        copySelected(request, asked);
        trashSelected(request, asked);
        flagSelected(request, asked);
        // A jump ends the request here, without a new listing. After an error the page is filled
        // in full, even if some messages had already been sent.
        if (asked.jump && asked.error == nullptr) return session.resultJump(name.c_str(), 0, asked.success);
    }
    updateView(nullptr);

    if (request.hasParameter("NextUnread") && asked.error == nullptr) {
        bool found = false;
        // Two results are needed: found false falls through to the listing, while found true with
        // a null jump means the prototype is missing, and null is returned.
        VMutableData* jump = unreadJump(found);
        if (found) return jump;
    }
    return fillPage(request, asked);
}

ZTError VWebMailbox::redirectMessage(VAccount* account, VMailbox* box, VMailboxMessageID uid, const char* addresses,
                                     const char* operation, VMessageID* queued)
{
    ReadableMailboxMessage message(box, uid);
    // Removed meanwhile by another client: the copy would go out with no text at all.
    if (message.size() == 0) return &VMailbox::HaveBeenDeletedError;
    return RedirectMessage(account, addresses, addresses + std::strlen(addresses), operation, &message, nullptr,
                           nullptr, false, queued);
}

// Forward and redirect.
void VWebMailbox::forwardSelected(VWebSettings& request, PageRequest& asked)
{
    VAccount* account = session.getAccount();
    // Forward wins if the form carries both. The chosen pointer is compared again below to pick
    // the message shown.
    const char* operation = request.hasParameter("Forward")    ? tForwardOperation
                            : request.hasParameter("Redirect") ? tRedirectOperation
                                                               : nullptr;
    char addresses[maxAddressesLength];
    if (operation == nullptr ||
        !request.getStringParameter(addresses, sizeof addresses, &VWebSession::keyRedirectedAddresses) ||
        addresses[0] == 0)
        return;
    std::vector<int> order;
    std::vector<VMailboxMessageID> selected = Selection(request, view, &order);
    // Messages go out in the order the form listed them. The first failure stops the loop, but
    // those before it stay queued, so the page can report both a success and an error.
    for (int index : order) {
        VMailboxMessageID uid = selected[size_t(index)];
        VMessageID queued;
        asked.error = redirectMessage(account, mailbox.get(), uid, addresses, operation, &queued);
        if (asked.error != nullptr) break;
        session.log(2, "%s {%d} %s -> %u", name.c_str(), int(uid.numericValue()), operation, queued.numericValue());
        asked.success = session.getHTMLString(operation == tForwardOperation ? "MessagesForwardedInfo"
                                                                             : "MessagesRedirectedInfo");
        asked.jump = true;
    }
}

// Copy and move.
void VWebMailbox::copySelected(VWebSettings& request, PageRequest& asked)
{
    VAccount* account = session.getAccount();
    // Copy wins over Move, so a request carrying both leaves the originals in place.
    const bool copy = request.hasParameter("Copy");
    const bool move = !copy && request.hasParameter("Move");
    char target[512];
    if (asked.error != nullptr || !(copy || move) ||
        !request.getStringParameter(target, sizeof target, &VWebSession::keyMailboxName) || target[0] == 0)
        return;
    // On failure the reason is already in asked.error, and the empty handle ends the step before
    // anything is copied.
    ZBOpened<VMailbox> into(account->openMailboxByFullName(target, asked.error, 'i'));
    if (!into) return;
    std::vector<VMailboxMessageID> selected = Selection(request, view, nullptr);
    asked.error = mailbox->copyMessages(view, selected.data(), into.get(), account->localAccount(), move, nullptr);
    // Closes the target before the originals are removed.
    into = nullptr;
    if (asked.error == nullptr) {
        asked.success = session.getHTMLString(move ? "MessagesMovedInfo" : "MessagesCopiedInfo");
        asked.jump = true;
        // The originals go only after the copy succeeded, so a failed copy loses nothing. In mark
        // mode removeSelected is not called. An error here also cancels the jump, as retrieve
        // tests asked.error once more.
        if (move && !asked.markMode) asked.error = removeSelected(selected.data());
    }
}

// Delete through the Trash.
void VWebMailbox::trashSelected(VWebSettings& request, PageRequest& asked)
{
    // Inside the Trash itself this step is skipped, since copying there again would free nothing;
    // flagSelected removes the messages instead.
    if (asked.error != nullptr || !asked.trashMode || asked.isTrash || !request.hasParameter("delete")) return;
    VAccountLocal* local = session.getAccount()->localAccount();
    ZTError& error = asked.error;
    ZBOpened<VMailbox> trash;
    if (local == nullptr) {
        error = &VAccountMailboxes::NoMailboxOperationsError;
    } else {
        trash = ZBOpened<VMailbox>(local->openAccountMailbox(tTrashName, error));
        // The Trash is made on first use and then opened again. An error other than "can be
        // created" leaves trash empty, and the messages stay where they are.
        if (!trash && error == &VAccount::MailboxDoesNotExistButCanBeCreatedError) {
            error = local->createAccountMailbox(tTrashName);
            if (error == nullptr) trash = ZBOpened<VMailbox>(local->openAccountMailbox(tTrashName, error));
        }
    }
    if (trash) {
        std::vector<VMailboxMessageID> selected = Selection(request, view, nullptr);
        error = mailbox->copyMessages(view, selected.data(), trash.get(), local, true, nullptr);
        trash = nullptr;
        // Removal depends on the copy having succeeded, so a message is in the Trash before its
        // original goes.
        if (error == nullptr) error = removeSelected(selected.data());
    }
}

// Flags, and the purge.
void VWebMailbox::flagSelected(VWebSettings& request, PageRequest& asked)
{
    VAccount* account = session.getAccount();
    int operation = 0;
    messageFlags flags;
    // The last argument is true in the same cases in which trashSelected handles a delete, which
    // keeps the two steps apart.
    if (VWebSession::hasFlagsOperation(request, operation, flags, asked.trashMode && !asked.isTrash)) {
        std::vector<int> order;
        std::vector<VMailboxMessageID> selected = Selection(request, view, &order);
        for (int index : order) {
            VMailboxMessageID uid = selected[size_t(index)];
            // One UID per call, so a message that fails does not hold up the rest. The first error
            // is the one kept.
            ZTError failed = mailbox->updateMessageFlags(flags, flagsOperation(operation), &uid, 1, view, account->localAccount());
            if (failed != nullptr && asked.error == nullptr) asked.error = failed;
        }
        // Adding the deleted flag turns into real removal in immediate mode or inside the Trash;
        // in other cases the messages just carry the flag. An earlier error leaves them flagged
        // but present.
        if (asked.error == nullptr && operation == flagsAdd && flags.get(flagDeleted) &&
            (asked.immediateMode || asked.isTrash))
            asked.error = removeSelected(selected.data());
    }
    if (request.hasParameter("purge")) {
        int removed = 0;
        // Here true takes in the messages flagged as deleted, whether or not this request selected
        // them. An error replaces an earlier one.
        ZTError failed = mailbox->deleteMarkedMessages(view, account->localAccount(), true, removed);
        if (failed != nullptr) asked.error = failed;
    }
}

// Takes the first entry in view order that is in state 0 and not seen. The UID is copied out under
// the lock, and the jump is built after the lock is released.
VMutableData* VWebMailbox::unreadJump(bool& found)
{
    VMailboxMessageID unread;
    {
        ZBSharedHold<VMailbox> shared(*mailbox);
        for (const messageView& entry : view->entries)
            if (entry.state == 0 && !entry.flags.get(flagSeen)) {
                unread = entry.uid;
                break;
            }
    }
    found = !unread.isEmpty();
    if (!found) return nullptr;
    ZBRef<VMutableData> jump = ZBRef<VMutableData>::adopt(session.getHTMLPrototype("UnreadJump"));
    if (!jump) return nullptr;
    jump->substituteNumber(int(unread.numericValue()), 'I');
    jump->substituteStringWithURLEscapes(name.c_str(), 'O');
    return jump.pass();
}

VMutableData* VWebMailbox::fillPage(VWebSettings& request, const PageRequest& asked)
{
    const VWebSession::Viewer& viewer = session.viewer();
    ZBRef<VMutableData> page = ZBRef<VMutableData>::adopt(session.getHTMLPrototype("Mailbox"));
    if (!page) return nullptr;
    // The two portions get opposite conditions, so one of them stays in the page and the other
    // goes.
    page->deleteHTMLportion('Y', asked.markMode);
    page->deleteHTMLportion('y', !asked.markMode);
    // getViewerColumns also writes the preferred sorting and page size. They go into scratch,
    // because viewParms holds what the user has since chosen in this session and must not be reset
    // on each page.
    VWebMailboxViewParms scratch;
    ZBRef<ZTArray> columns = ZBRef<ZTArray>::adopt(getViewerColumns(session, scratch));
    page->substituteNumber(viewer.refreshSeconds, 'H');
    const mailboxWebStrings cells{session.getHTMLCString("MailboxViewRegularElem"),
                                  session.getHTMLCString("MailboxViewHilitedElem"),
                                  session.getHTMLCString("MailboxViewRegularHeader"),
                                  session.getHTMLCString("MailboxViewHilitedHeader")};
    const char* utf8Mode = viewer.utf8Mode != nullptr ? viewer.utf8Mode : "";
    const bool utf8 = utf8Mode != VWebSession::tUTF8Modes[0];
    // An empty charset becomes null, leaving one value that means none.
    const char* charset = viewer.charset != nullptr && viewer.charset[0] != 0 ? viewer.charset : nullptr;
    webBrowseMailbox(request, *page,
                     {.mailbox = mailbox.get(), .view = view, .columns = columns.get(), .session = true,
                      .parms = viewParms, .modifiers = viewModifiers, .messageLink = "/Session/^#/Message/^O/^0.html",
                      .cells = cells, .utf8 = utf8, .charset = charset, .showRecipient = asked.showRecipient});
    // The link template above also holds ^O, so this substitution comes after the rows are
    // written. Links need the stored name with URL escapes, while 'Q' below gets the decoded name
    // for reading, with HTML escapes.
    page->substituteStringWithURLEscapes(name.c_str(), 'O');
    std::string shown = session.decodeMailboxName(name.c_str(), session.pageCharset());
    page->substituteStringWithHTMLEscapes(shown.c_str(), 'Q');
    if (const VMutableData* menu = session.mailboxesMenu()) {
        page->substituteData(*menu, 'B');
    } else {
        // Without a menu the mark is still replaced, by nothing, so it does not show in the page.
        page->substituteString(nullptr, 'B');
    }
    VWebSession::substituteResult(*page, request, asked.error, asked.success);
    return page.pass();
}
