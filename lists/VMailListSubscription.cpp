// Subscription: the Subscribe policy, double opt-in with the line's confirmation ID, bans, mode
// changes and the feed-only rule of lists that keep no archive. A confirmation counts only
// when one whole word of the confirmation text is the stored ID, so one long word cannot carry
// many guesses; and one address gets at most one confirmation request per interval for joining
// or changing its mode and one for leaving, so forged requests cannot bomb it while a new
// subscriber who changes their mind still hears back.

// system
#include <cstring>
#include <strings.h>

// foundation
#include "foundation/ZTString.h"
#include "foundation/ZTTime.h"

// mailformats
#include "mailformats/RFC822Parser.h"
#include "mailformats/TabbedFields.h"

// domains
#include "domains/VDomain.h"

// queue
#include "queue/VDeliveryOutcome.h"

// this folder
#include "lists/VMailList.h"
#include "lists/VSubscriberLine.h"

namespace {

bool isWordByte(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool isConfirmationID(const char* id)
{
    if (id == nullptr || std::strlen(id) != 10) return false;
    for (int i = 0; i < 10; i++)
        if (id[i] < '0' || id[i] > '9') return false;
    return true;
}

// Ten bytes compared without an early exit.
bool sameID(const char* a, const char* b)
{
    unsigned char difference = 0;
    for (int i = 0; i < 10; i++) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

}  // namespace

bool VMailList::textConfirms(const char* text, const char* storedID)
{
    if (text == nullptr || !isConfirmationID(storedID)) return false;
    bool confirmed = false;
    for (const char* p = text; *p != 0;) {
        if (!isWordByte(*p)) {
            p++;
            continue;
        }
        const char* start = p;
        while (isWordByte(*p)) p++;
        if (p - start == 10) confirmed |= sameID(start, storedID);
    }
    return confirmed;
}

bool VMailList::mayAskConfirmation(const char* address, const char* operation)
{
    unsigned int now = ZTGMTNonExactTime();
    std::string key(address);
    for (char& c : key)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    key += operation == unsubscribeOperation ? "\tleave" : "\tjoin";
    if (confirmationsSent.size() > 10000)
        std::erase_if(confirmationsSent, [now](const auto& entry) { return now >= entry.second + confirmationInterval; });
    auto found = confirmationsSent.find(key);
    if (found != confirmationsSent.end() && now < found->second + confirmationInterval) return false;
    confirmationsSent[key] = now;
    return true;
}

ZTError VMailList::checkModeChange(const char* address)
{
    const char* mode = options.subscribe;
    if (mode == tNobody) return &OwnerOnlySubscriptionError;
    if (mode == tAnybody) return nullptr;
    if (mode == tModeratedSubscription) return &SubscriptionApprovalCode;
    AddressBuffer user = "", host = "";
    if (address == nullptr || ParseEmailAddress(address, &user, &host, nullptr, nullptr, false) == nullptr)
        user[0] = host[0] = 0;
    ZTError error = nullptr;
    ZBOpened<VDomain> found(VDomain::openDomain(host, error));
    if (!found) return &LocalsOnlySubscriptionError;
    if (mode == tDomainOnly && found.get() != domain) return &DomainOnlySubscriptionError;
    return nullptr;
}

ZTError VMailList::subscribe(const char* address, const char* displayName, bool notify, bool privileged,
                             const char* operation, const char* confirmation, VReportText* result)
{
    if (result != nullptr) *result = nullptr;
    char checked[255];
    ZT_TRY(CheckSubscriberAddress(checked, address));
    if (operation == nullptr) operation = subscribeOperation;
    ZT_TRY(loadSubscription());
    char* line = findSubscriber(checked);
    // A line this request adds goes again when a later step fails: the request did not happen.
    bool added = false;
    auto failed = [&](ZTError error) {
        if (added) {
            if (ZTError undo = removeSubscriber(checked)) log(1, "failed to take back '%s'. %X", checked, undo);
        }
        return error;
    };
    if (line == nullptr) {
        if (operation == unsubscribeOperation || operation == confirmOperation) return &NotSubscribedResult;
        if (!privileged) ZT_TRY(checkModeChange(checked));
        ZT_TRY(addNewSubscriber(checked, displayName, &line));
        added = true;
        if (subscriberCount >= 0) subscriberCount = subscribers.lineCount();
    }
    std::size_t lineOffset = subscribers.offsetOf(line);
    char storedID[12] = "";
    bool haveID = ReadSubscriberField(line, subscriberConfirmationID, storedID, sizeof storedID);
    bool confirmed;
    if (operation == confirmOperation) confirmed = false;
    else if (!options.confirmation) confirmed = true;
    else if (confirmation == PreConfirmedString) confirmed = true;
    else confirmed = haveID && textConfirms(confirmation, storedID);

    const char* current = SubscriberModeWord(FindConstTabbedField(line, subscriberMode));
    // A line whose mode field is damaged counts as a request not yet confirmed.
    bool pending = current == nullptr || current == subscribeOperation || current == unsubscribeOperation;
    const char* newMode = operation;
    if (operation == subscribeOperation) newMode = pending ? options.distribution : current;

    if (!privileged && operation != confirmOperation) {
        if (current == bannedOperation) return failed(&BannedResult);
        if (current != newMode && newMode != unsubscribeOperation) {
            if (ZTError refused = checkModeChange(checked)) return failed(refused);
        }
    }

    if (operation == confirmOperation || !confirmed) {
        // Only the address (in the reply to its request) and the administrator see this answer,
        // so it says that none went and the earlier request is the one to answer.
        if (!mayAskConfirmation(checked, operation)) {
            log(3, "a confirmation request to %s was sent recently: not sent again", checked);
            if (result != nullptr) *result = &ConfirmationHeldResult;
            return nullptr;
        }
        log(4, "sending request to %s to confirm '%s'", checked, operation);
        ZTError error = sendMessageToAddress(checked, displayName, &keyConfirmationText, "Confirmation Request",
                                             operation, isConfirmationID(storedID) ? storedID : "");
        if (error != nullptr) return failed(error);
        if (result != nullptr) *result = &ConfirmationSentResult;
        return nullptr;
    }

    line = subscribers.lineAt(lineOffset);
    if (newMode == unsubscribeOperation) {
        ZT_TRY(updateField(line, subscriberMode, SubscriberModeCode(unsubscribeOperation)));
        if (notify)
            ZT_TRY(sendMessageToAddress(checked, displayName, &keyByeByeText, "Good Bye!", requestOperation, nullptr));
        if (result != nullptr) *result = &UnsubscribedResult;
        return nullptr;
    }
    // A ban is no way of receiving: a list without an archive must be able to keep one out.
    if (!options.store && newMode != feedOperation && newMode != nullOperation && newMode != bannedOperation)
        return failed(&FeedModeOnlyError);
    if (newMode == nullptr) return failed(&SubscriptionListDamagedError);
    if (ZTError error = updateField(line, subscriberMode, SubscriberModeCode(newMode))) return failed(error);
    ZT_TRY(updateField(subscribers.lineAt(lineOffset), subscriberBounces, SubscriberNumberString(0)));
    std::string text;
    if (pending) {
        log(2, "'%s' subscribed in the %s mode", checked, newMode);
        text = std::string("subscribed in the ") + newMode + " mode";
        if (notify)
            (void)sendMessageToAddress(checked, displayName, &keyPolicyText, "Welcome!", requestOperation, nullptr);
    } else if (operation == subscribeOperation) {
        log(2, "'%s' confirmed subscription", checked);
        text = "subscription confirmed";
    } else {
        log(2, "'%s' changed mode to %s", checked, operation);
        text = std::string("mode changed to ") + operation;
    }
    if (result != nullptr) *result = VReportText::made(text.c_str());
    return nullptr;
}
