// Fuzzes the POP3 session with command lines from a client: the input is sent on a socket to a
// real session of the session pool, logged in or not, over a fresh mailbox of three messages,
// and then the client's side is shut. The session must end on its own; every reply is a
// status line ("+OK", "-ERR" or a SASL challenge "+ "), a multi-line reply ends with its dot
// line (a message line of one dot travels stuffed); the same input gives the same replies
// again on the reused session object; and what stays in the mailbox is what was there.

// system
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

// foundation
#include "foundation/ZBAutoreleasePool.h"
#include "foundation/ZTHost.h"
#include "foundation/ZTLock.h"
#include "foundation/ZTProcessInfo.h"
#include "foundation/ZTReadableSource.h"
#include "foundation/ZTString.h"
#include "foundation/ZTThread.h"
#include "foundation/ZTTime.h"

// kernel
#include "kernel/Server.h"
#include "kernel/VConcreteLog.h"
#include "kernel/VIPLists.h"
#include "kernel/VLoginFailures.h"
#include "kernel/VModule.h"
#include "kernel/VStreamDispatch.h"
#include "kernel/VStreamLogin.h"

// domains and accounts
#include "accounts/VAccount.h"
#include "accounts/VMailboxBSD.h"
#include "accounts/VMailboxClass.h"
#include "domains/VDomain.h"

// access
#include "access/VPOPInput.h"

// tests
#include "tests/accounts/MemoryMailboxOwner.h"
#include "tests/fuzz/FuzzCheck.h"

namespace {

// No line of these starts with "+" or "-", so a data line never passes for a status line.
const char* const messages[] = {
    "Subject: one\n\nfirst body\n",
    // A bare CR, as SMTP stores one, before a dot: it must go out as a line end.
    "Subject: two\n\n.\n..two dots\nafter the dot\rRETR 1\r.\n",
    "Subject: three\nX-Long: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\n\nlast\n",
};

// Every line is formatted, as a real log would, and dropped.
class FormattingLog : public VLog {
public:
    void log(const char*, const char*, int, const char* format, ZTLogArgs args) override
    {
        char text[512];
        (void)ZTFormLogLine(format, args, text, sizeof text - 1);
    }
};

class FuzzModule : public VModule {
public:
    FuzzModule() : VModule("POP") { setLogLevel(5); }
};

// The password check without the client's address, which would hold every refused login two
// seconds; the login's info change is written on close, as an account of a domain writes it.
class FuzzAccount : public VAccount {
public:
    using VAccount::VAccount;
    [[nodiscard]] ZTError checkPassword(const char* password, const char* method, unsigned int*,
                                        const char* extra) override
    {
        return VAccount::checkPassword(password, method, nullptr, extra);
    }
    void close() override
    {
        writeInfoNow();
        VAccount::close();
    }
};

MemoryMailboxOwner* theOwner = nullptr;
VMailbox* theInbox = nullptr;
std::string folder;

VLoginAccount* openAccount(const char* name, ZTError& error, unsigned int*, char (*)[255], char (*)[255],
                           unsigned int*)
{
    if (std::strcmp(name, "jo") != 0) {
        error = &VAccount::AccountNotFoundError;
        return nullptr;
    }
    auto* account = new FuzzAccount(name, "example.test");
    account->setPassword("secret");
    account->domainAccessModes().enableAll();
    error = nullptr;
    return account;
}

constinit const VStreamLogin::AccountOpener accounts{openAccount, &VDomain::BadAccountNameError,
                                                     &VDomain::AccountShouldProxy,
                                                     &VDomain::AccountHasMovedError};

VMailbox* openMailbox(VLoginAccount*, const char* name, char, ZTError& error)
{
    if (std::strcmp(name, "INBOX") != 0 || theInbox == nullptr) {
        error = &VMailbox::FailedToReadMailboxError;
        return nullptr;
    }
    return theInbox;
}
VMailboxOwner* ownerOf(VLoginAccount*) { return theOwner; }

constinit const VPOPMailboxOpener mailboxes{openMailbox, ownerOf, nullptr, nullptr, nullptr, nullptr};

VStreamDispatch* pool()
{
    static VStreamDispatch* made = [] {
        signal(SIGPIPE, SIG_IGN);
        ZTThread::init();
        ZTHost::init();
        ZTInitNonExactTime();
        // Failed logins wait milliseconds here, not seconds: a run holds many of them.
        VLoginFailures::setDelayUnit(1);
        char pattern[] = "/tmp/fuzz-pop-XXXXXX";
        std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm/fuzz-pop-XXXXXX" : pattern;
        folder = mkdtemp(base.data());
        std::atexit([] { std::filesystem::remove_all(folder); });
        SettingsDirectoryName =
            ZBRef<ZTString>::adopt(new ZTString(folder.c_str(), ZTObject::plainObject));
        OpenFilesLimit = ZTProcessInfo::maxOpenedFiles();
        quickMonitorLock = new ZTLock("quick monitor");
        SystemLog.store(new FormattingLog());
        VIPLists::init();
        SetClusterZoneInfo("example.test");
        VMailboxClass::initAll();
        VStreamLogin::setAccountOpener(&accounts);
        VPOPInput::setMailboxOpener(&mailboxes);
        auto* dispatch = new VStreamDispatch(new FuzzModule(), VPOPInput::generator);
        dispatch->setMaxStreams(4);
        return dispatch;
    }();
    return made;
}

void writeFile(const std::string& path, const std::string& bytes)
{
    FILE* file = fopen(path.c_str(), "w");
    check(file != nullptr);
    check(fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size());
    check(fclose(file) == 0);
}

std::string readFile(const std::string& path)
{
    std::string bytes;
    FILE* file = fopen(path.c_str(), "r");
    check(file != nullptr);
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, file)) > 0;) bytes.append(buffer, n);
    fclose(file);
    return bytes;
}

