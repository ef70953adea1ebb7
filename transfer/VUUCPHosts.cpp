// The UUCP nodes: the module-wide table, the nodes file, logins and busy marks.

// system
#include <cstring>
#include <map>

// foundation
#include "foundation/ZBAutoreleasePool.h"
#include "foundation/ZBLock.h"
#include "foundation/ZTData.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTString.h"
#include "foundation/ZTTime.h"

// kernel
#include "kernel/Server.h"
#include "kernel/VSettings.h"

// accounts
#include "accounts/VAccount.h"
#include "accounts/VAccountLocal.h"

// this folder
#include "transfer/VUUCP.h"

// Keeps the known nodes in one table in memory, guarded by hostsLock, and mirrors it to a settings
// file. Nodes are reference-counted, so a session can go on using one that has left the table.
// Slow work, such as hashing passwords and writing the file, is done outside the lock on copies.
// Code that removes nodes or changes logins must rebuild the login index before it lets go of the
// lock. A session gets its node from loginHost, claims it with setBusy and gives it up with done.
constinit const ZTConstantString VUUCPHost::ID{"UUCP Host"};
constinit const ZTConstantString VUUCPHost::keyIncomingLogin{"IncomingLogin"};
constinit const ZTConstantString VUUCPHost::keyIncomingPassword{"IncomingPassword"};

// Under hostsLock. Nodes by name (case-sensitive, in name order), and each login's node: the
// first in name order that has it, so a login needs no walk over the nodes.
struct VUUCPNodeTable {
    std::map<std::string, ZBRef<VUUCPHost>> nodes;
    // Plain pointers, kept alive by the references in nodes: an entry must not outlast its node
    // there.
    std::map<std::string, VUUCPHost*> logins;
    char localName[VUUCPHost::nameLength + 1] = "myuucp";

    void reindex()
    {
        logins.clear();
        for (auto& [name, host] : nodes) {
            // emplace leaves an existing entry alone, which is what makes the first node in name
            // order win a shared login. Nodes with an empty login are not indexed and cannot be
            // logged in to.
            if (host->login[0] != '\0') logins.emplace(host->login, host.get());
        }
    }
};

namespace {

const char hostsFileName[] = "UUCPHosts";

ZBLock hostsLock{"UUCP hosts"};

// Never destroyed: sessions and pages may outlive the static destructors' turn.
VUUCPNodeTable& table()
{
    static VUUCPNodeTable* nodes = new VUUCPNodeTable();
    return *nodes;
}

// A "$6$" crypt form: "$6$", a salt, "$" and the 86-character hash.
bool isDigest(const std::string& text)
{
    if (text.compare(0, 3, "$6$") != 0) return false;
    size_t dollar = text.find('$', 3);
    return dollar != std::string::npos && text.size() - dollar - 1 == 86;
}

// The target must have room for nameLength + 1 bytes; longer text is cut without notice.
void copyCut(char* to, const char* from)
{
    size_t n = strnlen(from, VUUCPHost::nameLength);
    std::memcpy(to, from, n);
    to[n] = '\0';
}

ZTString* hostsPath() { return SettingsFilePath(hostsFileName, &DataExtension); }

}  // namespace

// Settings parsed ahead of the lock. The two has flags tell a missing key, which leaves the node's
// value alone, from an empty one, which clears it.
struct VUUCPHost::Fields {
    bool hasLogin = false;
    bool hasPassword = false;
    bool wasClear = false;
    char login[nameLength + 1] = {};
    std::string password;
};

VUUCPHost::VUUCPHost(const char* name) : ZTObject(plainObject) { copyCut(this->name, name); }

const ZTString* VUUCPHost::classID() const { return &ID; }

// Turning a password into its digest takes a few milliseconds: done before the lock.
VUUCPHost::Fields VUUCPHost::readSettings(const ZTDictionary* settings)
{
    Fields fields;
    if (settings == nullptr) return fields;
    if (const char* text = settings->cStringForKey(&keyIncomingLogin)) {
        fields.hasLogin = true;
        copyCut(fields.login, text);
    }
    if (const char* text = settings->cStringForKey(&keyIncomingPassword)) {
        fields.hasPassword = true;
        fields.password = text;
        // An empty password stays empty instead of being hashed, so that loginHost can recognise
        // it and refuse the login.
        if (!fields.password.empty() && !isDigest(fields.password)) {
            fields.password = VAccount::oneWayForm(text);
            fields.wasClear = true;
        }
    }
    return fields;
}

