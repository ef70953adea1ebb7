// VDomainAccount: what the domain layer keeps of an account object: its lower-cased name (also
// its look-up key), its domain (retained for the object's life), the usage count, the unsaved-info flag and
// the link of its domain's open list. The account layer's VAccount derives from it.
// The usage count and the link are guarded by the server-wide "account cache light" lock of
// VDomain; the names never change after construction.
// Errors: none of its own; close() reports misuse on the console and account logs.
#pragma once

// system
#include <atomic>
#include <cstdint>

// foundation
#include "foundation/ZBRef.h"
#include "foundation/ZTLog.h"

// kernel
#include "kernel/VStreamLogin.h"

class VDomain;

// Intrusive doubly linked list: the element holds the link, the queue its ends.
template <typename T>
struct dLink {
    T* prev = nullptr;
    T* next = nullptr;
};

template <typename T>
class dQueue {
public:
    T* first() const { return head; }
    static T* nextInQueue(const T* element) { return element->link.next; }
    void enqueue(T* element);
    void dequeue(T* element);

private:
    T* head = nullptr;
    T* tail = nullptr;
};

class VDomainAccount : public VLoginAccount {
public:
    // name is copied in lower case (at most 254 bytes); domain may be null (no domain).
    VDomainAccount(const char* name, VDomain* domain);
    ~VDomainAccount() override;

    const char* getName() const { return name; }
    // The lower-cased name, the key of the open-account index and of name reservations.
    const char* getKey() const { return key; }
    virtual VDomain* getDomain() const { return domain.get(); }

    // Gives one use back; the last use puts the object into the account cache.
    void close() override;
    // Adds a use to an account the caller already holds.
    void incUsageCount();
    int getUsageCount() const;

    // Marks info changes that the last close must write first.
    void setUnsavedInfo(bool unsaved) { unsavedInfo.store(unsaved); }
    bool hasUnsavedInfo() const { return unsavedInfo.load(); }
    // Writes pending info changes now and clears the flag; the base only clears it.
    virtual void writeInfoNow();

    // An "ACCOUNT" log line named after the account, within its domain's account log level.
    void log(int level, const char* format, const auto&... values) const
    {
        logArgs(level, format, ZTLogArgPack(values...));
    }
    void logArgs(int level, const char* format, ZTLogArgs args) const;

    dLink<VDomainAccount> link;

private:
    friend class VDomain;

    char name[255];
    char key[255];
    ZBRef<VDomain> domain;
    // Guarded by the account cache lock.
    int32_t usageCount = 0;
    std::atomic<bool> unsavedInfo{false};
};

template <typename T>
void dQueue<T>::enqueue(T* element)
{
    if (element->link.next != nullptr) {
        ZTLog("+++ enqueueInTail: next!=NIL");
        element->link.next = nullptr;
    }
    element->link.prev = tail;
    if (tail != nullptr) tail->link.next = element;
    else head = element;
    tail = element;
}

template <typename T>
void dQueue<T>::dequeue(T* element)
{
    if (element->link.prev != nullptr) element->link.prev->link.next = element->link.next;
    else if (head == element) head = element->link.next;
    if (element->link.next != nullptr) element->link.next->link.prev = element->link.prev;
    else if (tail == element) tail = element->link.prev;
    element->link.prev = nullptr;
    element->link.next = nullptr;
}
