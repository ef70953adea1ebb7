// VProxyAdmin: the cluster's administration channel, its login and its request forms.

// system
#include <atomic>
#include <cstring>

// foundation
#include "foundation/ZBLock.h"
#include "foundation/ZBRef.h"
#include "foundation/ZTPropertyList.h"
#include "foundation/ZTSockets.h"
#include "foundation/ZTString.h"
#include "foundation/ZTTime.h"

// kernel
#include "kernel/VStreamProxy.h"

// domains
#include "domains/VDomainFile.h"

// this folder
#include "admin/VClusterLogin.h"
#include "admin/VProxyAdmin.h"

// Turns a call into one command line for another cluster server, and the reply line into an error
// or an object. The static senders take a connection with getStream, run setAccountData or
// getAccountData on it, and then keep or drop it according to how the exchange ended. Both request
// forms build their line with formRequestLine and send it through exchange, which keeps replies
// matched to requests. The protocol overrides serve the pool: openProtocol logs in with proofs in
// both directions, suspendProtocol notes the time, and resumeProtocol uses it to decide on a
// probe.
constinit const ZTConstantString VProxyAdmin::BackendAdminConnectError{"failed to connect to backend admin"};
constinit const ZTConstantString VProxyAdmin::BackendOperationError{
    "failed to execute the operation on a backend server"};
constinit const ZTConstantString VProxyAdmin::BackendAdminFormatError{"backend admin data format error"};
constinit const ZTConstantString VProxyAdmin::BadRequestNameError{"name cannot be sent to another server"};

namespace {

// Seconds. The login gives loginTimeout to each of its three reads and to its write separately, so
// these waits can add up to 60 seconds.
constexpr int loginTimeout = 15;
constexpr int requestTimeout = 15;
constexpr int probeTimeout = 5;
constexpr int quitTimeout = 2;
constexpr unsigned int lineLimit = 1024;

// Replaced whole: the dispatcher exists from initCommunications to retireCommunications.
ZBLock& adminDispatcherLock()
{
    // Built on the first call, so the lock exists whichever caller comes first.
    static ZBLock lock("Cluster admin pool");
    return lock;
}
// Guarded by adminDispatcherLock; null while the server has no pool.
ZBRef<VProxyDispatcher> adminDispatcher;

// Gives the caller a reference of its own, taken under the shared lock: a retireCommunications
// that runs meanwhile cannot destroy the dispatcher while the caller still uses it.
ZBRef<VProxyDispatcher> currentAdminDispatcher()
{
    ZBSLocker shared(adminDispatcherLock());
    return adminDispatcher;
}

std::atomic<unsigned int (*)()> testClock{nullptr};

unsigned int now()
{
    // Loaded once: with two loads, a setClock(nullptr) in between could lead to a call through
    // null.
    unsigned int (*clock)() = testClock.load();
    return clock != nullptr ? clock() : ZTGMTNonExactTime();
}

// A parameter is written raw: it may hold nothing that ends or splits the line.
bool safeParameter(const char* text)
{
    if (text == nullptr) return true;
    // The cast keeps bytes above 0x7F acceptable: where char is signed, the UTF-8 byte 0xC3 would
    // be negative and count as a control character. Tab, CR, LF and DEL are refused; a blank
    // passes, so a parameter may hold several words.
    for (const char* p = text; *p != 0; p++)
        if ((unsigned char)*p < ' ' || *p == 0x7F) return false;
    return true;
}

// Used for accounts and domains alike. Null fails here, so a caller with an optional name tests it
// for null first.
bool safeName(const char* name)
{
    return name != nullptr && VDomain::checkAccountName(name) == nullptr && std::strstr(name, "..") == nullptr;
}

ZTError setHook(unsigned int server, const char* command, const char* domain, const char* account,
                ZTObject* data)
{
    return VProxyAdmin::sendSetAccountData(server, command, domain, account, data);
}

ZTObject* getHook(unsigned int server, const char* command, const char* domain, const char* account,
                  const ZTString* classID, ZTError& error, const char* parameter)
{
    return VProxyAdmin::sendGetAccountData(server, command, domain, account, classID, error, parameter);
}

// The table has static storage, so the pointer that init hands to the domains layer stays valid
// until retire takes it back.
constinit const VDomainFile::HomeServer hooks{&setHook, &getHook};

}  // namespace

void VProxyAdmin::init() { VDomainFile::setHomeServer(&hooks); }
void VProxyAdmin::retire() { VDomainFile::setHomeServer(nullptr); }

