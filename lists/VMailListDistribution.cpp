// Distribution: the queue file of a distribution (its envelope of selected subscribers and the
// list's header fields), the feed copy of a posting, the new Cc field, and storing messages
// in the archive and the owner's list mailboxes.

// system
#include <strings.h>

#include <atomic>
#include <cstring>
#include <string>

// foundation
#include "foundation/ZTArray.h"
#include "foundation/ZTData.h"
#include "foundation/ZTString.h"
#include "foundation/ZTTime.h"

// mailformats
#include "mailformats/RFC822Parser.h"
#include "mailformats/TabbedFields.h"

// kernel
#include "kernel/Server.h"
#include "kernel/VListener.h"
#include "kernel/VModule.h"
#include "kernel/VSettings.h"

// domains
#include "domains/VDomain.h"

// accounts
#include "accounts/VAccountLocal.h"

// queue
#include "queue/VDeliveryOutcome.h"
#include "queue/VMessage.h"
#include "queue/VRouter.h"
#include "queue/VTempFile.h"

// this folder
#include "lists/VLIST.h"
#include "lists/VListMessageText.h"
#include "lists/VMailList.h"
#include "lists/VSubscriberLine.h"

namespace {

// A one-shot switch shared by the whole process: failNextDistributionForTesting sets it, and the
// next distributePosting that has copied its posting without error takes it with exchange(false).
// Two distributions running at once can therefore not both fail on one request.
std::atomic<bool> failDistribution{false};

// distributePosting returns the address of this text as its error, so it has to live as long as
// the program. With constinit it is also ready before other globals run their constructors.
constinit const ZTConstantString InjectedWriteError{"failed to write the distribution file"};

// The first plain WebUser port, else the first secure one ("s"), else none.
bool webUserPort(unsigned short& port, bool& secure)
{
    VModule* http = VModule::findModuleByName("HTTP");
    char name[] = "WebUser";
    VListener* listener = http != nullptr ? http->getListener(name) : nullptr;
    if (listener == nullptr) return false;
    // Port 0 stands for "no such port". With no plain port and a secure one on 9100 the result is
    // port 9100 and secure true. With neither, the function returns false but leaves secure true,
    // so callers look at the result first.
    port = listener->getFirstPort(false);
    secure = port == 0;
    if (secure) port = listener->getFirstPort(true);
    return port != 0;
}

std::string lowered(const char* text)
{
    std::string out(text != nullptr ? text : "");
    // Converts ASCII letters by hand rather than with tolower, so the result does not depend on
    // the locale and bytes above 127 stay as they are.
    for (char& c : out) c = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return out;
}

}  // namespace

void VMailList::failNextDistributionForTesting() { failDistribution = true; }

std::string VMailList::listIdValue() const
{
    return "<" + name + "." + (domain != nullptr ? domain->getName() : "") + ">";
}

// Gathers the list's options into the rules that CopyPosting works by. The feed flag separates the
// two uses: header and trailer texts and the Reply-To rule apply to a feed copy, the plain digest
// rule to the other one.
VPostingCopyRules VMailList::copyRules(bool feed) const
{
    VPostingCopyRules rules;
    rules.feed = feed;
    rules.charset = options.charset;
    const char* prefix = textOption(&keyFeedSubjectPrefix);
    // OneHeaderLine comes before the cut, so the 39 bytes are counted on the text that goes into
    // the Subject.
    rules.subjectPrefix = OneHeaderLine(prefix != nullptr ? prefix : "").substr(0, 39);
    rules.prefixMode = options.feedPrefixMode;
    if (feed) {
        rules.header = composeHeaderTrailer(textOption(&keyFeedHeader));
        rules.trailer = composeHeaderTrailer(textOption(&keyFeedTrailer));
    }
    // The extra field names are kept in lower case and cut to 49 bytes. A list without settings,
    // or without this array, adds none.
    if (ZTArray* fields = settings != nullptr ? settings->arrayForKey(&keySupplFields) : nullptr)
        for (int i = 0; i < fields->count(); i++)
            if (const char* field = fields->cStringAtIndex(i)) rules.supplFields.push_back(lowered(field).substr(0, 49));
    rules.keepToAndCc = options.keepToAndCc;
    rules.listReplyTo = feed && options.reply == tToList;
    rules.plainDigest = !feed && options.digestFormat == tPlainTextDigest;
    // The callback holds a plain pointer to this list, so the rules must not be used after the
    // list is gone. The cast is needed because addCcAddresses is not const while this method is.
    VMailList* self = const_cast<VMailList*>(this);
    rules.writeCc = [self](const std::string& values, VTempFile* file) { return self->addCcAddresses(values, file); };
    return rules;
}

