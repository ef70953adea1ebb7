// Relay search and connection of a job's first channel: the foreign server, an address
// literal or "host:port", a cluster member, the MX records (lowest preference first) or the
// domain's own address, the DNS-loop test, and the connection with its greeting.

// system
#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

// foundation
#include "foundation/ZTSockets.h"
#include "foundation/ZTString.h"

// kernel
#include "kernel/Server.h"
#include "kernel/VDNR.h"
#include "kernel/VIPLists.h"
#include "kernel/VListener.h"

// queue
#include "queue/VQueue.h"

// this folder
#include "transfer/VSMTP.h"
#include "transfer/VSMTPOutput.h"

namespace {

constinit const ZTConstantString NoIPAddressError{"No IP address for the host"};
constinit const ZTConstantString NoRelaysFoundError{"no relays found"};

constexpr int connectTimeout = 60;
constexpr int handshakeTimeout = 120;
constexpr unsigned int mxBufferSize = 4096;

const VSMTPOutput::Resolver systemResolver{VDNR::searchMXRecords, VDNR::searchAddressesWithPort};
std::atomic<const VSMTPOutput::Resolver*> resolver{&systemResolver};
std::atomic<VSMTPOutput::ClusterMemberAddress> clusterMember{nullptr};
std::atomic<int> clusterPort{25};

VSMTP* smtpModule() { return dynamic_cast<VSMTP*>(VModule::theSMTPModule); }

// An MX answer names a host: letters, digits, "-", "_" and dots. Anything else ("[", ":", a
// line break) would read as an address literal or a port, or break the log line it goes into.
bool isHostName(const char* name)
{
    if (name[0] == 0) return false;
    for (const char* c = name; *c != 0; c++) {
        bool letter = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z');
        if (!letter && !(*c >= '0' && *c <= '9') && *c != '-' && *c != '_' && *c != '.') return false;
    }
    return true;
}

// Every record names the root: the domain says it takes no mail at all (RFC 7505).
bool isNullMX(const dnsMXSearchResult* mx)
{
    for (int i = 0; i < mx->count; i++)
        if (reinterpret_cast<const char*>(mx)[mx->records[i].nameOffset] != 0) return false;
    return true;
}

// The first address of the job that is this server, else 0 (with found false).
bool ownAddressIn(const outputHost* job, unsigned int& which)
{
    for (int i = 0; i < outputHost::maxAddresses && job->addresses[i] != 0; i++) {
        if (VSMTPOutput::isOwnRelay(job->addresses[i], job->port)) {
            which = job->addresses[i];
            return true;
        }
    }
    return false;
}

// The first MX host of this preference, other than the one at skip, that resolves to this
// server (its name and address), else null. Only asked for hosts with others at their
// preference: a host alone at its preference is checked when it is resolved anyway.
const char* ownRelayAt(const dnsMXSearchResult* mx, int skip, unsigned int& which)
{
    uint16_t preference = mx->records[skip].preference;
    for (int i = 0; i < mx->count; i++) {
        if (i == skip || mx->records[i].preference != preference) continue;
        const char* name = reinterpret_cast<const char*>(mx) + mx->records[i].nameOffset;
        if (!isHostName(name)) continue;
        unsigned int found[outputHost::maxAddresses + 1] = {};
        int port = 25;
        if (resolver.load()->searchAddressesWithPort(name, found, outputHost::maxAddresses + 1, &port) != nullptr)
            continue;
        for (int k = 0; k < outputHost::maxAddresses && found[k] != 0; k++) {
            if (VSMTPOutput::isOwnRelay(found[k], port)) {
                which = found[k];
                return name;
            }
        }
    }
    return nullptr;
}

}  // namespace

void VSMTPOutput::setResolver(const Resolver* replacement)
{
    resolver.store(replacement != nullptr ? replacement : &systemResolver);
}

void VSMTPOutput::setClusterMembers(ClusterMemberAddress lookup, int backendPort)
{
    clusterMember.store(lookup);
    clusterPort.store(backendPort);
}

bool VSMTPOutput::isOwnRelay(unsigned int address, int port)
{
    bool ours = address == 0 || (address >> 24) == 127 || VIPLists::isLocalIPAddress(address);
    if (!ours) return false;
    // Another service on one of our addresses (a port we do not listen on) is not us.
    if (port == 25) return true;
    VModule* module = VModule::theSMTPModule;
    VListener* listener = module != nullptr ? module->getListener(nullptr) : nullptr;
    return listener != nullptr && port == listener->getFirstPort(false);
}