void VProxyAdmin::initCommunications(int port, int keep)
{
    // Port and size are set before the swap below, so getStream cannot meet a half-configured
    // dispatcher.
    ZBRef<VProxyDispatcher> made = ZBRef<VProxyDispatcher>::adopt(new VProxyDispatcher("CLUSTER", generator));
    made->setPort(port);
    made->setMaxToKeep(keep);
    // Declared after made, so it is destroyed first: a dispatcher that was replaced is released
    // with the lock already open.
    ZBXLocker exclusive(adminDispatcherLock());
    std::swap(adminDispatcher, made);
}

void VProxyAdmin::retireCommunications()
{
    // Must stay above the locker, so that the dispatcher is released after the lock is opened.
    ZBRef<VProxyDispatcher> old;
    ZBXLocker exclusive(adminDispatcherLock());
    std::swap(adminDispatcher, old);
}

void VProxyAdmin::setPort(int port)
{
    // Without a pool the call changes nothing; the value then has to come through
    // initCommunications.
    if (ZBRef<VProxyDispatcher> dispatcher = currentAdminDispatcher()) dispatcher->setPort(port);
}

void VProxyAdmin::setMaxToKeep(int keep)
{
    if (ZBRef<VProxyDispatcher> dispatcher = currentAdminDispatcher()) dispatcher->setMaxToKeep(keep);
}

int VProxyAdmin::idleCount()
{
    ZBRef<VProxyDispatcher> dispatcher = currentAdminDispatcher();
    return dispatcher ? dispatcher->idleCount() : 0;
}

void VProxyAdmin::setClock(unsigned int (*clock)()) { testClock.store(clock); }

VProxyAdmin* VProxyAdmin::getStream(unsigned int address, ZTError& error)
{
    ZBRef<VProxyDispatcher> dispatcher = currentAdminDispatcher();
    if (!dispatcher) {
        error = &VDomain::AccountNotHereError;
        return nullptr;
    }
    // The cast holds because the pool was given generator, which makes VProxyAdmin objects. A null
    // stays null, with the reason in error.
    return static_cast<VProxyAdmin*>(dispatcher->getStream(address, error));
}

VStreamProxy* VProxyAdmin::generator(VProxyDispatcher* dispatcher, int number)
{
    return new VProxyAdmin(dispatcher, number);
}

VProxyAdmin::VProxyAdmin(VProxyDispatcher* owner, int number) : VStreamProxy(owner, number) {}

// Order of the login: read the greeting with its challenge, send the token and a nonce, check the
// proof that comes back, then read the answer to NOPROXY. A connection on which one of these steps
// fails is reported as an error and carries no request.
ZTError VProxyAdmin::openProtocol()
{
    char greeting[lineLimit];
    ZT_TRY(readTextResponse(greeting, sizeof greeting, loginTimeout));
    std::string challenge = VClusterLogin::greetingChallenge(greeting);
    if (greeting[0] != '2' || challenge.empty()) return &BackendAdminConnectError;
    // Names both ends of this connection. The token and the check of the peer's proof must use the
    // same descriptor, so it is formed once.
    std::string descriptor =
        VClusterLogin::descriptor(getLocalAddress(), getLocalPort(), backendAddress, dispatcher->getPort());
    std::string token;
    if (!VClusterLogin::formToken(challenge, descriptor, token)) {
        log(1, "no cluster secret: cannot log in to %i", backendAddress);
        return &BackendAdminConnectError;
    }
    // Made for this login, which ties the proof checked below to this exchange.
    std::string nonce = VClusterLogin::newNonce();
    // Two commands go out in one write, which saves a round trip, so two replies are owed. Both
    // are read below; a reply left unread would be taken for the answer to the first request.
    std::string login = "CLUSTER " + token + " " + nonce + "\r\nNOPROXY\r\n";
    ZT_TRY(writeData(login.data(), unsigned(login.size()), loginTimeout));
    char reply[lineLimit];
    ZT_TRY(readTextResponse(reply, sizeof reply, loginTimeout));
    // A reply starting with 4 means the same here as code 400 does for a request: the caller
    // should go elsewhere.
    if (reply[0] == '4') return &VDomain::AccountShouldProxy;
    if (reply[0] != '2') {
        log(1, "cluster login to %i refused", backendAddress);
        return &BackendAdminConnectError;
    }
    // "200 welcome PROOF": the peer must hold the secret too.
    const char* blank = std::strrchr(reply, ' ');
    // The proof is what follows the last blank: of "200 welcome abc" it is "abc". A reply without
    // a blank fails.
    if (blank == nullptr || !VClusterLogin::checkProof(challenge, nonce, descriptor, blank + 1)) {
        log(1, "%i does not prove the cluster secret: connection dropped", backendAddress);
        return &BackendAdminConnectError;
    }
    ZT_TRY(readTextResponse(reply, sizeof reply, loginTimeout));
    if (reply[0] != '2') return &BackendAdminConnectError;
    return nullptr;
}