// Builds the file up to the point where a posting can be copied in: envelope, empty line, then the
// list's own header fields. Callers must tell three results apart: an error, with no file and a
// zero count; no error and no file, when nobody is to receive this mode; or a file with the number
// of recipients in count. The mode is compared as a pointer, so pass the operation constants and
// not equal text.
ZTError VMailList::createDistributionFile(const char* mode, VTempFileHolder* file, int* count)
{
    *file = nullptr;
    *count = 0;
    ZT_TRY(loadSubscription());
    VTempFileHolder fresh = VTempFile::getFresh();
    if (fresh == nullptr) return &VTempFile::CannotCreateTempFileError;
    const char* domainName = domain != nullptr ? domain->getName() : "";
    std::string reportPath = reportReturnPath(ZTGMTNonExactTime());
    static const addressOptions noFlags{false, false, false, false};
    static const addressOptions onFailure{false, true, false, false};
    static const bool headersOnly = false;
    ZTError error = fresh->writeEnvelope(false, reportPath.c_str(), &noFlags, nullptr);
    if (error == nullptr) error = fresh->writeEnvelopeOptions('L', &headersOnly, nullptr);

    unsigned int now = ZTGMTNonExactTime();
    int lines = 0;
    const std::string& text = subscribers.text();
    // Walks the subscriber text line by line. A last piece without a line feed is not taken as a
    // line, and the first failed write ends the walk.
    for (std::size_t start = 0; error == nullptr && start < text.size();) {
        std::size_t lf = text.find('\n', start);
        if (lf == std::string::npos) break;
        const char* line = text.data() + start;
        start = lf + 1;
        lines++;
        const char* lineMode = SubscriberModeWord(FindConstTabbedField(line, subscriberMode));
        // The feed normally takes lines in feed mode. When options.store is off, digest and index
        // subscribers are served by the feed copy as well.
        bool wanted = lineMode == mode ||
                      (mode == feedOperation && !options.store && (lineMode == digestOperation || lineMode == indexOperation));
        if (!wanted) continue;
        // Subscribers with bounces are passed over: with tillConfirmed for as long as the count is
        // not zero, otherwise for coolOffPeriod seconds. With a last bounce at 1000 and a period
        // of 600, a posting at 1599 skips the address and one at 1600 reaches it. The sum is made
        // in 64 bits so that it cannot wrap to a small time.
        if (GetSubscriberNumber(line, subscriberBounces) != 0 &&
            (options.tillConfirmed ||
             uint64_t(now) < uint64_t(GetSubscriberTime(line, subscriberLastBounce)) + unsigned(options.coolOffPeriod)))
            continue;
        // The address runs up to the first tab. An empty address is skipped, and so is one of more
        // than 252 bytes, whose tab lies outside the range searched. A tab found beyond this
        // line's end belongs to a later line and does not count.
        const char* tab = static_cast<const char*>(std::memchr(line, '\t', 253));
        if (tab == nullptr || tab == line || tab > text.data() + lf) continue;
        std::string address(line, std::size_t(tab - line));
        if (!SubscriberAddressIsSafe(address.c_str())) continue;
        error = fresh->writeEnvelope(true, ("<" + address + ">").c_str(), &onFailure, nullptr);
        if (error == nullptr) (*count)++;
    }
    subscriberCount = lines;
    // With no recipient the temp file is dropped here and the caller's pointer stays null, which
    // distributePosting reads as "nothing to do" and not as a failure.
    if (error == nullptr && *count == 0) return nullptr;
    // The empty line ends the envelope; what is written from here on is the message header.
    if (error == nullptr) error = fresh->writeEOL();

    AddressBuffer listAddress;
    if (!ComposeParsedAddress(&listAddress, false, domainName, name.c_str())) listAddress[0] = 0;
    const char* realName = options.realName;
    std::string server = std::string("Pelandorium Vym LIST ") + ServerVersion;
    if (server.size() > 99) server.resize(99);
    if (error == nullptr) error = fresh->writeRFCField("X-ListServer", server.c_str(), nullptr);
    const char* charset = options.charset;
    if (error == nullptr) error = WriteFieldWithComment(fresh.get(), "List-Id", listIdValue().c_str(), realName, charset);
    if (error == nullptr)
        error = fresh->writeRFCField("List-Unsubscribe", ("<mailto:" + name + "-off@" + domainName + ">").c_str(), nullptr);
    unsigned short port = 0;
    bool secure = false;
    // The archive link is offered when someone may browse the list and a WebUser port is open;
    // otherwise the field is left out, and that is no error.
    if (error == nullptr && options.browse != tNobody && webUserPort(port, secure)) {
        std::string url = std::string("<http") + (secure ? "s" : "") + "://" + domainName + ":" + std::to_string(port) +
                          "/Lists/" + name + "/List.html>";
        if (url.size() > 99) url.resize(99);
        error = fresh->writeRFCField("List-Archive", url.c_str(), nullptr);
    }
    if (error == nullptr) error = fresh->writeAutoMessageID("list-");
    // Replies are directed to the list just in feed copies with that option. From is written for
    // the other modes, where the list itself is the author; a feed copy gets none here.
    if (error == nullptr && mode == feedOperation && options.reply == tToList)
        error = WriteFieldWithComment(fresh.get(), "Reply-To", listAddress, realName, charset);
    if (error == nullptr && mode != feedOperation) error = WriteFieldWithComment(fresh.get(), "From", listAddress, realName, charset);
    if (error == nullptr) error = WriteFieldWithComment(fresh.get(), "Sender", listAddress, realName, charset);
    if (error == nullptr) error = WriteFieldWithComment(fresh.get(), "To", listAddress, realName, charset);
    if (error == nullptr) error = fresh->writeRFCField("Precedence", "list", nullptr);
    // The count may already have grown while the envelope was written. It is put back to zero so
    // that a failure does not report recipients.
    if (error != nullptr) {
        *count = 0;
        return error;
    }
    *file = std::move(fresh);
    return nullptr;
}

