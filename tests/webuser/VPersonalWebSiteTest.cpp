// The name rules of the personal sites and the preference stores (file names, MOVE
// destinations, Prefs paths), the body-tag scan for the banner, the per-client request limit and
// the one-time recovery links.

// system
#include <string>
#include <vector>

// web
#include "web/VClientRequestLimit.h"
#include "web/VHTMLBodyStart.h"

// webuser
#include "webuser/VPasswordLinks.h"
#include "webuser/VPersonalWebSite.h"
#include "webuser/VPrefsPath.h"

// tests
#include "tests/web/WebTestSupport.h"

namespace {

// Gives the offset just past the body tag's ">", or 0 when no tag counts. For "<html><body>text of
// the page" that is 6 bytes of "<html>" and 6 of "<body>", so 12. The length goes along with the
// pointer, so the scan need not look for a closing NUL.
size_t bodyStart(const std::string& text) { return FindHTMLBodyStart(text.data(), text.size()); }

TEST(HTMLBodyStart, FindsTheFirstBodyTagOutsideComments)
{
    struct Case {
        const char* text;
        size_t expected;
    } cases[] = {
        {"<html><body>text of the page", 12},
        {"<HTML><BODY bgcolor=\"#fff\">text of the page", 27},
        {"<html><!-- <body> --><Body class='a>b'>text", 39},
        {"<html><bodyx><body>text of the page", 19},
        {"<html>< body >text of the page here", 14},
        {"<p>no body tag in this text at all</p>", 0},
        {"<html><body", 0},                       // the tag never ends
        {"<html><!-- <body>text unterminated", 0},  // an open comment hides the rest
        {"<body>", 0},                            // 10 bytes or fewer remain
        {"", 0},
    };
    // The third case adds up to 6 for "<html>", 15 for the comment and 18 for the tag, so 39: the
    // ">" inside the quoted class value does not end the tag. "<bodyx>" is passed over because the
    // name has to match as a whole.
    for (const Case& c : cases) EXPECT_EQ(bodyStart(c.text), c.expected) << c.text;
}

TEST(PersonalSiteNames, OneDecodingThenASimpleName)
{
    // Passed as &name, a pointer to the whole array, so the buffer's length is part of the
    // argument's type. A buffer of another size is another type.
    char name[VHTTPInput::maxPath + 1];
    struct Case {
        const char* raw;
        // The checks apply to the decoded text: "%2e%2e" becomes ".." and is refused, while
        // "%252e%252e" becomes the harmless-looking literal "%2e%2e" and is taken, since no second
        // decoding follows.
        const char* decoded;  // null: refused
    } cases[] = {
        {"a.txt", "a.txt"},
        {"my%20page.html", "my page.html"},
        {"c++.txt", "c++.txt"},  // "+" in a path is itself
        {"a+b%2Bc", "a+b+c"},
        {"", ""},
        {"index.html", "index.html"},
        {"%252e%252e", "%2e%2e"},  // decoded once only
        {"a%2Fb", nullptr},
        {"a%5Cb", nullptr},
        {"..", nullptr},
        {"%2e%2e", nullptr},
        {".hidden", nullptr},
        {"a%00b", nullptr},
        {"a%0Ab", nullptr},
        {"a/b", nullptr},
    };
    for (const Case& c : cases) {
        bool taken = VPersonalWebSite::decodedFileName(c.raw, &name);
        EXPECT_EQ(taken, c.decoded != nullptr) << c.raw;
        // One buffer serves every row, so after a refusal it may still hold an earlier row's name.
        // It is compared only when a name was both given and expected.
        if (taken && c.decoded != nullptr) {
            EXPECT_STREQ(name, c.decoded) << c.raw;
        }
    }
}

TEST(PersonalSiteNames, MoveDestinationsStayInTheirSite)
{
    char name[VHTTPInput::maxPath + 1];
    // Destination, the request's Host, the site prefix; the new name or null for none.
    struct Case {
        const char* destination;
        // Compared with the destination's host without regard to case, and with its port:
        // "Site.Test:8100" matches "site.test:8100", but "h:81" does not match "h". A destination
        // that is a bare path needs no match.
        const char* authority;
        // The path has to begin with this as a whole part, so "~john" does not admit "/~johnx/y".
        // Empty means the files lie under the root, where "/b.txt" gives "b.txt".
        const char* prefix;
        const char* name;
    } cases[] = {
        {"/~john/new%20name.txt", "h", "~john", "new name.txt"},
        {"http://h/~john/a.txt", "h", "~john", "a.txt"},
        {"HTTPS://Site.Test:8100/~john/a.txt", "site.test:8100", "~john", "a.txt"},
        // A site of a Host: its files lie right under the root.
        {"//b.txt", "www.john.test", "", "b.txt"},
        {"/b.txt", "www.john.test", "", "b.txt"},
        {"http://www.john.test/b.txt", "www.john.test", "", "b.txt"},
        // Another server, or none to compare with.
        {"http://other.test/~john/x", "h", "~john", nullptr},
        {"http://h:81/~john/x", "h", "~john", nullptr},
        {"http://h/~john/x", "", "~john", nullptr},
        {"http://h.evil/~john/x", "h", "~john", nullptr},
        {"ftp://h/~john/x", "h", "~john", nullptr},
        {"http://www.john.test//", "www.john.test", "", nullptr},
    };
    for (const Case& c : cases) {
        bool taken = VPersonalWebSite::destinationName(c.destination, c.authority, c.prefix, &name);
        EXPECT_EQ(taken, c.name != nullptr) << c.destination;
        if (taken && c.name != nullptr) {
            EXPECT_STREQ(name, c.name) << c.destination;
        }
    }
    for (const char* bad : {"/~mary/x", "~john/x", "/~john/", "/~john", "/~johnx/y", "/~john/a/b", "/~john/..",
                            "/~john/%2e%2e%2fx", "/~john/.x", "", "/~john/index.html",
                            "http://h/~john/index.html", "http://h/~john/a/b", "http://h~john/x"})
        EXPECT_FALSE(VPersonalWebSite::destinationName(bad, "h", "~john", &name)) << bad;
}

TEST(PrefsPaths, SplitIntoSetsEntryAndAttribute)
{
    // The same object takes the result of each split, so a successful call has to replace the
    // entry the previous one left.
    VPrefsPath path;
    ASSERT_TRUE(VPrefsPath::split("entry", path));
    EXPECT_EQ(path.entry, "entry");
    EXPECT_EQ(path.attribute, "");
    EXPECT_TRUE(path.sets.empty());
    // Four parts, read from the end: "attr" is the attribute, "entry" the entry, and the two
    // before them the sets, outermost first. Each part is decoded on its own, so "b%20c" becomes
    // "b c", whereas a "%2F" cannot add another level and is refused.
    ASSERT_TRUE(VPrefsPath::split("a/b%20c/entry/attr", path));
    EXPECT_EQ(path.sets, (std::vector<std::string>{"a", "b c"}));
    EXPECT_EQ(path.entry, "entry");
    EXPECT_EQ(path.attribute, "attr");
    for (const char* bad : {"", "/", "a//b", "a/b/", "/a/b", ".", "..", "a/../b", "a/%2e%2e/b", "a/.x/b", "a%2Fb/c",
                            "a%5Cb/c", "a%00/b", "a/b%0D"})
        EXPECT_FALSE(VPrefsPath::split(bad, path)) << bad;
    std::string deep;
    // With the final "x" this makes 18 parts, each valid by itself, so the refusal comes from the
    // depth alone.
    for (int i = 0; i < 17; i++) deep += "s/";
    EXPECT_FALSE(VPrefsPath::split((deep + "x").c_str(), path));
}

TEST(ClientRequestLimit, CountsPerKeyInItsWindow)
{
    // Two requests per key within 600 seconds.
    VClientRequestLimit limit(2, 600);
    EXPECT_TRUE(limit.allow("1.2.3.4", 1000));
    EXPECT_TRUE(limit.allow("1.2.3.4", 1001));
    EXPECT_FALSE(limit.allow("1.2.3.4", 1002));
    EXPECT_TRUE(limit.allow("5.6.7.8", 1002));
    // At 1600 the request of 1000 is exactly 600 seconds old and no longer counts, which leaves
    // the one of 1001. The refused request of 1002 was not recorded, or this one would be refused
    // too. The next call then finds 1001 and 1600 and fails, so the window slides and does not
    // start afresh.
    EXPECT_TRUE(limit.allow("1.2.3.4", 1600));  // the first has left the window
    EXPECT_FALSE(limit.allow("1.2.3.4", 1600));
}

TEST(PasswordLinks, WorkOnceForTheirHourOnly)
{
    VPasswordLinks links;
    std::string token = links.issue("ann@a.test", 1000);
    // Two characters stand for one token byte. ASSERT stops the test here, because the code below
    // indexes into the token.
    ASSERT_EQ(token.size(), 2 * VPasswordLinks::tokenBytes);
    // With false as the last argument the link is looked up and stays usable; true, as below, uses
    // it up.
    EXPECT_EQ(links.check(token.c_str(), 1001, false), "ann@a.test");
    std::string forged = token;
    // Picks a character that differs from the present one whatever the token starts with, so the
    // forged token can never equal the real one.
    forged[0] = forged[0] == '0' ? '1' : '0';
    EXPECT_EQ(links.check(forged.c_str(), 1001, false), "");
    EXPECT_EQ(links.check(token.substr(1).c_str(), 1001, false), "");
    EXPECT_EQ(links.check(token.c_str(), 1002, true), "ann@a.test");
    EXPECT_EQ(links.check(token.c_str(), 1003, true), "");  // used

    std::string expiring = links.issue("bob@a.test", 2000);
    // The end of the lifetime is exclusive: at exactly issue time plus lifetimeSeconds the link is
    // already refused.
    EXPECT_EQ(links.check(expiring.c_str(), 2000 + VPasswordLinks::lifetimeSeconds, false), "");
    // A newer link of the account replaces the older one.
    std::string first = links.issue("cat@a.test", 3000), second = links.issue("cat@a.test", 3001);
    EXPECT_EQ(links.check(first.c_str(), 3002, false), "");
    EXPECT_EQ(links.check(second.c_str(), 3002, false), "cat@a.test");
}

TEST(PasswordLinks, EndWithTheirAccountsNameOrDomain)
{
    VPasswordLinks links;
    // (link's account, gone after ann@a.test, gone after all of b.test)
    const struct { const char* account; bool afterAnn; bool afterDomain; } cases[] = {
        {"ann@a.test", true, true}, {"Anne@a.test", false, false}, {"ann@b.test", false, true},
        {"dan@b.test", false, true}, {"eve@sub.b.test", false, false}, {"fay@xb.test", false, false}};
    // Kept in the order of the cases, since the loops below pair tokens and cases by index.
    std::vector<std::string> tokens;
    for (const auto& c : cases) tokens.push_back(links.issue(c.account, 1000));
    links.forget("A.test", "ANN");
    for (size_t i = 0; i < tokens.size(); i++)
        EXPECT_EQ(links.check(tokens[i].c_str(), 1001, false).empty(), cases[i].afterAnn) << cases[i].account;
    // A null name drops the links of the whole domain, but neither those of "sub.b.test" nor of
    // "xb.test", which merely end in the same letters.
    links.forget("b.test", nullptr);
    for (size_t i = 0; i < tokens.size(); i++)
        EXPECT_EQ(links.check(tokens[i].c_str(), 1001, false).empty(), cases[i].afterDomain || cases[i].afterAnn)
            << cases[i].account;
}

}  // namespace
