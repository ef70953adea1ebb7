// Whole-set replacement of a domain's groups and forwarders: every entry is checked before
// anything is stored, so a refused set leaves the old one in place.

// system
#include <cstring>
#include <strings.h>

// foundation
#include "foundation/ZTDictionary.h"
#include "foundation/ZTString.h"

// mailformats
#include "mailformats/AddressListSyntax.h"
#include "mailformats/RFC822Parser.h"

// this folder
#include "domains/VDomainFile.h"
#include "domains/VDomainLocal.h"
#include "domains/VDomainObjects.h"
#include "domains/VDomainPrivate.h"

namespace {

// The lower-cased key, when the name can name a domain object and a file.
bool checkedKey(const char* text, char (*key)[255])
{
    if (text == nullptr || strnlen(text, 255) > 254) return false;
    CopyLowerCase(key, text);
    return VDomain::checkAccountName(*key) == nullptr && VDomainFile::checkPathName(*key) == nullptr;
}

// A name of the new set shares the domain's one name space: an account, an alias, a list or an
// object of the other set keeps it (the set being replaced gives its own names up). Called under
// the domain content lock, as the single objects' name check runs.
ZTError checkSetName(VDomain& domain, const char* key, bool groups)
{
    char real[255];
    if (domain.accountOrAliasExists(key, &real))
        return strcasecmp(real, key) == 0 ? &VDomain::AccountExistsError : &VDomain::AliasExistsError;
    if (domain.hasList(key)) return &VDomain::MailListExistsError;
    if (groups && domain.objects().hasForwarder(key, nullptr)) return &VDomain::ForwarderExistsError;
    if (!groups && domain.objects().hasGroup(key)) return &VDomain::GroupExistsError;
    return nullptr;
}

// Every name of the set checked, then the set stored, under one hold of the content lock. Only
// a local domain keeps whole sets (a member's go to its controller, a directory-stored domain
// has none), so no other kind is asked about its names first.
ZTError storeSet(VDomain& domain, ZTDictionary* set, bool groups)
{
    ZBLockHolder content(domain.domainContentLock());
    if (dynamic_cast<VDomainLocal*>(&domain) != nullptr)
        for (unsigned int i = 0; i < set->count(); i++) ZT_TRY(checkSetName(domain, set->keyAtIndex(i), groups));
    return groups ? domain.setGroups(set) : domain.setForwarders(set);
}

}  // namespace

ZTError VDomainObjects::replaceGroups(ZTDictionary* given)
{
    if (given == nullptr) return &VDomain::BadGroupNameError;
    ZBRef<ZTDictionary> set = ZBRef<ZTDictionary>::adopt(new ZTDictionary(ZTObject::plainObject));
    for (unsigned int i = 0; i < given->count(); i++) {
        char key[255];
        if (!checkedKey(given->keyAtIndex(i), &key)) return &VDomain::BadGroupNameError;
        ZTDictionary* record = given->dictionaryAtIndex(i);
        if (record == nullptr) return &VDomain::BadGroupNameError;
        if (set->objectForKey(key) != nullptr) return &VDomain::GroupExistsError;
        set->setObjectForKey(record, key);
    }
    ZTError error = storeSet(domain, set.get(), true);
    if (error == nullptr) domain.log(2, "groups replaced (%u)", set->count());
    else domain.log(1, "failed to replace the groups. %X", error);
    return error;
}

bool ReadForwarderAddress(const char* address, char (*parsed)[255])
{
    if (address == nullptr) return false;
    const char* end = ParseEmailAddress(address, parsed, nullptr, nullptr, nullptr, false);
    return end != nullptr && *end == 0 && FindAddressListFault(address) == std::string_view::npos;
}

ZTError VDomainObjects::replaceForwarders(ZTDictionary* given)
{
    if (given == nullptr) return &VDomain::BadForwarderNameError;
    ZBRef<ZTDictionary> set = ZBRef<ZTDictionary>::adopt(new ZTDictionary(ZTObject::plainObject));
    for (unsigned int i = 0; i < given->count(); i++) {
        char key[255];
        if (!checkedKey(given->keyAtIndex(i), &key)) return &VDomain::BadForwarderNameError;
        const char* address = given->cStringAtIndex(i);
        AddressBuffer parsed;
        if (!ReadForwarderAddress(address, &parsed)) return &IncorrectEMailAddressError;
        if (set->objectForKey(key) != nullptr) return &VDomain::ForwarderExistsError;
        set->setCStringForKey(parsed, key);
    }
    ZTError error = storeSet(domain, set.get(), false);
    if (error == nullptr) domain.log(2, "forwarders replaced (%u)", set->count());
    else domain.log(1, "failed to replace the forwarders. %X", error);
    return error;
}
