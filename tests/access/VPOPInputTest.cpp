// POP sessions over a real listener, logging in to a test account whose INBOX is a text
// mailbox on disk: the greeting, logins (passwords with blanks, APOP, AUTH PLAIN, alerts),
// listings and UIDL, RETR and TOP in wire form, DELE with QUIT, RSET and a dropped connection.

// system
#include <filesystem>

// kernel
#include "kernel/VStreamDispatch.h"

// tests
#include "tests/access/POPSessionRig.h"

namespace {

using namespace poptest;

TEST_F(POPSession, GreetingCarriesTheChallengeAndAPOPLogsIn)
{
    append(inbox.get(), "Subject: one\n\nbody\n");
    std::string greeting;
    int fd = connect(&greeting);
    size_t open = greeting.find('<'), close = greeting.find('>');
    ASSERT_NE(open, std::string::npos);
    ASSERT_NE(close, std::string::npos);
    std::string challenge = greeting.substr(open, close - open + 1);
    EXPECT_NE(challenge.find("@example.test>"), std::string::npos);
    EXPECT_EQ(ask(fd, "APOP jo 00000000000000000000000000000000").rfind("-ERR", 0), 0u);
    std::string secret = challenge + thePassword;
    unsigned char digest[16];
    CRYMD5String(reinterpret_cast<const unsigned char*>(secret.data()), unsigned(secret.size()), digest);
    char hex[33];
    for (int i = 0; i < 16; i++) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    EXPECT_EQ(ask(fd, std::string("APOP jo ") + hex), "+OK 1 messages in queue\r\n");
    ::close(fd);
}

TEST_F(POPSession, LoginsRefusedAndAccepted)
{
    int fd = connect();
    EXPECT_EQ(ask(fd, "PASS early-secret"), "-ERR Invalid command; use HELP\r\n");
    EXPECT_EQ(ask(fd, "USER jo"), "+OK please send the PASS\r\n");
    // Only the whole password with its blanks is right.
    EXPECT_EQ(ask(fd, "PASS pass"), "-ERR incorrect password\r\n");
    // A password sent again, or behind another command, is refused out of turn.
    EXPECT_EQ(ask(fd, "PASS again-secret"), "-ERR Invalid command; use HELP\r\n");
    ask(fd, "USER jo");
    EXPECT_EQ(ask(fd, "NOOP"), "-ERR Invalid command; use HELP\r\n");
    EXPECT_EQ(ask(fd, "PASS later-secret"), "-ERR Invalid command; use HELP\r\n");
    ask(fd, "USER jo");
    EXPECT_EQ(ask(fd, std::string("PASS ") + thePassword), "+OK 0 messages in queue\r\n");
    ::close(fd);

    // AUTH PLAIN with an initial response: "\0jo\0pass with blanks".
    fd = connect();
    EXPECT_EQ(ask(fd, "AUTH PLAIN AGpvAHBhc3Mgd2l0aCBibGFua3M="), "+OK 0 messages in queue\r\n");
    ::close(fd);
    // The same credentials around a stray byte, or before text after the padding, are no
    // Base64: refused, initial response or answer, and the session can still log in.
    fd = connect();
    EXPECT_EQ(ask(fd, "AUTH PLAIN AGpv!AHBhc3Mgd2l0aCBibGFua3M="), "-ERR response is not Base64\r\n");
    EXPECT_EQ(ask(fd, "AUTH PLAIN"), "+ \r\n");
    EXPECT_EQ(ask(fd, "AGpvAHBhc3Mgd2l0aCBibGFua3M=AA=="), "-ERR SASL protocol has been interrupted\r\n");
    EXPECT_EQ(ask(fd, "AUTH PLAIN"), "+ \r\n");
    EXPECT_EQ(ask(fd, "AGpvAHBhc3Mgd2l0aCBibGFua3M= "), "+OK 0 messages in queue\r\n");
    ::close(fd);
    // CRAM-MD5 opens with the server's challenge: a response ahead of it is refused.
    fd = connect();
    EXPECT_EQ(ask(fd, "AUTH CRAM-MD5 am8gMDEyMw=="), "-ERR mechanism takes no initial response\r\n");
    EXPECT_EQ(ask(fd, "AUTH PLAIN AGpvAHBhc3Mgd2l0aCBibGFua3M="), "+OK 0 messages in queue\r\n");
    ::close(fd);
    // The traces of the lines show no secret.
    EXPECT_GT(theLog->count("PASS"), 0);
    for (const std::string& line : theLog->snapshot()) {
        EXPECT_EQ(line.find("with blanks"), std::string::npos) << line;
        EXPECT_EQ(line.find("AGpvAHBh"), std::string::npos) << line;
        EXPECT_EQ(line.find("-secret"), std::string::npos) << line;
    }
}

// A client that does not wait for the "+" sends its answers anyway; refused before any
// challenge, they arrive as command lines, and the trace must not show them.
TEST_F(POPSession, AnswersSentAfterARefusedAuthStayOutOfTheTrace)
{
    const struct {
        std::vector<std::string> before;
        std::string auth;
        std::vector<std::string> unasked;
    } cases[] = {
        {{}, "AUTH XYZZY", {"cG9wLXVuYXNrZWQtMQ=="}},
        {{"USER jo"}, "AUTH LOGIN", {"cG9wLXVuYXNrZWQtMg==", "cG9wLXVuYXNrZWQtMw=="}},
        {{std::string("USER jo"), std::string("PASS ") + thePassword}, "AUTH PLAIN", {"cG9wLXVuYXNrZWQtNA=="}},
    };
    for (const auto& c : cases) {
        int fd = connect();
        for (const std::string& line : c.before) ask(fd, line);
        EXPECT_EQ(ask(fd, c.auth).substr(0, 4), "-ERR") << c.auth;
        for (const std::string& line : c.unasked) EXPECT_EQ(ask(fd, line).substr(0, 4), "-ERR") << line;
        // The lines after those are traced again.
        size_t before = theLog->count("inp: NOOP");
        for (int i = 0; i < 2; i++) ask(fd, "NOOP");
        EXPECT_GT(theLog->count("inp: NOOP"), before) << c.auth;
        ::close(fd);
        for (const std::string& line : theLog->snapshot())
            for (const std::string& answer : c.unasked) EXPECT_EQ(line.find(answer), std::string::npos) << line;
    }
}

TEST_F(POPSession, APendingAlertIsShownOnTheSuccessfulLogin)
{
    alertText = "your mailbox is almost full";
    int fd = connect();
    ask(fd, "USER jo");
    std::string reply = ask(fd, std::string("PASS ") + thePassword);
    EXPECT_EQ(reply, "+OK 0 messages in queue [ALERT: your mailbox is almost full]\r\n");
    EXPECT_TRUE(eventually([] { return alertShownAt.load() == 7u; }));
    EXPECT_EQ(ask(fd, "STAT"), "+OK 0 0\r\n");
    ::close(fd);

    // An administrator's text stays on the one reply line: a line end in it forges no reply.
    alertText = "maintenance\r\n-ERR forged\tnow";
    fd = connect();
    ask(fd, "USER jo");
    EXPECT_EQ(ask(fd, std::string("PASS ") + thePassword),
              "+OK 0 messages in queue [ALERT: maintenance  -ERR forged now]\r\n");
    EXPECT_EQ(ask(fd, "STAT"), "+OK 0 0\r\n");
    ::close(fd);

    // An empty alert shows nothing on the reply, and is not offered again.
    emptyAlert = true;
    fd = connect();
    ask(fd, "USER jo");
    EXPECT_EQ(ask(fd, std::string("PASS ") + thePassword), "+OK 0 messages in queue\r\n");
    EXPECT_TRUE(eventually([] { return alertShownAt.load() == 9u; }));
    EXPECT_FALSE(emptyAlert);
    EXPECT_EQ(ask(fd, "STAT"), "+OK 0 0\r\n");
    ::close(fd);

    // A reply names no charset: a character beyond ASCII, in UTF-8 or in a single-byte
    // charset, is a "?". A long alert is cut to the 512 octets of a reply line.
    struct {
        std::string text, shown;
    } const cases[] = {
        {"Gr\xc3\xbc\xc3\x9f" "e \xe2\x98\x83", "Gr??e ?"},
        {"M\xe4rz \xe9t\xe9", "M?rz ?t?"},
        {std::string(600, 'a'), std::string(512 - 35, 'a')},
        {"a" + std::string(1000, '\xe9'), "a" + std::string(512 - 36, '?')},
    };
    for (const auto& c : cases) {
        alertText = c.text;
        fd = connect();
        ask(fd, "USER jo");
        EXPECT_EQ(ask(fd, std::string("PASS ") + thePassword),
                  "+OK 0 messages in queue [ALERT: " + c.shown + "]\r\n");
        EXPECT_EQ(ask(fd, "STAT"), "+OK 0 0\r\n");
        ::close(fd);
    }
}

// The domain of every address has a certificate of its own while one is held.
struct OwnCertificate {
    VTLSDomainHooks saved = TLSDomainHooks;
    OwnCertificate()
    {
        TLSDomainHooks.hasActiveCert = [](unsigned int, char (*)[255]) -> ZTError { return nullptr; };
    }
    ~OwnCertificate() { TLSDomainHooks = saved; }
};

TEST_F(POPSession, CapabilitiesBeforeAndAfterLogin)
{
    // STLS only where the domain has a certificate; without one it is refused, not tried.
    std::string plain = std::string(VPOPInput::AUTHString()) +
                        "TOP\r\nUSER\r\nPIPELINING\r\nUIDL\r\n"
                        "LAST\r\nIMPLEMENTATION PelandoriumVym\r\n";
    int fd = connect();
    EXPECT_EQ(ask(fd, "CAPA"), "+OK Capability list follows\r\n");
    EXPECT_EQ(body(fd), plain);
    EXPECT_EQ(ask(fd, "STLS"), "-ERR domain has no certificate\r\n");
    ::close(fd);
    // CAPA works in the transaction state too, announcing what it did before the login.
    fd = loggedIn();
    EXPECT_EQ(ask(fd, "CAPA"), "+OK Capability list follows\r\n");
    EXPECT_EQ(body(fd), plain);
    EXPECT_EQ(ask(fd, "STAT"), "+OK 0 0\r\n");
    ::close(fd);
    OwnCertificate own;
    fd = connect();
    EXPECT_EQ(ask(fd, "CAPA"), "+OK Capability list follows\r\n");
    EXPECT_EQ(body(fd), std::string(VPOPInput::AUTHString()) +
              "TOP\r\nUSER\r\nPIPELINING\r\nUIDL\r\n"
              "LAST\r\nSTLS\r\nIMPLEMENTATION PelandoriumVym\r\n");
    ::close(fd);
}

TEST_F(POPSession, ListingsUIDLAndMessagesInWireForm)
{
    VMailboxMessageID first = append(inbox.get(), "Subject: one\n\nline\n.dot line\n");
    VMailboxMessageID second = append(inbox.get(), "Subject: two\nX: y\n\n1\n2\n3\nno end");
    int validity = inbox->getUIDValidity();
    int fd = loggedIn();
    std::string one = "Subject: one\r\n\r\nline\r\n..dot line\r\n";
    std::string two = "Subject: two\r\nX: y\r\n\r\n1\r\n2\r\n3\r\nno end\r\n";
    EXPECT_EQ(ask(fd, "STAT"), "+OK 2 " + std::to_string(one.size() - 1 + two.size()) + "\r\n");
    EXPECT_EQ(ask(fd, "LIST"), "+OK 2 messages\r\n");
    EXPECT_EQ(body(fd), "1 " + std::to_string(one.size() - 1) + "\r\n2 " +
                            std::to_string(two.size()) + "\r\n");
    std::string id1 = std::to_string(validity) + "." + std::to_string(first.numericValue());
    std::string id2 = std::to_string(validity) + "." + std::to_string(second.numericValue());
    EXPECT_EQ(ask(fd, "UIDL"), "+OK 2 messages\r\n");
    EXPECT_EQ(body(fd), "1 " + id1 + "\r\n2 " + id2 + "\r\n");
    EXPECT_EQ(ask(fd, "UIDL 2"), "+OK 2 " + id2 + "\r\n");
    EXPECT_EQ(ask(fd, "RETR 1"), "+OK message follows\r\n");
    EXPECT_EQ(body(fd), one);
    EXPECT_EQ(ask(fd, "RETR 2"), "+OK message follows\r\n");
    EXPECT_EQ(body(fd), two);
    EXPECT_EQ(ask(fd, "TOP 2 1"), "+OK message follows\r\n");
    EXPECT_EQ(body(fd), "Subject: two\r\nX: y\r\n\r\n1\r\n");
    EXPECT_EQ(ask(fd, "TOP 2 0"), "+OK message follows\r\n");
    EXPECT_EQ(body(fd), "Subject: two\r\nX: y\r\n\r\n");
    EXPECT_EQ(ask(fd, "TOP 2 -1"), "-ERR incorrect number of lines\r\n");
    EXPECT_EQ(ask(fd, "TOP 2 2147483647"), "+OK message follows\r\n");
    EXPECT_EQ(body(fd), two);
    EXPECT_EQ(ask(fd, "TOP 2 4294967295"), "+OK message follows\r\n");
    EXPECT_EQ(body(fd), two);
    EXPECT_EQ(ask(fd, "RETR 3"), "-ERR no such message\r\n");
    EXPECT_EQ(ask(fd, "RETR 0"), "-ERR no such message\r\n");
    EXPECT_EQ(ask(fd, "LAST"), "+OK 2 is last seen\r\n");
    EXPECT_EQ(ask(fd, "BOGUS"), "-ERR Invalid command; use HELP\r\n");
    ::close(fd);
}

// SMTP keeps a bare CR of a body as text; the reply carries lines ended by CR LF only, and TOP
// counts such a CR as a line end.
TEST_F(POPSession, BareCRsGoOutAsLineEnds)
{
    append(inbox.get(), "Subject: cr\n\nline\r.dot\r\nRETR 1\rlast\n");
    int fd = loggedIn();
    EXPECT_EQ(ask(fd, "RETR 1"), "+OK message follows\r\n");
    EXPECT_EQ(body(fd), "Subject: cr\r\n\r\nline\r\n..dot\r\nRETR 1\r\nlast\r\n");
    EXPECT_EQ(ask(fd, "TOP 1 2"), "+OK message follows\r\n");
    EXPECT_EQ(body(fd), "Subject: cr\r\n\r\nline\r\n..dot\r\n");
    EXPECT_EQ(ask(fd, "NOOP"), "+OK cool\r\n");
    ::close(fd);
}

// A line of NULs and a dot is stuffed: a client that drops NULs finds no end of the text there.
TEST_F(POPSession, NULsBeforeADotStuffTheLine)
{
    append(inbox.get(), std::string("Subject: nul\n\nline\n\0.\n\0\nRETR 1\n", 31));
    int fd = loggedIn();
    EXPECT_EQ(ask(fd, "RETR 1"), "+OK message follows\r\n");
    EXPECT_EQ(body(fd), std::string("Subject: nul\r\n\r\nline\r\n.\0.\r\n\0\r\nRETR 1\r\n", 38));
    ::close(fd);
}

TEST_F(POPSession, DeleteTakesEffectOnlyAtQuit)
{
    for (int i = 0; i < 3; i++) append(inbox.get(), "Subject: " + std::to_string(i) + "\n\nx\n");
    int fd = loggedIn();
    EXPECT_EQ(ask(fd, "DELE 2"), "+OK marked deleted\r\n");
    EXPECT_EQ(ask(fd, "RETR 2"), "-ERR no such message\r\n");
    EXPECT_EQ(ask(fd, "DELE 2"), "-ERR no such message\r\n");
    EXPECT_EQ(ask(fd, "STAT").rfind("+OK 2 ", 0), 0u);
    EXPECT_EQ(ask(fd, "RSET"), "+OK markers cleared\r\n");
    EXPECT_EQ(ask(fd, "STAT").rfind("+OK 3 ", 0), 0u);
    EXPECT_EQ(ask(fd, "DELE 1"), "+OK marked deleted\r\n");
    ::close(fd);  // dropped: nothing removed

    ASSERT_TRUE(eventually([&] { return listener->getDispatcher() != nullptr; }));
    fd = loggedIn();
    EXPECT_EQ(ask(fd, "STAT").rfind("+OK 3 ", 0), 0u);
    EXPECT_EQ(ask(fd, "DELE 1"), "+OK marked deleted\r\n");
    EXPECT_EQ(ask(fd, "QUIT").rfind("+OK ", 0), 0u);
    EXPECT_EQ(readLine(fd), "");
    ::close(fd);

    fd = loggedIn();
    EXPECT_EQ(ask(fd, "STAT").rfind("+OK 2 ", 0), 0u);
    EXPECT_EQ(ask(fd, "TOP 1 0"), "+OK message follows\r\n");
    EXPECT_EQ(body(fd), "Subject: 1\r\n\r\n");
    EXPECT_EQ(ask(fd, "DELE 1"), "+OK marked deleted\r\n");
    EXPECT_EQ(ask(fd, "ERASE"), "+OK\r\n");
    // What ERASE removed does not come back with RSET.
    EXPECT_EQ(ask(fd, "RSET"), "+OK markers cleared\r\n");
    EXPECT_EQ(ask(fd, "STAT").rfind("+OK 1 ", 0), 0u);
    EXPECT_EQ(ask(fd, "LIST 1"), "-ERR no such message\r\n");
    ::close(fd);
    fd = loggedIn();
    EXPECT_EQ(ask(fd, "STAT").rfind("+OK 1 ", 0), 0u);
    ::close(fd);
}

// A stored message that can no longer be read whole is never sent as if complete.
TEST_F(POPSession, ReadErrorsAreReportedNotSentAsShortMessages)
{
    append(inbox.get(), "Subject: small\n\nx\n");
    std::string big = "Subject: big\n\n";
    while (big.size() < 200000) big += "a line of the big message body\n";
    append(inbox.get(), big);
    int fd = loggedIn();
    off_t size = 0;
    {
        std::ifstream in(path("INBOX.mbox"), std::ios::binary | std::ios::ate);
        size = off_t(in.tellg());
    }
    ASSERT_EQ(truncate(path("INBOX.mbox").c_str(), size - 20000), 0);
    EXPECT_EQ(ask(fd, "RETR 2"), "+OK message follows\r\n");
    std::string text;
    for (std::string line; !(line = readLine(fd)).empty();) text += line;
    EXPECT_EQ(text.find("\r\n.\r\n"), std::string::npos);  // cut off: no dot line
    ::close(fd);

    ASSERT_EQ(truncate(path("INBOX.mbox").c_str(), 10), 0);
    fd = loggedIn();
    EXPECT_EQ(ask(fd, "RETR 1").rfind("-ERR ", 0), 0u);
    EXPECT_EQ(ask(fd, "NOOP"), "+OK cool\r\n");
    ::close(fd);
}

// A message another session removes while it is being sent is cut off, never ended with the
// dot line as if it were whole.
TEST_F(POPSession, AMessageRemovedWhileSentIsCutOff)
{
    append(inbox.get(), "Subject: small\n\nx\n");
    std::string big = "Subject: big\n\n";
    while (big.size() < (16u << 20)) big += "a line of the big message body, long enough to fill\n";
    append(inbox.get(), big);
    int reader = loggedIn();
    EXPECT_EQ(ask(reader, "RETR 2"), "+OK message follows\r\n");
    int other = loggedIn();
    EXPECT_EQ(ask(other, "DELE 2"), "+OK marked deleted\r\n");
    EXPECT_EQ(ask(other, "QUIT").rfind("+OK ", 0), 0u);
    ::close(other);
    std::string text;
    bool ended = false;
    for (std::string line; !ended && !(line = readLine(reader)).empty();) {
        ended = line == ".\r\n";
        text += line;
    }
    EXPECT_FALSE(ended) << text.size() << " of " << big.size() << " bytes";
    ::close(reader);
}

// XTND XMIT: every To, Cc and Bcc address becomes a recipient, the stored text loses Bcc and
// the client's Return-Path, and the envelope sender is the logged-in account.
TEST_F(POPSession, SubmissionSendsAsTheLoggedInAccount)
{
    std::string base = startQueue();
    int fd = loggedIn();
    EXPECT_EQ(ask(fd, "XTND XMIT"), "+OK proceed with the RFC822-formatted message text\r\n");
    sendAll(fd, "Return-Path: <boss@example.org>\r\nFrom: jo@example.test\r\n"
                "To: a@example.org, b@example.org\r\nCc: c@example.org\r\n"
                "Bcc: hidden@example.org\r\nSubject: hi\r\n\r\n..dotted\r\nbody\r\n.\r\n");
    std::string reply = readLine(fd);
    EXPECT_NE(reply.find(" message accepted for delivery"), std::string::npos) << reply;
    EXPECT_EQ(ask(fd, "XTND XMIT"), "+OK proceed with the RFC822-formatted message text\r\n");
    sendAll(fd, "Subject: nobody\r\n\r\nx\r\n.\r\n");
    EXPECT_EQ(readLine(fd), "-ERR message has zero correct recipient addresses\r\n");
    ::close(fd);

    std::string number = reply.substr(4, reply.find(' ', 4) - 4);
    std::string text = fileText(base + "/Queue/" + number + ".msg");
    EXPECT_NE(text.find("<jo@example.test>"), std::string::npos) << text;
    EXPECT_EQ(text.find("boss@example.org"), std::string::npos) << text;
    for (const char* to : {"<a@example.org>", "<b@example.org>", "<c@example.org>",
                           "<hidden@example.org>"})
        EXPECT_NE(text.find(to), std::string::npos) << to << "\n" << text;
    EXPECT_EQ(text.find("Bcc:"), std::string::npos) << text;
    EXPECT_NE(text.find("connected as"), std::string::npos) << text;
    EXPECT_NE(text.find("\n\n.dotted\nbody\n"), std::string::npos) << text;
    stopQueue();
}

// A client that sees no +OK sends the message again later: a message whose +OK could not be
// written is taken back, not kept as well.
TEST_F(POPSession, ASubmissionWhoseOKCannotBeWrittenIsTakenBack)
{
    std::string base = startQueue();
    VStreamDispatch* pool = listener->getDispatcher();
    auto queued = [&] {
        size_t count = 0;
        for (const auto& entry : std::filesystem::directory_iterator(base + "/Queue"))
            count += entry.path().extension() == ".msg";
        return count;
    };
    // The reset must reach the session before its +OK does; a client thread held up between
    // its send and its reset lets the +OK through, so a few tries are allowed.
    bool takenBack = false;
    for (int attempt = 0; attempt < 5 && !takenBack; attempt++) {
        size_t before = queued();
        int fd = loggedIn();
        EXPECT_EQ(ask(fd, "XTND XMIT"), "+OK proceed with the RFC822-formatted message text\r\n");
        sendAll(fd, "To: a@example.org\r\nSubject: unanswered\r\n\r\nbody\r\n.\r\n");
        linger hard{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        ::close(fd);
        ASSERT_TRUE(eventually([&] { return pool->getBusyChannels() == 0; }));
        takenBack = queued() == before;
    }
    EXPECT_TRUE(takenBack);
    stopQueue();
}

// A cluster member's POP service as the front-end sees it: the relayed login line is kept, and
// the relayed parameter carries the client's whole password, also behind a long name.
TEST_F(POPSession, LoginForAnotherMemberIsRelayed)
{
    int server = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(0x7F000002u);
    ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(server, 1), 0);
    socklen_t length = sizeof address;
    getsockname(server, reinterpret_cast<sockaddr*>(&address), &length);
    VPOPInput::backendPort = ntohs(address.sin_port);
    VClusterSecret::setForTesting("0123456789abcdef0123456789abcdef");
    const std::string longName = "far" + std::string(60, 'n');
    // A member's reply with an alert may be as long as a reply may be: it reaches the client
    // whole, and without the mark that would make it longer.
    const std::string alerted = "+OK 3 messages in queue [ALERT: " + std::string(512 - 35, 'a') + "]";
    const struct {
        std::string user, password, reply, answer;
    } cases[] = {{"far", "secret", "+OK [RELAY] 3 messages in queue", "+OK 3 messages in queue (proxing)"},
                 {longName, std::string(250, 'p'), "+OK [RELAY] 3 messages in queue",
                  "+OK 3 messages in queue (proxing)"},
                 {"far", "secret", alerted, alerted}};
    for (const auto& c : cases) {
        std::string loginLine, answerLine, afterLogin;
        std::thread member([&] {
            int fd = ::accept(server, nullptr, nullptr);
            timeval limit{10, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            sendAll(fd, "+OK member ready\r\n");
            loginLine = readLine(fd);
            sendAll(fd, "+ PDEuMi5hYmNkQGJhY2suZXhhbXBsZT4=\r\n");  // "<1.2.abcd@back.example>"
            answerLine = readLine(fd);
            sendAll(fd, c.reply + "\r\n");
            afterLogin = readLine(fd);
            sendAll(fd, "+OK member bye\r\n");
            ::close(fd);
        });
        int fd = connect();
        ask(fd, "USER Sent#" + c.user);
        EXPECT_EQ(ask(fd, "PASS " + c.password), c.answer + "\r\n") << c.user;
        EXPECT_EQ(ask(fd, "QUIT"), "+OK member bye\r\n");
        member.join();
        ::close(fd);
        EXPECT_EQ(loginLine, "AUTH #Sent PROXY\r\n");
        // The parameter comes only with the cluster's MAC over the member's challenge.
        ASSERT_GT(answerLine.size(), 2u);
        std::vector<char> plain(answerLine.size());
        std::string answer(plain.data(), DecodeBase64(answerLine.data(), unsigned(answerLine.size() - 2),
                                                      plain.data(), unsigned(plain.size())));
        EXPECT_EQ(VStreamLogin::checkProxyAnswer("<1.2.abcd@back.example>", answer), nullptr);
        EXPECT_EQ(answer.substr(VStreamLogin::macHexLength + 1),
                  "[127.0.0.1] CLRTXT " + c.user + "@example.test * " + c.password);
        EXPECT_EQ(afterLogin, "QUIT\r\n");
    }
    ::close(server);
    VPOPInput::backendPort = 110;
    VClusterSecret::setForTesting(nullptr);
}

TEST_F(POPSession, STLSSecuresTheSessionBeforeLogin)
{
    OwnCertificate own;
    append(inbox.get(), "Subject: secret\n\nover ssl\n");
    std::string output = securetest::sslClient(
        port, "RC4-MD5", "-starttls pop3",
        std::string("USER jo\\r\\nPASS ") + thePassword + "\\r\\nRETR 1\\r\\nCAPA\\r\\nQUIT\\r\\n");
    EXPECT_NE(output.find("Protocol  : SSLv3"), std::string::npos) << output;
    EXPECT_NE(output.find("+OK 1 messages in queue"), std::string::npos) << output;
    EXPECT_NE(output.find("over ssl"), std::string::npos) << output;
    // Once secured, STLS is no longer offered in the list CAPA answers after the login.
    EXPECT_NE(output.find("\nIMPLEMENTATION PelandoriumVym"), std::string::npos) << output;
    EXPECT_EQ(output.find("\nSTLS"), std::string::npos) << output;

    int fd = connect();
    EXPECT_EQ(ask(fd, "STLS"), "+OK start TLS negotiation\r\n");
    ::close(fd);
}

}  // namespace
