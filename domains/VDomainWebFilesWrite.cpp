// Writing a domain's own interface files: whole files of at most maxWebInterfaceFile bytes
// under simple names in the interface's known folders; the WebUser cache forgets a file once
// it is stored or deleted.

// system
#include <cstring>
#include <string>
#include <strings.h>

// foundation
#include "foundation/ZBRef.h"
#include "foundation/ZTData.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTFileManager.h"
#include "foundation/ZTString.h"

// mailformats
#include "mailformats/UTF8Converter.h"

// this folder
#include "domains/VDomainLocal.h"
#include "domains/VDomainWebFiles.h"

// Stores and deletes interface files in two layers. The VDomainWebFiles methods settle the name
// and folder, refuse bad input and then call the domain's OnDisk method; only once that succeeds
// is the cached WebUser copy dropped. VDomain's own OnDisk methods refuse, while VDomainLocal's
// build the path and touch the disk. Errors come back as pointers to constants, with null for
// success.
constinit const ZTConstantString VDomainWebFiles::IllegalInterfaceFileNameError{"Illegal Web Interface file name"};
constinit const ZTConstantString VDomainWebFiles::BadWebStringsError{"Strings.data is not a property list"};
constinit const ZTConstantString VDomainWebFiles::WebStringsNotUTF8Error{"Strings.data is not UTF-8 text"};

namespace {

constexpr const char stringsFile[] = "Strings.data";

// A WebUser folder named at the front of the name: its constant (the caches tell folders by
// identity), the name moved past it.
const ZTString* getWebUserFolder(const char*& name)
{
    // Only the part before the first slash can name a folder; a name without a slash belongs to
    // none, and is left as it was.
    const char* slash = std::strchr(name, '/');
    if (slash == nullptr) return nullptr;
    for (const ZTString* folder : {static_cast<const ZTString*>(&VDomainWebFiles::WebUserAccountDirectoryName),
                                   static_cast<const ZTString*>(&VDomainWebFiles::WebUserListsDirectoryName)}) {
        std::size_t n = std::strlen(folder->cString());
        // The lengths must agree before the text is compared, or a prefix that merely starts like
        // a folder's name would match. Case is ignored, yet the constant is returned, not the
        // caller's spelling.
        if (std::size_t(slash - name) == n && strncasecmp(name, folder->cString(), n) == 0) {
            name = slash + 1;
            return folder;
        }
    }
    return nullptr;
}

// The strings go into the WebUser pages, which are UTF-8: other bytes would show garbled there.
ZTError checkStrings(const void* bytes, std::size_t length)
{
    // The copy adds the terminating zero that the UTF-8 check and the parser need, since the bytes
    // come with a length only.
    std::string text(static_cast<const char*>(bytes), length);
    // A zero inside the text would end both later checks early, leaving whatever follows it
    // unexamined.
    if (text.find('\0') != std::string::npos) return &VDomainWebFiles::BadWebStringsError;
    if (!UTF8Converter::isValid(text.c_str())) return &VDomainWebFiles::WebStringsNotUTF8Error;
    ZTError error = nullptr;
    const char* cursor = text.c_str();
    ZBRef<ZTDictionary> read = ZBRef<ZTDictionary>::adopt(
        ZTDictionary::readFromCString(&cursor, error, ZTObject::plainObject));
    if (!read) return &VDomainWebFiles::BadWebStringsError;
    while (*cursor == ' ' || *cursor == '\t' || *cursor == '\r' || *cursor == '\n') cursor++;
    // The parser stops after the dictionary, so only white space may remain: with "x" left behind
    // the closing brace the cursor rests on a nonzero character and the file is refused.
    return *cursor == 0 ? nullptr : &VDomainWebFiles::BadWebStringsError;
}

}  // namespace

