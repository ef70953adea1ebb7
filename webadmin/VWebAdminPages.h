// The web parts of the kernel's WebAdmin pages, which the kernel cannot build below the web
// layer: a module's log-level menu, a listener's channel-limit menu, the Access monitor page,
// and the start-up of the WebAdmin page layer (the form secret, the Access monitor's entry, the
// server settings and log pages).
// Called on WebAdmin session threads; the module and listener guard their own values.
// No error objects: the menus answer false on a refused posted value.
#pragma once

class ZTString;
class VBMutableData;
class VListener;
class VModule;
class VMutableData;
class VWebSettings;

// On an update (unless everything is logged) reads the module's log level from the field key;
// then puts the log-level menu named key at "^marker". False when the posted level was refused.
bool webLogSettings(VModule& module, VWebSettings* request, VMutableData* page, const ZTString* key,
                    char marker);
// On an update reads the channel limit (0 to the listener's limit) from the field (null:
// "MaxInputChannels") and applies it; then puts the channel-limit menu ("off" for 0) at
// "^marker". Always true, as a limit that is not a number keeps the current one.
bool WebListenerMainSettings(VListener& listener, VWebSettings* request, VMutableData* page,
                             char marker, const ZTString* fieldName);
// The channel-limit menu alone ("off" for 0), for pages that apply the limit themselves.
VBMutableData& ListenerChannelsMenu(VBMutableData& buffer, const ZTString* fieldName, int current);
// The Monitors realm's "Access" page: the template of that name, as it stands.
VMutableData* WebAccessMonitor(VWebSettings* request, char* path);

class VWebAdminPages {
public:
    // After the module registry's start-up; the retire before its retire.
    static void init();
    static void retire();
};
