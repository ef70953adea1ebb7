// The whole server's parts in their order. Naming every step here also keeps the linker from
// dropping a subsystem that nothing else refers to.

// system
#include <cstring>

// foundation
#include "foundation/ZBOpened.h"
#include "foundation/ZTArray.h"

// kernel
#include "kernel/Server.h"
#include "kernel/ServerParts.h"
#include "kernel/ServerTasks.h"
#include "kernel/VCryptography.h"
#include "kernel/VDNR.h"
#include "kernel/VExternalPrograms.h"
#include "kernel/VGeneralSettings.h"
#include "kernel/VIPLists.h"
#include "kernel/VModule.h"
#include "kernel/VSNMP.h"
#include "kernel/VTLS.h"

// subsystems
#include "access/VACAP.h"
#include "access/VIMAP.h"
#include "access/VLDAP.h"
#include "access/VPOP.h"
#include "accounts/VAccount.h"
#include "accounts/VAccountLocal.h"
#include "accounts/VAccountLocalOpener.h"
#include "accounts/VMailbox.h"
#include "admin/VAdminCommander.h"
#include "cluster/VCluster.h"
#include "cluster/VDomainClusterSlave.h"
#include "directory/VCentralDirectory.h"
#include "directory/VDataSet.h"
#include "directory/VDirectory.h"
#include "domains/VDomain.h"
#include "domains/VDomainDirectory.h"
#include "domains/VDomainDirectoryRecords.h"
#include "domains/VDomainLayer.h"
#include "domains/VDomainLocal.h"
#include "domains/VDomainRegistry.h"
#include "lists/VLIST.h"
#include "lists/VLISTPages.h"
#include "lists/VMailList.h"
#include "lists/VMailListRegistry.h"
#include "pwd/VCLICommands.h"
#include "pwd/VPWD.h"
#include "queue/VLocal.h"
#include "queue/VMessage.h"
#include "queue/VNotifyMail.h"
#include "queue/VPIPE.h"
#include "queue/VRouter.h"
#include "queue/VTempFile.h"
#include "transfer/VRPOP.h"
#include "transfer/VSMTP.h"
#include "transfer/VSMTPInput.h"
#include "transfer/VSMTPStatistics.h"
#include "transfer/VTCPScheduler.h"
#include "transfer/VUUCP.h"
#include "web/VHTTPInput.h"
#include "web/VPrefixCaller.h"
#include "web/VWebForms.h"
#include "webadmin/VAccountPages.h"
#include "webadmin/VDirectoryPages.h"
#include "webadmin/VDomainPages.h"
#include "webadmin/VHTTP.h"
#include "webadmin/VMailPages.h"
#include "webadmin/VRPOPPages.h"
#include "webadmin/VUUCPPages.h"
#include "webadmin/VWebAdminPages.h"
#include "webuser/VPasswordLinks.h"
#include "webuser/VPersonalWebSite.h"
#include "webuser/VWebSession.h"
#include "webuser/VWebSessionTable.h"

// this folder
#include "server/MailServerParts.h"

