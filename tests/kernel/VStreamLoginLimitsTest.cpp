// What a session waiting for a login may cost: its reads and waits end after the login
// time-out however long its kind asks for, until a login succeeds; a failed login's held reply
// waits parked (many at once on one worker); the failure table's delays and refusals.

// system
#include <poll.h>

#include <chrono>
#include <string>
#include <thread>

// foundation
#include "foundation/ZTPropertyList.h"

// crypto
#include "crypto/VTLSSession.h"

// kernel
#include "kernel/VCryptography.h"
#include "kernel/VListener.h"
#include "kernel/VLoginFailures.h"
#include "kernel/VSettings.h"
#include "kernel/VStreamDispatch.h"

// this folder
#include "KernelTestSupport.h"
#include "SecureSuite.h"
#include "tests/support/SteppedClock.h"

namespace {

using namespace kerneltest;
using Clock = std::chrono::steady_clock;

// "LOGIN" logs in; "FAIL" answers NO after a held second and a half; "LAST" does so and ends
// the job; "COUNT n" counts a failed login of outside address 10.7.0.n, "ASK n" answers
// REFUSED when that address spent its budget.
class LoginGateSession : public VStream {
public:
    static VStream* make() { return new LoginGateSession(); }
    const ZTString* classID() const override { return &ID; }
    bool clientsMustLogIn() const override { return true; }
    void processInput() override
    {
        loginPending = true;
        if (writeString("HELLO\r\n", 10)) awaitCommand(30);
    }
    void resumeInput(Resume) override
    {
        if (!readResponse(30)) return;
        const char* reply = "OK\r\n";
        if (checkKey("LOGIN")) {
            loginPending = false;
        } else if (checkKey("FAIL")) {
            holdOutput(VStreamMonotonicMilliseconds() + 1500);
            reply = "NO\r\n";
        } else if (checkKey("COUNT")) {
            countFailedLogin(outside + readNumberFromResponse(), nullptr, VStreamMonotonicMilliseconds());
            reply = "NO\r\n";
        } else if (checkKey("ASK")) {
            if (refusedForFailures(outside + readNumberFromResponse(), nullptr)) reply = "REFUSED\r\n";
        } else if (checkKey("LAST")) {
            holdOutput(VStreamMonotonicMilliseconds() + 1500);
            (void)writeString("NO\r\n", 10);
            return;
        }
        if (writeString(reply, 10)) awaitCommand(30);
    }
    static inline const ZTConstantString ID{"LoginGateSession"};
    static constexpr unsigned int outside = 0x0A070000u;
};

// True when the peer closed (or sent) within the milliseconds.
bool endsWithin(int fd, int milliseconds)
{
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, milliseconds) <= 0) return false;
    char c;
    return ::recv(fd, &c, 1, MSG_PEEK) <= 0;
}

// True when the peer closed within the milliseconds, whatever it sent before.
bool closesWithin(int fd, int milliseconds)
{
    auto end = Clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, left) <= 0) return false;
        char buffer[256];
        if (::recv(fd, buffer, sizeof buffer, 0) <= 0) return true;
    }
}

class LoginLimits : public securetest::SecureSuite {
protected:
    ZBRef<TestModule> module = ZBRef<TestModule>::adopt(new TestModule());
    VListener* listener = nullptr;
    unsigned short port = freePort();
    unsigned short securePort = freePort();

    void SetUp() override
    {
        theLog->clear();
        module->setLevel(3);
        listener = new VListener(module.get(), LoginGateSession::make);
        ZBAutoreleasePool pool;
        std::string text = "{ MaxInputChannels = 100; Ports = ( { PortNumber = " + std::to_string(port) +
                           "; PortAddress = 127.0.0.1; }, { PortNumber = " + std::to_string(securePort) +
                           "; PortAddress = 127.0.0.1; InitialSecurity = on; } ); }";
        ZBRef<VSettings> settings = settingsFromText(text);
        ASSERT_TRUE(settings);
        ASSERT_TRUE(listener->setSettings(settings.get(), 0));
        for (unsigned short p : {port, securePort})
            ASSERT_TRUE(eventually([&] { return theLog->count("accepting connections on port " + std::to_string(p)) > 0; }));
    }
    void TearDown() override
    {
        VStream::loginTimeout = 60;
        listener->close();
        listener->release();
    }
};

