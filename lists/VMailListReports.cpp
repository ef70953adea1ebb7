// Delivery reports that come back to a list's report address: RFC 3464 multipart/report
// messages and the sendmail-style text layout are read for failed subscribers, each failure is
// counted as a weighted bounce, and a subscriber that keeps bouncing is unsubscribed and told.
// Anyone can mail the report address, so a report is only ever counted, kept or dropped: it is
// never answered, a banned address cannot lift its ban by reporting itself failed, and only a
// report to the marked return path of a distribution the list sent counts, and only for those
// who were subscribed when it went out.

// system
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

// foundation
#include "foundation/ZTData.h"
#include "foundation/ZTString.h"
#include "foundation/ZTTime.h"

// mailformats
#include "mailformats/MessageTextReader.h"
#include "mailformats/RFC822Parser.h"
#include "mailformats/ReadableMIMEPortion.h"
#include "mailformats/TabbedFields.h"
#include "mailformats/TextProtocol.h"
#include "mailformats/VMIME.h"

// domains
#include "domains/VDomain.h"

// queue
#include "queue/VDeliveryOutcome.h"
#include "queue/VMessage.h"

// this folder
#include "lists/VDeliveryStatus.h"
#include "lists/VMailList.h"
#include "lists/VReportMark.h"
#include "lists/VSubscriberLine.h"

namespace {

// Lines of a text report searched for its key line, and address lines read after it.
constexpr int textReportSearchLines = 50;
constexpr int textReportAddressLines = 99;
// The largest bounce counter the 7-character field holds.
constexpr int64_t maxBounceCount = 9999999;

const char intendedRecipientKey[] = "Intended recipient:";
const char unsubscribedByBouncesText[] = "^0 failed\n and it has been unsubscribed from the '^1' list";
const char untiedReportText[] = "report is not from a distribution of this list";
const char fatalErrorsKey[] = "----- The following addresses had permanent fatal errors -----";

struct TreeDeleter {
    void operator()(MIMEBodyElem* tree) const { delete tree; }
};

bool sameWord(const char* word, const char* expected)
{
    return word != nullptr && strcasecmp(word, expected) == 0;
}

bool StartsWithNoCase(std::string_view text, const char* word)
{
    std::size_t n = std::strlen(word);
    return text.size() >= n && strncasecmp(text.data(), word, n) == 0;
}

// A line after its leading blanks and tabs starts with the key.
bool LineStartsWith(const char* line, unsigned int length, const char* key)
{
    while (length > 0 && (*line == ' ' || *line == '\t')) {
        line++;
        length--;
    }
    std::size_t n = std::strlen(key);
    return length >= n && std::memcmp(line, key, n) == 0;
}

}  // namespace

bool VMailList::processBounce(const char* address, bool fatal)
{
    if (loadSubscription() != nullptr) {
        bounceUnrecorded = true;
        return false;
    }
    char* line = findSubscriber(address);
    if (line == nullptr) {
        log(3, "cannot process bounce for %s: not found", address);
        return false;
    }
    int64_t count = GetSubscriberNumber(line, subscriberBounces);
    int64_t counted = std::min(count + (fatal ? options.fatalWeight : 1), maxBounceCount);
    unsigned int last = GetSubscriberTime(line, subscriberLastBounce);
    const char* mode = SubscriberModeWord(FindConstTabbedField(line, subscriberMode));
    const char* kind = fatal ? "fatal" : "temp";
    unsigned int now = ZTGMTNonExactTime();
    if (mode == subscribeOperation) {
        log(3, "Address %s has not been confirmed, this bounce is ignored", address);
    } else if (mode == unsubscribeOperation || mode == nullptr) {
        log(3, "Address %s is unsubscribed, this bounce is ignored", address);
    } else if (mode == bannedOperation) {
        // Unsubscribing would lift the ban, and anyone can send a report.
        log(3, "Address %s is banned, this bounce is ignored", address);
    } else if (reportedDistributionTime != 0 &&
               GetSubscriberTime(line, subscriberSince) > reportedDistributionTime) {
        log(3, "Address %s was not subscribed when the distribution went out, this bounce is ignored", address);
    } else if (count < 1 || (!options.tillConfirmed && uint64_t(now) >= uint64_t(last) + unsigned(options.coolOffPeriod))) {
        std::size_t offset = subscribers.offsetOf(line);
        char subscribed[255] = "";
        (void)ReadSubscriberField(line, subscriberAddress, subscribed, sizeof subscribed);
        if (counted < options.maxBounces) {
            log(3, "Address %s has bounced(%s). Counter=%d", address, kind, int(counted));
            ZTError error = updateField(line, subscriberBounces, SubscriberNumberString(int(counted)));
            if (error == nullptr)
                error = updateField(subscribers.lineAt(offset), subscriberLastBounce, SubscriberTimeString(now));
            if (error != nullptr) {
                log(1, "failed to count the bounce of %s. %X", address, error);
                // A damaged line stays damaged; a file that could not be written may be later.
                bounceUnrecorded = bounceUnrecorded || error != &SubscriptionListDamagedError;
            }
        } else {
            log(1, "Address %s has bounced(%s), unsubscribing. Counter=%d", address, kind, int(counted));
            if (ZTError error = updateField(line, subscriberMode, SubscriberModeCode(unsubscribeOperation))) {
                log(1, "failed to unsubscribe %s. %X", address, error);
                bounceUnrecorded = bounceUnrecorded || error != &SubscriptionListDamagedError;
            } else {
                if (options.failureNotification)
                    (void)sendMessageToOwner("Subscriber ^0 Failed", unsubscribedByBouncesText, address);
                // The subscriber hears of it too, so that an unsubscription nobody asked for is
                // seen by the one it hit.
                (void)sendShortReport(subscribed, subscribed, "Unsubscribed from the '^1' list",
                                      unsubscribedByBouncesText, subscribed);
            }
        }
    } else {
        log(3, "Address %s bounced, this bounce is ignored: cooling off", address);
    }
    return true;
}

