// The HTTP module: its two listeners, their settings, the Access-page part and the monitor page.

// system
#include <algorithm>
#include <atomic>
#include <string>
#include <thread>

// foundation
#include "foundation/ZTArray.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTString.h"
#include "foundation/ZTStringConv.h"
#include "foundation/ZTTime.h"

// kernel
#include "kernel/Server.h"
#include "kernel/VListener.h"
#include "kernel/VStreamDispatch.h"
#include "kernel/VSettings.h"

// web
#include "web/VHTTPAdminInput.h"
#include "web/VHTTPStatus.h"
#include "web/VPrefixCaller.h"
#include "web/VWebForms.h"

// webuser
#include "webuser/VHTTPUserInput.h"

// this folder
#include "webadmin/VHTTP.h"
#include "webadmin/VWebAdminPages.h"

constinit const ZTConstantString VHTTP::ID{"HTTP Module"};
constinit const ZTConstantString VHTTP::keyAdminListener{"AdminListener"};
constinit const ZTConstantString VHTTP::keyUserListener{"UserListener"};
constinit const ZTConstantString VHTTP::keyHTTPAdminChannels{"HTTPAdminChannels"};
constinit const ZTConstantString VHTTP::keyHTTPUserChannels{"HTTPUserChannels"};
constinit const ZTConstantString VHTTP::keyHTTPLog{"HTTPLog"};

namespace {

std::atomic<VHTTP*> runningModule{nullptr};

// The built-in listener: a plain and a secure port, on one address or (0) every address.
VSettings* defaultListener(int channels, unsigned short port, unsigned short securePort,
                           unsigned int address)
{
    auto* settings = new VSettings(ZTObject::plainObject);
    settings->addInt(channels, &VListener::keyMaxInputChannels);
    ZBRef<ZTArray> ports = ZBRef<ZTArray>::adopt(new ZTArray(2, ZTObject::plainObject));
    char text[20];
    ZTInetAddressToString(address, text, sizeof text);
    for (int secure = 0; secure < 2; secure++) {
        ZBRef<VSettings> entry = ZBRef<VSettings>::adopt(new VSettings(ZTObject::plainObject));
        entry->addInt(secure ? securePort : port, &keyPortNumber);
        if (address != 0) entry->addString(text, &keyPortAddress);
        if (secure) entry->addString(VStream::initialSecureRequired, &keyInitialSecurity);
        ports->addObject(entry.get());
    }
    settings->setObjectForKey(ports.get(), &keyPorts);
    return settings;
}

// What a connection the pool cannot take is told before it is closed.
const char* busyReply()
{
    static const std::string text = [] {
        HTTPStatusLine line = HTTPStatusLineOf(HTTPStatus::serviceUnavailable);
        return "HTTP/1.0 " + std::to_string(line.code) + " " + line.reason +
               "\r\nContent-Length: 0\r\n\r\n";
    }();
    return text.c_str();
}

}  // namespace

VHTTP* VHTTP::theModule() { return runningModule.load(std::memory_order_acquire); }

VHTTP::VHTTP() : VModule("HTTP")
{
    VHTTPAdminInput::init();
    VHTTPUserInput::init();
    adminListener = new VListener(this, VHTTPAdminInput::generator);
    userListener = new VListener(this, VHTTPUserInput::generator);
    adminListener->setBusyReply(busyReply());
    userListener->setBusyReply(busyReply());
    // A request is a short job: threads that accept and serve it themselves spare each one the
    // hand-over to a pool thread.
    int serving = std::clamp(2 * int(std::thread::hardware_concurrency()), 4, 32);
    adminListener->setServingAcceptors(serving);
    userListener->setServingAcceptors(serving);
    // Kept connections wait for their next request in a few event loops that serve what they
    // wake themselves: one wake-up answers every connection ready by then.
    int loops = std::clamp(int(std::thread::hardware_concurrency()) / 2, 2, 8);
    adminListener->getDispatcher()->setParkingLoops(loops, true);
    userListener->getDispatcher()->setParkingLoops(loops, true);
    // The client speaks first: the first read of a session finds its request, without a wait.
    adminListener->setAcceptOnData(true);
    userListener->setAcceptOnData(true);
    joinRoleList(AccessModules);
    if (WebMonitorProcessors != nullptr) WebMonitorProcessors->add(WebMonitor, "HTTP", wholePrefix);
    runningModule.store(this, std::memory_order_release);
    ServerLog(4, "HTTP installed");
}

VHTTP::~VHTTP()
{
    VHTTP* self = this;
    runningModule.compare_exchange_strong(self, nullptr);
}

const ZTString* VHTTP::classID() const { return &ID; }

void VHTTP::shutdown()
{
    if (userListener != nullptr) userListener->shutdown();
    if (adminListener != nullptr) adminListener->shutdown();
}

void VHTTP::close()
{
    VHTTP* self = this;
    runningModule.compare_exchange_strong(self, nullptr);
    if (WebMonitorProcessors != nullptr) WebMonitorProcessors->remove(WebMonitor);
    for (VListener** held : {&userListener, &adminListener}) {
        if (*held == nullptr) continue;
        (*held)->close();
        (*held)->release();
        *held = nullptr;
    }
    VHTTPUserInput::close();
    VHTTPAdminInput::close();
    VModule::close();
}