namespace {

// Hooks that run before the ordered start-up and retire after the ordered shutdown, each new
// record becoming the head: listed in reverse of the order they run in.
InitRetire tlsSessionCacheHook(TLSSessionCacheInit, TLSSessionCacheRetire);
InitRetire newMailNotificationHook(VNotifyMail::init, VNotifyMail::retire);
InitRetire externalAuthenticatorHook(VExternalAuthenticator::init, VExternalAuthenticator::retire);
// The interpreter lies below the cluster code; its commands lie above it.
void installCommandTables() { VAdminCommander::setCommandTables(VCLICommandTables); }
void removeCommandTables() { VAdminCommander::setCommandTables(nullptr); }
InitRetire commandTablesHook(installCommandTables, removeCommandTables);
// SMTP: cluster commands trust the cluster's members; its SNMP group hangs in before the agent runs.
void installSMTPClusterTest() { VSMTPInput::setClusterMemberTest(VCluster::isClusterAddress); }
void removeSMTPClusterTest() { VSMTPInput::setClusterMemberTest(nullptr); }
InitRetire smtpClusterHook(installSMTPClusterTest, removeSMTPClusterTest);
// An account name that went (renamed or removed) leaves nothing above the domains for a later
// account of the name: the LOCAL queue returns the mail it holds for it to the senders, and its
// WebUser password recovery links end. A domain's name going takes its lists' held mail too.
void accountNameGone(const char* domain, const char* account)
{
    VLocal::returnHeldMail(domain, account);
    if (account == nullptr) VMailList::returnQueuedMailOfDomain(domain);
    // The links name the account in full, the main domain's by its name too.
    const char* named = domain;
    if (named == nullptr)
        if (VDomain* main = VDomain::mainDomain()) named = main->getName();
    if (named != nullptr) VPasswordLinks::shared().forget(named, account);
}
void installNameGoneHook() { VDomainLayer::setNameGoneHook(accountNameGone); }
void removeNameGoneHook() { VDomainLayer::setNameGoneHook(nullptr); }
InitRetire nameGoneHook(installNameGoneHook, removeNameGoneHook);
// The web sessions trust what a cluster member passes on (a relayed client's address).
void installWebClusterTest() { VHTTPInput::setClusterMemberTest(VCluster::isClusterAddress); }
void removeWebClusterTest() { VHTTPInput::setClusterMemberTest(nullptr); }
InitRetire webClusterHook(installWebClusterTest, removeWebClusterTest);
// The WebAdmin domain pages: the Domains realm, each domain's pages, the Master rights page.
InitRetire domainPagesHook(VDomainPages::init, VDomainPages::retire);
// The WebAdmin Directory realm: storage units, their pages, the access rights.
InitRetire directoryPagesHook(VDirectoryPages::init, VDirectoryPages::retire);
// The account pages hang into the domain pages' slots.
InitRetire accountPagesHook(VAccountPages::init, VAccountPages::retire);
// The remote POP pages (WebAdmin settings and monitors, the WebUser page).
InitRetire rpopPagesHook(VRPOPPages::init, VRPOPPages::retire);
// The UUCP module's settings and node pages.
InitRetire uucpPagesHook(VUUCPPages::init, VUUCPPages::retire);
// The session's personal-site page.
InitRetire personalSitesHook(VPersonalWebSite::init, VPersonalWebSite::retire);
// The session's mailbox settings, subscription and public info pages.
InitRetire webUserAccountPagesHook(VWebSession::initAccountPages, VWebSession::retireAccountPages);
InitRetire smtpStatisticsHook(VSMTPStatistics::install, VSMTPStatistics::remove);
InitRetire webUserStatisticsHook(VWebSessionTable::installSNMP, VWebSessionTable::removeSNMP);
InitRetire dataSetFileClassesHook(VDataSetFileClass::initAll, VDataSetFileClass::retireAll);
// The WebUser Mailboxes page marks the mailboxes of the account's own lists.
bool accountOwnsList(const char* mailboxName, const VAccount& owner)
{
    VDomain* domain = owner.getDomain();
    return domain != nullptr &&
           VMailList::findListByName(mailboxName, owner.getName(), domain, VMailList::noLock, 0, false) != nullptr;
}
void installMailListTest() { VWebSession::setMailListTest(accountOwnsList); }
void removeMailListTest() { VWebSession::setMailListTest(nullptr); }
InitRetire mailListTestHook(installMailListTest, removeMailListTest);
// A mailbox renamed or removed is first let go by the account's WebUser sessions.
void installOpenViewRelease() { VAccountLocal::setOpenViewRelease(VWebSessionTable::forgetMailboxInSessions); }
void removeOpenViewRelease() { VAccountLocal::setOpenViewRelease(nullptr); }
InitRetire openViewReleaseHook(installOpenViewRelease, removeOpenViewRelease);
// A domain's list pages hang into the domain pages' slots.
InitRetire listPagesHook(VMailList::installPages, VMailList::removePages);
InitRetire listRealmHook(VMailList::installListRealm, VMailList::removeListRealm);
InitRetire listModulePagesHook(VLISTPages::install, VLISTPages::remove);
// The cluster's settings page.
InitRetire clusterPageHook(VCluster::initWeb, VCluster::retireWeb);

// The web sites relay to the members' ports the cluster settings name.
void copyClusterWebPorts()
{
    VHTTPInput::backendAdminPort = VCluster::backendHTTPAdminPort.load();
    VHTTPInput::backendUserPort = VCluster::backendHTTPUserPort.load();
}
// The central directory: its requesters holding "Directory" or "Master" (main-domain accounts,
// named by their account DN) may write the server-controlled attributes.
bool privilegedDirectoryRequester(const char* requester)
{
    char address[254];
    if (!VCentralDirectory::mailAddressFromDN(requester, &address)) return false;
    char* at = std::strrchr(address, '@');
    if (at == nullptr) return false;
    *at = 0;
    ZTError error = nullptr;
    ZBOpened<VDomain> domain(VDomain::openDomain(at + 1, error));
    if (!domain || !domain->isMainDomain()) return false;
    ZBRef<ZTArray> rights = ZBRef<ZTArray>::adopt(domain->getAccessRights(address));
    return rights && (rights->containsCString(VAccount::keyMasterRights) ||
                      rights->containsCString(VAccount::keyDirectoryRights));
}
// The directory's calls up: the account settings kept out of the custom attributes, the start of
// the directory-stored domains; the account layer's: the mirrored and the directory-kept
// settings of accounts, and the encoder of the first postmaster's password.
void installDirectoryHooks()
{
    VCentralDirectory::setAccountSettingKeys(VAccount::allSettingKeys);
    VCentralDirectory::setDirectoryDomainsStarter(VDomainDirectory::initDirectory);
    VDirectory::setPrivilegedRequesterTest(privilegedDirectoryRequester);
    VAccountLocal::setCentralDirectoryUpdate(VDomainDirectoryRecords::accountSettingsChanged);
    VAccountLocal::setExternalSettingsStore(VDomainDirectoryRecords::storeExternalAccountSettings);
    VDomainLayer::setNewPasswordEncoder(VAccount::encodeNewAccountPassword);
}
void removeDirectoryHooks()
{
    VDomainLayer::setNewPasswordEncoder(nullptr);
    VAccountLocal::setExternalSettingsStore(nullptr);
    VAccountLocal::setCentralDirectoryUpdate(nullptr);
    VDirectory::setPrivilegedRequesterTest(nullptr);
    VCentralDirectory::setDirectoryDomainsStarter(nullptr);
    VCentralDirectory::setAccountSettingKeys(nullptr);
}
InitRetire directoryHooks(installDirectoryHooks, removeDirectoryHooks);

// Without its queue folder and sequence file the server cannot take mail: stop the start.
void startQueueFiles()
{
    if (!VTempFile::startCreating()) AbendServer();
}

constexpr ServerStep initOrder[] = {
    VTCPScheduler::init, VMessage::init,       VDNR::init,          VIPLists::init,
    VMailListRegistry::init,   VModule::init,        VWebAdminPages::init, VMailPages::init, VSNMP::init, VAccount::init,
    VGeneralSettings::init, VCryptography::init, VCentralDirectory::init, VCluster::init,
    copyClusterWebPorts, VDomainLayer::init,  VMailbox::init,       VAccountLocalOpener::init, VDomainLocal::init,
    VDomainDirectory::initDirectory, VDomainRegistry::finishInterruptedChanges, startQueueFiles,          VRouter::init,   VWebFolderIndex::init, VWebSessionTable::init,
};

constexpr ServerStep retireOrder[] = {
    VWebSessionTable::retire, VWebFolderIndex::retire, VMessage::retire, VMailPages::retire, VWebAdminPages::retire,
    VModule::retire,
    VTempFile::stopCreating,
    VTempFile::retire,   VDomainClusterSlave::stopPolling, VDomainDirectory::retireDirectory, VDomainLayer::retire, VDomainLocal::retire, VAccountLocalOpener::retire,
    VAccountLocal::retire, VMailbox::retire,   VCluster::retire,      VRouter::retire,
    VMailListRegistry::retire, VIPLists::retire,  VDNR::retire,          VTCPScheduler::retire,
    VCentralDirectory::retire, VGeneralSettings::retire, VAccount::retire, VSNMP::retire,
};

constexpr ServerStep moduleInstallers[] = {
    InstallLocal, InstallHTTP, InstallPOP,  InstallIMAP, InstallPWD,  InstallSMTP,
    InstallUUCP,  InstallLIST, InstallRPOP, InstallPIPE, InstallLDAP, InstallACAP,
};

}  // namespace

