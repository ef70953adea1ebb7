// The shared login path as VStream members: method steps, account opening with cluster
// relaying, the account checks, and the byte relay between a client and a back-end. The
// account and the domain layer are reached only through VLoginAccount and the opener.

// system
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

// foundation
#include "foundation/ZBLock.h"
#include "foundation/ZTSockets.h"
#include "foundation/ZTStringConv.h"

// mailformats
#include "mailformats/MailUtils.h"
#include "mailformats/RFC822Parser.h"
#include "mailformats/TextProtocol.h"
#include "mailformats/Utils.h"

// crypto
#include "crypto/CRYRandom.h"

// this folder
#include "kernel/Server.h"
#include "kernel/VClusterSecret.h"
#include "kernel/VIPLists.h"
#include "kernel/VLoginFailures.h"
#include "kernel/VStream.h"
#include "kernel/VStreamDispatch.h"
#include "kernel/VStreamLogin.h"
#include "kernel/VStreamProxy.h"

constinit const ZTConstantString SASLInterruptedError{"SASL protocol has been interrupted"};
constinit const ZTConstantString SASLParametersError{"SASL parameters are incorrect"};
constinit const ZTConstantString UnknownClusterPeerError{
    "cluster connection attempt from an unknown address"};
constinit const ZTConstantString SASLMethodNotSupportedError{"unknown SASL method"};
constinit const ZTConstantString ClusterProofError{"the cluster proof is wrong"};
constinit const ZTConstantString ClusterSecretMissingError{"no cluster secret is set"};
constinit const ZTConstantString LoginIncorrectError{"incorrect password"};
constinit const ZTConstantString DirectoryUnreadableError{"account Directory cannot be read now"};
constinit const ZTConstantString VStreamLogin::BackendServerResponseError{
    "negative response from the backend server"};
constinit const ZTConstantString VStreamLogin::NoAccountsError{"no accounts are served"};

const char saslClearTextMethod[] = "CLRTXT";
const char saslAPOPMethod[] = "APOP";
const char saslLoginMethod[] = "LOGIN";
const char saslPlainMethod[] = "PLAIN";
const char saslCRAMMethod[] = "CRAM-MD5";
const char saslDigestMethod[] = "DIGEST-MD5";
const char saslOnSecureChannel[] = "SECURE";

// DIGEST-MD5 is accepted from clients that ask for it but never announced: it is a CRAM-MD5
// exchange under another name, which standard clients of that method cannot complete.
const char* const VStreamLogin::supportedSASLMethods[] = {saslLoginMethod, saslPlainMethod,
                                                          saslCRAMMethod, nullptr};
const char* const VStreamLogin::clearTextSASLMethods[] = {saslLoginMethod, saslPlainMethod, nullptr};
const char VStreamLogin::ProxyAuthenticationMethod[] = "PROXY";

bool VStreamLogin::opensWithChallenge(const char* method)
{
    return ZTEqualStringsNoCase(method, saslCRAMMethod) || ZTEqualStringsNoCase(method, saslDigestMethod);
}
const char VStreamLogin::proxyingStartedText[] = "connected to backend server";
const char VStreamLogin::tCanRelay[] = "[CAN RELAY]";
const char VStreamLogin::tBackendUnavailable[] = "backend unavailable";
const unsigned int VStreamLogin::lCanRelay = sizeof tCanRelay - 1;

namespace {

VLoginAccount* noDomains(const char*, ZTError& error, unsigned int*, char (*)[255],
                         char (*)[255], unsigned int*)
{
    error = &VStreamLogin::NoAccountsError;
    return nullptr;
}

constinit const VStreamLogin::AccountOpener noOpener{
    noDomains, &VStreamLogin::NoAccountsError, &VStreamLogin::NoAccountsError,
    &VStreamLogin::NoAccountsError};

std::atomic<const VStreamLogin::AccountOpener*> installedOpener{&noOpener};
std::atomic<bool (*)()> challengeLoginTest{nullptr};
std::atomic<bool (*)(ZTError)> unreadableAccountTest{nullptr};
std::atomic<bool (*)(ZTError)> clusterFailureTest{nullptr};
std::atomic<int> relayAnswerLimit{300};

}  // namespace

namespace {

// A secret that is wiped when it goes.
struct Secret {
    std::string text;
    bool set = false;
    void assign(const char* bytes, size_t n)
    {
        wipe();
        text.assign(bytes, n);
        set = true;
    }
    void wipe() { std::fill(text.begin(), text.end(), '\0'); }
    ~Secret() { wipe(); }
    const char* get() const { return set ? text.c_str() : nullptr; }
};

bool isOutsider(unsigned int address)
{
    return !VIPLists::isLocalIPAddress(address) && !VIPLists::isSpecifiedClientAddress(address);
}

bool (*clusterPeerTest)(unsigned int) = nullptr;

}  // namespace

struct VStream::LoginCredentials {
    char name[256] = {};
    Secret password;
    char key[100] = {};
    const char* method = saslClearTextMethod;
    unsigned int clientAddress = 0;
};

namespace {

const VStreamLogin::AccountOpener& opener()
{
    return *installedOpener.load(std::memory_order_acquire);
}

}  // namespace

// The current line after a challenge or of the command itself: name, blanks, digest.
ZTError VStream::readNameAndDigest(LoginCredentials& c)
{
    VStreamLogin::DecodedLogin d;
    ZTError error = VStreamLogin::decodeNameAndDigest(inputLine.rest(), inputLine.restLength(), d);
    memcpy(c.name, d.name, sizeof c.name);
    if (error != nullptr) return error;
    inputLine.setPosition((unsigned int)(d.secret - inputLine.text()));
    c.password.assign(d.secret, d.secretLength);
    return nullptr;
}

bool VStream::decodeBase64Answer()
{
    if (!IsBase64Text(inputLine.text(), inputLine.length())) {
        log(3, "SASL answer is not Base64");
        return false;
    }
    inputLine.setLength(DecodeBase64(inputLine.text(), inputLine.length(), inputLine.text(),
                                     inputLine.length()));
    inputLine.setPosition(0);
    return true;
}

bool VStream::loginChallenge(const char* text, unsigned int length)
{
    if (!sendChallengeAndGetResponse(text, length)) return false;
    inputLine.setPosition(0);
    return true;
}

