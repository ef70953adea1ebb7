// The member's polling of the controller's update records and their application to its shared
// domains. Batches are applied one at a time, in the order polled.

// system
#include <cstring>
#include <set>
#include <string>

// foundation
#include "foundation/ZBAutoreleasePool.h"
#include "foundation/ZBLock.h"
#include "foundation/ZBOpened.h"
#include "foundation/ZTArray.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTString.h"

// kernel
#include "kernel/Server.h"
#include "kernel/ServerTasks.h"
#include "kernel/VSettings.h"

// domains
#include "domains/VDomainObjects.h"
#include "domains/VDomainRegistry.h"
#include "domains/VDomainWebFiles.h"

// this folder
#include "cluster/VDomainClusterSlave.h"
#include "cluster/VDomainClusterSlavePrivate.h"

namespace {

// Held from the poll until its batch is applied, so no later batch overtakes it.
ZBLock& updatesLock()
{
    static ZBLock lock("Cluster updates");
    return lock;
}

void applyData(VDomainClusterSlave* domain, const char* command, ZTDictionary* data, ZTError& error)
{
    if (std::strcmp(command, "SETDOMAIN") == 0) {
        error = domain->settings().initDomainSettings(VSettings::Of(data));
        if (error == nullptr) domain->log(2, "settings updated in cluster");
    } else if (std::strcmp(command, "SETDOMAINALERTS") == 0) {
        (void)domain->objects().initAlerts(data);
        domain->log(2, "alerts updated in cluster");
    } else if (std::strcmp(command, "SETDOMAINGROUPS") == 0) {
        (void)domain->objects().initGroups(data);
        domain->log(2, "groups updated in cluster");
    } else if (std::strcmp(command, "SETDOMAINFORWARDERS") == 0) {
        (void)domain->objects().initForwarders(data);
        domain->log(2, "forwarders updated in cluster");
    } else if (std::strcmp(command, "SETACCOUNTDEFAULTS") == 0) {
        domain->settings().initAccountDefaultSettings(VSettings::Of(data));
        domain->log(2, "account defaults updated in cluster");
    } else if (std::strcmp(command, "SETWEBUSERDEFAULTS") == 0) {
        domain->settings().initDefaultWebUserSettings(VSettings::Of(data));
        domain->log(2, "WebUser defaults updated in cluster");
    } else {
        VDomainClusterSlave::clusterLog(1, "Unknown updates command: %s", command);
    }
}

void applyRecord(const VDomainClusterSlave::UpdateRecord& record)
{
    ZBAutoreleasePool pool;
    const char* command = record.command;
    const char* name = record.name;
    ZTDictionary* data = record.data;
    if (name == nullptr || name[0] == 0) {
        VDomainClusterSlave::clusterLog(1, "domain name is not specified in updates");
        return;
    }
    if (std::strcmp(command, "CREATEDOMAIN") == 0) {
        if (VDomain::checkAccountName(name) != nullptr) {
            VDomainClusterSlave::clusterLog(1, "%s(%s) failed. %X", command, std::string(name).substr(0, 60).c_str(),
                                            &VDomain::BadDomainNameError);
            return;
        }
        ZTError exists = nullptr;
        if (ZBOpened<VDomain> known{VDomain::openDomain(name, exists)}) {
            VDomainClusterSlave::clusterLog(1, "%s(%s) failed. %X", command, name, &VDomain::DomainExistsError);
            return;
        }
        auto* domain = new VDomainClusterSlave(name);
        domain->log(2, "created in cluster");
        domain->close();
        return;
    }
    ZTError error = nullptr;
    VDomainClusterSlave* domain = VDomainClusterSlave::openControlledDomain(name, error);
    if (domain != nullptr) {
        if (std::strcmp(command, "RENAMEDOMAIN") == 0) {
            const char* newName = record.text;
            if (newName != nullptr && VDomain::checkAccountName(newName) == nullptr) domain->renamedByController(newName);
            else if (newName != nullptr) error = &VDomain::BadDomainNameError;
        } else if (std::strcmp(command, "DELETEDOMAIN") == 0) {
            domain->log(2, "deleted in cluster");
            domain->close();
            domain->uninstallAndRelease();
            domain = nullptr;
        } else if (std::strcmp(command, "CLEARWEBUSERCACHE") == 0) {
            domain->webFiles().flushLocalWebUserCache();
        } else if (data == nullptr) {
            VDomainClusterSlave::clusterLog(1, "domain data is not specified in updates");
        } else {
            applyData(domain, command, data, error);
        }
    }
    if (error != nullptr) VDomainClusterSlave::clusterLog(1, "%s(%s) failed. %X", command, name, error);
    if (domain != nullptr) domain->close();
}

}  // namespace

