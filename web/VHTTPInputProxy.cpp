// The relay of a request to the same site on another cluster member. The relayed head is
// rebuilt from the fields this session parsed (method, path, query, Authorization, Destination,
// Cookie, Host, Content-Type, Content-Length), never copied from what the client wrote, so a
// member sees one framing of one request; the body follows byte for byte, then the member's
// answer is relayed. The member answers that one request and closes: what the client sends
// behind it (a pipelined next request) is its own, never passed on raw.

// system
#include <poll.h>

#include <cstring>
#include <memory>

// foundation
#include "foundation/ZTSockets.h"
#include "foundation/ZTStringConv.h"
#include "foundation/ZTTime.h"

// kernel
#include "kernel/VStreamDispatch.h"
#include "kernel/VStreamLogin.h"
#include "kernel/VStreamParking.h"
#include "kernel/VStreamProxy.h"

// this folder
#include "web/VHTTPInput.h"

namespace {

constexpr unsigned int bodyPiece = 4096;
constexpr unsigned int answerPiece = 65536;

void appendEscaped(std::string& out, const char* text, bool component)
{
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text != nullptr ? text : "");
         *p != 0; p++) {
        bool plain = component ? ((*p >= '0' && *p <= '9') || ((*p | 0x20) >= 'a' && (*p | 0x20) <= 'z') ||
                                  std::strchr("-._~@", *p) != nullptr)
                               : (*p > 32 && *p < 127 && *p != '?' && *p != '#');
        if (plain) {
            out += char(*p);
        } else {
            out += '%';
            out += ZTHexDigitsUpperCase[*p >> 4];
            out += ZTHexDigitsUpperCase[*p & 15];
        }
    }
}

bool isFieldValue(const std::string& value)
{
    for (unsigned char c : value) {
        if ((c < 32 && c != '\t') || c == 127) return false;
    }
    return true;
}

}  // namespace

ZTError VHTTPInput::doHTTPProxy(unsigned int address, int port, const char* host,
                                const char* pathTemplate, const char* text0, const char* textA,
                                const char* textB)
{
    // The member may take its time: a serving loop's other connections do not wait for it.
    VStreamParking::leaveLoop();
    ZBRef<VClientStream> client = ZBRef<VClientStream>::adopt(new VClientStream());
    status = "connecting to a member";
    ZT_TRY(client->openConnection(address, port));

    std::string path;
    for (const char* p = pathTemplate != nullptr ? pathTemplate : ""; *p != 0; p++) {
        if (p[0] == '^' && (p[1] == '0' || p[1] == 'A' || p[1] == 'B')) {
            if (p[1] == '0') appendEscaped(path, text0, true);
            else appendEscaped(path, p[1] == 'A' ? textA : textB, false);
            p++;
        } else {
            char c[2] = {*p, 0};
            appendEscaped(path, c, false);
        }
    }
    std::string target = "/" + path;
    if (head.hasQuery && isFieldValue(head.query) && head.query.find(' ') == std::string::npos)
        target += "?" + head.query;
    std::string request = std::string(getMethodName()) + " " + target + " HTTP/1.0\r\n";
    // The member takes the client's address from this request only with this proof, which
    // names it.
    std::string proof = relayProof(std::string(getMethodName()) + " " + target, attributedClient(),
                                   ZTGMTNonExactTime());
    if (!proof.empty()) request += "X-Cluster-Proof: " + proof + "\r\n";
    if (hasAuthorization()) request += "Authorization: " + head.authorization + "\r\n";
    if (!head.destination.empty()) request += "Destination: " + head.destination + "\r\n";
    // A WebUser session is bound to its cookie on the member that holds it.
    if (!head.cookies.empty() && isFieldValue(head.cookies)) request += "Cookie: " + head.cookies + "\r\n";
    if (host != nullptr && VHTTPRequestHead::isUsableHost(host, unsigned(std::strlen(host))))
        request += std::string("Host: ") + host + "\r\n";
    const char* bodyType = nullptr;
    std::unique_ptr<ReadableFormSource> body = getReadableBody(&bodyType);
    if (body) {
        if (head.hasContentType) request += "Content-Type: " + head.contentType + "\r\n";
        request += "Content-Length: " + std::to_string(body->size()) + "\r\n";
    }
    request += "\r\n";

    status = "relaying a request";
    ZT_TRY(client->writeData(request.data(), unsigned(request.size()), relaySeconds));
    if (body) {
        ZBMutableData piece(bodyPiece);
        for (unsigned int offset = 0; offset < body->size(); offset += piece.length()) {
            ZT_TRY(body->read(0, piece, offset, bodyPiece));
            ZT_TRY(client->writeData(piece.bytes(), piece.length(), relaySeconds));
        }
    }
    backendConnection = std::move(client);
    status = "relaying an answer";
    // A member that ends before its first byte (killed, say) has not answered: the caller's
    // error page goes to the client, not a connection closed without a word.
    ZT_TRY(relayAnswer());
    // The member has answered the client: this session sends nothing of its own.
    setResponse(0, nullptr);
    return nullptr;
}

ZTError VHTTPInput::relayAnswer()
{
    VClientStream& member = *backendConnection;
    std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(answerPiece);
    ZTError unanswered = nullptr;
    bool relayed = false;
    // The answer is owed until the member closes: a member silent this long has hung, and its
    // user is shown an error page rather than kept waiting.
    const int answerLimit = VStreamLogin::relayAnswerSeconds();
    for (;;) {
        unsigned int count = 0;
        ZTError error = nullptr;
        {
            VStreamDispatch::PeerWait wait;
            error = ZTReadFromSocket(member.getSocket(), buffer.get(), answerPiece, answerLimit, &count);
        }
        if (error == &ZTSocketReadingEndError) {
            log(4, "server has closed the connection");
        } else if (error == &ZTSocketReadingTimeoutError) {
            log(3, "no answer from the back-end in %d seconds", answerLimit);
        } else if (error != nullptr) {
            log(3, "server communication error: %X", error);
        }
        if (error != nullptr) {
            if (!relayed) unanswered = error;
            break;
        }
        log(5, "SRV(%d)", count);
        relayed = true;
        if (!sendToClient(buffer.get(), count)) break;
    }
    member.closeConnection();
    if (unanswered != nullptr) return unanswered;
    // Closing over input the client sent meanwhile would reset its connection before it read
    // the answer.
    pollfd waiting{socket, POLLIN, 0};
    if (socket >= 0 && ::poll(&waiting, 1, 0) > 0) lingerOverInput();
    return nullptr;
}
