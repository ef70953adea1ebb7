// VCluster: the cluster settings, their file, and the look-ups other subsystems install.

// system
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

// foundation
#include "foundation/ZBAutoreleasePool.h"
#include "foundation/ZBLock.h"
#include "foundation/ZBRef.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTString.h"
#include "foundation/ZTStringConv.h"

// kernel
#include "kernel/Server.h"
#include "kernel/VClusterSecret.h"
#include "kernel/VConcreteLog.h"
#include "kernel/VIPLists.h"
#include "kernel/VSettings.h"
#include "kernel/VStreamLogin.h"

// domains
#include "domains/VDomain.h"
#include "domains/VDomainLayer.h"
#include "domains/VDomainLocal.h"

// queue
#include "queue/VLocal.h"
#include "queue/VProxyDelivery.h"

// transfer
#include "transfer/VSMTPOutput.h"

// access
#include "access/VACAPInput.h"
#include "access/VIMAPInput.h"
#include "access/VPOPInput.h"

// web
#include "web/VHTTPInput.h"

// admin
#include "admin/VProxyAdmin.h"

// this folder
#include "cluster/VCluster.h"
#include "cluster/VClusterControllerRole.h"
#include "cluster/VDomainClusterController.h"
#include "cluster/VDomainClusterSlave.h"

// Keeps the cluster settings in force and hands them to the subsystems that use them. init sets
// empty lists, applies the stored file, installs look-up functions in other layers and, on a
// server with a cluster role, loads the secret and starts the admin pool; retire takes the
// look-ups out and drops the lists. setSettings runs the same apply and then writes the file. The
// address lists and server names sit behind listsLock and are replaced, not edited, while ports,
// sizes and flags are atomics or values kept by their owners.
constinit const ZTConstantString VCluster::keyBackendAddresses{"BackendAddresses"};
constinit const ZTConstantString VCluster::keyFrontendAddresses{"FrontendAddresses"};
constinit const ZTConstantString VCluster::keyBackendNames{"BackendNames"};
constinit const ZTConstantString VCluster::keyFrontendAdmin{"FrontendAdmin"};
constinit const ZTConstantString VCluster::keyDirectoryCluster{"DirectoryCluster"};
constinit const ZTConstantString VCluster::keyPOPPort{"POPPort"};
constinit const ZTConstantString VCluster::keyIMAPPort{"IMAPPort"};
constinit const ZTConstantString VCluster::keyACAPPort{"ACAPPort"};
constinit const ZTConstantString VCluster::keyHTTPUserPort{"HTTPUserPort"};
constinit const ZTConstantString VCluster::keyHTTPAdminPort{"HTTPAdminPort"};
constinit const ZTConstantString VCluster::keyDeliveryPort{"DeliveryPort"};
constinit const ZTConstantString VCluster::keyDeliveryCache{"DeliveryCache"};
constinit const ZTConstantString VCluster::keyPWDPort{"PWDPort"};
constinit const ZTConstantString VCluster::keyClusterPort{"ClusterPort"};
constinit const ZTConstantString VCluster::keyAdminCache{"AdminCache"};

// Read without a lock and independent of one another: during an update a reader may see the new
// POP port beside the old IMAP port.
std::atomic<int> VCluster::logLevel{1};
std::atomic<int> VCluster::backendPOPPort{110};
std::atomic<int> VCluster::backendIMAPPort{143};
std::atomic<int> VCluster::backendACAPPort{674};
std::atomic<int> VCluster::backendHTTPUserPort{8100};
std::atomic<int> VCluster::backendHTTPAdminPort{8010};
std::atomic<bool> VCluster::allowFrontendAdmin{true};
std::atomic<bool> VCluster::centralDirectoryCluster{false};