bool VMailList::processDeliveryStatus(ZTReadableSource*, const ZBData& status)
{
    bool result = true;
    ForEachRecipientBlock(status.bytes(), status.length(), [&](const DeliveryStatusBlock& fields) {
        std::string_view recipient =
            fields.originalRecipient.data() != nullptr ? fields.originalRecipient : fields.finalRecipient;
        std::string_view action = fields.action, statusValue = fields.status;
        int recipientLength = int(recipient.size()), actionLength = int(action.size()),
            statusLength = int(statusValue.size());
        std::string value(recipient);
        const char* cursor = value.c_str();
        const char* rest = nullptr;
        AddressBuffer address = "";
        bool handled = false;
        if (recipient.data() == nullptr) {
            log(3, "cannot find a recipient address field in the delivery status");
        } else if (!CheckKey(&cursor, "rfc822") || *cursor != ';') {
            log(3, "report: recipient address is not rfc822: %p", recipientLength, recipient.data());
        } else if ((rest = ParseEmailAddress(cursor + 1, &address, nullptr, nullptr, nullptr, false)) == nullptr ||
                   rest != value.c_str() + value.size()) {
            // Text after the address: the value names some other address, not this one.
            log(3, "report: failed to parse the recipient address: %p", recipientLength, recipient.data());
        } else if (action.data() == nullptr) {
            log(3, "report: failed to find the Action field for %s", address);
        } else if (StartsWithNoCase(action, "delivered")) {
            log(4, "report: %s is reported as delivered", address);
            handled = true;
        } else if (StartsWithNoCase(action, "delayed")) {
            log(4, "report: %s is reported as delayed", address);
            handled = true;
        } else if (statusValue.data() == nullptr) {
            log(3, "report: failed to find the Status field for %s", address);
        } else if (StartsWithNoCase(action, "failed")) {
            log(4, "report: %s failed, Status=%p", address, statusLength, statusValue.data());
            handled = processBounce(address, !statusValue.empty() && statusValue[0] == '5');
        } else {
            log(3, "report for %s: Action: %p, Status: %p", address, actionLength, action.data(), statusLength,
                statusValue.data() != nullptr ? statusValue.data() : "");
        }
        result = result && handled;
    });
    return result;
}

bool VMailList::processTextualReport(ZTReadableSource* text)
{
    ZBMutableData buffer;
    const char* lineEnd = nullptr;
    unsigned int position = 0;
    bool listing = false;
    for (int searched = 0; !listing;) {
        const char* line = text->readLine(&lineEnd, buffer, &position);
        if (line == nullptr) return false;
        unsigned int length = unsigned(lineEnd - line);
        if (LineStartsWith(line, length, intendedRecipientKey)) return false;
        if (LineStartsWith(line, length, fatalErrorsKey)) listing = true;
        else if (++searched >= textReportSearchLines) return false;
    }
    int counted = 0;
    bool all = true;
    for (int n = 0; n < textReportAddressLines; n++) {
        const char* line = text->readLine(&lineEnd, buffer, &position);
        if (line == nullptr) break;
        unsigned int length = unsigned(lineEnd - line);
        while (length > 0 && line[length - 1] == '\r') length--;
        if (length == 0 || line[0] == '-') break;
        std::string copy(line, std::min(length, 1000u));
        AddressBuffer address;
        if (ParseEmailAddress(copy.c_str(), &address, nullptr, nullptr, nullptr, false) == nullptr) {
            log(3, "senmail report: failed to parse the recipient address: %p", int(length), line);
            return false;
        }
        counted++;
        all = processBounce(address, true) && all;
    }
    return counted > 0 && all;
}