void VDomainClusterSlave::checkUpdates()
{
    ZBLockHolder batch(updatesLock());
    ZTError error = nullptr;
    ZBRef<ZTObject> records =
        ZBRef<ZTObject>::adopt(Private::get("CLUSTERCHECK", nullptr, nullptr, &ZTArray::ID, error));
    Private::nextUpdateCheck = ZTMonotonicSeconds() + Private::updatePeriod();
    if (error != nullptr) {
        clusterLog(0, "controller connection failed. %X", error);
        AbendServer();
        return;
    }
    processClusterUpdates(static_cast<ZTArray*>(records.get()));
    // The lists of the shared domains change on the controller without a record.
    for (const std::string& name : Private::domainNames()) {
        ZTError ignored = nullptr;
        ZBOpened<VDomainClusterSlave> domain(openControlledDomain(name.c_str(), ignored));
        if (domain) domain->refreshListNames();
    }
}

namespace {

ZBLock& domainNamesLock()
{
    static ZBLock lock("Cluster Slave domains");
    return lock;
}

// A multiset: a domain removed and made again may have two objects of one name for a while.
std::multiset<std::string>& madeDomains()
{
    static std::multiset<std::string> names;
    return names;
}

}  // namespace

void VDomainClusterSlave::Private::noteDomain(const std::string& name, bool present)
{
    ZBLockHolder hold(domainNamesLock());
    if (present) {
        madeDomains().insert(name);
    } else if (auto found = madeDomains().find(name); found != madeDomains().end()) {
        madeDomains().erase(found);
    }
}

std::vector<std::string> VDomainClusterSlave::Private::domainNames()
{
    ZBLockHolder hold(domainNamesLock());
    std::set<std::string> names(madeDomains().begin(), madeDomains().end());
    return std::vector<std::string>(names.begin(), names.end());
}

void VDomainClusterSlave::processClusterUpdates(ZTArray* records)
{
    if (records == nullptr) return;
    for (int i = 0; i < records->count(); i++) {
        UpdateRecord record;
        if (readUpdateRecord(records->objectAtIndex(i), record)) applyRecord(record);
    }
}

bool VDomainClusterSlave::readUpdateRecord(ZTObject* element, UpdateRecord& record)
{
    record = UpdateRecord();
    if (element == nullptr || element->classID() != &ZTArray::ID) return false;
    auto* array = static_cast<ZTArray*>(element);
    if (array->objectAtIndexOfClass(0, &ZTString::ID) == nullptr) return false;
    record.command = array->cStringAtIndex(0);
    if (array->objectAtIndexOfClass(1, &ZTString::ID) != nullptr) record.name = array->cStringAtIndex(1);
    ZTObject* third = array->objectAtIndex(2);
    if (third != nullptr && third->classID() == &ZTDictionary::ID) record.data = static_cast<ZTDictionary*>(third);
    if (third != nullptr && third->classID() == &ZTString::ID) record.text = array->cStringAtIndex(2);
    return true;
}

VDomainClusterSlave* VDomainClusterSlave::openControlledDomain(const char* name, ZTError& error)
{
    VDomain* domain = openDomain(name, error);
    if (domain == nullptr) return nullptr;
    // The main domain answers an empty name; it is never shared.
    if (domain->classID() != &ID) {
        domain->close();
        error = &NotControlledDomainError;
        return nullptr;
    }
    return static_cast<VDomainClusterSlave*>(domain);
}

void VDomainClusterSlave::renamedByController(const char* newName)
{
    std::string oldName = getName();
    VDomainRegistry::uninstallDomain(this);
    setName(newName);
    VDomainRegistry::installDomain(this);
    Private::noteDomain(oldName, false);
    Private::noteDomain(getName(), true);
    if (folderPath) {
        DelayedRelease(folderPath.pass());
        folderPath.set(sharedDomainsDirectoryName->stringByAppendingPathComponent(newName));
    }
    log(2, "renamed from '%s' in cluster", oldName.c_str());
}
