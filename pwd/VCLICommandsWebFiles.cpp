// The web-interface file and cache commands: a domain's own WebUser and WebAdmin files read,
// stored and deleted as Base64 text, their folders listed, its WebUser page cache and account cache
// cleared. Arguments are read and the right checked before anything changes; sizes are checked
// before a buffer is made.

// system
#include <cstring>
#include <span>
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
#include "domains/VDomainWebFiles.h"

// admin
#include "admin/VAdminCommander.h"

// this folder
#include "pwd/VCLICommands.h"

namespace {

using Commander = VAdminCommander;

// Base64 text of a file at the size limit, with room for line breaks and blanks the decoder
// skips.
constexpr std::size_t maxBase64Text = std::size_t(Base64EncodedLength(VDomainWebFiles::maxWebInterfaceFile)) * 2;

// The WebAdmin folders a domain may hold files in, as the domain stores them.
constinit const ZTConstantString webAdminSettingsFolder{"Settings"};
constinit const ZTConstantString webAdminAccountsFolder{"Accounts"};
constinit const ZTConstantString webAdminMonitorsFolder{"Monitors"};

// The folders of one interface, told by identity (the WebUser caches compare them so).
std::span<const ZTString* const> interfaceFolders(VDomain::webInterface which)
{
    static const ZTString* const user[] = {&VDomainWebFiles::WebUserAccountDirectoryName,
                                           &VDomainWebFiles::WebUserListsDirectoryName};
    static const ZTString* const admin[] = {&webAdminSettingsFolder, &webAdminAccountsFolder,
                                            &webAdminMonitorsFolder};
    if (which == VDomain::webUserInterface) return user;
    return admin;
}

// A plain name, or one of the interface's folders (any case) and "/" and a plain name: folder
// gets that folder's constant, name moves past it.
bool interfaceFileName(const char*& name, const ZTString*& folder, VDomain::webInterface which)
{
    folder = nullptr;
    if (const char* slash = std::strchr(name, '/')) {
        std::size_t n = std::size_t(slash - name);
        for (const ZTString* known : interfaceFolders(which))
            if (std::strlen(known->cString()) == n && strncasecmp(known->cString(), name, n) == 0) folder = known;
        if (folder == nullptr) return false;
        name = slash + 1;
    }
    return VDomainWebFiles::checkWebInterfaceSimpleFileName(name);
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

// WebUser files are the domain's own business (changes need "CanCreateWebPages"); WebAdmin
// files change what the server's administrators see, so every form needs "ServerSettings".
[[nodiscard]] ZTError checkRight(Commander& commander, const optionedDomain& named,
                                 VDomain::webInterface which, bool change)
{
    if (which == VDomain::webAdminInterface) return commander.checkServerRight(VAccount::keyServerSettingsRights);
    return commander.checkDomainRight(named.getDomain(),
                                      change ? VDomain::keyCanModifyWebPages.cString() : nullptr, nullptr);
}

// The right, the domain, then the name: file moves past a folder name, which folder gets.
[[nodiscard]] ZTError checkInterfaceFile(Commander& commander, const optionedDomain& named,
                                         const ZTString& name, VDomain::webInterface which, bool change,
                                         const char*& file, const ZTString*& folder)
{
    ZT_TRY(checkRight(commander, named, which, change));
    ZT_TRY(needDomain(named));
    file = name.cString();
    if (!interfaceFileName(file, folder, which)) return &VDomainWebFiles::IllegalInterfaceFileNameError;
    return nullptr;
}

}  // namespace

namespace VCLIWebFileCommands {

template <VDomain::webInterface which>
ZTError getInterfaceFile(Commander& commander, ZBRef<ZTObject>& result)
{
    optionedDomain named(commander.getAdministrator()->getDomain());
    ZBRef<ZTString> name;
    ZT_TRY(readFileArguments(commander, named, name));
    ZT_TRY(commander.checkEnd());
    const char* file = nullptr;
    const ZTString* folder = nullptr;
    ZT_TRY(checkInterfaceFile(commander, named, *name, which, false, file, folder));
    ZTError error = &VDomainWebFiles::IllegalInterfaceFileNameError;
    ZBRef<ZTMutableData> data =
        ZBRef<ZTMutableData>::adopt(named.getDomain()->getWebInterfaceFile(file, folder, error, which));
    if (!data) return error;
    if (data->length() > VDomainWebFiles::maxWebInterfaceFile) return &VDomainWebFiles::WebFileTooLargeError;
    unsigned int length = unsigned(data->length());
    std::string text(Base64EncodedLength(length), '\0');
    text.resize(EncodeBase64(data->bytes(), length, text.data(), unsigned(text.size())));
    result = ZBRef<ZTObject>::adopt(new ZTString(text.c_str(), ZTObject::plainObject));
    return nullptr;
}

template <VDomain::webInterface which>
ZTError putInterfaceFile(Commander& commander, ZBRef<ZTObject>&)
{
    optionedDomain named(commander.getAdministrator()->getDomain());
    ZBRef<ZTString> name;
    ZT_TRY(readFileArguments(commander, named, name));
    if (!commander.checkWord("DATA")) return &Commander::SyntaxError;
    ZTString* read = nullptr;
    ZT_TRY(commander.readString(read));
    ZBRef<ZTString> text = ZBRef<ZTString>::adopt(read);
    ZT_TRY(commander.checkEnd());
    const char* file = nullptr;
    const ZTString* folder = nullptr;
    ZT_TRY(checkInterfaceFile(commander, named, *name, which, true, file, folder));
    std::size_t length = std::strlen(text->cString());
    if (length > maxBase64Text) return &VDomainWebFiles::WebFileTooLargeError;
    // One byte more than the limit shows a file that is too large without decoding all of it.
    std::string bytes(std::min<std::size_t>(Base64DecodedMaxLength(unsigned(length)),
                                            VDomainWebFiles::maxWebInterfaceFile + 1),
                      '\0');
    bytes.resize(DecodeBase64(text->cString(), unsigned(length), bytes.data(), unsigned(bytes.size())));
    return named.getDomain()->webFiles().putWebInterfaceFile(bytes.data(), bytes.size(), file, folder, which);
}

template <VDomain::webInterface which>
ZTError deleteInterfaceFile(Commander& commander, ZBRef<ZTObject>&)
{
    optionedDomain named(commander.getAdministrator()->getDomain());
    ZBRef<ZTString> name;
    ZT_TRY(readFileArguments(commander, named, name));
    ZT_TRY(commander.checkEnd());
    const char* file = nullptr;
    const ZTString* folder = nullptr;
    ZT_TRY(checkInterfaceFile(commander, named, *name, which, true, file, folder));
    return named.getDomain()->webFiles().deleteWebInterfaceFile(file, folder, which);
}

template <VDomain::webInterface which>
ZTError listInterfaceFiles(Commander& commander, ZBRef<ZTObject>& result)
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
    ZT_TRY(checkRight(commander, named, which, false));
    ZT_TRY(needDomain(named));
    // The path names one of the interface's folders exactly.
    const ZTString* folder = nullptr;
    if (path && path->cString()[0] != 0) {
        for (const ZTString* known : interfaceFolders(which))
            if (std::strcmp(path->cString(), known->cString()) == 0) folder = known;
        if (folder == nullptr) return &VDomainWebFiles::IllegalWebFileNameError;
    }
    ZTError error = nullptr;
    ZBRef<ZTDictionary> list =
        ZBRef<ZTDictionary>::adopt(named.getDomain()->listWebInterfaceFiles(folder, error, which));
    if (!list) {
        if (error != nullptr) return error;
        list = ZBRef<ZTDictionary>::adopt(new ZTDictionary(ZTObject::plainObject));
    }
    result = list;
    return nullptr;
}

// The index names both interfaces' forms.
template ZTError getInterfaceFile<VDomain::webUserInterface>(Commander&, ZBRef<ZTObject>&);
template ZTError putInterfaceFile<VDomain::webUserInterface>(Commander&, ZBRef<ZTObject>&);
template ZTError deleteInterfaceFile<VDomain::webUserInterface>(Commander&, ZBRef<ZTObject>&);
template ZTError listInterfaceFiles<VDomain::webUserInterface>(Commander&, ZBRef<ZTObject>&);
template ZTError getInterfaceFile<VDomain::webAdminInterface>(Commander&, ZBRef<ZTObject>&);
template ZTError putInterfaceFile<VDomain::webAdminInterface>(Commander&, ZBRef<ZTObject>&);
template ZTError deleteInterfaceFile<VDomain::webAdminInterface>(Commander&, ZBRef<ZTObject>&);
template ZTError listInterfaceFiles<VDomain::webAdminInterface>(Commander&, ZBRef<ZTObject>&);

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
    ZT_TRY(commander.checkServerRight(VAccount::keyAllDomainsRights));
    ZT_TRY(needDomain(named));
    named.getDomain()->cleanDomainCache();
    return nullptr;
}

}  // namespace VCLIWebFileCommands