namespace {

constexpr int defaultClusterPort = 106;
constexpr int defaultAdminCache = 5;
constexpr int defaultPWDPort = 106;
// Used by retire to reset VSMTPOutput; the value in force is kept by VLocal.
constexpr int defaultDeliveryPort = 25;

// Kept here as well as in the admin pool, because the pool may not exist when a value is set; init
// passes them on when it makes one.
std::atomic<int> clusterPort{defaultClusterPort};
std::atomic<int> adminCache{defaultAdminCache};
std::atomic<int> pwdPort{defaultPWDPort};

// What a look-up reads: switched whole under the lock, never edited in place.
struct Lists {
    // Each address list is held twice: parsed, for the address tests, and as the text it was read
    // from, for getSettings. Both are swapped under one lock, so they always match.
    ZBRef<VIPList> backendAddresses;
    ZBRef<VIPList> frontendAddresses;
    ZBRef<ZTString> backendAddressesText;
    ZBRef<ZTString> frontendAddressesText;
    ZBRef<ZTDictionary> backendNames;
};

ZBLock& listsLock()
{
    static ZBLock lock("Cluster settings");
    return lock;
}

// The caller holds listsLock for as long as it uses the reference, exclusively if it changes a
// member.
Lists& lists()
{
    static Lists current;
    return current;
}

ZBRef<ZTString> newText(const char* text)
{
    return ZBRef<ZTString>::adopt(new ZTString(text, ZTObject::plainObject));
}

// Lists read from a text, or null when a line is bad (the list in force stays).
ZBRef<VIPList> readList(const char* text)
{
    ZBRef<VIPList> list = ZBRef<VIPList>::adopt(new VIPList());
    unsigned int stop = 0;
    // A bad line refuses the whole text, so a list is never half replaced.
    if (!list->readFromString(text, &stop)) return {};
    return list;
}

// The string value of key, or null (absent, or a value of another kind, which is ignored).
ZTString* stringValue(VSettings* settings, const ZTString* key)
{
    // The string still belongs to settings; apply copies its text before keeping it.
    ZTObject* value = settings->objectForKey(key);
    return value != nullptr && ZTString::inClass(value) ? static_cast<ZTString*>(value) : nullptr;
}

// The relays read their ports from their own atomics, below this layer.
void applyRelayPorts()
{
    // These are copies, not links: after a change to one of the VCluster ports the relays keep the
    // old number until this runs again.
    VPOPInput::backendPort.store(VCluster::backendPOPPort.load());
    VIMAPInput::backendPort.store(VCluster::backendIMAPPort.load());
    VACAPInput::backendPort.store(VCluster::backendACAPPort.load());
    VHTTPInput::backendUserPort.store(VCluster::backendHTTPUserPort.load());
    VHTTPInput::backendAdminPort.store(VCluster::backendHTTPAdminPort.load());
}

// Applies settings; every refused key goes to refused.
void apply(VSettings* settings, std::vector<const ZTString*>& refused)
{
    // Keys are applied one by one: a refused key does not stop the others, and what was applied
    // before it stays applied. The order of this array must match the which == 0 branch below.
    const ZTString* listKeys[] = {&VCluster::keyBackendAddresses, &VCluster::keyFrontendAddresses};
    for (int which = 0; which < 2; which++) {
        ZTString* text = stringValue(settings, listKeys[which]);
        // An absent key, or a value that is no string, leaves the list alone and does not count as
        // refused.
        if (text == nullptr) continue;
        // Parsing and copying are done before the lock is taken, so look-ups wait just for two
        // swaps.
        ZBRef<VIPList> list = readList(text->cString());
        if (!list) {
            refused.push_back(listKeys[which]);
            continue;
        }
        ZBRef<ZTString> copy = newText(text->cString());
        ZBXLocker exclusive(listsLock());
        // The old objects are released after the lock, by the holders going out of scope.
        if (which == 0) {
            std::swap(lists().backendAddresses, list);
            std::swap(lists().backendAddressesText, copy);
        } else {
            std::swap(lists().frontendAddresses, list);
            std::swap(lists().frontendAddressesText, copy);
        }
    }
    ZTObject* names = settings->objectForKey(&VCluster::keyBackendNames);
    if (names != nullptr && ZTDictionary::inClass(names)) {
        // A dictionary of its own, because the case setting below would otherwise change the
        // caller's.
        ZBRef<ZTDictionary> copy = ZBRef<ZTDictionary>::adopt(
                new ZTDictionary(*static_cast<ZTDictionary*>(names), ZTObject::plainObject));
        // Server names, like host names, are one name in any case.
        copy->setCaseInsensitive();
        ZBXLocker exclusive(listsLock());
        std::swap(lists().backendNames, copy);
    }

    struct IntKey {
        const ZTString* key;
        std::atomic<int>* member;
    };
    const IntKey ports[] = {
            {&VCluster::keyPOPPort, &VCluster::backendPOPPort},
            {&VCluster::keyIMAPPort, &VCluster::backendIMAPPort},
            {&VCluster::keyACAPPort, &VCluster::backendACAPPort},
            {&VCluster::keyHTTPUserPort, &VCluster::backendHTTPUserPort},
            {&VCluster::keyHTTPAdminPort, &VCluster::backendHTTPAdminPort},
    };
    for (const IntKey& port : ports) {
        // Starts from the port in force: an absent key leaves value untouched, and the same number
        // is stored back.
        int value = port.member->load();
        // With POPPort at 70000 getInt fails, the POP port stays as it was, and the key goes to
        // refused.
        if (settings->getInt(&value, 1, 65535, port.key)) port.member->store(value);
        else refused.push_back(port.key);
    }
    // Runs after the whole loop, and also when some ports were refused, so the relays get the
    // accepted ones.
    applyRelayPorts();

    struct BoolKey {
        const ZTString* key;
        std::atomic<bool>* member;
    };
    const BoolKey flags[] = {
            {&VCluster::keyFrontendAdmin, &VCluster::allowFrontendAdmin},
            {&VCluster::keyDirectoryCluster, &VCluster::centralDirectoryCluster},
    };
    for (const BoolKey& flag : flags) {
        // As with the ports, an absent key stores the present value back.
        bool value = flag.member->load();
        if (settings->getBoolean(&value, flag.key)) flag.member->store(value);
        else refused.push_back(flag.key);
    }

    // Settings that must go through a setter, because a pool or another class has to be told as
    // well.
    struct Owned {
        const ZTString* key;
        int min;
        void (*setter)(int);
    };
    // An absent key leaves the owner's value alone; 0 is a value only for the pool sizes.
    const Owned owned[] = {
            {&VCluster::keyDeliveryPort, 1, VCluster::setBackendDeliveryPort},
            {&VCluster::keyPWDPort, 1, VCluster::setBackendPWDPort},
            {&VCluster::keyClusterPort, 1, VCluster::setClusterPort},
            {&VCluster::keyDeliveryCache, 0, VCluster::setBackendDeliveryCache},
            {&VCluster::keyAdminCache, 0, VCluster::setBackendAdminCache},
    };
    for (const Owned& value : owned) {
        // One below the smallest legal value marks an absent key: DeliveryPort starts at 0 and
        // AdminCache at -1. If AdminCache is given as 0, read becomes 0, which is not below min,
        // and the setter runs; if it is absent, read stays -1 and the setter is skipped.
        int read = value.min - 1;
        // min also chooses the upper bound: 0 marks a pool size, at most 250, and 1 marks a port.
        int max = value.min == 0 ? 250 : 65535;
        if (!settings->getInt(&read, value.min, max, value.key)) refused.push_back(value.key);
        else if (read >= value.min) value.setter(read);
    }

    if (!settings->getLogLevel(VCluster::logLevel, &keyLogLevel)) refused.push_back(&keyLogLevel);
}

// Test seam: the member's read time-out on its locker connection, in seconds, with the other
// cluster times kept in proportion (120 s: keep-alive 15, poll 30, the controller's member
// session 300, grace 60, a backend's delivery retry 60, a STORE's reply 60; a relay's wait for
// an owed answer, 300, is made 60 too, so that a test of it ends soon). So a member that lost
// its controller still stops (read time-out plus keep-alive) before the controller gives its accounts to
// another member (session time-out plus grace).
void applyTimeoutSeam()
{
    const char* seam = std::getenv("PELUM_TEST_CLUSTER_TIMEOUT_SECONDS");
    int seconds = seam != nullptr ? std::atoi(seam) : 0;
    // Unset, zero, negative or not a number: the normal times stay.
    if (seconds <= 0) return;
    // Never 0: a seam of 1 second would otherwise halve to 0.
    int half = std::max(1, seconds / 2);
    VDomainClusterSlave::setReceiverTimeout(seconds);
    // Multiplied before the division, so that the half is not lost: 10 gives a member session of
    // 25 seconds and a grace of 5.
    VClusterControllerRole::setMemberTimes(seconds * 5 / 2, half);
    VLocal::setBackendRetryDelay(half);
    VProxyDelivery::storeTimeout.store(half);
    VStreamLogin::setRelayAnswerSeconds(half);
}

}  // namespace

