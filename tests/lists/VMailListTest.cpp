// One list on a running subsystem: a subscription table (Subscribe policy, Confirmation, the
// address's mode, operation and confirmation text against the result, the line and the mail
// sent), the rate limit of confirmation requests, archive trimming and swapping and the list
// cleanup with a test clock, and the owner test.

// system
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

// foundation
#include "foundation/ZTReadableSource.h"
#include "foundation/ZTString.h"

// lists
#include "lists/VSubscriberLine.h"

// this folder
#include "ListRig.h"

// tests
#include "tests/TestZone.h"

namespace {

using listtest::ListRig;
using listtest::Sent;

// Runs one mailing list through its own calls and checks the traces they leave: the answer text,
// the tab-separated line in the subscribers file, the mail that reached the address and the
// messages in the archive mailboxes. Lines are built with a chosen mode, ID and dates, then read
// back by field number. Tests that depend on dates set the test clock first, date their lines or
// messages relative to it, and then run the cleanup by hand. Mail is collected after the calls
// that cause it, so a message too many shows up as well as a missing one.
constexpr const char* storedID = "1234567890";

// Fields are numbered from 0: address, mode, ID, subscription time, a counter left at zero, bounce
// count, time of the last bounce and name. The tests rely on 1 for the mode and 2 for the ID. With
// the defaults the line has no bounces and carries the ID that the confirmation texts below are
// written against.
std::string line(const std::string& address, const char* mode, const char* id = storedID,
                 unsigned int since = 86400, int bounces = 0, unsigned int lastBounce = 0)
{
    return address + "\t" + mode + "\t" + id + "\t" + SubscriberTimeString(since) + "\t0000000\t" +
           SubscriberNumberString(bounces) + "\t" + SubscriberTimeString(lastBounce) + "\tName\n";
}

// Skips n tabs and returns the text up to the next one, or up to the end for the last field. An
// empty text, which lineOf gives for an address without a line, yields an empty field, so a
// comparison with a mode fails instead of throwing.
std::string field(const std::string& text, int n)
{
    size_t start = 0;
    for (int i = 0; i < n && start != std::string::npos; i++) start = text.find('\t', start) + 1;
    return text.substr(start, text.find('\t', start) - start);
}

// Puts a newline before the text so that a header on the very first line matches too. That shifts
// positions by one, hence the -1: for "Subject: hi" the key is 10 characters long and found at 0,
// so the value starts at 9, the "h". The match is case-sensitive, and a folded header gives its
// first line only.
std::string header(const std::string& text, const char* name)
{
    std::string key = std::string("\n") + name + ": ";
    size_t at = ("\n" + text).find(key);
    if (at == std::string::npos) return "<none>";
    size_t start = at + key.size() - 1;
    return text.substr(start, text.find('\n', start) - start);
}

using VListRigTest = ListRig;

// Each row has an address of its own, so the rows share no subscriber line and no confirmation
// limit. What they do share is the list and its options.
TEST_F(VListRigTest, SubscriptionTable)
{
    const char* pre = VMailList::PreConfirmedString;
    const std::string right = "Re: Confirmation Request (1234567890)";
    const std::string wrong = "Re: Confirmation Request (1234567891)";
    // The ID stands here twice, once after a letter and once followed by a further digit. Neither
    // may confirm: the ID has to be a word of its own.
    const std::string inWord = "x1234567890 12345678901";
    std::string guesses;
    while (guesses.size() < 254) guesses += "1234567890";
    // 26 copies make 260 characters, cut to 254. Each whole copy of the ID in it touches another
    // digit, so a long run of digits that happens to contain the ID does not confirm either.
    guesses.resize(254);
    struct Row {
        const char* options;
        const char* mode;  // the line before, or null for none
        const char* operation;
        const char* confirmation;
        bool privileged;
        const char* answer;   // error or result text
        const char* after;    // the mode field after, or null for no line
        const char* subject;  // the message sent, or null for none
    };
    const char* sent = "confirmation request has been sent to your address";
    const char* request = "Confirmation Request (1234567890)";
    // The order matters, because options stay in force until a later row changes them: "{}" means
    // as before. Row 18, for example, is refused only because row 17 set Subscribe to nobody. A
    // row inserted in between with other options changes what the rows after it expect.
    const Row rows[] = {
        {"{Subscribe = anybody; Confirmation = YES;}", "s___", "subscribe", right.c_str(), false,
         "subscribed in the feed mode", "f___", "Welcome!"},
        {"{}", "s___", "subscribe", wrong.c_str(), false, sent, "s___", request},
        {"{}", "s___", "subscribe", inWord.c_str(), false, sent, "s___", request},
        {"{}", "s___", "subscribe", guesses.c_str(), false, sent, "s___", request},
        {"{}", "s___", "subscribe", nullptr, false, sent, "s___", request},
        {"{}", "f___", "unsubscribe", nullptr, false, sent, "f___", request},
        {"{}", "f___", "unsubscribe", right.c_str(), false, "you have been unsubscribed", "u___", "Good Bye!"},
        {"{}", "f___", "digest", right.c_str(), false, "mode changed to digest", "d___", nullptr},
        {"{}", "d___", "subscribe", right.c_str(), false, "subscription confirmed", "d___", nullptr},
        {"{}", "f___", "subscribe", pre, false, "subscription confirmed", "f___", nullptr},
        {"{}", "u___", "subscribe", right.c_str(), false, "subscribed in the feed mode", "f___", "Welcome!"},
        {"{}", "b___", "subscribe", right.c_str(), false, "you have been banned on this mailing list", "b___", nullptr},
        {"{}", "b___", "confirm", nullptr, false, sent, "b___", request},
        {"{}", "b___", "feed", pre, true, "mode changed to feed", "f___", nullptr},
        {"{}", "f___", "banned", pre, true, "mode changed to banned", "b___", nullptr},
        {"{}", nullptr, "unsubscribe", nullptr, false, "you have not been subscribed", nullptr, nullptr},
        {"{}", nullptr, "confirm", nullptr, false, "you have not been subscribed", nullptr, nullptr},
        {"{Subscribe = nobody;}", nullptr, "subscribe", nullptr, false,
         "only the list owner can send subscription requests to this list", nullptr, nullptr},
        {"{}", "f___", "digest", right.c_str(), false,
         "only the list owner can send subscription requests to this list", "f___", nullptr},
        {"{}", "s___", "subscribe", pre, true, "subscribed in the feed mode", "f___", "Welcome!"},
        {"{Subscribe = moderated;}", nullptr, "subscribe", nullptr, false,
         "your request has been queued for approval", nullptr, nullptr},
        {"{Subscribe = \"locals only\";}", nullptr, "subscribe", nullptr, false,
         "only accounts on this server can subscribe to this list", nullptr, nullptr},
        {"{Subscribe = anybody; Confirmation = NO;}", "s___", "subscribe", nullptr, false,
         "subscribed in the feed mode", "f___", "Welcome!"},
        {"{Store = NO;}", "f___", "digest", nullptr, false,
         "This mailing list distributes messages in the feed mode only", "f___", nullptr},
        {"{Store = NO;}", "f___", "banned", pre, true, "mode changed to banned", "b___", nullptr},
        {"{}", "f___", "null", nullptr, false, "mode changed to null", "n___", nullptr},
        {"{Store = YES; Confirmation = YES;}", "s___", "subscribe", "Re: 12345", false, sent, "s___",
         "Confirmation Request"},
    };
    // Holds only the addresses that are due a message, so that whatever else arrives can be told
    // apart at the end.
    std::map<std::string, std::string> expectedMail;
    std::string fixture;
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; i++) {
        // The last row alone has a five-digit ID. Its confirmation text quotes that ID exactly and
        // still does not confirm, and the request sent in return has a subject without any ID: one
        // this short counts as none.
        const char* id = i + 1 == sizeof rows / sizeof rows[0] ? "12345" : storedID;
        if (rows[i].mode != nullptr) fixture += line("row" + std::to_string(i) + "@x.far", rows[i].mode, id);
    }
    // All lines are written once, before the first call. Rows without a mode get no line, which is
    // how the cases of an unknown address are made.
    writeLines(fixture);
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; i++) {
        const Row& row = rows[i];
        SCOPED_TRACE("row " + std::to_string(i));
        std::string address = "row" + std::to_string(i) + "@x.far";
        setOptions(row.options);
        VLockedList list = team();
        const char* operation = nullptr;
        // Passes the list's own operation pointer, not the row's text. A name found neither here
        // nor below would leave a null operation, which is a valid call with another meaning: the
        // confirmation limit test uses it to confirm by ID alone.
        for (int k = 0; VMailList::allOperations[k] != nullptr; k++)
            if (std::strcmp(VMailList::allOperations[k], row.operation) == 0) operation = VMailList::allOperations[k];
        if (std::strcmp(row.operation, "confirm") == 0) operation = VMailList::confirmOperation;
        VReportText result;
        ZTError error = list->subscribe(address.c_str(), "Row", true, row.privileged, operation, row.confirmation, &result);
        // A refusal comes back as an error and an accepted request as a result text. The table
        // doesn't say which, so the error is taken first and a call that gives neither shows as an
        // empty answer.
        std::string answer = error != nullptr ? error->cString() : result ? result->cString() : "";
        EXPECT_EQ(answer, row.answer);
        std::string after = lineOf(address);
        if (row.after == nullptr) EXPECT_EQ(after, "");
        else EXPECT_EQ(field(after, 1), row.after);
        if (row.subject != nullptr) expectedMail[address] = row.subject;
    }
    auto mail = delivered();
    for (auto& [address, subject] : expectedMail) {
        SCOPED_TRACE(address);
        ASSERT_EQ(mail[address].size(), 1u);
        const Sent& message = mail[address][0];
        // The empty return path keeps a failed delivery of these messages from producing a report,
        // and the Auto-Submitted header tells automatic responders not to answer them.
        EXPECT_EQ(message.returnPath, "<>");
        EXPECT_EQ(header(message.text, "Subject"), subject);
        EXPECT_EQ(header(message.text, "Auto-Submitted"), "auto-generated");
        // Checked addresses are taken out, so what remains is mail that no row expected, such as a
        // message for a refused request. The name of the first leftover is read only when the
        // check fails, when the map is known not to be empty.
        mail.erase(address);
    }
    EXPECT_TRUE(mail.empty()) << mail.begin()->first;
}

