// VDomain remote-POP slots and the storage kinds' calls (VDomainRPOP): the records themselves
// live in the mail transfer subsystem, reached through the hooks it installs; a domain stores
// its list and follows its accounts' changes.

// foundation
#include "foundation/ZTArray.h"

// this folder
#include "domains/VDomainPrivate.h"
#include "domains/VDomainRPOP.h"

constinit const ZTConstantString VDomain::RPOPNotKeptError{"remote POP records are not kept in this domain"};

ZTArray* VDomain::readDomainRPOPRecords() { return nullptr; }
ZTError VDomain::updateDomainRPOPRecords(ZTArray*) { return &RPOPNotKeptError; }
std::string VDomain::getRPOPUIDPath() const { return {}; }

ZTArray* VDomain::getAccountRPOP(const char* account, ZTError& error)
{
    const RPOPHooks* rpop = Private::rpop.load();
    if (rpop == nullptr || rpop->listRecords == nullptr) {
        error = &RPOPNotKeptError;
        return nullptr;
    }
    error = nullptr;
    return rpop->listRecords(this, account, true);
}

ZTError VDomain::setAccountRPOP(const char* account, ZTArray* records, int editor)
{
    const RPOPHooks* rpop = Private::rpop.load();
    if (rpop == nullptr || rpop->setRecords == nullptr) return &RPOPNotKeptError;
    return rpop->setRecords(this, account, records, editor);
}

void VDomainRPOP::restoreRPOPRecords()
{
    const VDomain::RPOPHooks* rpop = VDomain::Private::rpop.load();
    if (rpop == nullptr || rpop->restoreRecords == nullptr) return;
    ZBRef<ZTArray> records = ZBRef<ZTArray>::adopt(domain.readDomainRPOPRecords());
    if (records) rpop->restoreRecords(&domain, records.get());
}

// The account change is done by now: a list that cannot be rewritten is reported, not undone.
void VDomainRPOP::renameRPOPRecords(const char* oldName, const char* newName)
{
    const VDomain::RPOPHooks* rpop = VDomain::Private::rpop.load();
    if (rpop == nullptr || rpop->renameAddressAccounts == nullptr) return;
    if (ZTError error = rpop->renameAddressAccounts(oldName, newName, &domain))
        domain.log(1, "failed to rename the RPOP records of '%s'. %X", oldName, error);
}

void VDomainRPOP::removeRPOPRecords(const char* accountName)
{
    const VDomain::RPOPHooks* rpop = VDomain::Private::rpop.load();
    if (rpop == nullptr || rpop->removeAddressAccounts == nullptr) return;
    if (ZTError error = rpop->removeAddressAccounts(accountName, &domain))
        domain.log(1, "failed to remove the RPOP records of '%s'. %X", accountName, error);
}

void VDomainRPOP::dropRPOPRecords() const
{
    const VDomain::RPOPHooks* rpop = VDomain::Private::rpop.load();
    if (rpop != nullptr && rpop->dropDomainRecords != nullptr) rpop->dropDomainRecords(&domain);
}