// The method's own exchange, before any account is looked at: the name and the secret (or
// the digest and its key) from the command's parameter or through challenges.
ZTError VStream::readLoginCredentials(const char* method, const char* parameter,
                                      unsigned int parameterLength, const char* password,
                                      LoginCredentials& c)
{
    if (method == saslClearTextMethod) {
        if (parameter == nullptr || password == nullptr) return &SASLParametersError;
        if (strlen(parameter) > 254) return opener().badAccountName;
        strcpy(c.name, parameter);
        c.password.assign(password, strlen(password));
        c.method = saslClearTextMethod;
        return nullptr;
    }
    if (method == saslAPOPMethod) {
        if (parameter == nullptr) return &SASLParametersError;
        formCRAMKey(c.key, sizeof c.key);
        c.method = saslAPOPMethod;
        return readNameAndDigest(c);
    }
    if (method == nullptr) return &SASLMethodNotSupportedError;
    if (ZTEqualStringsNoCase(method, saslLoginMethod)) {
        VStreamLogin::DecodedLogin d;
        ZTError error = nullptr;
        if (parameter != nullptr && parameterLength >= 1) {
            error = VStreamLogin::decodeLoginName(parameter, parameterLength, 255, d);
        } else {
            if (!loginChallenge("Username:", 9)) return &SASLInterruptedError;
            error = VStreamLogin::decodeLoginName(inputLine.text(), inputLine.length(), 254, d);
        }
        if (error != nullptr) return error;
        memcpy(c.name, d.name, sizeof c.name);
        if (!loginChallenge("Password:", 9)) return &SASLInterruptedError;
        c.password.assign(inputLine.text(), inputLine.length());
        c.method = saslClearTextMethod;
        return nullptr;
    }
    if (ZTEqualStringsNoCase(method, saslPlainMethod)) {
        // Without an initial response the client is asked with an empty challenge and sends
        // the whole response in one line (RFC 4616).
        if (parameter == nullptr) {
            if (!loginChallenge("", 0)) return &SASLInterruptedError;
            parameter = inputLine.text();
            parameterLength = inputLine.length();
        }
        VStreamLogin::DecodedLogin d;
        ZT_TRY(VStreamLogin::decodePlain(parameter, parameterLength, d));
        memcpy(c.name, d.name, sizeof c.name);
        c.password.assign(d.secret, d.secretLength);
        c.method = saslClearTextMethod;
        return nullptr;
    }
    bool cram = ZTEqualStringsNoCase(method, saslCRAMMethod);
    if (cram || ZTEqualStringsNoCase(method, saslDigestMethod)) {
        // Not the job's key: a response seen in one exchange must not answer the next one.
        formFreshCRAMKey(c.key, sizeof c.key);
        if (!loginChallenge(c.key, (unsigned int)strlen(c.key))) return &SASLInterruptedError;
        c.method = cram ? saslCRAMMethod : saslDigestMethod;
        return readNameAndDigest(c);
    }
    if (ZTEqualStringsNoCase(method, VStreamLogin::ProxyAuthenticationMethod)) {
        proxiedLogin = true;
        if (clusterPeerTest == nullptr || !clusterPeerTest(peerAddress)) return &UnknownClusterPeerError;
        // The parameter comes only in answer to this job's challenge, with the cluster's MAC
        // over both: an inline one could be a recording from another connection.
        if (parameter != nullptr && parameterLength != 0) return &SASLParametersError;
        char challenge[100];
        formCRAMKey(challenge, sizeof challenge);
        if (!loginChallenge(challenge, (unsigned int)strlen(challenge))) return &SASLInterruptedError;
        Secret answer;
        answer.assign(inputLine.text(), inputLine.length());
        std::fill(inputLine.text(), inputLine.text() + inputLine.length(), '\0');
        ZTError error = VStreamLogin::checkProxyAnswer(challenge, answer.text);
        if (error != nullptr) {
            log(1, "relayed login from %i refused. %X", peerAddress, error);
            return error;
        }
        VStreamLogin::DecodedLogin d;
        error = VStreamLogin::decodeProxyParameter(answer.get() + VStreamLogin::macHexLength + 1, d);
        c.clientAddress = d.clientAddress;
        c.method = d.method;
        memcpy(c.name, d.name, sizeof c.name);
        memcpy(c.key, d.key, sizeof c.key);
        if (error != nullptr) return error;
        c.password.assign(d.secret, d.secretLength);
        return nullptr;
    }
    return &SASLMethodNotSupportedError;
}

// The session's own writer logs what it sends; relayed bytes must not reach the log, so a
// plain connection is written here. A secured one needs the TLS layer's writer.
bool VStream::sendToClient(const char* bytes, unsigned int count)
{
    backendLeaving.feed(bytes, count);
    if (isSecured()) return writeData(bytes, count, 300);
    ZTError error = ZTWriteToSocket(socket, bytes, count, 300);
    if (error != nullptr) {
        log(3, "write failed. %X", error);
        return false;
    }
    bytesWritten += count;
    writeCount += 1;
    return true;
}

void VStream::RelayLineWatch::feed(const char* bytes, unsigned int count)
{
    if (word == nullptr) return;
    const char* at = bytes;
    const char* const end = bytes + count;
    // Where the current line's bytes in this read begin; those before it are in tail.
    const char* lineFrom = bytes;
    while (at < end && !seen) {
        if (literalLeft > 0) {
            unsigned long long left = (unsigned long long)(end - at);
            unsigned long long skip = literalLeft < left ? literalLeft : left;
            at += skip;
            literalLeft -= skip;
            // The line goes on behind the literal; its "{n}" is behind us.
            lineFrom = at;
            tailLength = 0;
            continue;
        }
        const char* lineEnd = nullptr;
        if (lineStart && !matching) {
            // Only the head is wanted now: copied in one piece, up to the line's end.
            const size_t span = std::min(size_t(end - at), sizeof head - headLength);
            const char* lf = static_cast<const char*>(std::memchr(at, '\n', span));
            const size_t take = lf != nullptr ? size_t(lf - at) : span;
            std::memcpy(head + headLength, at, take);
            headLength += unsigned(take);
            at += take;
            if (headLength == sizeof head) lineStart = false;
            if (lf == nullptr) continue;
        }
        if (lineStart) {
            if (startByte(*at++)) continue;
            if (seen) return;
            lineEnd = at - 1;
        } else {
            // Every relayed byte passes here: the rest of a line is skipped at memchr's pace.
            lineEnd = static_cast<const char*>(std::memchr(at, '\n', size_t(end - at)));
            if (lineEnd == nullptr) break;
        }
        unsigned long long size = 0;
        // Most lines end in no "{n}": that look is the cheaper one, and goes first.
        bool literal = literals && endsInLiteral(lineFrom, lineEnd, size) && !statusLine();
        at = lineEnd + 1;
        lineFrom = at;
        tailLength = 0;
        literalLeft = literal ? size : 0;
        if (literal) {
            // The same line, and so the same head, goes on behind the content.
            lineStart = false;
            continue;
        }
        lineStart = true;
        matching = true;
        matched = 0;
        returnAfterWord = false;
        headLength = 0;
    }
    if (literals && !seen && literalLeft == 0) keepTail(lineFrom, end);
}

