// system
#include <cstring>
#include <functional>
#include <string>
#include <strings.h>

// foundation
#include "foundation/ZTArray.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTFileManager.h"
#include "foundation/ZTString.h"
#include "foundation/ZTTime.h"

// mailformats
#include "mailformats/TextProtocol.h"

// kernel
#include "kernel/Server.h"
#include "kernel/VSettings.h"

// this folder
#include "domains/VDomainLocal.h"
#include "domains/VDomainRegistry.h"

constinit const ZTConstantString VDomainLocal::ID{"VDomainLocal"};
constinit const ZTConstantString VDomainLocal::UnknownAccountTypeError{"unknown account type"};
constinit const ZTConstantString VDomainLocal::IndexWriteError{"failed to write the account index"};
ZTString* VDomainLocal::domainsDirectoryName = nullptr;

namespace {

std::string joined(const ZTString* base, const char* a, const char* b = nullptr)
{
    // An empty base is the current directory (the base directory once the server runs).
    std::string s(base->cString());
    if (!s.empty() && s.back() != '/') s += '/';
    s += a;
    if (b != nullptr) {
        s += '/';
        s += b;
    }
    return s;
}

// Older versions kept these files in the domain folder.
const char* const oldFiles[][2] = {
    {"ALIASES.data", "aliases.data"},
    {"DOMAIN.settings", "domain.settings"},
    {"ACCOUNTS.template", "template.settings"},
    {"RPOP.data", "RPOP.data"},
};

}  // namespace

void VDomainLocal::init()
{
    for (const char* sub : {"Accounts", "Accounts/Settings", "Accounts/WebUser", "Accounts/WebAdmin"})
        (void)CheckAndCreateDirectory(joined(BaseDirectoryName.get(), sub).c_str());
    domainsDirectoryName = BaseDirectoryName->stringByAppendingPathComponent("Domains");
    domainsDirectoryName->retain();
    // Each stays open until the renames a kill cut short are finished, once all are loaded:
    // an account's grants may lie in any domain.
    std::vector<VDomainLocal*> loaded{new VDomainLocal(nullptr, false)};
    (void)CheckAndCreateDirectory(domainsDirectoryName->cString());
    ZTArray* entries = ZTFileManager::readContentsOfDirectory(*domainsDirectoryName, ZTObject::autoreleasedObject);
    char mainName[255];
    GetClusterZoneInfo(&mainName);
    for (int i = 0; entries != nullptr && i < entries->count(); i++) {
        const char* entry = entries->cStringAtIndex(i);
        if (entry != nullptr && std::strncmp(entry, ".removing-", 10) == 0) {
            // What a removal a kill cut short left of a domain's folder.
            std::string aside = joined(domainsDirectoryName, entry);
            if (ZTError error = ZTFileManager::removeDirectoryAtPathIfExists(aside.c_str(), true))
                ServerLog(0, "failed to remove the folder %s. %X", entry, error);
            continue;
        }
        if (entry == nullptr || entry[0] == '.') continue;
        if (checkUniqueName(entry) == &BadDomainNameError) {
            bool folder = false;
            if (ZTFileManager::fileExistsAtPath(joined(domainsDirectoryName, entry).c_str(), &folder) && folder)
                ServerLog(0, "Domains/%s: not a domain name, the folder is left alone", entry);
            continue;
        }
        char name[255];
        std::size_t n = strnlen(entry, 254);
        std::memcpy(name, entry, n);
        name[n] = 0;
        // A second domain under the main domain's name would get none of its mail.
        if (strcasecmp(name, mainName) == 0) {
            ServerLog(0, "Domains/%s: the name of the main domain (DomainName in Main.settings), "
                         "the folder is left alone", entry);
            continue;
        }
        if (HasCapitalLetters(name)) {
            ToLowerCase(name);
            if (BaseDirectoryIsCaseSensitive) {
                ZTError error = ZTFileManager::moveFile(joined(domainsDirectoryName, entry).c_str(),
                                                        joined(domainsDirectoryName, name).c_str());
                if (error != nullptr) {
                    ServerLog(0, "domain name '%s' has upper-case letters, failed to rename: %X", entry, error);
                    continue;
                }
                ServerLog(0, "domain name '%s' had upper-case letters. Renamed", entry);
            }
        }
        loaded.push_back(new VDomainLocal(name, false));
    }
    for (VDomainLocal* domain : loaded) {
        domain->finishInterruptedRenames();
        domain->removeRewriteLeftovers();
        domain->close();
    }
    if (isClusterController) initController();
    else if (isClusterMember) initSlave();
    checkPostmaster();
}

