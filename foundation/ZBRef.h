// ZBRef<T>: the holder of one reference to a counted object, the one holder type of the tree.
// ZBRef<T>::adopt takes over a +1 (create*/copy*/new in plainObject mode); the pointer
// constructor and copies retain, destruction releases, moves leave the count alone.
// Not locked: a holder is changed by one thread at a time, like the pointer it replaces.
#pragma once

// system
#include <cstddef>
#include <utility>

template <typename T>
class ZBRef {
public:
    ZBRef() = default;
    ZBRef(std::nullptr_t) {}
    explicit ZBRef(T* object) : ptr(object)
    {
        if (ptr != nullptr) ptr->retain();
    }
    static ZBRef adopt(T* object)
    {
        ZBRef ref;
        ref.ptr = object;
        return ref;
    }
    ZBRef(const ZBRef& other) : ZBRef(other.ptr) {}
    ZBRef(ZBRef&& other) noexcept : ptr(std::exchange(other.ptr, nullptr)) {}
    template <typename U>
    ZBRef(const ZBRef<U>& other) : ZBRef(other.get())
    {
    }
    template <typename U>
    ZBRef(ZBRef<U>&& other) noexcept : ptr(other.pass())
    {
    }
    ~ZBRef()
    {
        if (ptr != nullptr) ptr->release();
    }
    ZBRef& operator=(const ZBRef& other)
    {
        ZBRef copy(other);
        swap(copy);
        return *this;
    }
    ZBRef& operator=(ZBRef&& other) noexcept
    {
        ZBRef moved(std::move(other));
        swap(moved);
        return *this;
    }
    ZBRef& operator=(std::nullptr_t)
    {
        reset();
        return *this;
    }

    T* get() const { return ptr; }
    T* operator->() const { return ptr; }
    T& operator*() const { return *ptr; }
    explicit operator bool() const { return ptr != nullptr; }
    bool isNull() const { return ptr == nullptr; }

    // Drops the held reference.
    void reset()
    {
        T* old = std::exchange(ptr, nullptr);
        if (old != nullptr) old->release();
    }
    // Replaces the held object by another, retaining it.
    void set(T* object)
    {
        ZBRef other(object);
        swap(other);
    }
    // Hands the reference to the caller (who must release it) and forgets it.
    [[nodiscard]] T* pass() { return std::exchange(ptr, nullptr); }
    // Hands the reference to the current pool and returns the object.
    T* autorelease()
    {
        T* object = pass();
        if (object != nullptr) object->autorelease();
        return object;
    }
    void swap(ZBRef& other) noexcept { std::swap(ptr, other.ptr); }

private:
    T* ptr = nullptr;
};

template <typename T, typename U>
bool operator==(const ZBRef<T>& a, const ZBRef<U>& b)
{
    return a.get() == b.get();
}
template <typename T>
bool operator==(const ZBRef<T>& a, std::nullptr_t)
{
    return a.get() == nullptr;
}
