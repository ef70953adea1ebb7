// The listserver of every domain: a plain-text request is run line by line (SUBSCRIBE,
// UNSUBSCRIBE, CONFIRM, CHECK, WHO, QUIT and their short forms) once per domain it was sent
// to, and one "Request Results" reply echoes each line with its result. The request is the
// plain part's decoded text, cut to a limit; automatic requests and those with the empty
// return path are neither run nor answered; replies to one requester are limited per period,
// so that forged requests cannot turn the listserver against a mailbox.

// system
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>

// foundation
#include "foundation/ZBAutoreleasePool.h"
#include "foundation/ZBLock.h"
#include "foundation/ZBOpened.h"
#include "foundation/ZBRef.h"
#include "foundation/ZTData.h"
#include "foundation/ZTString.h"
#include "foundation/ZTTime.h"

// mailformats
#include "mailformats/AddressPhrases.h"
#include "mailformats/MailUtils.h"
#include "mailformats/RFC822Parser.h"
#include "mailformats/TextProtocol.h"
#include "mailformats/VMIME.h"

// kernel
#include "kernel/Server.h"

// domains
#include "domains/VDomain.h"

// accounts
#include "accounts/VAccountMailboxes.h"

// queue
#include "queue/VDeliveryOutcome.h"
#include "queue/VMessage.h"
#include "queue/VQueue.h"
#include "queue/VTempFile.h"

// this folder
#include "lists/VLIST.h"
#include "lists/VListMessageText.h"
#include "lists/VListProcessor.h"
#include "lists/VMailList.h"
#include "lists/VSubscriberLine.h"

// Turns a mail to the listserver into commands and one reply. processAdminMessages filters each
// batch, has readRequestText extract the request once, and calls processAdminCommands for each
// domain among the recipients. That method writes the reply file while it runs the lines, so an
// echo stands before its result, and asks mayReply at the end whether the file may be submitted.
// The reply counts are shared by the processor threads and guarded by repliesLock; the rest of the
// state belongs to one call.
constinit const ZTConstantString VListProcessor::PlainTextRequiredError{"message should be in the plain text format"};
constinit const ZTConstantString VListProcessor::ListServerDeliveredText{"Delivered to the list server"};
constinit const ZTConstantString VListProcessor::UnknownListServerCommandError{"Unknown List Server command"};
constinit const ZTConstantString VListProcessor::ApprovalRequiredError{
    "Approval required, send directly to the subscription address"};
constinit const ZTConstantString VListProcessor::NotImplementedError{"not implemented"};
constinit const ZTConstantString VListProcessor::AutomaticRequestText{
    "an automatically generated request is not processed"};
constinit const ZTConstantString VListProcessor::ProgramRequesterText{
    "a request from a program address is not processed"};

namespace {

// Requesters remembered for the reply limit at most.
constexpr std::size_t replyMemory = 4096;

// Guards repliesSent, which mayReply reads and changes from several processor threads.
ZBLock repliesLock{"listserver replies"};
struct ReplyCount {
    // Start of the period in seconds; the period is over once the time reaches since plus 3600.
    unsigned int since;
    // Replies granted in this period, from 1 up to replyLimit.
    int count;
};
// Lower-cased requester -> replies since the start of its period (under repliesLock).
std::unordered_map<std::string, ReplyCount> repliesSent;

// Lets a unique_ptr own the parsed tree, so that each return from readRequestText frees it.
struct TreeDeleter {
    void operator()(MIMEBodyElem* tree) const { delete tree; }
};

bool isBlankOrTab(char c) { return c == ' ' || c == '\t'; }

bool hasEmptyReturnPath(const VMessage* message)
{
    // Null, empty and <> are the same to the caller: there is nobody to send an answer to.
    const char* path = message->getReturnPath();
    return path == nullptr || path[0] == 0 || std::strcmp(path, "<>") == 0;
}

std::string lowered(const char* text)
{
    // A null text gives an empty string. Just the letters A to Z change, whatever the locale, so
    // 8-bit bytes keep their value.
    std::string out(text != nullptr ? text : "");
    for (char& c : out) c = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return out;
}

// The echo of a line: its bytes up to the limit, control bytes but the tab shown as blanks.
std::string echoOf(const char* line, std::size_t length)
{
    // With the prefix and the line feed an echo is at most 3 + 254 + 1 = 258 bytes, however long
    // the line was.
    std::string out("-> ");
    for (std::size_t i = 0; i < length && i < VListProcessor::echoLineLimit; i++) {
        // The byte must be unsigned: where char is signed, 8-bit letters would be negative,
        // compare below a blank and be blanked out.
        unsigned char c = static_cast<unsigned char>(line[i]);
        out += char((c < ' ' && c != '\t') || c == 0x7F ? ' ' : c);
    }
    out += '\n';
    return out;
}

// A charset name fit for a parameter without quotes (RFC 2045 token).
bool isToken(const std::string& name)
{
    // An empty name fails, which is how a request without a charset parameter comes to use the
    // fallback name in the reply.
    if (name.empty() || name.size() > 40) return false;
    for (char c : name)
        if (static_cast<unsigned char>(c) <= ' ' || static_cast<unsigned char>(c) >= 127 ||
            std::strchr("()<>@,;:\\\"/[]?=", c) != nullptr)
            return false;
    return true;
}

// A comment line: its first byte after blanks and tabs is one of these, or it is empty.
bool isComment(const char* cursor)
{
    return *cursor == 0 || std::strchr("#*-%;\n", *cursor) != nullptr;
}

}  // namespace

