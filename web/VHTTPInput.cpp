// The HTTP session: reading one request, preparing the site's call, and the monitor's copies.

// system
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <sys/socket.h>

// foundation
#include "foundation/ZTSockets.h"
#include "foundation/ZTStringConv.h"
#include "foundation/ZTTime.h"

// kernel
#include "kernel/Server.h"
#include "kernel/VClusterSecret.h"
#include "kernel/VStreamDispatch.h"

// queue
#include "queue/VTempFile.h"

// domains
#include "domains/VDomain.h"
#include "domains/VDomainWebFiles.h"

// this folder
#include "web/VHTTPInput.h"

// Carries one HTTP session from raw bytes to the site's call. serveRequests loops: receiveRequest
// gathers the head in input, parses it into head and spools the body to a temporary file;
// retrieveData then resets the response and calls retrieveFromSite; prepareNextRequest drops what
// was used. Input that cannot be accepted goes through refuse, which sends a short error page, and
// the connection ends after it. Bytes behind the head stay in input from bodyStart on, so readBody
// and the next kept request depend on that pair staying in step.
std::atomic<int> VHTTPInput::headSeconds{30};
std::atomic<int> VHTTPInput::keptSeconds{2};
std::atomic<int> VHTTPInput::backendAdminPort{8010};
std::atomic<int> VHTTPInput::backendUserPort{8100};
const char VHTTPInput::cgiUserName[] = "nobody";

// constinit has these ready before any static initializer runs. An error travels as the address of
// its constant and is compared by that address, so each must stay a single object.
constinit const ZTConstantString VHTTPInput::AuthorizationMethodError{
    "Unknown HTTP Authorization Method"};
constinit const ZTConstantString VHTTPInput::IllegalCGINameError{"illegal cgi program name"};
constinit const ZTConstantString VHTTPInput::CGITimedOutError{"cgi processing timed-out"};
constinit const ZTConstantString VHTTPInput::CGIUserError{"cgi programs do not run as root"};
constinit const ZTConstantString VHTTPInput::CGIOutputTooLargeError{"cgi output is too large"};
constinit const ZTConstantString VHTTPInput::ShortBodyError{
    "request body is shorter than its Content-Length"};
constinit const ZTConstantString VHTTPInput::PathTooLongError{"request path is too long"};

namespace {

// Both are atomic because session threads read them while serving. Null is a valid state: no
// address is a member, and there are no extra content types or CGI interpreters.
std::atomic<bool (*)(unsigned int)> clusterMemberTest{nullptr};
std::atomic<const VHTTPInput::SiteTables*> siteTables{nullptr};

constexpr unsigned int readPiece = 65536;

}  // namespace

VHTTPInput::VHTTPInput() = default;

VHTTPInput::~VHTTPInput() = default;

void VHTTPInput::setClusterMemberTest(bool (*test)(unsigned int)) { clusterMemberTest = test; }

bool VHTTPInput::isClusterMember(unsigned int address)
{
    // Loaded once, so the pointer tested is the pointer called even if the hook is replaced in
    // between.
    bool (*test)(unsigned int) = clusterMemberTest.load();
    return test != nullptr && test(address);
}

// The label, the order of the four parts and their exact text must match what checkRelayProof
// verifies. An empty result reads as "no proof" in relayProven and attributedClient.
std::string VHTTPInput::relayProof(const std::string& requestLine, unsigned int client, unsigned int now)
{
    std::string time = std::to_string(now);
    std::string address = dottedAddress(client);
    char mac[VClusterSecret::macHexLength + 1];
    if (!VClusterSecret::signHex({"relayed request", requestLine, time, address}, mac)) return {};
    return time + " " + address + " " + mac;
}