TEST_F(LoginLimits, BeforeALoginNothingWaitsLongerThanTheLoginTimeOut)
{
    VStream::loginTimeout = 1;
    int idle = connectTo(port);
    int line = connectTo(port);
    int loggedIn = connectTo(port);
    ASSERT_GE(loggedIn, 0);
    for (int fd : {idle, line, loggedIn}) ASSERT_EQ(readLine(fd), "HELLO\r\n");
    ASSERT_TRUE(sendAll(loggedIn, "LOGIN\r\n"));
    ASSERT_EQ(readLine(loggedIn), "OK\r\n");
    // A line begun and never ended is held no longer either.
    ASSERT_TRUE(sendAll(line, "LOG"));
    EXPECT_TRUE(endsWithin(idle, 4000));
    EXPECT_TRUE(endsWithin(line, 4000));
    EXPECT_FALSE(endsWithin(loggedIn, 1500));
    ASSERT_TRUE(sendAll(loggedIn, "PING\r\n"));
    EXPECT_EQ(readLine(loggedIn), "OK\r\n");
    for (int fd : {idle, line, loggedIn}) ::close(fd);

    // On a secure port the handshake comes first: a client that never sends its hello, or
    // stops half-way through it, is held no longer than on the plain port.
    int silent = connectTo(securePort);
    int partial = connectTo(securePort);
    ASSERT_GE(partial, 0);
    ASSERT_TRUE(sendAll(partial, std::string("\x16\x03\x00\x00\x30\x01", 6)));
    EXPECT_TRUE(closesWithin(silent, 4000));
    EXPECT_TRUE(closesWithin(partial, 4000));
    for (int fd : {silent, partial}) ::close(fd);

    // Nor one that sends its hello a byte at a time, each well within the time-out: the
    // time-out bounds the whole handshake.
    int dripping = connectTo(securePort);
    ASSERT_GE(dripping, 0);
    std::string hello("\x16\x03\x00\x00\x30\x01\x00\x00\x2c\x03\x00", 11);
    hello.append(32, '\x07');
    bool cut = false;
    auto start = Clock::now();
    for (size_t i = 0; i < hello.size() && !cut; i++) {
        cut = !sendAll(dripping, hello.substr(i, 1)) || closesWithin(dripping, 300);
    }
    EXPECT_TRUE(cut || closesWithin(dripping, 1000));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(6));
    ::close(dripping);
}

// A step of the wall clock neither lifts a refusal nor forgives the failures before it.
TEST_F(LoginLimits, ClockStepsNeitherLiftRefusalsNorForgiveFailures)
{
    VLoginFailures::clear();
    VLoginFailures::setDelayUnit(1);
    const struct {
        long step;
        int before, after;
    } cases[] = {
        {3600, VLoginFailures::refusalBudget, 0},
        {86400, VLoginFailures::refusalBudget, 0},
        {-3600, VLoginFailures::refusalBudget - 1, 1},
        {-86400, VLoginFailures::refusalBudget - 1, 1},
    };
    int fd = connectTo(port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(readLine(fd), "HELLO\r\n");
    int address = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        std::string n = std::to_string(++address);
        for (int i = 0; i < c.before; i++) {
            ASSERT_TRUE(sendAll(fd, "COUNT " + n + "\r\n"));
            ASSERT_EQ(readLine(fd), "NO\r\n");
        }
        testsupport::SteppedClock clock(c.step, 0);
        // The cached clock takes the step within its refresh.
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        for (int i = 0; i < c.after; i++) {
            ASSERT_TRUE(sendAll(fd, "COUNT " + n + "\r\n"));
            ASSERT_EQ(readLine(fd), "NO\r\n");
        }
        ASSERT_TRUE(sendAll(fd, "ASK " + n + "\r\n"));
        EXPECT_EQ(readLine(fd), "REFUSED\r\n");
    }
    ::close(fd);
    VLoginFailures::setDelayUnit(1000);
    VLoginFailures::clear();
}

// Held replies wait in the event loop: eight of them on one worker take one delay, also when
// the job ends with its reply held. A command sent behind a failure is answered once the held
// reply went; behind a job's last one it is never answered, and the connection closes.
TEST_F(LoginLimits, HeldRepliesWaitParkedAndManyShareOneWorker)
{
    listener->getDispatcher()->setMaxWorkers(1);
    for (const char* failure : {"FAIL", "LAST"}) {
        SCOPED_TRACE(failure);
        bool ends = std::string(failure) == "LAST";
        std::vector<int> clients;
        for (int i = 0; i < 8; i++) {
            int fd = connectTo(port);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(readLine(fd), "HELLO\r\n");
            clients.push_back(fd);
        }
        auto start = Clock::now();
        for (int fd : clients) ASSERT_TRUE(sendAll(fd, std::string(failure) + "\r\nPING\r\n"));
        EXPECT_TRUE(eventually([&] { return listener->getDispatcher()->getParkedSessions() == 8; }));
        for (int fd : clients) EXPECT_EQ(readLine(fd), "NO\r\n");
        auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        EXPECT_GE(waited, 1400);
        EXPECT_LT(waited, 4000);
        for (int fd : clients) {
            if (ends) EXPECT_TRUE(endsWithin(fd, 4000));
            else EXPECT_EQ(readLine(fd), "OK\r\n");
            ::close(fd);
        }
    }
}

