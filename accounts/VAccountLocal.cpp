// VAccountLocal: opening a file-stored account, its service files (written owner-only), settings
// changes, info, public data, subscriptions, rules and the root data set.

// system
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

// foundation
#include "foundation/ZTStringConv.h"
#include "foundation/ZTArray.h"
#include "foundation/ZTData.h"
#include "foundation/ZTDescriptorIO.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTFileManager.h"
#include "foundation/ZTString.h"
#include "foundation/ZTTime.h"
#include "foundation/ZTUnixError.h"

// mailformats
#include "mailformats/Utils.h"

// kernel
#include "kernel/Server.h"
#include "kernel/ServerTasks.h"
#include "kernel/VSettings.h"

// directory
#include "directory/VDataSet.h"

// domains
#include "domains/VDomain.h"

// this folder
#include "accounts/VAccountLocal.h"
#include "accounts/VMailboxLocal.h"

std::atomic<bool> VAccountLocal::accountInfoConservativeUpdate{true};

constinit const ZTConstantString VAccountLocal::ID{"VAccountLocal"};
constinit const ZTConstantString VAccountLocal::FolderAccountServiceFileName{"account"};
constinit const ZTConstantString VAccountLocal::InfoExtension{"info"};
constinit const ZTConstantString VAccountLocal::PublicExtension{"public"};
constinit const ZTConstantString VAccountLocal::WebSiteExtension{"web"};
constinit const ZTConstantString VAccountLocal::WebRoamingExtension{"roaming"};
constinit const ZTConstantString VAccountLocal::keySubscription{"#Subscription"};
constinit const ZTConstantString VAccount::FolderAccountExtension{"macnt"};
const char* const VAccountLocal::serviceExtensions[] = {"settings", "info", "public", nullptr};

constinit const ZTConstantString VAccountLocal::FailedToReadSettingsError{
    "failed to read the account settings"};
constinit const ZTConstantString VAccountLocal::FailedToReadInfoError{
    "failed to read the account info"};

bool VAccountLocal::isUnreadable(ZTError error)
{
    return error == &FailedToReadSettingsError || error == &FailedToReadInfoError;
}

namespace {

// Seconds since its last change after which a rewrite's temporary file is a leftover.
constexpr unsigned int leftoverAge = 60;

std::atomic<const VAccountLocal::MailboxFiles*> mailboxFiles{nullptr};
std::atomic<VAccountLocal::SettingsStore> externalStore{nullptr};
std::atomic<VAccountLocal::SettingsStore> directoryUpdate{nullptr};

[[nodiscard]] ZTError writeWhole(int fd, const ZBMutableData& data)
{
    return ZTTransferWhole(data.length(), [&](unsigned int done) {
        return ::write(fd, data.bytes() + done, data.length() - done);
    });
}

}  // namespace