// The cheap checks of form and age come before the MAC. The address is written to client only when
// everything has passed, so a failed check leaves the caller's value alone.
bool VHTTPInput::checkRelayProof(const std::string& requestLine, const std::string& proof,
                                 unsigned int now, unsigned int* client)
{
    size_t blank = proof.find(' ');
    // Ten digits hold the largest 32-bit time, 4294967295, and keep the sum below far from
    // overflowing.
    if (blank == 0 || blank == std::string::npos || blank > 10) return false;
    unsigned long long time = 0;
    for (size_t i = 0; i < blank; i++) {
        if (proof[i] < '0' || proof[i] > '9') return false;
        time = time * 10 + unsigned(proof[i] - '0');
    }
    // Subtracts the smaller from the larger, since unsigned values would wrap. A time of 1000
    // checked at 1030 is 30 seconds off and passes; at 1061 it is 61 off and fails, whichever
    // clock is ahead.
    unsigned long long distance = time > now ? time - now : now - time;
    if (distance > relayProofSeconds) return false;
    size_t second = proof.find(' ', blank + 1);
    // 15 characters is the longest dotted address: four numbers of three digits and three dots.
    if (second == std::string::npos || second - blank - 1 > 15) return false;
    std::string address = proof.substr(blank + 1, second - blank - 1);
    in_addr parsed{};
    // Writing the parsed address out again and comparing admits only the one spelling relayProof
    // produces. inet_pton gives network order; ntohl turns it into the host order dottedAddress
    // expects.
    if (inet_pton(AF_INET, address.c_str(), &parsed) != 1 || dottedAddress(ntohl(parsed.s_addr)) != address)
        return false;
    // Verifies the time as the text received, not as the number parsed from it, so the signed
    // bytes are compared as they were sent.
    if (!VClusterSecret::verifyHex({"relayed request", requestLine, proof.substr(0, blank), address},
                                   std::string_view(proof).substr(second + 1)))
        return false;
    if (client != nullptr) *client = ntohl(parsed.s_addr);
    return true;
}

// Asks for the same address that passwordGuessFailed counts against; the two must agree, or
// failures would be booked on one address and looked up on another.
bool VHTTPInput::passwordGuessRefused(const char* name)
{
    return refusedForFailures(attributedClient(), name);
}

// Monotonic time, so setting the system clock does not shift the start of a guess.
long long VHTTPInput::guessStarted() const { return VStreamMonotonicMilliseconds(); }

void VHTTPInput::passwordGuessFailed(const char* name, long long started)
{
    countFailedLogin(attributedClient(), name, started);
}

// The signed request line is the method, one blank and the URL, without the HTTP version; the
// relaying member has to sign exactly that. Membership is tested first, so another peer's proof is
// not even parsed.
bool VHTTPInput::relayProven() const
{
    if (head.clusterProof.empty() || !isClusterMember(getRemoteAddress())) return false;
    return checkRelayProof(std::string(getMethodName()) + " " + head.url, head.clusterProof,
                           ZTGMTNonExactTime());
}

// Falls back to the peer's address whenever the proof is absent, comes from a non-member or does
// not check out. Logins relayed by a member thus count against the client it names, not against
// the member.
unsigned int VHTTPInput::attributedClient() const
{
    unsigned int client = getRemoteAddress();
    if (head.clusterProof.empty() || !isClusterMember(client)) return client;
    unsigned int named = 0;
    if (!checkRelayProof(std::string(getMethodName()) + " " + head.url, head.clusterProof,
                         ZTGMTNonExactTime(), &named))
        return client;
    return named;
}

namespace {

// Calls take(name, value) for each "name=value" of the joined Cookie lines until it says stop.
template <typename Take>
void WalkCookies(const std::string& all, Take take)
{
    // For "a=1; b=2" the first pass ends at 3 and gives "a" and "1"; the next skips the ";" and
    // the blank and gives "b" and "2". The skipping is also what moves the walk past the ";" where
    // the last piece ended.
    for (size_t at = 0; at < all.size();) {
        while (at < all.size() && (all[at] == ' ' || all[at] == ';')) at++;
        size_t end = all.find(';', at);
        if (end == std::string::npos) end = all.size();
        size_t equals = all.find('=', at);
        // The "=" must lie before the end of this piece. Otherwise "x; b=2" would give a cookie
        // named "x; b"; as it is, a piece without "=" is passed over.
        if (equals != std::string::npos && equals < end) {
            // Cuts trailing blanks from the value, stopping just behind the "=", so an empty value
            // gets length 0 and the subtraction below cannot wrap.
            size_t stop = end;
            while (stop > equals + 1 && all[stop - 1] == ' ') stop--;
            if (!take(std::string_view(all).substr(at, equals - at),
                      std::string_view(all).substr(equals + 1, stop - equals - 1)))
                return;
        }
        at = end;
    }
}

}  // namespace

