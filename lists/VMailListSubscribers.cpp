// A list's subscribers file as the list sees it: loaded for one use of the list, fields written
// in place, lines appended and removed, and the questions asked about one subscriber.

// system
#include <cstring>

// foundation
#include "foundation/ZTString.h"
#include "foundation/ZTTime.h"

// domains
#include "domains/VDomain.h"

// mailformats
#include "mailformats/RFC822Parser.h"
#include "mailformats/TabbedFields.h"

// this folder
#include "lists/VMailList.h"
#include "lists/VSubscriberLine.h"

namespace {

// 100 bytes of a line at most, up to its line feed, for log lines.
unsigned int shownLength(const char* line)
{
    const char* lf = static_cast<const char*>(std::memchr(line, '\n', 100));
    return lf != nullptr ? unsigned(lf - line) : unsigned(strnlen(line, 100));
}

}  // namespace

// Calls made while subscribersVerified holds reuse the loaded text without a look at the disk.
// Otherwise a changed file is dropped and read again, so line pointers and offsets taken earlier
// must not be kept across such a call.
ZTError VMailList::loadSubscription()
{
    unsigned int now = ZTMonotonicSeconds();
    if (subscribers.isLoaded()) {
        if (subscribersVerified || subscribers.unchangedOnDisk()) {
            subscribersVerified = true;
            // Zero is what dropSubscription stores for a list that is not loaded, so a clock
            // reading of 0 is stored as 1.
            subscribersUse = now != 0 ? now : 1;
            return nullptr;
        }
        log(2, "the subscribers file has been changed: it is read again");
        dropSubscription();
    }
    VSubscribersFile::Repair repair = VSubscribersFile::repairNone;
    ZTError error = subscribers.load(filePath(ListExtension), &repair);
    if (error != nullptr) {
        log(0, "Failed to read subscription list. %X", error);
        noteRetry();
        // Callers get this one general error; the underlying cause goes to the log alone.
        return &SubscriptionReadError;
    }
    if (repair & VSubscribersFile::repairLineEnds) log(1, "subscriber lines ended by CR LF: rewritten with LF");
    if (repair & VSubscribersFile::repairTerminated) log(1, "the last subscriber line had no line end: added");
    else if (repair & VSubscribersFile::repairDropped) log(1, "an incomplete last subscriber line was removed");
    subscriberCount = subscribers.lineCount();
    subscribersVerified = true;
    subscribersUse = now != 0 ? now : 1;
    return nullptr;
}

void VMailList::dropSubscription()
{
    subscribers.drop();
    subscribersUse = 0;
}

ZTError VMailList::ensureLoaded() { return loadSubscription(); }

char* VMailList::findSubscriber(const char* address) { return subscribers.find(address); }

// The bare name is tried first: "news" stays "news" if a line has that address, otherwise it
// becomes "news@" plus the domain's name. A failed load also leads to the qualified form, and null
// gives an empty string.
std::string VMailList::qualifyTypedAddress(const char* address)
{
    std::string typed = address != nullptr ? address : "";
    if (typed.empty() || typed.find('@') != std::string::npos || domain == nullptr) return typed;
    if (loadSubscription() == nullptr && findSubscriber(typed.c_str()) != nullptr) return typed;
    return typed + "@" + domain->getName();
}

// Writes over a field without changing the line's length, so the offsets of other fields and lines
// stay valid; subscribe relies on this when it keeps one line offset through several updates. The
// line must point into the loaded text, since the offset is computed from it.
ZTError VMailList::updateField(char* line, int field, const std::string& value)
{
    if (line == nullptr) return &SubscriptionListDamagedError;
    char* start = FindTabbedField(line, field);
    if (start == nullptr) {
        log(0, "Failed to update: line does not have the field %d: %p", field, shownLength(line), line);
        return &SubscriptionListDamagedError;
    }
    const std::string& text = subscribers.text();
    std::size_t offset = subscribers.offsetOf(start);
    std::size_t end = offset + value.size();
    // The value must fill the field exactly. For a 5-byte field, 3 bytes end inside it and fail
    // the separator test. Six bytes followed by an empty field would end on the next tab and pass
    // that test, so the search for a covered tab or line feed catches them.
    if (end > text.size() || (end < text.size() && text[end] != '\t' && text[end] != '\n') ||
        std::memchr(start, '\t', value.size()) != nullptr || std::memchr(start, '\n', value.size()) != nullptr) {
        log(0, "Failed to update: field %d has a wrong length: %p", field, shownLength(line), line);
        return &SubscriptionListDamagedError;
    }
    return subscribers.overwrite(offset, value.data(), value.size());
}

