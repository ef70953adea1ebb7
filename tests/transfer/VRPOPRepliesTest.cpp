// The POP3 client's reply readers against tables of replies: the status indicator, the APOP
// time stamp (only within the line), STAT counts and sizes at and past their limits, and UIDL
// listing lines with identifiers at and past RFC 1939's 70 characters.

// system
#include <gtest/gtest.h>

#include <string>

// transfer
#include "transfer/VRPOPReplies.h"

namespace {

using RPOPReplies::ListingLine;

TEST(RPOPReplies, StatusIndicator)
{
    unsigned int after = 0;
    EXPECT_TRUE(RPOPReplies::isPositive("+OK", 3, &after));
    EXPECT_EQ(after, 3u);
    EXPECT_TRUE(RPOPReplies::isPositive("+ok ready", 9, &after));
    EXPECT_TRUE(RPOPReplies::isPositive("+OKAY", 5, &after));  // nothing is required after it
    EXPECT_FALSE(RPOPReplies::isPositive("-ERR no", 7, &after));
    EXPECT_FALSE(RPOPReplies::isPositive("+O", 2, &after));
    EXPECT_FALSE(RPOPReplies::isPositive("", 0, &after));
    // The length given bounds the look, not a terminator.
    EXPECT_FALSE(RPOPReplies::isPositive("+OK", 2, &after));
}

TEST(RPOPReplies, GreetingTimeStamp)
{
    struct Case {
        const char* text;
        unsigned int length;
        const char* stamp;
    } cases[] = {
        {" POP3 ready <1896.697170952@dbc.mtview.ca.us>", 0, "<1896.697170952@dbc.mtview.ca.us>"},
        {" Dovecot ready.", 0, ""},
        {" a > b <x", 0, ""},          // no ">" after the "<"
        {" <a> <b>", 0, "<a>"},        // the first pair
        {"<>", 0, ""},                 // fewer than three characters
        {" ready <abc>", 8, ""},       // the ">" lies past the line
        {" >x<y>", 0, "<y>"},
    };
    for (const Case& c : cases) {
        unsigned int length = c.length != 0 ? c.length : unsigned(std::string(c.text).size());
        EXPECT_EQ(RPOPReplies::greetingTimeStamp(c.text, length), c.stamp) << c.text;
    }
}

TEST(RPOPReplies, StatAnswer)
{
    struct Case {
        const char* text;
        bool ok;
        int count;
        unsigned long long size;
    } cases[] = {
        {" 2 320", true, 2, 320},
        {" 0 0", true, 0, 0},
        {" 2147483647 9007199254740992", true, 2147483647, 9007199254740992ULL},
        {" 2147483648 100", false, 0, 0},  // past a signed 32-bit count
        {" 1 9007199254740993", false, 0, 0},
        {" 3 4500 messages", true, 3, 4500},
        {" 3", false, 0, 0},
        {" 3x 4500", false, 0, 0},
        {" -1 20", false, 0, 0},
        {" 3 45oo", false, 0, 0},
        {"", false, 0, 0},
    };
    for (const Case& c : cases) {
        int count = -7;
        unsigned long long size = 7;
        bool ok = RPOPReplies::readStat(c.text, unsigned(std::string(c.text).size()), count, size);
        EXPECT_EQ(ok, c.ok) << c.text;
        if (ok) {
            EXPECT_EQ(count, c.count) << c.text;
            EXPECT_EQ(size, c.size) << c.text;
        } else {
            EXPECT_EQ(count, -7) << c.text;  // untouched
        }
    }
}

TEST(RPOPReplies, UIDLListingLines)
{
    std::string longest(RPOPReplies::maxUIDLength, 'u');
    std::string tooLong = longest + "u";
    struct Case {
        std::string line;
        ListingLine kind;
        int number;
        std::string uid;
    } cases[] = {
        {"1 whqtswO00WBw418f9t5JxYwZ", ListingLine::entry, 1, "whqtswO00WBw418f9t5JxYwZ"},
        {"12  abc  ", ListingLine::entry, 12, "abc"},
        {".", ListingLine::end, 0, ""},
        {"3 " + longest, ListingLine::entry, 3, longest},
        {"3 " + tooLong, ListingLine::bad, 0, ""},
        {"0 abc", ListingLine::bad, 0, ""},
        {"4", ListingLine::bad, 0, ""},
        {"4 ", ListingLine::bad, 0, ""},
        {"4 a b", ListingLine::bad, 0, ""},   // one identifier
        {"x abc", ListingLine::bad, 0, ""},
        {"2147483648 abc", ListingLine::bad, 0, ""},
        {"5 ab\x01", ListingLine::bad, 0, ""},
        {"5 \xc3\xa9t\xc3\xa9", ListingLine::bad, 0, ""},
        {"..", ListingLine::bad, 0, ""},
        {"", ListingLine::bad, 0, ""},
    };
    for (const Case& c : cases) {
        int number = -1;
        std::string uid = "unchanged";
        ListingLine kind = RPOPReplies::readUIDLLine(c.line.data(), unsigned(c.line.size()), number, uid);
        EXPECT_EQ(kind, c.kind) << c.line;
        if (kind == ListingLine::entry) {
            EXPECT_EQ(number, c.number) << c.line;
            EXPECT_EQ(uid, c.uid) << c.line;
        }
    }
}

}  // namespace
