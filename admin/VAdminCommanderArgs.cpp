// The account and optional-domain arguments of the interpreter.

// system
#include <cstdio>
#include <cstring>
#include <utility>

// foundation
#include "foundation/ZTString.h"
#include "foundation/ZTStringConv.h"

// domains
#include "domains/VDomain.h"

// this folder
#include "admin/VAdminCommander.h"

domainedAccount::~domainedAccount() = default;

ZTError domainedAccount::readName(const char*& cursor)
{
    if (opened) {
        opened = nullptr;
        domain = nullptr;
    }
    ZTScanWhiteSpaces(&cursor);
    ZTError error = nullptr;
    ZBRef<ZTString> text =
        ZBRef<ZTString>::adopt(ZTString::readFromCString(&cursor, error, ZTObject::plainObject));
    if (text.get() == nullptr) return error != nullptr ? error : &VAdminCommander::SyntaxError;
    const char* value = text->cString();
    if (std::strlen(value) > 254) return &VAdminCommander::SyntaxError;
    std::strcpy(name, value);
    char* at = std::strchr(name, '@');
    if (at == nullptr) return nullptr;
    // The domain would open as the main domain: "x@" is no address of it.
    if (at[1] == 0) return &VAdminCommander::SyntaxError;
    *at = 0;
    ZBOpened<VDomain> found(VDomain::openDomain(at + 1, error));
    if (!found) return error;
    domain = found.get();
    opened = std::move(found);
    return nullptr;
}

void domainedAccount::useAccount(const char* accountName, VDomain* accountDomain)
{
    opened = nullptr;
    std::snprintf(name, sizeof name, "%s", accountName);
    domain = accountDomain;
}

optionedDomain::~optionedDomain() = default;

ZTError optionedDomain::readDomain(const char*& cursor)
{
    char next = ZTScanWhiteSpaces(&cursor);
    if (next == 0) return nullptr;
    if (next == '*') {
        cursor++;
        return nullptr;
    }
    ZTError error = nullptr;
    ZBRef<ZTString> text =
        ZBRef<ZTString>::adopt(ZTString::readFromCString(&cursor, error, ZTObject::plainObject));
    if (text.get() == nullptr) return error != nullptr ? error : &VAdminCommander::SyntaxError;
    ZBOpened<VDomain> found(VDomain::openDomain(text->cString(), error));
    if (!found) return error;
    domain = found.get();
    opened = std::move(found);
    return nullptr;
}
