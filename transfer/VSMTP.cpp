// The SMTP module.

// system
#include <cctype>
#include <cstdlib>
#include <cstring>

// foundation
#include "foundation/ZTStringConv.h"

// kernel
#include "kernel/Server.h"
#include "kernel/VListener.h"
#include "kernel/VSettings.h"

// domains
#include "domains/VDomain.h"

// queue
#include "queue/VQueue.h"

// this folder
#include "transfer/VSMTP.h"
#include "transfer/VSMTPInput.h"
#include "transfer/VSMTPOutput.h"

// Joins the receiving and the sending side of SMTP into one server module. The constructor sets up
// both sides, and settings, shutdown and close are passed on to both, while queueing and wake-ups
// go straight to the sending side. The routing methods decide which addresses SMTP takes,
// rewriting host and address in place; null means "not taken" and RouteFoundCode "taken". The
// relay switches are loaded and stored one by one without a lock, but the foreign server name is a
// string and is touched only under foreignLock.
const ZTConstantString VSMTP::ID{"SMTP Module"};
const char VSMTP::WakeupDomainMarker[] = "#wakeup";

const ZTConstantString keyRelayStrangers{"RelayStrangers"};
const ZTConstantString keyUseForeignServer{"UseForeignServer"};
const ZTConstantString keyReleaseClients{"ReleaseClients"};
const ZTConstantString keyRelayToBackedUp{"RelayToBackedUp"};
const ZTConstantString keyForeignServer{"ForeignServer"};

namespace {

// The built-in server strings of SMTP sessions.
const char* const smtpStrings[][2] = {
    {"SMTPNormalPrompt", "^1 ESMTP Pelandorium Vym ^0"},
    {"SMTPClientPrompt", "^1 ESMTP Pelandorium Vym ^0 is glad to see you!"},
    {"SMTPBannedPrompt", "^1 ESMTP Pelandorium Vym ^0. It is you again :-("},
    {"SMTPBannedAddress", "address is blacklisted"},
    {"SMTPBannedHost", "your host is blacklisted"},
    {"SMTPRBLedHost", "your host is blacklisted by ^0"},
    {"SMTPNoMail", "No mail will be accepted"},
    {"SMTPWhiteHole", "Send your questions to ^0"},
    {"SMTPNonInternet", "will be delivered locally"},
    {"SMTPWillForward", "will forward"},
    {"SMTPAuthRelay", "will relay mail for an authenticated user"},
    {"SMTPClientRelay", "will relay mail from a client address"},
    {"SMTPByeBye", "Pelandorium Vym SMTP closing connection"},
    {"SMTPSpamTrap", "we have a reason to believe this message is unwanted here"},
    {"SMTPBlackHole", "Welcome to the Black Hole"},
    {"SMTPSubmitted", "message accepted for delivery"},
    {"SMTPBackup", "will relay to a backed-up host"},
    {"SMTPNoRelay", "we do not relay"},
    {"SMTPToClient", "will relay to a client address"},
    {"SMTPNeedsAUTH", "you should authenticate first"},
    {"SMTPRelayingDisabled", "you are not allowed to relay mail"},
};

void lowerCase(char* text)
{
    // The cast matters: std::tolower is undefined for negative values, which a plain char above
    // 0x7F can have.
    for (; *text != 0; text++) *text = char(std::tolower(static_cast<unsigned char>(*text)));
}

// "#" begins the names of the module's own queues ("#wakeup"), which the session takes as no
// relaying: a written host of that form is no host name and goes nowhere.
bool isQueueMarker(const char* host) { return host[0] == '#'; }

}  // namespace

VSMTP::VSMTP() : VModule("SMTP")
{
    theSMTPModule = this;
    VSMTPOutput::start(this);
    for (const auto& entry : smtpStrings) registerServerString(entry[0], entry[1]);
    listener = ZBRef<VListener>::adopt(new VListener(this, VSMTPInput::generator));
    listener->setBusyReply("421 server busy, try later\r\n");
    VSMTPInput::init(this);
    joinRoleList(LocalRouteModules);
    joinRoleList(NonLocalRouteModules);
    ServerLog(4, "SMTP installed");
}