void VDomainLocal::retire()
{
    if (isClusterController) retireController();
    else if (isClusterMember) retireSlave();
    ZTObject::release(domainsDirectoryName);
    domainsDirectoryName = nullptr;
}

VDomainLocal::VDomainLocal(const char* newName, bool isShared) : VDomainFile(newName, isShared)
{
    initDomainName(newName);
    moveOldFiles();
    loadSettings();
    loadAccessRights();
    VDomainRegistry::installDomain(this);
    initSupplementaryElements();
}

void VDomainLocal::removeRewriteLeftovers()
{
    unsigned int now = 0;
    ZTExactGMTTime(&now, nullptr);
    // Accounts of a foldered domain keep their files one or two ".sub" levels down.
    std::function<int(const std::string&, int)> sweep = [&](const std::string& folder, int depth) {
        int count = ZTFileManager::removeRewriteLeftovers(folder.c_str(), now);
        if (depth == 0) return count;
        ZTArray* listed = ZTFileManager::readContentsOfDirectory(folder.c_str(), autoreleasedObject);
        for (int i = 0; listed != nullptr && i < listed->count(); i++) {
            std::string name = listed->cStringAtIndex(i);
            if (name.size() <= 4 || name.compare(name.size() - 4, 4, ".sub") != 0) continue;
            std::string sub = folder + "/" + name;
            bool isFolder = false;
            if (ZTFileManager::fileExistsAtPath(sub.c_str(), &isFolder) && isFolder) count += sweep(sub, depth - 1);
        }
        return count;
    };
    int removed = sweep(folderPath->cString(), 2);
    removed += ZTFileManager::removeRewriteLeftovers(getListDirectory().c_str(), now);
    if (removed > 0) log(2, "removed %d temporary files left by an interrupted run", removed);
}

VDomainLocal::~VDomainLocal()
{
    releaseLists();
    if (hashReady) {
        // Every change to the accounts deletes a current index first, so one still current
        // already holds this hash.
        if (!settings().getBooleanSetting(&keyUseFolderIndex)) (void)deleteHashFile();
        else if (!indexCurrent) storeHashFile();
    }
    closePrefsDataSet();
}

const ZTString* VDomainLocal::classID() const { return &ID; }

std::string VDomainLocal::getListDirectory() const
{
    return folderPath != nullptr ? std::string(folderPath->cString()) + "/LISTS" : std::string();
}

void VDomainLocal::uninstallAndRelease()
{
    VDomainRegistry::uninstallDomain(this);
    release();
}

void VDomainLocal::initDomainName(const char* newName)
{
    setName(newName);
    if (newName == nullptr) folderPath.set(BaseDirectoryName->stringByAppendingPathComponent("Accounts"));
    else if (isShared()) folderPath.set(sharedDomainsDirectoryName->stringByAppendingPathComponent(newName));
    else folderPath.set(domainsDirectoryName->stringByAppendingPathComponent(newName));
    main = newName == nullptr;
    (void)CheckAndCreateDirectory(folderPath->cString());
    (void)CheckAndCreateDirectory(joined(folderPath.get(), "Settings").c_str());
    (void)addresses().refreshIPAddresses();
}

std::string VDomainLocal::settingsPath(const char* file) const
{
    return joined(folderPath.get(), "Settings", file);
}

std::string VDomainLocal::absolute(const std::string& relative) const
{
    return std::string(folderPath->cString()) + "/" + relative;
}

void VDomainLocal::moveOldFiles()
{
    for (const auto& pair : oldFiles)
        (void)ZTFileManager::moveFileIfExists(joined(folderPath.get(), pair[0]).c_str(),
                                              joined(folderPath.get(), "Settings", pair[1]).c_str());
    if (main)
        (void)ZTFileManager::moveFileIfExists(
                joined(BaseDirectoryName.get(), "Settings", "Access.settings").c_str(),
                joined(folderPath.get(), "Settings", "access.settings").c_str());
}
