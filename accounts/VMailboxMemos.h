// VMailboxMemos: what readers derived from a mailbox's stored messages (an IMAP envelope, a
// header block), kept by the open mailbox so that listings need not reread every file. A stored
// message never changes under its UID, so a memo stays good while the UID validity and the
// message's size are those it was made for. Look-ups take no lock (an open-addressed table of
// atomic slots); additions take the table's own mutex. A memo handed out stays valid while the
// caller holds the mailbox's lock, since memos and outgrown tables are freed only under its
// exclusive lock or with the mailbox. All open mailboxes together keep at most memoBudget bytes
// of memos; past that, readers derive the facts again each time.
#pragma once

// system
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

class VMailboxMessageID;

class VMailboxMemo {
public:
    VMailboxMemo(int validity, uint64_t size) : validity(validity), size(size) {}
    virtual ~VMailboxMemo() = default;
    // The memory it holds, for the budget.
    virtual size_t footprint() const = 0;

    const int validity;
    const uint64_t size;
};

class VMailboxMemos {
public:
    static constexpr uint64_t memoBudget = 256ull << 20;

    VMailboxMemos() = default;
    ~VMailboxMemos();
    VMailboxMemos(const VMailboxMemos&) = delete;
    VMailboxMemos& operator=(const VMailboxMemos&) = delete;

    // The caller holds the mailbox's lock, shared or exclusive, while it uses the result.
    const VMailboxMemo* find(VMailboxMessageID uid, int validity, uint64_t size) const;
    // Keeps memo for uid and returns the kept one: an equal one kept by another reader first,
    // or this one. Null when the budget is spent (memo is then left with the caller). The
    // caller holds the mailbox's lock, shared or exclusive.
    const VMailboxMemo* keep(VMailboxMessageID uid, std::unique_ptr<VMailboxMemo>& memo);
    // The caller holds the mailbox's exclusive lock.
    void forget(VMailboxMessageID uid);

    // Bytes kept by all tables together.
    static uint64_t bytesKept() { return used.load(std::memory_order_relaxed); }

private:
    struct Slot {
        std::atomic<int32_t> uid{0};  // 0: free; a UID is never 0
        std::atomic<VMailboxMemo*> memo{nullptr};
    };
    struct Table {
        explicit Table(size_t capacity) : mask(capacity - 1), slots(new Slot[capacity]) {}
        const size_t mask;
        std::unique_ptr<Slot[]> slots;
        size_t taken = 0;  // slots holding a UID
    };
    // UIDs rise one by one, so their own low bits spread them, and a listing walks the slots
    // in order.
    static size_t home(int32_t uid, size_t mask) { return uint32_t(uid) & mask; }
    Slot* place(Table& table, int32_t uid) const;
    void release(VMailboxMemo* memo);
    void sweep();

    std::atomic<Table*> table{nullptr};
    std::mutex writing;
    // What readers may still be using: freed under the mailbox's exclusive lock.
    std::vector<std::unique_ptr<Table>> outgrown;
    std::vector<VMailboxMemo*> replaced;
    static std::atomic<uint64_t> used;
};