// For a node in the table the caller holds hostsLock and calls reindex afterwards; restoreHosts
// may do without, as its nodes are not shared yet.
bool VUUCPHost::applySettings(const Fields& fields)
{
    if (fields.hasLogin) std::memcpy(login, fields.login, sizeof login);
    if (fields.hasPassword) password = fields.password;
    return fields.wasClear;
}

// Changes the table in memory and leaves the file to updateHosts. Returns true when a clear
// password was turned into a digest.
bool VUUCPHost::setSettings(const ZTDictionary* settings)
{
    Fields fields = readSettings(settings);
    ZBLockHolder holder(hostsLock);
    applySettings(fields);
    table().reindex();
    return fields.wasClear;
}

// The caller holds hostsLock and takes over the new object.
VSettings* VUUCPHost::settingsLocked() const
{
    VSettings* settings = new VSettings(plainObject);
    settings->addString(login, &keyIncomingLogin);
    settings->addString(password.c_str(), &keyIncomingPassword);
    return settings;
}

VSettings* VUUCPHost::getSettings() const
{
    ZBLockHolder holder(hostsLock);
    return settingsLocked();
}

std::string VUUCPHost::getLogin() const
{
    ZBLockHolder holder(hostsLock);
    return login;
}

// since means something only with a non-null result: done leaves the old time in place.
const void* VUUCPHost::getBusyOwner(unsigned int* since) const
{
    ZBLockHolder holder(hostsLock);
    if (since != nullptr) *since = busySince;
    return busyOwner;
}

// A null result without an error means the login is empty or unknown, with WrongPasswordError that
// the password failed. On success the caller gets a reference to release.
VUUCPHost* VUUCPHost::loginHost(const char* login, const char* password, ZTError& error)
{
    error = nullptr;
    if (login == nullptr || login[0] == '\0') return nullptr;
    ZBRef<VUUCPHost> host;
    std::string stored;
    {
        ZBLockHolder holder(hostsLock);
        auto found = table().logins.find(login);
        if (found == table().logins.end()) return nullptr;
        // The reference and the copied digest let the slow password check run without the lock,
        // even if the node is removed meanwhile.
        host.set(found->second);
        stored = host->password;
    }
    // A node without a password is not open to anybody who knows its login.
    if (stored.empty() || !VAccount::matchesOneWayForm(password, stored.c_str())) {
        error = &VUUCP::WrongPasswordError;
        return nullptr;
    }
    return host.pass();
}

ZTError VUUCPHost::setBusy(const void* session)
{
    ZBLockHolder holder(hostsLock);
    // One session at a time: a second claim fails, even by the session that already holds the
    // node.
    if (busyOwner != nullptr) return &VUUCP::HostBusyError;
    busyOwner = session;
    busySince = ZTGMTNonExactTime();
    return nullptr;
}

void VUUCPHost::done(const void* session)
{
    ZBLockHolder holder(hostsLock);
    // Clears the mark for its owner alone, so a session whose setBusy was refused cannot free
    // another's node.
    if (busyOwner == session) busyOwner = nullptr;
}

std::string VUUCPHost::localHostName()
{
    ZBLockHolder holder(hostsLock);
    return table().localName;
}

void VUUCPHost::setLocalHostName(const char* name)
{
    ZBLockHolder holder(hostsLock);
    copyCut(table().localName, name);
}

// --- The table.

bool VUUCP::isValidNodeName(const char* name)
{
    size_t n = std::strlen(name);
    if (n > VUUCPHost::nameLength) return false;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = (unsigned char)name[i];
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!letter && !(c >= '0' && c <= '9') && c != '.') return false;
    }
    return true;
}

bool VUUCP::isValidLocalName(const char* name)
{
    size_t n = std::strlen(name);
    if (n > VUUCPHost::nameLength) return false;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = (unsigned char)name[i];
        // Leaves the printable ASCII characters without the blank, 0x21 to 0x7E.
        if (c <= ' ' || c >= 0x7F) return false;
    }
    return true;
}

