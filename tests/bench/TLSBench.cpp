// SSL 3.0 handshakes per second, full and resumed, against our server and against the OpenSSL
// peer's s_server with the same 2048-bit key, certificate and suite (RC4-SHA), both driven by
// the peer's s_time client; prints the figures and the ratios at the end of the run.

// system
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>

// foundation
#include "foundation/ZTSockets.h"

// crypto
#include "crypto/BERCertificate.h"
#include "crypto/CRYRSA.h"
#include "crypto/VSecureStream.h"

// tests
#include "tests/TestPeers.h"
#include "tests/support/FreePort.h"

namespace {

const std::string peer = testpeers::ssl3Peer();
// Naming a provider stops OpenSSL from loading the default one by itself, so both are named:
// legacy for RC4, default for the rest. The leading space lets the text follow the subcommand
// directly.
const std::string flags = " -provider legacy -provider default";
// Length of one s_time run. It is also the divisor sTime falls back on, and the peer server's
// lifetime is reckoned from it.
const int seconds = 5;

using testpeers::run;


struct Setup {
    CRYRSA key;
    std::vector<unsigned char> certificate;
    std::string dir, keyFile, certFile;
};

// Built on the first call and shared by both servers, so they present the same key and
// certificate. The static initializer runs once even if two threads arrive together, and the
// object is never deleted, so references to it stay valid.
Setup& setup()
{
    static Setup* made = [] {
        auto* s = new Setup();
        char pattern[] = "/tmp/tls-bench-XXXXXX";
        s->dir = mkdtemp(pattern);
        s->keyFile = s->dir + "/key.pem";
        s->certFile = s->dir + "/cert.pem";
        BERCertificate::init();
        s->key.generate(2048, 65537);
        ZTData* der = s->key.BERPrivateKey();
        ZTMutableData* pem = BERCertificate::dataToPEM(*der, "RSA PRIVATE KEY");
        FILE* f = fopen(s->keyFile.c_str(), "w");
        fwrite(pem->bytes(), 1, pem->length(), f);
        fclose(f);
        pem->release();
        der->release();
        const unsigned int cn[] = {2, 5, 4, 3};
        const ASNNameElement rows[] = {{cn, 4, "localhost"}, {nullptr, 0, nullptr}};
        ZTData* name = BERCertificate::createASNName(rows);
        ZTData* publicKey = s->key.BERPublicKey();
        // The same name is passed twice and the key signs its own public half, which makes the
        // certificate self-signed.
        BERCertificate* c = BERCertificate::create(*name, *name, *BERRSAEncryptionID, *publicKey, &s->key, 0, 0, false);
        // Copied out because c is released below, while our server needs the bytes for the whole
        // run. The PEM file for s_server is made from the same bytes.
        s->certificate.assign(c->bytes(), c->bytes() + c->length());
        ZBData block(c->bytes(), c->length());
        pem = BERCertificate::dataToPEM(block, "CERTIFICATE");
        f = fopen(s->certFile.c_str(), "w");
        fwrite(pem->bytes(), 1, pem->length(), f);
        fclose(f);
        pem->release();
        c->release();
        publicKey->release();
        name->release();
        return s;
    }();
    return *made;
}

// Carries the secure stream's raw reads and writes over a plain socket. It does not own the
// descriptor: the accept loop closes it after the stream and this object are gone.
class Owner : public VSecureOwner {
public:
    explicit Owner(int fd) : fd(fd) {}
    ZTError secureRawRead(char* buffer, unsigned int size, int timeout, unsigned int& got) override
    {
        got = 0;
        ZT_TRY(ZTReadFromSocket(fd, buffer, size, timeout, &got));
        // A read of no bytes without an error means the client has closed, so it is turned into an
        // error instead of passing for an empty success.
        return got == 0 ? &ZTSocketReadingEndError : nullptr;
    }
    bool secureRawWrite(const void* bytes, unsigned int length, int timeout) override
    {
        return ZTWriteToSocket(fd, bytes, length, timeout) == nullptr;
    }
    void secureLog(int, const char*, ZTLogArgs) override {}
    const char* secureOwnerName() const override { return "BENCH"; }
    int secureOwnerJob() const override { return 0; }
    int fd;
};

// Our server: one connection after another on a loopback port, until stopped.
class OurServer {
public:
    OurServer()
    {
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener, 64);
        // The address was bound with port 0, so the kernel chose a free port; getsockname is what
        // tells which.
        socklen_t length = sizeof address;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        // Started last, once the listener and port are set. The socket is already listening, so a
        // client can connect as soon as the constructor returns.
        thread = std::thread([this] { loop(); });
    }
    ~OurServer()
    {
        // The flag is set before the shutdown, which wakes a blocked accept. The descriptor is
        // closed only after the join, when the loop can no longer use it.
        stop = true;
        ::shutdown(listener, SHUT_RDWR);
        thread.join();
        ::close(listener);
    }
    int port;

private:
    void loop()
    {
        Setup& s = setup();
        ZBData certificate(s.certificate.data(), s.certificate.size());
        // Connections are served one at a time, so the rate is that of handshakes in sequence.
        while (!stop) {
            int fd = ::accept(listener, nullptr, nullptr);
            if (fd < 0) break;
            {
                Owner owner(fd);
                VSecureStream stream(&owner, nullptr, 0);
                // A failed handshake only skips the exchange; the socket is closed and the next
                // connection taken. After a good one, the read gives the client up to a second to
                // send or close before the close notify goes out.
                if (stream.serverLogin(s.key, certificate, 5) == nullptr) {
                    char buffer[512];
                    unsigned int got;
                    (void)stream.readApplicationData(buffer, sizeof buffer, 1, got);
                    stream.sendCloseNotify(1);
                }
            }
            ::close(fd);
        }
    }
    int listener;
    std::atomic<bool> stop{false};
    std::thread thread;
};