VSMTP::~VSMTP() = default;

VHostsQueue* VSMTP::hostsQueue() const { return VSMTPOutput::hostsQueue(); }
int VSMTP::wakeupDomain(const char* domain) { return VSMTPOutput::wakeupDomain(domain); }

ZTError VSMTP::startATRNDomain(const char* domain, ZTRendezvous* rendezvous)
{
    return VSMTPOutput::startATRNDomain(domain, rendezvous);
}

// Hands an already connected socket to the listener as if it had just been accepted. False when
// there is no listener or it does not take the job.
bool VSMTP::startATRNReceive(int socket, unsigned int peerAddress)
{
    return listener != nullptr && listener->putSocketJob(socket, peerAddress, VStream::initialSecureNone);
}

const ZTString* VSMTP::classID() const { return &ID; }

// The listener goes first, so the receiving side is told to stop before the sending side is.
void VSMTP::shutdown()
{
    if (listener != nullptr) listener->shutdown();
    VSMTPOutput::shutdown();
}

void VSMTP::close()
{
    VSMTPInput::retire();
    VSMTPOutput::close();
    VModule::close();
}

// Applies the settings to the base class, the sending side, the receiving side and then the
// module's own values. Each call stands to the left of "&& ok", so it runs even when an earlier
// one failed: one bad value does not keep the rest from being applied, it only makes the result
// false.
bool VSMTP::setSettings(const VSettings* settings)
{
    bool ok = VModule::setSettings(settings);
    ok = VSMTPOutput::setSettings(settings) && ok;
    ok = VSMTPInput::setSettings(settings) && ok;
    // The base class and both sides have been given the null by now; the module's own keys cannot
    // be read from it.
    if (settings == nullptr) return ok;
    for (auto [flag, key] : {std::pair{&relayStrangers, &keyRelayStrangers},
                             std::pair{&useForeignServer, &keyUseForeignServer},
                             std::pair{&releaseClients, &keyReleaseClients},
                             std::pair{&relayToBackedUp, &keyRelayToBackedUp}}) {
        // The present value goes in as the default, so a flag keeps its state when the call leaves
        // the variable untouched.
        bool value = flag->load();
        ok = settings->getBoolean(&value, key) && ok;
        flag->store(value);
    }
    char server[255];
    {
        // The lock is held only for the copy and again for the store, not while the settings are
        // read and checked. The present name serves as the default.
        ZBLockHolder hold(foreignLock);
        std::snprintf(server, sizeof server, "%s", foreignServer.c_str());
    }
    if (settings->getString(server, sizeof server, &keyForeignServer) && isValidForeignServer(server)) {
        ZBLockHolder hold(foreignLock);
        foreignServer = server;
    } else {
        // A refused name leaves the old one in use, though the switches above have already
        // changed.
        ok = false;
    }
    return ok;
}

VSettings* VSMTP::getSettings()
{
    VSettings* settings = VModule::getSettings();
    settings->addBoolean(useForeignServer.load(), &keyUseForeignServer);
    // The temporary string lives until the call ends, so the pointer is good for its duration.
    settings->addString(fixedServerName().c_str(), &keyForeignServer);
    settings->addBoolean(relayStrangers.load(), &keyRelayStrangers);
    settings->addBoolean(releaseClients.load(), &keyReleaseClients);
    settings->addBoolean(relayToBackedUp.load(), &keyRelayToBackedUp);
    VSMTPOutput::getSettings(settings);
    VSMTPInput::getSettings(settings);
    return settings;
}

// Returns a copy made under the lock, since setSettings may replace the string at any moment.
std::string VSMTP::fixedServerName() const
{
    ZBLockHolder hold(foreignLock);
    return foreignServer;
}

