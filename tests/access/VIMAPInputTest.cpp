// IMAP sessions on a real listener: Python's imaplib and curl log in by every method and work
// the mailbox commands against an in-memory mail store; raw lines check the replies the
// clients do not show (tags, literals and their limits, line ends, refusals, pipelining).

// system
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

// foundation
#include "foundation/ZTDictionary.h"
#include "foundation/ZTSockets.h"

// mailformats
#include "mailformats/MailUtils.h"

// kernel, for the relay
#include "kernel/VStreamProxy.h"

// kernel
#include "kernel/VClusterSecret.h"
#include "kernel/VIPLists.h"
#include "kernel/VListener.h"
#include "kernel/VSNMP.h"
#include "kernel/VSettings.h"
#include "kernel/VStreamLogin.h"

// accounts and domains: what the login path opens
#include "accounts/VAccount.h"
#include "domains/VDomain.h"

// queue
#include "queue/VTempFile.h"

// access
#include "access/VIMAP.h"
#include "access/VIMAPInput.h"

// tests
#include "tests/kernel/KernelTestSupport.h"
#include "tests/TestPeers.h"

namespace {

using namespace kerneltest;

const char* const thePassword = "tanstaaf";

VLoginAccount* openTestAccount(const char* name, ZTError& error, unsigned int*, char (*accountAddress)[255],
                               char (*)[255], unsigned int*)
{
    if (std::string(name) == "moved") {
        if (accountAddress != nullptr) std::snprintf(*accountAddress, 255, "moved@remote.example");
        error = &VDomain::AccountHasMovedError;
        return nullptr;
    }
    if (std::string(name) != "user") {
        error = &VAccount::AccountNotFoundError;
        return nullptr;
    }
    if (accountAddress != nullptr) std::snprintf(*accountAddress, 255, "user@example.test");
    VAccount* account = new VAccount(name, "example.test");
    account->setPassword(thePassword);
    account->domainAccessModes().enableAll();
    error = nullptr;
    return account;
}

constinit const VStreamLogin::AccountOpener testOpener{openTestAccount, &VDomain::BadAccountNameError,
                                                       &VDomain::AccountShouldProxy,
                                                       &VDomain::AccountHasMovedError};

constinit const ZTConstantString NoSuchMailboxError{"mailbox does not exist"};
constinit const ZTConstantString CanBeCreatedError{"missing, can be created"};
constinit const ZTConstantString FolderError{"folder, can be created"};
constinit const ZTConstantString ExistsError{"mailbox already exists"};
constinit const ZTConstantString BadNameError{"illegal mailbox name"};

// One account's mailboxes in memory; names are checked as the account layer checks them.
class MemoryStore : public VIMAPMailStore {
public:
    std::mutex lock;
    std::set<std::string> boxes{"INBOX"};
    std::vector<std::string> subscribed;
    std::map<std::string, std::vector<std::string>> messages;

