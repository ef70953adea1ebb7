// ZBOpened<T>: the holder of one open of a domain, account, mailbox, data set or data base: it
// calls close() on what it holds when it goes out of scope, so an early return or a throw never
// leaves the object open. Move-only; release() hands the open on to a caller that closes it.
// Not locked: a holder is changed by one thread at a time, like the pointer it replaces.
#pragma once

// system
#include <cstddef>
#include <utility>

template <typename T>
class ZBOpened {
public:
    ZBOpened() = default;
    ZBOpened(std::nullptr_t) {}
    // Takes over an open made by the caller (the result of an open* call; null is allowed).
    explicit ZBOpened(T* opened) : ptr(opened) {}
    ZBOpened(const ZBOpened&) = delete;
    ZBOpened& operator=(const ZBOpened&) = delete;
    ZBOpened(ZBOpened&& other) noexcept : ptr(std::exchange(other.ptr, nullptr)) {}
    template <typename U>
    ZBOpened(ZBOpened<U>&& other) noexcept : ptr(other.release())
    {
    }
    ZBOpened& operator=(ZBOpened&& other) noexcept
    {
        reset(other.release());
        return *this;
    }
    ZBOpened& operator=(std::nullptr_t)
    {
        reset();
        return *this;
    }
    ~ZBOpened() { reset(); }

    T* get() const { return ptr; }
    T* operator->() const { return ptr; }
    T& operator*() const { return *ptr; }
    explicit operator bool() const { return ptr != nullptr; }
    bool isNull() const { return ptr == nullptr; }

    // Closes what is held (if anything) and holds the new open instead.
    void reset(T* opened = nullptr)
    {
        T* old = std::exchange(ptr, opened);
        if (old != nullptr) old->close();
    }
    // Hands the open to the caller, who must close it, and forgets it.
    [[nodiscard]] T* release() { return std::exchange(ptr, nullptr); }

private:
    T* ptr = nullptr;
};