// Neither looks for an existing line nor updates subscriberCount: subscribe does both around this
// call. The new line carries the subscribe mode, which subscribe treats as pending until a real
// mode is written.
ZTError VMailList::addNewSubscriber(const char* address, const char* displayName, char** line)
{
    if (line != nullptr) *line = nullptr;
    if (!SubscriberAddressIsSafe(address)) return &IncorrectEMailAddressError;
    ZT_TRY(loadSubscription());
    char id[11];
    NewConfirmationID(id);
    bool plainName = displayName != nullptr;
    // A tab or line end in the name would split the line into extra fields or lines. Such a name
    // is left out entirely, while the address is still added.
    for (const char* p = displayName; plainName && *p != 0; p++)
        if (*p == '\t' || *p == '\r' || *p == '\n') plainName = false;
    // The posts field starts negative: with firstModerated at 3 it holds -3.
    std::string text = std::string(address) + "\t" + SubscriberModeCode(subscribeOperation) + "\t" + id +
                       "\t" + SubscriberTimeString(ZTGMTNonExactTime()) + "\t" +
                       SubscriberNumberString(-options.firstModerated) + "\t" + SubscriberNumberString(0) +
                       "\t" + SubscriberTimeString(0) + "\t" + (plainName ? displayName : "") + "\n";
    std::size_t offset = 0;
    ZT_TRY(subscribers.append(text, &offset));
    if (line != nullptr) *line = subscribers.lineAt(offset);
    return nullptr;
}

// An address that is not found counts as success and is only logged.
ZTError VMailList::removeSubscriber(const char* address)
{
    ZT_TRY(loadSubscription());
    char* line = findSubscriber(address);
    if (line == nullptr) {
        log(1, "'%s' cannot be unsubscribed:  not found", address);
        return nullptr;
    }
    ZTError error = subscribers.removeLines({subscribers.offsetOf(line)});
    if (error == nullptr) {
        // A negative count is left as it is.
        if (subscriberCount >= 0) subscriberCount = subscribers.lineCount();
        log(2, "'%s' unsubscribed", address);
    } else {
        log(1, "failed to unsubscribe '%s'. %X", address, error);
    }
    return error;
}

ZTError VMailList::rewriteSubscription() { return subscribers.rewrite(); }

// A malformed address, a failed load, an unknown subscriber and an unreadable mode field all give
// the unsubscribe word, so callers cannot tell them apart.
const char* VMailList::getSubscriptionMode(const char* address)
{
    char checked[255];
    if (CheckSubscriberAddress(checked, address) != nullptr || loadSubscription() != nullptr)
        return unsubscribeOperation;
    char* line = findSubscriber(checked);
    const char* mode = line != nullptr ? SubscriberModeWord(FindConstTabbedField(line, subscriberMode)) : nullptr;
    return mode != nullptr ? mode : unsubscribeOperation;
}

// Null means refused. A matching ID returns the line's mode, which can itself be the unsubscribe
// word, so a non-null result alone does not show an active subscription.
const char* VMailList::checkSubscriberPassword(const char* address, const char* password)
{
    // A sign-in always needs the ID: no password is no access.
    if (password == nullptr || password[0] == 0) return nullptr;
    char checked[255];
    if (CheckSubscriberAddress(checked, address) != nullptr || loadSubscription() != nullptr) return nullptr;
    char* line = findSubscriber(checked);
    if (line == nullptr) return nullptr;
    char id[12];
    // textConfirms accepts the ID as one word within a longer text; the length test makes the
    // whole password have to be the ID.
    if (std::strlen(password) != 10 || !ReadSubscriberField(line, subscriberConfirmationID, id, sizeof id) ||
        !textConfirms(password, id))
        return nullptr;
    const char* mode = SubscriberModeWord(FindConstTabbedField(line, subscriberMode));
    return mode != nullptr ? mode : unsubscribeOperation;
}

// Unlike removal, an unknown address is reported as an error here. The number's text must be as
// wide as the stored field, or updateField refuses it.
ZTError VMailList::setPosts(const char* address, int posts)
{
    ZT_TRY(loadSubscription());
    char* line = findSubscriber(address);
    if (line == nullptr) return &NotSubscribedResult;
    return updateField(line, subscriberPosts, SubscriberNumberString(posts));
}