void VCluster::init()
{
    // Set before the file is read, so that a stored log level replaces it.
    logLevel = LogEverything ? 5 : 1;
    applyTimeoutSeam();
    {
        ZBXLocker exclusive(listsLock());
        // Empty objects instead of nulls, so that getSettings has a value for these keys even when
        // no file was stored.
        lists().backendAddresses = ZBRef<VIPList>::adopt(new VIPList());
        lists().frontendAddresses = ZBRef<VIPList>::adopt(new VIPList());
        lists().backendAddressesText = newText("");
        lists().frontendAddressesText = newText("");
        lists().backendNames = ZBRef<ZTDictionary>::adopt(new ZTDictionary(ZTObject::plainObject));
    }
    // Needed here too: without stored settings, restoreSettings never reaches apply.
    applyRelayPorts();
    // Uses the delivery port known so far; a DeliveryPort in the file sends the new one through
    // setBackendDeliveryPort.
    VSMTPOutput::setClusterMembers(staticMemberAddress, VLocal::getBackendDeliveryPort());
    ZBAutoreleasePool pool;
    ZTString* path = SettingsFilePath("Cluster", &SettingsExtension);
    ZBRef<VSettings> stored = ZBRef<VSettings>::adopt(VSettings::settingsWithFile(path, ZTObject::plainObject));
    // Not fatal: accepted keys are in force, refused ones keep their defaults, and the start goes
    // on.
    if (ZTError error = restoreSettings(stored.get()))
        ServerLog(0, "failed to restore Cluster settings. %X", error);

    // The look-ups are installed after the settings are applied, so their first callers see the
    // configured lists.
    VStreamLogin::setClusterPeerTest(isClusterAddress);
    VStreamLogin::setClusterFailureTest(
        [](ZTError error) { return error == &VDomainClusterSlave::ControllerConnectionError; });
    VDomainLayer::setMemberAddressFinder(staticMemberAddress);
    VLocal::setClusterHomeServers([] { return centralDirectoryCluster.load(); }, staticMemberAddress);
    VDomainLocal::setClusterRoles(&VClusterControllerRole::role, &VDomainClusterSlave::role);
    VProxyAdmin::init();
    // Without a role there is no pool, and getStream answers AccountNotHereError. The secret is
    // loaded before the pool is made, because openProtocol cannot form its token without it.
    if (isClusterController || isClusterMember || isClusterFrontEnd) {
        // The controller makes the secret at its first start; members get a copy of it.
        VClusterSecret::load(isClusterController);
        // Port and size come from the values kept here: when apply ran above, there was no pool
        // for the setters to reach.
        VProxyAdmin::initCommunications(getClusterPort(), getBackendAdminCache());
    }
}