std::string VMailList::reportReturnPath(unsigned int sentTime)
{
    if (info.reportKey.empty()) {
        info.reportKey = NewReportKey();
        updateInfo();
    }
    return "<" + name + "-" + ReportMark(info.reportKey, sentTime) + "@" + (domain != nullptr ? domain->getName() : "") +
           ">";
}

VMailList::ReportOutcome VMailList::report(const char* operation, VMessage* message, VReportText* result)
{
    unsigned int number = message->getID().numericValue();
    // Read as unparsable, a report that cannot be read now would count none of its bounces.
    ReadableQueueMessage source(message);
    if (unreadableNow(source, number, result)) return reportDelayed;
    bool keep = options.saveReports != tNo;
    unsigned int sent = 0;
    if (!ReadReportMark(info.reportKey, operation, ZTGMTNonExactTime(), &sent)) {
        // The plain report address, a mark of another key or an old one: anyone may have sent it.
        log(2, "%f report is not from a distribution of this list: no bounce is counted", number);
        if (keep) (void)storeMessageInMailbox(message, ReportsMailboxSuffix, nullptr, nullptr, nullptr);
        *result = VReportText::made(untiedReportText);
        return reportRead;
    }
    struct Tie {
        VMailList& list;
        Tie(VMailList& list, unsigned int sent) : list(list)
        {
            list.reportedDistributionTime = sent;
            list.bounceUnrecorded = false;
        }
        ~Tie()
        {
            list.reportedDistributionTime = 0;
            list.bounceUnrecorded = false;
        }
    } tie(*this, sent);
    std::unique_ptr<MIMEBodyElem, TreeDeleter> structure(ParseMIMEMessage(&source, nullptr));
    const char* text = "unsupported report format";
    bool processed = false;
    bool parsed = structure != nullptr;
    if (!parsed) {
        log(1, "%f report parsing failed", number);
        text = FailedToParseMIMEError.cString();
    } else if (structure->type == MIMETypeText && sameWord(structure->subtype, MIMESubtypePlain)) {
        ReadableMIMEPortion part(&source, structure.get());
        processed = processTextualReport(&part);
    } else if (structure->type == MIMETypeMultipart && sameWord(structure->subtype, MIMESubtypeReport)) {
        bool found = false, some = false;
        for (MIMEBodyElem* part = structure->subParts; part != nullptr; part = part->next) {
            if (part->type != MIMETypeMessage || !sameWord(part->subtype, MIMESubtypeDeliveryStatus)) continue;
            if (!found) log(4, "%f processing 'delivery-status' parts", number);
            found = true;
            processed = true;
            ReadableMIMEPortion content(&source, part);
            ZBMutableData status;
            if (ReadMessageHeaders(status, &content, 0, unfoldedText, "\n") == nullptr) {
                bool handled = processDeliveryStatus(&content, status);
                processed = processed && handled;
                some = some || handled;
            }
        }
        if (!found) {
            log(3, "%f has no 'delivery-status' parts", number);
            text = "message has no 'delivery-status' parts";
        } else if (some) {
            text = "report is partially processed";
        }
    } else {
        log(3, "%f unsupported format: %s/%s", number, structure->type != nullptr ? structure->type : "",
            structure->subtype != nullptr ? structure->subtype : "");
    }
    // Nothing is kept yet: the next reading counts what this one could not, and what it
    // did count cools off.
    if (bounceUnrecorded) {
        log(1, "%f report waits: a bounce could not be recorded", number);
        *result = VReportText::made("a bounce could not be recorded");
        return reportDelayed;
    }
    if (processed) {
        text = "report processed";
        if (options.saveReports == tUnparsable) keep = false;
    }
    // A report that cannot be parsed is kept too (unless SaveReports is "no"): it is the one
    // the owner most needs to see.
    if (keep) (void)storeMessageInMailbox(message, ReportsMailboxSuffix, nullptr, nullptr, nullptr);
    *result = VReportText::made(text);
    return parsed ? reportRead : reportUnparsable;
}