// Looks one level down at most: a multipart/mixed message gives null even if its first part is
// plain text. The result points into the given tree and is valid as long as that tree.
MIMEBodyElem* VListProcessor::findPlainTextPart(MIMEBodyElem* part)
{
    if (part == nullptr) return nullptr;
    auto plain = [](const MIMEBodyElem* p) {
        // A text part without a subtype does not count as plain; the null test also keeps
        // strcasecmp from a null pointer.
        return p->type == MIMETypeText && p->subtype != nullptr && strcasecmp(p->subtype, MIMESubtypePlain) == 0;
    };
    if (plain(part)) return part;
    if (part->type == MIMETypeMultipart && part->subtype != nullptr && strcasecmp(part->subtype, "alternative") == 0)
        for (MIMEBodyElem* sub = part->subParts; sub != nullptr; sub = sub->next)
            if (plain(sub)) return sub;
    return nullptr;
}

void VListProcessor::readCommandWord(const char** cursor, char (*word)[255])
{
    // The cursor stops on the line feed and does not pass it, so asking for a further word on the
    // same line gives an empty one.
    const char* p = *cursor;
    while (isBlankOrTab(*p)) p++;
    // Counts the bytes kept, not the bytes read: of a 300-byte word the first 254 are stored,
    // while the cursor moves past all 300, so the rest is not taken for the next word.
    std::size_t n = 0;
    for (; *p != 0 && !isBlankOrTab(*p) && *p != '\n'; p++)
        if (n < sizeof *word - 1) (*word)[n++] = *p;
    (*word)[n] = 0;
    *cursor = p;
}

// Parses the message, picks the plain part, reads a bounded piece of its body, undoes the transfer
// encoding and then turns CRLF into LF. The order matters, since line ends inside encoded text
// appear only after decoding. On an error text is left empty.
ZTError VListProcessor::readRequestText(VMessage* message, std::string& text, std::string* charset)
{
    text.clear();
    ReadableQueueMessage source(message);
    std::unique_ptr<MIMEBodyElem, TreeDeleter> structure(ParseMIMEMessage(&source, nullptr));
    if (!structure) return &FailedToParseMIMEError;
    MIMEBodyElem* part = findPlainTextPart(structure.get());
    if (part == nullptr) return &PlainTextRequiredError;
    // Set as soon as the part is known; a part without the parameter gives an empty string, not a
    // value left over from the caller.
    if (charset != nullptr) charset->assign(part->charset != nullptr ? part->charset : "");
    // The offsets are unsigned, so a part that ends at or before its body start must be caught
    // here, or the difference would wrap to a huge length.
    unsigned int length = part->partEnd > part->bodyStart ? part->partEnd - part->bodyStart : 0;
    bool base64 = part->encoding == MIMEEncodingBase64;
    bool quoted = part->encoding == MIMEEncodingQuotedPrintable;
    // Encoded text is longer than what it stands for: read enough of it for the limit.
    unsigned int wanted = std::min(length, base64 || quoted ? 4 * requestTextLimit : requestTextLimit);
    ZBMutableData raw(wanted);
    // An empty body is not read at all; it gives an empty request, which is no error.
    if (wanted > 0) ZT_TRY(source.read(0, raw, part->bodyStart, wanted));
    std::string decoded;
    if (base64 || quoted) {
        // Neither encoding decodes to more bytes than it takes in, so the input's length is room
        // enough; the string is cut to the real count afterwards.
        decoded.resize(raw.length() + 1);
        unsigned int n = base64 ? DecodeBase64(raw.bytes(), raw.length(), decoded.data(), unsigned(decoded.size()))
                                : DecodeQuotedPrintable(raw.bytes(), raw.length(), decoded.data(), unsigned(decoded.size()));
        decoded.resize(n);
    } else {
        decoded.assign(raw.bytes(), raw.length());
    }
    text.reserve(std::min<std::size_t>(decoded.size(), requestTextLimit));
    // The limit counts the bytes kept. A CR is dropped just before an LF: a CR LF b CR c becomes a
    // LF b CR c.
    for (std::size_t i = 0; i < decoded.size() && text.size() < requestTextLimit; i++)
        if (!(decoded[i] == '\r' && i + 1 < decoded.size() && decoded[i + 1] == '\n')) text += decoded[i];
    // Inside a multipart the line end before the boundary belongs to the boundary: the part's
    // last line is whole.
    if (part != structure.get() && wanted == length && !text.empty() && text.back() != '\n' &&
        text.size() < requestTextLimit)
        text += '\n';
    return nullptr;
}