ZTError VMailList::copyMessage(const ZTReadableSource* source, VTempFile* file, const MIMEBodyElem* structure,
                               bool feed)
{
    return CopyPosting(copyRules(feed), *source, file, structure);
}

// Writes one folded Cc field from the collected address texts. Addresses that cannot be parsed or
// routed are left out, and when none remains nothing is written, so no empty Cc appears. Each
// address that stays goes through OneHeaderLine first.
ZTError VMailList::addCcAddresses(const std::string& text, VTempFile* file)
{
    char fullName[254];
    getFullName(&fullName);
    std::string field;
    // The column starts after the four characters of "Cc: ".
    std::size_t column = 4;
    for (const char* cursor = text.c_str(); cursor != nullptr && *cursor != 0;) {
        while (*cursor == ',' || *cursor == ' ' || *cursor == '\t') cursor++;
        if (*cursor == 0) break;
        AddressBuffer address, comment;
        const char* next = ParseEmailAddress(cursor, &address, nullptr, &comment, nullptr, true);
        if (next == nullptr || next == cursor) {
            // Skip what cannot be read up to the next separator.
            const char* comma = std::strchr(cursor, ',');
            if (comma == nullptr) break;
            cursor = comma + 1;
            continue;
        }
        cursor = next;
        char host[255], user[255];
        VModule* module = nullptr;
        if (VRouter::isRouterError(VRouter::routeAddress(address, &host, &user, module, nullptr)) || module == nullptr)
            continue;
        // An address that routes back to this list's own submission is dropped:
        // createDistributionFile already names the list in To.
        if (module == VLIST::theListModule && strcasecmp(user, "submit") == 0 && strcasecmp(host, fullName) == 0)
            continue;
        std::string entry = OneHeaderLine(address);
        // A comment with parentheses or a backslash would upset the "(...)" around it, so it is
        // left out while the address itself stays.
        bool plainComment = comment[0] != 0 && std::strpbrk(comment, "()\\") == nullptr;
        if (plainComment) entry += " (" + OneHeaderLine(comment) + ")";
        if (!field.empty()) {
            field += ",";
            column++;
            // Folds before an entry that would pass column 76. At column 51 after the comma, a
            // 30-character entry would end at 82 with its space, so it moves to a new line, whose
            // leading space marks it as a continuation, and ends at column 31.
            if (column + entry.size() + 1 > 76) {
                field += "\n";
                column = 0;
            }
            field += " ";
            column++;
        }
        field += entry;
        column += entry.size();
    }
    if (field.empty()) return nullptr;
    ZT_TRY(file->writeString("Cc: "));
    ZT_TRY(file->writeString(field.c_str()));
    return file->writeEOL();
}

