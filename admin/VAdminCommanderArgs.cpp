// The account and optional-domain arguments of the interpreter.

// system
#include <cstdio>
#include <cstring>

// foundation
#include "foundation/ZTString.h"
#include "foundation/ZTStringConv.h"

// domains
#include "domains/VDomain.h"

// this folder
#include "admin/VAdminCommander.h"

namespace {

void closeOpened(VDomain*& opened)
{
    if (opened != nullptr) opened->close();
    opened = nullptr;
}

}  // namespace

domainedAccount::~domainedAccount() { closeOpened(opened); }

ZTError domainedAccount::readName(const char*& cursor)
{
    if (opened != nullptr) {
        closeOpened(opened);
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
    *at = 0;
    VDomain* found = VDomain::openDomain(at + 1, error);
    if (found == nullptr) return error;
    opened = domain = found;
    return nullptr;
}

void domainedAccount::useAccount(const char* accountName, VDomain* accountDomain)
{
    closeOpened(opened);
    std::snprintf(name, sizeof name, "%s", accountName);
    domain = accountDomain;
}

optionedDomain::~optionedDomain() { closeOpened(opened); }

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
    VDomain* found = VDomain::openDomain(text->cString(), error);
    if (found == nullptr) return error;
    closeOpened(opened);
    opened = domain = found;
    return nullptr;
}