// With several cookies of one name the first wins. When none matches the buffer is left untouched,
// so callers must look at the result before reading it.
bool VHTTPInput::getCookie(const char* name, char* buffer, unsigned int size) const
{
    if (name == nullptr || size == 0) return false;
    bool found = false;
    WalkCookies(head.cookies, [&](std::string_view key, std::string_view value) {
        if (key != name) return true;
        size_t length = std::min<size_t>(value.size(), size - 1);
        std::memcpy(buffer, value.data(), length);
        buffer[length] = 0;
        found = true;
        return false;
    });
    return found;
}

// Gives the text after each "=" without the names, as copies that outlive the request head. A key
// shorter than the prefix simply compares unequal.
std::vector<std::string> VHTTPInput::getCookiesByPrefix(const char* prefix) const
{
    std::vector<std::string> values;
    WalkCookies(head.cookies, [&](std::string_view key, std::string_view value) {
        if (key.substr(0, std::strlen(prefix)) == prefix) values.emplace_back(value);
        return true;
    });
    return values;
}

// Keeps the pointer, not a copy: the tables must live as long as sessions may run.
void VHTTPInput::setSiteTables(const SiteTables* tables) { siteTables = tables; }

bool VHTTPInput::interpreterFor(const char* suffix, char (*program)[256])
{
    const SiteTables* tables = siteTables.load();
    if (tables == nullptr || tables->interpreterFor == nullptr || !tables->interpreterFor(suffix, program))
        return false;
    // Only an absolute path counts as an interpreter. The caller's buffer may hold the table's
    // text even when the answer is false.
    return (*program)[0] == '/';
}

// Shared by cleanup and prepareNextRequest, so response state added here is reset both for a
// closed connection and between two requests of a kept one.
void VHTTPInput::dropRequestState()
{
    longResponse.reset();
    page = nullptr;
    storedBody.reset();
    extraFields.clear();
    expansion = VPrefixCaller::Found();
    expansionPath.clear();
}

void VHTTPInput::cleanup()
{
    dropRequestState();
    clean();
    head = VHTTPRequestHead();
    // The Host's route stays for the next connection this object serves: it holds for the
    // same second, table and domains whichever connection asks.
    input.clear();
    // clear alone would keep the capacity, and an idle session object would hold on to the memory
    // of its largest request.
    input.shrink_to_fit();
    {
        // The monitor's thread may be copying these strings at this moment.
        ZBLockHolder holder(shownLock);
        shownUser.clear();
        shownPath.clear();
    }
    VStream::cleanup();
}

// A null or empty name clears the user. Longer names are cut to 254 bytes, which leaves room for
// the closing zero.
void VHTTPInput::setUserName(const char* name)
{
    size_t n = name != nullptr ? strnlen(name, sizeof userName - 1) : 0;
    // The shown name follows userName, so a session that has none has nothing to clear.
    if (n == 0 && userName[0] == 0) return;
    if (n > 0) std::memcpy(userName, name, n);
    userName[n] = 0;
    ZBLockHolder holder(shownLock);
    shownUser.assign(userName, n);
}

namespace {

// The monitor's copy, cut to its buffer, taken under the lock the session writes it under.
void copyShown(ZBLock& lock, const std::string& shown, char* buffer, unsigned int size)
{
    // Without this, size - 1 would wrap for an empty buffer and the copy would run past it.
    if (size == 0) return;
    ZBLockHolder holder(lock);
    size_t n = std::min<size_t>(shown.size(), size - 1);
    std::memcpy(buffer, shown.data(), n);
    buffer[n] = 0;
}

}  // namespace

void VHTTPInput::copyShownUser(char* buffer, unsigned int size) const
{
    copyShown(shownLock, shownUser, buffer, size);
}