    static bool goodName(const std::string& name)
    {
        if (name.empty() || name.front() == '/' || name.back() == '/') return false;
        size_t start = 0;
        for (;;) {
            size_t slash = name.find('/', start);
            std::string part = name.substr(start, slash - start);
            if (part.empty() || part == "." || part == "..") return false;
            if (slash == std::string::npos) return true;
            start = slash + 1;
        }
    }
    ZTError list(VLoginAccount&, const char* pattern, std::vector<Entry>& found) override
    {
        std::lock_guard<std::mutex> guard(lock);
        std::set<std::string> names = boxes;
        for (const std::string& box : boxes)
            for (size_t s = box.find('/'); s != std::string::npos; s = box.find('/', s + 1))
                names.insert(box.substr(0, s));
        for (const std::string& name : names)
            if (matches(pattern, name.c_str(), '/'))
                found.push_back({name, boxes.count(name) ? Entry::unmarked : Entry::folder});
        return nullptr;
    }
    ZTError create(VLoginAccount&, const char* name) override
    {
        std::lock_guard<std::mutex> guard(lock);
        if (!goodName(name)) return &BadNameError;
        if (!boxes.insert(name).second) return &ExistsError;
        return nullptr;
    }
    ZTError remove(VLoginAccount&, const char* name) override
    {
        std::lock_guard<std::mutex> guard(lock);
        return boxes.erase(name) ? nullptr : &NoSuchMailboxError;
    }
    ZTError rename(VLoginAccount&, const char* from, const char* to) override
    {
        std::lock_guard<std::mutex> guard(lock);
        if (!goodName(to)) return &BadNameError;
        std::string f = from, t = to;
        std::set<std::string> next;
        bool any = false;
        for (const std::string& box : boxes) {
            if (box == f || box.compare(0, f.size() + 1, f + "/") == 0) {
                next.insert(t + box.substr(f.size()));
                any = true;
            } else {
                next.insert(box);
            }
        }
        if (!any) return &NoSuchMailboxError;
        boxes = next;
        return nullptr;
    }
    ZTError getSubscription(VLoginAccount&, std::vector<std::string>& names) override
    {
        std::lock_guard<std::mutex> guard(lock);
        names = subscribed;
        return nullptr;
    }
    ZTError updateSubscription(VLoginAccount&, const std::vector<std::string>& names) override
    {
        std::lock_guard<std::mutex> guard(lock);
        subscribed = names;
        return nullptr;
    }
    ZTError status(VLoginAccount&, const char* name, VIMAPStatusCounts& counts) override
    {
        std::lock_guard<std::mutex> guard(lock);
        if (!boxes.count(name)) return &NoSuchMailboxError;
        unsigned int n = (unsigned int)messages[name].size();
        counts = {n, n, n + 1, 4242, n};
        return nullptr;
    }
    ZTError append(VLoginAccount&, const char* name, VTempFile& file, uint32_t, unsigned int,
                   unsigned int& validity, unsigned int& uid) override
    {
        std::string text(file.getFileSize(), '\0');
        if (ZTError error = file.readViaBuffer(0, text.data(), (unsigned int)text.size())) return error;
        std::lock_guard<std::mutex> guard(lock);
        if (!boxes.count(name)) return &CanBeCreatedError;
        messages[name].push_back(text);
        validity = 4242;
        uid = (unsigned int)messages[name].size();
        return nullptr;
    }
    ZTError missingButCanBeCreated() const override { return &CanBeCreatedError; }
    ZTError folderButCanBeCreated() const override { return &FolderError; }
};

using testpeers::run;


class IMAPSession : public ::testing::Test {
protected:
    static inline VIMAP* module = nullptr;
    static inline MemoryStore* store = nullptr;
    static inline unsigned short port = 0;
    static inline std::string base;