// Of 150 requests two bring mail. The first subscribe sends; digest shares the limit of subscribe,
// so even its first request is held; the first unsubscribe sends, having a limit of its own.
TEST_F(VListRigTest, AFreshAddressGetsOneConfirmationRequestPerIntervalAndKind)
{
    // Joining (and mode changes) and leaving have a limit each: a new subscriber who changes
    // their mind at once still hears back, and fifty forged requests of each kind bring one.
    for (const char* operation : {VMailList::subscribeOperation, VMailList::digestOperation,
                                  VMailList::unsubscribeOperation}) {
        for (int i = 0; i < 50; i++) {
            VLockedList list = team();
            VReportText result;
            // A held request is not an error: the call returns null as for one that was sent, and
            // only the result text tells them apart.
            ASSERT_EQ(list->subscribe("victim@x.far", nullptr, true, false, operation, nullptr, &result), nullptr);
            // Only a request that went says so; the held ones say that the earlier one stands.
            const bool sends = i == 0 && operation != VMailList::digestOperation;
            EXPECT_STREQ(result->cString(), sends ? "confirmation request has been sent to your address"
                                                  : "a confirmation request was sent to your address less than "
                                                    "an hour ago: it is not sent again yet")
                << operation << " " << i;
        }
    }
    auto mail = delivered();
    ASSERT_EQ(mail["victim@x.far"].size(), 2u);
    // The ID was made by the list when it stored the line, so it is read back from there. Both
    // messages must carry the same one: a later request does not replace the ID already mailed.
    std::string id = field(lineOf("victim@x.far"), 2);
    std::vector<std::string> from;
    for (const auto& message : mail["victim@x.far"]) {
        EXPECT_EQ(header(message.text, "Subject"), "Confirmation Request (" + id + ")");
        from.push_back(header(message.text, "From"));
    }
    // Sorted because the two messages may arrive in either order.
    std::sort(from.begin(), from.end());
    EXPECT_EQ(from, (std::vector<std::string>{"team-subscribe@main.test (team administration)",
                                              "team-unsubscribe@main.test (team administration)"}));
    EXPECT_EQ(field(lineOf("victim@x.far"), 1), "s___");
    // The ID in the request confirms, and wrong ones never do.
    VLockedList list = team();
    // No operation is named here; the ID within the reply text is enough to turn the waiting s___
    // line into f___.
    ASSERT_EQ(list->subscribe("victim@x.far", nullptr, false, false, nullptr, ("Re: (" + id + ")").c_str(), nullptr), nullptr);
    EXPECT_EQ(field(lineOf("victim@x.far"), 1), "f___");
    // The same ID serves as the subscriber's password, and a match returns the name of the mode.
    // An empty, a short or a null password gives null; the cast on nullptr is needed for the
    // braced list to have one element type.
    EXPECT_STREQ(list->checkSubscriberPassword("victim@x.far", id.c_str()), "feed");
    for (const char* password : {static_cast<const char*>(""), "123", static_cast<const char*>(nullptr)}) EXPECT_EQ(list->checkSubscriberPassword("victim@x.far", password), nullptr);
}

