// The command index: the order in which the interpreter tries the command words.

// this folder
#include "admin/VCLICommands.h"

namespace {

constexpr VCLICommand commandIndex[] = {
    {"SHUTDOWN", nullptr, VCLIServerCommands::shutdown},
    {"GETMODULE", nullptr, VCLIServerCommands::getModule},
    {"SETMODULE", nullptr, VCLIServerCommands::setModule},
    {"UPDATEMODULE", nullptr, VCLIServerCommands::updateModule},
    {"GETSERVERRULES", nullptr, VCLIServerCommands::getServerRules},
    {"SETSERVERRULES", nullptr, VCLIServerCommands::setServerRules},
    {"ROUTE", nullptr, VCLIServerCommands::route},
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
    {"GETACCOUNTLISTS", nullptr, VCLIAccountCommands::getAccountLists},
    {"CLEARACCOUNTCACHE", nullptr, VCLIAccountCommands::clearAccountCache},
};

}  // namespace

const VCLICommand* VCLICommandIndex(int& count)
{
    count = int(sizeof commandIndex / sizeof commandIndex[0]);
    return commandIndex;
}
