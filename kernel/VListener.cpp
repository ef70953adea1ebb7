// The listener: reconciling its ports with the settings, the channel limit, the last error and
// the orderly stop.

// system
#include <cstdio>
#include <string>

// foundation
#include "foundation/ZTString.h"

// this folder
#include "kernel/Server.h"
#include "kernel/VListener.h"
#include "kernel/VModule.h"
#include "kernel/VSettings.h"

// Keeps a module's listening ports in line with its settings and stops them in order. Both ways of
// configuring end in setSettings: setDefaultSettings only builds a settings object for it. There,
// matching ports are updated, the rest closed, the channel limits applied and new ports opened
// last. Accepted sockets go through putSocketJob to the dispatcher's session pool. portsLock
// covers the port list, while the last error and the busy reply are atomics readable without it.
// shutdown has to come before the dispatcher is closed, and close sees to that.
constinit const ZTConstantString VListener::ID{"VListener"};
constinit const ZTConstantString VListener::keyListener{"Listener"};
constinit const ZTConstantString VListener::keyMaxInputChannels{"MaxInputChannels"};
constinit const ZTConstantString VListener::keyAddressChannelShare{"AddressChannelShare"};

// A const at namespace scope is private to its source file unless declared extern first; the
// header's extern declarations are what let other files link to these keys.
constinit const ZTConstantString keyRestrictionData{"RestrictionData"};
constinit const ZTConstantString keyRestrictionType{"RestrictionType"};
constinit const ZTConstantString keyPorts{"Ports"};
constinit const ZTConstantString keyPortNumber{"PortNumber"};
constinit const ZTConstantString keyPortAddress{"PortAddress"};
constinit const ZTConstantString keyInitialSecurity{"InitialSecurity"};

// Opens no port: the list starts empty until settings arrive. The dispatcher is built from the
// parameter module, not the member of the same name, which is declared later and not yet set at
// that point.
VListener::VListener(VModule* module, VStreamDispatch::Factory factory)
    : ZTObject(plainObject),
      lock(ZBRef<ZTLock>::adopt(new ZTLock("ListenerMain"))),
      dispatcher(ZBRef<VStreamDispatch>::adopt(new VStreamDispatch(module, factory))),
      ports(ZBRef<ZTArray>::adopt(new ZTArray(4, plainObject))),
      module(module)
{
}

VListener::~VListener()
{
    // Comes first, while the listener is still whole, because the start verdict may hold entries
    // that read it.
    VListenProcessor::withdrawListener(this);
    // Ports still listed may still run: they are left alone rather than freed under them.
    if (ports->count() != 0) {
        ZTLog("VListener::~VListener: processes->count != 0");
        (void)ports.pass();
    }
    dispatcher = nullptr;
    lock = nullptr;
    if (module != nullptr) module->log(4, "listener deallocated");
}

const ZTString* VListener::classID() const
{
    return &ID;
}

void VListener::init() {}

void VListener::retire() {}

int VListener::portCount()
{
    ZBLockHolder holder(portsLock);
    return ports->count();
}