TEST_F(VListRigTest, AnImportStoresItsLinesBeforeItsMessagesGo)
{
    // With no store the list takes the feed mode but refuses digest, which the second import below
    // uses to get a bad line in the middle.
    setOptions("{Subscribe = anybody; Confirmation = YES; Store = NO;}");
    std::string text;
    for (int i = 0; i < 200; i++) text += "m" + std::to_string(i) + "@x.far\tfeed\n";
    int badLine = 0;
    {
        VLockedList list = team();
        ASSERT_EQ(list->importFile(text.c_str(), unsigned(text.size()), "ask confirmation", &badLine), nullptr);
    }
    // -1 means that no line was refused. Otherwise it is the index of the refused line counted
    // from 0, so the 2 expected below is the third line, w3.
    EXPECT_EQ(badLine, -1);
    auto mail = delivered();
    ASSERT_EQ(mail.size(), 200u);
    // Steps of 37 sample six of the 200 addresses, 0 to 185, spread over the whole import.
    for (int i = 0; i < 200; i += 37) {
        const std::string address = "m" + std::to_string(i) + "@x.far";
        ASSERT_EQ(mail[address].size(), 1u) << address;
        // The ID the request carries is the one in the file, so the reply confirms.
        EXPECT_EQ(header(mail[address][0].text, "Subject"), "Confirmation Request (" + field(lineOf(address), 2) + ")");
        EXPECT_EQ(field(lineOf(address), 1), "s___");
    }

    // A line the list refuses (no digests without a store) stops the import there: the lines
    // before it are stored and welcomed, and the page names the line.
    text = "w1@x.far\tfeed\nw2@x.far\tfeed\nw3@x.far\tdigest\nw4@x.far\tfeed\n";
    {
        VLockedList list = team();
        // Unlike "ask confirmation", this choice stores the lines as subscribed at once, although
        // Confirmation is still YES.
        EXPECT_NE(list->importFile(text.c_str(), unsigned(text.size()), "send Welcome", &badLine), nullptr);
    }
    EXPECT_EQ(badLine, 2);
    mail = delivered();
    for (const char* address : {"w1@x.far", "w2@x.far"}) {
        EXPECT_EQ(field(lineOf(address), 1), "f___") << address;
        ASSERT_EQ(mail[address].size(), 1u) << address;
        EXPECT_EQ(header(mail[address][0].text, "Subject"), "Welcome!");
    }
    // w3 is the refused line and leaves nothing behind. w4 would be valid, but the import has
    // stopped before it.
    EXPECT_EQ(lineOf("w3@x.far"), "");
    EXPECT_EQ(lineOf("w4@x.far"), "");
    EXPECT_EQ(mail.count("w3@x.far"), 0u);
}