// Counts replies in a fixed period that starts with the requester's first reply. A refusal changes
// neither the count nor the start, so repeated requests do not prolong the wait.
bool VListProcessor::mayReply(const char* requester)
{
    unsigned int now = ZTGMTNonExactTime();
    // Lower-cased so that spellings of one address that differ in letter case share a count.
    std::string key = lowered(requester);
    ZBLockHolder hold(repliesLock);
    // Ended periods are cleared out when the table is full, and before the search below, because
    // erasing could invalidate the iterator it returns.
    if (repliesSent.size() >= replyMemory)
        std::erase_if(repliesSent, [now](const auto& entry) { return now >= entry.second.since + replyPeriod; });
    auto found = repliesSent.find(key);
    if (found == repliesSent.end()) {
        // The table is still full of running periods: a new requester gets no reply, while those
        // already in it go on being counted.
        if (repliesSent.size() >= replyMemory) return false;
        repliesSent[key] = {now, 1};
        return true;
    }
    // With since at 1000, a request at 4599 still belongs to the old period and one at 4600 opens
    // a new one. The count restarts at 0 because the lines below add this reply.
    if (now >= found->second.since + replyPeriod) found->second = {now, 0};
    if (found->second.count >= replyLimit) return false;
    found->second.count++;
    return true;
}

