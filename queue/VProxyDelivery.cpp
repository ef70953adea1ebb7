// VProxyDelivery: the greeting, the cluster proof, the idle probe and QUIT of a delivery
// connection to a backend.

// system
#include <atomic>
#include <cstring>

// foundation
#include "foundation/ZTTime.h"

// mailformats
#include "mailformats/MailUtils.h"
#include "mailformats/XText.h"

// kernel
#include "kernel/VClusterSecret.h"

// this folder
#include "queue/VLocal.h"
#include "queue/VProxyDelivery.h"

namespace {

constexpr unsigned int lineLimit = 1024;

std::atomic<unsigned int (*)()> testClock{nullptr};

unsigned int now()
{
    unsigned int (*clock)() = testClock.load();
    return clock != nullptr ? clock() : ZTGMTNonExactTime();
}

}  // namespace

void VProxyDelivery::setClock(unsigned int (*clock)()) { testClock.store(clock); }

VStreamProxy* VProxyDelivery::generator(VProxyDispatcher* dispatcher, int number)
{
    return new VProxyDelivery(dispatcher, number);
}

VProxyDelivery::VProxyDelivery(VProxyDispatcher* owner, int number) : VStreamProxy(owner, number) {}

int VProxyDelivery::replyCode(const char* line)
{
    int code = 0;
    for (int i = 0; i < 3; i++) {
        if (line[i] < '0' || line[i] > '9') return -1;
        code = code * 10 + (line[i] - '0');
    }
    return code;
}

const char* VProxyDelivery::replyText(const char* line)
{
    return std::strlen(line) < 4 ? "" : line + 4;
}

void VProxyDelivery::appendStoreWord(std::string& line, std::string_view word)
{
    AppendXText(line, word);
}

// The backend takes TARGET only from a peer that proved the cluster secret over the session's
// challenge.
ZTError VProxyDelivery::openProtocol()
{
    char line[lineLimit];
    ZT_TRY(readTextResponse(line, sizeof line, greetingTimeout));
    if (line[0] != '2') return &BackendServerError;
    ZT_TRY(writeData("AUTH CLUSTER\r\n", 14, writeTimeout));
    ZT_TRY(readTextResponse(line, sizeof line, commandTimeout));
    if (std::strncmp(line, "334 ", 4) != 0) return &BackendServerError;
    char challenge[lineLimit];
    unsigned int length = std::strlen(line + 4);
    length = DecodeBase64(line + 4, length, challenge, sizeof challenge - 1);
    char mac[VClusterSecret::macHexLength + 1];
    if (!VClusterSecret::signHex({"smtp cluster", std::string_view(challenge, length)}, mac)) {
        log(1, "no cluster secret: cannot deliver through %i", backendAddress);
        (void)writeData("*\r\n", 3, writeTimeout);
        return &BackendServerError;
    }
    char answer[Base64EncodedLength(VClusterSecret::macHexLength) + 3];
    unsigned int n = EncodeBase64(mac, VClusterSecret::macHexLength, answer, sizeof answer - 2);
    answer[n++] = '\r';
    answer[n++] = '\n';
    ZT_TRY(writeData(answer, n, writeTimeout));
    ZT_TRY(readTextResponse(line, sizeof line, commandTimeout));
    if (line[0] != '2') {
        log(1, "backend %i refused the cluster proof: %s", backendAddress, line);
        return &BackendServerError;
    }
    return nullptr;
}

void VProxyDelivery::closeProtocol() { quitLine(quitTimeout); }

ZTError VProxyDelivery::suspendProtocol()
{
    suspendedAt = now();
    return nullptr;
}

ZTError VProxyDelivery::resumeProtocol()
{
    // A backend that stopped, restarted or timed the connection out has closed its end (perhaps
    // after a 421): no TARGET is sent on it.
    return resumeLine(now() - suspendedAt, idleProbeSeconds, probeTimeout, &BackendServerError);
}
