// The UUCP session: login, Shere exchange, protocol start, hang-up.

// system
#include <cstdio>
#include <cstring>
#include <string>

// foundation
#include "foundation/ZTThread.h"

// this folder
#include "transfer/VUUCPChannel.h"

constinit const ZTConstantString VUUCPChannel::ID{"VUUCPChannel"};
constinit const ZTConstantString VUUCPChannel::UnknownNameError{"unknown uucp name"};

namespace {

// Each read and write of the login dialogue (named apart from VStream's longer loginTimeout,
// which a member function would find first).
constexpr int promptTimeout = 15;
constexpr int shereTimeout = 20;
constexpr int messageTimeout = 40;
constexpr int closeTimeout = 10;
constexpr unsigned int wordLimit = 99;
constexpr unsigned int lineCapacity = 1024;

// What a failed login shows the peer, whatever the reason: an unknown name and a wrong
// password look alike from outside (the log keeps the reason).
const ZTConstantString& failedLoginText = VUUCP::WrongPasswordError;

const char unknownReply[] = "\x10RYou are unknown to me";
const char busyReply[] = "\x10RLCK";
// Accepted, and the protocols offered: g and G.
const char acceptReply[] = "\x10ROK\0\x10PgG";

// The first word of a line (after blanks and TABs), cut at wordLimit characters.
std::string firstWord(const char* line)
{
    while (*line == ' ' || *line == '\t') line++;
    size_t n = 0;
    while (line[n] != '\0' && line[n] != ' ' && line[n] != '\t') n++;
    return std::string(line, n < wordLimit ? n : wordLimit);
}

}  // namespace

VUUCPChannel::VUUCPChannel() { kindLetter = 'I'; }

VStream* VUUCPChannel::generator() { return new VUUCPChannel(); }

const ZTString* VUUCPChannel::classID() const { return &ID; }

// --- The connection as the protocol sees it.

ZTError VUUCPChannel::Link::linkRead(char* buffer, unsigned int size, int timeout,
                                     unsigned int& count)
{
    return session.lowLevelRead(buffer, size, timeout, count);
}

bool VUUCPChannel::Link::linkWrite(const void* bytes, unsigned int n, int timeout)
{
    return session.writeData(bytes, n, timeout);
}

void VUUCPChannel::Link::linkLogArgs(int level, const char* format, ZTLogArgs args) const
{
    session.logLine(level, format, args);
}

void VUUCPChannel::logLine(int level, const char* format, ZTLogArgs args) const
{
    if (module == nullptr || level > module->getLogLevel()) return;
    logArgs(level, format, args);
}

// --- The session.

void VUUCPChannel::processInput()
{
    link.resetInput();
    binaryData = false;
    if (!incomingLogin()) return;
    binaryData = true;
    if (!incomingShere()) return;
    protocol = ZBRef<VUUCPProtocol>::adopt(VUUCPProtocol::createProtocol(link, protocolLetter));
    if (!protocol) return;
    if (ZTError error = protocol->connect(false)) {
        log(3, "failed to connect via '%c' protocol. %X", protocolLetter, error);
        return;
    }
    log(4, "connected using '%c' protocol", protocolLetter);
    // No transfer is offered: a hang-up is the one request answered.
    if (!readMessage()) return;
    if (message[0] != 'H') {
        log(3, "request refused: %p", messageLength, message);
        return;
    }
    (void)sendMessage("HY", 2);
    (void)readMessage();
    if (ZTError error = protocol->close(closeTimeout)) log(3, "close error. %X", error);
}

void VUUCPChannel::cleanup()
{
    protocol = nullptr;
    if (node) {
        node->done(this);
        node = nullptr;
    }
    protocolLetter = 0;
    messageLength = 0;
    link.resetInput();
}

bool VUUCPChannel::readLoginResponse(char* line, unsigned int size, bool isPassword)
{
    unsigned int length = 0;
    if (link.readLine(line, size, length, promptTimeout) != nullptr) return false;
    if (!isPassword) log(5, "Login Input: %p", length, line);
    return true;
}