bool VStream::RelayLineWatch::startByte(char c)
{
    if (c == '\n') {
        if (matching && word[matched] == '\0') seen = true;
        return false;
    }
    if (headLength < sizeof head) head[headLength++] = c;
    if (matching) {
        if (word[matched] != '\0') {
            if (matched == 0 && c == ' ' && word[0] != ' ') {
            } else if (ZTToLower(c) == ZTToLower(word[matched])) {
                matched++;
                seen = word[matched] == '\0' && c == ' ';
            } else {
                matching = false;
            }
        } else if (c == ' ' && !returnAfterWord) {
            seen = true;
        } else if (c == '\r' && !returnAfterWord) {
            returnAfterWord = true;
        } else {
            matching = false;
        }
    }
    if (!matching && (!literals || headLength == sizeof head)) lineStart = false;
    return true;
}

bool VStream::RelayLineWatch::statusLine() const
{
    // "tag word ..." or "* word ...", the word one of a status response's.
    unsigned int at = 0;
    while (at < headLength && head[at] != ' ') at++;
    if (at == 0 || at >= headLength) return false;
    const unsigned int from = ++at;
    while (at < headLength && head[at] != ' ' && head[at] != '\r') at++;
    if (at >= headLength) return false;
    static const char* const words[] = {"OK", "NO", "BAD", "BYE", "PREAUTH"};
    for (const char* w : words)
        if (EqualStringAndTextNoCase(w, head + from, at - from)) return true;
    return false;
}

void VStream::RelayLineWatch::keepTail(const char* from, const char* end)
{
    const unsigned int room = sizeof tail;
    unsigned int count = unsigned(end - from);
    if (count >= room) {
        memcpy(tail, end - room, room);
        tailLength = room;
        return;
    }
    unsigned int keep = std::min(tailLength, room - count);
    memmove(tail, tail + tailLength - keep, keep);
    memcpy(tail + keep, from, count);
    tailLength = keep + count;
}

bool VStream::RelayLineWatch::endsInLiteral(const char* from, const char* lineEnd,
                                            unsigned long long& size) const
{
    // The line's byte back steps before its end, in this read or in tail; -1 before both.
    const unsigned int here = unsigned(lineEnd - from);
    auto back = [&](unsigned int step) -> int {
        if (step <= here) return (unsigned char)lineEnd[-int(step)];
        step -= here;
        return step <= tailLength ? (unsigned char)tail[tailLength - step] : -1;
    };
    unsigned int step = 1;
    if (back(step) == '\r') step++;
    if (back(step++) != '}') return false;
    // A number of up to 19 digits cannot overflow.
    unsigned int digits = 0;
    auto digit = [](int c) { return c >= '0' && c <= '9'; };
    while (digits < 20 && digit(back(step + digits))) digits++;
    if (digits == 0 || digits > 19 || back(step + digits) != '{') return false;
    size = 0;
    for (unsigned int i = digits; i > 0; i--) size = size * 10 + unsigned(back(step + i - 1) - '0');
    return true;
}

void VStreamLogin::setAccountOpener(const AccountOpener* newOpener)
{
    installedOpener.store(newOpener != nullptr ? newOpener : &noOpener, std::memory_order_release);
}

const VStreamLogin::AccountOpener& VStreamLogin::accountOpener()
{
    return opener();
}

void VStreamLogin::setClusterPeerTest(bool (*test)(unsigned int address))
{
    clusterPeerTest = test;
}

void VStreamLogin::setChallengeLoginTest(bool (*test)())
{
    challengeLoginTest.store(test, std::memory_order_release);
}

void VStreamLogin::setUnreadableAccountTest(bool (*test)(ZTError error))
{
    unreadableAccountTest.store(test, std::memory_order_release);
}

void VStreamLogin::setClusterFailureTest(bool (*test)(ZTError error))
{
    clusterFailureTest.store(test, std::memory_order_release);
}

void VStreamLogin::setRelayAnswerSeconds(int seconds)
{
    if (seconds > 0) relayAnswerLimit.store(seconds, std::memory_order_relaxed);
}

int VStreamLogin::relayAnswerSeconds()
{
    return relayAnswerLimit.load(std::memory_order_relaxed);
}

bool VStreamLogin::isClusterFailure(ZTError error)
{
    bool (*test)(ZTError) = clusterFailureTest.load(std::memory_order_acquire);
    return error != nullptr && test != nullptr && test(error);
}

bool VStreamLogin::isServerFailure(ZTError error)
{
    bool (*unreadable)(ZTError) = unreadableAccountTest.load(std::memory_order_acquire);
    return (unreadable != nullptr && error != nullptr && unreadable(error)) || error == &DirectoryUnreadableError ||
           isClusterFailure(error);
}

bool VStreamLogin::challengeLoginsWork()
{
    bool (*test)() = challengeLoginTest.load(std::memory_order_acquire);
    return test == nullptr || test();
}

const char* const* VStreamLogin::announcedSASLMethods()
{
    return challengeLoginsWork() ? supportedSASLMethods : clearTextSASLMethods;
}

ZTError VStream::checkAccess()
{
    ZTError error = VIPLists::canAccess(peerAddress);
    // An address refused for its failed logins cannot log in: a kind whose clients must is
    // closed to it at once.
    if (error == nullptr && loginPending && VLoginFailures::refused(peerAddress, ZTMonotonicSeconds()))
        error = &AccessDeniedError;
    if (error != nullptr) log(1, "access denied for %i. %X", peerAddress, error);
    return error;
}

