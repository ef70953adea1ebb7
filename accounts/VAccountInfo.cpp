// VAccount info data: the "#" items, one info record per mailbox and the mailbox aliases, kept
// under the "account" lock and written through the storage. Records and the alias dictionary
// are replaced by changed copies, so an object a reader holds never changes under it.

// system
#include <cctype>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

// foundation
#include "foundation/ZTArray.h"
#include "foundation/ZTData.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTString.h"
#include "foundation/ZTStringConv.h"

// mailformats
#include "mailformats/MailDates.h"
#include "mailformats/Utils.h"

// kernel
#include "kernel/Server.h"
#include "kernel/VSettings.h"

// this folder
#include "accounts/VAccount.h"
#include "accounts/VAccountMailboxes.h"
#include "accounts/VMailboxLocal.h"

#define INFO_KEY(member, text) constinit const ZTConstantString VAccount::member{text}
INFO_KEY(keyStorageUsed, "#StorageUsed");
INFO_KEY(keyMailboxAliases, "#MailboxAliases");
INFO_KEY(keyOldViewerSettings, "#Viewer");
INFO_KEY(keyLastLogin, "#LastLogin");
INFO_KEY(keyLastLoginAddress, "#LastAddress");
INFO_KEY(keyLastSeenAlert, "#LastAlert");
INFO_KEY(keyLastFailedLogin, "#LastFailedLogin");
INFO_KEY(keyLastUIDValidity, "#LastUIDValidity");
#undef INFO_KEY

constinit const ZTConstantString VAccount::BadAliasNameError{"incorrect mailbox alias name"};
constinit const ZTConstantString VAccount::BadMailboxNameError{"bad mailbox name"};
constinit const ZTConstantString VAccount::MailboxAlreadyExistsError{
    "mailbox with this name already exists"};

char VAccount::envelopeHeaderFieldName[50] = "X-Real-To";

namespace {

// Whether a mailbox record holds a non-empty access list (its key read without case, as the
// records are).
bool holdsAccessList(const ZTObject* record)
{
    if (record == nullptr || !ZTDictionary::inClass(record)) return false;
    const auto* fields = static_cast<const ZTDictionary*>(record);
    for (int i = fields->indexForKeyIgnoringCase(VMailboxLocal::keyAccessList); i >= 0;
         i = fields->indexForKeyIgnoringCase(VMailboxLocal::keyAccessList, unsigned(i) + 1)) {
        const ZTDictionary* access = fields->dictionaryAtIndex(unsigned(i));
        if (access != nullptr && access->count() != 0) return true;
    }
    return false;
}

}  // namespace

bool VAccount::infoHoldsAccessList(const ZTDictionary* info)
{
    for (unsigned i = 0; info != nullptr && i < info->count(); i++)
        if (holdsAccessList(info->objectAtIndex(i))) return true;
    return false;
}

void VAccount::setInfoData(ZTDictionary* next)
{
    if (next == nullptr) next = new ZTDictionary(plainObject);
    bool holder = infoHoldsAccessList(next);
    {
        ZBLockHolder hold(infoLock);
        info = ZBRef<ZTDictionary>::adopt(next);
        countedSizes.clear();
        infoChanged();
    }
    if (holder) noteAccessListHolder();
}

bool VAccount::infoIsDirty()
{
    ZBLockHolder hold(infoLock);
    return infoDirty;
}

ZTObject* VAccount::getInfoForKey(const char* key)
{
    ZBLockHolder hold(infoLock);
    ZTObject* value = info != nullptr ? info->objectForKey(key) : nullptr;
    if (value != nullptr) value->retain();
    return value;
}

bool VAccount::getIntInfo(int* result, const char* key)
{
    ZBRef<ZTObject> value = ZBRef<ZTObject>::adopt(getInfoForKey(key));
    if (value == nullptr || !ZTString::inClass(value.get())) return false;
    *result = value->intValue();
    return true;
}

bool VAccount::getInetAddressInfo(unsigned int* result, const char* key)
{
    ZBRef<ZTObject> value = ZBRef<ZTObject>::adopt(getInfoForKey(key));
    if (value == nullptr || !ZTString::inClass(value.get())) return false;
    *result = ZTStringToInetAddress(static_cast<ZTString*>(value.get())->cString());
    return true;
}

