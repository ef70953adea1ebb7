// Server, module, rules and routing commands.

// system
#include <cstring>

// foundation
#include "foundation/ZTArray.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTString.h"

// mailformats
#include "mailformats/AddressListSyntax.h"
#include "mailformats/RFC822Parser.h"

// crypto
#include "crypto/CRYWipe.h"

// kernel
#include "kernel/Server.h"
#include "kernel/VClusterSecret.h"
#include "kernel/VGeneralSettings.h"
#include "kernel/VModule.h"
#include "kernel/VSettings.h"

// accounts
#include "accounts/VAccount.h"

// queue
#include "queue/VPIPE.h"
#include "queue/VRouter.h"
#include "queue/VRule.h"

// transfer
#include "transfer/VRPOP.h"
#include "transfer/VSMTPOutput.h"

// admin
#include "admin/VAdminCommander.h"

// this folder
#include "pwd/VCLICommands.h"

namespace {

using Commander = VAdminCommander;

// Reads a module name, checks the end of the line and the right, finds the module.
[[nodiscard]] ZTError readModule(Commander& commander, VModule*& module, ZTDictionary** changes)
{
    ZTString* name = nullptr;
    ZT_TRY(commander.readString(name));
    ZBRef<ZTString> held = ZBRef<ZTString>::adopt(name);
    if (changes != nullptr) ZT_TRY(commander.readDictionary(*changes));
    ZT_TRY(commander.checkEnd());
    ZT_TRY(commander.checkServerRight(VAccount::keyServerSettingsRights));
    module = VModule::findModuleByName(name->cString());
    return module != nullptr ? nullptr : &Commander::UnknownModuleError;
}

// The program folder and the system user of programs are a Master holder's to change: either
// lets programs run as the server's own user.
// keepCurrent: a command that replaces all settings keeps them when they are left out.
[[nodiscard]] ZTError checkProgramKeys(const Commander& commander, ZTDictionary* changes, const VSettings* current,
                                       bool keepCurrent)
{
    ZT_TRY(commander.checkMasterKey(changes, current, &VPIPE::keyProgramUser, keepCurrent));
    return commander.checkMasterKey(changes, current, &keyAppDirectory, keepCurrent);
}

// Module settings that hold a secret: GETMODULE shows the mark RPOP records use for their
// passwords, and the mark sent back keeps the stored secret, so that a listing set again as
// it came leaves the secret as it was.
const ZTString* const secretModuleKeys[] = {&keyATRNPassword};

void hideSecrets(ZTDictionary* settings)
{
    for (const ZTString* key : secretModuleKeys) {
        for (int i = settings->indexForKeyIgnoringCase(key->cString()); i >= 0;
             i = settings->indexForKeyIgnoringCase(key->cString(), unsigned(i) + 1)) {
            const char* text = settings->cStringAtIndex(unsigned(i));
            if (text == nullptr || text[0] == 0) continue;
            auto mark = ZBRef<ZTString>::adopt(new ZTString(VRPOP::tHiddenPassword, ZTObject::plainObject));
            settings->setObjectAtIndex(mark.get(), unsigned(i));
        }
    }
}

void keepHiddenSecrets(ZTDictionary* changes, const ZTDictionary* current)
{
    for (const ZTString* key : secretModuleKeys) {
        const char* name = key->cString();
        int at = current->indexForKeyIgnoringCase(name);
        ZTObject* held = at >= 0 ? current->objectAtIndex(unsigned(at)) : nullptr;
        int i = changes->indexForKeyIgnoringCase(name);
        while (i >= 0) {
            const char* text = changes->cStringAtIndex(unsigned(i));
            if (text == nullptr || std::strcmp(text, VRPOP::tHiddenPassword) != 0) {
                i = changes->indexForKeyIgnoringCase(name, unsigned(i) + 1);
            } else if (held != nullptr) {
                changes->setObjectAtIndex(held, unsigned(i));
                i = changes->indexForKeyIgnoringCase(name, unsigned(i) + 1);
            } else {
                changes->removeObjectAtIndex(unsigned(i));
                i = changes->indexForKeyIgnoringCase(name, unsigned(i));
            }
        }
    }
}

// Replaces all the module's settings, keys left out taking their built-in values, then writes
// what the module now holds, accepted or not: a file that could not be written is the command's
// error, as the change would be gone after a restart.
[[nodiscard]] ZTError applyModuleSettings(Commander& commander, VModule* module, const VSettings* settings)
{
    ZBRef<VSettings> full = ZBRef<VSettings>::adopt(module->settingsOverBuiltIn(settings));
    bool accepted = module->setSettings(full.get());
    ZTError stored = module->updateSettings(commander.getAdministrator()->getName());
    return accepted ? stored : &Commander::IllegalSettingsValueError;
}

}  // namespace

