// The command index: the order in which the interpreter tries the command words.

// system
#include <atomic>

// admin
#include "admin/VAdminCommander.h"

// this folder
#include "pwd/VCLICommands.h"
#include "pwd/VCLICommandsDomain.h"

namespace {

// Each row pairs a command word, and a second, shorter word or null, with the body that runs it.
// The bodies share one signature, so a word set beside the wrong body still compiles; check the
// pair by eye when adding or moving a row. This matters most for the web interface rows, where the
// same four templates serve both interfaces and only the template argument tells them apart. A
// row's position is its place in the order of trial, so moving one is a change of behaviour:
// LISTACCOUNTSANDTOTAL, for one, comes before LISTACCOUNTS, which is its beginning.
constexpr VCLICommand commandIndex[] = {
    {"SHUTDOWN", nullptr, VCLIServerCommands::shutdown},
    {"GETMODULE", nullptr, VCLIServerCommands::getModule},
    {"SETMODULE", nullptr, VCLIServerCommands::setModule},
    {"UPDATEMODULE", nullptr, VCLIServerCommands::updateModule},
    {"GETSERVERRULES", nullptr, VCLIServerCommands::getServerRules},
    {"SETSERVERRULES", nullptr, VCLIServerCommands::setServerRules},
    {"ROUTE", nullptr, VCLIServerCommands::route},
    {"SETCLUSTERSECRET", nullptr, VCLIServerCommands::setClusterSecret},
    // Accounts, templates and account defaults (the words from 8 to 36 that are theirs, then
    // 67 and 76; the domain object words between them are tried in their own place).
    {"CREATEACCOUNT", "CRACNT", VCLIAccountCommands::createAccount},
    {"RENAMEACCOUNT", "RNACNT", VCLIAccountCommands::renameAccount},
    {"DELETEACCOUNT", "DLACNT", VCLIAccountCommands::removeAccount},
    {"GETACCOUNT", "GTACNT", VCLIAccountCommands::getAccount},
    {"UPDATEACCOUNT", "UPDACNT", VCLIAccountCommands::updateAccount},
    {"SETACCOUNT", "STACNT", VCLIAccountCommands::setAccount},
    {"GETWEBUSER", "GTWUSR", VCLIAccountCommands::getWebUser},
    {"SETWEBUSER", "STWUSR", VCLIAccountCommands::setWebUser},
    {"LISTMAILBOXES", "LSTMBX", VCLIAccountCommands::listMailboxes},
    {"GETACCOUNTALIASES", "GTACNTALS", VCLIAccountCommands::getAccountAliases},
    {"SETACCOUNTALIASES", "STACNTALS", VCLIAccountCommands::setAccountAliases},
    {"GETACCOUNTRIGHTS", "GTACNTRGHT", VCLIAccountCommands::getAccountRights},
    {"SETACCOUNTRIGHTS", "STACNTRGHT", VCLIAccountCommands::setAccountRights},
    {"GETACCOUNTRULES", "GTACNTRL", VCLIAccountCommands::getAccountRules},
    {"SETACCOUNTRULES", "STACNTRL", VCLIAccountCommands::setAccountRules},
    {VCLICode::getAccountRPOP, nullptr, VCLIAccountCommands::getAccountRPOP},
    {VCLICode::setAccountRPOP, nullptr, VCLIAccountCommands::setAccountRPOP},
    {"GETACCOUNTLOCATION", nullptr, VCLIAccountCommands::getAccountLocation},
    {"GETACCOUNTINFO", "GTACNTINF", VCLIAccountCommands::getAccountInfo},
    {"LISTACCOUNTSANDTOTAL", nullptr, VCLIAccountCommands::listAccountsAndTotal},
    {"LISTACCOUNTS", "LSTACNT", VCLIAccountCommands::listAccounts},
    {"GETACCOUNTTEMPLATE", "GTACNTMP", VCLITemplateCommands::getAccountTemplate},
    {"UPDATEACCOUNTTEMPLATE", "UPDACNTMP", VCLITemplateCommands::updateAccountTemplate},
    {"SETACCOUNTTEMPLATE", "STACNTMP", VCLITemplateCommands::setAccountTemplate},
    {"GETACCOUNTDEFAULTS", "GTACNDFL", VCLITemplateCommands::getAccountDefaults},
    {"UPDATEACCOUNTDEFAULTS", "UPDACNDFL", VCLITemplateCommands::updateAccountDefaults},
    {"SETACCOUNTDEFAULTS", "STACNDFL", VCLITemplateCommands::setAccountDefaults},
    {"GETWEBUSERDEFAULTS", "GTWUSRDFL", VCLITemplateCommands::getWebUserDefaults},
    {VCLICode::getWebUserInterface, nullptr, VCLIWebFileCommands::getInterfaceFile<VDomain::webUserInterface>},
    {VCLICode::putWebUserInterface, nullptr, VCLIWebFileCommands::putInterfaceFile<VDomain::webUserInterface>},
    {VCLICode::deleteWebUserInterface, nullptr, VCLIWebFileCommands::deleteInterfaceFile<VDomain::webUserInterface>},
    {VCLICode::listWebUserInterface, nullptr, VCLIWebFileCommands::listInterfaceFiles<VDomain::webUserInterface>},
    {VCLICode::getWebAdminInterface, nullptr, VCLIWebFileCommands::getInterfaceFile<VDomain::webAdminInterface>},
    {VCLICode::putWebAdminInterface, nullptr, VCLIWebFileCommands::putInterfaceFile<VDomain::webAdminInterface>},
    {VCLICode::deleteWebAdminInterface, nullptr, VCLIWebFileCommands::deleteInterfaceFile<VDomain::webAdminInterface>},
    {VCLICode::listWebAdminInterface, nullptr, VCLIWebFileCommands::listInterfaceFiles<VDomain::webAdminInterface>},
    {VCLICode::clearWebCache, nullptr, VCLIWebFileCommands::clearWebUserCache},
    {"CLEARCACHE", nullptr, VCLIWebFileCommands::clearCache},
    {"SETWEBUSERDEFAULTS", "STWUSRDFL", VCLITemplateCommands::setWebUserDefaults},
    {"GETACCOUNTLISTS", nullptr, VCLIAccountCommands::getAccountLists},
    {"CLEARACCOUNTCACHE", nullptr, VCLIAccountCommands::clearAccountCache},
    // Domains, alerts, groups and forwarders.
    {"LISTGROUPS", nullptr, VCLIDomainObjectCommands::listGroups},
    {"LISTFORWARDERS", nullptr, VCLIDomainObjectCommands::listForwarders},
    {VCLICode::getDomainAlerts, "GTALRT", VCLIDomainObjectCommands::getDomainAlerts},
    {VCLICode::setDomainAlerts, "STALRT", VCLIDomainObjectCommands::setDomainAlerts},
    {VCLICode::getGroup, nullptr, VCLIDomainObjectCommands::getGroup},
    {VCLICode::createGroup, nullptr, VCLIDomainObjectCommands::createGroup},
    {VCLICode::setGroup, nullptr, VCLIDomainObjectCommands::setGroup},
    {VCLICode::renameGroup, nullptr, VCLIDomainObjectCommands::renameGroup},
    {VCLICode::removeGroup, nullptr, VCLIDomainObjectCommands::removeGroup},
    {VCLICode::getDomainGroups, nullptr, VCLIDomainObjectCommands::getDomainGroups},
    {VCLICode::setDomainGroups, nullptr, VCLIDomainObjectCommands::setDomainGroups},
    {VCLICode::createForwarder, nullptr, VCLIDomainObjectCommands::createForwarder},
    {VCLICode::removeForwarder, nullptr, VCLIDomainObjectCommands::removeForwarder},
    {VCLICode::getForwarder, nullptr, VCLIDomainObjectCommands::getForwarder},
    {VCLICode::getDomainForwarders, nullptr, VCLIDomainObjectCommands::getDomainForwarders},
    {VCLICode::setDomainForwarders, nullptr, VCLIDomainObjectCommands::setDomainForwarders},
    {"LISTDOMAINS", "LSTDMN", VCLIDomainCommands::listDomains},
    {VCLICode::createDomain, "CRDMN", VCLIDomainCommands::createDomain},
    {VCLICode::createSharedDomain, nullptr, VCLIDomainCommands::createSharedDomain},
    {"CREATEDIRECTORYDOMAIN", nullptr, VCLIDomainCommands::createDirectoryDomain},
    {VCLICode::renameDomain, "RNDMN", VCLIDomainCommands::renameDomain},
    {VCLICode::removeDomain, "DLDMN", VCLIDomainCommands::removeDomain},
    {VCLICode::getDomainInfo, nullptr, VCLIDomainCommands::getDomainInfo},
    {VCLICode::getDomain, "GTDMN", VCLIDomainCommands::getDomain},
    {"UPDATEDOMAIN", "UPDDMN", VCLIDomainCommands::updateDomain},
    {VCLICode::setDomain, "STDMN", VCLIDomainCommands::setDomain},
    {"GETDOMAINALIASES", "GTDMNALS", VCLIDomainCommands::getDomainAliases},
    {"SETDOMAINALIASES", "STDMNALS", VCLIDomainCommands::setDomainAliases},
    {"GETDOMAINDEFAULTS", "GTDMNDFL", VCLIDomainCommands::getDomainDefaults},
    {"UPDATEDOMAINDEFAULTS", "UPDDMNDFL", VCLIDomainCommands::updateDomainDefaults},
    {"GETALLACCOUNTSDEFAULTS", "GTALACNDFL", VCLIDomainCommands::getAllAccountsDefaults},
    {"UPDATEALLACCOUNTSDEFAULTS", "UPDALACNDFL", VCLIDomainCommands::updateAllAccountsDefaults},
    // The central directory.
    {"GETDIRECTORYINTEGRATION", nullptr, VCLIDirectoryCommands::getDirectoryIntegration},
    {"UPDATEDIRECTORYINTEGRATION", nullptr, VCLIDirectoryCommands::updateDirectoryIntegration},
    {"INSERTDIRECTORYRECORDS", nullptr, VCLIDirectoryCommands::insertDirectoryRecords},
    {"DELETEDIRECTORYRECORDS", nullptr, VCLIDirectoryCommands::deleteDirectoryRecords},
};

// Installed once at start-up and removed at shutdown, while no session runs commands.
struct Extension {
    // Borrowed, not copied: the array belongs to whoever installed it and must stay in place for
    // as long as it is installed.
    const VCLICommand* commands;
    // The number of entries in commands, taken as given; it is 0 when commands is null.
    int count;
};
// Stands for "no extension" as a real object, so that readers need no null test. constinit makes
// the compiler refuse it unless it is set up before any code runs.
constinit const Extension noExtension{nullptr, 0};
// Points to noExtension or to installed and is never null. Its starting value is a constant too,
// so a call made from another file's static constructor already finds it valid, and no later
// initialization overwrites what such a call has set.
std::atomic<const Extension*> extension{&noExtension};
// The single slot for an extension: a second installation replaces the first and does not add to
// it. Its fields are plain, not atomic, so it may be rewritten only while nobody reads it through
// the pointer.
Extension installed{nullptr, 0};

}  // namespace

