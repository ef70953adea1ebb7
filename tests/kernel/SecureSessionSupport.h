// Shared pieces of the SSL 3.0 session tests: the openssl SSL 3.0 client, a command runner,
// and an SMTP-like test session that switches on STARTTLS and echoes every other line.
#pragma once

// system
#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

// foundation
#include "foundation/ZTString.h"

// kernel
#include "kernel/VStream.h"
#include "kernel/VStreamProxy.h"

// tests
#include "tests/TestPeers.h"

namespace securetest {

inline const std::string peer = testpeers::ssl3Peer();

// The command's standard output and error.
using testpeers::run;


// An SMTP-like line protocol, enough for "s_client -starttls smtp": greeting, EHLO offering
// STARTTLS, STARTTLS switching to SSL 3.0, every other line echoed, QUIT ends. RELAY, once
// secured, relays the rest of the session to the back-end listening on relayPort.
class SecureSession : public VStream {
public:
    static inline std::mutex mutex;
    static inline std::vector<std::string> secureLines;
    static inline std::atomic<int> switched{0};
    static inline std::atomic<unsigned short> relayPort{0};

    static VStream* make() { return new SecureSession(); }
    const ZTString* classID() const override { return &ID; }

    void processInput() override
    {
        if (!isSecured() && !writeString("220 test ready\r\n", 10)) return;
        while (readResponse(10)) {
            std::string line(inputLine.text(), inputLine.length());
            if (isSecured()) {
                std::lock_guard<std::mutex> guard(mutex);
                secureLines.push_back(line);
            }
            if (checkKey("QUIT")) {
                (void)writeString("221 bye\r\n", 10);
                return;
            }
            if (checkKey("EHLO")) {
                if (!writeString(isSecured() ? "250 test\r\n" : "250-test\r\n250 STARTTLS\r\n", 10)) return;
                continue;
            }
            if (checkKey("RELAY") && isSecured() && relayPort.load() != 0) {
                backendConnection = ZBRef<VClientStream>::adopt(new VClientStream());
                if (backendConnection->openConnection(0x7F000001, relayPort.load(), 10) != nullptr) return;
                doProxyJob();
                return;
            }
            if (checkKey("STARTTLS") && !isSecured()) {
                if (!writeString("220 please start a TLS connection\r\n", 10)) return;
                if (acceptSecureConnection(120) != nullptr) return;
                switched++;
                continue;
            }
            std::string reply = "echo " + line + "\r\n";
            if (!writeData(reply.data(), unsigned(reply.size()), 10)) return;
        }
    }

    static inline const ZTConstantString ID{"SecureSession"};
};

// openssl s_client over SSL 3.0 with the given suite, fed the input (printf text) and then
// a second of silence; bounded by a 20-second time-out.
inline std::string sslClient(unsigned short port, const std::string& cipher, const std::string& extra,
                             const std::string& input)
{
    return run("(printf '" + input + "'; sleep 1) | timeout 20 " + peer +
               " s_client -provider legacy -provider default -connect 127.0.0.1:" + std::to_string(port) +
               " -ssl3 -cipher '" + cipher + ":@SECLEVEL=0' -ign_eof " + extra);
}

} // namespace securetest
