// VDomainDirectoryRecords: the DN forms of the domain, the mirrored records of the accounts of a
// domain kept in files ("CentralDirectory" "Keep In Sync"), the records inserted or deleted all
// at once, and the account's home server.

// system
#include <cstring>
#include <string>
#include <vector>

// foundation
#include "foundation/ZBRef.h"
#include "foundation/ZTArray.h"
#include "foundation/ZTData.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTString.h"

// kernel
#include "kernel/Server.h"
#include "kernel/VSettings.h"

// directory
#include "directory/VCentralDirectory.h"
#include "directory/VDirectory.h"
#include "directory/VDirectorySearch.h"

// this folder
#include "domains/VDomain.h"
#include "domains/VDomainDirectory.h"
#include "domains/VDomainDirectoryRecords.h"
#include "domains/VDomainLocal.h"

namespace {

// One search's batch when this server's records of a domain are deleted.
constexpr unsigned int deleteBatch = 1000;

// Turns a DN buffer into a string and drops at most one trailing null byte, so a buffer of 5 bytes
// ending in null gives 4 characters. A buffer without the null is taken whole, and an empty one
// gives an empty string.
std::string dnText(const ZBMutableData& buffer)
{
    size_t n = buffer.length();
    if (n > 0 && buffer.bytes()[n - 1] == 0) n--;
    return std::string(buffer.bytes(), n);
}

// Builds the one-element attribute list that the directory reads and searches here take. The
// returned reference owns the array.
ZBRef<ZTArray> oneName(const char* name)
{
    ZBRef<ZTArray> list = ZBRef<ZTArray>::adopt(new ZTArray(1, ZTObject::plainObject));
    list->addCString(name);
    return list;
}

// Compares the class ID by address, so the match is with exactly that class. The downcast in
// finishInterruptedRename relies on this test.
bool isDirectoryDomain(const VDomain* domain)
{
    return domain != nullptr && domain->classID() == &VDomainDirectory::ID;
}

}  // namespace

// Names ------------------------------------------------------------------------------------------------

bool VDomainDirectoryRecords::keepsDirectoryInSync() const
{
    // The setting is tested by removalNote, finishInterruptedRename and accountSettingsChanged.
    // The methods that add, update, insert or delete records don't test it, so that choice stays
    // with their callers.
    return domain.settings().getEnumSetting(VDomain::directoryModes, &VDomain::keyCentralDirectory) ==
           VDomain::directoryKeepInSync;
}

// Gives the value written to the host server attribute of each mirrored record and matched again
// on deletion. For a shared domain the first label is cut off, so "a.b.c" becomes "b.c", and
// servers that differ only in that label use the same value. A name without a dot is used whole.
std::string VDomainDirectoryRecords::getHostServer() const
{
    char server[255];
    GetClusterZoneInfo(&server);
    if (!domain.isShared()) return server;
    const char* dot = std::strchr(server, '.');
    return dot != nullptr ? dot + 1 : server;
}

void VDomainDirectoryRecords::addDomainBaseDNAndNull(ZBMutableData& buffer) const
{
    char own[255];
    domain.getNameCopy(&own);
    VCentralDirectory::addDomainBaseDNAndNull(buffer, own);
}

void VDomainDirectoryRecords::formDomainDN(ZBMutableData& buffer) const
{
    char own[255];
    domain.getNameCopy(&own);
    VCentralDirectory::formDomainDN(buffer, own);
}

void VDomainDirectoryRecords::formDomainObjectDN(ZBMutableData& buffer, const char* name) const
{
    char own[255];
    domain.getNameCopy(&own);
    VCentralDirectory::formDomainObjectDN(buffer, own, name);
}

// Mirrored accounts ------------------------------------------------------------------------------