namespace VCLIServerCommands {

ZTError shutdown(Commander& commander, ZBRef<ZTObject>&)
{
    ZT_TRY(commander.checkServerRight(VAccount::keyMonitoringRights));
    ServerLog(0, "shutting down the server per %s request", commander.getAdministrator()->getName());
    StopServerOnRequest();
    return nullptr;
}

ZTError getModule(Commander& commander, ZBRef<ZTObject>& result)
{
    VModule* module = nullptr;
    ZT_TRY(readModule(commander, module, nullptr));
    VSettings* settings = module->getSettings();
    hideSecrets(settings);
    result = ZBRef<ZTObject>::adopt(settings);
    return nullptr;
}

ZTError setModule(Commander& commander, ZBRef<ZTObject>&)
{
    VModule* module = nullptr;
    ZTDictionary* changes = nullptr;
    ZTError error = readModule(commander, module, &changes);
    ZBRef<ZTDictionary> held = ZBRef<ZTDictionary>::adopt(changes);
    if (error != nullptr) return error;
    ZBRef<VSettings> current = ZBRef<VSettings>::adopt(module->getSettings());
    ZT_TRY(checkProgramKeys(commander, changes, current.get(), true));
    keepHiddenSecrets(changes, current.get());
    return applyModuleSettings(commander, module, VSettings::Of(changes));
}

ZTError updateModule(Commander& commander, ZBRef<ZTObject>&)
{
    VModule* module = nullptr;
    ZTDictionary* changes = nullptr;
    ZTError error = readModule(commander, module, &changes);
    ZBRef<ZTDictionary> held = ZBRef<ZTDictionary>::adopt(changes);
    if (error != nullptr) return error;
    ZBRef<VSettings> merged = ZBRef<VSettings>::adopt(module->getSettings());
    ZT_TRY(checkProgramKeys(commander, changes, merged.get(), false));
    keepHiddenSecrets(changes, merged.get());
    merged->setDictionaryWithDefaults(changes);
    return applyModuleSettings(commander, module, merged.get());
}

ZTError getServerRules(Commander& commander, ZBRef<ZTObject>& result)
{
    ZT_TRY(commander.checkEnd());
    ZT_TRY(commander.checkServerRight(VAccount::keyServerSettingsRights));
    result = VGeneralSettings::getServerRules();
    return nullptr;
}

ZTError setServerRules(Commander& commander, ZBRef<ZTObject>&)
{
    ZBRef<ZTArray> held;
    ZT_TRY(commander.readLastArray(held));
    ZTArray* rules = held.get();
    ZT_TRY(commander.checkServerRight(VAccount::keyServerSettingsRights));
    // As the rules page does: the engine stops at the first rule below priority 1.
    VRule::sort(rules);
    return VGeneralSettings::setServerRules(rules);
}

ZTError setClusterSecret(Commander& commander, ZBRef<ZTObject>&)
{
    ZT_TRY(commander.checkServerRight(VAccount::keyMasterRights));
    ZTString* text = nullptr;
    ZT_TRY(commander.readString(text));
    // The string is the command's own copy: its text is wiped before it goes, whatever follows.
    struct Wiped {
        ZBRef<ZTString> held;
        ~Wiped() { CRYWipe(const_cast<char*>(held->cString()), held->length()); }
    } secret{ZBRef<ZTString>::adopt(text)};
    ZT_TRY(commander.checkEnd());
    ZT_TRY(VClusterSecret::replace(text->cString()));
    ServerLog(1, "the cluster secret was replaced per %s request", commander.getAdministrator()->getName());
    return nullptr;
}

ZTError route(Commander& commander, ZBRef<ZTObject>& result)
{
    ZTString* address = nullptr;
    ZT_TRY(commander.readString(address));
    ZBRef<ZTString> held = ZBRef<ZTString>::adopt(address);
    ZT_TRY(commander.checkEnd());
    if (!commander.hasServerAccessRight(VAccount::keyServerSettingsRights))
        ZT_TRY(commander.checkServerRight(VAccount::keyAllDomainsRights));
    // The router's reader joins words apart ("x y@d" as xy@d) and takes a list's first member:
    // the answer would be about another address than the one typed.
    AddressBuffer local;
    const char* end = ParseEmailAddress(address->cString(), &local, nullptr, nullptr, nullptr, false);
    if (end == nullptr || *end != 0 || FindAddressListFault(address->cString()) != std::string_view::npos)
        return &IncorrectAddressError;
    char host[255] = {};
    char user[255] = {};
    VModule* module = nullptr;
    ZTError error = VRouter::routeAddress(address->cString(), &host, &user, module, nullptr);
    if (VRouter::isRouterError(error)) return error;
    ZTArray* answer = new ZTArray(3, ZTObject::plainObject);
    answer->addCString(module != nullptr ? module->getName() : "SYSTEM");
    answer->addCString(user);
    answer->addCString(host);
    result = ZBRef<ZTObject>::adopt(answer);
    return nullptr;
}

}  // namespace VCLIServerCommands