bool VAccount::getDateInfo(unsigned int* result, const char* key)
{
    ZBRef<ZTObject> value = ZBRef<ZTObject>::adopt(getInfoForKey(key));
    if (value == nullptr || !ZTString::inClass(value.get())) return false;
    *result = ReadRFCDateFromBuffer(static_cast<ZTString*>(value.get())->cString(), 0);
    return true;
}

void VAccount::updateInfoUnderAccountLock(ZTObject* object, const char* key, int immediateFlag)
{
    if (info == nullptr) info = ZBRef<ZTDictionary>::adopt(new ZTDictionary(plainObject));
    if (key != nullptr) {
        info->setObjectForKey(object, key);
        infoChanged();
        if (holdsAccessList(object)) noteAccessListHolder();
        infoDirty = true;
        infoVersion++;
        setUnsavedInfo(true);
    }
    if (immediateFlag != 1 || !infoDirty) return;
    ZTError error;
    {
        ZBLockHolder writing(infoWriteLock);
        error = storeAccountInfo(info.get());
        if (error == nullptr) infoWritten = infoVersion;
    }
    if (error != nullptr) {
        // Kept dirty: the next write or close tries again, and nothing is reported written.
        log(0, "failed to update account info. %X", error);
        return;
    }
    infoDirty = false;
    setUnsavedInfo(false);
}

void VAccount::updateInfo(ZTObject* object, const char* key, int immediateFlag)
{
    ZBLockHolder hold(infoLock);
    updateInfoUnderAccountLock(object, key, immediateFlag);
}

void VAccount::updateIntInfo(int value, const char* key, int immediateFlag)
{
    ZBRef<ZTString> text = ZBRef<ZTString>::adopt(new ZTString(std::to_string(value).c_str(), plainObject));
    updateInfo(text.get(), key, immediateFlag);
}

void VAccount::writeInfoNow() { (void)writeInfoOnce(); }

ZTError VAccount::writeInfoOnce()
{
    // From a copy, outside the "account" lock: mailboxes reading and changing their records
    // under their own locks meanwhile do not wait for the disk. Each caller leaves its copy
    // for the writer unless a newer one waits, so callers queued behind a write share the next.
    uint64_t version;
    {
        ZBLockHolder hold(infoLock);
        if (!infoDirty || info == nullptr) return nullptr;
        version = infoVersion;
        ZBLockHolder slot(infoCopyLock);
        if (infoCopy == nullptr || infoCopyVersion < version) {
            infoCopy = ZBRef<ZTDictionary>::adopt(new ZTDictionary(*info));
            infoCopyVersion = version;
        }
    }
    ZTError error = nullptr;
    uint64_t written;
    {
        ZBLockHolder writing(infoWriteLock);
        // Otherwise a newer copy on disk holds these changes too.
        if (infoWritten < version) {
            ZBRef<ZTDictionary> copy;
            uint64_t copied;
            {
                ZBLockHolder slot(infoCopyLock);
                copy = infoCopy;
                copied = infoCopyVersion;
            }
            if (copy != nullptr && copied > infoWritten) {
                error = storeAccountInfo(copy.get());
                if (error == nullptr) infoWritten = copied;
            }
            // Kept after a failure, for the next attempt.
            ZBLockHolder slot(infoCopyLock);
            if (error == nullptr && infoCopy == copy && infoCopy != nullptr) infoCopy = nullptr;
        }
        written = infoWritten;
    }
    ZBLockHolder hold(infoLock);
    if (error != nullptr) {
        // One attempt: a failure stays marked for the next write or close.
        log(0, "failed to update account info. %X", error);
        return error;
    }
    if (written == infoVersion) {
        infoDirty = false;
        setUnsavedInfo(false);
    }
    return nullptr;
}