void VCluster::retire()
{
    // The pool goes before the secret, since new logins need the secret. On a server without a
    // role this finds no pool and does nothing.
    VProxyAdmin::retireCommunications();
    VClusterSecret::forget();
    VProxyAdmin::retire();
    VDomainLocal::setClusterRoles(nullptr, nullptr);
    VDomainLayer::setMemberAddressFinder(nullptr);
    VLocal::setClusterHomeServers(nullptr, nullptr);
    VStreamLogin::setClusterPeerTest(nullptr);
    VStreamLogin::setClusterFailureTest(nullptr);
    VSMTPOutput::setClusterMembers(nullptr, defaultDeliveryPort);
    // Declared outside the block, so the lists are released after the lock is opened. Afterwards
    // the shared pointers are all null, which is why the look-ups below test them before use.
    Lists old;
    {
        ZBXLocker exclusive(listsLock());
        std::swap(old, lists());
    }
}

ZTError VCluster::restoreSettings(VSettings* settings)
{
    std::vector<const ZTString*> refused;
    // Null settings count as success and leave the defaults in force.
    if (settings != nullptr) apply(settings, refused);
    // One error stands for any number of refused keys; which ones they were is not reported.
    return refused.empty() ? nullptr : &ParameterErrorCode;
}

// The caller owns the result, as setSettings shows by adopting it.
VSettings* VCluster::getSettings()
{
    VSettings* settings = new VSettings(ZTObject::plainObject);
    {
        // The three objects are taken under one lock, so they come from the same moment; the
        // numbers below are read one by one and may not.
        ZBSLocker shared(listsLock());
        settings->setObjectForKey(lists().backendAddressesText.get(), &keyBackendAddresses);
        settings->setObjectForKey(lists().frontendAddressesText.get(), &keyFrontendAddresses);
        settings->setObjectForKey(lists().backendNames.get(), &keyBackendNames);
    }
    settings->addInt(logLevel.load(), &keyLogLevel);
    settings->addInt(getClusterPort(), &keyClusterPort);
    settings->addInt(getBackendDeliveryPort(), &keyDeliveryPort);
    settings->addInt(backendPOPPort.load(), &keyPOPPort);
    settings->addInt(backendIMAPPort.load(), &keyIMAPPort);
    settings->addInt(backendACAPPort.load(), &keyACAPPort);
    settings->addInt(getBackendPWDPort(), &keyPWDPort);
    settings->addInt(backendHTTPUserPort.load(), &keyHTTPUserPort);
    settings->addInt(backendHTTPAdminPort.load(), &keyHTTPAdminPort);
    settings->addInt(getBackendDeliveryCache(), &keyDeliveryCache);
    settings->addInt(getBackendAdminCache(), &keyAdminCache);
    settings->addBoolean(allowFrontendAdmin.load(), &keyFrontendAdmin);
    settings->addBoolean(centralDirectoryCluster.load(), &keyDirectoryCluster);
    return settings;
}