TEST_F(VListRigTest, CleanupRemovesStaleLinesAndWarnsOrDropsBouncers)
{
    const unsigned int now = 1798372800;  // 27-12-2026 00:00:00
    const unsigned int hour = 3600, day = 86400;
    useTestClock(now);
    setOptions("{TillConfirmed = YES; UnsubBouncedPeriod = 7d;}");
    // The dates lie on both sides of each limit. Unconfirmed lines stay at 47 hours and go at 49.
    // Unsubscribed ones are judged by their last bounce, not by their equally old subscription: 4
    // days stays, 6 days goes. Of the subscribers with 2 bounces, the one a day old is warned, and
    // the one 8 days old is past the 7d period and is unsubscribed.
    writeLines(line("young@x.far", "s___", storedID, now - 47 * hour) +
               line("old@x.far", "s___", storedID, now - 49 * hour) +
               line("left@x.far", "u___", storedID, now - 10 * day, 0, now - 6 * day) +
               line("recent@x.far", "u___", storedID, now - 10 * day, 0, now - 4 * day) +
               line("bouncing@x.far", "f___", storedID, now - 10 * day, 2, now - day) +
               line("gone@x.far", "f___", storedID, now - 10 * day, 2, now - 8 * day) +
               line("fine@x.far", "d___", storedID, now - 10 * day) + "garbage line\n");
    {
        VLockedList list = team();
        list->cleanupList();
        EXPECT_EQ(list->getInfo().lastCleanup, now);
    }
    std::string text = readLines();
    // The line that cannot be parsed has to survive as well: the cleanup rewrites the file without
    // dropping what it doesn't understand.
    for (const char* kept : {"young@", "recent@", "bouncing@", "fine@", "garbage"})
        EXPECT_NE(text.find(kept), std::string::npos) << kept;
    for (const char* removed : {"old@", "left@"}) EXPECT_EQ(text.find(removed), std::string::npos) << removed;
    EXPECT_EQ(field(lineOf("gone@x.far"), 1), "u___");
    EXPECT_EQ(field(lineOf("bouncing@x.far"), 1), "f___");
    auto mail = delivered();
    ASSERT_EQ(mail["bouncing@x.far"].size(), 1u);
    EXPECT_EQ(header(mail["bouncing@x.far"][0].text, "Subject"), "WARNING! (1234567890)");
    // Unsubscribing for bounces here sends no message to the address, unlike the warning.
    EXPECT_EQ(mail.count("gone@x.far"), 0u);
}

