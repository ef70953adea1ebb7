// VListener: the incoming side of a module: its listening ports (VListenProcessor, each with a
// "tcp acceptor" thread bound to one port and address) and the session pool every accepted
// socket goes to. Settings changes, page readers and shutdown are serialised by the listener's
// lock "Listener settings"; "ListenerMain" guards the last error. A port's security and
// restriction are replaced whole under its "port settings" lock and read as a snapshot per
// connection; its lock "VListenProcessor" carries the stop protocol (0 runs, 1 ended, 2 stop).
// A connection the pool cannot take gets the module's busy reply (setBusyReply). Out of
// descriptors, an acceptor keeps its port and pauses, refusing one waiting client per pause
// through a reserve descriptor. A listener may also have serving acceptors: threads that accept
// on the same socket and run the session themselves, so that a short job (an HTTP request)
// costs no hand-over to a pool thread; connections they take pass the same checks.
// Errors: AbortRequestError, TooManyStreamsError, TooManySocketsError.
#pragma once

// system
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// foundation
#include "foundation/ZBLock.h"
#include "foundation/ZTArray.h"
#include "foundation/ZTLock.h"

// this folder
#include "kernel/VIPLists.h"
#include "kernel/VStreamDispatch.h"

class ZTMutableString;
class VModule;
class VSettings;

extern const ZTConstantString AbortRequestError;    // "Abort Request"
extern const ZTConstantString TooManyStreamsError;  // "Too many streams open"
extern const ZTConstantString TooManySocketsError;  // "Too many sockets open"

// Its setting keys, which the WebAdmin pages use too.
extern const ZTConstantString keyInitialSecurity;   // "InitialSecurity"
extern const ZTConstantString keyPortAddress;       // "PortAddress"
extern const ZTConstantString keyPortNumber;        // "PortNumber"
extern const ZTConstantString keyPorts;             // "Ports"
extern const ZTConstantString keyRestrictionData;   // "RestrictionData"
extern const ZTConstantString keyRestrictionType;   // "RestrictionType"

class VListener;

class VListenProcessor : public ZTObject {
public:
    // Starts the acceptor thread at once.
    VListenProcessor(VListener* listener, unsigned short port, unsigned int address);
    ~VListenProcessor() override;

    bool setSettings(VSettings* entry);
    // A new settings object (one reference).
    VSettings* getSettings() const;
    // Index of the first entry naming this port and address, -1 when none.
    int findMySettings(ZTArray* entries) const;
    void close();
    void abort();

    unsigned short getPort() const { return effectivePort.load(); }
    unsigned short getConfiguredPort() const { return port; }
    unsigned int getAddress() const { return address; }
    const char* getSecurity() const;
    const char* getRestrictionType() const;
    // True when the restriction lets the peer in (snapshot of the current settings).
    bool admits(unsigned int peer) const;

    static void startAcceptor(ZTObject* processor);
    void acceptor();
    void acceptConnections();
    // Connections refused with the busy reply (channels full, an address over its share, no
    // descriptor left).
    int getBusyRefusals() const { return busyRefusals.load(); }

    const ZTString* classID() const override;
    static const ZTConstantString ID;
    static const char* const restrictionTypes[];  // "None", "Deny", "Grant", null

    // The start's verdict on its ports: waits (at most the seconds given) until every acceptor
    // made its first try, then answers one "port N(address): reason" line per port that
    // failed to open. Later openings and settings changes are not counted.
    static std::vector<std::string> startFailures(int seconds);

    // The "PortAddress" of a port entry (absent: 0, all addresses). False for a value that is
    // no text, and for a text that is no IPv4 address (an IPv6 one, a typo), which read as 0
    // would bind every address.
    static bool readPortAddress(const VSettings* entry, unsigned int* address);
    // A port of this listener that its settings left closed, counted as a failed bind.
    static void tellUnopened(const VListener* listener, std::string line);
    // Drops whatever the start verdict holds of a listener being freed, which it would read.
    static void withdrawListener(const VListener* listener);

private:
    template <typename... A>
    void log(int level, const char* format, const A&... values) const;

    VListener* listener;
    unsigned int address;
    unsigned short port;
    std::atomic<unsigned short> effectivePort;
    int socket = -1;
    // The bound socket carries the keep-alive options its connections inherit.
    std::atomic<bool> keepAliveSet{false};
    ZBRef<ZTLock> lock;
    std::atomic<unsigned short> listeningPort{0};
    std::atomic<bool> aborting{false};
    // The first try to open the port, told to startFailures once (acceptor thread only).
    bool firstTryTold = false;
    void tellFirstTry(unsigned short bound, ZTError error);

