// VWebMailbox: a mailbox a WebUser session opened: the open mailbox, the session's view of it
// and the listing state (sort, direction, page size, filter, search, first row) kept from one
// page to the next; and the mailbox page with its actions (forward, redirect, copy, move,
// delete through the Trash, flags, purge, next unread). Retained by its session's list of open
// mailboxes and used under the session's lock; the mailbox locks itself (shared for the view,
// exclusive inside its changes). Errors: VMailbox::FailedToParseMailboxError, the account's.
#pragma once

// system
#include <string>

// foundation
#include "foundation/ZBOpened.h"
#include "foundation/ZTError.h"
#include "foundation/ZTObject.h"

// accounts
#include "accounts/VMailbox.h"

// this folder
#include "webuser/VWebMailboxBrowse.h"

class VAccount;
class VMessageID;
class VSettings;
class ZTDictionary;
class VWebSession;
class VWebSettings;

class VWebMailbox : public ZTObject {
public:
    static const ZTConstantString ID;  // "VWebMailbox"

    // Opens the named mailbox (stored form) for reading and makes a view of it; without a view
    // (hasView false) error tells why.
    VWebMailbox(VWebSession& session, const char* name, ZTError& error);
    ~VWebMailbox() override;
    const ZTString* classID() const override;

    bool hasView() const { return view != nullptr; }
    VWebSession& getSession() const { return session; }
    const char* getName() const { return name.c_str(); }
    VMailbox* getMailbox() const { return mailbox.get(); }
    mailboxView* getView() const { return view; }
    // Brings the view up to date (arrivals merged, removed entries dropped); the number of
    // recent messages into *recent when given.
    void updateView(int* recent);
    // The mailbox page after the actions a POST asks for; null when "Mailbox" (or, for the
    // next-unread jump, "UnreadJump") is missing.
    VMutableData* retrieve(VWebSettings& request, bool post);

    // The column list (retained for the caller) and the listing parameters from the
    // preferences: the account's own, else its domain's defaults, else the server-wide ones.
    static ZTArray* getViewerColumns(const VWebSession& session, VWebMailboxViewParms& parms);
    // The same for an account without a session (own: its WebUser settings, may be null).
    static ZTArray* getViewerColumns(const ZTDictionary* own, const VAccount* account, VWebMailboxViewParms& parms);

    unsigned int lastUse = 0;
    VWebMailboxViewParms viewParms;
    VWebMailboxViewModifiers viewModifiers;

    // Sends the message uid of box on to addresses (operation: forward or redirect), queued
    // under *queued; one removed meanwhile by another client is "some messages have been
    // deleted", never a copy with no text.
    [[nodiscard]] static ZTError redirectMessage(VAccount* account, VMailbox* box, VMailboxMessageID uid,
                                                 const char* addresses, const char* operation, VMessageID* queued);

    // Removes exactly the selected entries (marked in the view), never other clients'
    // deleted-flagged messages.
    [[nodiscard]] ZTError removeSelected(const VMailboxMessageID* selection);

private:
    // The steps of retrieve: the actions, each on the selected messages, then the page.
    struct PageRequest;
    void forwardSelected(VWebSettings& request, PageRequest& asked);
    void copySelected(VWebSettings& request, PageRequest& asked);
    void trashSelected(VWebSettings& request, PageRequest& asked);
    void flagSelected(VWebSettings& request, PageRequest& asked);
    // The jump to the first unread message; found false when none is unread.
    VMutableData* unreadJump(bool& found);
    VMutableData* fillPage(VWebSettings& request, const PageRequest& asked);

    VWebSession& session;
    ZBOpened<VMailbox> mailbox;
    mailboxView* view = nullptr;
    std::string name;
};
