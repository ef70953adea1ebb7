// The HTTP module: the WebAdmin listener (VHTTPAdminInput; 10 channels, 8010 and secure 9010 on
// 127.0.0.1 unless "AdminListener" says otherwise) and the WebUser listener (VHTTPUserInput;
// 50 channels, 8100 and 9100 on every address), its part of the Access settings page and the
// HTTP monitor page. Made once by InstallHTTP; the module list owns it. The listeners guard
// their own settings and session lists.
// Errors: none of its own (the listeners keep their start-up errors, shown by the monitor).
#pragma once

// kernel
#include "kernel/VModule.h"

class VListener;

class VHTTP : public VModule {
public:
    static const ZTConstantString ID;
    static const ZTConstantString keyAdminListener;     // "AdminListener"
    static const ZTConstantString keyUserListener;      // "UserListener"
    static const ZTConstantString keyHTTPAdminChannels;  // "HTTPAdminChannels"
    static const ZTConstantString keyHTTPUserChannels;   // "HTTPUserChannels"
    static const ZTConstantString keyHTTPLog;            // "HTTPLog"

    // The built-in listeners.
    static constexpr int adminChannels = 10, userChannels = 50;
    static constexpr unsigned short adminPort = 8010, adminSecurePort = 9010;
    static constexpr unsigned short userPort = 8100, userSecurePort = 9100;
    // The address the WebAdmin listener binds by default (127.0.0.1).
    static constexpr unsigned int adminDefaultAddress = 0x7F000001;

    VHTTP();
    ~VHTTP() override;
    const ZTString* classID() const override;

    void shutdown() override;
    void close() override;
    bool setSettings(const VSettings* settings) override;
    VSettings* getSettings() override;
    bool webAccessSettings(VWebSettings* request, VMutableData* page) override;
    // The WebAdmin listener for a kind beginning with "A", else the WebUser listener.
    VListener* getListener(char* kind) override;

    // The module while it runs, else null.
    static VHTTP* theModule();
    // The Monitors realm's "HTTP" page.
    static VMutableData* WebMonitor(VWebSettings* request, char* path);

private:
    bool applyListenerSettings(VListener* target, const VSettings* settings, const ZTString* key,
                               unsigned short port, bool& wrongType);

    VListener* adminListener;
    VListener* userListener;
};

// The first WebUser port of that security, 0 without the HTTP module: links to the WebUser site.
unsigned short WebUserPort(bool secure);

void InstallHTTP();