// A step of the wall clock is no time passing: a day ahead neither makes the cleanup due nor
// the list idle.
TEST_F(VListRigTest, AStepAheadNeitherCleansNorClosesTheList)
{
    const unsigned int now = 1798372800, day = 86400;
    useTestClock(now, true);
    for (int i = 0; i < 4; i++) VMailList::digestAndCleanupLists();  // takes in the step to now
    // At 30 hours the line is young enough to stay. If the step of a day counted as time passed it
    // would be 54 hours old, beyond the 49 at which the previous test sees such a line removed.
    writeLines(line("pending@x.far", "s___", storedID, now - 30 * 3600));
    {
        // Run now, so that the last cleanup is dated at the clock's present time, and the mailbox
        // is opened so that the list has an account that could be closed as idle.
        VLockedList list = team();
        list->cleanupList();
        ASSERT_EQ(list->openMainMailbox(true), nullptr);
    }
    listtest::testNow = now + day;
    (void)ZTNonExactTimeTick();
    VMailList::digestAndCleanupLists();
    EXPECT_NE(lineOf("pending@x.far"), "");
    // An owner account still at hand shows that the list was not closed.
    EXPECT_NE(team()->ownerAccount(), nullptr);
}

// Fills, counts and cleans the archive through a fresh list handle each time, so a test can change
// the options or the clock between the steps.
class ArchiveTest : public ListRig {
protected:
    // Appends messages to the archive dated days apart from first.
    void archive(int count, unsigned int first, unsigned int step, int bodyBytes = 100)
    {
        // The step is in seconds: 5 messages from five days ago with a step of 86400 end one day
        // ago. A failed assertion leaves only this helper, and the test goes on to its own checks.
        VLockedList list = team();
        ASSERT_EQ(list->openMainMailbox(false), nullptr);
        for (int i = 0; i < count; i++) {
            std::string text = "Subject: posting " + std::to_string(i) + "\n\n" + std::string(size_t(bodyBytes), 'x') + "\n";
            ZTReadableMemory source(text.data(), unsigned(text.size()), "\n");
            VMailboxMessageID uid;
            ASSERT_EQ(list->archiveMailbox()->appendMessage(&source, "a@x.far", nullptr, EmptyMessageFlags,
                                                            first + unsigned(i) * step, &uid), nullptr);
        }
    }
    // Returns -1 when the mailbox cannot be opened, so that an absent mailbox differs from an
    // empty one, which gives 0. Names are those within the owner's account, and the view is
    // released before its mailbox is closed.
    int archived(const char* name)
    {
        VLockedList list = team();
        EXPECT_EQ(list->openAccount(), nullptr);
        ZTError error = nullptr;
        VMailbox* box = list->ownerAccount()->localAccount()->openAccountMailbox(name, error);
        if (box == nullptr) return -1;
        mailboxView* view = box->createView(false);
        int count = int(view->entries.size());
        box->releaseView(view);
        box->close();
        return count;
    }
    void runCleanup()
    {
        VLockedList list = team();
        list->cleanupArchive();
    }
};

