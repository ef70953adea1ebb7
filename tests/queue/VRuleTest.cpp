// The rules engine without a queue: text, number, size, time and day comparisons, and rule
// sets (written as property lists) run against a message built in memory.

// system
#include <cstring>
#include <string>
#include <vector>

// googletest
#include <gtest/gtest.h>

// foundation
#include "foundation/ZBAutoreleasePool.h"
#include "foundation/ZBRef.h"
#include "foundation/ZTArray.h"
#include "foundation/ZTData.h"
#include "foundation/ZTString.h"

// accounts
#include "accounts/VMailbox.h"

// queue
#include "queue/VMessage.h"
#include "queue/VRule.h"

namespace {

// Checks VRule on two levels. The first tests call its comparison functions directly with text,
// sizes, times, days and header lines. The later ones parse whole rule sets from property lists
// and apply them to a message that the fixture builds in memory. There a rule set shows its effect
// in the returned result, in the flags and header lines handed to the processor, and in the log
// lines that RecordingRules keeps, which tell why a condition or action did nothing.
struct TextCase {
    const char* text;
    const char* op;
    const char* sample;
    bool expected;
};

TEST(VRuleTest, TextOperators)
{
    // The second item, "x", would match the tested text. The expected false shows that the
    // 120-character item before it ends the search and is not just passed over.
    static const std::string longList = std::string(120, 'x') + ",x";
    // Case does not count in the text or in the operator, and a pattern without a star must cover
    // the whole text, so "offer" is not "Special Offer". An empty list holds no item, not even an
    // empty one, which makes "not in" true for empty text. "contains" is no known operator and
    // gives false even for equal strings.
    const TextCase cases[] = {
        {"Special Offer", "is", "special*", true},
        {"Special Offer", "IS", "*offer", true},
        {"Special Offer", "is", "offer", false},
        {"Special Offer", "is not", "offer", true},
        {"Special Offer", "in", "*sale*,*offer*", true},
        {"Special Offer", "in", "*sale*, *offer*", false},  // blanks are not trimmed
        {"Special Offer", "in", "*sale*,*bargain*", false},
        {"Special Offer", "not in", "*sale*,*bargain*", true},
        {"", "not in", "", true},
        {"x", "in", longList.c_str(), false},  // a long pattern ends the test
        {"abc", "contains", "abc", false},
        {"", "is", "", true},
        {"", "is", "*", true},
    };
    for (const TextCase& c : cases)
        EXPECT_EQ(VRule::checkVText(c.text, unsigned(std::strlen(c.text)), c.op, c.sample), c.expected)
            << c.text << " " << c.op << " " << c.sample;
}

TEST(VRuleTest, EncodedHeaderTextMatchesAsWrittenAndAsRead)
{
    ZBAutoreleasePool pool;
    const char* subject = "=?iso-8859-1?Q?Rechnung_f=FCr_M=E4rz?=";
    // The field is compared both as written and decoded to UTF-8, where =FC becomes C3 BC. "is"
    // and "in" hold if either form matches; "is not" and "not in" hold only if neither does, so
    // "is not *für*" is false although the raw text lacks the word. A lone "=?" starts no encoded
    // word and is compared as it stands.
    const TextCase cases[] = {
        {subject, "is", "*f\xC3\xBCr M\xC3\xA4rz", true},
        {subject, "is", "=?iso-8859-1?Q?Rechnung*", true},
        {subject, "is not", "*f\xC3\xBCr*", false},
        {subject, "is not", "*Mai*", true},
        {subject, "in", "*Mai*,Rechnung*", true},
        {subject, "not in", "*Mai*,Rechnung*", false},
        {"=?utf-8?B?SsO8cmdlbg==?= Zeitung", "is", "J\xC3\xBCrgen Zeitung", true},
        {"plain =? text", "is", "plain =? text", true},
    };
    for (const TextCase& c : cases) {
        ZBRef<ZTString> op = ZBRef<ZTString>::adopt(new ZTString(c.op, ZTObject::plainObject));
        ZBRef<ZTString> sample = ZBRef<ZTString>::adopt(new ZTString(c.sample, ZTObject::plainObject));
        EXPECT_EQ(VRule::checkHeaderText(c.text, op.get(), sample.get()), c.expected) << c.text << " " << c.op << " " << c.sample;
    }
}

TEST(VRuleTest, NumbersSizesTimesAndDays)
{
    // K stands for 1024 and M for 1048576, in either case. Leading blanks and text after the
    // number are skipped, and null counts as 0.
    EXPECT_EQ(VRule::readSize("10K"), 10240u);
    EXPECT_EQ(VRule::readSize("2m"), 2097152u);
    EXPECT_EQ(VRule::readSize("unlimited"), 4294967295u);
    EXPECT_EQ(VRule::readSize(" 77 bytes"), 77u);
    EXPECT_EQ(VRule::readSize(nullptr), 0u);
    // Too large to scale: as large as a size goes, not what a wrapped product leaves.
    EXPECT_EQ(VRule::readSize("99999999999999999999K"), 4294967295u);
    // The number is 2^53 + 1. Times 2^20 it would wrap in 64 bits to 1048576, which looks like an
    // ordinary size, so the limit has to be applied before the product is trusted.
    EXPECT_EQ(VRule::readSize("9007199254740993M"), 4294967295u);
    // A negative size stops at 0, however large its digits.
    EXPECT_EQ(VRule::readSize("-99999999999999999999k"), 0u);
    // The pair fixes the border: 10K is 10240, and "greater than" leaves out the equal value.
    EXPECT_TRUE(VRule::checkSize(10241, "greater than", "10K"));
    EXPECT_FALSE(VRule::checkSize(10240, "greater than", "10K"));
    EXPECT_TRUE(VRule::checkSize(4294967295u, "is", "Unlimited"));
    EXPECT_FALSE(VRule::checkSize(5, "around", "5"));

    // In seconds these are 63060 and 19860, each one minute past a half hour: 5:30PM is 63000 and
    // 05:30 is 19800.
    const unsigned at1731 = 17 * 3600 + 31 * 60, at0531 = 5 * 3600 + 31 * 60;
    EXPECT_TRUE(VRule::checkTimeOfDayAt(at1731, "greater than", "5:30PM"));
    EXPECT_FALSE(VRule::checkTimeOfDayAt(at0531, "greater than", "5:30PM"));
    EXPECT_TRUE(VRule::checkTimeOfDayAt(at0531, "greater than", "5:30 PM"));  // blank: 05:30
    EXPECT_TRUE(VRule::checkTimeOfDayAt(15 * 60, "is", "12:15AM"));
    // The hour 24 is accepted, giving 86460, which lies past the end of an ordinary day.
    EXPECT_TRUE(VRule::checkTimeOfDayAt(86400 + 60, "is", "24:01"));
    // Second 0 is midnight, so this shows that a missing time is not read as 0.
    EXPECT_FALSE(VRule::checkTimeOfDayAt(0, "is", nullptr));
    unsigned seconds = 0;
    EXPECT_FALSE(VRule::readTimeOfDay("noon", seconds));

    // Days count from Sunday as 0 to Saturday as 6, and a rule may give the name or the digit.
    EXPECT_TRUE(VRule::checkDayOfWeekAt(0, "is", "Sun"));
    EXPECT_TRUE(VRule::checkDayOfWeekAt(0, "is", "0"));
    EXPECT_TRUE(VRule::checkDayOfWeekAt(6, "in", "Sat,Sun"));
    EXPECT_FALSE(VRule::checkDayOfWeekAt(3, "in", "Sat,Sun"));
    EXPECT_FALSE(VRule::checkDayOfWeekAt(3, "is", nullptr));
    EXPECT_FALSE(VRule::checkDayOfWeekAt(0, nullptr, "Sun"));
    EXPECT_FALSE(VRule::checkVText("a", 1, nullptr, "a"));
}

TEST(VRuleTest, HeaderLinesMatchWholeLinesUpToTheEmptyLine)
{
    ZBData lines("Subject: a\nx-spam-flag: yes\r\n\nX-Later: 1\n", 42);
    // Case is ignored and the carriage return at the line's end does not count. The pattern has to
    // cover the whole line, so the bare field name fails, and X-Later fails because it comes after
    // the empty line that ends the headers.
    EXPECT_TRUE(VRule::headerLinesMatch(&lines, "X-Spam-Flag: YES"));
    EXPECT_FALSE(VRule::headerLinesMatch(&lines, "X-Spam-Flag"));
    EXPECT_FALSE(VRule::headerLinesMatch(&lines, "X-Later: 1"));
    EXPECT_FALSE(VRule::headerLinesMatch(&lines, nullptr));
}

TEST(VRuleTest, HeaderLinesTypedInUTF8MatchEncodedWords)
{
    // Header lines are ASCII on the wire; a pattern typed with non-ASCII text means the words.
    const char text[] = "Subject: =?ISO-8859-1?Q?Gr=FC=DFe_aus_M=E4rz?=\n"
                        "From: =?UTF-8?B?w4RyZ2Vy?= <a@b.test>\nX-Raw: Gr\xc3\xbc\xc3\x9f\n\n";
    ZBData lines(text, unsigned(sizeof text - 1));
    // Some literals are split before an 'e' because it is a hex digit and would be read as part of
    // the escape \x9f. "Subject: Grüße" fails since the decoded line goes on after it, and X-Other
    // because the field name must match as well as the text.
    const struct {
        const char* pattern;
        bool expected;
    } cases[] = {
        {"Subject: *Gr\xc3\xbc\xc3\x9f" "e*", true},
        {"subject: gr\xc3\xbc\xc3\x9f" "e aus m\xc3\xa4rz", true},
        {"From: \xc3\x84rger <a@b.test>", true},
        {"Subject: =?ISO-8859-1?Q?Gr*", true},  // as written still matches
        {"X-Raw: Gr\xc3\xbc\xc3\x9f", true},
        {"Subject: Gr\xc3\xbc\xc3\x9f" "e", false},
        {"X-Other: *Gr\xc3\xbc\xc3\x9f" "e*", false},
    };
    for (const auto& c : cases) EXPECT_EQ(VRule::headerLinesMatch(&lines, c.pattern), c.expected) << c.pattern;
}

class RecordingRules : public VRule {
public:
    using VRule::VRule;
    // Keeps the level and the format string without filling in the arguments, so a text looked for
    // with logged has to come from the format itself.
    void logArgs(int level, const char* format, ZTLogArgs) override { lines.push_back(std::to_string(level) + " " + format); }
    bool logged(const std::string& text) const
    {
        for (const std::string& line : lines)
            if (line.find(text) != std::string::npos) return true;
        return false;
    }
    std::vector<std::string> lines;
};

struct RuleCase {
    const char* name;
    const char* rules;
    const char* expected;  // the result's text, "" for null
    const char* headers;   // the added header lines afterwards
};

class VRuleRunTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // With the 12000 given here, the row that asks for more than 10K, which is 10240, applies.
        message = new VMessage(VMessageID(30001), 12000);
        message->setReturnPath("<joe@example.org>");
        // Two From addresses, one that fits list-* and one that does not. That is why the "is" row
        // and the "is not" row for the same pattern both discard: one address that satisfies the
        // condition is enough.
        message->addInactiveAddress("list-news@example.org", "From", nullptr);
        message->addInactiveAddress("joe@example.org", "From", "Joe Bloggs");
        message->addInactiveAddress("ann@example.com", "To", nullptr);
    }
    void TearDown() override { message->release(); }

    // Runs the rule set (property-list text; the one starting "((1,low" sorted first) and returns the result's text ("" for null).
    std::string run(const char* text, RecordingRules& processor)
    {
        ZBAutoreleasePool pool;
        ZTError error = nullptr;
        const char* cursor = text;
        ZBRef<ZTArray> rules = ZBRef<ZTArray>::adopt(ZTArray::readFromCString(&cursor, error, ZTObject::plainObject));
        EXPECT_TRUE(rules) << text;
        // No row expects "?", so a rule set that does not parse cannot pass for one with an empty
        // result.
        if (!rules) return "?";
        // Sorts just the sets that start with "((1,low". The row starting "((1,lo," differs in the
        // seventh character and goes in unsorted, so it tests that applyRules itself keeps to the
        // priorities.
        if (std::strncmp(text, "((1,low", 7) == 0) VRule::sort(rules.get());
        VRule::Result result = processor.applyRules(rules.get());
        // The text is copied into the returned string before the rules and the pool are destroyed.
        return result != nullptr ? result->cString() : "";
    }

    VMessage* message = nullptr;
};