void VHTTPInput::copyShownPath(char* buffer, unsigned int size) const
{
    copyShown(shownLock, shownPath, buffer, size);
}

// Takes the address in host order, highest byte first: 0x01020304 gives the numbers 1, 2, 3 and 4
// joined by dots.
std::string VHTTPInput::dottedAddress(unsigned int address)
{
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 255) + "." +
           std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

std::string VHTTPInput::maskedRequest(const char* path, const char* query, bool hasQuery)
{
    std::string shown = path != nullptr ? path : "";
    // A WebUser session's ID is a credential: "/Session/<n>-<token>" keeps only the realm. The
    // ID ends at a blank too, for a whole request line.
    for (size_t at = 0; (at = shown.find('/', at)) != std::string::npos; at++) {
        // The match ignores case and may begin at any slash. The walk goes on behind it, so a
        // second such part of the path is masked too.
        if (strncasecmp(shown.c_str() + at, "/Session/", 9) != 0) continue;
        size_t start = at + 9;
        size_t end = shown.find_first_of("/ \t", start);
        shown.replace(start, (end == std::string::npos ? shown.size() : end) - start, "***");
    }
    // hasQuery is separate from the text, so a request ending in a bare "?" is still shown with
    // it.
    if (hasQuery) {
        shown += '?';
        const char* p = query != nullptr ? query : "";
        while (*p != 0) {
            const char* amp = std::strchr(p, '&');
            size_t n = amp != nullptr ? size_t(amp - p) : std::strlen(p);
            // Searches only this parameter's n bytes. In "a&b=1" the "=" belongs to "b", and "a"
            // must not claim it.
            const char* equals = static_cast<const char*>(std::memchr(p, '=', n));
            shown.append(p, equals != nullptr ? size_t(equals - p) : n);
            if (equals != nullptr) shown += "=***";
            p += n;
            if (*p == '&') shown += *p++;
        }
    }
    return shown;
}

void VHTTPInput::showPath()
{
    // Masked before both uses, so neither the log nor the monitor gets the raw path. The log line
    // must come before the move below, which empties shown.
    std::string shown = maskedRequest(head.path.c_str(), head.query.c_str(), head.hasQuery);
    log(4, "Request for %s", shown.c_str());
    ZBLockHolder holder(shownLock);
    shownPath = std::move(shown);
}

// --- Reading ------------------------------------------------------------------------------

void VHTTPInput::processInput()
{
    serveRequests(false);
}

void VHTTPInput::serveRequests(bool kept)
{
    for (;; kept = true) {
        // Clears the previous request's user, so the next one on the same connection starts with
        // none, on the monitor and in its pages.
        setUserName(nullptr);
        extraFields.clear();
        status = "receiving a request";
        // On false the answer has already been sent, or the connection is meant to end silently;
        // nothing is left to do here.
        if (!receiveRequest(kept)) return;
        showPath();
        status = "composing a page";
        // Cleared for every request, so the connection goes on only if this answer sets
        // keepConnection again.
        keepable = keepConnection = false;
        if (!retrieveData() || !keepConnection || aborted) return;
        prepareNextRequest();
        // Nothing of the next request yet, and many connections: this one waits without a
        // thread, as long as the plain read would have. A few keep their own threads.
        if (input.empty() && !secureActive && !loginPending && !holdsOutput() && socket >= 0 &&
            dispatcher != nullptr && dispatcher->sharesLoops()) {
            status = "receiving a request";
            // resumeInput carries on from here when something arrives, so this call returns at
            // once and gives up its thread.
            awaitCommand(keptSeconds.load(), false);
            return;
        }
    }
}

void VHTTPInput::resumeInput(Resume reason)
{
    // Silent or gone before a next request: the connection ends quietly, as it always did.
    if (reason == Resume::timedOut || reason == Resume::aborted) return;
    // Nothing to read yet: waits again, with the full keptSeconds.
    if (reason == Resume::woken) {
        awaitCommand(keptSeconds.load(), false);
        return;
    }
    // The wait left its bytes in the stream's own buffer. They move to input, where readHead looks
    // first, and the positions are reset so they are not delivered twice. serveRequests must then
    // be told the connection is kept, or receiveRequest would clear them.
    input.append(inputBuffer + inputPosition, inputFill - inputPosition);
    inputPosition = inputFill = 0;
    serveRequests(true);
}