TEST_F(ArchiveTest, TrimmingKeepsTheNewestWithinCountAndSize)
{
    const unsigned int now = 1798372800;
    useTestClock(now);
    archive(5, now - 5 * 86400, 86400);
    setOptions("{ArchiveMessageLimit = 3; ArchiveSizeLimit = unlimited;}");
    runCleanup();
    EXPECT_EQ(archived("team"), 3);
    uint64_t size = 0;
    {
        VLockedList list = team();
        ASSERT_EQ(list->openMainMailbox(true), nullptr);
        // Any entry would do: subjects and bodies are equally long, so the messages have one size
        // and the limit below can be computed from it.
        size = list->archiveMailbox()->getMessageNativeSize(list->archiveView()->entries[0].uid);
    }
    ASSERT_GT(size, 100u);
    // Two messages stay below two and a half messages' bytes, three would reach it.
    setOptions(("{ArchiveMessageLimit = 1000; ArchiveSizeLimit = " + std::to_string(size * 5 / 2) + ";}").c_str());
    runCleanup();
    EXPECT_EQ(archived("team"), 2);
    // Zero is a real limit, not a way to say unlimited: the archive is emptied, while its mailbox
    // stays.
    setOptions("{ArchiveSizeLimit = 0;}");
    runCleanup();
    EXPECT_EQ(archived("team"), 0);
}