ZTError VDomainDirectoryRecords::addRegularAccountToDirectory(const char* name, const ZBDictionary* settings)
{
    char own[255];
    domain.getNameCopy(&own);
    ZBRef<ZTDictionary> record = ZBRef<ZTDictionary>::adopt(new ZTDictionary(ZTObject::plainObject));
    VCentralDirectory::formDomainObjectInfo(name, *record, settings);
    // deleteRecordsOf selects records by this attribute, so a record stored without it would be
    // left behind when the domain's records are removed.
    record->setCStringForKey(getHostServer().c_str(), &VCentralDirectory::hostServerAttribute);
    ZTError error = VCentralDirectory::addDomainObject(own, name, record.get());
    // Only a missing DN leads to a second attempt. Success, which is null, and any other error go
    // straight back to the caller.
    if (error != &VDirectory::RecordDNNotFoundError) return error;
    // The domain's placeholder is missing: made (with its parents), then the account's record.
    (void)VCentralDirectory::addDomainDummyRecord(own, false);
    // The result of making the placeholder is ignored because this second attempt reports whether
    // the record could be stored.
    return VCentralDirectory::addDomainObject(own, name, record.get());
}

// Writes just the differences between the old and new settings to the account's record. Null means
// success, including when there was nothing to write.
ZTError VDomainDirectoryRecords::updateRegularAccountInDirectory(const char* name,
                                                                 const ZBDictionary* newSettings,
                                                                 const ZBDictionary* oldSettings)
{
    // A directory-stored domain writes the whole settings through its own store.
    if (isDirectoryDomain(&domain)) return nullptr;
    // Both sets go through the same conversion that addRegularAccountToDirectory uses, so
    // directory attributes are compared, not raw settings.
    ZBDictionary next, before;
    VCentralDirectory::formDomainObjectInfo(name, next, newSettings);
    VCentralDirectory::formDomainObjectInfo(name, before, oldSettings);
    ZBDictionary toAdd, toReplace;
    ZBArray toRemove;
    // A false result means no attribute differs, and the directory is not contacted.
    if (!VCentralDirectory::formNewModDel(&next, &before, toAdd, toReplace, toRemove)) return nullptr;
    ZBMutableData dn(128);
    formDomainObjectDN(dn, name);
    // Empty sets are passed as null. If one attribute changed and another disappeared, the first
    // argument after the DN is null and the next two are filled.
    return VDirectory::updateDirectoryRecordForDN(dnText(dn).c_str(), toAdd.count() > 0 ? &toAdd : nullptr,
                                                  toReplace.count() > 0 ? &toReplace : nullptr,
                                                  toRemove.count() > 0 ? &toRemove : nullptr, nullptr);
}

// Adds a record for each listed account whose settings can be read. A null or empty list adds
// none, though the domain's placeholder is still requested, and the result is then null.
ZTError VDomainDirectoryRecords::insertDomainObjectsIntoDirectory(const ZBDictionary* accounts)
{
    ZBAutoreleasePool pool;
    char own[255];
    domain.getNameCopy(&own);
    std::string host = getHostServer();
    // Every record is built before the first one is added.
    std::vector<std::pair<std::string, ZBRef<ZTDictionary>>> records;
    for (unsigned int i = 0; accounts != nullptr && i < accounts->count(); i++) {
        const char* name = accounts->keyAtIndex(i);
        ZTError error = nullptr;
        ZBRef<ZTDictionary> settings =
            ZBRef<ZTDictionary>::adopt(domain.getAccountSettings(name, error, false));
        // An account that yields no settings is passed over: it gets no record and isn't in the
        // logged count.
        if (!settings) continue;
        ZBRef<ZTDictionary> record = ZBRef<ZTDictionary>::adopt(new ZTDictionary(ZTObject::plainObject));
        VCentralDirectory::formDomainObjectInfo(name, *record, settings.get());
        record->setCStringForKey(host.c_str(), &VCentralDirectory::hostServerAttribute);
        records.emplace_back(name, std::move(record));
    }
    (void)VCentralDirectory::addDomainDummyRecord(own, false);
    int added = 0;
    ZTError error = nullptr;
    for (const auto& [name, record] : records) {
        error = VCentralDirectory::addDomainObject(own, name.c_str(), record.get());
        // The first failure ends the run, and records already added stay. With five records and a
        // failure on the third, the log reports 2 added and the caller receives the third one's
        // error.
        if (error != nullptr) {
            domain.log(1, "failed to add a directory record for '%s'. %X", name.c_str(), error);
            break;
        }
        added++;
    }
    domain.log(2, "%d records added to the Directory", added);
    return error;
}