// Runs the lines and returns null when the request was carried out, also when the reply is held
// back by the limit. An error ends the work without a reply, but does not undo commands that
// earlier lines have already run. The requester must not be null.
ZTError VListProcessor::processAdminCommands(VDomain* domain, const std::string& request,
                                             const inactiveAddress* requester, VMessage* message,
                                             const std::string& charset)
{
    const char* address = requester->address;
    // Tested before anything is run or written, because the address goes into the reply's envelope
    // and header as well as to the lists.
    if (!SubscriberAddressIsSafe(address)) return &IncorrectEMailAddressError;
    VTempFileHolder file = VTempFile::getFresh();
    if (file == nullptr) return &VTempFile::CannotCreateTempFileError;
    AddressBuffer from;
    if (!ComposeParsedAddress(&from, false, domain->getName(), "listserver")) from[0] = 0;
    // From here on each step runs only while error is null, so the first write error skips the
    // remaining ones and is the one returned.
    ZTError error = WriteServiceEnvelope(file.get(), address);
    if (error == nullptr) error = file->writeRFCField("From", from, "List Server");
    if (error == nullptr) error = file->writeRFCField("Subject", "Request Results", nullptr);
    // The requester's 8-bit name goes out as RFC 2047 words, in the charset its request names.
    const std::string replyCharset = isToken(charset) ? charset : std::string("unknown-8bit");
    if (error == nullptr)
        error = WriteFieldWithComment(file.get(), "To", address, HeaderSafeText(requester->comment, 100).c_str(),
                                      replyCharset.c_str());
    if (error == nullptr) error = file->writeDateHeader(ZTGMTNonExactTime());
    if (error == nullptr) error = file->writeAutoMessageID("lserv-");
    if (error == nullptr)
        error = file->writeRFCField("X-ListServer", (std::string("Pelandorium Vym LIST ") + ServerVersion).c_str(), nullptr);
    // Marks the reply as automatic, the standard sign to other responders not to answer it.
    if (error == nullptr) error = file->writeRFCField("Auto-Submitted", "auto-replied", nullptr);
    if (error == nullptr && HasEightBitText(request)) {
        // The echoed lines are 8-bit text: a reply without a charset shows them garbled.
        std::string type = "text/plain; charset=" + replyCharset;
        error = file->writeRFCField("MIME-Version", "1.0", nullptr);
        if (error == nullptr) error = file->writeRFCField("Content-Type", type.c_str(), nullptr);
        if (error == nullptr) error = file->writeRFCField("Content-Transfer-Encoding", "8bit", nullptr);
    }
    // The empty line ends the header; from here on the file takes the body.
    if (error == nullptr) error = file->writeEOL();

    // Each list has its own owner, so the owner test is made per list.
    auto fromOwner = [message](VMailList* list) { return list->checkIfFromOwner(message); };
    int lines = 0;
    bool quit = false;
    for (std::size_t start = 0; error == nullptr && !quit && start < request.size();) {
        std::size_t lf = request.find('\n', start);
        // A last line without a line feed is neither echoed nor run. Text cut at the limit may end
        // in the middle of a line, and half a list name must not be taken for a whole one.
        if (lf == std::string::npos) break;
        if (lines++ == requestLineLimit) {
            std::string block = "\nEnd Of Request: only the first " + std::to_string(requestLineLimit) +
                                " lines are processed\n\n";
            error = file->writeBuffer(block.data(), unsigned(block.size()));
            break;
        }
        // The line keeps its line feed, which stops readCommandWord at the end of the line.
        std::string line = request.substr(start, lf + 1 - start);
        start = lf + 1;
        // The line feed is left out here because echoOf adds its own.
        std::string echo = echoOf(line.data(), line.size() - 1);
        error = file->writeBuffer(echo.data(), unsigned(echo.size()));
        const char* cursor = line.c_str();
        while (isBlankOrTab(*cursor)) cursor++;
        // A comment line has been echoed and gets no result. After a write error the continue
        // reaches the loop's condition, which ends the loop.
        if (error != nullptr || isComment(cursor)) continue;

        ZTError result = nullptr;
        VReportText text;
        char name[255], word[255];
        // Uses name as the branches below have filled it, so it must be read before the call. The
        // list is locked for this one call and released before the result is written.
        auto subscription = [&](const char* mode, const char* confirmation) {
            VLockedList list(VMailList::findListByName(name, nullptr, domain, VMailList::withLock, 0, false));
            if (!list) {
                result = &VMailList::UnknownMailingListError;
                return;
            }
            result = list->subscribe(address, requester->comment, true, fromOwner(list.get()), mode, confirmation, &text);
            if (result == &VMailList::SubscriptionApprovalCode) {
                result = &ApprovalRequiredError;
                // The list's text must go, because a text is shown in preference to the result and
                // would hide the approval message.
                text = nullptr;
            }
        };
        if (CheckKey(&cursor, "SUBSCRIBE") || CheckKey(&cursor, "SUB")) {
            readCommandWord(&cursor, &name);
            readCommandWord(&cursor, &word);
            // Stays in force when none of the mode words below follows on the line.
            const char* mode = VMailList::subscribeOperation;
            if (CheckKey(&cursor, "digest")) mode = VMailList::digestOperation;
            else if (CheckKey(&cursor, "index")) mode = VMailList::indexOperation;
            else if (CheckKey(&cursor, "feed")) mode = VMailList::feedOperation;
            else if (CheckKey(&cursor, "null")) mode = VMailList::nullOperation;
            subscription(mode, word);
        } else if (CheckKey(&cursor, "UNSUBSCRIBE") || CheckKey(&cursor, "UNSUB")) {
            readCommandWord(&cursor, &name);
            readCommandWord(&cursor, &word);
            subscription(VMailList::unsubscribeOperation, word);
        } else if (CheckKey(&cursor, "CONFIRM") || CheckKey(&cursor, "GETID")) {
            readCommandWord(&cursor, &name);
            // The confirmation ID is taken from the message's Subject here, not from the line,
            // which gives just the list's name.
            subscription(VMailList::confirmOperation, message->getSubject());
        } else if (CheckKey(&cursor, "CHECK") || CheckKey(&cursor, "WHICH")) {
            std::string found;
            // Asks for the domain's lists by number until there is none. The holder ends with each
            // turn, so no two lists are locked at once.
            for (int n = 0;; n++) {
                VLockedList list(VMailList::findListByName(nullptr, nullptr, domain, VMailList::withLock, n, false));
                if (!list) break;
                const char* mode = list->getSubscriptionMode(address);
                if (mode == VMailList::subscribeOperation || mode == VMailList::unsubscribeOperation) continue;
                if (!found.empty()) found += "\n";
                found += std::string("you are subscribed to the ") + list->getName() + " mailing list in the " + mode +
                         " mode";
            }
            if (found.empty()) found = "you are not subcribed to any mailing list";
            text = VReportText::made(found.c_str());
        } else if (CheckKey(&cursor, "WHO")) {
            readCommandWord(&cursor, &name);
            VLockedList list(VMailList::findListByName(name, nullptr, domain, VMailList::withLock, 0, false));
            if (!list) result = &VMailList::UnknownMailingListError;
            else result = fromOwner(list.get()) ? &NotImplementedError : &VAccountMailboxes::SystemAccessDeniedError;
        } else if (CheckKey(&cursor, "QUIT") || CheckKey(&cursor, "FINISH")) {
            text = VReportText::made("End Of Request");
            // The loop ends through its condition after this line's block is written; later lines
            // are neither echoed nor run.
            quit = true;
        } else {
            result = &UnknownListServerCommandError;
        }
        std::string shown = text ? text->cString() : result != nullptr ? result->cString() : "";
        // A command that gave neither a text nor an error leaves just its echo in the reply.
        if (!text && result == nullptr) continue;
        std::string block = "\n" + shown + "\n\n";
        error = file->writeBuffer(block.data(), unsigned(block.size()));
    }
    if (error != nullptr) return error;
    // Asked after the lines have run, so past the limit the commands still take effect and just
    // the reply is dropped. A reply that failed to be written has returned above and is not
    // counted.
    if (!mayReply(address)) {
        module->log(2, "%f: the reply to %s is not sent: %d replies within the hour", message->getID().numericValue(),
                    address, replyLimit);
        return nullptr;
    }
    return VTempFile::submit(std::move(file));
}