// Returns false when some part of the settings could not be applied, yet carries on with the rest,
// so one bad entry does not keep the other ports from opening. Null settings change nothing and
// count as success.
bool VListener::setSettings(VSettings* settings, unsigned short defaultPort)
{
    if (settings == nullptr) return true;
    // Declared before the lock holder, so on return portsLock is released first and the temporary
    // objects go afterwards.
    ZBAutoreleasePool pool;
    ZBLockHolder holder(portsLock);
    bool ok = true;
    bool unreadable = false;
    ZTArray* working;
    ZTObject* given = settings->objectForKey(&keyPorts);
    if (given != nullptr && ZTArray::inClass(given)) {
        // A copy, because matched entries are removed from it below and the caller's own list must
        // stay as it was.
        working = new ZTArray(*static_cast<ZTArray*>(given), ZTObject::autoreleasedObject);
    } else if (given != nullptr) {
        // One port written without the list ("Ports = {...}"): the default port on every
        // address would open it wider than asked. Nothing opens or closes; a start fails.
        ok = false;
        unreadable = true;
        working = new ZTArray(1, ZTObject::autoreleasedObject);
        if (module != nullptr) module->log(0, "Ports is not a list of ports; no port opened");
        std::string line = std::string("ports of ") + (module != nullptr ? module->getName() : "the listener");
        VListenProcessor::tellUnopened(this, line + ": Ports is not a list (write it in parentheses)");
    } else {
        working = new ZTArray(1, ZTObject::autoreleasedObject);
        auto* entry = new VSettings(ZTObject::autoreleasedObject);
        ZTObject* number = settings->objectForKey(&keyPortNumber);
        // A PortNumber in the settings wins over defaultPort. With neither, the entry stays
        // without a number and is turned down in the loop for new ports, so the call returns
        // false. No address is carried over, so this port listens on all of them.
        if (number != nullptr) entry->setObjectForKey(number, &keyPortNumber);
        else if (defaultPort != 0) entry->addInt(defaultPort, &keyPortNumber);
        working->addObject(entry);
    }

    // Ports that stay are updated in place, so a changed restriction never closes a socket.
    for (int i = ports->count() - 1; i >= 0; i--) {
        auto* port = static_cast<VListenProcessor*>(ports->objectAtIndex(i));
        int found = port->findMySettings(working);
        if (found < 0 && unreadable) continue;
        if (found < 0) {
            // Old ports close before new ones are created: moving port 2525 from all addresses to
            // a single one drops the old listener first, then opens the new one.
            port->close();
            ports->removeObjectAtIndex(i);
        } else {
            // The call stands left of && so that it runs even when ok is already false; the other
            // way round, one failure would leave later ports on their old settings.
            ok = port->setSettings(VSettings::Of(working->dictionaryAtIndex(found))) && ok;
            // What remains in the list after this loop are the entries that no existing port
            // answers to, which are the ports to open.
            working->removeObjectAtIndex(found);
        }
    }

    // The limit goes in before new ports start: an acceptor that saw the pool still at 0
    // would idle for its 5-second pause before binding.
    int max = dispatcher->getMaxStreams();
    if (!settings->getInt(&max, 0, maxChannelLimit, &keyMaxInputChannels)) ok = false;
    // Not setMaxChannels, which would take portsLock again while this method holds it.
    applyMaxChannels(max);
    int share = dispatcher->getAddressShare();
    // Without the key the current share is stored back unchanged; a value present must lie between
    // 1 and 100.
    if (settings->objectForKey(&keyAddressChannelShare) != nullptr &&
        !settings->getInt(&share, 1, 100, &keyAddressChannelShare))
        ok = false;
    dispatcher->setAddressShare(share);

    for (int i = 0; i < working->count(); i++) {
        ZTDictionary* dictionary = working->dictionaryAtIndex(i);
        if (dictionary == nullptr) {
            ok = false;
            if (module != nullptr) module->log(0, "a Ports entry is not a dictionary; no port opened for it");
            continue;
        }
        VSettings* entry = VSettings::Of(dictionary);
        int number = 0;
        unsigned int address = 0;
        if (entry->objectForKey(&keyPortNumber) == nullptr) {
            ok = false;
            if (module != nullptr) module->log(0, "a Ports entry has no PortNumber; no port opened for it");
            continue;
        }
        if (!entry->getInt(&number, 1, 65535, &keyPortNumber)) {
            ok = false;
            continue;
        }
        if (!VListenProcessor::readPortAddress(entry, &address)) {
            ok = false;
            const char* text = entry->cStringForKey(&keyPortAddress);
            char line[160];
            // The quoted text is cut at 40 characters, so the longest line, with a five-digit
            // port, has 81 characters and fits the buffer.
            std::snprintf(line, sizeof line, "port %d: address '%.40s' is no IPv4 address",
                          number, text != nullptr ? text : "");
            // Passed as an argument rather than as the format, because the address text comes from
            // the settings and may contain a percent sign.
            if (module != nullptr) module->log(1, "%s", line);
            VListenProcessor::tellUnopened(this, line);
            continue;
        }
        auto* port = new VListenProcessor(this, static_cast<unsigned short>(number), address);
        // The list takes over the reference that new returned, so nothing is released here.
        ports->addObjectNoRetain(port);
        ok = port->setSettings(entry) && ok;
    }

    return ok;
}