namespace {

// This server's records of a domain (hostServer equal to host) in batches, then the domain's
// own record when nothing else is left under it. Logged through the domain when there is one.
ZTError deleteRecordsOf(const char* name, const std::string& host, const VDomain* logTo)
{
    // Captures the pointer by value. It is null when finishInterruptedRemoval calls with only a
    // domain name, and the server log is used then.
    auto note = [logTo](int level, const char* format, const auto&... values) {
        if (logTo != nullptr) logTo->log(level, format, values...);
        else ServerLog(level, format, values...);
    };
    ZBMutableData base(128);
    VCentralDirectory::formDomainDN(base, name);
    std::string domainDN = dnText(base);
    // Both conditions must hold, so records with another host server, or with none, are not
    // matched and survive.
    VDirectorySearchPtr filter(new VDirectorySearch(VDirectorySearch::searchAnd));
    auto* present = new VDirectorySearch(VDirectorySearch::searchPresent);
    present->setName(VCentralDirectory::hostServerAttribute.cString());
    filter->addChild(present);
    auto* equal = new VDirectorySearch(VDirectorySearch::searchEqual);
    equal->setName(VCentralDirectory::hostServerAttribute.cString());
    equal->setStringData(host.c_str());
    filter->addChild(equal);
    // The found records are used only through their keys, which are the DNs to delete, so a single
    // attribute is enough.
    ZBRef<ZTArray> attributes = oneName(VDirectory::tObjectClass.cString());

    int deleted = 0;
    ZTError error = nullptr;
    // Each pass searches again from the start and advances only because the previous batch is
    // gone. With 2500 records the passes delete 1000, 1000 and 500, and the last one ends the loop
    // because its search stayed under the limit. A failed deletion must stop the loop, or the same
    // record would be found again and again.
    for (bool more = true; more && error == nullptr;) {
        // A pool for each pass releases temporary objects batch by batch, so they don't pile up
        // over a large domain.
        ZBAutoreleasePool pool;
        ZTError searched = nullptr;
        ZBRef<ZTDictionary> found = ZBRef<ZTDictionary>::adopt(VDirectory::findDirectoryRecords(
            domainDN.c_str(), searched, filter.get(), false, attributes.get(), false, deleteBatch, nullptr));
        // A full batch is cut at the limit: what it found is deleted and the search repeated.
        if (searched != nullptr && searched != &VDirectory::RecordLimitExceededError) error = searched;
        // Nothing found ends the loop even after a limit error, since repeating the search would
        // make no progress.
        if (!found || found->count() == 0) break;
        for (unsigned int i = 0; i < found->count(); i++) {
            error = VDirectory::deleteDirectoryRecordByDN(found->keyAtIndex(i), nullptr);
            if (error != nullptr) break;
            deleted++;
        }
        more = searched == &VDirectory::RecordLimitExceededError;
    }
    // Logged before the error check, so a run that stopped halfway still reports how many records
    // it deleted.
    note(2, "%d records deleted from the Directory", deleted);
    if (error != nullptr) return error;
    ZTError searched = nullptr;
    // Searches without the host filter and with a limit of 1, because a single remaining record,
    // such as one belonging to another server, is reason enough to keep the domain's record.
    ZBRef<ZTDictionary> left = ZBRef<ZTDictionary>::adopt(VDirectory::findDirectoryRecords(
        domainDN.c_str(), searched, nullptr, false, attributes.get(), false, 1, nullptr));
    if (left && left->count() > 0) {
        note(2, "domain record is preserved: subtree still has some records");
        // Keeping the domain's record counts as success.
        return nullptr;
    }
    error = VDirectory::deleteDirectoryRecordByDN(domainDN.c_str(), nullptr);
    if (error == nullptr) note(2, "domain record deleted from the Directory");
    else note(1, "failed to delete domain record from the Directory. %X", error);
    return error;
}

}  // namespace