// Names read from the file are taken as they are (cut at 11 characters).
void VUUCP::restoreHosts()
{
    ZBAutoreleasePool pool;
    VSettings* file = VSettings::settingsWithFile(hostsPath(), autoreleasedObject);
    std::map<std::string, ZBRef<VUUCPHost>> nodes;
    bool clear = false;
    for (unsigned int i = 0; i < file->count(); i++) {
        ZBRef<VUUCPHost> host = ZBRef<VUUCPHost>::adopt(new VUUCPHost(file->keyAtIndex(i)));
        // Tested after the cut to 11 characters: of two names that become equal, the first in the
        // file is kept.
        if (nodes.count(host->getName()) != 0) continue;
        // applySettings has to stand left of the ||: the other way round, it would be skipped for
        // all nodes after the first with a clear password.
        clear = host->applySettings(VUUCPHost::readSettings(file->dictionaryAtIndex(i))) || clear;
        nodes.emplace(host->getName(), host);
    }
    {
        ZBLockHolder holder(hostsLock);
        // The previous nodes move into the local map and are released after the lock is gone.
        table().nodes.swap(nodes);
        table().reindex();
    }
    if (!clear) return;
    // A file written by hand may hold passwords in clear text: only digests stay on disk.
    if (ZTError error = updateHosts())
        ServerLog(1, "UUCP: failed to store the node passwords as digests. %X", error);
}

ZTError VUUCP::updateHosts()
{
    ZBAutoreleasePool pool;
    ZBRef<ZTDictionary> all = ZBRef<ZTDictionary>::adopt(new ZTDictionary(plainObject));
    {
        // The lock covers the snapshot only; the text is built and the file written after it is
        // released.
        ZBLockHolder holder(hostsLock);
        for (auto& [name, host] : table().nodes) {
            ZBRef<VSettings> settings = ZBRef<VSettings>::adopt(host->settingsLocked());
            all->setObjectForKey(settings.get(), name.c_str());
        }
    }
    ZBMutableData text(4096);
    all->dumpOneLevel(text);
    text.appendEOL();
    return VAccountLocal::storeOwnerOnly(hostsPath()->cString(), text, true);
}

ZTError VUUCP::createNode(const char* name)
{
    if (!isValidNodeName(name)) return &IncorrectNodeNameError;
    {
        ZBLockHolder holder(hostsLock);
        if (table().nodes.count(name) != 0) return &HostExistsError;
        table().nodes.emplace(name, ZBRef<VUUCPHost>::adopt(new VUUCPHost(name)));
    }
    return updateHosts();
}

ZTError VUUCP::removeNode(const char* name)
{
    ZTError result = nullptr;
    {
        ZBLockHolder holder(hostsLock);
        // Rebuilding the index drops the pointer to the removed node, and another node with the
        // same login can take its place.
        if (table().nodes.erase(name) == 0) result = &UnknownNodeNameError;
        else table().reindex();
    }
    // A failed rewrite only costs the removal after a restart.
    (void)updateHosts();
    return result;
}

// The node keeps its login and digest under the new name; a session holding it keeps it busy.
ZTError VUUCP::renameNode(const char* name, const char* newName)
{
    if (!isValidNodeName(newName) || *newName == 0) return &IncorrectNodeNameError;
    {
        ZBLockHolder holder(hostsLock);
        auto found = table().nodes.find(name);
        if (found == table().nodes.end()) return &UnknownNodeNameError;
        if (found->second->busyOwner != nullptr) return &HostBusyError;
        // Renaming a node to its present name also ends here, as HostExistsError.
        if (table().nodes.count(newName) != 0) return &HostExistsError;
        ZBRef<VUUCPHost> renamed = ZBRef<VUUCPHost>::adopt(new VUUCPHost(newName));
        // Login and digest are copied before erase, which makes found invalid.
        std::memcpy(renamed->login, found->second->login, sizeof renamed->login);
        renamed->password = found->second->password;
        table().nodes.erase(found);
        table().nodes.emplace(newName, renamed);
        table().reindex();
    }
    return updateHosts();
}

void VUUCP::forgetHosts()
{
    std::map<std::string, ZBRef<VUUCPHost>> nodes;
    {
        ZBLockHolder holder(hostsLock);
        table().nodes.swap(nodes);
        // Must happen under the same lock as the swap, as the nodes these pointers name are about
        // to be released.
        table().logins.clear();
    }
}

VUUCPHost* VUUCP::findNode(const char* name)
{
    ZBLockHolder holder(hostsLock);
    auto found = table().nodes.find(name);
    if (found == table().nodes.end()) return nullptr;
    // The extra reference goes to the caller, so the node stays valid after the lock is released.
    return ZBRef<VUUCPHost>(found->second).pass();
}

std::vector<std::string> VUUCP::nodeNames()
{
    std::vector<std::string> names;
    ZBLockHolder holder(hostsLock);
    for (auto& entry : table().nodes) names.push_back(entry.first);
    return names;
}
