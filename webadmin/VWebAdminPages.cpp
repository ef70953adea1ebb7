// The kernel pages' web parts.

// kernel
#include "kernel/Server.h"
#include "kernel/VListener.h"
#include "kernel/VModule.h"

// web
#include "web/VHTTPAdminInput.h"
#include "web/VPrefixCaller.h"
#include "web/VWebFormToken.h"
#include "web/VWebForms.h"
#include "web/VWebSettings.h"

// this folder
#include "webadmin/VServerSettingsPages.h"
#include "webadmin/VWebAdminPages.h"

namespace {

// The channel-limit menu, up to the kernel's limit.
constexpr int channelValues[] = {1,    3,    5,    10,    25,    50,    100,   250,
                                 500,  1000, 2500, 5000, 10000, 25000, 50000, 100000};
// The menu must end at the same limit WebListenerMainSettings accepts, or the highest allowed
// value could not be picked. A change of the kernel's limit stops the build until the list
// follows.
static_assert(channelValues[sizeof channelValues / sizeof channelValues[0] - 1] ==
              VListener::maxChannelLimit);

}  // namespace

bool webLogSettings(VModule& module, VWebSettings* request, VMutableData* page, const ZTString* key,
                    char marker)
{
    bool ok = true;
    if (request->hasParameter(&keyUpdate) && !LogEverything) {
        // Starts from the level in force, and the module is touched only when the posted value was
        // accepted.
        int level = module.getLogLevel();
        ok = request->getLogParameter(&level, key);
        if (ok) module.setLogLevel(level);
    }
    VBMutableData menu(1024);
    // Asks the module again, so after a refusal the menu shows the level still in force.
    page->substituteData(FormHTMLLogMenu(menu, module.getLogLevel(), key), marker);
    return ok;
}

bool WebListenerMainSettings(VListener& listener, VWebSettings* request, VMutableData* page,
                             char marker, const ZTString* fieldName)
{
    const ZTString* field = fieldName != nullptr ? fieldName : &VListener::keyMaxInputChannels;
    if (request->hasParameter(&keyUpdate)) {
        int max = listener.getDispatcher()->getMaxStreams();
        // Zero is within the range and is the menu's "off". A refused value leaves the listener
        // alone, and the menu below shows the dispatcher's own figure.
        if (request->getNumericParameter(&max, 0, VListener::maxChannelLimit, field))
            listener.setMaxChannels(max);
    }
    VBMutableData menu(1024);
    page->substituteData(ListenerChannelsMenu(menu, field, listener.getDispatcher()->getMaxStreams()), marker);
    return true;
}

VBMutableData& ListenerChannelsMenu(VBMutableData& buffer, const ZTString* fieldName, int current)
{
    return FormHTMLMenu(buffer, fieldName, channelValues, nullptr,
                        int(sizeof channelValues / sizeof channelValues[0]), current, "off");
}

VMutableData* WebAccessMonitor(VWebSettings*, char* path)
{
    return LoadWebAdminFile(path, &HTMLSuffix, &MonitorsWebFolder, nullptr);
}

void VWebAdminPages::init()
{
    // The form token is started before the pages are registered, and retire ends it last, after
    // their entries are gone.
    VWebFormToken::init();
    // The processor list may be absent; the server settings pages are started all the same.
    if (WebMonitorProcessors != nullptr) WebMonitorProcessors->add(WebAccessMonitor, "Access", wholePrefix);
    VServerSettingsPages::init();
}

void VWebAdminPages::retire()
{
    VServerSettingsPages::retire();
    if (WebMonitorProcessors != nullptr) WebMonitorProcessors->remove(WebAccessMonitor);
    VWebFormToken::retire();
}
