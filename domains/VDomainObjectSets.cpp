// Whole-set replacement of a domain's groups and forwarders: every entry is checked before
// anything is stored, so a refused set leaves the old one in place.

// system
#include <cstring>

// foundation
#include "foundation/ZTDictionary.h"
#include "foundation/ZTString.h"

// mailformats
#include "mailformats/RFC822Parser.h"

// this folder
#include "domains/VDomainFile.h"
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
    ZTError error = nullptr;
    {
        ZBLockHolder content(domain.domainContentLock());
        error = domain.setGroups(set.get());
    }
    if (error == nullptr) domain.log(2, "groups replaced (%u)", set->count());
    else domain.log(1, "failed to replace the groups. %X", error);
    return error;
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
        const char* end =
            address != nullptr ? ParseEmailAddress(address, &parsed, nullptr, nullptr, nullptr, false) : nullptr;
        if (end == nullptr || *end != 0) return &IncorrectEMailAddressError;
        if (set->objectForKey(key) != nullptr) return &VDomain::ForwarderExistsError;
        set->setCStringForKey(parsed, key);
    }
    ZTError error = nullptr;
    {
        ZBLockHolder content(domain.domainContentLock());
        error = domain.setForwarders(set.get());
    }
    if (error == nullptr) domain.log(2, "forwarders replaced (%u)", set->count());
    else domain.log(1, "failed to replace the forwarders. %X", error);
    return error;
}