// With a head of 200 bytes and 350 in input, 150 remain as the start of the next request;
// serveRequests then finds input not empty and reads on without parking.
void VHTTPInput::prepareNextRequest()
{
    // A login of the request that ended neither failed nor succeeded gives its place back.
    releaseGuessPlace();
    // A kept request had no body: what follows its head is the next request.
    input.erase(0, bodyStart);
    bodyStart = 0;
    dropRequestState();
    // The request's parameters and head are reset by the reading of the next one.
}

// True only when the head, the query and the whole body are in. Before returning false it has
// either sent a refusal or decided to end without one.
bool VHTTPInput::receiveRequest(bool kept)
{
    clean();
    head = VHTTPRequestHead();
    if (!kept) input.clear();
    bodyStart = 0;
    inputLeft = false;
    ZTError error = nullptr;
    if (!readHead(error, kept)) {
        // A kept connection that ends or stays silent before a next request ends quietly.
        if (kept && input.empty() && head.refusal.code == 0) return false;
        if (head.refusal.code != 0) {
            if (head.refusal.error == &VHTTPRequestHead::UnsupportedMethodError) {
                size_t word = input.find_first_of(" \t\r\n");
                log(1, "Unsupported method: %p", unsigned(std::min<size_t>(word, 20)), input.data());
            } else if (head.refusal.error == &VHTTPRequestHead::BodyTooLargeError) {
                log(1, "request message body length too long: %s", "over 16777216");
            }
            // The rest of a refused request may still be on its way, so refuse has to linger for
            // the client to see the answer.
            inputLeft = true;
            refuse(head.refusal.code, head.refusal.reason, head.refusal.error);
        } else if (error != nullptr) {
            // Silent past the deadline, or gone: cut without an answer.
            log(3, "request not received: %X", error);
        }
        return false;
    }
    if (head.hasQuery) {
        if (ZTError bad = setURLParams(head.query.data(), unsigned(head.query.size()))) {
            // The body has not been read at this point, so input is left over only if the head
            // announces one.
            inputLeft = head.hasBody();
            refuse(bad);
            return false;
        }
    }
    // A 1.1 client that asked waits for this before it sends the body (RFC 9110 10.1.1); a 1.0
    // one may not be sent an interim answer.
    if (head.expectsContinue && head.atLeast11 && head.bodyLength() > (long long)(input.size() - bodyStart)) {
        // Not sent when the whole body already arrived behind the head. sizeof counts the closing
        // zero, which must not go out.
        static const char goAhead[] = "HTTP/1.0 100 Continue\r\n\r\n";
        if (!writeData(goAhead, sizeof goAhead - 1, writeSeconds)) return false;
    }
    // A false without an error means readBody has already refused the request itself; refusing
    // again would send a second answer.
    if (head.hasBody() && !readBody(error)) {
        if (error != nullptr) refuse(error);
        return false;
    }
    return true;
}