bool VUUCPChannel::incomingLogin()
{
    char line[lineCapacity];
    for (int round = 0; round < loginRounds; round++) {
        if (!writeString("\r\nlogin:", promptTimeout)) return false;
        if (!readLoginResponse(line, sizeof line, false)) return false;
        std::string login = firstWord(line);
        if (login.empty()) continue;
        if (!writeString("\r\npassword:", promptTimeout)) return false;
        bool answered = readLoginResponse(line, sizeof line, true);
        std::string password = firstWord(line);
        std::memset(line, 0, sizeof line);
        if (!answered) return false;
        ZTError error = nullptr;
        node = ZBRef<VUUCPHost>::adopt(VUUCPHost::loginHost(login.c_str(), password.c_str(), error));
        password.assign(password.size(), '\0');
        if (node) {
            log(4, "%s logged in", login.c_str());
            return true;
        }
        if (error == nullptr) error = &UnknownNameError;
        log(3, "'%s' login failed. %X", login.c_str(), error);
        ZTThread::delayInMilliseconds(failedLoginDelay);
        if (!writeString(failedLoginText.cString(), promptTimeout)) return false;
    }
    return false;
}

bool VUUCPChannel::readShereResponse()
{
    if (link.readShereMessage(message, sizeof message, messageLength, shereTimeout) != nullptr)
        return false;
    log(5, "DLE Input: %p", messageLength, message);
    return true;
}

bool VUUCPChannel::ShereNameMatches(const char* text, unsigned int length, const char* name)
{
    size_t n = std::strlen(name);
    if (length < 1 + n || text[0] != 'S' || std::memcmp(text + 1, name, n) != 0) return false;
    return length == 1 + n || text[1 + n] == ' ';
}

int VUUCPChannel::UMessageLetter(const char* text, unsigned int length)
{
    if (length < 2 || text[0] != 'U') return -1;
    return text[1] == 'g' || text[1] == 'G' ? text[1] : 0;
}

bool VUUCPChannel::incomingShere()
{
    std::string local = VUUCPHost::localHostName();
    std::string hello = "\r\n\x10Shere=" + local;
    if (!writeData(hello.c_str(), unsigned(hello.size() + 1), shereTimeout)) return false;
    bool named = false;
    for (int attempt = 0; attempt < 4 && !named; attempt++) {
        if (!readShereResponse()) return false;
        named = messageLength >= 2 && message[0] == 'S';
        if (!named) log(3, "bad Shere response: %p", messageLength, message);
    }
    if (!named) return false;
    const char* name = node->getName();
    if (!ShereNameMatches(message, messageLength, name)) {
        log(3, "bad Shere name: expected '%s', got: %p", name, messageLength, message);
        (void)writeData(unknownReply, sizeof unknownReply, shereTimeout);
        return false;
    }
    if (node->setBusy(this) != nullptr) {
        log(3, "cannot lock host '%s': already locked", name);
        (void)writeData(busyReply, sizeof busyReply, shereTimeout);
        return false;
    }
    if (!writeData(acceptReply, sizeof acceptReply, shereTimeout)) return false;
    if (!readShereResponse()) return false;
    int letter = UMessageLetter(message, messageLength);
    if (letter < 0) {
        log(1, "Host(%s): Illegal U-message: %p", name, messageLength, message);
        return false;
    }
    if (letter == 0) {
        log(1, "Host(%s): unsupported protocol: %p", name, messageLength, message);
        return false;
    }
    protocolLetter = char(letter);
    log(4, "Host(%s): connecting from %s using %c-protocol", name, getPeerName(), protocolLetter);
    return true;
}

bool VUUCPChannel::sendMessage(const char* text, unsigned int length)
{
    log(4, "message out: %p", length, text);
    if (ZTError error = protocol->writeData(text, length, messageTimeout,
                                            VUUCPProtocol::pushPadded)) {
        log(3, "failed to send uucp message. %X", error);
        return false;
    }
    return true;
}

bool VUUCPChannel::readMessage()
{
    messageLength = 0;
    message[0] = '\0';
    unsigned int filled = 0;
    // The time-out bounds the whole message: packets with no payload answer each read, and
    // would otherwise hold the session for as long as the peer sends them.
    unsigned int deadline = link.clock() + unsigned(messageTimeout);
    for (;;) {
        unsigned int received = 0;
        unsigned int now = link.clock();
        ZTError error = nullptr;
        if (filled + 1 >= sizeof message)
            error = &StreamBufferOverflowError;
        else if (now >= deadline)
            error = &GTimeOutError;
        else
            error = protocol->readData(message + filled, sizeof message - 1 - filled, received,
                                       int(deadline - now));
        if (error != nullptr) {
            log(3, "failed to read uucp message. %X", error);
            return false;
        }
        const void* end = std::memchr(message + filled, 0, received);
        filled += received;
        if (end != nullptr) {
            messageLength = unsigned(static_cast<const char*>(end) - message);
            break;
        }
    }
    log(4, "message inp: %p", messageLength, message);
    return true;
}