// Takes the whole extension in one call, since there is one slot. With null commands the count is
// ignored; otherwise it must be the true number of entries, as readers get it unchanged.
void VCLISetCommandExtension(const VCLICommand* commands, int count)
{
    if (commands == nullptr) {
        // Only the pointer moves back; installed keeps its old values, so a reader that fetched
        // the pointer just before still sees a matching array and count.
        extension = &noExtension;
        return;
    }
    // Filled before the pointer is stored below. In the reverse order a reader could follow the
    // pointer to an empty or half-written pair.
    installed = Extension{commands, count};
    // The atomic store publishes the fields written above: a thread that loads this pointer also
    // sees those values.
    extension = &installed;
}

// Without an extension this returns null with a count of 0, so a loop bounded by count makes no
// pass; callers should go by the count and not read the array first.
const VCLICommand* VCLICommandExtension(int& count)
{
    // Loaded once, and both fields are then read through this copy. Two loads could take the count
    // from one extension and the array from the other if a removal fell between them.
    const Extension* current = extension.load();
    count = current->count;
    return current->commands;
}

// The array returned is constant and lasts as long as the program, so callers may keep the pointer
// and never free it.
const VCLICommand* VCLICommandIndex(int& count)
{
    // Works only here, where the array type is known; on the returned pointer sizeof would give
    // the size of a pointer. Rows of 24 bytes, three of them, would give 72 / 24 = 3, so a new row
    // is counted without any other edit.
    count = int(sizeof commandIndex / sizeof commandIndex[0]);
    return commandIndex;
}

// Any table number but 0 gives the extension, 2 or -1 included, so a caller walking the tables
// must stop after 1 by itself; a count of 0 means only that no extension is installed. Exactly one
// of the two calls runs, and it sets count.
const VCLICommand* VCLICommandTables(int table, int& count)
{
    return table == 0 ? VCLICommandIndex(count) : VCLICommandExtension(count);
}
