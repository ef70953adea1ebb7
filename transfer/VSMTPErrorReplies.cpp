// The table of SMTP error replies.

// kernel
#include "kernel/VDNR.h"
#include "kernel/VStreamLogin.h"

// accounts
#include "accounts/VAccount.h"

// this folder
#include "transfer/VSMTPErrorReplies.h"

namespace {

struct Row {
    SMTPErrorStep step;
    ZTError error;      // null: every other error of the step
    bool proxied;       // the login path's "open it on another server" error instead
    int code;
    const char* lead;   // a fixed text before the error's, which becomes the extra text
    const char* none;   // the text when there is no error object at all
};

// Per step, the errors it tells apart first and then its reply for every other.
const Row rows[] = {
    {SMTPErrorStep::authAccess, nullptr, false, 532, nullptr, nullptr},
    {SMTPErrorStep::authentication, nullptr, true, 435, nullptr, nullptr},
    {SMTPErrorStep::authentication, nullptr, false, 535, "authentication failed:", nullptr},
    {SMTPErrorStep::target, nullptr, true, 400, nullptr, nullptr},
    {SMTPErrorStep::target, nullptr, false, 500, nullptr, nullptr},
    {SMTPErrorStep::store, nullptr, false, 500, nullptr, nullptr},
    {SMTPErrorStep::startTLS, nullptr, false, 454, nullptr, nullptr},
    {SMTPErrorStep::returnPathRoute, nullptr, false, 573, nullptr, nullptr},
    {SMTPErrorStep::returnPathLookup, &HostUnknownError, false, 572, nullptr, nullptr},
    {SMTPErrorStep::returnPathLookup, nullptr, false, 472, nullptr, nullptr},
    {SMTPErrorStep::recipientRoute, &VAccount::AccountNotFoundError, false, 550, nullptr, nullptr},
    {SMTPErrorStep::recipientRoute, nullptr, false, 551, nullptr, nullptr},
    {SMTPErrorStep::recipientLookup, &HostUnknownError, false, 572, nullptr, nullptr},
    {SMTPErrorStep::recipientLookup, nullptr, false, 474, nullptr, nullptr},
    {SMTPErrorStep::wakeupRoute, nullptr, false, 561, nullptr, "routing failed"},
    {SMTPErrorStep::wakeupStart, nullptr, false, 430, "wakeup failed:", nullptr},
};

}  // namespace

SMTPReply SMTPErrorReply(SMTPErrorStep step, ZTError error)
{
    ZTError proxy = VStreamLogin::accountOpener().shouldProxy;
    for (const Row& row : rows) {
        if (row.step != step) continue;
        if (row.proxied ? error == nullptr || error != proxy : row.error != nullptr && row.error != error)
            continue;
        const char* said = error != nullptr ? error->cString() : row.none;
        if (row.lead != nullptr) return {row.code, row.lead, said};
        return {row.code, said, nullptr};
    }
    return {500, error != nullptr ? error->cString() : nullptr, nullptr};
}
