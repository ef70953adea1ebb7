// Messages made from messages, through the queue to the test module: recipient lines and the
// folded "To" echo of address lists, forwarded copies (fields dropped, prefixed, rewritten,
// Received lines kept), replies to every Reply-To (to one address for an outsider), and
// reactions whose Bcc line goes.

// system
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>

// googletest
#include <gtest/gtest.h>

// foundation
#include "foundation/ZBAutoreleasePool.h"
#include "foundation/ZTData.h"
#include "foundation/ZTReadableSource.h"
#include "foundation/ZTThread.h"

// queue
#include "queue/VRedirect.h"

// this folder
#include "QueueRig.h"

namespace {

class VRedirectTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ZTThread::init(); }
    void SetUp() override
    {
        char pattern[] = "/tmp/pelum-redirect-XXXXXX";
        base = mkdtemp(pattern);
        rig = new QueueRig(base, 1, [this](VMessage* message, VAddress* address) {
            ReadableQueueMessage source(message);
            ZBMutableData text;
            (void)source.read(0, text, 0, source.size());
            std::lock_guard<std::mutex> guard(lock);
            received[address->getAddress()] = std::string(text.bytes(), text.length());
        });
    }
    void TearDown() override
    {
        delete rig;
        RemoveTree(base);
    }
    std::string textFor(const std::string& address)
    {
        for (int i = 0; i < 2000; i++) {
            {
                std::lock_guard<std::mutex> guard(lock);
                auto found = received.find(address);
                if (found != received.end()) return found->second;
            }
            usleep(5000);
        }
        return "<nothing>";
    }

    std::string base;
    QueueRig* rig = nullptr;
    std::mutex lock;
    std::map<std::string, std::string> received;
};

TEST_F(VRedirectTest, AddressListsBecomeRecipientLinesAndAFoldedEcho)
{
    ZBAutoreleasePool pool;
    VTempFileHolder file = VTempFile::getFresh();
    ASSERT_NE(file, nullptr);
    ZBMutableData to;
    to.appendCString("To");
    int count = 0;
    char route[254];
    const char list[] = "Ann <ann@a.test>, bob, a-rather-long-name-for-folding@somewhere-far.example.test, c@c.test";
    EXPECT_EQ(PutRoutesInTempFile(file.get(), list, nullptr, route, "d.test", &count, nullptr, "<c@c.test>", &to), nullptr);
    EXPECT_EQ(count, 3);  // the excluded address writes nothing
    EXPECT_EQ(std::string(to.bytes(), to.length()),
              "To: Ann <ann@a.test>, bob@d.test,\n a-rather-long-name-for-folding@somewhere-far.example.test, c@c.test");
    // Names without a domain are echoed with the default one, wherever the address stands.
    struct Bare {
        const char* list;
        const char* echo;
    } bare[] = {
        {"Bob B <bob>", "To: Bob B <bob@d.test>"},
        {"bob (Bob B)", "To: bob@d.test (Bob B)"},
        {"\"b o\\\"b\"", "To: \"b o\\\"b\"@d.test"},
    };
    for (const Bare& b : bare) {
        ZBMutableData echo;
        echo.appendCString("To");
        EXPECT_EQ(PutRoutesInTempFile(file.get(), b.list, nullptr, route, "d.test", &count, nullptr, nullptr, &echo), nullptr);
        EXPECT_EQ(std::string(echo.bytes(), echo.length()), b.echo) << b.list;
    }
    count = 0;
    EXPECT_EQ(PutRoutesInTempFile(file.get(), "x@x.test, <<bad", nullptr, route, nullptr, &count, nullptr, nullptr, nullptr),
              &RedirectAddressListSyntaxError);
    EXPECT_EQ(count, 1);
    // Empty groups name no one, wherever they stand.
    for (const char* groups : {"undisclosed-recipients:;", "x@x.test, undisclosed-recipients:;",
                               "x@x.test, a: ; , b:;", "a:;,x@x.test"}) {
        count = 0;
        EXPECT_EQ(PutRoutesInTempFile(file.get(), groups, nullptr, route, nullptr, &count, nullptr, nullptr, nullptr),
                  nullptr)
            << groups;
        EXPECT_EQ(count, std::strchr(groups, '@') != nullptr ? 1 : 0) << groups;
    }
}