void VStream::formFreshCRAMKey(char* buffer, unsigned int size) const
{
    char domain[255];
    GetClusterZoneInfo(&domain);
    unsigned char random[8];
    CRYRandom::fillWithRandomData(random, sizeof random);
    char hex[2 * sizeof random + 1];
    *ZTPutHexBytesIntoBuffer(random, sizeof random, hex) = 0;
    // A long main domain name is cut: the challenge must keep its closing ">".
    snprintf(buffer, size, "<%u.%u.%s@%.60s>", (unsigned int)getJobID(), getStartTime(), hex, domain);
}

void VStream::formCRAMKey(char* buffer, unsigned int size) const
{
    if (jobChallenge[0] == '\0') formFreshCRAMKey(jobChallenge, sizeof jobChallenge);
    snprintf(buffer, size, "%s", jobChallenge);
}

ZTError VStreamLogin::checkProxyAnswer(const char* challenge, const std::string& answer)
{
    if (answer.size() <= macHexLength + 1 || answer[macHexLength] != ' ' ||
        answer.find('\0') != std::string::npos)
        return &SASLParametersError;
    std::string_view parameter(answer.data() + macHexLength + 1, answer.size() - macHexLength - 1);
    if (!VClusterSecret::isSet()) return &ClusterSecretMissingError;
    if (!VClusterSecret::verifyHex({"relayed login", challenge, parameter},
                                   std::string_view(answer.data(), macHexLength)))
        return &ClusterProofError;
    return nullptr;
}

ZTError VStreamLogin::formProxyAnswer(const char* challenge, unsigned int challengeLength,
                                      const char* parameter, std::string& line, bool quoted)
{
    std::string key;
    if (quoted) {
        // A quoted string: its quotes off, its escapes undone.
        std::string_view text(challenge, challengeLength);
        if (text.size() < 2 || text.front() != '"' || text.back() != '"') return &SASLParametersError;
        for (size_t i = 1; i + 1 < text.size(); i++) {
            if (text[i] == '\\' && i + 2 < text.size()) i++;
            key += text[i];
        }
    } else {
        std::vector<char> decoded(Base64DecodedMaxLength(challengeLength) + 1);
        unsigned int n = DecodeBase64(challenge, challengeLength, decoded.data(), unsigned(decoded.size()));
        key.assign(decoded.data(), n);
    }
    if (key.size() < 3 || key.front() != '<' || key.back() != '>') return &SASLParametersError;
    char mac[macHexLength + 1];
    if (!VClusterSecret::signHex({"relayed login", key, parameter}, mac)) return &ClusterSecretMissingError;
    std::string answer = std::string(mac) + " " + parameter;
    if (quoted) {
        // The back-end takes what lies between the line's outer quotes as it is.
        line = "\"" + answer + "\"";
    } else {
        std::vector<char> encoded(Base64EncodedLength(unsigned(answer.size())) + 1);
        unsigned int length = EncodeBase64(answer.data(), unsigned(answer.size()), encoded.data(),
                                           unsigned(encoded.size()));
        line.assign(encoded.data(), length);
        std::fill(encoded.begin(), encoded.end(), '\0');
    }
    std::fill(answer.begin(), answer.end(), '\0');
    return nullptr;
}

namespace {

// What untagged lines ahead of a relayed login's final reply may hold in all.
constexpr std::size_t maxUntaggedBytes = 1048576;

// The final reply into reply; the untagged lines ahead of it into untagged.
ZTError readFinalReply(VClientStream& backend, int timeout, char* reply, unsigned int size,
                       std::string& untagged)
{
    ZBMutableData line;
    for (;;) {
        ZT_TRY(backend.readTextResponse(line, timeout));
        const char* text = reinterpret_cast<const char*>(line.bytes());
        std::size_t length = std::strlen(text);
        if (length < 2 || text[0] != '*' || text[1] != ' ') {
            if (length >= size) return &ResponseLineTooLongError;
            std::memcpy(reply, text, length + 1);
            return nullptr;
        }
        if (untagged.size() + length + 2 > maxUntaggedBytes) return &BackendResponseTooLongError;
        untagged.append(text, length);
        untagged += "\r\n";
    }
}

}  // namespace

ZTError VStreamLogin::sendProxyLogin(VClientStream& backend, const char* command,
                                     const char* continuation, const char* parameter,
                                     int timeout, char* reply, unsigned int size, bool quoted,
                                     std::string* untagged)
{
    std::string line = std::string(command) + "\r\n";
    ZT_TRY(backend.writeData(line.data(), unsigned(line.size()), timeout));
    ZT_TRY(backend.readTextResponse(reply, size, timeout));
    size_t prefix = strlen(continuation);
    if (strncmp(reply, continuation, prefix) != 0) return nullptr;
    std::string answer;
    ZT_TRY(formProxyAnswer(reply + prefix, unsigned(strlen(reply + prefix)), parameter, answer, quoted));
    answer += "\r\n";
    ZTError error = backend.writeData(answer.data(), unsigned(answer.size()), timeout);
    std::fill(answer.begin(), answer.end(), '\0');
    ZT_TRY(error);
    if (untagged != nullptr) return readFinalReply(backend, timeout, reply, size, *untagged);
    return backend.readTextResponse(reply, size, timeout);
}

unsigned int VStreamLogin::formProxyParameter(unsigned int clientAddress, const char* method,
                                              const char* accountName, const char* key,
                                              const char* password, char* buffer,
                                              unsigned int size)
{
    char address[24];
    ZTInetAddressToString(clientAddress, address, sizeof address);
    int n = snprintf(buffer, size, "%s %s %s %s %s", address, method, accountName,
                     key != nullptr && key[0] != 0 ? key : "*", password != nullptr ? password : "");
    return n < 0 || (unsigned int)n >= size ? 0 : (unsigned int)n;
}

std::vector<char> VStreamLogin::proxyParameter(unsigned int clientAddress, const char* method,
                                               const char* accountName, const char* key,
                                               const char* password)
{
    // A cut text would relay a wrong password.
    std::vector<char> buffer(std::strlen(method) + std::strlen(accountName) +
                             (key != nullptr ? std::strlen(key) : 0) +
                             (password != nullptr ? std::strlen(password) : 0) + 32);
    if (formProxyParameter(clientAddress, method, accountName, key, password, buffer.data(),
                           unsigned(buffer.size())) == 0) {
        std::fill(buffer.begin(), buffer.end(), '\0');
        buffer.clear();
    }
    return buffer;
}