    static void SetUpTestSuite()
    {
        ZBAutoreleasePool pool;
        VIPLists::init();
        SetClusterZoneInfo("example.test");
        VStreamLogin::setAccountOpener(&testOpener);
        char folder[] = "/tmp/imaptest.XXXXXX";
        base = mkdtemp(folder);
        mkdir((base + "/Queue").c_str(), 0700);
        BaseDirectoryName =
            ZBRef<ZTString>::adopt(new ZTString(base.c_str(), ZTObject::plainObject));
        ASSERT_TRUE(VTempFile::startCreating());
        if (DefaultServerStrings == nullptr)
            DefaultServerStrings =
                ZBRef<ZTDictionary>::adopt(new ZTDictionary(ZTObject::plainObject));
        store = new MemoryStore();
        VIMAPMailStore::install(store);
        port = freePort();
        module = new VIMAP();
        std::ofstream(std::string(SettingsDirectoryName->cString()) + "/IMAP.settings")
            << "{ LogLevel = 5; Listener = { MaxInputChannels = 10; Ports = ( { PortNumber = " << port << "; } ); }; }";
        ASSERT_TRUE(module->restoreSettings());
        ASSERT_TRUE(eventually([] { return connectable(); })) << [] {
            std::string all;
            for (const std::string& l : theLog->snapshot()) all += l + "\n";
            return all;
        }();
    }
    static void TearDownTestSuite()
    {
        ZBAutoreleasePool pool;
        module->shutdown();
        module->close();
        module->release();
        VIMAPMailStore::install(nullptr);
        delete store;
        VStreamLogin::setAccountOpener(nullptr);
        VTempFile::stopCreating();
        VTempFile::retire();
        (void)std::system(("rm -rf " + base).c_str());
    }
    static bool connectable()
    {
        int fd = connectTo(port);
        if (fd < 0) return false;
        ::close(fd);
        return true;
    }
    // A raw connection past the greeting.
    int open()
    {
        int fd = connectTo(port);
        EXPECT_GE(fd, 0);
        timeval wait{20, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        EXPECT_NE(readUntil(fd, "\r\n").find("* OK Pelandorium Vym IMAP Server "), std::string::npos);
        return fd;
    }
    std::string exchange(int fd, const std::string& text, const std::string& until)
    {
        EXPECT_TRUE(sendAll(fd, text));
        return readUntil(fd, until);
    }
};

TEST_F(IMAPSession, PythonImaplibLogsInByEveryMethodAndWorksTheMailboxes)
{
    std::string out = run("python3 " PELUM_TEST_DIR "/imap_clients.py " + std::to_string(port));
    auto line = [&](const std::string& key) {
        size_t at = out.find("\n" + key + " ");
        if (at == std::string::npos && out.compare(0, key.size() + 1, key + " ") == 0) at = size_t(-1);
        else if (at == std::string::npos) return std::string("<missing>");
        size_t start = at + 1 + key.size() + 1;
        return out.substr(start, out.find('\n', start) - start);
    };
    for (const char* key : {"capability", "login", "plain", "authlogin", "cram", "create", "create2",
                            "rename", "delete", "subscribe", "subscribe2", "unsubscribe"})
        EXPECT_EQ(line(key), "OK") << key << "\n" << out;
    EXPECT_EQ(line("badpassword"), "NO") << out;
    EXPECT_EQ(line("logout"), "BYE") << out;
    EXPECT_EQ(line("deletemissing"), "NO") << out;
    EXPECT_EQ(line("badname"), "NO") << out;
    EXPECT_EQ(line("listall"),
              "OK (\\UnMarked) \"/\" INBOX|(\\Noselect) \"/\" Work|(\\UnMarked) \"/\" Work/Old|"
              "(\\UnMarked) \"/\" Work/Projects") << out;
    EXPECT_EQ(line("listtop"), "OK (\\UnMarked) \"/\" INBOX|(\\Noselect) \"/\" Work") << out;
    EXPECT_EQ(line("listref"), "OK (\\UnMarked) \"/\" Work/Old|(\\UnMarked) \"/\" Work/Projects") << out;
    EXPECT_EQ(line("afterrename"),
              "OK (\\UnMarked) \"/\" INBOX|(\\Noselect) \"/\" Jobs|(\\UnMarked) \"/\" Jobs/Old|"
              "(\\UnMarked) \"/\" Jobs/Projects") << out;
    EXPECT_EQ(line("lsub"), "OK (\\UnMarked) \"/\" Jobs/Projects") << out;
    EXPECT_EQ(line("status"), "OK \"INBOX\" (UNSEEN 0 MESSAGES 0 UIDNEXT 1)") << out;
    EXPECT_EQ(line("append"), "OK [APPENDUID 4242 1] appended") << out;
    EXPECT_EQ(line("trycreate"), "NO [TRYCREATE] mailbox does not exist") << out;
    {
        std::lock_guard<std::mutex> guard(store->lock);
        ASSERT_EQ(store->messages["INBOX"].size(), 1u);
        // Bare LF, CR LF and a bare CR each end one line; nothing is dropped.
        EXPECT_EQ(store->messages["INBOX"][0], "Subject: bare\n\nline one\nline two\nthree\n");
        EXPECT_EQ(store->subscribed, std::vector<std::string>{"Jobs/Projects"});
    }
    // No password reaches the log, whatever the method.
    for (const std::string& l : theLog->snapshot()) EXPECT_EQ(l.find(thePassword), std::string::npos) << l;
}

TEST_F(IMAPSession, CurlLogsInByEveryMethod)
{
    std::string url = "imap://127.0.0.1:" + std::to_string(port) + "/";
    // (This curl has no option that forces the LOGIN command; imaplib covers it.)
    for (const char* options : {"AUTH=PLAIN", "AUTH=LOGIN", "AUTH=CRAM-MD5"}) {
        std::string out = run("curl -s -S --max-time 20 --login-options '" + std::string(options) +
                              "' -u user:tanstaaf " + url);
        EXPECT_NE(out.find("* LIST (\\UnMarked) \"/\" INBOX"), std::string::npos) << options << "\n" << out;
        std::string bad = run("curl -s -S --max-time 20 --login-options '" + std::string(options) +
                              "' -u user:wrong " + url + "; echo rc=$?");
        EXPECT_EQ(bad.find("INBOX"), std::string::npos) << options << "\n" << bad;
        EXPECT_EQ(bad.find("rc=0"), std::string::npos) << options << "\n" << bad;
    }
}

TEST_F(IMAPSession, RepliesToTagsCommandsAndStates)
{
    int fd = open();
    struct Step {
        std::string send;
        std::string expect;
    } steps[] = {
        {"\r\n", "* BAD bad command tag\r\n"},
        {std::string(41, 't') + " NOOP\r\n", "* BAD bad command tag\r\n"},
        {"a{b NOOP\r\n", "* BAD bad command tag\r\n"},
        {"a1 loginx\r\n", "a1 BAD unknown command\r\n"},
        // Words past a login's arguments make it malformed: refused, and still not logged in.
        {"a1a LOGIN user tanstaaf extra\r\n", "a1a BAD syntax error\r\n"},
        {"a1b LOGIN {4}\r\n", "+ Send the additional command text\r\n"},
        {"user tanstaaf x\r\n", "a1b BAD syntax error\r\n"},
        {"a1c AUTHENTICATE PLAIN AHVzZXIAdGFuc3RhYWY= AHVzZXIAdGFuc3RhYWY=\r\n", "a1c BAD syntax error\r\n"},
        // A NUL does not end the line: the words after it are still past the arguments.
        {std::string("a1d LOGIN user tanstaaf\0 x\r\n", 28), "a1d BAD syntax error\r\n"},
        {std::string("a1e LOGIN user tanstaaf\0\r\n", 26), "a1e BAD syntax error\r\n"},
        {"a2 select INBOX\r\n", "a2 BAD not logged in\r\n"},
        {"a3 CREATE\r\n", "a3 BAD syntax error\r\n"},
        {"a4 SETQUOTA x\r\n", "a4 NO permission denied\r\n"},
        // A client's "*" cancels the exchange: BAD, and the session stays to log in.
        {"a4a AUTHENTICATE PLAIN\r\n", "+ \r\n"},
        {"*\r\n", "a4a BAD SASL protocol has been interrupted\r\n"},
        {"a4b AUTHENTICATE LOGIN\r\n", "+ VXNlcm5hbWU6\r\n"},
        {"*\r\n", "a4b BAD SASL protocol has been interrupted\r\n"},
        // Credentials that would log in if decoded around a stray byte or blank, or up to
        // their padding, are no Base64: BAD, as an initial response or as an answer.
        {"a4c AUTHENTICATE PLAIN AHVz!ZXIAdGFuc3RhYWY=\r\n", "a4c BAD response is not Base64\r\n"},
        {"a4d AUTHENTICATE PLAIN\r\n", "+ \r\n"},
        {"AHVzZXIA dGFuc3RhYWY=\r\n", "a4d BAD SASL protocol has been interrupted\r\n"},
        {"a4e AUTHENTICATE PLAIN\r\n", "+ \r\n"},
        {"AHVzZXIAdGFuc3RhYWY=AA==\r\n", "a4e BAD SASL protocol has been interrupted\r\n"},
        // A challenge-first mechanism takes no response ahead of its challenge.
        {"a4f AUTHENTICATE CRAM-MD5 dXNlciAwMTIz\r\n", "a4f BAD mechanism takes no initial response\r\n"},
        {"a4g AUTHENTICATE digest-md5 =\r\n", "a4g BAD mechanism takes no initial response\r\n"},
        {"a5 LOGIN user\r\n", "a5 NO SASL parameters are incorrect\r\n"},
        {"a6 LOGIN\r\n", "a6 NO SASL parameters are incorrect\r\n"},
        {"a9 LOGIN moved x\r\n", "a9 NO [REFERRAL IMAP://moved;AUTH=*@remote.example/] account has been moved "
                                   "to a remote system\r\n"},
        {"a7 fetch 1 FLAGS\r\n", "a7 BAD no mailbox selected\r\n"},
        // No certificate here: STARTTLS is not offered.
        {"a8 capability\r\n", "* CAPABILITY IMAP4 IMAP4REV1 ACL NAMESPACE UIDPLUS IDLE LITERAL+ QUOTA "
                               "AUTH=LOGIN AUTH=PLAIN AUTH=CRAM-MD5\r\na8 OK completed\r\n"},
        // Two commands in one packet are answered in order.
        {"b1 NOOP\r\nb2 LOGIN user tanstaaf\r\n", "b1 OK completed\r\nb2 OK completed\r\n"},
        {"b3 LOGIN user tanstaaf\r\n", "b3 BAD you have already logged in\r\n"},
        {"b4 STARTTLS\r\n", "b4 NO you have already logged in\r\n"},
        {"b5 NAMESPACE\r\n", "* NAMESPACE ((\"\" \"/\")) ((\"~\" \"/\")) ((\"~public/\" \"/\"))\r\nb5 OK completed\r\n"},
        {"b6 LIST \"\" \"\"\r\n", "* LIST (\\Noselect) \"/\" \"\"\r\nb6 OK completed\r\n"},
        {"b7 LIST ~ %\r\n", "b7 OK completed\r\n"},
        {"b8 LIST \"\" ~bob\r\n", "* LIST () \"/\" \"~bob\"\r\nb8 OK completed\r\n"},
        {"b9 STATUS INBOX (MESSAGES BOGUS)\r\n", "b9 BAD syntax error\r\n"},
        {"c1 STATUS INBOX ()\r\n", "* STATUS \"INBOX\" ()\r\nc1 OK completed\r\n"},
        // A NUL is no string's byte: refused, not taken as the name before it.
        {std::string("c1a STATUS {7}\r\nINBOX\0x (MESSAGES)\r\n", 36), "c1a BAD syntax error\r\n"},
        {std::string("c1b DELETE {7}\r\nINBOX\0x\r\n", 25), "c1b BAD syntax error\r\n"},
        // Text after a name is no part of it: the mailbox named before it stays as it is.
        {"c1c CREATE Keep\r\n", "c1c OK completed\r\n"},
        {"c1d DELETE Keep*\r\n", "c1d BAD syntax error\r\n"},
        {"c1e RENAME Keep \"Gone\" x\r\n", "c1e BAD syntax error\r\n"},
        {"c1f CREATE Made%x\r\n", "c1f BAD syntax error\r\n"},
        {"c1g SUBSCRIBE Keep%\r\n", "c1g BAD syntax error\r\n"},
        {"c1h LIST \"\" Keep\r\nc1i LIST \"\" Made\r\n",
         "* LIST (\\UnMarked) \"/\" Keep\r\nc1h OK completed\r\nc1i OK completed\r\n"},
        {"c2 LOGOUT\r\n", "* BYE Pelandorium Vym IMAP closing connection\r\nc2 OK completed\r\n"},
    };
    for (const Step& step : steps) {
        std::string got = exchange(fd, step.send, step.expect);
        EXPECT_NE(got.find(step.expect), std::string::npos) << step.send << " -> " << got;
    }
    char byte;
    EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);  // closed after LOGOUT
    ::close(fd);
}

// A client that does not wait for the "+" sends its answers anyway; refused before any
// challenge, they arrive as command lines, and the trace must not show them.
TEST_F(IMAPSession, AnswersSentAfterARefusedAuthenticateStayOutOfTheTrace)
{
    const struct {
        std::string before;
        std::string auth;
        std::vector<std::string> unasked;
    } cases[] = {
        {"", "u1 AUTHENTICATE XYZZY", {"aW1hcC11bmFza2VkLTE="}},
        {"", "u2 AUTHENTICATE CRAM-MD5 aW1hcC11bmFza2VkLTI=", {"aW1hcC11bmFza2VkLTM="}},
        {"u3 LOGIN user tanstaaf", "u4 AUTHENTICATE LOGIN", {"aW1hcC11bmFza2VkLTQ=", "aW1hcC11bmFza2VkLTU="}},
    };
    int round = 0;
    for (const auto& c : cases) {
        int fd = open();
        if (!c.before.empty()) exchange(fd, c.before + "\r\n", "u3 OK");
        std::string tag = c.auth.substr(0, 2);
        std::string got = exchange(fd, c.auth + "\r\n", tag + " ");
        EXPECT_EQ(got.find(tag + " OK"), std::string::npos) << got;
        for (const std::string& line : c.unasked) exchange(fd, line + "\r\n", "BAD");
        // The lines after those are traced again.
        std::string mark = "t" + std::to_string(++round);
        exchange(fd, mark + " NOOP\r\n" + mark + " NOOP\r\n", mark + " OK completed\r\n" + mark + " OK");
        ::close(fd);
        bool traced = false;
        for (const std::string& l : theLog->snapshot()) {
            traced = traced || l.find("inp: " + mark + " NOOP") != std::string::npos;
            for (const std::string& answer : c.unasked) EXPECT_EQ(l.find(answer), std::string::npos) << l;
        }
        EXPECT_TRUE(traced) << c.auth;
    }
}

TEST_F(IMAPSession, LiteralsAreBoundedAndKeepEveryLineEnd)
{
    int fd = open();
    // A user name literal, then a password that the rest of the command line carries.
    std::string got = exchange(fd, "l0 LOGIN {4}\r\n", "+ Send the additional command text\r\n");
    EXPECT_NE(got.find("+ Send the additional command text\r\n"), std::string::npos) << got;
    got = exchange(fd, "user wrongpass\r\n", "l0 ");
    EXPECT_NE(got.find("l0 NO "), std::string::npos) << got;
    for (const std::string& l : theLog->snapshot()) EXPECT_EQ(l.find("wrongpass"), std::string::npos) << l;
    // The user name as a synchronizing literal, the password as a non-synchronizing one.
    got = exchange(fd, "l1 LOGIN {4}\r\n", "+ Send the additional command text\r\n");
    EXPECT_NE(got.find("+ Send the additional command text\r\n"), std::string::npos) << got;
    got = exchange(fd, "user {8+}\r\ntanstaaf\r\n", "l1 ");
    EXPECT_NE(got.find("l1 OK completed"), std::string::npos) << got;
    // Too large: refused at once, without a continuation and without reading or allocating.
    got = exchange(fd, "l2 CREATE {20971521}\r\n", "l2 ");
    EXPECT_EQ(got, "l2 BAD syntax error\r\n");
    // The announcement must end its line.
    got = exchange(fd, "l3 CREATE {3} x\r\n", "l3 ");
    EXPECT_EQ(got, "l3 BAD syntax error\r\n");
    // A mailbox name literal with CR LF inside reads as LF; the store refuses nothing here.
    got = exchange(fd, "l4 CREATE {5+}\r\nab\r\nc\r\n", "l4 ");
    EXPECT_NE(got.find("l4 OK completed"), std::string::npos) << got;
    {
        std::lock_guard<std::mutex> guard(store->lock);
        EXPECT_EQ(store->boxes.count("ab\nc"), 1u);
    }
    // APPEND with LITERAL+ and a message of bare CRs and LFs.
    got = exchange(fd, "l5 APPEND INBOX (\\Flagged) {8+}\r\na\rb\nc\r\nd\r\n", "l5 ");
    EXPECT_NE(got.find("l5 OK [APPENDUID 4242 "), std::string::npos) << got;
    {
        std::lock_guard<std::mutex> guard(store->lock);
        EXPECT_EQ(store->messages["INBOX"].back(), "a\nb\nc\nd");
    }
    // A message literal above its limit is refused as syntax.
    got = exchange(fd, "l6 APPEND INBOX {1073741824}\r\n", "l6 ");
    EXPECT_EQ(got, "l6 BAD syntax error\r\n");
    ::close(fd);
}

TEST_F(IMAPSession, NonSynchronizingLiteralsOfARefusedCommandAreNoCommands)
{
    // Each command is answered before it reads its last literal; the literal's bytes, sent
    // unasked, belong to it and must not run.
    int fd = open();
    auto literal = [](const std::string& text) { return "{" + std::to_string(text.size()) + "+}\r\n" + text; };
    struct Step {
        std::string send;
        std::string expect;
    } steps[] = {
        {"n1 SELECT " + literal("z1 LOGIN user tanstaaf") + "\r\n", "n1 BAD not logged in\r\n"},
        {"n2 LOGIN user tanstaaf\r\n", "n2 OK completed\r\n"},
        {"n3 BOGUS " + literal("z3 CREATE Injected") + "\r\n", "n3 BAD unknown command\r\n"},
        {"n4 COPY 1 " + literal("z4 CREATE Injected") + "\r\n", "n4 BAD no mailbox selected\r\n"},
        {"n5 SEARCH TEXT " + literal("x\r\nz5 CREATE Injected") + "\r\n", "n5 BAD no mailbox selected\r\n"},
        // A literal whose own line ends in another one, and ignored text ending in one.
        {"n6 BOGUS " + literal("z6 CREATE Injected") + " " + literal("z6 CREATE Injected") + "\r\n",
         "n6 BAD unknown command\r\n"},
        // Text after the message is refused, and its literal is still read as the command's.
        {"n7 APPEND INBOX " + literal("Subject: x\r\n\r\ny") + " " + literal("z7 CREATE Injected") + "\r\n",
         "n7 BAD syntax error\r\n"},
        // The line that ends IDLE, whatever it holds.
        {"i1 IDLE\r\nDONE " + literal("z8 CREATE Injected") + "\r\n", "+ idling\r\ni1 OK completed\r\n"},
        {"i2 IDLE\r\nSTOP " + literal("z9 CREATE Injected") + "\r\n", "+ idling\r\ni2 BAD the DONE keyword missing\r\n"},
    };
    for (const Step& step : steps) {
        std::string got = exchange(fd, step.send + "m NOOP\r\n", "m OK completed\r\n");
        EXPECT_EQ(got.find(step.expect), 0u) << step.send << " -> " << got;
        EXPECT_EQ(got.find(" z"), std::string::npos) << step.send << " -> " << got;
        EXPECT_EQ(got.find("\r\nz"), std::string::npos) << step.send << " -> " << got;
    }
    {
        std::lock_guard<std::mutex> guard(store->lock);
        EXPECT_EQ(store->boxes.count("Injected"), 0u);
    }
    // One too large to drop ends the connection unread.
    std::string got = exchange(fd, "n8 BOGUS {70000+}\r\n" + std::string(100, 'x'), "literal is too large\r\n");
    EXPECT_EQ(got, "n8 BAD unknown command\r\n* BYE literal is too large\r\n");
    char byte;
    EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);
    ::close(fd);
}

}  // namespace