void RegisterMailServerParts()
{
    ClearServerParts();
    for (ServerStep step : initOrder) AddServerStep(ServerPhase::init, step);
    AddServerStep(ServerPhase::started, VMessage::startEnqueuer);
    AddServerStep(ServerPhase::stopping, VMessage::stopEnqueuer);
    for (ServerStep step : retireOrder) AddServerStep(ServerPhase::retire, step);
    // Last, once the delayed releases have ended.
    AddServerStep(ServerPhase::retireLast, VCryptography::retire);
    for (ServerStep installer : moduleInstallers) AddModuleInstaller(installer);
}

int RunMailServer()
{
    RegisterMailServerParts();
    // The program owns the page tables; the kernel's globals only name them while it runs.
    auto settings = ZBRef<VPrefixCaller>::adopt(new VPrefixCaller());
    auto monitor = ZBRef<VPrefixCaller>::adopt(new VPrefixCaller());
    auto master = ZBRef<VPrefixCaller>::adopt(new VPrefixCaller());
    WebSettingsProcessors = settings.get();
    WebMonitorProcessors = monitor.get();
    WebMasterProcessors = master.get();
    int result = ZTApplication();
    WebMasterProcessors = WebMonitorProcessors = WebSettingsProcessors = nullptr;
    return result;
}