// Names and comments typed in 8 bits reach the echo as UTF-8 encoded words, folded between
// words; the addresses and the envelope stay as they were.
TEST_F(VRedirectTest, EightBitNamesInTheEchoBecomeEncodedWords)
{
    ZBAutoreleasePool pool;
    VTempFileHolder file = VTempFile::getFresh();
    ASSERT_NE(file, nullptr);
    struct Case {
        const char* list;
        const char* echo;
    } cases[] = {
        {"J\xC3\xBCrgen <j@a.test>", "To: =?utf-8?Q?J=C3=BCrgen?= <j@a.test>"},
        {"\"M\xC3\xBCller, J.\" <j@a.test>, r@b.test (Caf\xC3\xA9)",
         "To: =?utf-8?Q?M=C3=BCller=2C_J=2E?= <j@a.test>, r@b.test\n (=?utf-8?Q?Caf=C3=A9?=)"},
        {"a@a.test, \xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9 <e@e.test>",
         "To: a@a.test,\n =?utf-8?Q?=C3=A9=C3=A9=C3=A9=C3=A9=C3=A9=C3=A9=C3=A9=C3=A9=C3=A9=C3=A9?=\n"
         " =?utf-8?Q?=C3=A9=C3=A9?= <e@e.test>"},
        {"Fr\xC3\xBCnde: x@x.test, y@y.test;", "To: =?utf-8?Q?Fr=C3=BCnde?=: x@x.test, y@y.test;"},
    };
    for (const Case& c : cases) {
        ZBMutableData to;
        to.appendCString("To");
        int count = 0;
        char route[254];
        EXPECT_EQ(PutRoutesInTempFile(file.get(), c.list, nullptr, route, "d.test", &count, nullptr, nullptr, &to), nullptr);
        EXPECT_EQ(std::string(to.bytes(), to.length()), c.echo) << c.list;
    }
    int count = 0;
    char route[254];
    EXPECT_EQ(PutRoutesInTempFile(file.get(), "J\xC3\xBCrgen <j@a.test>", nullptr, route, nullptr, &count, nullptr, nullptr,
                                  nullptr),
              nullptr);
    EXPECT_STREQ(route, "<j@a.test>");
}

TEST_F(VRedirectTest, ForwardedCopyKeepsItsHopsAndRewritesTheSubject)
{
    ZBAutoreleasePool pool;
    const std::string text =
        "Received: from far.example\nFrom: joe@far.example\nTo: ann@main.example\nCc: kim@far.example\n"
        "Subject: Hello\nDate: Sun, 27 Dec 2026 01:00:00 +0000\nErrors-To: x@far.example\n\nthe body\n";
    ZTReadableMemory source(text.data(), unsigned(text.size()), "\n");
    VMessageID id;
    ASSERT_EQ(RedirectMessage(nullptr, "fwd@f.test", nullptr, tForwardOperation, &source, nullptr, nullptr, true, &id),
              nullptr);
    std::string copy = textFor("<fwd@f.test>");
    EXPECT_NE(copy.find("X-Autogenerated: Forward\n"), std::string::npos) << copy;
    EXPECT_NE(copy.find("From: <MAILER-DAEMON@main.example>\n"), std::string::npos) << copy;
    EXPECT_NE(copy.find("To: fwd@f.test\n"), std::string::npos) << copy;
    EXPECT_NE(copy.find("Received: from far.example\n"), std::string::npos) << copy;
    EXPECT_NE(copy.find("X-Original-From: joe@far.example\n"), std::string::npos) << copy;
    EXPECT_NE(copy.find("Subject: FWD:Hello\n"), std::string::npos) << copy;
    EXPECT_NE(copy.find("X-Original-Date: Sun, 27"), std::string::npos) << copy;
    EXPECT_EQ(copy.find("Cc: kim"), std::string::npos) << copy;
    EXPECT_EQ(copy.find("To: ann@main.example"), std::string::npos) << copy;
    EXPECT_EQ(copy.find("Errors-To"), std::string::npos) << copy;
    EXPECT_NE(copy.find("\n\nthe body\n"), std::string::npos) << copy;

    ASSERT_EQ(RedirectMessage(nullptr, " , ", nullptr, tRedirectOperation, &source, nullptr, nullptr, true, &id),
              &RedirectAddressListSyntaxError);
}