namespace {

TEST_F(IMAPSession, FinishedSessionsReachTheModuleTotalsSeenBySNMP)
{
    int before = VIMAPInput::totals.statusMailboxes.load();
    int fd = open();
    std::string got = exchange(fd, "s1 LOGIN user tanstaaf\r\ns2 STATUS INBOX (MESSAGES)\r\ns3 LOGOUT\r\n", "s3 OK");
    EXPECT_NE(got.find("s3 OK completed"), std::string::npos) << got;
    ::close(fd);
    EXPECT_TRUE(eventually([&] { return VIMAPInput::totals.statusMailboxes.load() == before + 1; }));
    // enterprises.N.2.1.1 is the module group; imapInput is its subtree 4.
    unsigned int oid[] = {1, 3, 6, 1, 4, 1, VSNMP::enterpriseNumber, 2, 1, 1, 4, 11};
    const SNMPObjectDescr* node = VSNMP::findObjectDescr(oid, 12);
    ASSERT_NE(node, nullptr);
    EXPECT_STREQ(node->name, "imapTotalStatusMailboxes");
    EXPECT_EQ(node->value, &VIMAPInput::totals.statusMailboxes);
}

// A front-end session whose back-end port is the test's.
class RelayingSession : public VIMAPInput {
public:
    RelayingSession(unsigned short port, unsigned int peer) : port(port) { peerAddress = peer; }
    int backendPortNumber() const override { return port; }
    // What waits to go to the client with the next tagged reply.
    std::string pending() const { return std::string(outputBuffer.bytes(), outputBuffer.length()); }
    unsigned short port;
};

// The relay's connection at a fake back-end, greeted, with a 20 s read time-out; -1 for none.
int acceptAtBackend(int listening)
{
    sockaddr_in from{};
    socklen_t length = sizeof from;
    int fd = ::accept(listening, reinterpret_cast<sockaddr*>(&from), &length);
    if (fd < 0) return -1;
    timeval wait{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    sendAll(fd, "* OK IMAP back-end ready\r\n");
    return fd;
}

TEST(IMAPRelay, TheProxyLineQuotesTheSecretWhole)
{
    unsigned short port = freePort();
    int listening = -1;
    ASSERT_EQ(ZTCreateListenerSocket(&listening, port, 0x7F000001), nullptr);
    std::string command, received;
    std::thread backend([&] {
        int fd = acceptAtBackend(listening);
        if (fd < 0) return;
        command = readUntil(fd, "\r\n");
        sendAll(fd, "+ PDEuMi5hYmNkQGJhY2suZXhhbXBsZT4=\r\n");  // "<1.2.abcd@back.example>"
        received = readUntil(fd, "\r\n");
        sendAll(fd, "login OK [CAN RELAY] completed\r\n");
        ::close(fd);
    });
    ZBRef<RelayingSession> session = ZBRef<RelayingSession>::adopt(new RelayingSession(port, 0xCB007105));
    ZBRef<VClientStream> connection = ZBRef<VClientStream>::adopt(new VClientStream());
    std::string secret = "pa\"ss\\" + std::string(300, 'w');
    bool canRelay = false;
    VClusterSecret::setForTesting("0123456789abcdef0123456789abcdef");
    EXPECT_EQ(session->proxyConnect(*connection, "user@example.test", 0x7F000001, "CLRTXT", nullptr,
                                    secret.c_str(), canRelay),
              nullptr);
    backend.join();
    ::close(listening);
    EXPECT_TRUE(canRelay);
    EXPECT_EQ(command, "login AUTHENTICATE PROXY\r\n");
    // The answer: the cluster's MAC over the challenge and the parameter, then the parameter,
    // nothing cut however long the secret.
    ASSERT_GT(received.size(), 2u);
    std::vector<char> plain(received.size());
    std::string answer(plain.data(), DecodeBase64(received.data(), unsigned(received.size() - 2), plain.data(),
                                                  unsigned(plain.size())));
    EXPECT_EQ(VStreamLogin::checkProxyAnswer("<1.2.abcd@back.example>", answer), nullptr);
    EXPECT_EQ(answer.substr(VStreamLogin::macHexLength + 1),
              "[203.0.113.5] CLRTXT user@example.test * pa\"ss\\" + std::string(300, 'w'));
    VClusterSecret::setForTesting(nullptr);
    for (const std::string& l : theLog->snapshot()) EXPECT_EQ(l.find("pa\"ss"), std::string::npos) << l;
}

// The back-end's alerts come as untagged lines ahead of its OK, one longer than a reply line:
// the login succeeds and they wait for the client ahead of the session's own OK. Ahead of a
// refusal, the login fails as the refusal says and the client is given nothing of them.
TEST(IMAPRelay, AlertsAheadOfTheBackendsAnswerGoToTheClient)
{
    const std::string alerts = "* OK [ALERT] maintenance tonight\r\n* OK [ALERT] " + std::string(500, 'a') + "\r\n";
    struct Case {
        const char* answer;
        ZTError result;
        std::string pending;
    } cases[] = {
        {"login OK completed\r\n", nullptr, alerts},
        {"login NO wrong\r\n", &VStreamLogin::BackendServerResponseError, ""},
    };
    VClusterSecret::setForTesting("0123456789abcdef0123456789abcdef");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        unsigned short port = freePort();
        int listening = -1;
        ASSERT_EQ(ZTCreateListenerSocket(&listening, port, 0x7F000001), nullptr);
        std::thread backend([&] {
            int fd = acceptAtBackend(listening);
            if (fd < 0) return;
            readUntil(fd, "\r\n");
            sendAll(fd, "+ PDEuMi5hYmNkQGJhY2suZXhhbXBsZT4=\r\n");
            readUntil(fd, "\r\n");
            sendAll(fd, alerts + c.answer);
            ::close(fd);
        });
        ZBRef<RelayingSession> session = ZBRef<RelayingSession>::adopt(new RelayingSession(port, 0xCB007105));
        ZBRef<VClientStream> connection = ZBRef<VClientStream>::adopt(new VClientStream());
        bool canRelay = false;
        EXPECT_EQ(session->proxyConnect(*connection, "user@example.test", 0x7F000001, "CLRTXT", nullptr,
                                        "secret", canRelay),
                  c.result);
        backend.join();
        ::close(listening);
        EXPECT_EQ(session->pending(), c.pending);
    }
    VClusterSecret::setForTesting(nullptr);
}

}  // namespace