TEST_F(ArchiveTest, MonthlySwapMovesTheArchiveToItsDatedNameEvenWhenTaken)
{
    const unsigned int december = 1798372800;  // 27-12-2026
    useTestClock(december);
    setOptions("{ArchiveSwapPeriod = 1;}");
    // The three messages are a minute apart on 26 December, which gives the dated name expected
    // below.
    archive(3, december - 86400, 60);
    runCleanup();
    EXPECT_EQ(archived("team"), 3);  // the month of the oldest has not ended
    useTestClock(december + 31 * 86400);
    {
        VLockedList list = team();
        ASSERT_EQ(list->openAccount(), nullptr);
        // Takes the dated name in advance. The swap must leave this mailbox alone, still empty,
        // and add "-1" to the name it uses.
        ASSERT_EQ(list->ownerAccount()->localAccount()->createAccountMailbox("team/2026-12-26"), nullptr);
    }
    runCleanup();
    EXPECT_EQ(archived("team"), 0);
    EXPECT_EQ(archived("team/2026-12-26"), 0);
    EXPECT_EQ(archived("team/2026-12-26-1"), 3);
    EXPECT_EQ(archived("team/reports"), 0);
    VLockedList list = team();
    EXPECT_EQ(list->getInfo().lastDigestMessage, 0);
}

// Months end, and swapped archives are named, on the local calendar.
TEST_F(ArchiveTest, MonthlySwapFollowsTheLocalCalendar)
{
    setOptions("{ArchiveSwapPeriod = 1;}");
    {
        // The zone lasts for this block only, so the second half starts with its own. A calendar
        // in GMT would already see January as over at the first clock setting and swap too early.
        LocalZone zone("America/New_York");
        useTestClock(1801443600);  // 31 Jan 2027 20:00 -0500, already 1 February in GMT
        archive(2, 1801407600, 60);  // 31 Jan 2027 10:00 -0500
        runCleanup();
        EXPECT_EQ(archived("team"), 2);
        useTestClock(1801459800);  // 1 Feb 2027 00:30 -0500
        runCleanup();
        EXPECT_EQ(archived("team"), 0);
        EXPECT_EQ(archived("team/2027-01-31"), 2);
    }
    LocalZone zone("Asia/Kolkata");
    useTestClock(1801431000);
    // The earlier swap has emptied the archive, so this message alone decides the name.
    archive(1, 1801431000, 60);  // 1 Feb 2027 03:00 +0530, still 31 January in GMT
    useTestClock(1803882600);    // 1 Mar 2027 12:00 +0530
    runCleanup();
    EXPECT_EQ(archived("team/2027-02-01"), 1);
    // Were the name taken from the GMT date, it would be 2027-01-31, which the first half has
    // used, and the archive would have landed here with "-1".
    EXPECT_EQ(archived("team/2027-01-31-1"), -1);
}

TEST_F(VListRigTest, ListsFollowTheirOwnerAndLeaveWithIt)
{
    VDomainLocal* domain = mainDomain();
    ASSERT_EQ(domain->renameAccount("owner", "boss"), nullptr);
    {
        VLockedList list = team();
        ASSERT_TRUE(list);
        // The list names its owner by account, so the rename has to reach it, and its mailbox must
        // open under the new name.
        EXPECT_STREQ(list->getOwnerName(), "boss");
        EXPECT_EQ(list->openMainMailbox(true), nullptr);
    }
    ZTError error = nullptr;
    ZBRef<ZTDictionary> owned = ZBRef<ZTDictionary>::adopt(domain->getAccountLists("boss", error));
    EXPECT_EQ(owned->count(), 1u);
    // A list's name is taken for other objects as well, whatever its case. The check compares
    // addresses, so it must be this very error object.
    EXPECT_EQ(domain->checkNewObjectName("TEAM", VDomain::unlockContent), &VDomain::MailListExistsError);
    ASSERT_EQ(domain->removeAccount("boss"), nullptr);
    // An empty handle means the domain no longer knows the list. The settings file is checked too,
    // since a file left behind would outlast the removal.
    EXPECT_FALSE(team());
    EXPECT_FALSE(std::filesystem::exists(base + "/Accounts/LISTS/team.settings"));
}

}  // namespace