// False comes with head.refusal set when the head itself is at fault, or with error when reading
// failed; receiveRequest tells the cases apart by that.
bool VHTTPInput::readHead(ZTError& error, bool kept)
{
    long long now = VStreamMonotonicMilliseconds();
    // Both deadlines count from the call. With 30 and 2 seconds, a silent kept connection ends
    // after 2, but once a byte has come the limit is 30 from the same start, so a slow trickle
    // cannot extend it.
    long long deadline = now + headSeconds.load() * 1000LL;
    // The wait for a kept connection's next request; its head, once begun, has the whole time.
    long long idleDeadline = kept && input.empty() ? now + keptSeconds.load() * 1000LL : deadline;
    char piece[4096];
    for (;;) {
        unsigned int end = 0;
        if (!head.findEnd(input.data(), unsigned(input.size()), end)) return false;
        if (end != 0) {
            bodyStart = end;
            if (!head.parse(input.data(), end)) return false;
            // Lines of the head for the trace; the values of credentials are never shown.
            if (module != nullptr && module->getLogLevel() >= 5 && !isSecured()) {
                // Each line ends at its LF or at the end of the head. A colon counts only if it
                // lies before that, so a line without one does not borrow the next line's.
                for (size_t at = 0; at < end;) {
                    size_t lf = input.find('\n', at);
                    size_t stop = lf == std::string::npos || lf > end ? end : lf;
                    size_t colon = input.find(':', at);
                    unsigned int shown = unsigned(stop - at);
                    if (colon != std::string::npos && colon < stop &&
                        VHTTPRequestHead::isSecretHeader(input.data() + at, unsigned(colon - at)))
                        shown = unsigned(colon - at + 1);
                    // The request line is handled before the header tests, since its URL may
                    // contain a colon. Without a "?" find gives npos, the largest value, and the
                    // minimum is the line's end.
                    if (at == 0 && stop > at) {
                        // The request line without its query and with no session ID.
                        std::string line = maskedRequest(
                            input.substr(0, std::min(stop, input.find('?'))).c_str(), nullptr, false);
                        log(5, "inp: %p", unsigned(line.size()), line.data());
                    } else if (colon != std::string::npos && colon < stop &&
                               VHTTPRequestHead::isRefererHeader(input.data() + at, unsigned(colon - at))) {
                        // The page it names is masked as a request line is.
                        std::string value = input.substr(colon + 1, stop - colon - 1);
                        size_t mark = value.find('?');
                        std::string line = input.substr(at, colon - at + 1) +
                                           maskedRequest(value.substr(0, mark).c_str(),
                                                         mark != std::string::npos ? value.c_str() + mark + 1 : nullptr,
                                                         mark != std::string::npos);
                        log(5, "inp: %p", unsigned(line.size()), line.data());
                    } else if (stop > at) {
                        log(5, "inp: %p", shown, input.data() + at);
                    }
                    at = stop + 1;
                }
            }
            return true;
        }
        long long left = (input.empty() ? std::min(idleDeadline, deadline) : deadline) -
                         VStreamMonotonicMilliseconds();
        if (left <= 0) {
            error = &ZTSocketReadingTimeoutError;
            return false;
        }
        unsigned int count = 0;
        // Rounds up, so a last millisecond gives a wait of 1 second and not 0; a read may thus end
        // slightly past the deadline.
        int seconds = int((left + 999) / 1000);
        // Between kept requests the client is rarely quicker than the answer it reads.
        error = kept && input.empty() ? waitingRead(piece, sizeof piece, seconds, count)
                                      : lowLevelRead(piece, sizeof piece, seconds, count);
        if (error != nullptr) return false;
        input.append(piece, count);
    }
}

