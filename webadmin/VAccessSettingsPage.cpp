// The "Access" page: the channel limit and log level of every module with client listeners.
// Its sections are one table here, since most of those modules sit below the web layer.

// system
#include <strings.h>

// foundation
#include "foundation/ZTArray.h"
#include "foundation/ZTString.h"

// kernel
#include "kernel/Server.h"
#include "kernel/VGeneralSettings.h"
#include "kernel/VListener.h"
#include "kernel/VModule.h"

// web
#include "web/VHTTPAdminInput.h"
#include "web/VWebForms.h"
#include "web/VWebSettings.h"

// this folder
#include "webadmin/VHTTP.h"
#include "webadmin/VServerSettingsPages.h"
#include "webadmin/VSettingsForm.h"
#include "webadmin/VWebAdminPages.h"

namespace {

// Builds the Access settings page and applies what is posted to it. The sections table ties a
// module's name to its settings keys and page markers, and eachModule pairs the running access
// modules with their rows. currentSettings snapshots the live values under those keys, a
// VSettingsForm reads the request against that snapshot, and the same keys then serve to apply the
// values and to draw the fields. WebAccessSettings walks the modules separately for reading,
// applying and drawing, so no module is changed before the whole form is read.
constinit const ZTConstantString keyPOPLog{"POPLog"}, keyPOPChannels{"POPChannels"},
    keyIMAPLog{"IMAPLog"}, keyIMAPChannels{"IMAPChannels"}, keyPWDLog{"PWDLog"},
    keyPWDChannels{"PWDChannels"}, keyLDAPLog{"LDAPLog"}, keyLDAPChannels{"LDAPChannels"},
    keyACAPLog{"ACAPLog"}, keyACAPChannels{"ACAPChannels"};

struct ChannelField {
    const char* listener;  // the name getListener is asked with; null: no such field
    char marker;
    const ZTString* key;
};

// One row of the page. A null listener name marks an unused second slot and must be tested before
// listenerOf; an empty name is a real one and is asked for.
struct AccessSection {
    const char* module;
    char logMarker;
    const ZTString* logKey;
    ChannelField channels[2];
};

// Markers are replaced across one shared page, so a letter may stand only once in this table. HTTP
// alone fills both channel slots.
const AccessSection sections[] = {
    {"HTTP", 'H', &VHTTP::keyHTTPLog,
     {{"Admin", 'L', &VHTTP::keyHTTPAdminChannels}, {"User", 'R', &VHTTP::keyHTTPUserChannels}}},
    {"POP", 'P', &keyPOPLog, {{"", 'O', &keyPOPChannels}, {nullptr, 0, nullptr}}},
    {"IMAP", 'I', &keyIMAPLog, {{"", 'A', &keyIMAPChannels}, {nullptr, 0, nullptr}}},
    {"PWD", 'W', &keyPWDLog, {{"", 'D', &keyPWDChannels}, {nullptr, 0, nullptr}}},
    {"LDAP", 'K', &keyLDAPLog, {{"", 'Y', &keyLDAPChannels}, {nullptr, 0, nullptr}}},
    {"ACAP", 'B', &keyACAPLog, {{"", 'G', &keyACAPChannels}, {nullptr, 0, nullptr}}},
};

// Matches without case; null for a module that has no row, which eachModule then skips.
const AccessSection* sectionOf(VModule* module)
{
    for (const AccessSection& section : sections)
        if (strcasecmp(section.module, module->getName()) == 0) return &section;
    return nullptr;
}

// The cast only fits the parameter type: the names are string literals, so getListener must not
// write to them. Callers check the result for null.
VListener* listenerOf(VModule* module, const ChannelField& field)
{
    return module->getListener(const_cast<char*>(field.listener));
}

// The modules of the page, from the last access module to the first, with their sections.
template <typename F>
void eachModule(F&& body)
{
    ZBArray* modules = VModule::AccessModules;
    // A missing list starts at -1, so the loop does not run; three modules are visited as 2, 1, 0.
    for (int i = modules != nullptr ? modules->count() - 1 : -1; i >= 0; i--) {
        auto* module = static_cast<VModule*>(modules->objectAtIndex(i));
        const AccessSection* section = module != nullptr ? sectionOf(module) : nullptr;
        if (section != nullptr) body(*module, *section);
    }
}

// The caller owns the returned object. A listener the module does not have leaves its key out.
VSettings* currentSettings()
{
    auto* settings = new VSettings(ZTObject::plainObject);
    eachModule([&](VModule& module, const AccessSection& section) {
        settings->addInt(module.getLogLevel(), section.logKey);
        for (const ChannelField& field : section.channels) {
            VListener* listener = field.listener != nullptr ? listenerOf(&module, field) : nullptr;
            if (listener != nullptr) settings->addInt(listener->getDispatcher()->getMaxStreams(), field.key);
        }
    });
    return settings;
}

}  // namespace

VMutableData* WebAccessSettings(VWebSettings* request, char*)
{
    ZBRef<VMutableData> page =
        ZBRef<VMutableData>::adopt(LoadWebAdminFile("Access", &HTMLSuffix, &SettingsWebFolder, nullptr));
    if (!page) return nullptr;
    ZBRef<VSettings> current = ZBRef<VSettings>::adopt(currentSettings());
    // The form gets bare pointers, so page and current are declared before it and outlive it.
    VSettingsForm form(request, page.get(), current.get());
    eachModule([&](VModule& module, const AccessSection& section) {
        for (const ChannelField& field : section.channels)
            if (field.listener != nullptr && listenerOf(&module, field) != nullptr)
                form.readNumber(field.key, 0, VListener::maxChannelLimit);
        form.readLevel(section.logKey);
    });
    const ZTString* result = nullptr;
    if (form.shouldApply()) {
        ZTError stored = nullptr;
        eachModule([&](VModule& module, const AccessSection& section) {
            for (const ChannelField& field : section.channels) {
                VListener* listener = field.listener != nullptr ? listenerOf(&module, field) : nullptr;
                if (listener != nullptr) listener->setMaxChannels(form.number(field.key));
            }
            // While LogEverything is set the modules keep their levels; otherwise the present
            // level is the fallback for the posted one.
            if (!LogEverything) module.setLogLevel(form.number(section.logKey, module.getLogLevel()));
            ZTError error = module.updateSettings(nullptr);
            // The first error is kept for the page, and the remaining modules are still updated.
            if (stored == nullptr) stored = error;
        });
        ZTError server = VGeneralSettings::updateServerSettings();
        if (stored == nullptr) stored = server;
        ServerLog(2, "User %s has updated the Access settings", request->getUserName());
        result = stored != nullptr ? stored : &UpdatedResultCode;
    }
    VBMutableData menu(4096);
    eachModule([&](VModule& module, const AccessSection& section) {
        for (const ChannelField& field : section.channels) {
            if (field.listener == nullptr) continue;
            // A running module without this listener gets its marker blanked instead of a menu.
            if (listenerOf(&module, field) == nullptr) page->substituteString(nullptr, field.marker);
            else page->substituteData(ListenerChannelsMenu(menu, field.key, form.number(field.key)),
                                      field.marker);
        }
        form.showLevel(section.logKey, section.logMarker);
    });
    // The sections of modules that are not running show nothing.
    for (const AccessSection& section : sections) {
        page->substituteString(nullptr, section.logMarker);
        for (const ChannelField& field : section.channels)
            if (field.listener != nullptr) page->substituteString(nullptr, field.marker);
    }
    form.showResult(result);
    return page.pass();
}