ZTError VDomainDirectoryRecords::deleteDomainObjectsFromDirectory()
{
    char own[255];
    domain.getNameCopy(&own);
    return deleteRecordsOf(own, getHostServer(), &domain);
}

// Changes a kill cut short ----------------------------------------------------------------------

std::string VDomainDirectoryRecords::removalNote() const
{
    // Returns the host server value needed to repeat the deletion later without a domain object.
    // An empty note means there is nothing to remove, either because the domain is
    // directory-stored or because syncing is off.
    return !isDirectoryDomain(&domain) && keepsDirectoryInSync() ? getHostServer() : std::string();
}

// Takes the string that removalNote produced. The deletion can resume after a partial run, since
// the search finds only what is left. Failure is logged and not returned.
void VDomainDirectoryRecords::finishInterruptedRemoval(const char* name, const std::string& note)
{
    if (note.empty()) return;
    if (ZTError error = deleteRecordsOf(name, note, nullptr))
        ServerLog(0, "failed to remove accounts info of domain '%s' from the central directory. %X", name, error);
}

void VDomainDirectoryRecords::finishInterruptedRename(const char* oldName)
{
    // A directory-stored domain moves its records first: found under its new name, they moved,
    // and its files and aliases follow.
    if (isDirectoryDomain(&domain)) {
        static_cast<VDomainDirectory&>(domain).finishInterruptedRename(oldName);
        return;
    }
    if (!keepsDirectoryInSync()) return;
    char own[255];
    // The domain already carries its new name here, so its records are moved from oldName to this
    // one.
    domain.getNameCopy(&own);
    // No record under the old name: they moved before the kill, or there were none.
    ZTError error = VCentralDirectory::renameDomain(oldName, own);
    if (error != nullptr && error != &VDirectory::RecordDNNotFoundError)
        domain.log(0, "failed to rename account info in the central directory. %X", error);
}

// Returns a retained string that the caller must release. Null with a null error means the record
// exists but names no host server; null with an error means the lookup failed.
ZTString* VDomainDirectoryRecords::readAccountHostServerFromDirectory(const char* name, ZTError& error)
{
    error = nullptr;
    char own[255];
    domain.getNameCopy(&own);
    ZBRef<ZTArray> attributes = oneName(VCentralDirectory::hostServerAttribute.cString());
    ZBRef<ZTDictionary> record =
        ZBRef<ZTDictionary>::adopt(VCentralDirectory::readDomainObject(own, name, attributes.get(), error));
    if (!record) {
        // The directory's own error is replaced so that callers see the usual answer for an
        // unknown account.
        if (error == &VDirectory::RecordDNNotFoundError) error = VDomainLocal::accountNotFoundError();
        return nullptr;
    }
    ZTString* host = record->stringForKey(&VCentralDirectory::hostServerAttribute);
    if (host == nullptr || host->length() == 0) return nullptr;
    // The string belongs to the record, which is released on return, so it needs its own reference
    // to outlive it.
    host->retain();
    return host;
}

// The account layer's hooks ------------------------------------------------------------------

ZTError VDomainDirectoryRecords::accountSettingsChanged(VDomain* domain, const char* account, VSettings* next,
                                                        VSettings* old)
{
    // With no domain, or with syncing off, there is no mirrored record to update and the change
    // counts as successful.
    if (domain == nullptr || !domain->directoryRecords().keepsDirectoryInSync()) return nullptr;
    return domain->directoryRecords().updateRegularAccountInDirectory(account, next, old);
}

ZTError VDomainDirectoryRecords::storeExternalAccountSettings(VDomain* domain, const char* account,
                                                              VSettings* next, VSettings* old)
{
    // Here a null domain is an error, unlike in accountSettingsChanged, because the settings would
    // not have been stored anywhere.
    if (domain == nullptr) return &VDomain::ServiceDisabledError;
    return domain->updateExternalAccountSettings(account, next, old);
}
