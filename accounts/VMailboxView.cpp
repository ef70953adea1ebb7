// A session's view of a mailbox: merging new entries, dropping removed ones, counting, search.

// system
#include <algorithm>

// this folder
#include "accounts/VMailbox.h"

// Maintains a session's list of messages and answers counts and look-ups on it. New messages wait
// in pending until mergeNew appends them, and removed ones stay, marked by a non-zero state, until
// removeDeleted drops them. Look-ups bisect entries, so merged messages must carry higher UIDs
// than those already there: nothing here sorts.
void mailboxView::mergeNew()
{
    entries.insert(entries.end(), pending.begin(), pending.end());
    pending.clear();
}

void mailboxView::removeDeleted()
{
    std::erase_if(entries, [](const messageView& e) { return e.state != 0; });
    removedPresent = 0;
}

void mailboxView::hideSeen(int index)
{
    // An index out of range is ignored. Later entries move down by one, so indexes past this one
    // change.
    if (index >= 0 && index < (int)entries.size()) entries.erase(entries.begin() + index);
}

int mailboxView::numberOfRecent() const
{
    // While unread is set the answer comes from unreadCounts, and entries is not consulted.
    if (unread.load(std::memory_order_relaxed)) return (int)unreadCounts.recent;
    return (int)std::count_if(entries.begin(), entries.end(),
                              [](const messageView& e) { return e.flags.get(flagRecent); });
}

size_t mailboxView::firstUnseen() const
{
    if (unread.load(std::memory_order_relaxed)) return unreadCounts.firstUnseen;
    auto first = std::find_if(entries.begin(), entries.end(), [](const messageView& e) { return !e.flags.get(flagSeen); });
    // When all messages are seen this is the number of entries, one past the last index.
    return (size_t)(first - entries.begin());
}

int mailboxView::numberOfRecentIncludingNew() const
{
    return numberOfRecent() +
           (int)std::count_if(pending.begin(), pending.end(),
                              [](const messageView& e) { return e.flags.get(flagRecent); });
}

int mailboxView::numberOfUnreadRecent() const
{
    return (int)std::count_if(entries.begin(), entries.end(), [](const messageView& e) {
        return e.flags.get(flagRecent) && !e.flags.get(flagSeen);
    });
}

// Entries are in ascending UID order, so searches bisect.
int mailboxView::findIndexByID(VMailboxMessageID uid) const
{
    int i = findIndexForIDRangeBeg(uid);
    return i < (int)entries.size() && entries[i].uid == uid ? i : -1;
}

// The pointer leads into entries, so it is good only until a merge or removal changes them.
messageView* mailboxView::findMessageByID(VMailboxMessageID uid)
{
    int i = findIndexByID(uid);
    return i >= 0 ? &entries[i] : nullptr;
}

// Index of the first entry with this UID or a higher one; the number of entries if there is none.
// With UIDs 3, 5, 9, asking for 4 gives 1 and asking for 10 gives 3.
int mailboxView::findIndexForIDRangeBeg(VMailboxMessageID uid) const
{
    auto it = std::lower_bound(entries.begin(), entries.end(), uid,
                               [](const messageView& e, VMailboxMessageID u) {
                                   return e.uid.numericValue() < u.numericValue();
                               });
    return (int)(it - entries.begin());
}

// Index of the last entry with this UID or a lower one, -1 if there is none. With UIDs 3, 5, 9,
// the range 4 to 8 gives 1 and 1, while 6 to 8 begins at 2 and ends at 1: an end below the
// beginning means an empty range.
int mailboxView::findIndexForIDRangeEnd(VMailboxMessageID uid) const
{
    auto it = std::upper_bound(entries.begin(), entries.end(), uid,
                               [](VMailboxMessageID u, const messageView& e) {
                                   return u.numericValue() < e.uid.numericValue();
                               });
    return (int)(it - entries.begin()) - 1;
}