// The file gets a few fields, an empty line and the body, and setBody parses it from offset, where
// the body begins. Errors in error are answered by receiveRequest; storage failures are answered
// here and leave error null.
bool VHTTPInput::readBody(ZTError& error)
{
    unsigned long long length = (unsigned long long)head.bodyLength();
    VTempFileHolder file = VTempFile::getFreshForSession();
    if (!file) {
        error = &VTempFile::CannotCreateTempFileError;
        inputLeft = true;
        return false;
    }
    // The fields the form reader needs in front of the body; nothing else of the head (no
    // credential) goes into the file.
    std::string fields;
    if (head.hasContentType) fields += "Content-Type: " + head.contentType + "\r\n";
    fields += "Content-Length: " + std::to_string(length) + "\r\n\r\n";
    auto fail = [&](ZTError failure) {
        file = nullptr;
        error = failure;
        return false;
    };
    // Counts body bytes only, not the fields in front. failStoring compares it with length to see
    // whether part of the body is still unread.
    unsigned long long stored = 0;
    // A body the file cannot take (a full disk) is the server's failure, not the client's: it
    // gets a 500, and the rest of the body is read past so the client sees the answer.
    auto failStoring = [&](ZTError failure) {
        file = nullptr;
        inputLeft = stored < length;
        HTTPStatusLine line = HTTPStatusLineOf(HTTPStatus::internalError);
        refuse(line.code, line.reason, failure);
        return false;
    };
    if (ZTError e = file->writeBuffer(fields.data(), unsigned(fields.size()))) return failStoring(e);
    unsigned int offset = unsigned(fields.size());
    // Takes what came along with the head. With a length of 1000, 1300 bytes in input and
    // bodyStart 500, 800 are stored and 200 still have to be read. Bytes beyond the length are
    // dropped by the clear below.
    stored = std::min<unsigned long long>(length, input.size() - bodyStart);
    if (stored > 0) {
        if (ZTError e = file->writeBuffer(input.data() + bodyStart, unsigned(stored))) return failStoring(e);
    }
    input.clear();
    std::unique_ptr<char[]> piece;
    while (stored < length) {
        if (!piece) piece.reset(new char[readPiece]);
        unsigned int count = 0;
        // Never asks for more than the body still lacks, so nothing behind it is consumed.
        unsigned int want = unsigned(std::min<unsigned long long>(readPiece, length - stored));
        // The time limit holds for each read, not for the body as a whole. The cause goes to the
        // log, while the client is told that the body was short.
        if (ZTError e = lowLevelRead(piece.get(), want, bodyReadSeconds, count)) {
            log(3, "request body not received: %X", e);
            return fail(&ShortBodyError);
        }
        stored += count;
        if (ZTError e = file->writeBuffer(piece.get(), count)) return failStoring(e);
    }
    if (ZTError e = file->endWriting(false)) return failStoring(e);
    // The file is handed over by the move, so a failure from here on must not go through fail or
    // failStoring, which would reset it.
    if (ZTError e = setBody(std::move(file), offset, head.bodyType, "\r\n")) {
        log(1, "Failed to parse message body");
        error = e;
        return false;
    }
    return true;
}

// --- Dispatching ---------------------------------------------------------------------------

bool VHTTPInput::retrieveData()
{
    // Everything an earlier answer may have set is put back before the site runs; the site starts
    // from 200 with no page.
    setResponse(HTTPStatus::ok);
    lastModified = 0;
    page = nullptr;
    storedBody.reset();
    longResponse.reset();
    setNoCache(false);
    dynamicPage = false;
    policedFile = false;
    if (head.path.size() > maxPath) {
        refuse(&PathTooLongError);
        return false;
    }
    // The length test above guarantees room: 511 bytes and the closing zero fill working exactly.
    // The site may alter this copy, while head.path keeps the path as received.
    std::memcpy(working, head.path.c_str(), head.path.size() + 1);
    chooseContentType();
    return retrieveFromSite();
}

// Only a dot in the last part of the path starts a suffix: "/v1.2/file" has none and is sent as
// octet-stream, while "/a/Logo.GIF" becomes "gif" and image/gif. A path ending in "/" counts as
// HTML.
void VHTTPInput::chooseContentType()
{
    const std::string& path = head.path;
    size_t slash = path.rfind('/');
    size_t dot = path.rfind('.');
    if (path.empty() || path.back() == '/' || dot == std::string::npos ||
        (slash != std::string::npos && dot < slash)) {
        if (path.empty() || path.back() == '/') setContentType("text", "html");
        else setContentType("application", "octet-stream");
        return;
    }
    char suffix[21];
    size_t n = std::min<size_t>(path.size() - dot - 1, 20);
    for (size_t i = 0; i < n; i++) suffix[i] = ZTToLower(path[dot + 1 + i]);
    suffix[n] = 0;
    if (std::strcmp(suffix, "html") == 0) setContentType("text", "html");
    else if (std::strcmp(suffix, "gif") == 0) setContentType("image", "gif");
    else if (std::strcmp(suffix, "jpg") == 0) setContentType("image", "jpeg");
    else if (std::strcmp(suffix, "txt") == 0) setContentType("text", "plain");
    else {
        // Static storage keeps the text in place after this method returns, and one buffer per
        // thread keeps sessions on different threads from overwriting each other's.
        static thread_local char full[128];
        const SiteTables* tables = siteTables.load();
        if (tables != nullptr && tables->contentTypeFor != nullptr &&
            tables->contentTypeFor(suffix, &full))
            setContentType(full, nullptr);
        else
            setContentType("application", "octet-stream");
    }
}

