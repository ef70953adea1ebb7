// VMailboxMemos: what readers derived from a mailbox's stored messages (an IMAP envelope, a
// header block, sizes), kept by the open mailbox so that listings need not reread every file.
// A stored message never changes under its UID, so a memo stays good while the mailbox's UID
// validity is the one it was made for. Look-ups take no lock (an open-addressed table of
// atomic slots); additions and removals take the table's own mutex. Whoever uses memos holds a
// ReadHold meanwhile (with or without the mailbox's lock): removed memos and outgrown tables
// are freed only once no hold is left. All open mailboxes together keep at most memoBudget
// bytes of memos; past that, readers derive the facts again each time.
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
    explicit VMailboxMemo(int validity) : validity(validity) {}
    virtual ~VMailboxMemo() = default;
    // The memory it holds, for the budget.
    virtual size_t footprint() const = 0;

    const int validity;
};

class VMailboxMemos {
public:
    static constexpr uint64_t memoBudget = 256ull << 20;

    VMailboxMemos() = default;
    ~VMailboxMemos();
    VMailboxMemos(const VMailboxMemos&) = delete;
    VMailboxMemos& operator=(const VMailboxMemos&) = delete;

    // Memos found while it lasts stay valid.
    class ReadHold {
    public:
        explicit ReadHold(VMailboxMemos& memos);
        ~ReadHold();
        ReadHold(const ReadHold&) = delete;
        ReadHold& operator=(const ReadHold&) = delete;

    private:
        VMailboxMemos& memos;
    };

    // The caller holds a ReadHold.
    const VMailboxMemo* find(VMailboxMessageID uid, int validity) const;
    // Keeps memo for uid and returns the kept one: an equal one kept by another reader first,
    // or this one. Null when the budget is spent (memo is then left with the caller). The
    // caller holds a ReadHold.
    const VMailboxMemo* keep(VMailboxMessageID uid, std::unique_ptr<VMailboxMemo>& memo);
    // The message is gone.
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
    // Frees what was retired when no hold is left; the caller holds `writing`.
    void reclaim();

    std::atomic<Table*> table{nullptr};
    std::atomic<int> holds{0};
    std::atomic<bool> anyRetired{false};
    std::mutex writing;
    // What holders may still be using.
    std::vector<std::unique_ptr<Table>> outgrown;
    std::vector<VMailboxMemo*> retired;
    static std::atomic<uint64_t> used;
};