// Settings and info files hold passwords and login records: owner-only whatever the umask.
ZTError VAccountLocal::storeOwnerOnly(const char* path, const ZBMutableData& data, bool atomic)
{
    // The folder is synced too: without it a crash can bring the old info back, whose
    // committed size cuts off mail that was already acknowledged.
    if (atomic) return ZTFileManager::rewritePrivate(path, data.bytes(), data.length());
    int fd = ZTOpenCloseOnExec(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return ZTUnixError(errno);
    (void)fchmod(fd, 0600);
    ZTError error = writeWhole(fd, data);
    if (error == nullptr) error = ZTSyncDescriptor(fd);
    if (::close(fd) != 0 && error == nullptr) error = ZTUnixError(errno);
    return error;
}

// A new file per write costs the file system an inode to find and one to free, and with many
// accounts written at once that search is where local delivery spends its time. The file
// replaced stays linked as the next write's spare instead; a spare that is still a link of the
// file itself (a stop between link and rename) is never written.
void VAccountLocal::spareFileNames(const char* path, std::string (&names)[2])
{
    std::string target = path;
    size_t slash = target.rfind('/');
    size_t base = slash == std::string::npos ? 0 : slash + 1;
    // Hidden: neither a mailbox nor an account to the folder's listings.
    std::string hidden = target.substr(0, base) + "." + target.substr(base);
    names[0] = hidden + ".spare";
    names[1] = hidden + ".spare2";
}

namespace {

// The next contents written over a spare, not yet live: the link and the rename make it live.
class SpareWrite {
public:
    SpareWrite() = default;
    SpareWrite(const SpareWrite&) = delete;
    SpareWrite& operator=(const SpareWrite&) = delete;
    ~SpareWrite()
    {
        if (fd >= 0) ::close(fd);
    }

    [[nodiscard]] ZTError write(const char* path, const ZBMutableData& data)
    {
        target = path;
        VAccountLocal::spareFileNames(path, spares);
        for (int i = 0; i < 2 && fd < 0; i++) {
            fd = open(spares[i].c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
            if (fd < 0) continue;
            struct stat info;
            if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1) {
                ::close(fd);
                fd = -1;
                (void)unlink(spares[i].c_str());
                continue;
            }
            used = i;
        }
        if (fd < 0) {
            (void)unlink(spares[0].c_str());
            fd = open(spares[0].c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd < 0) return ZTUnixError(errno);
        }
        (void)fchmod(fd, 0600);
        ZT_TRY(writeWhole(fd, data));
        // Written over the spare's old bytes, then cut: blocks it has are reused, not freed and
        // found again.
        if (ftruncate(fd, (off_t)data.length()) != 0) return ZTUnixError(errno);
#ifdef SYNC_FILE_RANGE_WRITE
        // Under way while the caller syncs what the info covers, so the later sync finds it done.
        (void)sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
        return nullptr;
    }

    [[nodiscard]] ZTError makeLive()
    {
        ZTError error = ZTSyncDescriptor(fd);
        if (::close(fd) != 0 && error == nullptr) error = ZTUnixError(errno);
        fd = -1;
        ZT_TRY(error);
        // The file replaced becomes the other spare; without a file yet there is nothing to keep.
        const std::string& other = spares[1 - used];
        (void)unlink(other.c_str());
        if (::link(target.c_str(), other.c_str()) != 0 && errno != ENOENT) return ZTUnixError(errno);
        if (rename(spares[used].c_str(), target.c_str()) != 0) return ZTUnixError(errno);
        return ZTFileManager::syncParentFolder(target.c_str());
    }

private:
    std::string target;
    std::string spares[2];
    int fd = -1;
    int used = 0;
};

}  // namespace

ZTError VAccountLocal::storeOwnerOnlyReusingSpare(const char* path, const ZBMutableData& data)
{
    SpareWrite spare;
    ZT_TRY(spare.write(path, data));
    return spare.makeLive();
}

namespace {

void dumpDictionary(const ZBDictionary& dictionary, ZBMutableData& buffer)
{
    dictionary.dumpOneLevel(buffer);
    buffer.appendEOL();
}

[[nodiscard]] ZTError writeDictionary(const char* path, const ZBDictionary& dictionary, bool atomic,
                                      bool reuseSpare = false)
{
    ZBMutableData buffer(4096);
    dumpDictionary(dictionary, buffer);
    if (atomic && reuseSpare) return VAccountLocal::storeOwnerOnlyReusingSpare(path, buffer);
    return VAccountLocal::storeOwnerOnly(path, buffer, atomic);
}

}  // namespace

const VAccountLocal::MailboxFiles* VAccountLocal::mailboxFilesInstalled()
{
    return mailboxFiles.load();
}

void VAccountLocal::setMailboxFiles(const MailboxFiles* files) { mailboxFiles.store(files); }
void VAccountLocal::setExternalSettingsStore(SettingsStore store) { externalStore.store(store); }
void VAccountLocal::setCentralDirectoryUpdate(SettingsStore update) { directoryUpdate.store(update); }

void VAccountLocal::init() {}
void VAccountLocal::retire() { mailboxFiles.store(nullptr); }

const ZTString* VAccount::extensionForAccountType(const char* type)
{
    if (type == nullptr) return nullptr;
    if (ZTEqualStringsNoCase(type, "MultiMailbox")) return &FolderAccountExtension;
    const VAccountLocal::MailboxFiles* files = mailboxFiles.load();
    return files != nullptr && files->extensionForClassName != nullptr
               ? files->extensionForClassName(type)
               : nullptr;
}

const ZTString* VAccount::typeForAccountExtension(const ZTString* extension)
{
    static constinit const ZTConstantString multiMailbox{"MultiMailbox"};
    if (extension == nullptr) return nullptr;
    if (strcmp(extension->cString(), FolderAccountExtension.cString()) == 0) return &multiMailbox;
    const VAccountLocal::MailboxFiles* files = mailboxFiles.load();
    return files != nullptr && files->classNameForExtension != nullptr
               ? files->classNameForExtension(extension->cString())
               : nullptr;
}

namespace {

bool isFolderExtension(const ZTString* extension)
{
    return extension != nullptr &&
           strcmp(extension->cString(), VAccount::FolderAccountExtension.cString()) == 0;
}

}  // namespace

ZTString* VAccountLocal::serviceFileNameByAccountPathAndType(const ZTString* path,
                                                             const ZTString* accountExtension,
                                                             const ZTString* serviceExtension)
{
    if (isFolderExtension(accountExtension))
        return path->stringByAppendingPathExtension(accountExtension)
            ->stringByAppendingPathComponentAndExtension(&FolderAccountServiceFileName,
                                                         serviceExtension);
    return path->stringByAppendingPathExtension(serviceExtension);
}

ZTString* VAccountLocal::infoFileNameByAccountPathAndType(const ZTString* path,
                                                          const ZTString* accountExtension)
{
    return serviceFileNameByAccountPathAndType(path, accountExtension, &InfoExtension);
}

ZTString* VAccountLocal::webSiteNameByAccountPathAndType(const ZTString* path,
                                                         const ZTString* accountExtension)
{
    return serviceFileNameByAccountPathAndType(path, accountExtension, &WebSiteExtension);
}

ZTString* VAccountLocal::serviceFileNameByAccountPath(const ZTString* accountPath,
                                                      const ZTString* serviceExtension)
{
    if (strcmp(accountPath->pathExtension(), FolderAccountExtension.cString()) == 0) {
        if (serviceExtension == nullptr)
            return accountPath->stringByAppendingPathComponent(&FolderAccountServiceFileName);
        return accountPath->stringByAppendingPathComponentAndExtension(
            &FolderAccountServiceFileName, serviceExtension);
    }
    ZTString* base = accountPath->stringByDeletingPathExtension();
    return serviceExtension != nullptr ? base->stringByAppendingPathExtension(serviceExtension)
                                       : base;
}

VAccountLocal* VAccountLocal::openAccount(const char* name, VDomain* domain,
                                          const ZTString* accountPath,
                                          const ZTString* accountExtension, ZTDictionary* settings,
                                          ZTError& error)
{
    error = nullptr;
    ZBRef<VAccountLocal> account = ZBRef<VAccountLocal>::adopt(
        new VAccountLocal(name, domain, accountPath, accountExtension, settings, error));
    return error == nullptr ? account.pass() : nullptr;
}

VAccountLocal::VAccountLocal(const char* name, VDomain* domain, const ZTString* path,
                             const ZTString* extension, ZTDictionary* settings, ZTError& error)
    : VAccount(name, domain)
{
    folder = isFolderExtension(extension);
    accountPath = ZBRef<ZTString>::adopt(new ZTString(*path, plainObject));
    if (extension != nullptr) accountExtension = ZBRef<ZTString>::adopt(new ZTString(*extension, plainObject));
    ZBAutoreleasePool pool;
    if (settings != nullptr) {
        ZBRef<VSettings> given = ZBRef<VSettings>::adopt(new VSettings(*settings, plainObject));
        installSettings(given.get());
        externalSettings = true;
    } else {
        ZBRef<VSettings> read = ZBRef<VSettings>::adopt(readServiceFile(&SettingsExtension));
        if (read == nullptr) {
            log(1, "failed to read the settings");
            error = &FailedToReadSettingsError;
            return;
        }
        installSettings(read.get());
    }
    ZTString* infoPath = serviceFileName(&InfoExtension);
    if (folder) {
        std::string info = infoPath->cString();
        statusPath = info.substr(0, info.rfind('/') + 1) + ".account.status";
    }
    if (!ZTFileManager::fileExistsAtPath(infoPath->cString())) {
        setInfoData(nullptr);
    } else {
        ZBMutableData bytes;
        ZTError readError = ZTFileManager::readContentsOfFile(bytes, infoPath->cString());
        const bool bytesRead = readError == nullptr;
        ZTDictionary* read = bytesRead ? ZTDictionary::readFromFileBytes(bytes, readError, plainObject) : nullptr;
        if (read == nullptr) {
            log(1, "failed to read the account info from %s. %X", infoPath->cString(), readError);
            // Only bytes that do not parse: a file that cannot be read now may read later.
            if (bytesRead) read = readSpareInfo(infoPath->cString());
        }
        if (read == nullptr) {
            error = &FailedToReadInfoError;
            return;
        }
        setInfoData(read);
    }
    // A rewrite that a stop cut short leaves its temporary file beside the file it was to
    // replace; in the account's folder no other name ends in digits. The Web Site and roaming
    // folders hold names users chose, so their uploads write hidden temporary files. Only ones
    // older than any rewrite still under way go: another server of a cluster may be writing
    // into a shared folder.
    unsigned int now = 0;
    ZTExactGMTTime(&now, nullptr);
    const unsigned int before = now > leftoverAge ? now - leftoverAge : 0;
    int removed = folder ? ZTFileManager::removeRewriteLeftovers(accountPath->cString(), before) : 0;
    for (const ZTString* extension : {&WebSiteExtension, &WebRoamingExtension})
        removed += ZTFileManager::removeHiddenRewriteLeftovers(serviceFileName(extension)->cString(), before);
    if (removed > 0) log(2, "removed %d temporary files left by an interrupted run", removed);
    log(4, "opened");
}

// The info's earlier states stay beside it as the spares of its writes, and a spare is
// written in place: a copy of a running base (a backup) can catch the file being written over.
// The newest spare that reads stands in; the mailboxes correct what it is behind on.
ZTDictionary* VAccountLocal::readSpareInfo(const char* infoPath) const
{
    // Info written in place leaves the spares as old as the last write through them.
    if (!accountInfoConservativeUpdate.load()) return nullptr;
    std::string spares[2];
    spareFileNames(infoPath, spares);
    struct stat st[2];
    const bool found[2] = {::stat(spares[0].c_str(), &st[0]) == 0, ::stat(spares[1].c_str(), &st[1]) == 0};
    const bool secondNewer = found[1] && (!found[0] || st[1].st_mtim.tv_sec > st[0].st_mtim.tv_sec ||
                                          (st[1].st_mtim.tv_sec == st[0].st_mtim.tv_sec &&
                                           st[1].st_mtim.tv_nsec > st[0].st_mtim.tv_nsec));
    for (int i : {secondNewer ? 1 : 0, secondNewer ? 0 : 1}) {
        if (!found[i]) continue;
        ZTError error = nullptr;
        ZTDictionary* read = ZTDictionary::readContentsOfFile(spares[i].c_str(), error, plainObject);
        if (read == nullptr) continue;
        log(1, "read the account info from its earlier state in %s", spares[i].c_str());
        // The mailboxes' committed sizes are behind their files: an open would cut what was
        // appended since as unfinished. Without them each file counts as it stands.
        ZBAutoreleasePool pool;
        ZTArray* keys = read->allKeys(ZTObject::autoreleasedObject);
        for (int k = 0; k < (int)keys->count(); k++)
            if (ZTDictionary* record = read->dictionaryForKey(keys->stringAtIndex(k)))
                record->removeObjectForKey(VMailboxLocal::keyCommittedSize);
        return read;
    }
    return nullptr;
}

VAccountLocal::~VAccountLocal()
{
    saveKeptStatus();
    if (getName()[0] != 0) log(4, "closed");
}

const ZTString* VAccountLocal::classID() const
{
    return &ID;
}

ZTString* VAccountLocal::serviceFileName(const ZTString* serviceExtension) const
{
    return serviceFileNameByAccountPath(accountPath.get(), serviceExtension);
}

VSettings* VAccountLocal::readServiceFile(const ZTString* serviceExtension) const
{
    ZTString* path = serviceFileName(serviceExtension);
    ZTError error = nullptr;
    ZBRef<ZTDictionary> read = ZBRef<ZTDictionary>::adopt(
        ZTFileManager::fileExistsAtPath(path->cString())
            ? ZTDictionary::readContentsOfFile(path->cString(), error, plainObject)
            : nullptr);
    if (!read) {
        log(0, "failed to read an account '%s' file", serviceExtension->cString());
        // Why and where: the account's name alone leaves the administrator searching its file.
        int line = error != nullptr ? VSettings::damagedLine(path->cString()) : 0;
        if (line > 0)
            log(0, "%X at line %d of %s", error, line, path->cString());
        else if (error != nullptr)
            log(0, "%X: %s", error, path->cString());
        return nullptr;
    }
    VSettings* settings = new VSettings(*read, plainObject);
    settings->setCaseInsensitive();
    return settings;
}

ZTError VAccountLocal::updateServiceFile(const ZTString* serviceExtension,
                                         const ZBDictionary* dictionary, bool atomic) const
{
    if (dictionary == nullptr) return nullptr;
    ZBAutoreleasePool pool;
    // Info writes of one account are serialised by its "account info file" lock: they alone may
    // share spare files, and only inside the account's folder, which moves and goes whole (the
    // other kinds' files are moved one by one by the domain).
    const char* file = serviceFileName(serviceExtension)->cString();
    bool spare = serviceExtension == &InfoExtension && isFolderInfoFile(file);
    if (spare && !atomic && !sparesRemoved) {
        // Written in place, the file leaves its spares behind: none may stand in for it later.
        std::string spares[2];
        spareFileNames(file, spares);
        for (const std::string& old : spares) (void)unlink(old.c_str());
    }
    if (spare) sparesRemoved = !atomic;
    // A write inside the account's folder moves its time but no mailbox: the kept entries stay.
    struct stat before;
    const bool inFolder = folder && ::stat(accountPath->cString(), &before) == 0;
    ZTError error = writeDictionary(file, *dictionary, atomic, spare);
    if (inFolder) mailboxList.ownChange(accountPath->cString(), before);
    if (error != nullptr)
        log(0, "failed to update the '%s' file: %X", serviceExtension->cString(), error);
    return error;
}

bool VAccountLocal::isFolderInfoFile(const char* file)
{
    const char* base = std::strrchr(file, '/');
    std::string folderInfo = std::string(FolderAccountServiceFileName.cString()) + "." + InfoExtension.cString();
    return folderInfo == (base != nullptr ? base + 1 : file);
}

namespace {

// The next info over a spare of the account's folder, made live by commit.
class PreparedInfo : public VAccountPreparedInfo {
public:
    PreparedInfo(VAccountLocal& owner, std::string file, const struct stat& before)
        : account(owner), file(std::move(file)), before(before)
    {
    }
    ~PreparedInfo() override { account.infoFileWritten(before); }

    [[nodiscard]] ZTError write(const ZBMutableData& data) { return spare.write(file.c_str(), data); }
    [[nodiscard]] ZTError commit() override { return spare.makeLive(); }

private:
    VAccountLocal& account;
    std::string file;
    struct stat before;
    SpareWrite spare;
};

}  // namespace

void VAccountLocal::infoFileWritten(const struct stat& before)
{
    mailboxList.ownChange(accountPath->cString(), before);
}

void VAccountLocal::folderFileWritten(const std::string& folder, const struct stat& before)
{
    mailboxList.ownChange(folder, before);
}

std::unique_ptr<VAccountPreparedInfo> VAccountLocal::prepareAccountInfo(ZTDictionary* info)
{
    // The others are written whole when asked.
    if (info == nullptr || !writesInfoAhead()) return nullptr;
    std::string file;
    {
        ZBAutoreleasePool pool;
        file = serviceFileName(&InfoExtension)->cString();
    }
    struct stat before;
    if (!isFolderInfoFile(file.c_str()) || ::stat(accountPath->cString(), &before) != 0) return nullptr;
    ZBMutableData buffer(4096);
    dumpDictionary(*info, buffer);
    auto prepared = std::make_unique<PreparedInfo>(*this, file, before);
    if (ZTError error = prepared->write(buffer)) {
        log(0, "failed to update the '%s' file: %X", InfoExtension.cString(), error);
        return nullptr;
    }
    return prepared;
}

ZTError VAccountLocal::storeSettings(VSettings* next, bool updateDirectory)
{
    ZBRef<VSettings> hold = ZBRef<VSettings>::adopt(next);
    VSettings* old = getSettings();
    SettingsStore update = directoryUpdate.load();
    VDomain* domain = getDomain();
    bool directoryUpdated = false;
    if (updateDirectory && update != nullptr && domain != nullptr) {
        char mode[32] = "";
        domain->settings().getStringSetting(mode, sizeof mode, &VDomain::keyCentralDirectory);
        if (!ZTEqualStringsNoCase(mode, "Disabled")) {
            ZTError error = update(domain, getName(), next, old);
            if (error != nullptr) {
                log(0, "failed to update info in the central directory. %X", error);
                return error;
            }
            directoryUpdated = true;
        }
    }
    SettingsStore external = externalStore.load();
    ZTError stored = nullptr;
    if (externalSettings && external != nullptr) stored = external(domain, getName(), next, old);
    else if (!externalSettings) stored = updateServiceFile(&SettingsExtension, next, true);
    if (stored != nullptr) {
        // The old settings stay in force: the directory goes back to them, or it would show
        // (and answer directory look-ups with) values the account does not have.
        if (directoryUpdated)
            if (ZTError back = update(domain, getName(), old, next))
                log(0, "failed to restore info in the central directory. %X", back);
        return stored;
    }
    installSettings(next);
    return nullptr;
}

ZTError VAccountLocal::modifySettings(const ZTDictionary* changes)
{
    ZBLockHolder changing(settingsChangeLock);
    VSettings* next = new VSettings(*getSettings());
    if (changes != nullptr) {
        ZBRef<ZTDictionary> copy = ZBRef<ZTDictionary>::adopt(new ZTDictionary(*changes, plainObject));
        copy->removeObjectForKey(&keyExternalINBOX);
        next->setDictionaryWithDefaults(copy.get());
    }
    return storeSettings(next, true);
}

ZTError VAccountLocal::setSettings(const ZBDictionary* dictionary)
{
    ZBLockHolder changing(settingsChangeLock);
    VSettings* next = new VSettings(plainObject);
    next->setDictionaryWithDefaults(dictionary);
    VSettings* current = getSettings();
    for (const ZTString* key : {static_cast<const ZTString*>(&keyExternalINBOX),
                                static_cast<const ZTString*>(&keyRules)})
        next->setObjectForKey(current->objectForKey(key), key);
    return storeSettings(next, true);
}

ZTError VAccountLocal::storeAccountInfo(ZTDictionary* info)
{
    return updateServiceFile(&InfoExtension, info, accountInfoConservativeUpdate.load());
}

VSettings* VAccountLocal::readPublicData() const
{
    ZBAutoreleasePool pool;
    return readServiceFile(&PublicExtension);
}

ZTError VAccountLocal::updatePublicData(const ZBDictionary* dictionary) const
{
    return updateServiceFile(&PublicExtension, dictionary, true);
}

ZTArray* VAccountLocal::getSubscription()
{
    ZBRef<ZTObject> value = ZBRef<ZTObject>::adopt(getInfoForKey(&keySubscription));
    if (value && ZTArray::inClass(value.get())) return static_cast<ZTArray*>(value.pass());
    return new ZTArray(0, plainObject);
}

ZTError VAccountLocal::updateSubscription(ZTArray* subscription)
{
    updateInfo(subscription, keySubscription.cString(), 0);
    return nullptr;
}

ZTArray* VAccountLocal::getRules() const
{
    ZTArray* rules = getSettings()->arrayForKey(&keyRules);
    if (rules == nullptr) return new ZTArray(0, plainObject);
    rules->retain();
    return rules;
}

ZTError VAccountLocal::setRules(ZTArray* rules)
{
    // The rules engine sorts rule sets by priority before they reach here.
    ZBLockHolder changing(settingsChangeLock);
    VSettings* next = new VSettings(*getSettings());
    next->setObjectForKey(rules != nullptr && rules->count() > 0 ? rules : nullptr, &keyRules);
    return storeSettings(next, false);
}

VDataSet* VAccountLocal::openRootDataSet(ZTError& error, bool create) const
{
    ZBAutoreleasePool pool;
    ZTString* base = serviceFileName(nullptr);
    error = nullptr;
    VDataSet* set = VDataSetFileClass::openSet(base, error);
    if (set == nullptr && error == &VDataSet::DataSetNotFoundError && create) {
        error = VDataSetFileClass::createSet(base);
        if (error == nullptr) {
            set = VDataSetFileClass::openSet(base, error);
        } else {
            // Another user of the account may have made it in between: that one is ours too.
            ZTError again = nullptr;
            set = VDataSetFileClass::openSet(base, again);
            if (set != nullptr) error = nullptr;
        }
    }
    return set;
}

unsigned int VAccountLocal::newMailboxValidity(int64_t previous)
{
    // Quick creations run ahead of the clock: after a restart the clock alone could give a
    // name made again the value an earlier mailbox of that name had. One at a time, so that
    // the highest value is the one stored last.
    static std::mutex giving;
    std::lock_guard<std::mutex> guard(giving);
    ZBRef<ZTObject> stored = ZBRef<ZTObject>::adopt(getInfoForKey(keyLastUIDValidity.cString()));
    int64_t given = stored != nullptr && ZTString::inClass(stored.get()) ? stored->intValue() : 0;
    int value = VMailboxLocal::getNewUIDValidity((int)std::max(previous, given));
    ZBRef<ZTString> text = ZBRef<ZTString>::adopt(new ZTString(std::to_string(value).c_str(), plainObject));
    updateInfo(text.get(), keyLastUIDValidity.cString(), 1);
    return (unsigned int)value;
}

void VAccountLocal::addInitialInfoForMailbox(const char* mailboxName, unsigned int uidValidity)
{
    ZBRef<VSettings> record = ZBRef<VSettings>::adopt(new VSettings(plainObject));
    record->addInt((int)uidValidity, ZBRef<ZTString>::adopt(new ZTString("UIDValidity", plainObject)).get());
    record->addString("1", ZBRef<ZTString>::adopt(new ZTString("UIDNext", plainObject)).get());
    record->addString("0", ZBRef<ZTString>::adopt(new ZTString("Messages", plainObject)).get());
    record->addString("0", ZBRef<ZTString>::adopt(new ZTString("Size", plainObject)).get());
    const char* slash = strrchr(mailboxName, '/');
    if (slash != nullptr && slash > mailboxName) {
        std::string parent(mailboxName, (size_t)(slash - mailboxName));
        ZBRef<VSettings> parentInfo = ZBRef<VSettings>::adopt(readMailboxInfo(parent.c_str()));
        ZTObject* access = parentInfo->objectForKey(VMailboxLocal::keyAccessList);
        if (access != nullptr) record->setObjectForKey(access, VMailboxLocal::keyAccessList);
    }
    updateInfo(record.get(), mailboxName, 1);
}