// Sends one posting to the feed subscribers as a new queue message. A null result means that it
// was submitted or that nobody receives the feed; otherwise the result is the error text.
VReportText VMailList::distributePosting(VMessage* message, const MIMEBodyElem* structure)
{
    unsigned int number = message->getID().numericValue();
    VTempFileHolder file;
    int count = 0;
    ZTError error = createDistributionFile(feedOperation, &file, &count);
    if (error == nullptr && file == nullptr) {
        log(2, "%f has not been distributed in the feed mode: no subscribers", number);
        return nullptr;
    }
    VMessageID newID;
    if (error == nullptr) {
        ReadableQueueMessage source(message);
        VPostingCopyRules rules = copyRules(true);
        // The only automatic mail posted is another list's copy.
        rules.keepTrace = message->autoGenerated;
        error = CopyPosting(rules, source, file.get(), structure);
        if (error == nullptr && failDistribution.exchange(false)) error = &InjectedWriteError;
        // Read before submit, which takes the file away; both the record below and the log line
        // need the number.
        newID = file->getFileID();
        if (error == nullptr) {
            // Recorded before the copy can be in the queue, so that a restart can tell whether
            // it got there.
            if (info.distributed.size() >= VMailListInfo::distributedMemory) info.distributed.erase(info.distributed.begin());
            // Pairs the posting's number with its copy's number. The vector holds at most
            // distributedMemory pairs, and the oldest makes room for the new one.
            info.distributed.emplace_back(number, newID.numericValue());
            updateInfo();
            error = VTempFile::submit(std::move(file));
        }
    }
    if (error == nullptr) {
        log(2, "%f is fed as %f to %d subscribers", number, newID.numericValue(), count);
        return nullptr;
    }
    log(1, "%f cannot be distributed: %X", number, error);
    return error;
}

// Without a suffix the message goes into the archive, which stays open in the list. With one it
// goes into the owner's mailbox named list name plus suffix, which is opened for this call and
// held by the local service. The flags are passed on in the second case and ignored for the
// archive.
ZTError VMailList::storeMessageInMailbox(VMessage* message, const char* suffix, VMailboxMessageID* uid,
                                         const ZBData* data, const messageFlags* flags)
{
    unsigned int number = message->getID().numericValue();
    ZTError error = openAccount();
    VMailbox* box = nullptr;
    ZBOpened<VMailbox> service;
    if (error == nullptr && suffix == nullptr) {
        error = openMainMailbox(false);
        box = archive.get();
    } else if (error == nullptr) {
        VAccountLocal* local = owner->localAccount();
        if (local == nullptr) error = &VDomain::AccountNotHereError;
        else service.reset(local->openAccountMailbox((name + suffix).c_str(), error));
        box = service.get();
        // A missing mailbox without a reason still has to be an error, or the store would be
        // skipped below and reported as done.
        if (box == nullptr && error == nullptr) error = &VMailbox::FailedToReadMailboxError;
    }
    if (error == nullptr && box != nullptr) {
        ReadableQueueMessage text(message);
        std::string path = BareReturnPath(message);
        // Read back after a stop, the message may already be in this mailbox from before.
        VMailboxDelivery delivery{&text, path.c_str(), number, message->getTime(), message->recovered};
        VMailboxMessageID stored{};
        error = box->storeMessage(delivery, uid != nullptr ? uid : &stored, data, suffix == nullptr ? nullptr : flags);
    }
    if (error != nullptr) log(1, "failed to store %f in %s: %X", number, suffix != nullptr ? suffix : name.c_str(), error);
    return error;
}

// Decides whether a request is kept for the owner. One waiting for approval is kept whatever
// saveRequests says; otherwise tAll keeps both kinds, tAccepted those with a null result and
// tRejected those with an error. A request that is not kept returns null, the same as a stored
// one.
ZTError VMailList::storeRequestMessage(VMessage* message, ZTError result, const ZTString* reportText)
{
    bool approval = result == &SubscriptionApprovalCode;
    const char* mode = options.saveRequests;
    bool keep = approval || mode == tAll || (mode == tAccepted && result == nullptr) ||
                (mode == tRejected && result != nullptr);
    if (!keep) return nullptr;
    // The caller's text is preferred to the error's own. OneHeaderLine keeps a report of several
    // lines from spilling into further header fields.
    std::string report = OneHeaderLine(reportText != nullptr ? reportText->cString()
                                                              : result != nullptr ? result->cString() : "");
    std::string field = "X-List-Report: " + report + "\n";
    ZBData data(field.data(), field.size());
    messageFlags flags;
    // Requests that wait for the owner's decision are flagged to stand out in the mailbox; the
    // others are stored with no flags set.
    if (approval) {
        flags.set(flagRecent);
        flags.set(flagFlagged);
    }
    return storeMessageInMailbox(message, RequestsMailboxSuffix, nullptr, &data, &flags);
}