bool VHTTP::applyListenerSettings(VListener* target, const VSettings* settings,
                                  const ZTString* key, unsigned short port, bool& wrongType)
{
    wrongType = false;
    VSettings* sub = nullptr;
    if (settings != nullptr && !settings->getSubOptions(&sub, key)) {
        wrongType = true;
        return false;
    }
    if (target == nullptr) return true;
    if (sub != nullptr) {
        // An entry that names its ports alone keeps the built-in channel limit.
        if (sub->objectForKey(&VListener::keyMaxInputChannels) != nullptr) return target->setSettings(sub, port);
        ZBRef<VSettings> completed = ZBRef<VSettings>::adopt(new VSettings(*sub));
        completed->addInt(target == adminListener ? adminChannels : userChannels,
                          &VListener::keyMaxInputChannels);
        return target->setSettings(completed.get(), port);
    }
    ZBRef<VSettings> defaults = ZBRef<VSettings>::adopt(
        target == adminListener
            ? defaultListener(adminChannels, adminPort, adminSecurePort, adminDefaultAddress)
            : defaultListener(userChannels, userPort, userSecurePort, 0));
    return target->setSettings(defaults.get(), port);
}

bool VHTTP::setSettings(const VSettings* settings)
{
    bool ok = VModule::setSettings(settings);
    bool wrongType = false;
    ok = applyListenerSettings(adminListener, settings, &keyAdminListener, adminPort, wrongType) && ok;
    if (!applyListenerSettings(userListener, settings, &keyUserListener, userPort, wrongType)) {
        if (wrongType) return false;
        ok = false;
    }
    return ok;
}

VSettings* VHTTP::getSettings()
{
    VSettings* settings = VModule::getSettings();
    if (adminListener != nullptr) {
        ZBRef<VSettings> sub = ZBRef<VSettings>::adopt(adminListener->getSettings());
        settings->setObjectForKey(sub.get(), &keyAdminListener);
    }
    if (userListener != nullptr) {
        ZBRef<VSettings> sub = ZBRef<VSettings>::adopt(userListener->getSettings());
        settings->setObjectForKey(sub.get(), &keyUserListener);
    }
    return settings;
}

bool VHTTP::webAccessSettings(VWebSettings* request, VMutableData* page)
{
    bool ok = true;
    if (adminListener != nullptr)
        ok = WebListenerMainSettings(*adminListener, request, page, 'L', &keyHTTPAdminChannels) && ok;
    if (userListener != nullptr)
        ok = WebListenerMainSettings(*userListener, request, page, 'R', &keyHTTPUserChannels) && ok;
    return webLogSettings(*this, request, page, &keyHTTPLog, 'H') && ok;
}

VListener* VHTTP::getListener(char* kind)
{
    return kind != nullptr && kind[0] == 'A' ? adminListener : userListener;
}

VMutableData* VHTTP::WebMonitor(VWebSettings*, char*)
{
    VHTTP* module = theModule();
    if (module == nullptr) return nullptr;
    ZBRef<VMutableData> loaded =
        ZBRef<VMutableData>::adopt(LoadWebAdminFile("HTTP", &HTMLSuffix, &MonitorsWebFolder, nullptr));
    if (!loaded) return nullptr;
    ZTError error = module->adminListener->getLastError();
    if (error == nullptr) error = module->userListener->getLastError();
    loaded->substituteStringWithHTMLEscapes(error != nullptr ? error->cString() : nullptr, 'E');
    unsigned int now = ZTGMTNonExactTime();
    int busy[2] = {0, 0};
    VListener* listeners[2] = {module->adminListener, module->userListener};
    for (int which = 0; which < 2; which++) {
        ZTArray* sessions = listeners[which]->lockAndGetBusyStreams();
        for (int i = 0; sessions != nullptr && i < sessions->count(); i++) {
            auto* session = dynamic_cast<VHTTPInput*>(sessions->objectAtIndex(i));
            if (session == nullptr) continue;
            busy[which]++;
            char user[255], path[VHTTPInput::maxPath + 100];
            session->copyShownUser(user, sizeof user);
            session->copyShownPath(path, sizeof path);
            VBMutableData row(256);
            row.appendHTML("<TR><TD>^I</TD><TD>^D</TD><TD NOWRAP>^R</TD><TD>^T</TD><TD>^S</TD>"
                           "<TD>^P</TD></TR>^U");
            row.substituteNumber(session->getJobID(), 'I');
            row.substituteStringWithHTMLEscapes(session->getPeerName(), 'D');
            row.substituteStringWithHTMLEscapes(user, 'R');
            row.substituteShortTimeInterval(int(now - session->getStartTime()), 'T');
            row.substituteStringWithHTMLEscapes(session->getStatus(), 'S');
            row.substituteStringWithHTMLEscapes(path, 'P');
            loaded->substituteData(row, 'U');
        }
        listeners[which]->unlockStreams();
    }
    loaded->substituteString(nullptr, 'U');
    loaded->substituteNumber(busy[0], 'N');
    loaded->substituteNumber(busy[1], 'n');
    return loaded.pass();
}

unsigned short WebUserPort(bool secure)
{
    VHTTP* module = VHTTP::theModule();
    if (module == nullptr) return 0;
    char kind[] = "User";
    VListener* listener = module->getListener(kind);
    return listener != nullptr ? listener->getFirstPort(secure) : 0;
}

void InstallHTTP() { new VHTTP(); }