VStreamLogin::LoginResult VStream::openAccountOrProxy(int service, const char* method,
                                                      const char* parameter,
                                                      unsigned int parameterLength,
                                                      char (*accountAddress)[255],
                                                      char (*routeAddress)[255],
                                                      const char* password,
                                                      VStreamLogin::ProxyConnect proxyConnect)
{
    using Result = VStreamLogin::LoginResult;
    ZTError error = nullptr;
    long long started = VStreamMonotonicMilliseconds();
    auto failed = [&] {
        releaseGuessPlace();
        return Result{Result::failed, nullptr, error};
    };
    LoginCredentials c;
    const VStreamLogin::AccountOpener& layer = opener();
    c.clientAddress = peerAddress;
    proxiedLogin = false;
    error = readLoginCredentials(method, parameter, parameterLength, password, c);
    if (error == &ClusterProofError || error == &UnknownClusterPeerError) {
        // Counted and held like a guessed password, against the peer that sent it.
        countFailedLogin(peerAddress, nullptr, started);
        return failed();
    }
    if (error != nullptr) return failed();
    // A control byte would end the name early in the look-up (so "user\rx" would open
    // "user") and break the log line; no account name holds one.
    for (const char* p = c.name; *p != 0; p++)
        if ((unsigned char)*p < ' ' || *p == 0x7F) {
            error = layer.badAccountName;
            return failed();
        }
    bool proxied = proxiedLogin;
    // A failed guess, whether the name exists or not: counted, and its reply held for the same
    // time from the attempt's start (a parked wait). A relayed login was counted by the
    // front-end that holds its client.
    auto guessFailed = [&] {
        if (!proxied) countFailedLogin(c.clientAddress, c.name, started);
        return failed();
    };
    if (!proxied && refusedForFailures(c.clientAddress, c.name)) {
        error = &AccessDeniedError;
        return failed();
    }
    unsigned int peer = peerAddress;
    char ownAccountAddress[255] = {};
    if (accountAddress == nullptr) accountAddress = &ownAccountAddress;

    VLoginAccount* account = nullptr;
    for (int tries = 3;;) {
        unsigned int backendAddress = 0;
        status = "opening account";
        account = layer.open(c.name, error, &localAddress, accountAddress, routeAddress,
                                &backendAddress);
        if (account != nullptr) break;
        bool relay = !proxied && error == layer.shouldProxy && backendAddress != 0 &&
                     !VIPLists::isLocalIPAddress(backendAddress) && --tries >= 0;
        if (!relay) {
            if (proxied)
                log(1, "failed to open '%s'. Connection from %i via %i. %X", c.name,
                      c.clientAddress, peer, error);
            else
                log(1, "failed to open '%s'. Connection from %i. %X", c.name, c.clientAddress,
                      error);
            // The server's own failure is no guess: the client is told, not asked for another
            // password, and the address and the name are not charged for it.
            if (VStreamLogin::isServerFailure(error)) return failed();
            // Only a real move (a referral) and a server without accounts say more.
            if (error != layer.hasMoved && error != layer.shouldProxy &&
                error != &VStreamLogin::NoAccountsError)
                error = &LoginIncorrectError;
            return guessFailed();
        }
        backendConnection = ZBRef<VClientStream>::adopt(new VClientStream());
        VClientStream* backend = backendConnection.get();
        tempClientAdded = false;
        bool relayAllowed = false;
        error = proxyConnect != nullptr
                    ? proxyConnect(*this, *backend, *accountAddress, backendAddress, c.method,
                                   c.password.get(), c.key, relayAllowed)
                    : layer.hasMoved;
        if (error == nullptr) {
            bool added = false;
            if (isOutsider(peer) && relayAllowed) {
                added = VIPLists::addTempIP(peer);
                if (added) clientAddress = peer;
            }
            tempClientAdded = added;
            log(2, "'%s' linked from %i%S to %i", *accountAddress, peer,
                  added ? " temp client" : nullptr, backendAddress);
            // The back-end took the password: the name's guesses counted here end.
            forgetFailedLogins(c.name);
            loginPending = false;
            return Result{Result::proxying, nullptr, nullptr};
        }
        backendConnection = nullptr;
        if (error != layer.shouldProxy) {
            log(1, "failed to link '%s' from %i to %i. %X", *accountAddress, peer,
                  backendAddress, error);
            // The back-end's refusal is a failed guess (SMTP's tells it as a wrong password).
            bool refused = error == &VStreamLogin::BackendServerResponseError || error == &LoginIncorrectError;
            return refused ? guessFailed() : failed();
        }
        log(2, "retrying to open '%s': %X", c.name, error);
    }

    const char* extra = c.method == saslClearTextMethod
                            ? (isSecured() ? saslOnSecureChannel : nullptr)
                            : c.key;
    error = account->checkLoginPassword(c.password.get(), c.method, &c.clientAddress, extra);
    // A guess in flight when the budget ran out fails too, the right one included, and looks
    // like any wrong one.
    if (error == nullptr && !proxied && refusedForFailures(c.clientAddress, c.name)) {
        account->close();
        error = &LoginIncorrectError;
        return guessFailed();
    }
    if (error == nullptr) error = account->checkLoginService(service);
    bool added = false;
    if (error == nullptr) {
        tempClientAdded = false;
        if (isOutsider(c.clientAddress)) {
            bool mayRelay = false;
            error = account->checkOutsideLogin(mayRelay);
            if (error == nullptr && mayRelay) {
                added = VIPLists::addTempIP(c.clientAddress);
                if (added) clientAddress = c.clientAddress;
            }
        }
        tempClientAdded = added;
    }
    if (error != nullptr) {
        account->close();
        return guessFailed();
    }
    forgetFailedLogins(c.name);
    if (proxied)
        log(2, "'%s@%s' connected from %i%S via %i", account->loginName(),
              account->loginDomainName(), c.clientAddress, added ? " temp client" : nullptr, peer);
    else
        log(2, "'%s@%s' connected from %i%S", account->loginName(), account->loginDomainName(),
              c.clientAddress, added ? " temp client" : nullptr);
    loginPending = false;
    return Result{Result::opened, account, nullptr};
}

