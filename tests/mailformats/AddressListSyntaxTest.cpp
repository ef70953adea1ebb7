// What a person may type into To, Cc and Bcc, and what is no address list at all.

// system
#include <string>
#include <string_view>

// gtest
#include <gtest/gtest.h>

// mailformats
#include "mailformats/AddressListSyntax.h"

namespace {

// Feeds typed recipient text to FindAddressListFault and single words to IsDotAtom, and compares
// the results with tables. FindAddressListFault gives npos, called none here, when the whole text
// reads as a list, and otherwise the byte offset where reading stopped. Offset 0 is therefore a
// fault and not success, as "@example.test" shows.
constexpr std::size_t none = std::string_view::npos;

TEST(AddressListSyntax, ListsAsTyped)
{
    // An empty text and commas alone pass, so a caller that needs a recipient has to check for one
    // itself. A bare word without a domain passes too.
    const char* const lists[] = {
        "",
        " , ,",
        "ann@example.test",
        "ann",
        "<ann>",
        "Ann Example <ann@example.test>",
        "\"Example, Ann\" <ann@example.test>, bob@example.test",
        "ann@example.test (Ann), (first) bob (second) @ example.test",
        "J\xc3\xb6rg M\xc3\xbcller <jm@example.test>",
        "J\xf6rg <jm@example.test>",
        "\"odd \\\" local\"@example.test",
        "a.b+c_d@x-y.example.test",
        "ann@[192.0.2.1]",
        "<@relay.test,@other.test:ann@example.test>",
        "Mr. Smith <smith@example.test>",
        "undisclosed-recipients:;",
        "team: a@example.test, B <b@example.test>;, c@example.test",
        "a@example.test, , b@example.test,",
        "Ann\t(nested (comment) here) <ann@example.test>",
        // ISO-2022-JP names (a form's own charset): their pairs hold '<', '"' and '\\' as text.
        "\x1B$B%9!<%Q!<!\"K\\\x1B(B <ann@example.test>, \"\x1B$B;3ED\x1B(B\" <b@example.test>",
        "ann@example.test (\x1B$B!<!\"\x1B(B)",
        "\x1B$)C\x0E\x30\x21\x0F <ann@example.test>",
    };
    for (const char* text : lists) EXPECT_EQ(FindAddressListFault(text), none) << text;
}

TEST(AddressListSyntax, WhatIsNoAddress)
{
    struct Case {
        const char* text;
        std::size_t fault;  // where reading stops
    };
    const Case cases[] = {
        {"<script>window.pwned=1</script>", 8},
        {"a@@b.test", 2},
        {"a@", 2},
        {"@example.test", 0},
        {"a b@example.test", 2},
        {"Ann <ann@example.test", 21},
        {"ann@example.test>", 16},
        {"\"unterminated@example.test", 26},
        {"(open comment ann@example.test", 30},
        {"a..b@example.test", 2},
        {".a@example.test", 0},
        {"a@example..test", 10},
        {"team: a@example.test", 20},
        {"team: inner: a@example.test;;", 11},
        {"a@example.test; b@example.test", 14},
        {"<>", 1},
        {"a@example.test\x01", 14},
        {"ann\r\n@example.test", 3},
        {"a@[1.2.3.4", 10},
        {"Ann <ann@example.test> extra", 23},
    };
    for (const Case& c : cases) {
        std::string_view text(c.text);
        EXPECT_EQ(FindAddressListFault(text), c.fault) << c.text;
    }
}

TEST(AddressListSyntax, LongListsStayLinear)
{
    std::string list;
    for (int i = 0; i < 20000; i++) list += "Name " + std::to_string(i) + " <n" + std::to_string(i) + "@example.test>, ";
    EXPECT_EQ(FindAddressListFault(list), none);
    // Each '(' nests one level deeper and none closes, so the fault is the length, 100000. A
    // reader that recursed once per level would go that deep on the stack.
    std::string comments(100000, '(');
    EXPECT_EQ(FindAddressListFault(comments), comments.size());
}

// With route marks, '%' and '!' are atext as RFC 5322 has them; without, they are not (a router
// reads them as relays). Eight-bit bytes are never atext here.
TEST(AddressListSyntax, DotAtoms)
{
    const struct {
        const char* text;
        // The two columns differ only for "a%host" and "a!b"; the dot rules hold with and without
        // the marks.
        bool withMarks, withoutMarks;
    } cases[] = {
        {"ann", true, true},
        {"a.b-c+d{e}~", true, true},
        {"#$&'*+-/=?^_`{|}~", true, true},
        {"a%host", true, false},
        {"a!b", true, false},
        {"", false, false},
        {".a", false, false},
        {"a.", false, false},
        {"a..b", false, false},
        {"a b", false, false},
        {"a\"b", false, false},
        {"a@b", false, false},
        {"caf\xC3\xA9", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsDotAtom(c.text, true), c.withMarks) << c.text;
        EXPECT_EQ(IsDotAtom(c.text, false), c.withoutMarks) << c.text;
    }
}

}  // namespace
