// Helpers of the SSL 3.0 tests: record-layer owners over a socket or over memory, a loopback
// listener, a key and self-signed certificate made with the openssl command line, and the two
// independent SSL 3.0 peers.
#pragma once

#include "tests/TestPeers.h"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "crypto/BERCertificate.h"
#include "crypto/CRYRSA.h"
#include "crypto/VSecureStream.h"
#include "foundation/ZTSockets.h"
#include "tests/crypto/CryptoTestTools.h"
#include "tests/support/Loopback.h"

namespace tlstest {

const std::string peer = testpeers::ssl3Peer();
const std::string peerFlags = " -provider legacy -provider default";

// Log lines the layer wrote, formatted, for checks on what is (not) logged.
class LogSink {
public:
    void add(int level, const char* format, ZTLogArgs args)
    {
        char line[512];
        char* end = ZTFormLogLine(format, args, line, sizeof line);
        std::lock_guard<std::mutex> holder(lock);
        lines.push_back(std::to_string(level) + " " + std::string(line, end));
    }
    std::string all()
    {
        std::lock_guard<std::mutex> holder(lock);
        std::string out;
        for (auto& l : lines) out += l + "\n";
        return out;
    }

private:
    std::mutex lock;
    std::vector<std::string> lines;
};

class SocketOwner : public VSecureOwner {
public:
    explicit SocketOwner(int fd) : fd(fd) {}
    ~SocketOwner() override
    {
        if (fd >= 0) ::close(fd);
    }
    ZTError secureRawRead(char* buffer, unsigned int size, int timeout, unsigned int& got) override
    {
        got = 0;
        ZT_TRY(ZTReadFromSocket(fd, buffer, size, timeout, &got));
        if (got == 0) return &ZTSocketReadingEndError;
        return nullptr;
    }
    bool secureRawWrite(const void* bytes, unsigned int length, int timeout) override
    {
        return ZTWriteToSocket(fd, bytes, length, timeout) == nullptr;
    }
    void secureLog(int level, const char* format, ZTLogArgs args) override { log.add(level, format, args); }
    const char* secureOwnerName() const override { return "TEST"; }
    int secureOwnerJob() const override { return 1; }

    int fd;
    LogSink log;
};

// Reads from a byte string fed in slices; writes are collected.
class MemoryOwner : public VSecureOwner {
public:
    ZTError secureRawRead(char* buffer, unsigned int size, int, unsigned int& got) override
    {
        got = 0;
        ++reads;
        if (position >= input.size()) return &ZTSocketReadingTimeoutError;
        size_t n = std::min<size_t>({size, input.size() - position, slice});
        std::memcpy(buffer, input.data() + position, n);
        position += n;
        got = (unsigned int)n;
        return nullptr;
    }
    bool secureRawWrite(const void* bytes, unsigned int length, int) override
    {
        const unsigned char* p = static_cast<const unsigned char*>(bytes);
        written.insert(written.end(), p, p + length);
        return true;
    }
    void secureLog(int level, const char* format, ZTLogArgs args) override { log.add(level, format, args); }
    const char* secureOwnerName() const override { return "MEM"; }
    int secureOwnerJob() const override { return 2; }

    std::string input;
    size_t position = 0;
    size_t slice = 1 << 20;
    int reads = 0;
    std::vector<unsigned char> written;
    LogSink log;
};

// A listener on 127.0.0.1 with a free port.
class Listener {
public:
    Listener()
    {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd, 16);
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }
    ~Listener() { ::close(fd); }
    // The next connection within the time, or -1.
    int accept(int seconds)
    {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(fd, &set);
        timeval wait{seconds, 0};
        if (::select(fd + 1, &set, nullptr, nullptr, &wait) <= 0) return -1;
        return ::accept(fd, nullptr, nullptr);
    }

    int fd;
    int port;
};

inline int connectTo(int port) { return testsupport::connectLoopback((unsigned short)port); }

// A peer started in the background listens when it is ready: tried for up to 20 s; -1 if never.
inline int connectWhenListening(int port)
{
    int fd = -1;
    for (int i = 0; i < 200 && fd < 0; ++i) {
        fd = connectTo(port);
        if (fd < 0) usleep(100000);
    }
    return fd;
}

// A private key made by openssl (so its PEM reading is checked too) and our self-signed
// certificate for it, both also written as PEM files for the peers.
struct KeyAndCertificate {
    CRYRSA key;
    std::vector<unsigned char> certificate;
    std::string keyFile, certFile;
};

inline bool makeKeyAndCertificate(KeyAndCertificate& out, unsigned int bits, const std::string& name,
                                  const char* commonName = "localhost")
{
    BERCertificate::init();
    out.keyFile = cryptotest::path(name + "-key.pem");
    out.certFile = cryptotest::path(name + "-cert.pem");
    int status = 0;
    cryptotest::run("openssl genrsa -traditional -out " + out.keyFile + " " + std::to_string(bits), &status);
    if (status != 0) return false;
    std::vector<unsigned char> text = cryptotest::readFile(out.keyFile);
    auto der = ZBRef<ZTData>::adopt(BERCertificate::PEMToData(reinterpret_cast<const char*>(text.data()), (unsigned)text.size(),
                                            "RSA PRIVATE KEY"));
    if (der.get() == nullptr || out.key.readBERPrivate(*der) != nullptr) return false;
    const unsigned int cn[] = {2, 5, 4, 3};
    const ASNNameElement rows[] = {{cn, 4, commonName}, {nullptr, 0, nullptr}};
    auto subject = ZBRef<ZTData>::adopt(BERCertificate::createASNName(rows));
    auto publicKey = ZBRef<ZTData>::adopt(out.key.BERPublicKey());
    ZBRef<BERCertificate> certificate = ZBRef<BERCertificate>::adopt(BERCertificate::create(
        *subject, *subject, *BERRSAEncryptionID, *publicKey, &out.key, 0, 0, true));
    if (certificate.get() == nullptr) return false;
    out.certificate.assign(certificate->bytes(), certificate->bytes() + certificate->length());
    ZBData derData(out.certificate.data(), out.certificate.size());
    ZBRef<ZTMutableData> pem = ZBRef<ZTMutableData>::adopt(BERCertificate::dataToPEM(derData, "CERTIFICATE"));
    cryptotest::writeFile(out.certFile, std::vector<unsigned char>(pem->bytesUnsigned(),
                                                                   pem->bytesUnsigned() + pem->length()));
    return true;
}

}  // namespace tlstest