ZTError VSMTPOutput::searchRelay(const char* name)
{
    size_t n = std::min<size_t>(std::strlen(name), 254);
    status = "searching A records";
    const char* close = name[0] == '[' ? static_cast<const char*>(std::memchr(name, ']', n)) : nullptr;
    if (close != nullptr) {
        // "[a.b.c.d]" or "[a.b.c.d]:port": the brackets go, a port after them stays.
        size_t inside = static_cast<size_t>(close - name) - 1, after = n - inside - 2;
        std::memcpy(job->relayName, name + 1, inside);
        std::memcpy(job->relayName + inside, close + 1, after);
        job->relayName[inside + after] = 0;
    } else {
        std::memcpy(job->relayName, name, n);
        job->relayName[n] = 0;
    }
    log(5, "resolving '%s'", job->relayName);
    int port = 25;
    job->addresses[0] = 0;
    ZTError error = resolver.load()->searchAddressesWithPort(job->relayName, job->addresses,
                                                             outputHost::maxAddresses + 1, &port);
    job->port = port;
    if (error != nullptr) {
        job->addresses[0] = 0;
        log(3, "failed to resolve '%s':%X", job->relayName, error);
    }
    return error;
}

VSMTPOutput::Report VSMTPOutput::tryConnect(bool shortWait)
{
    Report result = &NoIPAddressError;
    for (int i = 0; i < outputHost::maxAddresses && job->addresses[i] != 0 && !aborted.load(); i++) {
        unsigned int address = job->addresses[i];
        peerAddress = address;
        log(4, "connecting to %i", address);
        status = "opening connection";
        int connection = -1;
        if (ZTError error = ZTConnectSocket(&connection, address, (unsigned short)job->port, connectTimeout)) {
            log(3, "failed to connect to %s %i:%X", job->relayName, address, error);
            counters[cConnectionsFailed]++;
            // The host had addresses: what they answered is the report, as the log says.
            result = error;
            continue;
        }
        // Commands and the text's last block are written whole: none should wait for a delayed ACK.
        ZTSetSocketNoDelay(connection);
        attachSocket(connection);
        inputFill = inputPosition = 0;
        if (job->port == 465) {
            const char* hostName = job->host != nullptr ? job->host->getName() : nullptr;
            if (ZTError error = startSecureConnection(hostName, job->relayName, handshakeTimeout)) {
                log(3, "failed to establish TLS connection with %s. %X", job->relayName, error);
                counters[cConnectionsFailed]++;
                result = error;
                closeConnection();
                continue;
            }
        }
        counters[cConnectionsMade]++;
        Report prompt = readInitialPrompt(shortWait);
        if (prompt == nullptr) return nullptr;
        closeConnection();
        result = std::move(prompt);
    }
    return result;
}

void VSMTPOutput::closeConnection()
{
    if (isSecured()) (void)closeSecureConnection(5);
    detachSocket();
    inputFill = inputPosition = 0;
    greeted = false;
}

