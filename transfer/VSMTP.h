// The SMTP module: its settings, its listener (port 25) of VSMTPInput sessions, its routing
// hooks (".smtp" hosts, IP literals, wake-up addresses, and last resort for every non-local
// domain), and SMTP delivery (VSMTPOutput), which owns the host queue of its batches.
// Created once by InstallSMTP; the module list owns it. Settings are atomics and one text
// swapped whole under "SMTP foreign server", read by routing threads. No error objects.
#pragma once

// system
#include <atomic>
#include <string>

// foundation
#include "foundation/ZBLock.h"

// kernel
#include "kernel/VModule.h"

class VHostsQueue;
class ZTRendezvous;

// Its setting keys, which the WebAdmin pages use too.
extern const ZTConstantString keyForeignServer;     // "ForeignServer"
extern const ZTConstantString keyRelayStrangers;    // "RelayStrangers"
extern const ZTConstantString keyRelayToBackedUp;   // "RelayToBackedUp"
extern const ZTConstantString keyReleaseClients;    // "ReleaseClients"
extern const ZTConstantString keyUseForeignServer;  // "UseForeignServer"

class VSMTP : public VModule {
public:
    VSMTP();
    ~VSMTP() override;

    void shutdown() override;
    void close() override;
    bool setSettings(const VSettings* settings) override;
    VSettings* getSettings() override;
    // The routing hooks: host and user part (the address's local part) in and out.
    [[nodiscard]] ZTError routeLocalAddress(VDomain* domain, char (*host)[255], char (*user)[255],
                                            bool* flag) override;
    [[nodiscard]] ZTError routeNonLocalAddress(char (*host)[255], char (*user)[255], bool* flag) override;
    [[nodiscard]] ZTError routeNonLocalAddressFinal(char (*host)[255], char (*user)[255],
                                                    bool* flag) override;
    const char* hostReportString() override;
    unsigned int getRememberedDelay(const char* host, const ZTString*& reason) override;
    void enqueue(VMessage* message, const char* host, VAddress* first, VAddress* last) override;
    VListener* getListener(char* name) override;
    const ZTString* classID() const override;

    bool canRelayStrangers() const { return relayStrangers.load(); }
    bool canReleaseForClientsOnly() const { return releaseClients.load(); }
    bool MXRelayingAllowed() const { return relayToBackedUp.load(); }
    std::string fixedServerName() const;
    // Batches waiting for delivery.
    VHostsQueue* hostsQueue() const;
    // Queue wake-ups: the batches of the domain's waiting host made due now (their count), and
    // a delivery job for the domain over an ATRN client's connection (null or an error).
    int wakeupDomain(const char* domain);
    [[nodiscard]] ZTError startATRNDomain(const char* domain, ZTRendezvous* rendezvous);
    // Hands a connection on which the peer accepted our ATRN to the listener as a new server
    // session; false when refused.
    bool startATRNReceive(int socket, unsigned int peerAddress);

    // A local part with its last "%" (outside quotes, before any "@") turned into "@".
    static void ConvertPercentHack(char* user);
    // A ForeignServer the relay search can use: no blank or tab, and a port after the first
    // ":", when there is one, of 1 to 65535.
    static bool isValidForeignServer(const char* server);

    static const ZTConstantString ID;        // "SMTP Module"
    static const char WakeupDomainMarker[];  // "#wakeup"

private:
    std::atomic<bool> relayStrangers{false};
    std::atomic<bool> useForeignServer{false};
    std::atomic<bool> releaseClients{true};
    // Off: a domain listing this server as MX is no reason to relay for anybody.
    std::atomic<bool> relayToBackedUp{false};
    mutable ZBLock foreignLock{"SMTP foreign server"};
    std::string foreignServer{"relay.example.net"};
};

void InstallSMTP();
