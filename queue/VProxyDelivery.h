// VProxyDelivery: one connection to a cluster backend's delivery service (its SMTP port), from
// the LOCAL module's pool "LOCAL", proven with the cluster secret before it is used; local
// delivery names an account on it with TARGET and sends messages with STORE. A connection
// belongs to one deliverer between getStream and free(); the pool's own lock guards idle ones.
// Errors: BackendServerError (a greeting, proof or probe that is not a success), the socket
// layer's.
#pragma once

// system
#include <atomic>
#include <string>
#include <string_view>

// foundation
#include "foundation/ZTError.h"

// kernel
#include "kernel/VStreamProxy.h"

class VProxyDelivery : public VStreamProxy {
public:
    // Seconds a kept connection stays idle before it is probed with NOOP.
    static constexpr unsigned int idleProbeSeconds = 30;
    static constexpr int greetingTimeout = 15;
    static constexpr int commandTimeout = 15;
    // Seconds for a STORE's reply after its last byte (the cluster's test seam shortens it).
    static inline std::atomic<int> storeTimeout{60};
    static constexpr int writeTimeout = 15;
    static constexpr int probeTimeout = 5;
    static constexpr int quitTimeout = 2;

    static VStreamProxy* generator(VProxyDispatcher* dispatcher, int number);
    VProxyDelivery(VProxyDispatcher* dispatcher, int number);

    [[nodiscard]] ZTError openProtocol() override;
    void closeProtocol() override;
    [[nodiscard]] ZTError suspendProtocol() override;
    [[nodiscard]] ZTError resumeProtocol() override;
    // Whether the connection came from the pool (the backend may have gone since).
    bool wasPooled() const { return suspendedAt != 0; }

    // The reply code of a line (its first three characters as digits), or -1; and its text
    // (from the fifth character on, empty when shorter).
    static int replyCode(const char* line);
    static const char* replyText(const char* line);
    // The STORE line of a return path and the items of a batch, CR LF ended. Every word is
    // written as xtext, so no byte of a sender's address can start another item or line.
    static void appendStoreWord(std::string& line, std::string_view word);

    // Test seam: the clock of the idle probe (null: the cached GMT clock).
    static void setClock(unsigned int (*clock)());

private:
    unsigned int suspendedAt = 0;
};
