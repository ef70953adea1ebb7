// The SMTP session's one map from an error to the reply that carries it. Each step that
// refuses a command with an error has its reply code, a different one for the few errors the
// step tells apart, and sometimes a fixed text in front (the error's text then follows it).
// No state; any thread. No errors of its own.
#pragma once

// foundation
#include "foundation/ZTError.h"

// Where in the session an error refuses the command.
enum class SMTPErrorStep {
    authAccess,        // AUTH from an address that may not log in
    authentication,    // AUTH itself
    holderUnreachable, // AUTH relayed to the cluster server that holds the account, not reached
    target,            // TARGET opening the account
    store,             // STORE queueing the message
    messageText,       // DATA: a text read whole but not kept (a line too long, a failed write)
    submit,            // DATA: submitting the queue file
    startTLS,          // STARTTLS not possible
    returnPathRoute,   // MAIL: routing the return path
    returnPathLookup,  // MAIL: the return path's domain in the DNS
    recipientRoute,    // RCPT: routing the recipient
    recipientLookup,   // RCPT: the recipient's relay in the DNS
    etrnRoute,         // ETRN: routing the domain
    wakeupRoute,       // ATRN: routing the domain
    wakeupStart,       // ATRN: starting the delivery over this connection
};

struct SMTPReply {
    int code;
    const char* text;
    const char* extra;  // null when there is none
};

// The reply for error at step; the texts are the error's own or constants.
SMTPReply SMTPErrorReply(SMTPErrorStep step, ZTError error);
