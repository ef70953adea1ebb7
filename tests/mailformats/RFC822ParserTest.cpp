// Address parser: the reductions of every notation, list walking, limits, and a table of
// address lists whose expected values come from Python's email.utils where it follows RFC 822
// (fixtures/addresses.txt, made by fixtures/gen_addresses.py).

// system
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// mailformats
#include "mailformats/RFC822Parser.h"

namespace {

// Runs the address parser over tables of literal cases and a fixture, through two helpers. One
// makes a single call and packs the buffers, the unread text or the error offset into the struct
// below. The other calls the parser again from each returned position until it fails, then asks
// listIsOver whether that failure was just the end of the list. The later tests cover group
// labels, the fixed-size buffer writers, unquoting and token reading.
struct Parsed {
    bool ok;
    std::string local, domain, comment, rest;
    long errorAt;
};

// The error becomes an offset from the start of the text, so a table can name the offending byte.
// A failure that sets no error pointer gives -1, which no table row expects.
Parsed parse(const char* text, bool listMode = false)
{
    AddressBuffer local, domain, comment;
    const char* error = nullptr;
    const char* rest = ParseEmailAddress(text, &local, &domain, &comment, &error, listMode);
    if (rest == nullptr) return {false, "", "", "", "", error != nullptr ? long(error - text) : -1};
    return {true, local, domain, comment, rest, -1};
}

// True when only blanks, commas and empty groups ("name:;") are left.
bool listIsOver(const char* p)
{
    // Dropping blanks and commas first reduces "name : ;" to "name:;", so the test below needs to
    // know one spelling only.
    std::string rest;
    for (; *p != 0; ++p)
        if (*p != ' ' && *p != '\t' && *p != ',') rest += *p;
    if (rest.empty()) return true;
    // Everything from the first colon on must be exactly ":;". A group with a member, such as
    // "G:a@b;", leaves ":a@b;" and counts as unread text, as does a label holding address
    // punctuation.
    size_t colon = rest.find(':');
    return colon != std::string::npos && rest.substr(colon) == ":;" &&
           rest.find_first_of("<>@\"") == std::string::npos;
}

// Walks a list the way recipient lists are read; "FAIL" marks a stop at an error.
std::string walkList(const char* text)
{
    std::string out;
    const char* p = text;
    for (;;) {
        AddressBuffer local, domain;
        const char* error = nullptr;
        const char* next = ParseEmailAddress(p, &local, &domain, nullptr, &error, true);
        if (next == nullptr) {
            // The parser also fails on an empty remainder, so this is the normal way out of the
            // loop. After the last address of "a@x, b@y" p stands at the terminator, and nothing
            // is added to the output.
            if (listIsOver(p)) break;
            out += out.empty() ? "FAIL" : " | FAIL";
            break;
        }
        if (!out.empty()) out += " | ";
        out += local;
        if (domain[0] != 0) out += std::string("@") + domain;
        p = next;
        // List mode stops in front of the comma and leaves it in the returned text.
        if (*p == ',') ++p;
    }
    return out;
}

TEST(RFC822Parser, ReducesEveryNotation)
{
    // When several hosts are given, one becomes the domain and the others move into the local part
    // with '%': "a@b@c" splits at the last '@' into "a%b" and "c", while "a!b!user" takes its
    // first host as the domain and gives "user%b" and "a". Source routes are dropped. A quoted
    // local part keeps its quotes but a display name loses them, and separate comments are joined
    // without a blank, so "(x) a@b (y)" gives "xy".
    struct Case {
        const char *text, *local, *domain, *comment;
    } cases[] = {
        {"user@host", "user", "host", ""},
        {"John Doe <john@host>", "john", "host", "John Doe"},
        {"\"Doe, John\" <john@host>", "john", "host", "Doe, John"},
        {"john@host (John Doe)", "john", "host", "John Doe"},
        {"\"j d\"@host", "\"j d\"", "host", ""},
        {"user%h1@h2", "user%h1", "h2", ""},
        {"user%h1%h2", "user%h1", "h2", ""},
        {"a@b@c", "a%b", "c", ""},
        {"a!b!user", "user%b", "a", ""},
        {"a!user@d", "user%a", "d", ""},
        {"<@r1,@r2:user@d>", "user", "d", ""},
        {"<@machine.tld:mary@example.net>", "mary", "example.net", ""},
        {"[1.2.3.4]!user", "user", "[1.2.3.4]", ""},
        {"user@[1.2.3.4]", "user", "[1.2.3.4]", ""},
        {"user", "user", "", ""},
        {"John \"Q\" Public <a@b>", "a", "b", "JohnQ Public"},
        {"(x) a@b (y)", "a", "b", "xy"},
        {"a..b@c", "a..b", "c", ""},
        {"a.@c", "a.", "c", ""},
        {"user@host.", "user", "host", ""},
        {"user@host . example", "user", "host.example", ""},
        {"A <u@h> (c)", "u", "h", "Ac"},
        {"u\xc3\xa9@h\xc3\xa9", "u\xc3\xa9", "h\xc3\xa9", ""},
        // Comments between an address's own tokens are no name.
        {"<user-from (comment)@ (comment) domain.org>", "user-from", "domain.org", ""},
        {"Ann <a (x) . b @ (y) c (z) . d> (w)", "a.b", "c.d", "Annw"},
        {"john (x) @host (John)", "john", "host", "John"},
        {"<@r1 (x), @r2:user@d>", "user", "d", ""},
    };
    for (const Case& c : cases) {
        Parsed p = parse(c.text);
        // A failed parse leaves every field empty, so the test stops here instead of reporting
        // three more mismatches.
        ASSERT_TRUE(p.ok) << c.text;
        EXPECT_EQ(p.local, c.local) << c.text;
        EXPECT_EQ(p.domain, c.domain) << c.text;
        EXPECT_EQ(p.comment, c.comment) << c.text;
    }
}

TEST(RFC822Parser, FailsWhereTheErrorIs)
{
    // Offsets count bytes from 0. In "<a@b" the error is at 4, the terminator, where the missing
    // '>' shows. In "<@r user@d>" it is at 4 too, the 'u' that stands where a route needs ',' or
    // ':'.
    struct Case {
        const char* text;
        bool listMode;
        long errorAt;
    } cases[] = {
        {"", false, 0},
        {"<>", false, 1},
        {"a@b)", false, 3},
        {"a@x junk", true, 4},
        {"a@b (open", false, 9},
        {"\"open@b", false, 7},
        {"<a@b", false, 4},
        {"<@r user@d>", false, 4},
        {"[1.2.3.4]user", false, 9},
        {"@host", false, 0},
        {"a@", false, 2},
        {"a@b\x01", false, 3},
        {"\"a\nb\"@c", false, 2}, // a line end inside a quoted local part
    };
    for (const Case& c : cases) {
        Parsed p = parse(c.text, c.listMode);
        EXPECT_FALSE(p.ok) << c.text;
        EXPECT_EQ(p.errorAt, c.errorAt) << c.text;
    }
}

TEST(RFC822Parser, WalksLists)
{
    const char* text = "a@x, b@y";
    Parsed first = parse(text, true);
    ASSERT_TRUE(first.ok);
    EXPECT_EQ(first.rest, ", b@y");
    // Offset 3 is the comma itself, so list mode also accepts a text that starts with the
    // separator.
    Parsed second = parse(text + 3, true);
    ASSERT_TRUE(second.ok);
    EXPECT_EQ(second.local + "@" + second.domain, "b@y");

    // The same text fails at offset 4 in list mode. For a single address the parser stops after
    // it, passes the blank and hands back what follows.
    Parsed single = parse("a@x junk");
    ASSERT_TRUE(single.ok);
    EXPECT_EQ(single.rest, "junk");

    Parsed trailing = parse("A <a@b> trailing text, c@d", true);
    ASSERT_TRUE(trailing.ok);
    // Words after the angle brackets, up to the comma, join the name that stood before them.
    EXPECT_EQ(trailing.comment, "A trailing text");
    EXPECT_EQ(trailing.rest, ", c@d");
}

TEST(RFC822Parser, FindsGroupsOfLists)
{
    // A null label marks a text that is no group. The colon of a source route inside angle
    // brackets does not make one, nor does a colon with nothing before it.
    struct Case {
        const char *text, *label, *members;
    } cases[] = {
        {"Friends: a@b, c@d;", "Friends", " a@b, c@d"},
        {"undisclosed-recipients:;", "undisclosed-recipients", ""},
        {"\"The \\\"A\\\" Team\" (ours) x.y:a@b", "The \"A\" Team x.y", "a@b"},
        {"G: \"semi;colon\" <a@b>, (;) c@d; e@f", "G", " \"semi;colon\" <a@b>, (;) c@d"},
        {"a@b", nullptr, nullptr},
        {"John <j@h>", nullptr, nullptr},
        {"<@r:u@d>", nullptr, nullptr},
        {": a@b;", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        AddressBuffer label;
        // The returned pointer stands right behind the colon, so a blank there stays in the
        // members. The label is stored unquoted and without its comments.
        const char* members = ReadAddressGroupLabel(c.text, &label);
        if (c.label == nullptr) {
            EXPECT_EQ(members, nullptr) << c.text;
            continue;
        }
        ASSERT_NE(members, nullptr) << c.text;
        EXPECT_STREQ(label, c.label) << c.text;
        // The end pointer stands on the closing semicolon, which the range leaves out. In the "G:"
        // case two earlier semicolons, one quoted and one in a comment, have to be passed first.
        EXPECT_EQ(std::string(members, FindAddressGroupEnd(members)), c.members) << c.text;
    }
}

TEST(RFC822Parser, NullDomainBufferAppendsTheDomain)
{
    AddressBuffer local;
    // Without a domain buffer the whole address, '@' included, goes into the local buffer.
    ASSERT_NE(ParseEmailAddress("John <j@h>", &local, nullptr, nullptr, nullptr, false), nullptr);
    EXPECT_STREQ(local, "j@h");
    // 250 letters, '@' and 5 letters make 256 characters, more than the buffer takes, so the parse
    // must fail rather than return a shortened address.
    std::string longLocal(250, 'l');
    std::string text = longLocal + "@hhhhh";
    const char* error = nullptr;
    EXPECT_EQ(ParseEmailAddress(text.c_str(), &local, nullptr, nullptr, &error, false), nullptr);
    EXPECT_NE(error, nullptr);
}

TEST(RFC822Parser, AddressListsAgreeWithTheFixture)
{
    std::ifstream in(std::string(PELUM_TEST_DIR) + "/fixtures/addresses.txt");
    ASSERT_TRUE(in.good());
    std::string line;
    int cases = 0;
    while (std::getline(in, line)) {
        // Each fixture line holds the input, the expected walk and a note, split by tabs. With no
        // tab at all tab1 is npos, tab1 + 1 wraps to 0 and the second search fails as well, so one
        // check on tab2 catches both kinds of malformed line.
        size_t tab1 = line.find('\t');
        size_t tab2 = line.find('\t', tab1 + 1);
        ASSERT_NE(tab2, std::string::npos) << line;
        std::string input = line.substr(0, tab1);
        std::string expected = line.substr(tab1 + 1, tab2 - tab1 - 1);
        EXPECT_EQ(walkList(input.c_str()), expected) << input << " (" << line.substr(tab2 + 1) << ")";
        ++cases;
    }
    // Without this a fixture that was emptied or cut short would pass with hardly anything
    // compared.
    EXPECT_GT(cases, 40);
}

TEST(RFC822Parser, BufferFunctionsRejectWhatDoesNotFit)
{
    AddressBuffer out;
    EXPECT_TRUE(ComposeParsedAddress(&out, true, "h", "j"));
    EXPECT_STREQ(out, "<j@h>");
    EXPECT_TRUE(ComposeParsedAddress(&out, true, "", "j"));
    EXPECT_STREQ(out, "<j>");
    EXPECT_TRUE(ComposeParsedAddress(&out, false, nullptr, "j"));
    EXPECT_STREQ(out, "j");
    // The local part may live in the output buffer.
    std::strcpy(out, "self");
    EXPECT_TRUE(ComposeParsedAddress(&out, true, "d", out));
    EXPECT_STREQ(out, "<self@d>");

    std::string local(250, 'x');
    EXPECT_TRUE(ComposeParsedAddress(&out, false, "abc", local.c_str())); // 254 characters
    EXPECT_EQ(std::strlen(out), 254u);
    // The angle brackets raise the 254 characters to 256. On failure the output is emptied, so a
    // caller that ignores the result does not find a partial address.
    EXPECT_FALSE(ComposeParsedAddress(&out, true, "abc", local.c_str()));
    EXPECT_STREQ(out, "");

    std::strcpy(out, local.c_str());
    // 250 + '@' + 3 fills the buffer to 254 characters again, and the next call would need two
    // more.
    EXPECT_TRUE(AddDomainToAddress(&out, "abc"));
    EXPECT_FALSE(AddDomainToAddress(&out, "z"));
    EXPECT_STREQ(out, ""); // never a cut address
    std::strcpy(out, "a");
    // An empty domain adds no '@' and still counts as success.
    EXPECT_TRUE(AddDomainToAddress(&out, ""));
    EXPECT_STREQ(out, "a");
    EXPECT_TRUE(AddStringToString("bc", &out));
    EXPECT_STREQ(out, "abc");
    // 3 + 252 is 255 characters, one more than the 254 that fitted above.
    EXPECT_FALSE(AddStringToString(std::string(252, 'y').c_str(), &out));
    EXPECT_STREQ(out, "");
}

TEST(RFC822Parser, RemoveQuotesAndReadAddressString)
{
    // A backslash inside the quotes is taken away with the character after it kept, while the one
    // in c\d, outside them, stays.
    char text[] = "\"a\\\"b\" c\\d";
    EXPECT_TRUE(RemoveQuotes(text));
    EXPECT_STREQ(text, "a\"b c\\d");
    char plain[] = "abc";
    EXPECT_FALSE(RemoveQuotes(plain));

    const char* source = "\"a b\" c";
    const char* cursor = source;
    AddressBuffer out;
    // The stop characters count only outside quotes, so the blank in "a b" is taken and the one
    // after the closing quote ends the token. The quotes are copied too.
    EXPECT_TRUE(ReadAddressString(cursor, source + std::strlen(source), out, " ", false));
    EXPECT_STREQ(out, "\"a b\"");
    EXPECT_EQ(*cursor, ' ');

    const char* empty = " x";
    cursor = empty;
    // The cursor already stands on a stop, so the token is empty. The last argument decides
    // whether that is a failure.
    EXPECT_FALSE(ReadAddressString(cursor, empty + 2, out, " ", false));
    EXPECT_TRUE(ReadAddressString(cursor, empty + 2, out, " ", true));
    EXPECT_STREQ(out, "");

    // A backslash inside quotes does not carry a control byte in with it.
    const char escaped[] = "\"a\\\0b\"";
    cursor = escaped;
    // The sizeof leaves out the literal's own terminator but keeps the zero byte inside it, so the
    // range is 6 bytes long and the zero at offset 3 must end the token.
    EXPECT_TRUE(ReadAddressString(cursor, escaped + sizeof escaped - 1, out, " ", false));
    EXPECT_STREQ(out, "\"a\\");
    EXPECT_EQ(cursor, escaped + 3);

    std::string longText(253, 'a');
    cursor = longText.c_str();
    // With no stop characters the token runs to the end of the range. 253 characters are the most
    // that pass, and the 254 tried last are refused, not cut.
    EXPECT_TRUE(ReadAddressString(cursor, cursor + longText.size(), out, nullptr, false));
    // The limit counts what is taken, not the stop after it.
    std::string followed = longText + " next";
    cursor = followed.c_str();
    EXPECT_TRUE(ReadAddressString(cursor, cursor + followed.size(), out, " ", false));
    EXPECT_EQ(std::strlen(out), 253u);
    EXPECT_EQ(*cursor, ' ');
    longText += 'a';
    cursor = longText.c_str();
    EXPECT_FALSE(ReadAddressString(cursor, cursor + longText.size(), out, nullptr, false));
}

TEST(RFC822Parser, ErrorObject)
{
    EXPECT_STREQ(IncorrectEMailAddressError.cString(), "Incorrect Email Address");
}

} // namespace