void VAccount::sizeModified(int messages, uint64_t size)
{
    ZBLockHolder hold(infoLock);
    ZTString* stored = info != nullptr ? info->stringForKey(keyStorageUsed.cString()) : nullptr;
    long long total = 0;
    if (!storedSizeFigure(stored, total)) {
        hold.unlock();
        // Counted from the files, which already hold this change: adding it as well would
        // count it twice. A damaged figure is counted afresh the same way.
        (void)getCurrentAccountSize();
        return;
    }
    // A total gone negative is stored as it is; the next size query rebuilds it.
    total += messages > 0 ? (long long)size : -(long long)size;
    log(4, "%d message(s) %s, size=%d, total=%d", messages < 0 ? -messages : messages,
        messages > 0 ? "added" : "deleted", size, total);
    ZBRef<ZTString> text =
        ZBRef<ZTString>::adopt(new ZTString(std::to_string(total).c_str(), plainObject));
    updateInfoUnderAccountLock(text.get(), keyStorageUsed.cString(), 0);
}

VSettings* VAccount::readMailboxInfo(const char* mailbox)
{
    ZBLockHolder hold(infoLock);
    ZTDictionary* record = info != nullptr ? info->dictionaryForKey(mailbox) : nullptr;
    // Callers read records with caseless keys; a copy keeps the stored record as it is.
    VSettings* result = record != nullptr ? new VSettings(*record, plainObject)
                                          : new VSettings(plainObject);
    result->setCaseInsensitive();
    return result;
}

bool VAccount::renameAccessIdentifiers(const AccessRenaming& renaming)
{
    bool changed = false;
    {
        ZBLockHolder hold(infoLock);
        std::vector<std::string> mailboxes;
        for (unsigned i = 0; info != nullptr && i < info->count(); i++)
            if (info->dictionaryAtIndex(i) != nullptr) mailboxes.emplace_back(info->keyAtIndex(i));
        for (const std::string& mailbox : mailboxes) {
            // Counted objects live on the heap: one on the stack dies with its count at 1.
            ZBRef<VSettings> record = ZBRef<VSettings>::adopt(
                new VSettings(*info->dictionaryForKey(mailbox.c_str()), plainObject));
            record->setCaseInsensitive();
            ZTDictionary* access = record->dictionaryForKey(VMailboxLocal::keyAccessList);
            if (access == nullptr) continue;
            ZBRef<ZTDictionary> kept = ZBRef<ZTDictionary>::adopt(new ZTDictionary(plainObject));
            std::vector<std::pair<std::string, std::string>> moved;
            bool found = false;
            for (unsigned j = 0; j < access->count(); j++) {
                std::string key = access->keyAtIndex(j);
                for (char& c : key) c = (char)std::tolower((unsigned char)c);
                size_t start = !key.empty() && key[0] == '-' ? 1 : 0;
                std::string replacement;
                if (!renaming(key.substr(start), replacement)) {
                    kept->setObjectForKey(access->objectAtIndex(j), access->keyAtIndex(j));
                    continue;
                }
                found = true;
                ZTString* rights = access->stringAtIndex(j);
                if (!replacement.empty() && rights != nullptr)
                    moved.emplace_back(key.substr(0, start) + replacement, rights->cString());
            }
            if (!found) continue;
            // A grant the new name already had keeps its letters beside the moved ones.
            for (const auto& [target, letters] : moved) {
                const char* had = kept->cStringForKey(target.c_str());
                std::string merged = had != nullptr ? had : "";
                for (char c : letters)
                    if (merged.find(c) == std::string::npos) merged += c;
                kept->setCStringForKey(merged.c_str(), target.c_str());
            }
            ZBRef<VSettings> copy = ZBRef<VSettings>::adopt(changedMailboxRecord(
                mailbox.c_str(), kept->count() != 0 ? kept.get() : nullptr, VMailboxLocal::keyAccessList));
            updateInfoUnderAccountLock(copy.get(), mailbox.c_str(), 0);
            changed = true;
        }
    }
    if (changed) writeInfoNow();
    return changed;
}

VSettings* VAccount::changedMailboxRecord(const char* mailbox, ZTObject* value, const char* key)
{
    ZTDictionary* record = info != nullptr ? info->dictionaryForKey(mailbox) : nullptr;
    VSettings* copy = record != nullptr ? new VSettings(*record, plainObject) : new VSettings(plainObject);
    copy->setCaseInsensitive();
    copy->setObjectForKey(value, key);
    return copy;
}