ZBRef<VMailboxLocal> openInbox(MemoryMailboxOwner& owner)
{
    ZTError error = nullptr;
    std::string path = folder + "/INBOX.mbox";
    ZBRef<VMailboxLocal> box = ZBRef<VMailboxLocal>::adopt(
        VMailboxLocalClass::defaultClass->openMailbox(&owner, "INBOX", path.c_str(), error, nullptr));
    check(box.get() != nullptr);
    return box;
}

// The text mailbox of the three messages, the same file and records for every input, so that
// its UID validity and UIDs do not change between the two rounds.
ZBRef<VMailboxLocal> freshInbox(MemoryMailboxOwner& owner)
{
    static std::string file;
    static std::map<std::string, std::map<std::string, int64_t>> records;
    if (file.empty()) {
        MemoryMailboxOwner maker("jo");
        writeFile(folder + "/INBOX.mbox", "");
        {
            ZBRef<VMailboxLocal> box = openInbox(maker);
            for (const char* text : messages) {
                ZTReadableMemory source(text, unsigned(std::strlen(text)), "\n");
                check(box->appendMessage(&source, "sender@example.test", nullptr, EmptyMessageFlags,
                                         1041760800, nullptr) == nullptr);
            }
        }
        file = readFile(folder + "/INBOX.mbox");
        records = maker.info;
    }
    writeFile(folder + "/INBOX.mbox", file);
    owner.info = records;
    return openInbox(owner);
}

// The messages a mailbox holds now, in order.
std::vector<std::string> messagesOf(VMailbox* box)
{
    std::vector<std::string> out;
    mailboxView* view = box->createView(true);
    check(view != nullptr);
    for (const messageView& e : view->entries) {
        uint64_t size = box->getMessageNativeSize(e.uid);
        ZBMutableData data;
        check(box->readMessage(0, data, e.uid, 0, unsigned(size)) == nullptr);
        out.emplace_back(data.bytes(), data.length());
    }
    box->releaseView(view);
    return out;
}