TEST_F(VRedirectTest, RepliesAndReactions)
{
    ZBAutoreleasePool pool;
    const char header[] = "From: Joe <joe@j.test>\nReply-To: one@r.test\nReply-To: two@r.test\n"
                          "Subject: Re: Plans\nMessage-Id: <m1@j.test>\n\n";
    ZBData received(header, sizeof header - 1);
    VMessageID id;
    ASSERT_EQ(ReactWithMessage(nullptr, &received, "About ^S", tReplyOperation, &id), nullptr);
    std::string reply = textFor("<two@r.test>");
    EXPECT_EQ(reply, textFor("<one@r.test>"));
    EXPECT_NE(reply.find("To: one@r.test,\n two@r.test\nSubject: Re: Plans\nIn-Reply-To: <m1@j.test>\nReferences: <m1@j.test>\n\nAbout Re: Plans\n"),
              std::string::npos) << reply;

    // Reply-To, To and Cc of the received header: one To field and one Cc field in the answer.
    const char many[] = "From: Joe <joe@j.test>\nReply-To: r3@r.test\nTo: t3@t.test\nTo: u3@t.test\n"
                        "Cc: c3@c.test\nCc: d3@c.test\nSubject: all\n\n";
    ZBData toAll(many, sizeof many - 1);
    ASSERT_EQ(ReactWithMessage(nullptr, &toAll, "noted", tReplyToAllOperation, &id), nullptr);
    std::string all = textFor("<d3@c.test>");
    EXPECT_EQ(all, textFor("<r3@r.test>"));
    EXPECT_NE(all.find("\nTo: r3@r.test,\n t3@t.test,\n u3@t.test\nCc: c3@c.test,\n d3@c.test\nSubject: Re: all\n"),
              std::string::npos) << all;
    EXPECT_NE(reply.find("X-Autogenerated: Reply\nAuto-Submitted: auto-replied\n"), std::string::npos) << reply;

    ASSERT_EQ(ReactWithMessage(nullptr, &received, "To: r1@x.test\nBcc: r2@x.test\n\nseen: ^F\n", tReactOperation, &id),
              nullptr);
    std::string reaction = textFor("<r2@x.test>");
    EXPECT_EQ(reaction, textFor("<r1@x.test>"));
    EXPECT_EQ(reaction.find("Bcc"), std::string::npos) << reaction;
    EXPECT_NE(reaction.find("To: r1@x.test\n\nseen: Joe <joe@j.test>\n"), std::string::npos) << reaction;
    EXPECT_NE(reaction.find("Auto-Submitted: auto-generated\n"), std::string::npos) << reaction;

    const char own[] = "From: MAILER-DAEMON@main.example\nSubject: x\n\n";
    ZBData fromSelf(own, sizeof own - 1);
    EXPECT_EQ(ReactWithMessage(nullptr, &fromSelf, "hi", tReplyOperation, &id), &RedirectNoReplyAddressError);
}

