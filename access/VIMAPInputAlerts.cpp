// IMAP sessions: the account's pending alerts, after a login and at NOOP and CHECK.

// system
#include <string>

// this folder
#include "access/VIMAPInput.h"
#include "access/VIMAPMailStore.h"
#include "access/VReplyText.h"

void VIMAPInput::checkAlerts()
{
    VIMAPMailStore* store = VIMAPMailStore::installed();
    if (account == nullptr || store == nullptr || writeFailed) return;
    unsigned int seen = lastAlert;
    bool shown = false;
    std::string text;
    // Each call moves past the alert it gave; the bound only guards against a store that
    // would not.
    for (int i = 0; i < 1000 && !writeFailed && store->nextAlert(*account, seen, text); i++) {
        // One response line of TEXT-CHARs: no line end and no 8-bit byte, since the session
        // has not been told, nor could be, in what charset an administrator typed the text.
        // A response text holds at least one character: an empty alert is passed over unsent.
        if (!text.empty()) sendResponse(tOK, nullptr, ("[ALERT] " + ASCIIReplyText(text.c_str())).c_str());
        shown = true;
    }
    if (shown && !writeFailed) {
        lastAlert = seen;
        store->confirmAlert(*account, seen);
    }
}