ZTError VDomainWebFiles::putWebInterfaceFile(const void* bytes, std::size_t length, const char* name,
                                             const ZTString* folder, VDomain::webInterface which)
{
    if (name == nullptr) return &IllegalInterfaceFileNameError;
    // A folder given by the caller wins; the name is split only when none was given. This comes
    // first because the checks below depend on the folder and the shortened name.
    if (folder == nullptr && which == VDomain::webUserInterface) folder = getWebUserFolder(name);
    // A name that still holds a slash passes by this check; the path building in VDomainLocal
    // decides about it, and an empty path is refused there.
    if (std::strchr(name, '/') == nullptr && !checkWebInterfaceSimpleFileName(name))
        return &IllegalInterfaceFileNameError;
    // A file standing where one of the folders goes would make all of its files fail.
    if (folder == nullptr && isWebInterfaceFolder(name, which)) return &IllegalInterfaceFileNameError;
    // A file of exactly the limit is accepted. Testing the size here also bounds what checkStrings
    // copies and parses.
    if (length > maxWebInterfaceFile) return &WebFileTooLargeError;
    // Only the strings file directly in the WebUser interface is parsed, in whatever case it is
    // spelled; one of that name inside a folder is stored unparsed.
    if (which == VDomain::webUserInterface && folder == nullptr && strcasecmp(name, stringsFile) == 0)
        ZT_TRY(checkStrings(bytes, length));
    ZT_TRY(domain.putWebInterfaceFileOnDisk(name, folder, bytes, length, which));
    // This must follow the write: forgetting the copy earlier would let a request cache the old
    // bytes again before the new ones are in place.
    if (which == VDomain::webUserInterface) unCacheWebUserInterfaceFile(name, folder);
    return nullptr;
}

ZTError VDomainWebFiles::deleteWebInterfaceFile(const char* name, const ZTString* folder, VDomain::webInterface which)
{
    if (name == nullptr) return &IllegalInterfaceFileNameError;
    // Splits the name just as storing does, so a file is deleted under the same name it was stored
    // with.
    if (folder == nullptr && which == VDomain::webUserInterface) folder = getWebUserFolder(name);
    if (std::strchr(name, '/') == nullptr && !checkWebInterfaceSimpleFileName(name))
        return &IllegalInterfaceFileNameError;
    ZT_TRY(domain.deleteWebInterfaceFileFromDisk(name, folder, which));
    // Comes after the removal, or a request in between could cache the file that is about to go.
    if (which == VDomain::webUserInterface) unCacheWebUserInterfaceFile(name, folder);
    return nullptr;
}

ZTError VDomain::putWebInterfaceFileOnDisk(const char*, const ZTString*, const void*, std::size_t, webInterface)
{
    return &ServiceDisabledError;
}

ZTError VDomain::deleteWebInterfaceFileFromDisk(const char*, const ZTString*, webInterface)
{
    return &ServiceDisabledError;
}

ZTError VDomainLocal::putWebInterfaceFileOnDisk(const char* name, const ZTString* folder, const void* bytes,
                                                std::size_t length, webInterface which)
{
    if (folderPath == nullptr) return &ServiceDisabledError;
    ZTError error = &VDomainWebFiles::IllegalInterfaceFileNameError;
    std::string path = VDomainWebFiles::webInterfaceFolder(folderPath->cString(), folder, name, which, error);
    // An empty path is the sign that name and folder give no place to write to.
    if (path.empty()) return &VDomainWebFiles::IllegalInterfaceFileNameError;
    // Cuts the path at its last slash: "/a/b/c.html" gives "/a/b". The folder is made on demand,
    // when its first file is stored.
    std::string directory = path.substr(0, path.rfind('/'));
    if (!ZTFileManager::fileExistsAtPath(directory.c_str()))
        ZT_TRY(ZTFileManager::createDirectoryAtPathWithIntermediate(directory.c_str()));
    ZBRef<ZTData> data = ZBRef<ZTData>::adopt(new ZTData(bytes, length, ZTObject::plainObject));
    return data->writeToFile(path.c_str(), writeAtomically);
}

ZTError VDomainLocal::deleteWebInterfaceFileFromDisk(const char* name, const ZTString* folder, webInterface which)
{
    if (folderPath == nullptr) return &ServiceDisabledError;
    ZTError error = &VDomainWebFiles::IllegalInterfaceFileNameError;
    std::string path = VDomainWebFiles::webInterfaceFolder(folderPath->cString(), folder, name, which, error);
    if (path.empty()) return &VDomainWebFiles::IllegalInterfaceFileNameError;
    // The outcome of the removal goes back unchanged, and deleteWebInterfaceFile acts on it before
    // it touches the cache.
    return ZTFileManager::removeFileAtPath(path.c_str());
}