VSMTPOutput::Report VSMTPOutput::openMailConnection(bool& permanent)
{
    permanent = false;
    std::string target = job == &wakeupJob ? backupServer() : std::string(job->host->getName());
    VSMTP* smtp = smtpModule();
    auto wrapped = [this](const char* templ, const Report& error) {
        return generateErrorReport(templ, error ? error->cString() : "");
    };
    // Every form of relay: an address of this server on our port would deliver to ourselves.
    auto loop = [this, &permanent](const char* form) -> Report {
        unsigned int which = 0;
        if (!ownAddressIn(job, which)) return nullptr;
        permanent = true;
        log(1, "DNS Loop: %s '%s' has our IP address %i", form, job->relayName, which);
        return generateErrorReport("DNS Loop: ^5 points back to us", nullptr);
    };

    // The foreign server, for every domain routed to "*".
    if (target == "*") {
        std::string fixed = smtp != nullptr ? smtp->fixedServerName() : std::string();
        if (ZTError error = searchRelay(fixed.c_str())) return wrapped("^5: ^4", error);
        if (Report looped = loop("the foreign server")) return looped;
        Report report = tryConnect(true);
        return report != nullptr ? wrapped("^5: ^4", report) : nullptr;
    }
    // An address literal, "host:port", or the backup server of a wake-up.
    if (target[0] == '[' || target.find(':') != std::string::npos || job == &wakeupJob) {
        if (ZTError error = searchRelay(target.c_str())) return error;
        if (Report looped = loop("the relay")) return looped;
        return tryConnect(true);
    }
    // A cluster back-end.
    if (ClusterMemberAddress lookup = clusterMember.load()) {
        if (unsigned int member = lookup(target.c_str())) {
            job->addresses[0] = member;
            job->addresses[1] = 0;
            std::snprintf(job->relayName, sizeof job->relayName, "%s", target.c_str());
            job->port = clusterPort.load();
            if (Report looped = loop("the cluster member")) return looped;
            return tryConnect(true);
        }
    }

    // The MX records.
    std::snprintf(job->relayName, sizeof job->relayName, "%s", target.c_str());
    status = "searching MX records";
    alignas(dnsMXSearchResult) char mxBuffer[mxBufferSize];
    auto* mx = reinterpret_cast<dnsMXSearchResult*>(mxBuffer);
    mx->count = 0;
    ZTError lookupError = resolver.load()->searchMXRecords(target.c_str(), mx, mxBufferSize);
    if (lookupError == nullptr && mx->count > 0) {
        const char* names[3] = {"", "", ""};
        for (int i = 0; i < 3 && i < mx->count; i++) names[i] = mxBuffer + mx->records[i].nameOffset;
        log(5, "%d relay(s) found:%s %s %s", int(mx->count), names[0], names[1], names[2]);
        if (isNullMX(mx)) {
            // No host to try and none to come: the sender hears now, not when the mail expires.
            permanent = true;
            log(3, "null MX record: %s accepts no mail", target.c_str());
            return generateErrorReport("^5: the domain accepts no mail (its MX record is null)", nullptr);
        }
        if (smtp != nullptr && smtp->MXRelayingAllowed()) {
            char mainDomain[255];
            GetClusterZoneInfo(&mainDomain);
            if (VDNR::existsInMXRecords(mx, mainDomain)) job->relayAllowed = true;
        }
        int index = -1;
        const char* relay = VDNR::findHighestMXRecord(mx, index);
        bool first = true;
        Report lastError = nullptr;
        std::string lastRelay;
        int checkedGroup = -1;
        while (relay != nullptr && !aborted.load()) {
            int nextIndex = index;
            const char* following = VDNR::findHighestMXRecord(mx, nextIndex);
            // This server anywhere in the relay's preference rules out the whole preference,
            // whichever host the answer lists first.
            if (int(mx->records[index].preference) != checkedGroup) {
                checkedGroup = mx->records[index].preference;
                unsigned int which = 0;
                if (const char* own = ownRelayAt(mx, index, which)) {
                    if (!first) break;
                    permanent = true;
                    std::snprintf(job->relayName, sizeof job->relayName, "%s", own);
                    log(1, "DNS Loop: the highest relay '%s' has our IP address %i", own, which);
                    return generateErrorReport("DNS Loop: MX-record ^5 points back to us", nullptr);
                }
            }
            bool plain = isHostName(relay);
            ZTError error = &DNRBadMXFormatError;
            if (!plain) log(3, "MX host name refused: %p", int(std::strlen(relay)), relay);
            else error = searchRelay(relay);
            if (error == nullptr) {
                unsigned int which = 0;
                if (ownAddressIn(job, which)) {
                    if (first) {
                        permanent = true;
                        log(1, "DNS Loop: the highest relay '%s' has our IP address %i", relay, which);
                        return generateErrorReport("DNS Loop: MX-record ^5 points back to us", nullptr);
                    }
                    // Relays at our preference or behind it would hand the mail back to us.
                    break;
                }
                Report report = tryConnect(following == nullptr);
                if (report == nullptr) return nullptr;
                lastError = std::move(report);
            } else {
                lastError = error;
            }
            // A refused name is reported as the domain's, not quoted into the report.
            lastRelay = plain ? relay : target;
            first = false;
            relay = following;
            index = nextIndex;
        }
        if (lastError == nullptr) return &NoRelaysFoundError;
        std::snprintf(job->relayName, sizeof job->relayName, "%s", lastRelay.c_str());
        return wrapped("^5: ^4", lastError);
    }

    // No MX record: the domain's own address. A look-up that failed says nothing about the
    // records, so the mail waits rather than go to an address the MX records may not name.
    log(4, "failed to find relays: %s", lookupError != nullptr ? lookupError->cString() : "");
    if (lookupError != nullptr && !VDNR::meansNoMXRecords(lookupError))
        return wrapped("^5: ^4", lookupError);
    ZTError error = searchRelay(target.c_str());
    if (error == &HostUnknownError) {
        permanent = true;
        return error;
    }
    // The domain exists but names neither a mail exchanger nor an address: no host will ever
    // take its mail, so the sender hears now rather than when the mail expires.
    if (error == &DNRNoADataError) {
        permanent = true;
        return wrapped("^5: ^4", error);
    }
    if (error != nullptr) return wrapped("^5: ^4", error);
    unsigned int which = 0;
    if (ownAddressIn(job, which)) {
        permanent = true;
        log(1, "DNS Loop: '%s' has our IP address %i", job->relayName, which);
        return generateErrorReport("DNS Loop: A-record for ^5 points back to us", nullptr);
    }
    Report report = tryConnect(true);
    return report != nullptr ? wrapped("^5: ^4", report) : nullptr;
}