TEST_F(VRedirectTest, AReplyJoinsTheThreadOfTheMessageItAnswers)
{
    ZBAutoreleasePool pool;
    // Mail readers thread an answer by its In-Reply-To and References (RFC 3834, RFC 5322).
    struct Case {
        const char* thread;  // the answered message's own fields
        const char* to;
        const char* expected;  // "" for no thread fields at all
    } cases[] = {
        {"Message-Id: <m1@j.test>\n", "t1@j.test", "In-Reply-To: <m1@j.test>\nReferences: <m1@j.test>\n"},
        {"Message-Id: <m2@j.test>\nReferences: <a@j.test>\t<b@j.test>\nIn-Reply-To: <b@j.test>\n", "t2@j.test",
         "In-Reply-To: <m2@j.test>\nReferences: <a@j.test> <b@j.test> <m2@j.test>\n"},
        {"Message-Id: <m3@j.test>\nIn-Reply-To: <p@j.test> (Joe's message of Monday)\n", "t3@j.test",
         "In-Reply-To: <m3@j.test>\nReferences: <p@j.test> <m3@j.test>\n"},
        // Two parents named: no single line of the thread to follow.
        {"Message-Id: <m4@j.test>\nIn-Reply-To: <p@j.test> <q@j.test>\n", "t4@j.test",
         "In-Reply-To: <m4@j.test>\nReferences: <m4@j.test>\n"},
        {"", "t5@j.test", ""},
    };
    VMessageID id;
    for (const Case& c : cases) {
        std::string header = std::string("From: ") + c.to + "\nSubject: s\n" + c.thread + "\n";
        ZBData received(header.data(), unsigned(header.size()));
        ASSERT_EQ(ReactWithMessage(nullptr, &received, "away", tReplyOperation, &id), nullptr) << c.thread;
        std::string reply = textFor(std::string("<") + c.to + ">");
        if (c.expected[0] != 0) {
            EXPECT_NE(reply.find(std::string("Subject: Re: s\n") + c.expected + "\naway\n"), std::string::npos) << reply;
        } else {
            EXPECT_EQ(reply.find("In-Reply-To"), std::string::npos) << reply;
            EXPECT_EQ(reply.find("References"), std::string::npos) << reply;
        }
    }
    // A long thread folds, each line within the limit, and keeps every identifier.
    std::string refs;
    for (int i = 0; i < 60; i++) refs += " <thread-" + std::to_string(i) + "-abcdefghijklmnop@j.test>";
    std::string header = "From: t6@j.test\nSubject: s\nMessage-Id: <m6@j.test>\nReferences:" + refs + "\n\n";
    ZBData received(header.data(), unsigned(header.size()));
    ASSERT_EQ(ReactWithMessage(nullptr, &received, "away", tReplyOperation, &id), nullptr);
    std::string reply = textFor("<t6@j.test>");
    size_t at = reply.find("\nReferences: ");
    ASSERT_NE(at, std::string::npos) << reply;
    size_t end = reply.find("\n\n", at);
    std::string field = reply.substr(at + 1, end - at);
    std::string unfolded;
    for (size_t i = 0; i < field.size(); i++)
        if (!(field[i] == '\n' && i + 1 < field.size() && field[i + 1] == ' ')) unfolded += field[i];
    EXPECT_EQ(unfolded, "References:" + refs + " <m6@j.test>\n");
    size_t start = 0;
    for (size_t nl = field.find('\n'); nl != std::string::npos; start = nl + 1, nl = field.find('\n', start))
        EXPECT_LE(nl - start, 78u) << field;
}