// Filled by measure under names such as "ours full", which the Ratios destructor puts together
// again from the same words. Defined before ratios, so it is destroyed after it and is still whole
// when the summary prints.
std::map<std::string, double> results;

// Connections per second reported by s_time ("N connections in T real seconds").
double sTime(int port, bool reuse)
{
    // SECLEVEL=0 is needed because OpenSSL's higher levels refuse RC4. The timeout ends a client
    // that hangs.
    std::string out = run("timeout 60 " + peer + " s_time" + flags + " -connect 127.0.0.1:" + std::to_string(port) +
                          " -ssl3 -cipher 'RC4-SHA:@SECLEVEL=0' -time " + std::to_string(seconds) +
                          (reuse ? " -reuse" : " -new"));
    // The last match is the wall-clock report. From "1500 connections in 6 real seconds", the
    // number at the start of the line gives 1500, the text 16 characters past the match gives 6,
    // and the result is 250 per second.
    size_t at = out.rfind(" connections in ");
    if (at == std::string::npos) return 0;
    size_t start = out.rfind('\n', at);
    long connections = std::atol(out.c_str() + (start == std::string::npos ? 0 : start + 1));
    double real = std::atof(out.c_str() + at + 16);
    size_t realAt = out.find("real seconds", at);
    if (realAt == std::string::npos || real <= 0) {
        // Without a usable time the requested length stands in: 1500 connections would give 300
        // per second.
        real = seconds;
    }
    return connections / real;
}

void measure(benchmark::State& state, const std::string& name, bool ours, bool reuse)
{
    double rate = 0;
    for (auto _ : state) {
        if (ours) {
            OurServer server;
            rate = sTime(server.port, reuse);
        } else {
            Setup& s = setup();
            int port = testsupport::FreePort();
            // The sleep keeps s_server's standard input open without data for 25 seconds, well
            // past the 5-second run. setsid makes the echoed process id the id of a new process
            // group too, so the kill below reaches both processes. The redirection leaves that id
            // as the only output.
            std::string pid = run("setsid sh -c \"sleep " + std::to_string(seconds + 20) + " | " + peer + " s_server" +
                                  flags + " -quiet -accept 127.0.0.1:" + std::to_string(port) + " -cert " +
                                  s.certFile + " -key " + s.keyFile +
                                  " -ssl3 -cipher 'RC4-SHA:@SECLEVEL=0'\" > /dev/null 2>&1 & echo $!");
            // Nothing reports when s_server is listening, so it gets half a second to start.
            usleep(500000);
            rate = sTime(port, reuse);
            // The new session's process group holds sleep and s_server.
            run("kill -- -" + std::to_string(std::atoi(pid.c_str())));
        }
    }
    state.counters["handshakes_per_s"] = rate;
    results[name] = rate;
}

void BM_OursFull(benchmark::State& state) { measure(state, "ours full", true, false); }
void BM_OpenSSLFull(benchmark::State& state) { measure(state, "openssl full", false, false); }
void BM_OursResumed(benchmark::State& state) { measure(state, "ours resumed", true, true); }
void BM_OpenSSLResumed(benchmark::State& state) { measure(state, "openssl resumed", false, true); }

// One pass already lasts the full s_time run. The figure to read is the handshakes_per_s counter,
// as the pass's own time also covers starting and stopping the server.
BENCHMARK(BM_OursFull)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_OpenSSLFull)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_OursResumed)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_OpenSSLResumed)->Iterations(1)->Unit(benchmark::kSecond);

struct Ratios {
    // Runs at program exit, after the benchmarks. One left out by a filter has no entry, so the
    // look-up yields 0 and the ratio prints as 0.00 instead of dividing by zero.
    ~Ratios()
    {
        if (results.empty()) return;
        for (const char* kind : {"full", "resumed"}) {
            double ours = results[std::string("ours ") + kind], theirs = results[std::string("openssl ") + kind];
            std::printf("%-8s handshakes/s: ours %.1f, openssl s_server %.1f, ratio ours/openssl %.2f\n", kind, ours,
                        theirs, theirs > 0 ? ours / theirs : 0.0);
        }
    }
} ratios;

}  // namespace