// Blanks and tabs are refused, and text behind the first colon must be a port: for
// "relay.example.com:25" it is "25" that is checked. An empty name passes.
bool VSMTP::isValidForeignServer(const char* server)
{
    if (std::strpbrk(server, " \t") != nullptr) return false;
    const char* colon = std::strchr(server, ':');
    return colon == nullptr || ZTIsPortText(colon + 1);
}

// Turns the last "%" into "@", searching from the right: "user%b%c" becomes "user%b@c". An "@" or
// a quote met first ends the search, so "a%b@c" stays as it is.
void VSMTP::ConvertPercentHack(char* user)
{
    // p stands one behind the character looked at, so an empty string ends the loop before
    // anything is read.
    for (char* p = user + std::strlen(user); p > user; p--) {
        char c = p[-1];
        if (c == '@' || c == '"') return;
        if (c == '%') {
            p[-1] = '@';
            return;
        }
    }
}

// Takes wake-up addresses of the main domain: "client.com-wakeup" leaves "client.com" as the
// address and the wake-up marker as the host, with the flag set when the caller passed one.
ZTError VSMTP::routeLocalAddress(VDomain* domain, char (*host)[255], char (*address)[255],
                                 bool* flag)
{
    if (domain == nullptr || !domain->isMainDomain()) return nullptr;
    size_t n = std::strlen(*address);
    // The suffix has 7 characters; a length of at least 8 leaves a name of one character or more
    // in front of it.
    if (n < 8 || std::strcmp(*address + n - 7, "-wakeup") != 0) return nullptr;
    (*address)[n - 7] = 0;
    lowerCase(*address);
    std::strcpy(*host, WakeupDomainMarker);
    if (flag != nullptr) *flag = true;
    return &RouteFoundCode;
}

// Takes hosts written in brackets, and hosts ending in ".smtp", which is cut off. A number before
// the suffix becomes a port: "mail.example.com.26.smtp" turns into "mail.example.com:26".
ZTError VSMTP::routeNonLocalAddress(char (*host)[255], char (*address)[255], bool*)
{
    if (isQueueMarker(*host)) return nullptr;
    if ((*host)[0] == '[') {
        ConvertPercentHack(*address);
        return &RouteFoundCode;
    }
    size_t n = std::strlen(*host);
    if (n < 6 || strcasecmp(*host + n - 5, ".smtp") != 0) return nullptr;
    n -= 5;
    (*host)[n] = 0;
    size_t digits = n;
    while (digits > 0 && std::isdigit(static_cast<unsigned char>((*host)[digits - 1]))) digits--;
    // Needs at least one digit and a dot before the digits; the test for digits > 0 also keeps the
    // index from going below zero when the name is all digits.
    if (digits < n && digits > 0 && (*host)[digits - 1] == '.') (*host)[digits - 1] = ':';
    ConvertPercentHack(*address);
    lowerCase(*host);
    return &RouteFoundCode;
}

ZTError VSMTP::routeNonLocalAddressFinal(char (*host)[255], char (*address)[255], bool*)
{
    if (isQueueMarker(*host) || std::strchr(*host, '.') == nullptr) return nullptr;
    size_t a = std::strlen(*address), h = std::strlen(*host);
    // Both parts, the "@" and the closing zero must fit into 255 characters; h + 1 copies the zero
    // along with the host.
    if (a + 1 + h < 255) {
        (*address)[a] = '@';
        std::memcpy(*address + a + 1, *host, h + 1);
    }
    // Must come after the join above, because the host name is overwritten here. With the foreign
    // server in use "*" replaces it, except for a bracketed host, which keeps its own.
    if (useForeignServer.load() && (*host)[0] != '[')
        std::strcpy(*host, "*");
    else
        lowerCase(*host);
    return &RouteFoundCode;
}

const char* VSMTP::hostReportString() { return "(domain ^1)"; }

void VSMTP::enqueue(VMessage* message, const char* host, VAddress* first, VAddress* last)
{
    VSMTPOutput::enqueue(message, host, first, last);
}

VListener* VSMTP::getListener(char*) { return listener.get(); }

// The pointer is not lost: the constructor stores the object in theSMTPModule.
void InstallSMTP() { new VSMTP(); }