VSettings* VAccount::updateMailboxInfo(const char* mailbox, ZTObject* value, const char* key,
                                       int immediate)
{
    VSettings* copy;
    {
        ZBLockHolder hold(infoLock);
        copy = changedMailboxRecord(mailbox, value, key);
        updateInfoUnderAccountLock(copy, mailbox, 0);
    }
    // Outside the "account" lock: commits of several mailboxes (and deliveries) queued behind
    // one write share the next one.
    if (immediate == 1) writeInfoNow();
    return copy;
}

ZTError VAccount::commitMailboxInfoAfter(const char* mailbox, ZTObject* value, const char* key,
                                         const std::function<ZTError()>& makeDurable)
{
    // The info as it will be is written before the sync and made live after it, so the two
    // share one journal commit; a stop before the end leaves the old info live. The item
    // enters the shared dictionary only once durable: no other write puts it on disk early.
    ZBRef<ZTDictionary> ahead;
    uint64_t base;
    {
        ZBLockHolder hold(infoLock);
        base = infoVersion;
        ahead = ZBRef<ZTDictionary>::adopt(info != nullptr ? new ZTDictionary(*info) : new ZTDictionary(plainObject));
        ZBRef<VSettings> record = ZBRef<VSettings>::adopt(changedMailboxRecord(mailbox, value, key));
        ahead->setObjectForKey(record.get(), mailbox);
    }
    bool live = false;
    {
        ZBLockHolder writing(infoWriteLock);
        std::unique_ptr<VAccountPreparedInfo> prepared = prepareAccountInfo(ahead.get());
        ZT_TRY(makeDurable());
        if (prepared != nullptr) {
            ZTError error = prepared->commit();
            if (error != nullptr) log(0, "failed to update account info. %X", error);
            live = error == nullptr;
            // Every change up to base is on disk now: writers still holding older copies skip.
            if (live && infoWritten < base) infoWritten = base;
        }
    }
    // Not on disk: the caller takes back what the item would have made live.
    if (!live) return writeMailboxInfoItem(mailbox, value, key);
    ZBLockHolder hold(infoLock);
    ZBRef<VSettings> record = ZBRef<VSettings>::adopt(changedMailboxRecord(mailbox, value, key));
    updateInfoUnderAccountLock(record.get(), mailbox, 0);
    if (infoVersion == base + 1) {
        // Nothing changed beside it: the file on disk is the dictionary.
        ZBLockHolder writing(infoWriteLock);
        infoWritten = infoVersion;
        infoDirty = false;
        setUnsavedInfo(false);
        return nullptr;
    }
    hold.unlock();
    // The item is on disk already; this writes what changed beside it.
    writeInfoNow();
    return nullptr;
}

ZTError VAccount::writeMailboxInfoItem(const char* mailbox, ZTObject* value, const char* key)
{
    ZBRef<ZTObject> old;
    {
        ZBLockHolder hold(infoLock);
        ZTDictionary* record = info != nullptr ? info->dictionaryForKey(mailbox) : nullptr;
        old = ZBRef<ZTObject>(record != nullptr ? record->objectForKey(key) : nullptr);
        ZBRef<VSettings> changed = ZBRef<VSettings>::adopt(changedMailboxRecord(mailbox, value, key));
        updateInfoUnderAccountLock(changed.get(), mailbox, 0);
    }
    ZTError error = writeInfoOnce();
    if (error == nullptr) return nullptr;
    // Kept, a later write would store it: a committed size that covers bytes taken back, or one
    // that the next open takes as the end of what was acknowledged.
    ZBLockHolder hold(infoLock);
    ZBRef<VSettings> restored = ZBRef<VSettings>::adopt(changedMailboxRecord(mailbox, old.get(), key));
    updateInfoUnderAccountLock(restored.get(), mailbox, 0);
    return error;
}

bool VAccount::compareMailboxSubNames(const char* a, const char* b, unsigned int n)
{
    if (BaseDirectoryIsCaseSensitive) return strncmp(a, b, n) == 0;
    return CmpStringsNoCase(a, b, n);
}