TEST_F(VRuleRunTest, RuleSetsTable)
{
    // Priority 0 switches a rule off, and an empty condition list always applies. A condition on
    // an absent field fails even with "is not", as Sender shows. The message has no routes, so
    // "Each Route" holds for want of a counterexample and "Any Route" fails. An unknown or
    // malformed condition keeps its rule from applying. An unknown action ends the whole run:
    // neither the Discard after it nor the next rule is carried out.
    const RuleCase cases[] = {
        {"empty set", "()", "", ""},
        {"priority 0 first", "((0,a,(),((Discard))))", "", ""},
        {"no conditions apply", "((5,a,(),((Discard))))", "discard", ""},
        {"sorted by priority", "((1,low,(),((\"Reject with\",low))),(9,high,(),((\"Reject with\",high))))", "high", ""},
        // Sets stored out of order (by hand, through the CLI) still run by priority.
        {"disabled rule written first", "((0,off,(),((Discard))),(5,on,(),((\"Reject with\",on))))", "on", ""},
        {"low rule written first", "((1,lo,(),((\"Reject with\",lo))),(9,hi,(),((\"Reject with\",hi))))", "hi", ""},
        {"reject without text", "((5,a,(),((\"Reject with\"))))", "message rejected by user", ""},
        {"stop keeps the next rule out", "((9,a,(),((\"Stop Processing\"))),(5,b,(),((Discard))))", "", ""},
        {"From is not list-*", "((5,a,((From,\"is not\",\"list-*\")),((Discard))))", "discard", ""},
        {"From is list-*", "((5,a,((From,is,\"list-*\")),((Discard))))", "discard", ""},
        {"Sender absent", "((5,a,((Sender,\"is not\",\"x\")),((Discard))))", "", ""},
        {"Each To or Cc", "((5,a,((\"Each To or Cc\",is,\"*@example.com\")),((Discard))))", "discard", ""},
        {"Any To or Cc false", "((5,a,((\"Any To or Cc\",is,\"*@example.net\")),((Discard))))", "", ""},
        {"From name", "((5,a,((\"'From' Name\",is,\"joe*\")),((Discard))))", "discard", ""},
        {"Return-Path without brackets", "((5,a,((Return-Path,is,\"joe@example.org\")),((Discard))))", "discard", ""},
        {"Any Route false locally", "((5,a,((\"Any Route\",is,\"*\")),((Discard))))", "", ""},
        {"Each Route true locally", "((5,a,((\"Each Route\",is,\"nobody\")),((Discard))))", "discard", ""},
        {"size", "((5,a,((\"Message Size\",\"greater than\",10K)),((Discard))))", "discard", ""},
        {"human generated", "((5,a,((\"Human Generated\",is)),((Discard))))", "discard", ""},
        {"bad date", "((5,a,((\"Current Date\",\"greater than\",tomorrow)),((Discard))))", "", ""},
        {"unknown condition", "((5,a,((Colour,is,red)),((Discard))))", "", ""},
        {"condition not an array", "((5,a,(x),((Discard))))", "", ""},
        {"rule not an array", "(x,(5,a,(),((Discard))))", "", ""},
        {"unknown action stops", "((9,a,(),((Dance),(Discard))),(5,b,(),((Discard))))", "", ""},
        {"add header then match it",
         "((9,a,(),((\"Add Header\",\"X-Tag: yes\"))),(5,b,((\"Header Field\",is,\"x-tag: YES\")),((Discard))))",
         "discard", "X-Tag: yes\n"},
        {"add header without colon", "((5,a,(),((\"Add Header\",\"X-Tag yes\"))))", "", ""},
        {"add header typed with empty lines", "((5,a,(),((\"Add Header\",\"X-Tag: yes\\r\\n\\r\\nX-Two: 2\\n\\n\"))))", "",
         "X-Tag: yes\nX-Two: 2\n"},
    };
    for (const RuleCase& c : cases) {
        // New headers, flags and processor for each row, since an added header line would
        // otherwise be seen by the rules of the next.
        ZBMutableData headers;
        messageFlags flags;
        RecordingRules processor(nullptr, nullptr, message, nullptr, &flags, &headers);
        EXPECT_EQ(run(c.rules, processor), c.expected) << c.name;
        // Read after the run, because Add Header writes into this buffer. Empty lines in the typed
        // text must not get through, as an empty line would end the message's headers: "X-Tag:
        // yes" and "X-Two: 2" come out as adjacent lines.
        EXPECT_EQ(std::string(headers.bytes(), headers.length()), c.headers) << c.name;
        // The empty result looks the same as a condition that was simply false; the log line tells
        // the two apart.
        if (std::strcmp(c.name, "bad date") == 0) {
            EXPECT_TRUE(processor.logged("incorrect date format")) << c.name;
        }
        if (std::strcmp(c.name, "unknown condition") == 0) {
            EXPECT_TRUE(processor.logged("unknown condition")) << c.name;
        }
    }
}