void VProxyAdmin::closeProtocol() { quitLine(quitTimeout); }

ZTError VProxyAdmin::suspendProtocol()
{
    // Taken with now() and not the monotonic clock, so that setClock governs both ends of the idle
    // time.
    putBackTime = now();
    return nullptr;
}

// Put back at 1000 and taken at 1045, the connection was idle for 45 seconds, past
// idleProbeSeconds (30), and is probed first; taken at 1020, it is not.
ZTError VProxyAdmin::resumeProtocol()
{
    // A peer that stopped or restarted meanwhile has closed its end: no request is sent on it.
    return resumeLine(now() - putBackTime, idleProbeSeconds, probeTimeout, &BackendAdminConnectError);
}

ZTError VProxyAdmin::formRequestLine(const char* command, const char* domain, const char* account,
                                     const char* param1, const char* param2, ZBMutableData& line)
{
    if (command == nullptr || command[0] == 0 || !safeParameter(command)) return &BadRequestNameError;
    // An account is written only inside the quoted domain name; without a domain it would silently
    // drop out of the request, so that is refused.
    if (account != nullptr && (domain == nullptr || !safeName(account))) return &BadRequestNameError;
    if (domain != nullptr && !safeName(domain)) return &BadRequestNameError;
    if (!safeParameter(param1) || !safeParameter(param2)) return &BadRequestNameError;
    line.appendCString(command);
    if (domain != nullptr) {
        // The grammar leaves nothing to escape; the quotes keep the name one word.
        line.appendCString(" \"");
        if (account != nullptr) {
            line.appendCString(account);
            line.appendSymbol('@');
        }
        line.appendCString(domain);
        line.appendSymbol('"');
    }
    // Null parameters leave no gap: with param1 null, param2 becomes the first word after the
    // name. Parameters are not quoted, so a blank inside one splits it.
    for (const char* param : {param1, param2})
        if (param != nullptr) {
            line.appendSymbol(' ');
            line.appendCString(param);
        }
    return nullptr;
}

// "201 text" gives 201; "20" and "2x1" give -1. The fourth character is not looked at, so a caller
// that needs a blank there tests it itself.
int VProxyAdmin::replyCode(const char* line, unsigned int length)
{
    if (length < 3) return -1;
    int code = 0;
    for (int i = 0; i < 3; i++) {
        if (line[i] < '0' || line[i] > '9') return -1;
        code = code * 10 + (line[i] - '0');
    }
    return code;
}

// The buffer serves both ways: it goes in holding the command and, on success, comes back holding
// the reply line, which getAccountData then parses.
ZTError VProxyAdmin::exchange(ZBMutableData& line, int& code)
{
    // Replies carry no tag: once an owed one is given up, no later reply can be told apart.
    if (lostReplyError != nullptr) return lostReplyError;
    // A request whose reply did not come in time may still be answered later, on this
    // connection: that reply is read and dropped first, so that it answers no later request.
    // It is waited for once more, until one time-out after its own, however many requests
    // come meanwhile.
    while (lateReplies > 0) {
        unsigned int clock = ZTMonotonicSeconds();
        // A request that timed out at 100 sets the deadline to 115. The next one, at 105, waits up
        // to 10 seconds for the owed reply; one at 130 still waits 1 second, enough to pick up a
        // reply that has already arrived.
        int wait = lateDeadline > clock ? int(lateDeadline - clock) : 1;
        ZBMutableData late;
        if (ZTError error = readTextResponse(late, wait)) {
            // Any failed read counts here, not just a time-out, since the owed reply may then be
            // partly read or lost.
            lostReplyError = error;
            return error;
        }
        lateReplies--;
    }
    line.appendCString("\r\n");
    ZTError error = sendAndReadResponse(line, requestTimeout);
    // Only a read runs out of time with this error: the request went out whole.
    if (error == &ZTSocketReadingTimeoutError && lateReplies++ == 0)
        lateDeadline = ZTMonotonicSeconds() + requestTimeout;
    // Comes after the count above, so a request that timed out returns its error with its reply
    // already noted as owed.
    ZT_TRY(error);
    // A reply without three leading digits gives code -1 and no error; the callers turn that into
    // BackendOperationError.
    code = replyCode(line.bytes(), unsigned(std::strlen(line.bytes())));
    return nullptr;
}

bool VProxyAdmin::leftUndone(ZTError error)
{
    // Errors are compared by address, as each is one constant object.
    return error == &BadRequestNameError || error == &BackendOperationError || error == &VDomain::AccountShouldProxy;
}

