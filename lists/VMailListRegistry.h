// VMailListRegistry: the registry of every list of every domain (one chain under "LIST lock",
// holding one reference to each list), the look-ups that hand a list out with its own lock,
// the creation, removal and owner renaming of lists, the periodic upkeep pass, and the
// subsystem's start-up, which installs the list calls of the domain layer. One object
// (shared()); VMailList keeps one list.
// Locks: "LIST lock" guards the chain and its index by domain, the busy marks and the lists'
// identity fields (name, owner, domain, removal mark); it is never held while a list's own
// "list lock" is awaited.
// Errors: VMailList's and VDomain's name checks, the account and file layers' errors.
#pragma once

// system
#include <unordered_map>
#include <vector>

// foundation
#include "foundation/ZBLock.h"
#include "foundation/ZTError.h"
#include "foundation/ZTTime.h"

// this folder
#include "lists/VMailList.h"

class VDomain;
class VDomainAccount;
class ZTDictionary;

class VMailListRegistry {
public:
    static VMailListRegistry& shared();

    // --- Start-up and shutdown (the mailing-lists step of the server's order).
    static void init();
    static void retire();

    // Null name, owner or domain matches every list. With withLock the list is returned
    // retained with its list lock held (give it back with releaseAndUnlock); without, the
    // pointer is only an existence test. skip: matches passed over; unlink: out of the
    // registry (withLock only).
    static VMailList* findListByName(const char* name, const char* owner, VDomain* domain,
                                     VMailList::lockFlag lock, int skip, bool unlink);
    // "name" in the main domain, "name@domain" in that domain.
    static VMailList* findListByFullName(const char* fullName, VMailList::lockFlag lock);
    // The first list with the LIST lock held; VMailList::getNext skips lists being removed.
    static VMailList* getListsAndLock();
    static void unlockLists();

    [[nodiscard]] static ZTError createList(const char* name, VDomainAccount* owner);
    static void initListsInDomain(VDomain* domain);
    // Every list of the domain (null: of every domain) leaves the registry; files stay.
    static void releaseListsInDomain(VDomain* domain);
    static int countListsInDomain(const VDomain* domain);
    // Every matching list goes with its mailboxes and files; always null.
    [[nodiscard]] static ZTError removeLists(const char* name, const char* owner, VDomain* domain);
    static void renameOwner(const char* oldOwner, const char* newOwner, VDomain* domain);
    // Every list of the owner closes its account and mailboxes (they reopen when next used).
    static void releaseOwner(const char* owner, VDomain* domain);
    // List name -> subscriber count as text ("-1" while unknown), a new dictionary.
    static ZTDictionary* getListsForOwner(const char* owner, const VDomain* domain);
    // One piece of periodic work (cleanup or idle close) on one list, if any is due.
    static void digestAndCleanupLists();

private:
    friend class VMailList;

    void append(VMailList* list);
    // The caller holds the LIST lock.
    void unlink(VMailList* list);
    // The domain's lists, or null when it has none; the caller holds the LIST lock.
    const std::vector<VMailList*>* listsOf(const VDomain* domain) const;

    ZBLock lock{"LIST lock"};
    ZTClockStepWatch clockWatch;  // under the lock
    VMailList* firstList = nullptr;
    VMailList* lastList = nullptr;
    // Each domain's lists in chain order, so that a look-up or count in one domain passes
    // that domain's lists alone.
    std::unordered_map<const VDomain*, std::vector<VMailList*>> byDomain;
};
