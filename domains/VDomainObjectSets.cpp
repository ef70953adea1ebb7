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

ZTError VDomain::replaceGroups(ZTDictionary* given)
{
    if (given == nullptr) return &BadGroupNameError;
    ZBRef<ZTDictionary> set = ZBRef<ZTDictionary>::adopt(new ZTDictionary(plainObject));
    for (unsigned int i = 0; i < given->count(); i++) {
        char key[255];
        if (!checkedKey(given->keyAtIndex(i), &key)) return &BadGroupNameError;
        ZTDictionary* record = given->dictionaryAtIndex(i);
        if (record == nullptr) return &BadGroupNameError;
        if (set->objectForKey(key) != nullptr) return &GroupExistsError;
        set->setObjectForKey(record, key);
    }
    ZTError error = nullptr;
    {
        ZBLockHolder content(domainContentLock());
        error = setGroups(set.get());
    }
    if (error == nullptr) log(2, "groups replaced (%u)", set->count());
    else log(1, "failed to replace the groups. %X", error);
    return error;
}

ZTError VDomain::replaceForwarders(ZTDictionary* given)
{
    if (given == nullptr) return &BadForwarderNameError;
    ZBRef<ZTDictionary> set = ZBRef<ZTDictionary>::adopt(new ZTDictionary(plainObject));
    for (unsigned int i = 0; i < given->count(); i++) {
        char key[255];
        if (!checkedKey(given->keyAtIndex(i), &key)) return &BadForwarderNameError;
        const char* address = given->cStringAtIndex(i);
        AddressBuffer parsed;
        if (address == nullptr ||
            ParseEmailAddress(address, &parsed, nullptr, nullptr, nullptr, false) == nullptr)
            return &IncorrectEMailAddressError;
        if (set->objectForKey(key) != nullptr) return &ForwarderExistsError;
        set->setCStringForKey(parsed, key);
    }
    ZTError error = nullptr;
    {
        ZBLockHolder content(domainContentLock());
        error = setForwarders(set.get());
    }
    if (error == nullptr) log(2, "forwarders replaced (%u)", set->count());
    else log(1, "failed to replace the forwarders. %X", error);
    return error;
}