ZTError VProxyAdmin::setAccountData(const char* command, const char* domain, const char* account,
                                    const char* param1, const char* param2, ZTObject* object)
{
    ZBMutableData line;
    line.clean(4096);
    ZT_TRY(formRequestLine(command, domain, account, param1, param2, line));
    if (object != nullptr) {
        line.appendSymbol(' ');
        object->dumpAsText(line);
    }
    int code = -1;
    ZT_TRY(exchange(line, code));
    // Only 200 means done: 201, 500 and an unreadable code (-1) all end as BackendOperationError.
    if (code == 200) return nullptr;
    if (code == 400) return &VDomain::AccountShouldProxy;
    return &BackendOperationError;
}

ZTObject* VProxyAdmin::getAccountData(const char* command, const char* domain, const char* account,
                                      const ZTString* expectedClass, ZTError& error, const ZBData* data)
{
    error = nullptr;
    ZBMutableData line;
    line.clean(1024);
    if ((error = formRequestLine(command, domain, account, nullptr, nullptr, line))) return nullptr;
    // Null and empty data give the same line, without a trailing blank.
    if (data != nullptr && data->length() != 0) {
        // The data is not escaped. A CR or LF would end the line early and make its rest a second
        // command, whose reply nobody reads. Unlike safeParameter, this test lets other control
        // characters such as tab through.
        for (unsigned int i = 0; i < data->length(); i++)
            if (data->bytes()[i] == '\r' || data->bytes()[i] == '\n' || data->bytes()[i] == 0) {
                error = &BadRequestNameError;
                return nullptr;
            }
        line.appendSymbol(' ');
        line.appendData(*data);
    }
    int code = -1;
    if ((error = exchange(line, code))) return nullptr;
    return readGetReply(line.bytes(), unsigned(std::strlen(line.bytes())), expectedClass, error);
}

ZTObject* VProxyAdmin::readGetReply(const char* reply, unsigned int length, const ZTString* expectedClass,
                                    ZTError& error)
{
    error = nullptr;
    int code = replyCode(reply, length);
    if (code == 400) {
        error = &VDomain::AccountShouldProxy;
        return nullptr;
    }
    if (code != 201 || length < 4 || reply[3] != ' ') {
        error = &BackendOperationError;
        return nullptr;
    }
    // Skips the three digits and the blank tested above.
    const char* cursor = reply + 4;
    const char* end = reply + length;
    ZTObject* object = ZTPropertyList::readFromText(cursor, end, error, ZTObject::plainObject);
    while (object != nullptr && cursor < end && *cursor == ' ') cursor++;
    // Text other than blanks after the object spoils the whole reply. The object is released here
    // because the caller gets null.
    if (object != nullptr && cursor != end) {
        object->release();
        object = nullptr;
    }
    if (object == nullptr) {
        // An error set by the reader is more exact and is kept.
        if (error == nullptr) error = &BackendAdminFormatError;
        return nullptr;
    }
    // The address comparison settles the usual case without comparing text; a null expectedClass
    // accepts any class.
    if (expectedClass != nullptr && object->classID() != expectedClass &&
        !object->classID()->isEqualTo(expectedClass)) {
        object->release();
        error = &BackendAdminFormatError;
        return nullptr;
    }
    return object;
}

ZTError VProxyAdmin::sendSetAccountData(unsigned int address, const char* command, const char* domain,
                                        const char* account, ZTObject* object)
{
    // Checked before any connection is made.
    ZBMutableData probe;
    // The probe line is thrown away; setAccountData forms its own.
    ZT_TRY(formRequestLine(command, domain, account, nullptr, nullptr, probe));
    ZTError error = nullptr;
    VProxyAdmin* connection = getStream(address, error);
    if (connection == nullptr) return error;
    error = connection->setAccountData(command, domain, account, nullptr, nullptr, object);
    // A connection that failed in the middle of a request is not kept.
    if (error == nullptr || leftUndone(error))
        connection->free();
    else
        connection->release();
    return error;
}

ZTObject* VProxyAdmin::sendGetAccountData(unsigned int address, const char* command, const char* domain,
                                          const char* account, const ZTString* expectedClass, ZTError& error,
                                          const char* parameter)
{
    // Names are tested after the connection is taken here. A bad one gives BadRequestNameError
    // with nothing sent, so the connection goes back to the pool.
    VProxyAdmin* connection = getStream(address, error);
    if (connection == nullptr) return nullptr;
    ZBMutableData bytes;
    if (parameter != nullptr) bytes.appendCString(parameter);
    ZTObject* object = connection->getAccountData(command, domain, account, expectedClass, error,
                                                  parameter != nullptr ? &bytes : nullptr);
    // Only a connection whose exchange ended with a whole reply (or never began) is kept: one
    // broken or timed out in the middle would fail every later request, or hand it this reply.
    if (error == nullptr || leftUndone(error) || error == &BackendAdminFormatError)
        connection->free();
    else
        connection->release();
    return object;
}
