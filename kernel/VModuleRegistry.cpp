// The module registry: the module list, the routing role lists, installation by the installers
// the program registered, in their order, routing dispatch and shutdown of all modules.

// foundation
#include "foundation/ZTArray.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTString.h"
#include "foundation/ZTStringConv.h"

// kernel
#include "kernel/Server.h"
#include "kernel/ServerParts.h"
#include "kernel/VListener.h"
#include "kernel/VModule.h"
#include "kernel/VSettings.h"

// Holds the modules in one list and the routing candidates in role lists, and passes each address
// along them until a module answers. The calls follow an order: init makes the lists, installAll
// fills them and restores settings, closeAll shuts down and closes the modules, and retire deletes
// the lists. Role lists are walked in joining order, with theLocalModule and theSMTPModule as the
// last resort for local and non-local addresses.
ZBArray* VModule::moduleList = nullptr;
ZBArray* VModule::AccessModules = nullptr;
ZBArray* VModule::LocalRouteModules = nullptr;
ZBArray* VModule::NonLocalRouteModules = nullptr;
VModule* VModule::theLocalModule = nullptr;
VModule* VModule::theSMTPModule = nullptr;

void VModule::init()
{
    // A second call changes nothing; without this test it would replace the lists and lose the
    // modules in them.
    if (moduleList != nullptr) return;
    moduleList = new ZBArray(20);
    AccessModules = new ZBArray(10);
    LocalRouteModules = new ZBArray(10);
    NonLocalRouteModules = new ZBArray(10);
    VListener::init();
}

void VModule::installAll()
{
    RunModuleInstallers();
    ServerLog(4, "restoring settings of %d Modules", moduleCount());
    // All taken before any listener opens: a command may come in once the first one has.
    for (int i = 0; i < moduleCount(); i++)
        moduleAtIndex(i)->builtInSettings = ZBRef<VSettings>::adopt(moduleAtIndex(i)->getSettings());
    // Results are ignored, so a module with bad stored values does not keep the later ones from
    // being restored. restoreSettings has already logged the failure.
    for (int i = 0; i < moduleCount(); i++) (void)moduleAtIndex(i)->restoreSettings();
}

// Two passes: every module is shut down before the first is closed, so no module closes while
// another has yet to be told to stop. The modules stay in the list until retire.
void VModule::closeAll()
{
    if (moduleList == nullptr) return;
    ServerLog(4, "closing %d Modules", moduleCount());
    for (int i = 0; i < moduleCount(); i++) {
        VModule* module = moduleAtIndex(i);
        module->log(2, "shutting down");
        module->shutdown();
    }
    for (int i = 0; i < moduleCount(); i++) {
        VModule* module = moduleAtIndex(i);
        module->log(2, "closing");
        module->close();
    }
}

// Comes after closeAll, since the modules write their delays in close and not when released. The
// pointers are cleared too, so that moduleCount gives 0 and routing finds no candidates
// afterwards.
void VModule::retire()
{
    if (moduleList != nullptr) ServerLog(4, "releasing %d Modules", moduleCount());
    delete moduleList;
    moduleList = nullptr;
    delete AccessModules;
    AccessModules = nullptr;
    delete LocalRouteModules;
    LocalRouteModules = nullptr;
    delete NonLocalRouteModules;
    NonLocalRouteModules = nullptr;
    theLocalModule = nullptr;
    theSMTPModule = nullptr;
    VListener::retire();
}

int VModule::moduleCount() { return moduleList != nullptr ? moduleList->count() : 0; }

VModule* VModule::moduleAtIndex(int index)
{
    return moduleList != nullptr ? static_cast<VModule*>(moduleList->objectAtIndex(index))
                                 : nullptr;
}

// Case does not matter here, so "smtp" finds SMTP, whereas listenerDefaultsFor wants the exact
// name.
VModule* VModule::findModuleByName(const char* name)
{
    for (int i = 0; i < moduleCount(); i++) {
        VModule* module = moduleAtIndex(i);
        if (ZTEqualStringsNoCase(module->getName(), name)) return module;
    }
    return nullptr;
}

void VModule::oldQueueDone()
{
    for (int i = 0; i < moduleCount(); i++) moduleAtIndex(i)->clearRememberedDelays();
}

// The first result that is not null ends the search, be it a route, a retry or a rejection, and
// module names who gave it. When nobody answers, the result is null and module is left as the
// caller set it.
ZTError VModule::routeLocalAddress(VDomain* domain, char (*address)[255], char (*host)[255],
                                   VModule*& module, bool* flag)
{
    for (int i = 0; LocalRouteModules != nullptr && i < LocalRouteModules->count(); i++) {
        VModule* candidate = static_cast<VModule*>(LocalRouteModules->objectAtIndex(i));
        if (ZTError result = candidate->routeLocalAddress(domain, address, host, flag)) {
            module = candidate;
            return result;
        }
    }
    // The final hook is asked only after the whole list has passed, so it acts as a catch-all for
    // local addresses.
    if (theLocalModule == nullptr) return nullptr;
    ZTError result = theLocalModule->routeLocalAddressFinal(domain, address, host, flag);
    if (result != nullptr) module = theLocalModule;
    return result;
}

ZTError VModule::routeNonLocalAddress(char (*address)[255], char (*host)[255], VModule*& module,
                                      bool* flag)
{
    for (int i = 0; NonLocalRouteModules != nullptr && i < NonLocalRouteModules->count(); i++) {
        VModule* candidate = static_cast<VModule*>(NonLocalRouteModules->objectAtIndex(i));
        if (ZTError result = candidate->routeNonLocalAddress(address, host, flag)) {
            module = candidate;
            return result;
        }
    }
    // The same last resort for non-local addresses, here the SMTP module.
    if (theSMTPModule == nullptr) return nullptr;
    ZTError result = theSMTPModule->routeNonLocalAddressFinal(address, host, flag);
    if (result != nullptr) module = theSMTPModule;
    return result;
}

void VModule::joinRoleList(ZBArray* list)
{
    if (list != nullptr) list->addObject(this);
}

void VModule::registerServerString(const char* key, const char* text)
{
    if (DefaultServerStrings != nullptr) DefaultServerStrings->setCStringForKey(text, key);
}

void VModule::leaveRoleLists()
{
    for (ZBArray* list : {AccessModules, LocalRouteModules, NonLocalRouteModules}) {
        if (list == nullptr) continue;
        // Walking backwards keeps the indexes right: removing entry 2 shifts only entries already
        // looked at. A module that joined a list twice is removed twice.
        for (int i = list->count() - 1; i >= 0; i--)
            if (list->objectAtIndex(i) == this) list->removeObjectAtIndex(i);
    }
    if (theLocalModule == this) theLocalModule = nullptr;
    if (theSMTPModule == this) theSMTPModule = nullptr;
}
