// VWebMessage: the WebUser "Message" page of one message in a mailbox the session opened: the
// message rendered by VWebMIME with its status icons, and the actions of its form (copy, move,
// redirect, take the sender's address, flags). Made for one request under the session's lock; the mailbox takes its own locks (a
// shared hold to read, its exclusive lock inside its changes). Errors: the mailbox's and the
// account's, shown on the page.
#pragma once

// system
#include <string>

// accounts
#include "accounts/VMailbox.h"

class VAccount;
class ZTDictionary;
class VBMutableData;
class VMutableData;
class ZBMutableData;
class ZTReadableSource;
struct MIMEBodyElem;
class VWebMailbox;
class VWebSession;
class VWebSettings;
class ZTArray;

class VWebMessage {
public:
    VWebMessage(VWebMailbox& mailbox, VMailboxMessageID uid) : mailbox(mailbox), uid(uid) {}
    // The page after the actions a POST asks for; null when the message is not in the view or
    // the "Message" page is missing.
    VMutableData* retrieve(VWebSettings& request, bool post);

    // The whole message rendered (level: the frame's border, 0 on the message page, 2 for a
    // message shown inside another page); charset: the charset the renderer chose, or empty; a
    // copy, as a name the server has no table for lives in the parsed message.
    // False when the message cannot be parsed (a line saying so is rendered).
    bool retrieveContent(VBMutableData& out, int level, std::string& charset, bool utf8,
                         bool remoteImages = false, bool* imagesLeftOut = nullptr);
    // A part's body with its transfer encoding removed; false when it cannot be read.
    static bool RetrieveTextPart(const ZTReadableSource& message, const MIMEBodyElem* part,
                                 ZBMutableData& out);

    // The header fields shown above a message (retained for the caller): the "Fields"
    // preference (account, domain, server), else From and Subject.
    static ZTArray* getViewerFields(const VWebSession& session);
    // The same for an account without a session (own: its WebUser settings, may be null).
    static ZTArray* getViewerFields(const ZTDictionary* own, const VAccount* account);

private:
    // The first From address and its name into the account's address book: a word of its own
    // when added, null when there is no single sender, else the address book's error.
    [[nodiscard]] ZTError takeAddress(VAccount& account);
    // The steps of retrieve.
    struct PageRequest;
    // The message's index in the view and its flags; -1 when it is gone.
    int lookUp(messageFlags& flags) const;
    // Copy or move; jumped true with the jump back to the mailbox when the message moved away.
    VMutableData* copyOrMove(VWebSettings& request, PageRequest& asked, bool& jumped);
    void applyActions(VWebSettings& request, PageRequest& asked);
    void fillStatus(VMutableData& page, VWebSettings& request, const PageRequest& asked);
    void fillMessage(VMutableData& page, VWebSettings& request, VMailboxMessageID previous, VMailboxMessageID next);

    VWebMailbox& mailbox;
    VMailboxMessageID uid;
};
