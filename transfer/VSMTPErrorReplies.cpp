// The table of SMTP error replies.

// system
#include <cerrno>

// foundation
#include "foundation/ZTUnixError.h"

// mailformats
#include "mailformats/VRFCReader.h"

// kernel
#include "kernel/VDNR.h"
#include "kernel/VStreamLogin.h"

// accounts
#include "accounts/VAccount.h"
#include "accounts/VAccountLocal.h"

// queue
#include "queue/VLocal.h"

// this folder
#include "transfer/VSMTPErrorReplies.h"
#include "transfer/VSMTPInput.h"
#include "transfer/VSMTPOutput.h"

namespace {

struct Row {
    SMTPErrorStep step;
    ZTError error;      // null: every other error of the step
    bool proxied;       // the login path's "open it on another server" error instead
    int code;
    const char* lead;   // a fixed text before the error's, which becomes the extra text
    const char* none;   // the text when there is no error object at all
    const char* tail = nullptr;  // a fixed text after the error's
};

// A full disk or file system quota is a temporary failure of the server, never of the message.
const ZTError diskFull = ZTUnixError(ENOSPC);
const ZTError quotaFull = ZTUnixError(EDQUOT);
static_assert(RFCReader::maxLineLength == 32768, "the line limit named in the reply");

// Per step, the errors it tells apart first and then its reply for every other.
const Row rows[] = {
    {SMTPErrorStep::authAccess, nullptr, false, 532, nullptr, nullptr},
    {SMTPErrorStep::authentication, nullptr, true, 435, nullptr, nullptr},
    // RFC 4954: a cancelled exchange is 501, a method the server lacks 504.
    {SMTPErrorStep::authentication, &SASLInterruptedError, false, 501, "authentication failed:", nullptr},
    {SMTPErrorStep::authentication, &VSMTPInput::NotBase64Error, false, 501, "authentication failed:",
     nullptr},
    {SMTPErrorStep::authentication, &VSMTPInput::InitialResponseError, false, 501, "authentication failed:",
     nullptr},
    {SMTPErrorStep::authentication, &SASLMethodNotSupportedError, false, 504, "authentication failed:",
     nullptr},
    // An account whose files could not be read now is the server's failure: 454 asks again later.
    {SMTPErrorStep::authentication, &VAccountLocal::FailedToReadSettingsError, false, 454,
     "authentication failed:", nullptr},
    {SMTPErrorStep::authentication, &VAccountLocal::FailedToReadInfoError, false, 454,
     "authentication failed:", nullptr},
    {SMTPErrorStep::authentication, &DirectoryUnreadableError, false, 454, "authentication failed:", nullptr},
    {SMTPErrorStep::authentication, nullptr, false, 535, "authentication failed:", nullptr},
    // The password was never tried: the client asks again later rather than for another one.
    {SMTPErrorStep::holderUnreachable, nullptr, false, 454, "authentication failed:", nullptr},
    {SMTPErrorStep::target, nullptr, true, 400, nullptr, nullptr},
    {SMTPErrorStep::target, nullptr, false, 500, nullptr, nullptr},
    {SMTPErrorStep::store, diskFull, false, 452, "insufficient system storage:", nullptr},
    {SMTPErrorStep::store, quotaFull, false, 452, "insufficient system storage:", nullptr},
    {SMTPErrorStep::store, nullptr, false, 500, nullptr, nullptr},
    {SMTPErrorStep::messageText, &MessageLineTooLongError, false, 552, nullptr, nullptr,
     "(lines are limited to 32768 bytes)"},
    {SMTPErrorStep::messageText, diskFull, false, 452, "insufficient system storage:", nullptr},
    {SMTPErrorStep::messageText, quotaFull, false, 452, "insufficient system storage:", nullptr},
    {SMTPErrorStep::messageText, nullptr, false, 451, "failed to store the message:", nullptr},
    {SMTPErrorStep::submit, diskFull, false, 452, "failed to submit:", nullptr},
    {SMTPErrorStep::submit, quotaFull, false, 452, "failed to submit:", nullptr},
    {SMTPErrorStep::submit, nullptr, false, 451, "failed to submit:", nullptr},
    {SMTPErrorStep::startTLS, nullptr, false, 454, nullptr, nullptr},
    // The domain's accounts cannot be looked up now: asked again later, never refused.
    {SMTPErrorStep::returnPathRoute, &DirectoryUnreadableError, false, 451, nullptr, nullptr},
    {SMTPErrorStep::returnPathRoute, nullptr, false, 573, nullptr, nullptr},
    {SMTPErrorStep::returnPathLookup, &HostUnknownError, false, 572, nullptr, nullptr},
    {SMTPErrorStep::returnPathLookup, nullptr, false, 472, nullptr, nullptr},
    {SMTPErrorStep::recipientRoute, &VAccount::AccountNotFoundError, false, 550, nullptr, nullptr},
    {SMTPErrorStep::recipientRoute, &DirectoryUnreadableError, false, 451, nullptr, nullptr},
    {SMTPErrorStep::recipientRoute, nullptr, false, 551, nullptr, nullptr},
    {SMTPErrorStep::recipientLookup, &HostUnknownError, false, 572, nullptr, nullptr},
    {SMTPErrorStep::recipientLookup, nullptr, false, 474, nullptr, nullptr},
    // RFC 1985: "unable to queue messages for node".
    {SMTPErrorStep::etrnRoute, nullptr, false, 458, nullptr, "routing failed"},
    {SMTPErrorStep::wakeupRoute, nullptr, false, 561, nullptr, "routing failed"},
    // RFC 2645: 453 tells an ATRN client there is no mail, which it takes as no failure.
    {SMTPErrorStep::wakeupStart, &VSMTPOutput::EmptyQueueError, false, 453, "wakeup failed:", nullptr},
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
        return {row.code, said, row.tail};
    }
    return {500, error != nullptr ? error->cString() : nullptr, nullptr};
}