void VListProcessor::processAdminMessages(VHost* host)
{
    // The host's first batch is asked for anew each time, so each path below must finish its batch
    // before going on, or the loop would meet the same one again.
    for (messageBatch* batch = firstBatchOf(host); batch != nullptr; batch = firstBatchOf(host)) {
        ZBAutoreleasePool pool;
        VMessage* message = batch->message;
        unsigned int number = message->getID().numericValue();
        const inactiveAddress* from = message->findInactive("From", 0);
        if (message->autoGenerated || hasEmptyReturnPath(message)) {
            // Never answered, not even by a failure report.
            module->log(2, "%f from '%s': an automatically generated request is not processed", number,
                        from != nullptr ? from->address : "");
            // The flags are cleared before done, which finishes the addresses with their options
            // as they stand.
            for (VAddress* address = batch->first; address != nullptr; address = address->nextInBatch)
                address->options.failure = false;
            batch->done(resultFailed, &AutomaticRequestText);
            continue;
        }
        if (from == nullptr) {
            batch->done(resultFailed, &NoFromAddressError);
            continue;
        }
        if (isProgramRequester(message, from->address)) {
            // Not answered either: the reply would go to the program.
            module->log(2, "%f from '%s': a request from a program address is not processed", number, from->address);
            for (VAddress* address = batch->first; address != nullptr; address = address->nextInBatch)
                address->options.failure = false;
            batch->done(resultFailed, &ProgramRequesterText);
            continue;
        }
        std::string request, charset;
        // Read once for the batch: the same text is run for each domain it was addressed to.
        if (ZTError error = readRequestText(message, request, &charset)) {
            batch->done(resultFailed, error);
            continue;
        }
        while (VAddress* address = batch->first) {
            // The part routing wrote is the domain's name; an address that no longer routes
            // here (its domain is gone) names no domain.
            char part[255];
            // Set beforehand for the case where routing fails and openDomain is not called to give
            // a reason.
            ZTError error = &VDomain::UnknownDomainNameError;
            // The domain stays open until the end of this turn, while its commands run and its
            // addresses are finished.
            ZBOpened<VDomain> domain(routedPart(address, host, &part) ? VDomain::openDomain(part, error) : nullptr);
            const ZTString* text = nullptr;
            VDeliveryOutcome code = resultFailed;
            if (!domain) {
                text = error != nullptr ? error : &VDomain::UnknownDomainNameError;
            } else if (ZTError failed = processAdminCommands(domain.get(), request, from, message, charset)) {
                text = failed;
            } else {
                code = resultDelivered;
                text = &ListServerDeliveredText;
            }
            // The same domain's other listserver addresses of the batch get the one reply.
            for (VAddress* other = batch->first; other != nullptr;) {
                // Read first, as doneAddress takes other off the list.
                VAddress* following = other->nextInBatch;
                char otherPart[255];
                if (other == address ||
                    (domain && routedPart(other, host, &otherPart) && strcasecmp(otherPart, part) == 0))
                {
                    batch->doneAddress(other, code, VReportText::retaining(text));
                }
                other = following;
            }
        }
        // The loop above has emptied the batch; this closes it so that the next one can come
        // first.
        batch->done(resultDelivered, nullptr);
    }
}
