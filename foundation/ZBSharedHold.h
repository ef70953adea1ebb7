// ZBSharedHold<T>: the shared (reader) hold of an object that keeps its own shared/exclusive
// lock behind Slock()/Sunlock() (a mailbox, a data base, a data set, and the bare ZBLock, for
// which ZBSLocker names it): taken at construction, given up at destruction if still held,
// with unlock() and relock() between, so an early return or a throw never leaves it locked.
// Not shared between threads; the object outlives the hold.
#pragma once

template <typename T>
class ZBSharedHold {
public:
    explicit ZBSharedHold(T& object) : held(object) { held.Slock(); }
    ~ZBSharedHold()
    {
        if (holding) held.Sunlock();
    }
    ZBSharedHold(const ZBSharedHold&) = delete;
    ZBSharedHold& operator=(const ZBSharedHold&) = delete;

    void unlock()
    {
        held.Sunlock();
        holding = false;
    }
    void relock()
    {
        held.Slock();
        holding = true;
    }
    bool ownsLock() const { return holding; }

private:
    T& held;
    bool holding = true;
};
