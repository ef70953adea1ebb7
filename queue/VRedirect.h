// New queue messages made out of existing ones: redirected, forwarded and mirrored copies,
// copies for a group of members, replies and reactions, recipient lines from address lists,
// and piping a message into a program. Free functions, each building one queue file on the
// caller's thread and submitting it; nothing is kept between calls and nothing is logged.
// Errors: RedirectCannotCreateTempFileError, RedirectAddressListSyntaxError,
// RedirectNoReplyAddressError, RedirectLoopError, TaskTimedOutError, and those of the queue
// file and the task.
#pragma once

// foundation
#include "foundation/ZTError.h"

// this folder
#include "queue/Envelope.h"
#include "queue/VTempFile.h"

class ZBArray;
class ZBData;
class ZBMutableData;
class ZTReadableSource;
class ZTString;
class VAccount;
class VMessage;

extern const char tRedirectOperation[];    // "Redirect"
extern const char tForwardOperation[];     // "Forward"
extern const char tMirrorOperation[];      // "Mirror"
extern const char tReplyOperation[];       // "Reply"
extern const char tReplyToAllOperation[];  // "ReplyAll"
extern const char tReactOperation[];       // "React"

extern const ZTConstantString RedirectCannotCreateTempFileError;  // "failed to create a temp file"
extern const ZTConstantString RedirectAddressListSyntaxError;     // "syntax error in the address list"
extern const ZTConstantString RedirectNoReplyAddressError;        // "message does not have a reply address"
// A copy by rules of a message the same rules already sent on (a forwarding loop).
extern const ZTConstantString RedirectLoopError;  // "these rules already sent this message on"
extern const ZTConstantString TaskTimedOutError;                  // "external processing timed-out"
// The program asked to be tried again later (exit status 75).
extern const ZTConstantString TaskAskedToRetryError;  // "external processing asked to try again later"

// One recipient line per address of the list (listEnd null: up to the NUL or first LF);
// options null: failure-only flags; excluded: an address (compared without case) left out;
// header: the "To"-style field the addresses are echoed into, folded before column 71;
// skipped: addresses for which it answers true are left out as well; most above 0: the list
// ends once that many lines are written.
[[nodiscard]] ZTError PutRoutesInTempFile(VTempFile* file, const char* list, const char* listEnd,
                                          char routeBuffer[254], const char* defaultDomain, int* count,
                                          const addressOptions* options, const char* excluded,
                                          ZBMutableData* header, bool (*skipped)(const char*) = nullptr,
                                          int most = 0);

// A copy of the source message (header and body) to the list. message: the queued message
// (rules), else null; account: on whose behalf, or null; byRules: made by rules. A copy made
// from a queued message never has more trust than that message.
[[nodiscard]] ZTError RedirectMessage(VAccount* account, const char* list, const char* listEnd,
                                      const char* operation, const ZTReadableSource* source,
                                      VMessage* message, const ZBData* addedHeaders, bool byRules,
                                      VMessageID* newID);

// A copy of the queued message for each member address.
[[nodiscard]] ZTError SendMessageToGroup(const ZBArray* addresses, VMessage* message,
                                         const addressOptions* options, const char* groupAddress,
                                         const char* comment, bool setReplyTo, VMessageID* newID);

// A reply ("Reply", "ReplyAll") or reaction ("React") built from text and the received
// message's header (continuation lines joined). Replies have the empty return path and the
// field "Auto-Submitted" (auto-replied; reactions auto-generated).
// fromOutsider: the received message came from a sender who may not write a program address
// (one routed to PIPE without an alias), so the answer goes to none either; and a "Reply"
// answers only the first address it names, so that one message draws one answer.
[[nodiscard]] ZTError ReactWithMessage(VAccount* account, const ZBData* header, const char* text,
                                       const char* operation, VMessageID* newID, bool fromOutsider = false);

// Runs the command line (literal words, no shell) with the source on its standard input and
// up to about 4096 bytes of each output collected (either buffer may be null). userName null:
// the server's own user; "" likewise. The environment holds only PATH. The program starts in
// folder (the program folder: a user's home, such as nobody's "/nonexistent", may not exist).
// exitStatus (optional) receives the program's exit status, -1 when it did not end by itself.
[[nodiscard]] ZTError SendingMessageToTask(const ZTString* command, const ZTReadableSource* source,
                                           ZBMutableData* output, ZBMutableData* errors, int timeOut,
                                           const char* userName, const char* folder,
                                           int* exitStatus = nullptr);

// The MAILER-DAEMON address of the main domain, in angle brackets (a 255-byte buffer).
void MailerDaemonAddress(char (*buffer)[255]);