// Sends the input and the end of it, and returns everything the session wrote until it closed.
std::string converse(const std::string& input)
{
    int pair[2];
    check(socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == 0);
    check(pool()->putJob(pair[0], 0x7F000001u, "fuzz"));
    int fd = pair[1];
    std::string output;
    size_t sent = 0;
    bool shut = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        if (sent == input.size() && !shut) {
            ::shutdown(fd, SHUT_WR);
            shut = true;
        }
        pollfd wait{fd, short(POLLIN | (shut ? 0 : POLLOUT)), 0};
        check(std::chrono::steady_clock::now() < deadline);  // the session ends on its own
        if (::poll(&wait, 1, 100) <= 0) continue;
        if ((wait.revents & POLLOUT) != 0) {
            ssize_t n = ::send(fd, input.data() + sent, std::min<size_t>(input.size() - sent, 4096),
                               MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) sent += size_t(n);
            else if (n < 0 && errno != EAGAIN && errno != EINTR) sent = input.size();
        }
        if ((wait.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            char buffer[8192];
            ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
            if (n > 0) output.append(buffer, size_t(n));
        }
    }
    ::close(fd);
    return output;
}

// The replies line by line: status lines at the top, dot-terminated data after a "+OK".
void checkReplies(const std::string& output)
{
    check(output.rfind("+OK ", 0) == 0);
    bool inBlock = false, afterOK = false;
    size_t at = 0;
    while (at < output.size()) {
        size_t end = output.find("\r\n", at);
        check(end != std::string::npos);  // every line is whole, ended by CR LF
        std::string line = output.substr(at, end - at);
        check(line.find_first_of("\r\n") == std::string::npos);
        at = end + 2;
        if (inBlock) {
            if (line == ".") inBlock = false;
            continue;
        }
        if (line.rfind("+OK", 0) == 0) {
            afterOK = true;
        } else if (line.rfind("-ERR", 0) == 0 || line.rfind("+ ", 0) == 0) {
            afterOK = false;
        } else {
            check(afterOK);  // data only after a positive status line
            afterOK = false;
            inBlock = line != ".";
        }
    }
    check(!inBlock);
}

// The replies without their challenges, which carry the process, the clock or a random
// number: the greeting's "<...>" and the text of every SASL challenge line.
std::string withoutChallenges(const std::string& output)
{
    std::string kept;
    for (size_t at = 0; at < output.size();) {
        size_t end = output.find("\r\n", at);
        if (end == std::string::npos) end = output.size();
        std::string line = output.substr(at, end - at);
        size_t open = line.find('<'), close = line.find('>');
        if (at == 0 && open != std::string::npos && close != std::string::npos && open < close)
            line.erase(open, close - open + 1);
        if (line.rfind("+ ", 0) == 0) line = "+ ";
        kept += line + "\n";
        at = end + 2;
    }
    return kept;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 4096) return 0;
    std::string input(reinterpret_cast<const char*>(data), size);
    // A secure channel needs a peer that speaks the handshake (FuzzTLS covers the records).
    for (size_t i = 0; i + 4 <= input.size(); i++)
        if (strncasecmp(input.c_str() + i, "STLS", 4) == 0) return 0;
    (void)pool();
    std::string first;
    for (int round = 0; round < 2; round++) {
        ZBAutoreleasePool scope;
        // Failures kept from earlier runs would double each delay up to its cap: every round
        // starts with none, so a run of many AUTH lines takes milliseconds, not seconds.
        VLoginFailures::clear();
        MemoryMailboxOwner owner("jo");
        ZBRef<VMailboxLocal> inbox = freshInbox(owner);
        std::vector<std::string> before = messagesOf(inbox.get());
        theOwner = &owner;
        theInbox = inbox.get();
        std::string output = converse(input);
        // The session has closed the socket: its clean-up is done with the mailbox.
        theInbox = nullptr;
        theOwner = nullptr;
        checkReplies(output);
        std::vector<std::string> after = messagesOf(inbox.get());
        // Deletion only takes messages away; what stays is unchanged and in order.
        size_t next = 0;
        for (const std::string& kept : after) {
            while (next < before.size() && before[next] != kept) next++;
            check(next < before.size());
            next++;
        }
        if (round == 0) first = withoutChallenges(output);
        else check(withoutChallenges(output) == first);
    }
    return 0;
}
