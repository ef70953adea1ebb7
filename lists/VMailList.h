// Mailing lists: the subsystem's start-up and shutdown, and what the domain layer asks of the
// lists of a domain, installed as the domain layer's list hooks by init. No list exists yet:
// every domain has none, so nothing can be renamed and nothing is created.
// Errors: UnknownMailingListError, VDomain::TooManyListsError.
#pragma once

// foundation
#include "foundation/ZTError.h"

class VDomain;
class VDomainAccount;
class ZTArray;

class VMailList {
public:
    static const ZTConstantString UnknownMailingListError;  // "Unknown Mailing List"

    // Fifth in the initialisation order: installs the domain layer's list hooks.
    static void init();
    // Ninth in the retirement order.
    static void retire();

    static int countListsInDomain(const VDomain* domain);
    [[nodiscard]] static ZTError createList(const char* name, VDomainAccount* owner);
    // Every list of the domain matching name and/or owner (null matches any).
    [[nodiscard]] static ZTError removeLists(const char* name, const char* owner, VDomain* domain);
    [[nodiscard]] static ZTError renameList(const char* oldName, const char* newName,
                                            VDomain* domain);
    // A new array of the names of the lists the account owns.
    static ZTArray* getListsForOwner(const char* owner, const VDomain* domain);
};