void VAccount::renameOrRemoveMailboxInfo(const char* oldName, const char* newName,
                                         bool subMailboxes)
{
    ZBAutoreleasePool pool;
    ZBLockHolder hold(infoLock);
    // Paths of the last recount no longer name the same mailboxes.
    countedSizes.clear();
    if (info == nullptr) return;
    char terminator = subMailboxes ? '/' : 0;
    size_t oldLength = strlen(oldName);
    ZTArray* keys = info->allKeys(ZTObject::autoreleasedObject);
    for (int i = (int)keys->count(); i-- > 0;) {
        const char* key = keys->stringAtIndex(i)->cString();
        if (strlen(key) < oldLength || !compareMailboxSubNames(key, oldName, (unsigned)oldLength) ||
            key[oldLength] != terminator)
            continue;
        if (newName != nullptr) {
            std::string moved = std::string(newName) + (key + oldLength);
            if (moved.size() >= 255) continue;
            ZBRef<ZTObject> record = ZBRef<ZTObject>::adopt(info->passObjectForKey(key));
            info->setObjectForKey(record.get(), moved.c_str());
        } else {
            info->removeObjectForKey(key);
        }
        infoChanged();
        infoDirty = true;
        infoVersion++;
        setUnsavedInfo(true);
    }
    updateInfoUnderAccountLock(nullptr, nullptr, 1);
}

ZTDictionary* VAccount::getMailboxAliases()
{
    ZBLockHolder hold(infoLock);
    ZTObject* value = info != nullptr ? info->objectForKey(keyMailboxAliases.cString()) : nullptr;
    if (value != nullptr && ZTDictionary::inClass(value)) {
        value->retain();
        return static_cast<ZTDictionary*>(value);
    }
    return new ZTDictionary(plainObject);
}

ZTDictionary* VAccount::getWebUserSettings()
{
    ZBRef<ZTObject> value = ZBRef<ZTObject>::adopt(getInfoForKey(keyOldViewerSettings.cString()));
    if (value && ZTDictionary::inClass(value.get())) return static_cast<ZTDictionary*>(value.pass());
    return new ZTDictionary(plainObject);
}

ZTError VAccount::setWebUserSettings(ZTDictionary* settings)
{
    // Written now: the caller answers that it is stored. Not written, it is not kept either.
    ZBRef<ZTObject> old = ZBRef<ZTObject>::adopt(getInfoForKey(keyOldViewerSettings.cString()));
    updateInfo(settings, keyOldViewerSettings.cString(), 0);
    ZTError error = writeInfoOnce();
    if (error != nullptr) updateInfo(old.get(), keyOldViewerSettings.cString(), 0);
    return error;
}

ZTError VAccount::checkMailboxName(const char* name)
{
    size_t length = name != nullptr ? strlen(name) : 0;
    if (length == 0 || name[0] == '/' || name[0] == '#' || length > 254) return &BadMailboxNameError;
    const char* level = name;
    for (const char* p = name;; p++) {
        unsigned char c = (unsigned char)*p;
        if (c == '/' || c == 0) {
            size_t n = (size_t)(p - level);
            bool last = c == 0 || p[1] == 0;
            if (n == 0 && !(c == 0 && p > name && p[-1] == '/')) return &BadMailboxNameError;
            if ((n == 1 && level[0] == '.') || (n == 2 && level[0] == '.' && level[1] == '.') ||
                n > 126)
                return &BadMailboxNameError;
            if (c == 0 || (last && c == '/')) break;
            level = p + 1;
        } else if (c == '~' || c < 32) {
            return &BadMailboxNameError;
        }
    }
    return nullptr;
}

ZTError VAccount::updateMailboxAliases(const ZTDictionary* aliases)
{
    ZTError last = nullptr;
    ZBRef<ZTDictionary> next = ZBRef<ZTDictionary>::adopt(new ZTDictionary(plainObject));
    for (unsigned int i = 0; aliases != nullptr && i < aliases->count(); i++) {
        const char* key = aliases->keyAtIndex(i);
        ZTError error = checkMailboxName(key);
        if (error == nullptr && (key[0] == 0 || strchr(key, '~') != nullptr || strchr(key, '/') != nullptr))
            error = &BadAliasNameError;
        if (error == nullptr && (ZTEqualStringsNoCase(key, "INBOX") || mailboxExists(key)))
            error = &MailboxAlreadyExistsError;
        if (error != nullptr) last = error;
        else next->setObjectForKey(aliases->objectAtIndex(i), key);
    }
    updateInfo(next.get(), keyMailboxAliases.cString(), 0);
    return last;
}