bool VStream::refusedForFailures(unsigned int client, const char* name)
{
    unsigned int now = ZTMonotonicSeconds();
    bool refused = false;
    if (holdsGuessPlace && guessPlaceAddress == client) {
        refused = VLoginFailures::refused(client, now);
    } else {
        releaseGuessPlace();
        refused = !VLoginFailures::claim(client, now);
        holdsGuessPlace = !refused;
        guessPlaceAddress = client;
    }
    if (!refused) return false;
    log(1, "login of '%s' from %i refused: too many failed logins", name != nullptr ? name : "",
        client);
    return true;
}

void VStream::countFailedLogin(unsigned int client, const char* name, long long started)
{
    holdOutput(started + VLoginFailures::failed(client, name, ZTMonotonicSeconds()));
    releaseGuessPlace();
}

void VStream::forgetFailedLogins(const char* name)
{
    VLoginFailures::succeeded(name);
    releaseGuessPlace();
}

void VStream::releaseGuessPlace()
{
    if (!holdsGuessPlace) return;
    holdsGuessPlace = false;
    VLoginFailures::release(guessPlaceAddress);
}

void VStream::closeAccount(VLoginAccount* account)
{
    if (account == nullptr) return;
    status = "closing account";
    log(2, "'%s@%s' disconnected (%i)", account->loginName(), account->loginDomainName(),
          peerAddress);
    account->close();
}

namespace {
// A relayed reply of up to this size goes on in one send: on a bridged or virtual link each
// send costs a pass through the receiving stack, so the count of sends is what the relay costs.
constexpr unsigned int RelayBufferSize = 65536;
// Reads of a side whose last read filled the buffer go on without a poll, at most this many in
// a row before the other side is looked at again.
constexpr int RelayReadsWithoutPoll = 16;
// After the client's half-close, how long the back-end may stay silent before the relay ends
// without the rest of its answer.
constexpr int RelayDrainSeconds = 60;
// How long both sides may stay silent before the relay ends.
constexpr int RelayIdleSeconds = 3600;
// The two-thread relay's receives wake this often to look at the time-outs above.
constexpr int RelaySliceSeconds = 10;

// Threads that carry the back-end's side of a relay are kept for the next relay: a thread
// started and ended per login cost the front-end more than the login's own hand-offs. A
// kept thread waits this long for work, and no more than this many wait at once.
constexpr int RelayHelperIdleSeconds = 60;
constexpr int RelayHelpersKept = 64;

class RelayHelpers {
public:
    // Runs job on a waiting thread or a new one; false when no thread could start.
    bool run(std::function<void()> job)
    {
        std::unique_lock<std::mutex> holder(lock);
        jobs.push_back(std::move(job));
        if (idle >= jobs.size()) {
            holder.unlock();
            wake.notify_one();
            return true;
        }
        try {
            std::thread([this] { serve(); }).detach();
        } catch (const std::system_error&) {
            jobs.pop_back();
            return false;
        }
        return true;
    }

private:
    void serve()
    {
        std::unique_lock<std::mutex> holder(lock);
        for (;;) {
            if (jobs.empty()) {
                if (idle >= RelayHelpersKept) return;
                idle++;
                bool woken = wake.wait_for(holder, std::chrono::seconds(RelayHelperIdleSeconds),
                                           [this] { return !jobs.empty(); });
                idle--;
                if (!woken) return;
                continue;
            }
            std::function<void()> job = std::move(jobs.front());
            jobs.pop_front();
            holder.unlock();
            job();
            job = nullptr;
            holder.lock();
        }
    }