TEST_F(VRedirectTest, AnAutomaticReplyToAnOutsiderAnswersOneAddress)
{
    ZBAutoreleasePool pool;
    // One message from an outsider must not draw an answer to every address it writes.
    struct Case {
        const char* header;
        const char* answered;
        const char* echo;
    } cases[] = {
        {"From: eve@e.test\nReply-To: a1@r.test, b1@r.test\nReply-To: c1@r.test\nSubject: pills\n\n", "<a1@r.test>",
         "To: a1@r.test\nSubject: Re: pills\n"},
        {"From: a2@r.test, b2@r.test\nSubject: pills\n\n", "<a2@r.test>", "To: a2@r.test\nSubject: Re: pills\n"},
    };
    VMessageID id;
    for (const Case& c : cases) {
        ZBData received(c.header, unsigned(std::strlen(c.header)));
        ASSERT_EQ(ReactWithMessage(nullptr, &received, "away", tReplyOperation, &id, true), nullptr) << c.header;
        std::string reply = textFor(c.answered);
        EXPECT_NE(reply.find(c.echo), std::string::npos) << reply;
    }
    // A trusted sender's reply behind them: once it is in, the first ones went nowhere else.
    const char trusted[] = "From: joe@j.test\nReply-To: t1@r.test, t2@r.test\nSubject: x\n\n";
    ZBData fromClient(trusted, sizeof trusted - 1);
    ASSERT_EQ(ReactWithMessage(nullptr, &fromClient, "away", tReplyOperation, &id, false), nullptr);
    EXPECT_NE(textFor("<t2@r.test>"), "<nothing>");
    std::lock_guard<std::mutex> guard(lock);
    for (const char* other : {"<b1@r.test>", "<c1@r.test>", "<b2@r.test>"}) EXPECT_EQ(received.count(other), 0u) << other;
}

TEST_F(VRedirectTest, NonASCIITextsLeaveAsLabelledUTF8)
{
    ZBAutoreleasePool pool;
    auto header = [](const char* from) {
        return std::string("From: ") + from + "\nSubject: =?iso-8859-1?Q?F=FCr_dich?=\n\n";
    };
    auto react = [&](const char* from, const char* text) {
        std::string lines = header(from);
        ZBData received(lines.data(), unsigned(lines.size()));
        VMessageID id;
        EXPECT_EQ(ReactWithMessage(nullptr, &received, text, tReplyOperation, &id), nullptr) << text;
        std::string reply = textFor(std::string("<") + from + ">");
        size_t blank = reply.find("\n\n");
        return std::make_pair(reply.substr(0, blank + 1), reply.substr(blank + 2));
    };
    const std::string mime = "MIME-Version: 1.0\nContent-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: 8bit\n";

    // The sender's Latin-1 subject joins the UTF-8 text as UTF-8.
    auto [head, body] = react("a@x.test", "Zur\xC3\xBC" "ck am Montag: ^S");
    EXPECT_NE(head.find(mime), std::string::npos) << head;
    EXPECT_NE(head.find("Subject: Re: =?iso-8859-1?Q?F=FCr_dich?=\n"), std::string::npos) << head;
    EXPECT_EQ(body, "Zur\xC3\xBC" "ck am Montag: F\xC3\xBCr dich\n");

    // A text writing its own Subject: the subject leaves as encoded words.
    std::string ownHead = react("b@x.test", "+Subject: Weg: ^S\n\nGr\xC3\xBC\xC3\x9F" "e\n").first;
    EXPECT_NE(ownHead.find(mime), std::string::npos) << ownHead;
    EXPECT_NE(ownHead.find("Subject: =?utf-8?Q?"), std::string::npos) << ownHead;
    for (unsigned char c : ownHead) EXPECT_LT(c, 128) << ownHead;

    // ASCII texts, and texts naming their own type, get no fields added.
    std::string plainHead = react("c@x.test", "Away.").first;
    EXPECT_EQ(plainHead.find("MIME-Version"), std::string::npos) << plainHead;
    std::string typedHead =
        react("d@x.test", "+Subject: x\nContent-Type: text/plain; charset=utf-8\n\nGr\xC3\xBC\xC3\x9F" "e\n").first;
    EXPECT_EQ(typedHead.find("MIME-Version"), std::string::npos) << typedHead;
}

}  // namespace