void VHTTPInput::refuse(ZTError error)
{
    HTTPStatusLine line = HTTPStatusLineOf(HTTPRefusalStatus(error));
    refuse(line.code, line.reason, error);
}

// Drops whatever answer was begun and sends an error page instead. Callers must end the connection
// afterwards, which is why the result of sending is ignored.
void VHTTPInput::refuse(int code, const char* reason, ZTError error)
{
    log(2, "request refused (%d): %X", code, error);
    status = "refusing a request";
    page = nullptr;
    storedBody.reset();
    extraFields.clear();
    loadErrorFile(code, "Error", error, nullptr);
    // The page was loaded under the name "Error"; the real code and reason are set after it so
    // that they are the ones sent.
    setResponse(code, reason);
    (void)addHeaderAndSendResponse();
    if (inputLeft) lingerOverInput();
}

void VHTTPInput::lingerOverInput()
{
    // Closing with unread input would reset the connection before the client read the answer:
    // the sending side is closed first, and what the client still sends is read and dropped
    // for a moment.
    if (isSecured() || socket < 0) return;
    ZTShutdownSocketOutput(socket);
    long long deadline = VStreamMonotonicMilliseconds() + 3000;
    unsigned long long dropped = 0;
    char piece[8192];
    // Bounded by 32 MB (33554432 bytes) and 3 seconds, so a client that keeps sending cannot hold
    // the thread. A read may wait 1 second, and one second of silence ends the loop as well.
    while (dropped < (32ull << 20) && VStreamMonotonicMilliseconds() < deadline) {
        unsigned int count = 0;
        if (lowLevelRead(piece, sizeof piece, 1, count) != nullptr) return;
        dropped += count;
    }
}

// --- Realms, files and hooks ----------------------------------------------------------------

VMutableData* VHTTPInput::retrieveFromRealm(VPrefixCaller* registry)
{
    VPrefixCaller::Found found;
    if (registry == nullptr || !registry->findForString(working, found)) return nullptr;
    if (head.method == VHTTPRequestHead::methodGET || head.method == VHTTPRequestHead::methodHEAD)
        setViewParameters(found.viewParameters);
    // Copied before the call, because the handler receives working itself and may consume it; the
    // further pieces of a page need the path as it was matched.
    std::string path = working;
    setPage(found.call(this, working));
    if (page && isPageExpansion()) {
        expansion = std::move(found);
        expansionPath = std::move(path);
    }
    // A borrowed pointer: the session's page holds the reference. Null when the handler gave no
    // page.
    return page.get();
}

namespace {

// A null or empty name means the folder's default.html. The name is checked before it becomes part
// of a path. The result is a new page that the caller owns, or null.
VMutableData* loadApplicationFile(const char* folder, const char* name)
{
    if (name == nullptr || name[0] == 0) name = "default.html";
    if (!VDomainWebFiles::checkWebInterfaceSimpleFileName(name) || ApplicationDirectoryName == nullptr)
        return nullptr;
    std::string path = std::string(ApplicationDirectoryName->cString()) + "/" + folder + "/" + name;
    ZTError error = nullptr;
    ZBRef<ZTMutableData> data =
        ZBRef<ZTMutableData>::adopt(VDomainWebFiles::readWebInterfaceFile(path.c_str(), error));
    if (!data) {
        // Only an oversized file is logged; any other failure to read gives a plain null.
        if (error == &VDomainWebFiles::WebFileTooLargeError) ServerLog(1, "Web file '%s' is too large", path.c_str());
        return nullptr;
    }
    return new VMutableData(*data, ZTObject::plainObject);
}

}  // namespace

// The folder is fixed here and the name is checked by loadApplicationFile, so a request can choose
// a file but not a folder.
VMutableData* VHTTPInput::loadWebGuideFile(const char* name)
{
    return loadApplicationFile("WebGuide", name);
}

VMutableData* VHTTPInput::loadWebHelpFile(const char* name)
{
    return loadApplicationFile("WebHelp", name);
}
