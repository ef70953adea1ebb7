// The web-interface file and cache commands: a domain's own WebUser files read, stored and
// deleted as Base64 text, its WebUser folder listed, its WebUser page cache and account cache
// cleared. Arguments are read and the right checked before anything changes; sizes are checked
// before a buffer is made.

// system
#include <cstring>
#include <string>
#include <strings.h>

// foundation
#include "foundation/ZBRef.h"
#include "foundation/ZTData.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTString.h"

// mailformats
#include "mailformats/MailUtils.h"

// domains
#include "domains/VDomain.h"

// this folder
#include "admin/VAdminCommander.h"
#include "admin/VCLICommands.h"

namespace {

using Commander = VAdminCommander;

// Base64 text of a file at the size limit, with room for line breaks and blanks the decoder
// skips.
constexpr std::size_t maxBase64Text = std::size_t(Base64EncodedLength(VDomain::maxWebInterfaceFile)) * 2;

// A plain name, or "Account/" or "Lists/" (any case) and a plain name: folder gets that
// folder's constant, name moves past it.
bool interfaceFileName(const char*& name, const ZTString*& folder)
{
    folder = nullptr;
    if (const char* slash = std::strchr(name, '/')) {
        std::size_t n = std::size_t(slash - name);
        for (const ZTString* known : {static_cast<const ZTString*>(&VDomain::WebUserAccountDirectoryName),
                                      static_cast<const ZTString*>(&VDomain::WebUserListsDirectoryName)})
            if (std::strlen(known->cString()) == n && strncasecmp(known->cString(), name, n) == 0) folder = known;
        if (folder == nullptr) return false;
        name = slash + 1;
    }
    return VDomain::checkWebInterfaceSimpleFileName(name);
}

// [domain] FILE name, then the right; name is the caller's.
[[nodiscard]] ZTError readFileArguments(Commander& commander, optionedDomain& named, ZBRef<ZTString>& name)
{
    ZT_TRY(named.readDomain(commander.position()));
    if (!commander.checkWord("FILE")) return &Commander::SyntaxError;
    ZTString* read = nullptr;
    ZT_TRY(commander.readString(read));
    name = ZBRef<ZTString>::adopt(read);
    return nullptr;
}

[[nodiscard]] ZTError needDomain(const optionedDomain& named)
{
    return named.getDomain() != nullptr ? nullptr : &VDomain::AccountNotHereError;
}

}  // namespace

