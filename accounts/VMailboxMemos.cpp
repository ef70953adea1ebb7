// The table of message memos of one open mailbox.

// this folder
#include "accounts/VMailbox.h"
#include "accounts/VMailboxMemos.h"

std::atomic<uint64_t> VMailboxMemos::used{0};

VMailboxMemos::~VMailboxMemos()
{
    for (VMailboxMemo* memo : retired) release(memo);
    if (Table* t = table.load(std::memory_order_relaxed)) {
        for (size_t i = 0; i <= t->mask; i++) release(t->slots[i].memo.load(std::memory_order_relaxed));
        delete t;
    }
}

VMailboxMemos::ReadHold::ReadHold(VMailboxMemos& memos) : memos(memos)
{
    memos.holds.fetch_add(1, std::memory_order_seq_cst);
}

VMailboxMemos::ReadHold::~ReadHold()
{
    if (memos.holds.fetch_sub(1, std::memory_order_seq_cst) != 1 ||
        !memos.anyRetired.load(std::memory_order_seq_cst))
        return;
    std::unique_lock<std::mutex> writer(memos.writing, std::try_to_lock);
    if (writer.owns_lock()) memos.reclaim();
}

void VMailboxMemos::release(VMailboxMemo* memo)
{
    if (memo == nullptr) return;
    used.fetch_sub(memo->footprint(), std::memory_order_relaxed);
    delete memo;
}

void VMailboxMemos::reclaim()
{
    // Whatever was retired before no hold was seen cannot be in anybody's hands: a holder that
    // came later found the slots and table that replaced it.
    if (!anyRetired.load(std::memory_order_seq_cst) || holds.load(std::memory_order_seq_cst) != 0) return;
    for (VMailboxMemo* memo : retired) release(memo);
    retired.clear();
    outgrown.clear();
    anyRetired.store(false, std::memory_order_seq_cst);
}

// The slot of uid, or the free slot where it would go (the table is never full).
VMailboxMemos::Slot* VMailboxMemos::place(Table& t, int32_t uid) const
{
    for (size_t i = home(uid, t.mask);; i = (i + 1) & t.mask) {
        int32_t there = t.slots[i].uid.load(std::memory_order_seq_cst);
        if (there == uid || there == 0) return &t.slots[i];
    }
}

const VMailboxMemo* VMailboxMemos::find(VMailboxMessageID id, int validity) const
{
    Table* t = table.load(std::memory_order_seq_cst);
    if (t == nullptr || id.isEmpty()) return nullptr;
    const Slot* s = place(*t, id.numericValue());
    // A free slot may have been taken by another UID meanwhile.
    if (s->uid.load(std::memory_order_seq_cst) != id.numericValue()) return nullptr;
    const VMailboxMemo* memo = s->memo.load(std::memory_order_seq_cst);
    if (memo == nullptr || memo->validity != validity) return nullptr;
    return memo;
}

const VMailboxMemo* VMailboxMemos::keep(VMailboxMessageID id, std::unique_ptr<VMailboxMemo>& memo)
{
    if (id.isEmpty()) return nullptr;
    const int32_t uid = id.numericValue();
    const size_t bytes = memo->footprint();
    std::lock_guard hold(writing);
    Table* t = table.load(std::memory_order_relaxed);
    if (t != nullptr) {
        Slot* s = place(*t, uid);
        const VMailboxMemo* there = s->memo.load(std::memory_order_relaxed);
        if (there != nullptr && there->validity == memo->validity) return there;
    }
    if (used.fetch_add(bytes, std::memory_order_relaxed) + bytes > memoBudget) {
        used.fetch_sub(bytes, std::memory_order_relaxed);
        return nullptr;
    }
    if (t == nullptr || (t->taken + 1) * 2 > t->mask + 1) {
        // Grow to a quarter full; holders go on in the old table until the new one is published.
        size_t capacity = 64;
        while (capacity < (t == nullptr ? 0 : t->taken + 1) * 4) capacity *= 2;
        auto grown = std::make_unique<Table>(capacity);
        if (t != nullptr)
            for (size_t i = 0; i <= t->mask; i++) {
                VMailboxMemo* m = t->slots[i].memo.load(std::memory_order_relaxed);
                if (m == nullptr) continue;
                const int32_t u = t->slots[i].uid.load(std::memory_order_relaxed);
                Slot* s = place(*grown, u);
                s->memo.store(m, std::memory_order_relaxed);
                s->uid.store(u, std::memory_order_relaxed);
                grown->taken++;
            }
        table.store(grown.get(), std::memory_order_seq_cst);
        if (t != nullptr) {
            outgrown.emplace_back(t);
            anyRetired.store(true, std::memory_order_seq_cst);
        }
        t = grown.release();
    }
    Slot* s = place(*t, uid);
    VMailboxMemo* kept = memo.release();
    if (VMailboxMemo* old = s->memo.exchange(kept, std::memory_order_seq_cst)) {
        retired.push_back(old);
        anyRetired.store(true, std::memory_order_seq_cst);
    }
    if (s->uid.load(std::memory_order_relaxed) == 0) {
        s->uid.store(uid, std::memory_order_seq_cst);
        t->taken++;
    }
    reclaim();
    return kept;
}

void VMailboxMemos::forget(VMailboxMessageID id)
{
    std::lock_guard hold(writing);
    Table* t = table.load(std::memory_order_relaxed);
    if (t != nullptr && !id.isEmpty()) {
        // The slot keeps its UID (a later probe must go past it); only the memo goes.
        Slot* s = place(*t, id.numericValue());
        if (VMailboxMemo* old = s->memo.exchange(nullptr, std::memory_order_seq_cst)) {
            retired.push_back(old);
            anyRetired.store(true, std::memory_order_seq_cst);
        }
    }
    reclaim();
}