// Here settings must not be null, unlike in restoreSettings. The new values are in force before
// the file is written, so a storage error does not mean that nothing changed.
ZTError VCluster::setSettings(VSettings* settings, const char* userName)
{
    ZBAutoreleasePool pool;
    std::vector<const ZTString*> refused;
    apply(settings, refused);
    // What is stored is what is in force: a refused value keeps the one applied before.
    ZBRef<VSettings> stored = ZBRef<VSettings>::adopt(new VSettings(*settings));
    // If POPPort 70000 was refused while 110 was in force, the file gets 110, and the next start
    // does not meet the bad value again.
    if (!refused.empty()) {
        ZBRef<VSettings> inForce = ZBRef<VSettings>::adopt(getSettings());
        for (const ZTString* key : refused) stored->setObjectForKey(inForce->objectForKey(key), key);
    }
    ZTError storeError = stored->storeInFile(SettingsFilePath("Cluster", &SettingsExtension));
    ServerLog(2, "User %s has updated the Cluster settings", userName);
    // A storage error takes precedence over refused keys, as the caller gets one error.
    if (storeError != nullptr) return storeError;
    return refused.empty() ? nullptr : &ParameterErrorCode;
}

// Returns 0 for a null name, an unknown one and a server without names, so callers take 0 as "no
// address".
unsigned int VCluster::staticMemberAddress(const char* name)
{
    if (name == nullptr) return 0;
    ZBSLocker shared(listsLock());
    const char* text = lists().backendNames ? lists().backendNames->cStringForKey(name) : nullptr;
    // Converted while the lock is still held, because the text belongs to the dictionary that
    // apply may replace.
    return text != nullptr ? ZTStringToInetAddress(text) : 0;
}

