// HTTP sessions over real listeners on a base of file-stored domains: hostile requests on raw
// sockets (each refused with its status, nothing reaching a response header), a head dribbled
// past its deadline while others are served, CGI programs in shell and Python, the relay to a
// fake member written in Python, the form tokens of WebAdmin over a test page and the HTTP
// module's own Access-page action, and the MIB as the agent writes it.

// system
#include <arpa/inet.h>
#include <poll.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

// foundation
#include "foundation/ZTDictionary.h"

// kernel
#include "kernel/VIPLists.h"
#include "kernel/VListener.h"
#include "kernel/VLoginFailures.h"
#include "kernel/VSNMP.h"
#include "kernel/VSettings.h"
#include "kernel/VStreamLogin.h"

// queue
#include "queue/VTempFile.h"

// web
#include "web/VHTTPAdminInput.h"
#include "web/VHTTPInput.h"
#include "web/VPrefixCaller.h"
#include "web/VWebFormToken.h"
#include "web/VWebForms.h"

// webadmin
#include "webadmin/VWebAdminPages.h"

// tests
#include "tests/support/LocalDomainRig.h"

namespace {

using namespace kerneltest;
namespace fs = std::filesystem;

// The fixture and startFakeMember set these file-level variables and TestSite reads them. The
// listener makes its sessions through a factory without arguments, so a test has no other way here
// to hand a session its folder or port.
std::string cgiFolder;
std::string relayRequestTail;
// The relay tests set this back to 0 before they start a member. A member that printed no port
// then shows as 0, and not as the port of an earlier test.
unsigned short relayPort = 0;

// A site for the session's own steps: "/cgi/NAME" runs a program of the CGI folder, "/relay/..."
// relays to the fake member, "/inject" tries header injection through a handler's fields,
// anything else is the 404 page.
class TestSite : public VHTTPInput {
public:
    static VStream* make() { return new TestSite(); }
    const ZTString* classID() const override { return &ID; }
    bool retrieveFromSite() override
    {
        char* path = workingPath();
        // The offset 5 skips "/cgi/" and the rest goes on unchecked: "/cgi/../cgi/x" hands
        // "../cgi/x" to startCGI. Refusing such a name is left to startCGI, which is what the test
        // of illegal program names relies on.
        if (std::strncmp(path, "/cgi/", 5) == 0) return startCGI(cgiFolder.c_str(), path + 5);
        if (std::strncmp(path, "/relay/", 7) == 0) {
            // The address is 127.0.0.1. The offset 7 drops "/relay/", and together with "Admin" a
            // request for "/relay/One.html" reaches the member as "/Admin/One.html". An error
            // becomes a 500 page here; without one the member's answer has already gone to the
            // client, so nothing more may be sent.
            if (ZTError error = doHTTPProxy(0x7F000001, relayPort, "member.test", "^A/^B", nullptr,
                                            "Admin", path + 7))
                return sendErrorResponse(500, "Error", error, nullptr);
            return false;
        }
        if (std::strcmp(path, "/inject") == 0) {
            // Three grounds for refusal: a line end in the value, a blank in the name, a control
            // byte in the value. A refused field must leave the header as it was, so the clean
            // field added after them still has to arrive.
            EXPECT_FALSE(addHeaderField("X-Test", "a\r\nSet-Cookie: injected=1"));
            EXPECT_FALSE(addHeaderField("X-Bad name", "a"));
            EXPECT_FALSE(addHeaderField("X-Nul", "a\x01"));
            EXPECT_TRUE(addHeaderField("X-Good", "kept"));
            // The three setters below get a line end too, and each deals with it in its own way.
            // In the reason CR and LF become two blanks, the content type falls back to
            // application/octet-stream, and Location carries them as %0D%0A.
            setResponse(200, "OK\r\nSet-Cookie: reason=1");
            setContentType("text\r\nSet-Cookie: type=1", nullptr);
            VDataPtr page(16);
            page->appendHTML("<P>x</P>");
            setPage(page.pass());
            addLocationHeader("/a\r\nSet-Cookie: location=1", nullptr);
            return sendResponseAndProceed();
        }
        // No response or page has been set on this path. The tests expect a 404 from it, for "GET
        // /" as for a path of 511 bytes.
        return sendResponseAndProceed();
    }
    // Builds the error page in memory and puts the error's own text in place of ^M. Tests can
    // therefore look for words such as "malformed cgi header" or "time-out" in the body, and not
    // at the status alone.
    void loadErrorFile(int code, const char* name, ZTError error, VDomain*) override
    {
        setResponse(code, name);
        VDataPtr page(64);
        page->appendHTML("<P>^M</P>");
        page->substituteHTMLResultCode(error);
        setPage(page.pass());
        setContentType("text", "html");
    }
    static inline const ZTConstantString ID{"TestSite"};

protected:
    const char* frameOptions() const override { return "DENY"; }
};

// An answer taken apart. raw keeps each byte for the relay tests, which compare whole answers;
// code stays 0 when there is no HTTP/1.0 status line, so a connection closed in silence fails a
// comparison with any real status.
struct Reply {
    std::string raw;
    int code = 0;
    std::string head;
    std::string body;
    // Looks for the name at the start of a line only, without regard to case. The words
    // "Set-Cookie" inside the status line or a Location value do not count. The match is by prefix
    // and asks for no colon, so a longer name with the same beginning counts as well.
    bool has(const std::string& field) const
    {
        std::string lower = head;
        for (char& c : lower) c = char(std::tolower((unsigned char)c));
        std::string wanted = "\r\n" + field;
        for (char& c : wanted) c = char(std::tolower((unsigned char)c));
        return lower.find(wanted) != std::string::npos;
    }
    // Gives the value of the first line with this name, or "" when there is none. The search
    // starts behind the first line end, which leaves the status line out.
    std::string field(const std::string& name) const
    {
        size_t at = 0;
        while ((at = head.find("\r\n", at)) != std::string::npos) {
            at += 2;
            if (strncasecmp(head.c_str() + at, (name + ":").c_str(), name.size() + 1) == 0) {
                size_t start = head.find_first_not_of(' ', at + name.size() + 1);
                // The head is stored without its closing blank line, so its last field has no line
                // end behind it. find then gives npos, and npos - start is still more than what is
                // left, so substr runs to the end of the head.
                return head.substr(start, head.find("\r\n", start) - start);
            }
        }
        return "";
    }
};

Reply parse(const std::string& raw)
{
    Reply reply;
    reply.raw = raw;
    size_t end = raw.find("\r\n\r\n");
    // Without a blank line end is npos: all that came counts as head and the body stays empty.
    reply.head = raw.substr(0, end);
    if (end != std::string::npos) reply.body = raw.substr(end + 4);
    // rfind with position 0 is a test for a prefix. The offset 9 is the length of "HTTP/1.0 ", and
    // atoi stops at the blank behind the digits: "HTTP/1.0 404 Error" gives 404.
    if (raw.rfind("HTTP/1.0 ", 0) == 0) reply.code = std::atoi(raw.c_str() + 9);
    return reply;
}

// Reads until the server closes the connection. The limit holds for each receive and not for the
// whole, so a server that keeps sending can take longer. An error or a time-out ends the loop like
// a close does, and what came so far is returned; "" alone does not tell a close from silence.
std::string readAll(int fd, int seconds = 20)
{
    timeval limit{seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string raw;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        // A receive with a time-out is not restarted after a stop signal (a debugger, a pause).
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        raw.append(buffer, size_t(n));
    }
    return raw;
}

// One request; halfClose ends the sending side after it, as a client whose body is short.
Reply askServer(unsigned short port, const std::string& request, bool halfClose = false)
{
    // When the connection fails the Reply is empty with code 0, so the caller's check of the
    // status reports it.
    int fd = connectTo(port);
    if (fd < 0) return {};
    sendAll(fd, request);
    // Ends only the sending side, so the answer can still be read. The server sees the end of the
    // input: with 100 bytes announced and 5 sent it can refuse at once, where it would otherwise
    // go on waiting for the other 95.
    if (halfClose) ::shutdown(fd, SHUT_WR);
    Reply reply = parse(readAll(fd));
    ::close(fd);
    return reply;
}

// Builds the whole header field in Base64, line end included, so that callers can put it between
// other fields. Three bytes make one number of 24 bits, read out as four groups of six: "a:b" is
// 0x613A62, the groups are 24, 19, 41 and 34, and the text is "YTpi". One byte left over gives two
// characters and "==", two give three and "=".
std::string basic(const std::string& user, const std::string& password)
{
    static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string in = user + ":" + password, out;
    for (size_t i = 0; i < in.size(); i += 3) {
        unsigned int n = (unsigned char)in[i] << 16;
        if (i + 1 < in.size()) n |= (unsigned char)in[i + 1] << 8;
        if (i + 2 < in.size()) n |= (unsigned char)in[i + 2];
        out += table[(n >> 18) & 63];
        out += table[(n >> 12) & 63];
        out += i + 1 < in.size() ? table[(n >> 6) & 63] : '=';
        out += i + 2 < in.size() ? table[n & 63] : '=';
    }
    return "Authorization: Basic " + out + "\r\n";
}

// Takes the first form token of a page up to its closing quote, or "" when the page has none. The
// spelling must match the served markup exactly, upper case and quotes included.
std::string hiddenToken(const std::string& page)
{
    size_t at = page.find("NAME=\"FormToken\" VALUE=\"");
    if (at == std::string::npos) return "";
    // 24 is the length of the text searched for, from NAME to the quote that opens the value. It
    // has to change together with that text.
    at += 24;
    return page.substr(at, page.find('"', at) - at);
}

// Atomic because the sessions count on the server's threads while the test reads on its own.
// Nothing sets it back to zero, so a further test that posts Update to the Action page would shift
// the totals expected by the token test.
std::atomic<int> actionsDone{0};
// The parameters that a GET may pass to testAction, ended by a null pointer. Filter gets through;
// Update is not listed, and in a GET it must not reach the handler.
const char* const actionView[] = {"Filter", nullptr};

// A test page of the Settings realm: a POST with "Update" counts; the page holds one POST form.
VMutableData* testAction(VWebSettings* request, char*)
{
    // The handler checks neither method nor token. It counts each Update it sees, so the counter
    // shows exactly what the steps before the handler let through.
    if (request->hasParameter(&keyUpdate)) actionsDone++;
    VDataPtr page(256);
    // The form is written without a token. The one that hiddenToken finds in the served page was
    // put in on the way out, after this function returned.
    page->appendHTML("<HTML><BODY><FORM method=\"POST\" action=\"Action.html\">"
                     "<INPUT type=submit name=Update value=Update></FORM>^F</BODY></HTML>");
    // Set to empty first, so that a request without Filter shows nothing in place of ^F.
    char filter[50] = "";
    request->getStringParameter(filter, sizeof filter, &keyFilter);
    // The value comes from the client and goes into HTML, hence the escapes: "<b>" appears in the
    // page as "&lt;b&gt;".
    page->substituteStringWithHTMLEscapes(filter, 'F');
    return page.pass();
}

// A Monitors page sent in three pieces, each asked for while the page keeps the flag set.
VMutableData* pieces(VWebSettings* request, char*)
{
    // The offset lives in the request and so survives from call to call; this function keeps
    // nothing itself. Calls see 0, 1 and 2 and return a piece with the flag set. The fourth sees
    // 3, clears the flag and returns null, which ends the page.
    unsigned int piece = request->expansionOffset++;
    request->setPageExpansion(piece < 3);
    if (piece >= 3) return nullptr;
    VDataPtr page(16);
    if (piece == 0) page->appendHTML("<P>one</P>");
    else if (piece == 1) page->appendHTML("<P>two</P>");
    else page->appendHTML("<P>three</P>");
    return page.pass();
}

// Handlers are plain functions and cannot reach the fixture, so SetUp leaves the listener and the
// module here for accessAction. Neither pointer holds a reference; both are good only while the
// test's fixture stands.
VListener* theAdminListener = nullptr;
VModule* theModule = nullptr;

// The HTTP module's part of the Access page on the test listener: channel limit and log level.
VMutableData* accessAction(VWebSettings* request, char*)
{
    VDataPtr page(256);
    // ^L and ^H mark where the two calls below put their parts, by the letters 'L' and 'H'. The
    // method is written in lower case without quotes, unlike in testAction, and the form must
    // still get its token.
    page->appendHTML("<HTML><BODY><FORM method=post action=\"Access.html\">^L ^H"
                     "<INPUT type=submit name=Update value=Update></FORM></BODY></HTML>");
    // These two calls show the settings and also take over posted ones. accessAction does nothing
    // else, so the new channel limit and log level that the token test finds after its POST can
    // come only from them.
    WebListenerMainSettings(*theAdminListener, request, page.get(), 'L', nullptr);
    webLogSettings(*theModule, request, page.get(), &keyLogLevel, 'H');
    return page.pass();
}

// Gives each test its own folder, accounts, page registries and two listeners on loopback ports:
// admin serves the administration pages, site serves TestSite. Sessions run on the server's
// threads and use all of these, so SetUp starts the listeners last and TearDown closes them first.
class HTTPSession : public LocalDomainRig {
protected:
    static void SetUpTestSuite()
    {
        LocalDomainRig::SetUpTestSuite();
        VIPLists::init();
    }
    void SetUp() override
    {
        makeBase("pelum-http");
        // Programs run as an unprivileged user when the tests run as root: the folders open.
        chmod(base.c_str(), 0755);
        fs::create_directories(base + "/Queue");
        // The application folder of the test is a copy of the interface files, so nothing a test
        // does there touches the source tree.
        fs::copy(std::string(PELUM_SOURCE_DIR) + "/web/interface", base + "/app",
                 fs::copy_options::recursive);
        ApplicationDirectoryName =
            ZBRef<ZTString>::adopt(new ZTString((base + "/app").c_str(), ZTObject::plainObject));
        cgiFolder = base + "/cgi";
        fs::create_directories(cgiFolder);
        // create_directories obeys the umask and chmod does not. With a umask of 077 the folder
        // would stay closed to the other user the programs run as.
        chmod(cgiFolder.c_str(), 0755);
        startDomains();
        {
            ZBAutoreleasePool held;
            ASSERT_TRUE(VTempFile::startCreating());
        }
        for (const char* name : {"boss", "mon", "plain", "other"}) {
            ZBRef<ZTDictionary> settings = ZBRef<ZTDictionary>::adopt(new ZTDictionary(ZTObject::plainObject));
            // The password is the account's name with "-pw" behind it, boss and boss-pw; the tests
            // write it out in their calls of basic().
            settings->setCStringForKey((std::string(name) + "-pw").c_str(), "Password");
            ASSERT_EQ(domain(nullptr)->createAccount(name, "macnt", settings.get(), false), nullptr);
        }
        setRights("boss", "Master");
        setRights("other", "Master");
        setRights("mon", "Monitor");
        // The registries must stand before the listeners start, since a session finds its page
        // handlers through them.
        WebSettingsProcessors = new VPrefixCaller();
        WebMonitorProcessors = new VPrefixCaller();
        WebMasterProcessors = new VPrefixCaller();
        WebSettingsProcessors->add(testAction, "Action", wholePrefix, actionView);
        // Registered without a list of view parameters, unlike testAction. The token test
        // therefore expects a GET with Update, MaxInputChannels and LogLevel to change nothing.
        WebSettingsProcessors->add(accessAction, "Access", wholePrefix);
        WebMonitorProcessors->add(pieces, "Pieces", wholePrefix);
        admin = startListener(VHTTPAdminInput::generator, adminPort);
        site = startListener(TestSite::make, sitePort);
        // Set after the listeners are already open. That is early enough, because the only
        // connections so far are the probes of startListener, which ask for no page.
        theAdminListener = admin;
        theModule = module.get();
    }
    void TearDown() override
    {
        // The listeners go first, so that no new request can reach a handler or a registry taken
        // away below.
        for (VListener* listener : {admin, site}) {
            if (listener == nullptr) continue;
            listener->close();
            listener->release();
        }
        WebSettingsProcessors->remove(testAction);
        WebSettingsProcessors->remove(accessAction);
        WebMonitorProcessors->remove(pieces);
        // The loop goes over the addresses of the globals because it must also clear them. A
        // release alone would leave them pointing at objects that may be gone.
        for (VPrefixCaller** registry : {&WebSettingsProcessors, &WebMonitorProcessors, &WebMasterProcessors}) {
            ZTObject::release(*registry);
            *registry = nullptr;
        }
        {
            ZBAutoreleasePool held;
            VTempFile::stopCreating();
            VTempFile::retire();
        }
        stopDomains();
        ApplicationDirectoryName = nullptr;
        // The test of the dribbled head lowers this static value. Putting it back here and not in
        // the test makes it hold even when an ASSERT leaves that test early.
        VHTTPInput::headSeconds = 30;
        removeBase();
    }
    // An ASSERT leaves only the function it stands in. A failure here is recorded, but SetUp goes
    // on behind the call.
    void setRights(const char* account, const char* right)
    {
        ZBRef<ZTArray> rights = ZBRef<ZTArray>::adopt(new ZTArray(1, ZTObject::plainObject));
        rights->addCString(right);
        ASSERT_EQ(domain(nullptr)->setAccessRights(account, rights.get()), nullptr);
    }
    VListener* startListener(VStreamDispatch::Factory factory, unsigned short port)
    {
        auto* listener = new VListener(module.get(), factory);
        ZBAutoreleasePool held;
        std::string text = "{ MaxInputChannels = 20; Ports = ( { PortNumber = " + std::to_string(port) +
                           "; PortAddress = 127.0.0.1; } ); }";
        const char* cursor = text.c_str();
        ZTError error = nullptr;
        auto* read = ZTDictionary::readFromCString(&cursor, error, ZTObject::plainObject);
        auto settings = ZBRef<VSettings>::adopt(new VSettings(*read, ZTObject::plainObject));
        read->release();
        EXPECT_TRUE(listener->setSettings(settings.get(), 0));
        // Waits until a connection succeeds, so that no test meets a closed port; the probe sends
        // nothing and closes at once. EXPECT is used because ASSERT does not compile in a function
        // that returns a value.
        EXPECT_TRUE(eventually([&] {
            int fd = connectTo(port);
            if (fd >= 0) ::close(fd);
            return fd >= 0;
        }));
        return listener;
    }
    void program(const std::string& name, const std::string& text)
    {
        // The temporary stream is closed at the end of this statement, so the program is complete
        // on disk before it becomes executable and is asked for.
        std::ofstream(cgiFolder + "/" + name) << text;
        chmod((cgiFolder + "/" + name).c_str(), 0755);
    }