    std::mutex lock;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    size_t idle = 0;
};

// Never destroyed: kept threads may still wait on it while the process exits.
RelayHelpers& relayHelpers()
{
    static RelayHelpers* helpers = new RelayHelpers();
    return *helpers;
}

// The end of a job on a kept thread, which the relay waits for in place of a join.
class RelayHelperDone {
public:
    void finish()
    {
        // Told under the lock, so the waiter cannot return (and this object go) before.
        std::lock_guard<std::mutex> holder(lock);
        done = true;
        ended.notify_one();
    }
    void wait()
    {
        std::unique_lock<std::mutex> holder(lock);
        ended.wait(holder, [this] { return done; });
    }

private:
    std::mutex lock;
    std::condition_variable ended;
    bool done = false;
};

long long relayClock()
{
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The relay with a thread per direction, each asleep in its receive: a relayed command costs
// a receive and a send each way and no poll, each side is woken only by its own input, and
// neither direction waits while the other's peer takes nothing (a client pipelining more than
// the buffers hold, while the back-end answers as much, would stall a single loop in its
// send). The first side to end decides how the relay ends and wakes the other with a shutdown
// of its socket; after the client's end the back-end's answer still goes on, as drainBackend
// lets it. False when no second thread could start (nothing was read then).
// log(level, text, error, count), toClient(bytes, count) -> bool, counted(count),
// readRoom() -> the most client bytes one read may take,
// fromClient(buffer, count, send) -> null, the client's end, or a failure it logged; it hands
// the plain bytes of what was read to send(bytes, count) -> bool, and stops when that fails.
// held: the client's side may already hold input (a record layer's): fromClient(buffer, 0,
// send) passes it on first, once the back-end's answers are being read.
// owed: the client's bytes went to the back-end before the relay began, unanswered yet.
template <class Log, class ToClient, class Counted, class ReadRoom, class FromClient>
bool relayOnTwoThreads(int client, VClientStream& backend, int& clientTimeoutSet, const Log& log,
                       const ToClient& toClient, const Counted& counted, const ReadRoom& readRoom,
                       const FromClient& fromClient, bool held, bool owed, bool& serverEnded)
{
    enum { running, draining, ended };
    std::atomic<int> state{running};
    std::atomic<long long> lastActivity{relayClock()};
    std::atomic<bool> lastFromBackend{false};
    // When the client last sent what the back-end has not answered since; 0 when nothing is
    // owed. A stopped back-end's system still takes the bytes, so only its silence tells.
    std::atomic<long long> owedSince{owed ? relayClock() : 0};
    const int answerLimit = VStreamLogin::relayAnswerSeconds();
    serverEnded = false;
    const int server = backend.getSocket();
    // Claims the end for this side; false when the other side ended first.
    auto claimEnd = [&](int from) {
        int expected = from;
        return state.compare_exchange_strong(expected, ended);
    };
    auto timedOut = [&](int limit) { return relayClock() - lastActivity.load() >= limit; };
    auto fromBackend = [&] {
        std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(RelayBufferSize);
        int timeoutSet = 0;
        for (;;) {
            unsigned int count = 0;
            ZTError error = ZTReadFromSocketSleeping(server, buffer.get(), RelayBufferSize,
                                                     RelaySliceSeconds, &count, &timeoutSet);
            if (state.load() == ended) return;
            bool unanswered = false;
            if (error == &ZTSocketReadingTimeoutError) {
                if (state.load() == draining) {
                    if (timedOut(RelayDrainSeconds)) return;
                    continue;
                }
                long long since = owedSince.load();
                unanswered = since != 0 && relayClock() - since >= answerLimit;
                if (!unanswered && !timedOut(RelayIdleSeconds)) continue;
            }
            if (error != nullptr) {
                if (!claimEnd(running)) return;
                // A time-out counts against the side that spoke last, or that owes an answer.
                bool serverSide = error != &ZTSocketReadingTimeoutError || unanswered ||
                                  lastFromBackend.load();
                if (serverSide) serverEnded = true;
                if (error == &ZTSocketReadingEndError)
                    log(4, "server has closed the connection", nullptr, 0);
                else if (unanswered) log(3, "no answer from the back-end in %d seconds", nullptr, answerLimit);
                else if (serverSide) log(3, "server communication error: %X", error, 0);
                else log(3, "client communication error: %X", error, 0);
                ::shutdown(client, SHUT_RD);
                return;
            }
            lastActivity = relayClock();
            lastFromBackend = true;
            owedSince = 0;
            log(5, "SRV(%d)", nullptr, int(count));
            if (!toClient(buffer.get(), count)) {
                if (claimEnd(running)) ::shutdown(client, SHUT_RD);
                else state = ended;
                return;
            }
        }
    };
    RelayHelperDone helper;
    if (!relayHelpers().run([&] {
            fromBackend();
            helper.finish();
        }))
        return false;
    std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(RelayBufferSize);
    auto clientEnded = [&] {
        int expected = running;
        if (!state.compare_exchange_strong(expected, draining)) return;
        log(4, "client has closed the connection", nullptr, 0);
        lastActivity = relayClock();
        // The back-end reads the end too; what it still answers, to what came before, goes on.
        ZTShutdownSocketOutput(server);
    };
    bool sendFailed = false;
    auto send = [&](const char* bytes, unsigned int count) {
        counted(count);
        log(5, "inp(%d)", nullptr, int(count));
        // Owed from before the write: an answer can only come after it.
        owedSince = relayClock();
        ZTError sent = ZTWriteToSocket(server, bytes, count, 300);
        if (sent == nullptr) return true;
        if (claimEnd(running)) {
            log(3, "failed to send data to back-end. %X", sent, 0);
            serverEnded = true;
            ::shutdown(server, SHUT_RDWR);
        }
        sendFailed = true;
        return false;
    };
    VStreamDispatch::PeerWait wait;
    for (;;) {
        unsigned int count = 0;
        ZTError error = nullptr;
        if (!held)
            error = ZTReadFromSocketSleeping(client, buffer.get(), readRoom(), RelaySliceSeconds,
                                             &count, &clientTimeoutSet);
        held = false;
        if (state.load() != running) break;
        if (error == &ZTSocketReadingTimeoutError && !timedOut(RelayIdleSeconds)) continue;
        if (error == &ZTSocketReadingEndError) {
            clientEnded();
            break;
        }
        if (error != nullptr) {
            if (!claimEnd(running)) break;
            bool serverSide = error == &ZTSocketReadingTimeoutError && lastFromBackend.load();
            if (serverSide) serverEnded = true;
            log(3, serverSide ? "server communication error: %X" : "client communication error: %X",
                error, 0);
            ::shutdown(server, SHUT_RDWR);
            break;
        }
        lastActivity = relayClock();
        lastFromBackend = false;
        ZTError passed = fromClient(buffer.get(), count, send);
        if (sendFailed) break;
        if (passed == &ZTSocketReadingEndError) {
            clientEnded();
            break;
        }
        if (passed != nullptr) {
            if (claimEnd(running)) ::shutdown(server, SHUT_RDWR);
            break;
        }
    }
    helper.wait();
    if (serverEnded) backend.closeConnection();
    return true;
}
} // namespace

void VStream::drainBackend(VClientStream& backend, char* buffer, unsigned int size)
{
    // The back-end reads the end too; what it still answers, to what came before, goes on.
    ZTShutdownSocketOutput(backend.getSocket());
    for (;;) {
        unsigned int count = 0;
        if (ZTReadFromSocket(backend.getSocket(), buffer, size, RelayDrainSeconds, &count) !=
            nullptr)
            return;
        log(5, "SRV(%d)", count);
        if (!sendToClient(buffer, count)) return;
    }
}

bool VStream::relayBothWays(VClientStream& backend, bool owed, bool& backendEnded)
{
    auto logLine = [this](int level, const char* text, ZTError error, int count) {
        if (error != nullptr) log(level, text, error);
        else log(level, text, count);
    };
    auto counted = [this](unsigned int count) {
        bytesRead += count;
        readCount += 1;
    };
    if (!isSecured()) {
        auto client = [this](const char* bytes, unsigned int count) {
            return sendToClient(bytes, count);
        };
        auto room = [] { return RelayBufferSize; };
        auto plain = [this](char* bytes, unsigned int count, const auto& send) {
            clientLeaving.feed(bytes, count);
            (void)send(bytes, count);
            return ZTError(nullptr);
        };
        return relayOnTwoThreads(socket, backend, receiveTimeoutSet, logLine, client, counted, room,
                                 plain, false, owed, backendEnded);
    }
    // The record layer's two halves share its buffers: one thread at a time uses it. The
    // back-end's side holds it through a send to a slow client, which delays only the
    // decoding of the client's own records.
    std::mutex recordLayer;
    auto client = [&](const char* bytes, unsigned int count) {
        std::lock_guard<std::mutex> holder(recordLayer);
        return sendToClient(bytes, count);
    };
    auto room = [&] {
        std::lock_guard<std::mutex> holder(recordLayer);
        return secureReadSize(RelayBufferSize);
    };
    // Raw bytes into the record layer; each plain piece goes on without holding it, as the
    // back-end may take them only once its answers have gone on to the client.
    auto records = [&](char* bytes, unsigned int count, const auto& send) {
        std::unique_lock<std::mutex> holder(recordLayer);
        for (;;) {
            ZTError tls = rereadSecureData(bytes, RelayBufferSize, count);
            if (tls == &ZTSocketReadingEndError) return tls;
            if (tls != nullptr) {
                log(3, "failed to reread secure data. %X", tls);
                return tls;
            }
            if (count == 0) return ZTError(nullptr);
            holder.unlock();
            clientLeaving.feed(bytes, count);
            if (!send(bytes, count)) return ZTError(nullptr);
            holder.lock();
            count = 0;
        }
    };
    // Passing on what the record layer holds reads on from the socket while more is there at
    // once: a client that goes on pipelining keeps it busy, so the back-end's side must run.
    return relayOnTwoThreads(socket, backend, receiveTimeoutSet, logLine, client, counted, room,
                             records, true, owed, backendEnded);
}

bool VStream::doProxyJob(const char* clientFarewell, const char* backendFarewell,
                         bool backendLiterals)
{
    VClientStream* backend = backendConnection.get();
    if (backend == nullptr) return false;
    clientLeaving = RelayLineWatch{clientFarewell};
    backendLeaving = RelayLineWatch{backendFarewell, backendLiterals};
    bool backendEnded = false;
    auto untold = [&] { return backendEnded && !clientLeaving.seen && !backendLeaving.seen; };
    // What the client sent behind its login goes first.
    bool owed = false;
    if (inputPosition < inputFill) {
        owed = true;
        clientLeaving.feed(inputBuffer + inputPosition, inputFill - inputPosition);
        (void)ZTWriteToSocket(backend->getSocket(), inputBuffer + inputPosition,
                              inputFill - inputPosition, 60);
        inputPosition = inputFill;
    }
    std::unique_ptr<char[]> relayBuffer = std::make_unique_for_overwrite<char[]>(RelayBufferSize);
    char* buffer = relayBuffer.get();
    unsigned int size = RelayBufferSize;
    // When the client last sent what the back-end has not answered since; 0 when nothing is owed.
    long long owedSince = owed ? relayClock() : 0;
    const int answerLimit = VStreamLogin::relayAnswerSeconds();
    // Client bytes on to the back-end. A secured client's raw bytes go into the record layer
    // first, and whatever plain bytes its records give go on, until it holds no whole record.
    // False when the relay ends: on a failure, or on the client's end, which the record layer
    // may meet reading on, and which goes on to the back-end as a bare one does.
    auto toBackend = [&](unsigned int count) {
        for (;;) {
            if (isSecured()) {
                ZTError tls = rereadSecureData(buffer, size, count);
                if (tls == &ZTSocketReadingEndError) {
                    log(4, "client has closed the connection");
                    drainBackend(*backend, buffer, size);
                    return false;
                }
                if (tls != nullptr) {
                    log(3, "failed to reread secure data. %X", tls);
                    return false;
                }
            }
            if (count == 0) return true;
            bytesRead += count;
            readCount += 1;
            log(5, "inp(%d)", count);
            clientLeaving.feed(buffer, count);
            owedSince = relayClock();
            ZTError sent = ZTWriteToSocket(backend->getSocket(), buffer, count, 300);
            if (sent != nullptr) {
                log(3, "failed to send data to back-end. %X", sent);
                backendEnded = true;
                return false;
            }
            if (!isSecured()) return true;
            count = 0;
        }
    };
    // The two-thread relay passes on first what the record layer still holds (records the
    // login did not read, or the rest of one); when it cannot start, nothing was read yet.
    if (relayBothWays(*backend, owed, backendEnded)) return untold();
    if (!toBackend(0)) return untold();
    // The relayed bytes carry passwords: only their counts are logged.
    bool lastFromBackend = false;
    // Reads in a row from the side that filled the buffer, without a poll; 0: poll both.
    int readsWithoutPoll = 0;
    ZTError error = nullptr;
    for (;;) {
        unsigned int count = 0;
        bool fromBackend = false;
        // A secured client's read is bounded by the room of the record layer it goes into.
        unsigned int readSize = secureReadSize(size);
        if (readsWithoutPoll > 0) {
            // A full buffer leaves more behind it, most likely: read on at once.
            fromBackend = lastFromBackend;
            error = ZTReadFromSocket(fromBackend ? backend->getSocket() : socket, buffer, readSize, 0,
                                     &count);
            if (error == &ZTSocketReadingTimeoutError) {
                readsWithoutPoll = 0;
                continue;
            }
        } else {
            VStreamDispatch::PeerWait wait;
            int limit = RelayIdleSeconds;
            if (owedSince != 0)
                limit = int(std::max(1LL, answerLimit - (relayClock() - owedSince)));
            error = ZTReadFromAnySocket(socket, backend->getSocket(), buffer, readSize, limit, &count,
                                        &fromBackend);
        }
        if (error == &ZTSocketReadingEndError && !fromBackend) {
            log(4, "client has closed the connection");
            drainBackend(*backend, buffer, size);
            return false;
        }
        if (error == &ZTSocketReadingTimeoutError && owedSince != 0) {
            if (relayClock() - owedSince < answerLimit) continue;
            log(3, "no answer from the back-end in %d seconds", answerLimit);
            backend->closeConnection();
            backendEnded = true;
            return untold();
        }
        if (error != nullptr) {
            // A time-out counts against the side that spoke last.
            if (error == &ZTSocketReadingTimeoutError) fromBackend = lastFromBackend;
            lastFromBackend = fromBackend;
            break;
        }
        readsWithoutPoll =
            count == readSize && readsWithoutPoll < RelayReadsWithoutPoll ? readsWithoutPoll + 1 : 0;
        lastFromBackend = fromBackend;
        if (fromBackend) {
            owedSince = 0;
            log(5, "SRV(%d)", count);
            if (!sendToClient(buffer, count)) return false;
            continue;
        }
        if (!toBackend(count)) return untold();
    }
    bool ended = error == &ZTSocketReadingEndError;
    if (!lastFromBackend) {
        if (ended) log(4, "client has closed the connection");
        else log(3, "client communication error: %X", error);
    } else {
        if (ended) log(4, "server has closed the connection");
        else log(3, "server communication error: %X", error);
        backend->closeConnection();
        backendEnded = true;
    }
    return untold();
}
