// The command words the interpreter and the cluster code share.

// this folder
#include "admin/VAdminCommander.h"

const char VCLICode::createDomain[] = "CREATEDOMAIN";
const char VCLICode::createSharedDomain[] = "CREATESHAREDDOMAIN";
const char VCLICode::renameDomain[] = "RENAMEDOMAIN";
const char VCLICode::removeDomain[] = "DELETEDOMAIN";
const char VCLICode::getDomain[] = "GETDOMAIN";
const char VCLICode::setDomain[] = "SETDOMAIN";
const char VCLICode::getAccountDefaults[] = "GETACCOUNTDEFAULTS";
const char VCLICode::setAccountDefaults[] = "SETACCOUNTDEFAULTS";
const char VCLICode::getAccountTemplate[] = "GETACCOUNTTEMPLATE";
const char VCLICode::setAccountTemplate[] = "SETACCOUNTTEMPLATE";
const char VCLICode::getWebUserDefaults[] = "GETWEBUSERDEFAULTS";
const char VCLICode::setWebUserDefaults[] = "SETWEBUSERDEFAULTS";
const char VCLICode::getDomainInfo[] = "GETDOMAININFO";
const char VCLICode::clearWebCache[] = "CLEARWEBUSERCACHE";
const char VCLICode::getWebUserInterface[] = "GETWEBUSERINTERFACE";
const char VCLICode::getWebAdminInterface[] = "GETWEBADMININTERFACE";
const char VCLICode::putWebUserInterface[] = "PUTWEBUSERINTERFACE";
const char VCLICode::putWebAdminInterface[] = "PUTWEBADMININTERFACE";
const char VCLICode::listWebUserInterface[] = "LISTWEBUSERINTERFACE";
const char VCLICode::listWebAdminInterface[] = "LISTWEBADMININTERFACE";
const char VCLICode::deleteWebUserInterface[] = "DELETEWEBUSERINTERFACE";
const char VCLICode::deleteWebAdminInterface[] = "DELETEWEBADMININTERFACE";
const char VCLICode::getDomainAlerts[] = "GETDOMAINALERTS";
const char VCLICode::setDomainAlerts[] = "SETDOMAINALERTS";
const char VCLICode::getDomainGroups[] = "GETDOMAINGROUPS";
const char VCLICode::setDomainGroups[] = "SETDOMAINGROUPS";
const char VCLICode::getDomainForwarders[] = "GETDOMAINFORWARDERS";
const char VCLICode::setDomainForwarders[] = "SETDOMAINFORWARDERS";
const char VCLICode::createAccount[] = "CREATEACCOUNT";
const char VCLICode::renameAccount[] = "RENAMEACCOUNT";
const char VCLICode::removeAccount[] = "DELETEACCOUNT";
const char VCLICode::getAccount[] = "GETACCOUNT";
const char VCLICode::setAccount[] = "SETACCOUNT";
const char VCLICode::updateAccount[] = "UPDATEACCOUNT";
const char VCLICode::getAccountAliases[] = "GETACCOUNTALIASES";
const char VCLICode::setAccountAliases[] = "SETACCOUNTALIASES";
const char VCLICode::getAccountRights[] = "GETACCOUNTRIGHTS";
const char VCLICode::setAccountRights[] = "SETACCOUNTRIGHTS";
const char VCLICode::getAccountRPOP[] = "GETACCOUNTRPOP";
const char VCLICode::setAccountRPOP[] = "SETACCOUNTRPOP";
const char VCLICode::getAccountRules[] = "GETACCOUNTRULES";
const char VCLICode::setAccountRules[] = "SETACCOUNTRULES";
const char VCLICode::getAccountWebUser[] = "GETWEBUSER";
const char VCLICode::setAccountWebUser[] = "SETWEBUSER";
const char VCLICode::getGroup[] = "GETGROUP";
const char VCLICode::setGroup[] = "SETGROUP";
const char VCLICode::createGroup[] = "CREATEGROUP";
const char VCLICode::renameGroup[] = "RENAMEGROUP";
const char VCLICode::removeGroup[] = "DELETEGROUP";
const char VCLICode::getForwarder[] = "GETFORWARDER";
const char VCLICode::createForwarder[] = "CREATEFORWARDER";
const char VCLICode::removeForwarder[] = "DELETEFORWARDER";
