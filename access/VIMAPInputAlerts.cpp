// IMAP sessions: the account's pending alerts, after a login and at NOOP and CHECK.

// system
#include <string>

// this folder
#include "access/VIMAPInput.h"
#include "access/VIMAPMailStore.h"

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
        // One response line: line ends or other control bytes in a stored text are blanks.
        for (char& c : text)
            if ((unsigned char)c < 0x20 || c == 0x7f) c = ' ';
        // A response text holds at least one character: an empty alert is passed over unsent.
        if (!text.empty()) sendResponse(tOK, nullptr, ("[ALERT] " + text).c_str());
        shown = true;
    }
    if (shown && !writeFailed) {
        lastAlert = seen;
        store->confirmAlert(*account, seen);
    }
}