TEST(LoginFailures, DelaysGrowWithTheAddressOrTheNameAndAnOutsideAddressIsRefused)
{
    VLoginFailures::clear();
    const unsigned int outside = 0x0A010203u, other = 0x0A010204u, loopback = 0x7F000001u;
    unsigned int now = 1000000;
    struct Case {
        unsigned int address;
        const char* name;
        int delay;
    } cases[] = {
        {outside, "ann", 2000}, {outside, "ANN", 2000}, {other, "ann", 2000},
        {other, "Ann", 4000},  // the name's fourth failure, from either address
        {outside, "nobody-here", 2000},
        {outside, "bob", 4000},  // the address's fourth, each name new
        {outside, "dora", 8000}, {outside, "eve", 16000}, {outside, "fay", 30000},
        {outside, "gus", 30000}, {outside, "hal", 30000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(VLoginFailures::failed(c.address, c.name, now), c.delay);
    }
    // Nine failures leave the address in; the tenth spends its budget, for a while.
    EXPECT_FALSE(VLoginFailures::refused(other, now));
    EXPECT_FALSE(VLoginFailures::refused(outside, now));
    EXPECT_EQ(VLoginFailures::failed(outside, "ivan", now), 30000);
    EXPECT_TRUE(VLoginFailures::refused(outside, now));
    EXPECT_TRUE(VLoginFailures::refused(outside, now + VLoginFailures::refusalSeconds - 1));
    EXPECT_FALSE(VLoginFailures::refused(outside, now + VLoginFailures::refusalSeconds));
    // The server's own addresses are never refused; a success forgets the name's count.
    for (int i = 0; i < 12; i++) (void)VLoginFailures::failed(loopback, "ivy", now);
    EXPECT_FALSE(VLoginFailures::refused(loopback, now));
    VLoginFailures::succeeded("ann");
    EXPECT_EQ(VLoginFailures::failed(0x0A090909u, "Ann", now), 2000);
    // Counts end forgetSeconds after the last failure.
    EXPECT_EQ(VLoginFailures::failed(other, "jo", now + VLoginFailures::forgetSeconds + 1), 2000);
    VLoginFailures::clear();
}

// Logins sent at once from one address: each holds a place in its budget while it is checked,
// so together they get no more guesses than logins sent in turn.
TEST(LoginFailures, LoginsInProgressHoldPlacesInTheBudget)
{
    VLoginFailures::clear();
    const unsigned int outside = 0x0A030301u, other = 0x0A030302u, loopback = 0x7F000001u;
    unsigned int now = 1000000;
    for (int i = 0; i < VLoginFailures::refusalBudget; i++) EXPECT_TRUE(VLoginFailures::claim(outside, now)) << i;
    EXPECT_FALSE(VLoginFailures::claim(outside, now));
    EXPECT_TRUE(VLoginFailures::claim(other, now));
    for (int i = 0; i < 20; i++) EXPECT_TRUE(VLoginFailures::claim(loopback, now));
    // One that succeeds gives its place back; failures keep theirs for good.
    VLoginFailures::release(outside);
    EXPECT_TRUE(VLoginFailures::claim(outside, now));
    for (int i = 0; i < 4; i++) {
        (void)VLoginFailures::failed(outside, nullptr, now);
        VLoginFailures::release(outside);
    }
    for (int i = 0; i < 6; i++) VLoginFailures::release(outside);
    EXPECT_FALSE(VLoginFailures::refused(outside, now));
    for (int i = 0; i < 6; i++) EXPECT_TRUE(VLoginFailures::claim(outside, now)) << i;
    EXPECT_FALSE(VLoginFailures::claim(outside, now));
    // Places outlive a count that is forgotten meanwhile, and a release too many takes none.
    for (int i = 0; i < 3; i++) VLoginFailures::release(outside);
    EXPECT_TRUE(VLoginFailures::claim(outside, now + VLoginFailures::forgetSeconds + 1));
    for (int i = 0; i < 20; i++) VLoginFailures::release(other);
    for (int i = 0; i < VLoginFailures::refusalBudget; i++) EXPECT_TRUE(VLoginFailures::claim(other, now)) << i;
    EXPECT_FALSE(VLoginFailures::claim(other, now));
    VLoginFailures::clear();
}

TEST(LoginFailures, EveryFormOfANameCountsOnOneAccountAndNamelessFailuresOnTheAddressAlone)
{
    VLoginFailures::clear();
    unsigned int now = 1000000;
    unsigned int address = 0x0A020300u;
    // Four addresses, four forms of one name: the fourth failure of the name doubles.
    const char* forms[] = {"zoe", "ZOE@example.test", "zoe%example.test", "Zoe@other.test"};
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(VLoginFailures::failed(address + i, forms[i], now), i < 3 ? 2000 : 4000) << forms[i];
    VLoginFailures::succeeded("zoe@example.test");
    EXPECT_EQ(VLoginFailures::failed(address + 9, "zoe", now), 2000);
    // A failure that names no account counts on its address only, never on a shared name.
    for (int i = 0; i < 4; i++) (void)VLoginFailures::failed(address + 20, nullptr, now);
    EXPECT_EQ(VLoginFailures::failed(address + 20, nullptr, now), 8000);
    EXPECT_EQ(VLoginFailures::failed(address + 21, nullptr, now), 2000);
    VLoginFailures::clear();
}

} // namespace