    ZBRef<TestModule> module = ZBRef<TestModule>::adopt(new TestModule("HTTP"));
    unsigned short adminPort = freePort(), sitePort = freePort();
    // Each of the two holds the reference that came from new in startListener; TearDown gives it
    // back.
    VListener* admin = nullptr;
    VListener* site = nullptr;
};

TEST_F(HTTPSession, HostileRequestsGetTheirStatusAndNothingReachesAHeader)
{
    struct Case {
        const char* name;
        std::string request;
        int code;
        bool halfClose;
    };
    std::string manyLines;
    // 101 lines, numbered 0 to 100, each with its own name and well formed, so that only their
    // number can be the reason for the 431.
    for (int i = 0; i < 101; i++) manyLines += "X-L" + std::to_string(i) + ": v\r\n";
    // The two long paths stand on either side of a limit. The slash counts: with 511 letters the
    // path has 512 bytes and is refused with 414, with 510 it has 511, is accepted and ends as an
    // ordinary 404.
    const Case cases[] = {
        {"two Content-Length values", "POST / HTTP/1.0\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nab", 400, false},
        {"Transfer-Encoding chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 411, false},
        {"Transfer-Encoding and Content-Length",
         "POST / HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: identity\r\n\r\nabcde", 400, false},
        {"CR inside a value", "GET / HTTP/1.0\r\nX-A: a\rSet-Cookie: injected=1\r\n\r\n", 400, false},
        {"LF inside a value", "GET / HTTP/1.0\r\nX-A: a\nSet-Cookie injected\r\n\r\n", 400, false},
        {"101 header lines", "GET / HTTP/1.0\r\n" + manyLines + "\r\n", 431, false},
        {"a body shorter than announced", "POST / HTTP/1.0\r\nContent-Length: 100\r\n\r\nshort", 400, true},
        {"an unknown method", "BREW /pot HTTP/1.0\r\n\r\n", 501, false},
        {"no HTTP keyword", "GET /\r\n\r\n", 400, false},
        {"a path of 512 bytes", "GET /" + std::string(511, 'p') + " HTTP/1.0\r\n\r\n", 414, false},
        {"a path of 511 bytes", "GET /" + std::string(510, 'p') + " HTTP/1.0\r\n\r\n", 404, false},
        {"a lower-case request", "get /inject http/1.0\r\n\r\n", 200, false},
        {"Host injection", "GET /inject HTTP/1.0\r\nHost: evil.test/x\"<a>\r\n\r\n", 400, false},
    };
    for (const Case& c : cases) {
        Reply reply = askServer(sitePort, c.request, c.halfClose);
        EXPECT_EQ(reply.code, c.code) << c.name << "\n" << reply.raw.substr(0, 300);
        EXPECT_FALSE(reply.has("Set-Cookie")) << c.name << "\n" << reply.head;
        // Refusals are held to the same protective fields as pages, and to a body that is not
        // empty, so the code that answers a bad head may not leave these out.
        EXPECT_EQ(reply.field("X-Content-Type-Options"), "nosniff") << c.name;
        EXPECT_EQ(reply.field("Referrer-Policy"), "no-referrer") << c.name;
        EXPECT_FALSE(reply.body.empty()) << c.name;
    }
    // The handler's clean field stays, its dirty ones never reach the header.
    Reply injected = askServer(sitePort, "GET /inject HTTP/1.0\r\n\r\n");
    EXPECT_EQ(injected.field("X-Good"), "kept");
    // The words "Set-Cookie: reason=1" do remain inside the status line, as checked below. They
    // begin no line there, so a client reads them as part of the reason and not as a field.
    EXPECT_EQ(injected.head.find("injected"), std::string::npos) << injected.head;
    EXPECT_EQ(injected.field("Content-Type"), "application/octet-stream");
    EXPECT_EQ(injected.head.rfind("HTTP/1.0 200 OK  Set-Cookie: reason=1\r\n", 0), 0u) << injected.head;
    // Without a Host, Location names the local address and port.
    EXPECT_EQ(injected.field("Location"),
              "http://127.0.0.1:" + std::to_string(sitePort) + "/a%0D%0ASet-Cookie:%20location=1");
}

TEST_F(HTTPSession, ADribbledHeadIsCutAtItsDeadlineWhileOthersAreServed)
{
    // Lowered before the connection is made, so that the slow session runs under the short
    // deadline from its start.
    VHTTPInput::headSeconds = 2;
    int slow = connectTo(sitePort);
    ASSERT_GE(slow, 0);
    auto started = std::chrono::steady_clock::now();
    std::atomic<bool> cut{false};
    // One byte each 250 ms keeps the connection busy, so a limit on silence would never strike;
    // only a limit on the whole head can. The 124 bytes would take 31 seconds and end without a
    // blank line, so the head is never complete.
    std::thread dribbler([&] {
        std::string request = "GET / HTTP/1.0\r\nX-Slow: " + std::string(100, 'a');
        for (char c : request) {
            if (!sendAll(slow, std::string(1, c))) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            if (cut) break;
        }
    });
    // Served meanwhile.
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(askServer(sitePort, "GET / HTTP/1.0\r\n\r\n").code, 404);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Returns when the server closes the connection. The empty answer expected below means that it
    // is cut without even an error page.
    std::string answer = readAll(slow, 10);
    cut = true;
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // Joined before the socket is closed. Otherwise the thread could still write to a descriptor
    // number that no longer belongs to this connection.
    dribbler.join();
    ::close(slow);
    EXPECT_EQ(answer, "");
    // The lower bound leaves some room under the 2 seconds for a coarse clock. The upper one is
    // far below the 31 seconds the whole request would take.
    EXPECT_GE(seconds, 1.5);
    EXPECT_LT(seconds, 6.0);
}

// Many kept connections wait between requests in the pool's serving loops, holding no thread;
// one whose next head comes in pieces waits for it off its loop, so the others of that loop are
// answered meanwhile; silent ones are closed after the kept wait.
TEST_F(HTTPSession, KeptConnectionsWaitInTheServingLoopsAndASlowHeadStallsNoOther)
{
    // Eight connections on two loops put at least four on one of them, so a loop held up by one
    // session would show as a delay for its neighbours.
    admin->getDispatcher()->setParkingLoops(2, true);
    const std::string ask = "GET /logo.gif HTTP/1.0\r\nConnection: keep-alive\r\n\r\n";
    // One answer, by its length, within seconds; "" when none came whole.
    auto readOne = [](int fd, int seconds) {
        timeval limit{seconds, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        std::string raw;
        char buffer[4096];
        for (;;) {
            // A kept connection does not close, so the end of an answer has to come from its
            // length. With the blank line at 96 and a length of 50 it is whole at 96 + 4 + 50 =
            // 150 bytes. The offset 16 skips "Content-Length: ".
            size_t end = raw.find("\r\n\r\n");
            size_t length = raw.find("Content-Length: ");
            if (end != std::string::npos && length != std::string::npos &&
                raw.size() >= end + 4 + std::stoul(raw.substr(length + 16)))
                return raw;
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) return std::string();
            raw.append(buffer, size_t(n));
        }
    };
    std::vector<int> kept;
    for (int i = 0; i < 8; i++) {
        int fd = connectTo(adminPort);
        ASSERT_GE(fd, 0);
        kept.push_back(fd);
    }
    // The second round shows that a connection takes a further request after it was answered, and
    // not merely that the server promises to keep it.
    for (int round = 0; round < 2; round++) {
        for (int fd : kept) {
            ASSERT_TRUE(sendAll(fd, ask));
            std::string answer = readOne(fd, 10);
            ASSERT_NE(answer.find("\r\nConnection: keep-alive\r\n"), std::string::npos) << answer;
        }
    }
    // All eight must be parked before the half head is sent. A session still finishing its last
    // answer would put the test into another state than the one it is about.
    ASSERT_TRUE(eventually([&] { return admin->getDispatcher()->getParkedSessions() == 8; }));
    // Half a head: its session reads on for the rest, 30 seconds at most.
    ASSERT_TRUE(sendAll(kept[0], "GET /logo.gif HTTP/1.0\r\n"));
    // Gives the server time to pick up the half head, so that the seven others ask while that
    // session is already waiting for the rest.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto asked = std::chrono::steady_clock::now();
    for (size_t i = 1; i < kept.size(); i++) {
        ASSERT_TRUE(sendAll(kept[i], ask));
        EXPECT_NE(readOne(kept[i], 5), "") << i;
    }
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count(), 5.0);
    // Completes the request: both parts together are the same bytes as ask, and the answer shows
    // that the first part was kept over the wait.
    ASSERT_TRUE(sendAll(kept[0], "Connection: keep-alive\r\n\r\n"));
    EXPECT_NE(readOne(kept[0], 10), "");
    // Silent: each is closed after the kept wait, without an answer.
    for (int fd : kept) {
        EXPECT_EQ(readAll(fd, 10), "");
        ::close(fd);
    }
    EXPECT_TRUE(eventually([&] { return admin->getDispatcher()->getBusyChannels() == 0; }));
}

TEST_F(HTTPSession, CGIProgramsRunWithTheirEnvironmentInputAndStatus)
{
    // This program ends its header lines with a bare LF, echo.py with CR LF; both forms must be
    // understood. The doubled backslashes leave the \n for the shell's printf.
    program("env.sh", "#!/bin/sh\nprintf 'Content-Type: text/plain\\n\\n'\nenv | sort\n");
    // Reads its input to the end, so it answers only if the server closes the pipe behind the
    // body. It sends the bytes in reverse order, which shows that they went through the program.
    program("echo.py", "#!/usr/bin/python3\nimport sys\nbody = sys.stdin.buffer.read()\n"
                       "sys.stdout.buffer.write(b'Status: 201 Made It\\r\\nContent-Type: application/x-test\\r\\n'"
                       " b'X-Extra: yes\\r\\n\\r\\n' + body[::-1])\n");
    program("moved.sh", "#!/bin/sh\nprintf 'Location: http://example.test/x\\n\\n'\n");
    program("fails.sh", "#!/bin/sh\nexit 3\n");
    program("empty.sh", "#!/bin/sh\n");
    // Writes 200000 bytes of errors before its answer, more than a pipe usually holds. If nobody
    // took them off, the program would block there and never come to its header.
    program("spam.sh", "#!/bin/sh\nhead -c 200000 /dev/zero >&2\nprintf 'Content-Type: text/plain\\n\\nok'\n");
    // Closes its output and then lives on for a minute. The answer is complete at that point, and
    // the server may wait for the program's end only for a limited time.
    program("lingers.sh", "#!/bin/sh\nprintf 'Content-Type: text/plain\\n\\nearly'\nexec >&- 2>&-\nsleep 60\n");

    // The port in Host is not the listener's own, so the variables checked below show that name
    // and port are taken from Host. The password is not the account's; TestSite asks for none.
    Reply env = askServer(sitePort, "GET /cgi/env.sh?q=1&r=%20 HTTP/1.0\r\nHost: web.test:8100\r\n" +
                                       basic("boss", "secret") + "Referer: http://r.test/\r\n\r\n");
    ASSERT_EQ(env.code, 200) << env.raw;
    EXPECT_EQ(env.field("Content-Type"), "text/plain");
    auto variables = [](const Reply& reply) {
        std::map<std::string, std::string> vars;
        for (size_t at = 0; at < reply.body.size();) {
            size_t lf = reply.body.find('\n', at);
            std::string line = reply.body.substr(at, lf - at);
            size_t eq = line.find('=');
            // Split at the first "=" only, so that a value such as "q=1&r=%20" stays whole.
            if (eq != std::string::npos) vars[line.substr(0, eq)] = line.substr(eq + 1);
            at = lf == std::string::npos ? reply.body.size() : lf + 1;
        }
        return vars;
    };
    std::map<std::string, std::string> vars = variables(env);
    EXPECT_EQ(vars["GATEWAY_INTERFACE"], "CGI/1.1");
    EXPECT_EQ(vars["REQUEST_METHOD"], "GET");
    EXPECT_EQ(vars["REMOTE_ADDR"], "127.0.0.1");
    EXPECT_EQ(vars["SERVER_NAME"], "web.test");
    EXPECT_EQ(vars["SERVER_PORT"], "8100");
    EXPECT_EQ(vars["SCRIPT_NAME"], "/cgi/env.sh");
    EXPECT_EQ(vars["QUERY_STRING"], "q=1&r=%20");
    EXPECT_EQ(vars["HTTP_REFERER"], "http://r.test/");
    // Asked with count, since reading through [] would itself add an empty entry. A program must
    // not get to see the client's password, and a request without a body has no length to report.
    EXPECT_EQ(vars.count("HTTP_AUTHORIZATION"), 0u);
    EXPECT_EQ(vars.count("CONTENT_LENGTH"), 0u);
    // The CGI variables are the whole environment (the shell adds its own few).
    for (const auto& entry : vars)
        EXPECT_TRUE(entry.first.find("PELUM") == std::string::npos && entry.first != "HOME") << entry.first;
    // Without a Host the server is named by the address and port the client came to; a URL
    // without a query still has its (empty) QUERY_STRING.
    std::map<std::string, std::string> bare = variables(askServer(sitePort, "GET /cgi/env.sh HTTP/1.0\r\n\r\n"));
    EXPECT_EQ(bare["SERVER_NAME"], "127.0.0.1");
    EXPECT_EQ(bare["SERVER_PORT"], std::to_string(sitePort));
    EXPECT_EQ(bare.count("QUERY_STRING"), 1u);
    EXPECT_EQ(bare["QUERY_STRING"], "");

    Reply echo = askServer(sitePort, "POST /cgi/echo.py HTTP/1.0\r\nContent-Type: text/plain\r\n"
                                    "Content-Length: 6\r\n\r\nabcdef");
    // The Status field becomes the status line, with its reason word for word.
    EXPECT_EQ(echo.head.rfind("HTTP/1.0 201 Made It\r\n", 0), 0u) << echo.raw;
    EXPECT_EQ(echo.field("Content-Type"), "application/x-test");
    EXPECT_EQ(echo.field("X-Extra"), "yes");
    EXPECT_EQ(echo.field("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(echo.body, "fedcba");

    Reply moved = askServer(sitePort, "GET /cgi/moved.sh HTTP/1.0\r\n\r\n");
    // A Location without a Status is enough to make the answer a redirect.
    EXPECT_EQ(moved.code, 302);
    EXPECT_EQ(moved.field("Location"), "http://example.test/x");

    EXPECT_EQ(askServer(sitePort, "GET /cgi/spam.sh HTTP/1.0\r\n\r\n").body, "ok");
    // One program ends with an error, the other with success, and both write nothing. The missing
    // header alone must lead to the error page.
    for (const char* failing : {"fails.sh", "empty.sh"}) {
        Reply reply = askServer(sitePort, std::string("GET /cgi/") + failing + " HTTP/1.0\r\n\r\n");
        EXPECT_EQ(reply.code, 567) << failing;
        EXPECT_EQ(reply.head.rfind("HTTP/1.0 567 Error\r\n", 0), 0u) << failing;
    }

    auto started = std::chrono::steady_clock::now();
    Reply lingers = askServer(sitePort, "GET /cgi/lingers.sh HTTP/1.0\r\n\r\n");
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(lingers.code, 200);
    EXPECT_EQ(lingers.body, "early");
    // Five whole seconds counted from the second the server began to wait: more than four.
    EXPECT_GE(seconds, 4.0);
    EXPECT_LT(seconds, 15.0);
    EXPECT_TRUE(eventually([] { return theLog->count("cgi processing timed-out") > 0; }));

    // Names that could leave the folder or reach a shell run nothing.
    std::string marker = base + "/ran";
    // A program named x really stands in the folder. A name that resolved to it, or a shell that
    // split "x;x", would leave the marker; without x the test would pass for want of a file.
    program("x", "#!/bin/sh\ntouch " + marker + "\n");
    for (const char* name : {"..%2fcgi%2fx", "../cgi/x", ".hidden", "x%20y", "x;x", "$(x)", "x|x",
                             "x%3bx", "a/x", "nothing-here"}) {
        Reply reply = askServer(sitePort, std::string("GET /cgi/") + name + " HTTP/1.0\r\n\r\n");
        EXPECT_EQ(reply.code, 567) << name;
        EXPECT_NE(reply.body.find("illegal cgi program name"), std::string::npos) << name;
    }
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(HTTPSession, CGIProgramNeedNotReadTheBody)
{
    // A program may answer from its variables alone and leave (RFC 3875 4.2); a body larger
    // than a pipe holds is then still being written when it has gone.
    program("ignores.sh", "#!/bin/sh\nprintf 'Content-Type: text/plain\\n\\nlength %s' \"$CONTENT_LENGTH\"\n");
    program("some.sh", "#!/bin/sh\nhead -c 1000 >/dev/null\nprintf 'Content-Type: text/plain\\n\\nsome'\n");
    // 1 << 20 is 1048576 bytes, the number ignores.sh gives back from its variables.
    const std::string body(1 << 20, 'b');
    for (const char* name : {"ignores.sh", "some.sh"}) {
        Reply reply = askServer(sitePort, std::string("POST /cgi/") + name + " HTTP/1.0\r\n"
                                "Content-Type: application/octet-stream\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body);
        // Writing to a pipe whose reader has gone fails. That failure must not replace the good
        // answer of the program by an error page.
        EXPECT_EQ(reply.code, 200) << name << "\n" << reply.raw.substr(0, 400);
        EXPECT_EQ(reply.body, std::string(name) == "some.sh" ? "some" : "length 1048576") << name;
    }
}

TEST_F(HTTPSession, CGIAnswersCarryNoBodyWhereHTTPAllowsNone)
{
    // Each program writes a body; the status or the method decides whether it is sent.
    auto answering = [](const char* status) {
        // The argument is either empty or a whole header line with its own line end, since
        // Content-Type follows directly behind it.
        return std::string("#!/bin/sh\nprintf '") + status + "Content-Type: text/plain\\r\\n\\r\\nbody text'\n";
    };
    program("plain.sh", answering(""));
    program("none.sh", answering("Status: 204 No Content\\r\\n"));
    program("same.sh", answering("Status: 304 Not Modified\\r\\n"));
    program("interim.sh", answering("Status: 100 Continue\\r\\n"));
    program("switch.sh", answering("Status: 101 Switching Protocols\\r\\n"));
    program("bare.sh", answering("Status: 404\\r\\n"));

    Reply get = askServer(sitePort, "GET /cgi/plain.sh HTTP/1.0\r\n\r\n");
    ASSERT_EQ(get.code, 200) << get.raw;
    EXPECT_EQ(get.body, "body text");
    Reply head = askServer(sitePort, "HEAD /cgi/plain.sh HTTP/1.0\r\n\r\n");
    EXPECT_EQ(head.code, 200) << head.raw;
    EXPECT_EQ(head.field("Content-Type"), "text/plain");
    EXPECT_EQ(head.body, "");

    // 204 and 304 are sent on without their body. The two statuses below 200 are interim and no
    // final answer to a request, so the whole output of such a program is refused.
    struct Case {
        const char* program;
        int code;
    } cases[] = {{"none.sh", 204}, {"same.sh", 304}, {"interim.sh", 567}, {"switch.sh", 567}};
    for (const Case& c : cases) {
        Reply reply = askServer(sitePort, std::string("GET /cgi/") + c.program + " HTTP/1.0\r\n\r\n");
        EXPECT_EQ(reply.code, c.code) << reply.raw;
        if (c.code < 500) EXPECT_EQ(reply.body, "") << c.program;
        else EXPECT_NE(reply.body.find("malformed cgi header"), std::string::npos) << reply.raw;
    }
    Reply bare = askServer(sitePort, "GET /cgi/bare.sh HTTP/1.0\r\n\r\n");
    // A Status without a reason leaves the blank behind the code in place. The comparison takes
    // the first line with its line end, so a line without that blank would fail.
    EXPECT_EQ(bare.raw.substr(0, bare.raw.find('\n') + 1), "HTTP/1.0 404 \r\n") << bare.raw;
    EXPECT_EQ(bare.body, "body text");
}

TEST_F(HTTPSession, CGILengthsReachTheClientOnlyAsHTTPAllowsThem)
{
    // A client takes a length it cannot read, or two of them, as a broken answer, and a 204
    // carries none.
    auto answering = [](const char* fields) {
        return std::string("#!/bin/sh\nprintf '") + fields + "Content-Type: text/plain\\r\\n\\r\\nbody text'\n";
    };
    // "body text" has 9 bytes, so the values that name 9 are right as numbers and fail by their
    // form alone: a list, a sign. The field given twice and the empty one are refused in the same
    // way.
    program("two.sh", answering("Content-Length: 4\\r\\nContent-Length: 9\\r\\n"));
    program("list.sh", answering("Content-Length: 9, 9\\r\\n"));
    program("signed.sh", answering("Content-Length: +9\\r\\n"));
    program("empty.sh", answering("Content-Length:\\r\\n"));
    program("nocontent.sh", answering("Status: 204 No Content\\r\\nContent-Length: 9\\r\\n"));
    program("length.sh", answering("Content-Length: 9\\r\\n"));
    for (const char* refused : {"two.sh", "list.sh", "signed.sh", "empty.sh"}) {
        Reply reply = askServer(sitePort, std::string("GET /cgi/") + refused + " HTTP/1.0\r\n\r\n");
        EXPECT_EQ(reply.code, 567) << reply.raw;
        EXPECT_NE(reply.body.find("malformed cgi header"), std::string::npos) << reply.raw;
    }
    Reply none = askServer(sitePort, "GET /cgi/nocontent.sh HTTP/1.0\r\n\r\n");
    EXPECT_EQ(none.code, 204) << none.raw;
    // The length is dropped although it matches what the program wrote, because the body it counts
    // is not sent.
    EXPECT_FALSE(none.has("Content-Length")) << none.raw;
    EXPECT_EQ(none.body, "");
    Reply length = askServer(sitePort, "GET /cgi/length.sh HTTP/1.0\r\n\r\n");
    EXPECT_EQ(length.code, 200) << length.raw;
    // A single well-formed length passes through unchanged.
    EXPECT_EQ(length.field("Content-Length"), "9") << length.raw;
    EXPECT_EQ(length.body, "body text");
}

// The fake member (fake_member.py) answering with canned, its port in relayPort; wait: its
// third argument.
FILE* startFakeMember(const std::string& received, const std::string& replyFile,
                      const std::string& canned, const char* wait = "")
{
    // Written and closed within this statement, so the canned answer is complete on disk before
    // the member starts.
    std::ofstream(replyFile, std::ios::binary) << canned;
    std::string command = "python3 " + std::string(PELUM_TEST_DIR) + "/fake_member.py " + received +
                          " " + replyFile + " " + wait;
    // The first line of the member's output is its port, and fgets waits for it. The caller gets
    // the stream and must close it with pclose, which also waits for the script to end.
    FILE* fake = popen(command.c_str(), "r");
    char line[32] = {};
    // With no line read the stream is returned all the same and relayPort stays as it was, so a
    // caller has to check both.
    if (fake == nullptr || fgets(line, sizeof line, fake) == nullptr) return fake;
    relayPort = (unsigned short)std::atoi(line);
    return fake;
}

std::string fileText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST_F(HTTPSession, TheRelayRebuildsTheHeadFromParsedFields)
{
    std::string received = base + "/received", replyFile = base + "/reply";
    // A status nobody uses, a line without a colon and bytes outside ASCII: the answer must come
    // back byte for byte, so the relay may not interpret it or put it together anew.
    std::string canned = "HTTP/1.0 299 Odd\r\nX-Member: 1\r\nWeird line\r\n\r\nmember body \x01\xff";
    relayPort = 0;
    FILE* fake = startFakeMember(received, replyFile, canned);
    ASSERT_NE(fake, nullptr);
    ASSERT_NE(relayPort, 0);
    // The length is given because the text holds a NUL. It counts 7 letters and signs, the line
    // end, two binary bytes and the literal's own closing NUL: 7 + 2 + 2 + 1 = 12, as announced in
    // Content-Length.
    std::string body = std::string("a=1&b=2\r\n\x00\xfe", 12);
    Reply reply = askServer(sitePort, "POST /relay/Accounts.html?x=1&y=%41 HTTP/1.1\r\n"
                                     "Host: front.test\r\n" + basic("boss", "pw") +
                                     "Cookie: secret=1\r\nX-Forwarded-For: 1.2.3.4\r\n"
                                     "Destination: /new\r\nContent-Type: text/plain\r\n"
                                     "Content-Length: 12\r\nConnection: keep-alive\r\n\r\n" + body);
    // Waits for the member to end, so that the file it writes is complete before it is read.
    pclose(fake);
    EXPECT_EQ(reply.raw, canned);
    // The comparison below covers the whole request. X-Forwarded-For and Connection are gone, the
    // client's Host is replaced by the member's, HTTP/1.1 has become 1.0, and the query goes on
    // without being decoded.
    std::string got = fileText(received);
    // The cookies go on: the member binds its sessions to them.
    EXPECT_EQ(got, "POST /Admin/Accounts.html?x=1&y=%41 HTTP/1.0\r\n" + basic("boss", "pw") +
                       "Destination: /new\r\nCookie: secret=1\r\nHost: member.test\r\nContent-Type: text/plain\r\n"
                       "Content-Length: 12\r\n\r\n" + body);
}

// A request pipelined behind a relayed one, sent while the member is still at its answer, is
// not passed on: the member is asked for one request and closes, so raw bytes behind it would
// reach it unparsed (and, left unread, reset its answer). The client gets the whole answer.
TEST_F(HTTPSession, ARequestBehindARelayedOneStaysWithTheFrontend)
{
    std::string received = base + "/received", replyFile = base + "/reply";
    std::string canned = "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nfirst";
    relayPort = 0;
    FILE* fake = startFakeMember(received, replyFile, canned, "1");
    ASSERT_NE(fake, nullptr);
    ASSERT_NE(relayPort, 0);
    int fd = connectTo(sitePort);
    ASSERT_GE(fd, 0);
    sendAll(fd, "GET /relay/One.html HTTP/1.1\r\nHost: front.test\r\nConnection: keep-alive\r\n\r\n");
    // Shorter than the member's wait, so the second request arrives while the first is still being
    // relayed.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    sendAll(fd, "GET /relay/Two.html HTTP/1.1\r\nHost: front.test\r\nX-Cluster-Proof: forged\r\n\r\n");
    std::string answer = readAll(fd);
    ::close(fd);
    pclose(fake);
    // readAll ended with the connection, so equality also shows that the second request got no
    // answer of its own.
    EXPECT_EQ(answer, canned);
    EXPECT_EQ(fileText(received), "GET /Admin/One.html HTTP/1.0\r\nHost: member.test\r\n\r\n");
}

// A member silent past the relay's wait for an owed answer is given up: the client gets the
// caller's error page, not a wait as long as the member's.
TEST_F(HTTPSession, AMemberSilentPastTheAnswerWaitEndsTheRelayWithAnErrorPage)
{
    // The wait is a static setting of the whole program. The destructor puts back the value read
    // here, also when an ASSERT leaves the test early, so it has to be read before the new one is
    // set.
    struct Restore {
        int seconds;
        ~Restore() { VStreamLogin::setRelayAnswerSeconds(seconds); }
    } restore{VStreamLogin::relayAnswerSeconds()};
    VStreamLogin::setRelayAnswerSeconds(2);
    std::string received = base + "/received", replyFile = base + "/reply";
    relayPort = 0;
    // The member holds its answer back for longer than the 2 seconds the relay waits, so "late"
    // must not reach the client.
    FILE* fake = startFakeMember(received, replyFile, "HTTP/1.0 200 OK\r\n\r\nlate", "6");
    ASSERT_NE(fake, nullptr);
    ASSERT_NE(relayPort, 0);
    Reply reply = askServer(sitePort, "GET /relay/Hello.html HTTP/1.0\r\nHost: front.test\r\n\r\n");
    pclose(fake);
    EXPECT_EQ(reply.code, 500) << reply.raw;
    EXPECT_NE(reply.body.find("time-out"), std::string::npos) << reply.raw;
}

// A failed Basic authorization's answer waits out its delay parked: eight of them, unknown
// names and wrong passwords alike, on one worker; a right one meanwhile is answered at once.
TEST_F(HTTPSession, FailedAuthorizationsWaitParkedAndUnknownNamesAnswerAsWrongPasswords)
{
    // Failures are counted for the whole program and by address, and all tests come from the same
    // one. Left-over counts would lengthen the delays measured here.
    VLoginFailures::clear();
    VLoginFailures::setDelayUnit(100);
    // With a single worker, an answer that held its thread while waiting would keep all others
    // waiting too, the right login among them.
    admin->getDispatcher()->setMaxWorkers(1);
    std::vector<int> guesses;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 8; i++) {
        int fd = connectTo(adminPort);
        ASSERT_GE(fd, 0);
        // Even numbers ask with a name that does not exist, odd ones with a real name and a wrong
        // password, four of each.
        ASSERT_TRUE(sendAll(fd, "GET /Settings/Action.html HTTP/1.0\r\n" +
                                    basic(i % 2 ? "boss" : "nobody", "wrong") + "\r\n"));
        guesses.push_back(fd);
    }
    // Every failure counted: parked, or already answered when this thread was held up past
    // the first ones' 200 ms. The answers are looked at first, so that none counts twice.
    EXPECT_TRUE(eventually([&] {
        int answered = 0;
        for (int fd : guesses) {
            // A poll with time-out 0 only looks and reads nothing, so an answer already there is
            // still whole for readAll below.
            pollfd ready{fd, POLLIN, 0};
            answered += ::poll(&ready, 1, 0) == 1;
        }
        return answered + admin->getDispatcher()->getParkedSessions() == 8;
    }));
    // Held, it would wait 3 seconds as the ninth answer of the address.
    auto asked = std::chrono::steady_clock::now();
    Reply right = askServer(adminPort, "GET /Settings/Action.html HTTP/1.0\r\n" + basic("boss", "boss-pw") + "\r\n");
    EXPECT_EQ(right.code, 200);
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count(),
              2500);
    std::vector<std::string> bodies;
    for (int fd : guesses) {
        Reply reply = parse(readAll(fd));
        ::close(fd);
        EXPECT_EQ(reply.code, 401) << reply.raw;
        bodies.push_back(reply.body);
    }
    // The eighth failure of the address waited longest: 3 seconds at this unit.
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(waited, 2900);
    EXPECT_LT(waited, 6000);
    // If the bodies differed, an answer would tell a stranger whether the name exists.
    for (const std::string& body : bodies) EXPECT_EQ(body, bodies[0]);
    // Delay unit and counts outlive the fixture, and TearDown does not touch them.
    VLoginFailures::setDelayUnit(1000);
    VLoginFailures::clear();
}

TEST_F(HTTPSession, AFormChangesStateOnlyWithItsToken)
{
    std::string boss = basic("boss@main.test", "boss-pw");
    // The auth text brings its own line end, so the single one behind it makes the blank line that
    // ends the head.
    auto get = [&](const std::string& path, const std::string& auth) {
        return askServer(adminPort, "GET " + path + " HTTP/1.0\r\n" + auth + "\r\n");
    };
    auto post = [&](const std::string& path, const std::string& auth, const std::string& fields) {
        return askServer(adminPort, "POST " + path + " HTTP/1.0\r\n" + auth +
                                       "Content-Type: application/x-www-form-urlencoded\r\n"
                                       "Content-Length: " + std::to_string(fields.size()) + "\r\n\r\n" + fields);
    };
    Reply page = get("/Settings/Action.html?Filter=%3Cb%3E&Update=1", boss);
    ASSERT_EQ(page.code, 200) << page.raw;
    EXPECT_EQ(actionsDone, 0) << "a GET shows the page its view parameters only";
    EXPECT_NE(page.body.find("&lt;b&gt;"), std::string::npos);
    std::string token = hiddenToken(page.body);
    ASSERT_EQ(token.size(), 40u) << page.body;
    EXPECT_NE(page.field("Content-Security-Policy").find("script-src 'none'"), std::string::npos);
    // Framed by its own pages only (the interface editor), never by another site.
    EXPECT_EQ(page.field("X-Frame-Options"), "SAMEORIGIN");

    // One token is of the same realm but for another account, the other for the same account but
    // of another realm. Both being refused shows that a token is bound to the two together.
    std::string otherAdmin = hiddenToken(get("/Settings/Action.html", basic("other", "other-pw")).body);
    std::string otherRealm = VWebFormToken::adminToken("Master", "boss@main.test");
    struct Case {
        const char* name;
        std::string fields;
        int code;
        int done;
    };
    // done is the running total of the counter and not the step of one row. The row that succeeds
    // must stay last, or the zeros of the others would no longer hold.
    const Case cases[] = {
        {"no token", "Update=1", 403, 0},
        {"another administrator's token", "Update=1&FormToken=" + otherAdmin, 403, 0},
        {"another realm's token", "Update=1&FormToken=" + otherRealm, 403, 0},
        {"a token cut short", "Update=1&FormToken=" + token.substr(1), 403, 0},
        {"the served page's token", "Update=1&FormToken=" + token, 200, 1},
    };
    for (const Case& c : cases) {
        Reply reply = post("/Settings/Action.html", boss, c.fields);
        EXPECT_EQ(reply.code, c.code) << c.name;
        EXPECT_EQ(actionsDone, c.done) << c.name;
        if (c.code == 403) {
            EXPECT_NE(reply.body.find("the form is out of date or came from another site"), std::string::npos);
        }
    }

    // The HTTP module's own Access-page part: channel limit and log level.
    int channels = admin->getDispatcher()->getMaxStreams();
    Reply access = get("/Settings/Access.html?Update=1&MaxInputChannels=3&LogLevel=1", boss);
    ASSERT_EQ(access.code, 200);
    EXPECT_EQ(admin->getDispatcher()->getMaxStreams(), channels);
    EXPECT_EQ(module->getLogLevel(), 5);
    std::string accessToken = hiddenToken(access.body);
    // The same change without a token comes first, so that the 25 found later can only stem from
    // the POST that carried one.
    Reply refused = post("/Settings/Access.html", boss, "Update=1&MaxInputChannels=25&LogLevel=4");
    EXPECT_EQ(refused.code, 403);
    EXPECT_EQ(admin->getDispatcher()->getMaxStreams(), channels);
    Reply done = post("/Settings/Access.html", boss,
                      "Update=1&MaxInputChannels=25&LogLevel=4&FormToken=" + accessToken);
    EXPECT_EQ(done.code, 200);
    EXPECT_EQ(admin->getDispatcher()->getMaxStreams(), 25);
    EXPECT_EQ(module->getLogLevel(), 4);
    module->setLevel(5);
    // A monitor without the right gets the realm's 401, whatever its token.
    Reply denied = post("/Settings/Action.html", basic("mon", "mon-pw"), "Update=1&FormToken=" + token);
    // 401 and not 403: the right to the realm is decided before the token, which belongs to boss
    // and would not fit mon anyway.
    EXPECT_EQ(denied.code, 401);
    EXPECT_EQ(actionsDone, 1);
}

TEST_F(HTTPSession, AnExpandingPageIsSentPieceByPiece)
{
    Reply reply = askServer(adminPort, "GET /Monitors/Pieces.html HTTP/1.0\r\n" + basic("mon", "mon-pw") + "\r\n");
    EXPECT_EQ(reply.code, 200) << reply.raw;
    // The pieces follow each other with nothing between them; no chunk sizes may appear in an
    // HTTP/1.0 answer.
    EXPECT_EQ(reply.body, "<P>one</P><P>two</P><P>three</P>");
    EXPECT_FALSE(reply.has("Content-Length")) << "the end of the connection ends the page";
}

TEST_F(HTTPSession, TheMIBIsWhatTheAgentWrites)
{
    Reply reply = askServer(adminPort, "GET /PelumVym-MIB.txt HTTP/1.0\r\n\r\n");
    ZBMutableData text;
    // The expected text comes from the same routine the agent uses, so there is no second copy to
    // keep in step when the MIB changes.
    VSNMP::appendSystemMIB(text);
    ASSERT_EQ(reply.code, 200);
    EXPECT_EQ(reply.field("Content-Type"), "text/plain");
    EXPECT_EQ(reply.body, std::string(text.bytes(), text.length()));
    EXPECT_EQ(reply.field("Content-Length"), std::to_string(text.length()));
    // HEAD: the same header, no body.
    Reply head = askServer(adminPort, "HEAD /PelumVym-MIB.txt HTTP/1.0\r\n\r\n");
    EXPECT_EQ(head.field("Content-Length"), std::to_string(text.length()));
    EXPECT_EQ(head.body, "");
}

}  // namespace
