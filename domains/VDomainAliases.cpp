// VDomain aliases: the server-wide Domain Alias Database maps other names to domains; the
// router maps every domain part through it.

// system
#include <cstring>

// foundation
#include "foundation/ZTArray.h"
#include "foundation/ZTDictionary.h"

// this folder
#include "domains/VDomainPrivate.h"

constinit const ZTConstantString VDomain::AliasDatabaseClosedError{
    "domain alias database is not open"};

VDataBase* VDomain::Private::aliasBase = nullptr;

void VDomain::initAliasDatabase() {}
void VDomain::retireAliasDatabase() {}
void VDomain::initPreferences() {}
void VDomain::retirePreferences() {}

bool VDomain::mapDomain(char (*)[255])
{
    return false;
}

ZTDictionary* VDomain::listAllAliases(const char*, int)
{
    return new ZTDictionary(plainObject);
}

ZTArray* VDomain::getDomainAliases()
{
    return new ZTArray(10, plainObject);
}

ZTError VDomain::setDomainAliases(ZTArray* aliases)
{
    return aliases != nullptr && aliases->count() != 0 ? &AliasDatabaseClosedError : nullptr;
}

ZTError VDomain::renameDomainAliases(const char*, const char*)
{
    return nullptr;
}