// True for a frontend or a backend, whatever FrontendAdmin says; enabledClusterAdminAddress is the
// narrower test.
bool VCluster::isClusterAddress(unsigned int address)
{
    ZBSLocker shared(listsLock());
    const Lists& now = lists();
    return (now.frontendAddresses && now.frontendAddresses->isInList(address)) ||
           (now.backendAddresses && now.backendAddresses->isInList(address));
}

bool VCluster::enabledClusterAdminAddress(unsigned int address)
{
    ZBSLocker shared(listsLock());
    const Lists& now = lists();
    // A backend passes without regard to the flag. A frontend passes only while FrontendAdmin is
    // on, so turning it off affects the next test at once, with no change to the lists. An address
    // in both lists counts as a backend.
    if (now.backendAddresses && now.backendAddresses->isInList(address)) return true;
    return allowFrontendAdmin.load() && now.frontendAddresses && now.frontendAddresses->isInList(address);
}

ZTString* VCluster::copyBackendAddressesText()
{
    ZBSLocker shared(listsLock());
    // Takes another reference to the shared string and passes it to the caller, who releases it;
    // the characters are not copied. This works because a new setting swaps in a new string and
    // leaves the old one unchanged.
    ZBRef<ZTString> text = lists().backendAddressesText;
    return text ? text.pass() : newText("").pass();
}

ZTString* VCluster::copyFrontendAddressesText()
{
    ZBSLocker shared(listsLock());
    ZBRef<ZTString> text = lists().frontendAddressesText;
    return text ? text.pass() : newText("").pass();
}

ZTDictionary* VCluster::copyBackendNames()
{
    ZBSLocker shared(listsLock());
    if (!lists().backendNames) return new ZTDictionary(ZTObject::plainObject);
    // Unlike the texts, this is a new dictionary: the caller can change it without touching the
    // one the look-ups read.
    return new ZTDictionary(*lists().backendNames, ZTObject::plainObject);
}

int VCluster::getClusterPort() { return clusterPort.load(); }
void VCluster::setClusterPort(int port)
{
    // Stored first: if there is no pool, the call below does nothing, and init reads the value
    // from here when it makes one.
    clusterPort.store(port);
    VProxyAdmin::setPort(port);
}
int VCluster::getBackendAdminCache() { return adminCache.load(); }
void VCluster::setBackendAdminCache(int count)
{
    // Kept here for the same reason as the cluster port.
    adminCache.store(count);
    VProxyAdmin::setMaxToKeep(count);
}
int VCluster::getBackendPWDPort() { return pwdPort.load(); }
// Only stored: unlike the cluster port, it is not passed on to the admin pool.
void VCluster::setBackendPWDPort(int port) { pwdPort.store(port); }
// The delivery pool's own values: one store, read by the pool and shown here.
int VCluster::getBackendDeliveryPort() { return VLocal::getBackendDeliveryPort(); }
int VCluster::getBackendDeliveryCache() { return VLocal::getBackendDeliveryCache(); }
void VCluster::setBackendDeliveryCache(int count) { VLocal::setBackendDeliveryCache(count); }

void VCluster::setBackendDeliveryPort(int port)
{
    // The port has two holders, VLocal and VSMTPOutput, and both must be told, or they would
    // disagree about where backends listen. The look-up is passed again because setClusterMembers
    // takes both together.
    VLocal::setBackendDeliveryPort(port);
    VSMTPOutput::setClusterMembers(staticMemberAddress, port);
}

void VClusterLog::write(int level, const char* format, ZTLogArgs args) const
{
    // Loaded once, so the pointer tested is the pointer used. While there is no system log, the
    // message is dropped.
    VLog* log = SystemLog.load(std::memory_order_acquire);
    if (log != nullptr) log->log(source, nullptr, level, format, args);
}
