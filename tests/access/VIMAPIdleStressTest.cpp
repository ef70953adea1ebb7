// Idling IMAP sessions woken by what other threads do to their mailbox: several clients idle on
// one real mailbox while a delivery thread appends and another session stores flags, then
// expunges; every idler sees every arrival and every removal and ends its IDLE cleanly. Its
// worth is under ThreadSanitizer: change notices cross threads under the mailbox's lock.

// system
#include <mutex>
#include <thread>

// tests
#include "tests/access/IMAPModuleTestSupport.h"

namespace {

using namespace imaptest;

class IdleStress : public IMAPModuleTest {
protected:
    void SetUp() override
    {
        MailboxTest::SetUp();
        start("mdir");
    }
    TestOwner& owner() override { return mailboxOwner; }
    TestOwner mailboxOwner;
};

TEST_F(IdleStress, IdlersSeeEveryArrivalAndRemoval)
{
    ZBAutoreleasePool pool;
    constexpr int idlers = 6, messages = 30;
    std::vector<int> fds;
    for (int i = 0; i < idlers; i++) {
        int fd = session();
        sendAll(fd, "c IDLE\r\n");
        ASSERT_NE(readUntil(fd, "+ idling\r\n").find("+ idling"), std::string::npos);
        fds.push_back(fd);
    }
    int changer = session();
    std::mutex failed;
    std::vector<std::string> failures;
    auto expect = [&](int fd, const std::string& wanted, std::string& seen) {
        seen = readUntil(fd, wanted, seen);
        if (seen.find(wanted) == std::string::npos) {
            std::lock_guard<std::mutex> hold(failed);
            failures.push_back("missing '" + wanted + "' in: " + seen);
        }
    };
    std::vector<std::string> seen(idlers);
    {
        // Deliveries from one thread, flag changes from another session, readers on all idlers.
        std::thread delivery([&] {
            ZBAutoreleasePool pool;
            for (int i = 0; i < messages; i++) append(mailbox.get(), "Subject: " + std::to_string(i) + "\n\nbody\n");
        });
        std::thread flagger([&] {
            std::string got;
            for (int i = 0; i < 20; i++) {
                sendAll(changer, "s" + std::to_string(i) + " STORE 1:* " + (i % 2 ? "-" : "+") +
                                     "FLAGS (\\Flagged)\r\n");
                got = readUntil(changer, "s" + std::to_string(i) + " ");
            }
        });
        std::vector<std::thread> readers;
        for (int i = 0; i < idlers; i++)
            readers.emplace_back([&, i] { expect(fds[size_t(i)], "* " + std::to_string(messages) + " EXISTS\r\n", seen[size_t(i)]); });
        delivery.join();
        flagger.join();
        for (std::thread& t : readers) t.join();
    }
    // Removals by the changer reach every idler, highest first, down to message 1.
    sendAll(changer, "x NOOP\r\n");
    readUntil(changer, "x OK");
    sendAll(changer, "y STORE 1:10 +FLAGS.SILENT (\\Deleted)\r\nz EXPUNGE\r\n");
    std::string got = readUntil(changer, "z OK");
    EXPECT_NE(got.find("* 1 EXPUNGE"), std::string::npos) << got;
    std::vector<std::thread> readers;
    for (int i = 0; i < idlers; i++)
        readers.emplace_back([&, i] {
            std::string& s = seen[size_t(i)];
            expect(fds[size_t(i)], "* 1 EXPUNGE\r\n", s);
            sendAll(fds[size_t(i)], "DONE\r\n");
            expect(fds[size_t(i)], "c OK completed\r\n", s);
            size_t first = s.find(" EXPUNGE");
            if (first == std::string::npos || s.compare(first - 4, 4, "* 10") != 0) {
                std::lock_guard<std::mutex> hold(failed);
                failures.push_back("the highest removal is not first: " + s);
            }
        });
    for (std::thread& t : readers) t.join();
    for (const std::string& failure : failures) ADD_FAILURE() << failure;
    for (int fd : fds) ::close(fd);
    ::close(changer);
}

}  // namespace