TEST_F(VRuleRunTest, BouncesAndMarks)
{
    // An empty return path marks a bounce. The same Human Generated rule discards in the table
    // above, where the path is joe's, and does nothing here.
    message->setReturnPath("<>");
    ZBMutableData headers;
    messageFlags flags(1u << flagSeen);
    RecordingRules processor(nullptr, nullptr, message, nullptr, &flags, &headers);
    EXPECT_EQ(run("((5,a,((\"Human Generated\",is)),((Discard))))", processor), "");
    // The unknown name is passed over and the rest still counts. The blank after a comma is
    // skipped, unlike in the lists of "in". Unread clears flagSeen, which was set at the start.
    EXPECT_EQ(run("((5,a,(),((Mark,\"Bogus,Answered, Unread\"))))", processor), "");
    EXPECT_TRUE(flags.get(flagAnswered));
    EXPECT_FALSE(flags.get(flagSeen));
    EXPECT_FALSE(flags.get(flagFlagged));
    // Runs on the flags the last rule left, so Read has to set flagSeen again.
    EXPECT_EQ(run("((5,a,(),((Mark,\"Read, Flagged\"))))", processor), "");
    EXPECT_TRUE(flags.get(flagSeen));
    EXPECT_TRUE(flags.get(flagFlagged));
    // A server-wide rule has no account and no address of a last login.
    EXPECT_EQ(run("((5,a,(),((FingerNotify))))", processor), "");
    // The empty result alone would not show that the action was reached; the log line does.
    EXPECT_TRUE(processor.logged("finger notification is not initiated: no IP address"));
}

}  // namespace
