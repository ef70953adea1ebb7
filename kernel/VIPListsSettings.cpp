// The "IPAddresses" settings file and the two data files "BlackListed" and "ClientHosts".

// system
#include <algorithm>
#include <cstring>
#include <string>

// foundation
#include "foundation/ZTArray.h"
#include "foundation/ZTString.h"

// this folder
#include "kernel/Server.h"
#include "kernel/VIPLists.h"
#include "kernel/VIPListsPrivate.h"
#include "kernel/VSettings.h"

// Moves the address restrictions between memory and the settings folder. Restoring loads two text
// lists first, then the options file, and goes on past a failure so that one bad source does not
// keep the others from loading. Saving goes the other way for the options alone: a fresh settings
// object is filled from the current values and stored, and the two lists are not written here. The
// same keys serve both directions, so a key changed on one side only would lose its value at the
// next restore.
constinit const ZTConstantString keyMaxTempClients{"MaxTempClients"};
constinit const ZTConstantString keyClientsOnly{"ClientsOnly"};
constinit const ZTConstantString keyTempClients{"TempClients"};
constinit const ZTConstantString keyTempClientTime{"TempClientTime"};
constinit const ZTConstantString keyUseRBL{"UseRBL"};
constinit const ZTConstantString keyRBLDomain{"RBLDomain"};

namespace {

constinit const ZTConstantString settingsName{"IPAddresses"};

// Tries the whole text in one call and goes line by line only when that fails. A false result
// means some of the file was rejected, not that nothing was loaded.
bool restoreList(const char* name, bool (*apply)(const char*, unsigned int*, bool),
                 const char* failure)
{
    ZBRef<ZTMutableString> text = ZBRef<ZTMutableString>::adopt(VIPListsPrivate::readDataFile(name));
    unsigned int offset = 0;
    if (apply(text->cString(), &offset, false)) return true;
    ServerLog(0, failure);
    // Only the lines that do not read are left out (an IPv6 entry, a typo): keeping the old,
    // empty list would let every address of the black list in.
    std::string kept;
    // A scratch list that only tests lines; its contents are never used.
    auto probe = ZBRef<VIPList>::adopt(new VIPList());
    for (const char* line = text->cString(); *line != '\0';) {
        size_t length = std::strcspn(line, "\n");
        std::string one(line, length);
        if (!one.empty() && one.back() == '\r') one.pop_back();
        // An empty line reads on its own but not among others: it is left out too.
        bool blank = one.find_first_not_of(" \t") == std::string::npos;
        // If the second of three lines fails, kept holds the first and third, each ended by a
        // newline, and the log shows at most 80 bytes of the second.
        if (!blank && probe->readFromString(one.c_str(), nullptr)) kept += one + '\n';
        else if (!blank) ServerLog(0, "IP List %s: line left out: %p", name, unsigned(std::min<size_t>(length, 80)), line);
        // The length still counts a dropped carriage return, so this lands on the newline or on
        // the final zero; the last line needs no newline.
        line += length;
        if (*line == '\n') line++;
    }
    (void)apply(kept.c_str(), &offset, false);
    return false;
}

} // namespace

bool VIPLists::restoreSettings()
{
    ZBAutoreleasePool pool;
    bool ok = restoreList("BlackListed", setBlackListed, "failed to read the black listed addresses");
    // The call stands before && ok so that it runs even when the first list failed.
    ok = restoreList("ClientHosts", setClientHosts, "failed to read the client hosts addresses") && ok;
    VSettings* settings = VSettings::settingsWithFile(
        SettingsFilePath(settingsName.cString(), &SettingsExtension), ZTObject::autoreleasedObject);
    if (!setSettings(settings)) {
        ServerLog(0, "Error Restriction settings file");
        ok = false;
    }
    return ok;
}

// The caller owns the returned object and must release it, as updateSettings does by adopting it.
VSettings* VIPLists::getSettings()
{
    auto* settings = new VSettings(ZTObject::plainObject);
    settings->addInt(VTempClients::getSize(), &keyMaxTempClients);
    settings->addBoolean(clientsOnly, &keyClientsOnly);
    settings->addBoolean(tempClientsEnabled, &keyTempClients);
    settings->addTimeDelta(tempClientTime, &keyTempClientTime);
    settings->addBoolean(useRBL, &keyUseRBL);
    ZBRef<ZTArray> zones = VIPListsPrivate::currentRBLDomains();
    if (zones) settings->setObjectForKey(zones.get(), &keyRBLDomain);
    return settings;
}

// Null settings count as success and change nothing. Each key is applied on its own: a bad one
// makes the result false but does not undo or stop the others.
bool VIPLists::setSettings(VSettings* settings)
{
    if (settings == nullptr) return true;
    bool ok = true;
    ZTObject* zones = settings->objectForKey(&keyRBLDomain);
    if (zones != nullptr && ZTArray::inClass(zones)) {
        auto copy = ZBRef<ZTArray>::adopt(
            new ZTArray(*static_cast<ZTArray*>(zones), ZTObject::plainObject));
        VIPListsPrivate::publishRBLDomains(copy.get());
    } else if (zones != nullptr && ZTString::inClass(zones)) {
        // A single zone written as a plain string becomes an array of one.
        auto one = ZBRef<ZTArray>::adopt(new ZTArray(1, ZTObject::plainObject));
        one->addObject(zones);
        VIPListsPrivate::publishRBLDomains(one.get());
    } else if (zones != nullptr) {
        ok = false;
    }
    // The locals start from the current values, so an option the getters leave untouched is stored
    // back unchanged.
    bool rbl = useRBL.load();
    bool temporary = tempClientsEnabled.load();
    bool clients = clientsOnly.load();
    int lingering = tempClientTime.load();
    ok = settings->getBoolean(&rbl, &keyUseRBL) && ok;
    ok = settings->getBoolean(&temporary, &keyTempClients) && ok;
    ok = settings->getBoolean(&clients, &keyClientsOnly) && ok;
    ok = settings->getTimeDelta(&lingering, 1, 3600, &keyTempClientTime) && ok;
    useRBL.store(rbl);
    tempClientsEnabled.store(temporary);
    clientsOnly.store(clients);
    tempClientTime.store(lingering);
    int size = VTempClients::getSize();
    if (settings->getInt(&size, 0, 10000, &keyMaxTempClients)) {
        // The table is resized only when the number differs, so reading the same settings again
        // leaves it alone.
        if (size != VTempClients::getSize()) VTempClients::setSize(size);
    } else {
        ok = false;
    }
    return ok;
}

// A null userName saves without the log line that names who made the change.
ZTError VIPLists::updateSettings(const char* userName)
{
    ZBAutoreleasePool pool;
    ZBRef<VSettings> settings = ZBRef<VSettings>::adopt(getSettings());
    ZTError error =
        settings->storeInFile(SettingsFilePath(settingsName.cString(), &SettingsExtension));
    if (error != nullptr) {
        ServerLog(0, "failed to update the Restrictions settings file. %X", error);
        return error;
    }
    if (userName != nullptr) ServerLog(2, "User %s has updated the Restrictions settings", userName);
    return nullptr;
}