bool VAccount::mailboxAliasExists(const char* name)
{
    ZBLockHolder hold(infoLock);
    ZTDictionary* aliases = info != nullptr ? info->dictionaryForKey(keyMailboxAliases.cString()) : nullptr;
    return aliases != nullptr && aliases->objectForKey(name) != nullptr;
}

bool VAccount::resolveMailboxAlias(char* name)
{
    if (noAliasesAt.load(std::memory_order_acquire) == infoChangeCount()) return false;
    ZBLockHolder hold(infoLock);
    ZTDictionary* aliases = info != nullptr ? info->dictionaryForKey(keyMailboxAliases.cString()) : nullptr;
    if (aliases == nullptr || aliases->count() == 0) {
        noAliasesAt.store(infoChanges.load(std::memory_order_relaxed), std::memory_order_release);
        return false;
    }
    char* slash = strchr(name, '/');
    std::string first = slash != nullptr ? std::string(name, (size_t)(slash - name)) : std::string(name);
    ZTString* target = aliases->stringForKey(first.c_str());
    if (target == nullptr) return false;
    std::string resolved = std::string(target->cString()) + (slash != nullptr ? slash : "");
    if (resolved.size() <= 254) memcpy(name, resolved.c_str(), resolved.size() + 1);
    else strcpy(name, "?");
    return true;
}

void VAccount::addXRealToHeaders(ZBMutableData& buffer, const char* address, int& column)
{
    int length = (int)strlen(address);
    if (column == 0) {
        buffer.appendCString(envelopeHeaderFieldName);
        buffer.appendCString(": ");
        column = (int)buffer.length();
    } else if (column + length + 1 > 70) {
        buffer.appendCString(",");
        buffer.appendEOL();
        buffer.appendCString(" ");
        column = 1;
    } else {
        buffer.appendCString(",");
        column += 1;
    }
    const char* percent = nullptr;
    for (const char* p = address + length; p-- > address;) {
        if (*p == '@') break;
        if (*p == '%') {
            percent = p;
            break;
        }
    }
    if (percent != nullptr) {
        buffer.appendBytes(address, (size_t)(percent - address));
        buffer.appendSymbol('@');
        buffer.appendCString(percent + 1);
    } else {
        buffer.appendCString(address);
    }
    column += length;
}

std::unique_ptr<VAccountPreparedInfo> VAccount::prepareAccountInfo(ZTDictionary*) { return nullptr; }

ZTError VAccount::storeAccountInfo(ZTDictionary*)
{
    return nullptr;
}

bool VAccount::mailboxExists(const char*)
{
    return false;
}

uint64_t VAccount::calculateAccountSize()
{
    return 0;
}

// An account without storage has no mailboxes.
VMailbox* VAccount::openMailboxByFullName(const char*, ZTError& error, char)
{
    error = &VAccountMailboxes::NoMailboxOperationsError;
    return nullptr;
}

ZTError VAccount::createMailboxByFullName(const char*)
{
    return &VAccountMailboxes::NoMailboxOperationsError;
}

ZTError VAccount::renameMailboxByFullName(const char*, const char*, bool)
{
    return &VAccountMailboxes::NoMailboxOperationsError;
}

ZTError VAccount::removeMailboxByFullName(const char*, bool)
{
    return &VAccountMailboxes::NoMailboxOperationsError;
}

ZTDictionary* VAccount::listMailboxesByFullName(const char*, ZTError& error)
{
    error = &VAccountMailboxes::NoMailboxOperationsError;
    return nullptr;
}

ZTError VAccount::subscribeMailbox(const char*, bool)
{
    return &VAccountMailboxes::NoMailboxOperationsError;
}

ZTDictionary* VAccount::listSubscription(const char*)
{
    return new ZTDictionary(plainObject);
}