// A port of 0 is left out. For example, (100, 2525, 0) gives a limit of 100 and one plain port.
// With both ports 0 the list is empty but present, which closes every open port instead of falling
// back to a default.
bool VListener::setDefaultSettings(int maxChannels, unsigned short port, unsigned short securePort)
{
    ZBAutoreleasePool pool;
    auto* settings = new VSettings(ZTObject::autoreleasedObject);
    settings->addInt(maxChannels, &keyMaxInputChannels);
    auto* list = new ZTArray(2, ZTObject::autoreleasedObject);
    if (port != 0) {
        auto* entry = new VSettings(ZTObject::autoreleasedObject);
        entry->addInt(port, &keyPortNumber);
        list->addObject(entry);
    }
    if (securePort != 0) {
        auto* entry = new VSettings(ZTObject::autoreleasedObject);
        entry->addInt(securePort, &keyPortNumber);
        entry->addString(VStream::initialSecureRequired, &keyInitialSecurity);
        list->addObject(entry);
    }
    settings->setObjectForKey(list, &keyPorts);
    return setSettings(settings, 0);
}

VSettings* VListener::getSettings()
{
    ZBLockHolder holder(portsLock);
    auto* settings = new VSettings(ZTObject::plainObject);
    settings->addInt(dispatcher->getMaxStreams(), &keyMaxInputChannels);
    // Written only when it differs from the default, so the settings of an untouched listener do
    // not gain this key.
    if (dispatcher->getAddressShare() != VStreamDispatch::defaultAddressShare)
        settings->addInt(dispatcher->getAddressShare(), &keyAddressChannelShare);
    auto list = ZBRef<ZTArray>::adopt(new ZTArray(ports->count(), ZTObject::plainObject));
    for (int i = 0; i < ports->count(); i++) {
        auto* port = static_cast<VListenProcessor*>(ports->objectAtIndex(i));
        list->addObjectNoRetain(port->getSettings());
    }
    settings->setObjectForKey(list.get(), &keyPorts);
    return settings;
}

void VListener::setMaxChannels(int max)
{
    ZBLockHolder holder(portsLock);
    applyMaxChannels(max);
}

// A limit of 0 also aborts the ports, after the pool has its new limit, but leaves them in the
// list. Going from 100 to 50 only sets the limit; from 0 to 0 does nothing.
void VListener::applyMaxChannels(int max)
{
    if (max == dispatcher->getMaxStreams()) return;
    dispatcher->setMaxStreams(max);
    if (max != 0) return;
    for (int i = 0; i < ports->count(); i++)
        static_cast<VListenProcessor*>(ports->objectAtIndex(i))->abort();
}

ZTError VListener::getLastError() const
{
    ZTError error = lastError.load();
    // An error counts for 60 seconds: one set at second 100 is returned up to 159 and is null from
    // 160 on.
    if (error == nullptr || lastErrorTime.load() + 60 <= ZTMonotonicSeconds()) return nullptr;
    return error;
}

void VListener::setError(ZTError error)
{
    ZBLockHolder holder(*lock);
    // The time is stored before the error, and getLastError reads them in the opposite order, so a
    // reader that sees the new error never judges it by the older time.
    lastErrorTime.store(ZTMonotonicSeconds());
    lastError.store(error);
}

unsigned short VListener::getFirstPort(bool secure)
{
    ZBLockHolder holder(portsLock);
    const char* wanted = secure ? VStream::initialSecureRequired : VStream::initialSecureNone;
    for (int i = 0; i < ports->count(); i++) {
        auto* port = static_cast<VListenProcessor*>(ports->objectAtIndex(i));
        // Compares pointers, not text: a port matches only if its security is the very VStream
        // constant.
        if (port->getSecurity() == wanted) return port->getPort();
    }
    return 0;
}

void VListener::setBusyReply(const char* text)
{
    // Only the pointer is kept, so the text must outlive its use by the listener.
    busyReply.store(text);
}

bool VListener::putSocketJob(int socket, unsigned int address, const char* security)
{
    return dispatcher->putJob(socket, address, security);
}

// The ports close before the dispatcher shuts down, so that acceptors stop feeding the pool before
// it stops. Calling it again finds no ports left.
void VListener::shutdown()
{
    isShutDown.store(true);
    {
        // Waits for whoever holds "ListenerMain" to finish.
        ZBLockHolder barrier(*lock);
    }
    {
        ZBLockHolder holder(portsLock);
        while (ports->count() > 0) {
            static_cast<VListenProcessor*>(ports->objectAtIndex(0))->close();
            ports->removeObjectAtIndex(0);
        }
    }
    dispatcher->shutdown();
}

void VListener::close()
{
    if (!isShutDown.load()) shutdown();
    dispatcher->close();
}