namespace VCLIWebFileCommands {

ZTError getWebUserInterface(Commander& commander, ZBRef<ZTObject>& result)
{
    optionedDomain named(commander.getAdministrator()->getDomain());
    ZBRef<ZTString> name;
    ZT_TRY(readFileArguments(commander, named, name));
    ZT_TRY(commander.checkEnd());
    ZT_TRY(commander.checkDomainRight(named.getDomain(), nullptr, nullptr));
    ZT_TRY(needDomain(named));
    const char* file = name->cString();
    const ZTString* folder = nullptr;
    if (!interfaceFileName(file, folder)) return &VDomain::IllegalInterfaceFileNameError;
    ZTError error = &VDomain::IllegalInterfaceFileNameError;
    ZBRef<ZTMutableData> data = ZBRef<ZTMutableData>::adopt(
        named.getDomain()->getWebInterfaceFile(file, folder, error, VDomain::webUserInterface));
    if (!data) return error;
    if (data->length() > VDomain::maxWebInterfaceFile) return &VDomain::WebFileTooLargeError;
    unsigned int length = unsigned(data->length());
    std::string text(Base64EncodedLength(length), '\0');
    text.resize(EncodeBase64(data->bytes(), length, text.data(), unsigned(text.size())));
    result = ZBRef<ZTObject>::adopt(new ZTString(text.c_str(), ZTObject::plainObject));
    return nullptr;
}

ZTError putWebUserInterface(Commander& commander, ZBRef<ZTObject>&)
{
    optionedDomain named(commander.getAdministrator()->getDomain());
    ZBRef<ZTString> name;
    ZT_TRY(readFileArguments(commander, named, name));
    if (!commander.checkWord("DATA")) return &Commander::SyntaxError;
    ZTString* read = nullptr;
    ZT_TRY(commander.readString(read));
    ZBRef<ZTString> text = ZBRef<ZTString>::adopt(read);
    ZT_TRY(commander.checkEnd());
    ZT_TRY(commander.checkDomainRight(named.getDomain(), VDomain::keyCanModifyWebPages.cString(), nullptr));
    ZT_TRY(needDomain(named));
    std::size_t length = std::strlen(text->cString());
    if (length > maxBase64Text) return &VDomain::WebFileTooLargeError;
    // One byte more than the limit shows a file that is too large without decoding all of it.
    std::string bytes(std::min<std::size_t>(Base64DecodedMaxLength(unsigned(length)), VDomain::maxWebInterfaceFile + 1),
                      '\0');
    bytes.resize(DecodeBase64(text->cString(), unsigned(length), bytes.data(), unsigned(bytes.size())));
    return named.getDomain()->putWebInterfaceFile(bytes.data(), bytes.size(), name->cString(), nullptr,
                                                  VDomain::webUserInterface);
}

ZTError deleteWebUserInterface(Commander& commander, ZBRef<ZTObject>&)
{
    optionedDomain named(commander.getAdministrator()->getDomain());
    ZBRef<ZTString> name;
    ZT_TRY(readFileArguments(commander, named, name));
    ZT_TRY(commander.checkEnd());
    ZT_TRY(commander.checkDomainRight(named.getDomain(), VDomain::keyCanModifyWebPages.cString(), nullptr));
    ZT_TRY(needDomain(named));
    return named.getDomain()->deleteWebInterfaceFile(name->cString(), nullptr, VDomain::webUserInterface);
}

ZTError listWebUserInterface(Commander& commander, ZBRef<ZTObject>& result)
{
    optionedDomain named(commander.getAdministrator()->getDomain());
    ZT_TRY(named.readDomain(commander.position()));
    ZBRef<ZTString> path;
    if (commander.checkWord("PATH")) {
        ZTString* read = nullptr;
        ZT_TRY(commander.readString(read));
        path = ZBRef<ZTString>::adopt(read);
    }
    ZT_TRY(commander.checkEnd());
    ZT_TRY(commander.checkDomainRight(named.getDomain(), nullptr, nullptr));
    ZT_TRY(needDomain(named));
    // The listing takes the folder constants by identity: the path names one of them exactly.
    const ZTString* folder = nullptr;
    if (path && path->cString()[0] != 0) {
        if (std::strcmp(path->cString(), VDomain::WebUserAccountDirectoryName.cString()) == 0)
            folder = &VDomain::WebUserAccountDirectoryName;
        else if (std::strcmp(path->cString(), VDomain::WebUserListsDirectoryName.cString()) == 0)
            folder = &VDomain::WebUserListsDirectoryName;
        else
            return &VDomain::IllegalWebFileNameError;
    }
    ZTError error = nullptr;
    ZBRef<ZTDictionary> list = ZBRef<ZTDictionary>::adopt(
        named.getDomain()->listWebInterfaceFiles(folder, error, VDomain::webUserInterface));
    if (!list) {
        if (error != nullptr) return error;
        list = ZBRef<ZTDictionary>::adopt(new ZTDictionary(ZTObject::plainObject));
    }
    result = list;
    return nullptr;
}

ZTError clearWebUserCache(Commander& commander, ZBRef<ZTObject>&)
{
    optionedDomain named(commander.getAdministrator()->getDomain());
    ZT_TRY(named.readDomain(commander.position()));
    ZT_TRY(commander.checkEnd());
    ZT_TRY(commander.checkDomainRight(named.getDomain(), nullptr, nullptr));
    ZT_TRY(needDomain(named));
    named.getDomain()->flushWebUserCache();
    return nullptr;
}

ZTError clearCache(Commander& commander, ZBRef<ZTObject>&)
{
    optionedDomain named(commander.getAdministrator()->getDomain());
    ZT_TRY(named.readDomain(commander.position()));
    ZT_TRY(commander.checkEnd());
    ZT_TRY(commander.checkServerRight(Commander::rightAllDomains));
    ZT_TRY(needDomain(named));
    named.getDomain()->cleanDomainCache();
    return nullptr;
}

}  // namespace VCLIWebFileCommands