    // Out of descriptors: a pause that grows, one log line per interval, and one descriptor
    // kept aside to take a waiting connection and refuse it cleanly. Acceptor thread only.
    void outOfDescriptors(ZTError error);
    void refuseBusy(int connection);
    // Serving acceptors of one bound socket; they share it through a descriptor of their own.
    struct ServingGroup;
    struct ServingSlot;
    // The checks of one accepted connection (restriction, open-files guard, the pool's answer)
    // and its hand-over; with a slot the session runs on the calling serving acceptor. False
    // when refused for a reason that may end the accept loop.
    bool takeConnection(int connection, unsigned int peer, ServingSlot* slot);
    static void servingStarted(void* slot);
    static void setFree(ServingGroup& group, bool free);
    // Acceptor: waits while a serving acceptor is free to take the next connection; false once
    // the port stops.
    bool waitForBusyServing();
    void startServing(int listening);
    void stopServing();
    static void servingEntry(ZTObject* context);
    std::shared_ptr<ServingGroup> serving;
    // Guards the refusal counters below, which serving acceptors share with the acceptor.
    std::mutex refusalMutex;
    int reserveDescriptor = -1;
    int backOffMilliseconds = 0;
    int failuresUnlogged = 0;
    unsigned int nextLogTime = 0;  // these three on the monotonic clock
    // The same for connections refused at the open-files guard.
    int guardRefusalsUnlogged = 0;
    unsigned int nextGuardLogTime = 0;
    std::atomic<int> busyRefusals{0};
    // Connections refused because their address held its share of the channels.
    int shareRefusalsUnlogged = 0;
    unsigned int nextShareLogTime = 0;

    // Under settingsLock.
    mutable ZBLock settingsLock{"port settings"};
    const char* security;
    const char* restrictionType;
    ZBRef<VIPList> restrictionList;
    // A Grant list that failed to parse admits nobody.
    bool restrictionBroken = false;
    ZBRef<ZTMutableString> restrictionText;
};

class VListener : public ZTObject {
public:
    VListener(VModule* module, VStreamDispatch::Factory factory);
    ~VListener() override;

    bool setSettings(VSettings* settings, unsigned short defaultPort);
    bool setDefaultSettings(int maxChannels, unsigned short port, unsigned short securePort);
    // A new settings object (one reference).
    VSettings* getSettings();
    void setMaxChannels(int max);
    [[nodiscard]] ZTError getLastError() const;
    void setError(ZTError error);
    VStreamDispatch* getDispatcher() const { return dispatcher.get(); }
    ZTArray* lockAndGetBusyStreams() { return dispatcher->lockAndGetBusyStreams(); }
    void unlockStreams() { dispatcher->unlock(); }
    unsigned short getFirstPort(bool secure);
    bool putSocketJob(int socket, unsigned int address, const char* security);
    // The protocol's busy refusal (a literal, e.g. "421 ... busy\r\n"), sent to a connection
    // refused because the channels are full, its address holds its share, or the process has
    // no descriptor left (taken with the reserve one); never on a port that starts with TLS.
    // Null (the default) closes such a connection cleanly without a reply.
    void setBusyReply(const char* text);
    const char* getBusyReply() const { return busyReply.load(); }
    // Serving acceptors per port (0, the default: the acceptor hands every connection over).
    void setServingAcceptors(int count) { servingAcceptors.store(count < 0 ? 0 : count); }
    int getServingAcceptors() const { return servingAcceptors.load(); }
    // For a protocol whose client speaks first: a connection is accepted once its first bytes
    // came (a silent one after about a second), so the session's first read finds them.
    void setAcceptOnData(bool on) { acceptOnData.store(on); }
    bool getAcceptOnData() const { return acceptOnData.load(); }
    void shutdown();
    void close();
    VModule* getModule() const { return module; }
    int portCount();

    // Set-up of the listener pages (none yet).
    static void init();
    static void retire();

    const ZTString* classID() const override;
    static const ZTConstantString ID;
    static const ZTConstantString keyListener;          // "Listener"
    static const ZTConstantString keyMaxInputChannels;  // "MaxInputChannels"
    // Percent of the channels one client address may hold (1-100, default 50).
    static const ZTConstantString keyAddressChannelShare;  // "AddressChannelShare"
    // The largest "MaxInputChannels": sessions waiting for a command hold no thread.
    static constexpr int maxChannelLimit = 100000;

private:
    // The caller holds portsLock.
    void applyMaxChannels(int max);

    ZBRef<ZTLock> lock;
    ZBRef<VStreamDispatch> dispatcher;
    std::atomic<ZTError> lastError{nullptr};
    std::atomic<unsigned int> lastErrorTime{0};  // monotonic seconds
    ZBRef<ZTArray> ports;
    std::atomic<bool> isShutDown{false};
    VModule* module;
    ZBLock portsLock{"Listener settings"};
    std::atomic<const char*> busyReply{nullptr};
    std::atomic<int> servingAcceptors{0};
    std::atomic<bool> acceptOnData{false};
};
