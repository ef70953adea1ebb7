// One message's FETCH response: the item order, \Seen, UID FETCH, sections and partial
// ranges on small messages; and BODYSTRUCTURE, ENVELOPE and every section of a corpus of MIME
// messages compared with what Python's email package reads from them (fetch_oracle.py).

// system
#include <gtest/gtest.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

// foundation
#include "foundation/ZTReadableSource.h"

// mailformats
#include "mailformats/VMIME.h"

// this folder
#include "access/VIMAPCommandReader.h"
#include "access/VIMAPFetchList.h"
#include "access/VIMAPFetchWriter.h"
#include "access/VIMAPMessageFacts.h"
#include "access/VIMAPSearch.h"

namespace {

// The response to a FETCH of items over message (LF line ends); null message: unreadable.
struct Fetched {
    std::string text;
    bool setSeen;
};
Fetched fetch(const char* items, const std::string* message, messageView entry = {}, bool uid = false,
              bool readWrite = true)
{
    VIMAPTextReader reader(items);
    fetchList* list = parseFetchList(reader);
    EXPECT_TRUE(list != nullptr && reader.atEnd()) << items;
    if (list == nullptr) return {"", false};
    ZBMutableData out;
    bool seen = false;
    {
        ZTReadableMemory memory(message ? message->data() : "", message ? unsigned(message->size()) : 0, "\n");
        VIMAPFetchWriter writer(out, message ? &memory : nullptr, [&] {
            size_t lines = 0;
            for (char c : *message) lines += c == '\n';
            return unsigned(message->size() + lines);
        });
        seen = writer.fetchData(*list, 4, entry, uid, readWrite);
    }
    disposeFetchList(list);
    return {std::string(out.bytes(), out.length()), seen};
}

const std::string simple =
    "From: Ann <ann@example.com>\nSubject: hello\nX-Low: 1\n continued\n\nline one\nline two\n";
const std::string multi =
    "Content-Type: multipart/mixed; boundary=b\n\n--b\n\nfirst\n--b\nContent-Type: message/rfc822\n\n"
    "Subject: inner\n\ninner body\n--b\nContent-Type: text/plain\n\nthird\n--b--\n";

messageView entryWith(uint32_t flags, int32_t uid = 17)
{
    messageView e;
    e.flags = messageFlags(flags);
    e.uid = VMailboxMessageID(uid);
    e.date = 86400 * 365;
    return e;
}

TEST(VIMAPFetchWriter, ItemsFlagsAndUID)
{
    struct Case {
        const char* items;
        uint32_t flags;
        bool uid, readWrite;
        const char* response;
        bool setSeen;
    } cases[] = {
        {"FAST", 0, false, true, "* 5 FETCH (FLAGS () INTERNALDATE \"01-Jan-1971 00:00:00 +0000\" RFC822.SIZE 89)\r\n", false},
        {"(UID FLAGS)", 1u << flagSeen, true, true, "* 5 FETCH (UID 17 FLAGS (\\Seen))\r\n", false},
        {"FLAGS", 0, true, true, "* 5 FETCH (FLAGS () UID 17)\r\n", false},
        {"()", 0, true, true, "* 5 FETCH (UID 17)\r\n", false},
        // BODY[TEXT] marks \Seen: the new flags follow; after EXAMINE nothing changes.
        {"BODY[TEXT]", 0, false, true, "* 5 FETCH (BODY[TEXT] {20}\r\nline one\r\nline two\r\n FLAGS (\\Seen))\r\n", true},
        {"BODY[TEXT]", 0, false, false, "* 5 FETCH (BODY[TEXT] {20}\r\nline one\r\nline two\r\n)\r\n", false},
        {"(FLAGS RFC822.TEXT)", 0, false, true, "* 5 FETCH (FLAGS (\\Seen) RFC822.TEXT {20}\r\nline one\r\nline two\r\n)\r\n", true},
        {"BODY[TEXT]", 1u << flagSeen, false, true, "* 5 FETCH (BODY[TEXT] {20}\r\nline one\r\nline two\r\n)\r\n", false},
        {"(BODY.PEEK[TEXT] RFC822.HEADER RFC822.PEEK)", 0, false, true, nullptr, false},
        {"BODY[]<0.10>", 1u << flagSeen, false, true, "* 5 FETCH (BODY[]<0> {10}\r\nFrom: Ann )\r\n", false},
        {"BODY[header]<500.10>", 1u << flagSeen, false, true, "* 5 FETCH (BODY[header]<500> \"\")\r\n", false},
        {"BODY.PEEK[header.fields (subject x-low)]", 0, false, true,
         "* 5 FETCH (BODY[header.fields (subject x-low)] {40}\r\nSubject: hello\r\nX-Low: 1\r\n continued\r\n\r\n)\r\n", false},
        {"RFC822.HEADER.LINES.NOT (Subject X-Low)", 0, false, true,
         "* 5 FETCH (RFC822.HEADER {31}\r\nFrom: Ann <ann@example.com>\r\n\r\n)\r\n", false},
        {"BODY.PEEK[1]", 0, false, true, "* 5 FETCH (BODY[1] {20}\r\nline one\r\nline two\r\n)\r\n", false},
        {"BODY.PEEK[2]", 0, false, true, "* 5 FETCH (BODY[2] NIL)\r\n", false},
    };
    for (const Case& c : cases) {
        Fetched f = fetch(c.items, &simple, entryWith(c.flags), c.uid, c.readWrite);
        if (c.response != nullptr) {
            EXPECT_EQ(f.text, c.response) << c.items;
        }
        EXPECT_EQ(f.setSeen, c.setSeen) << c.items;
    }
}

// A message stored under 4 GB with LF line ends passes 4 GB once each LF gains a CR: its
// size is told whole, from kept facts and from the mailbox alike, and SEARCH compares it so.
TEST(VIMAPFetchWriter, SizesPastFourGigabytesAreNotWrapped)
{
    const uint64_t big = (uint64_t{1} << 32) + 1000;
    const std::string header = "Subject: big\n";
    ZBData block(header.data(), unsigned(header.size()));
    std::unique_ptr<VIMAPMessageFacts> facts(VIMAPMessageFacts::make(block, 1, big));
    ZTReadableMemory memory(simple.data(), unsigned(simple.size()), "\n");
    VIMAPTextReader reader("RFC822.SIZE");
    fetchList* list = parseFetchList(reader);
    ASSERT_NE(list, nullptr);
    for (bool kept : {true, false}) {
        ZBMutableData out;
        VIMAPFetchWriter writer(out, &memory, [&] { return big; });
        if (kept) writer.useFacts(facts.get());
        writer.fetchData(*list, 4, entryWith(0), false, false);
        EXPECT_EQ(std::string(out.bytes(), out.length()), "* 5 FETCH (RFC822.SIZE 4294968296)\r\n") << kept;
    }
    disposeFetchList(list);
    struct Case {
        const char* keys;
        bool match;
    } cases[] = {{"LARGER 4294967295", true}, {"SMALLER 4294967295", false}};
    for (const Case& c : cases) {
        VIMAPTextReader keys(c.keys, {1});
        imapSearchList* search = parseSearchList(keys);
        ASSERT_NE(search, nullptr) << c.keys;
        messageView entry = entryWith(0);
        VIMAPSearchMessage m{&memory, [&] { return facts->crlfSize(); }, 0, &entry, nullptr};
        EXPECT_EQ(SearchList(search, m), c.match) << c.keys;
        disposeIMAPSearchList(search);
    }
}

// A text part of over 2^31 lines (a made-up count; its bytes are never read) keeps its count
// in the structure and in the size its CR LF line ends give.
TEST(VIMAPFetchWriter, LineCountsPastTwoGigalinesAreNotWrapped)
{
    MIMEBodyElem part;
    part.type = MIMETypeText;
    part.subtype = MIMESubtypePlain;
    part.bodyStart = 100;
    part.partEnd = 0xF0000000u;
    part.nHeaderLines = 2;
    part.nLines = 2 + 3000000000ll;
    ZBMutableData out;
    VIMAPFetchWriter writer(out, nullptr, [] { return uint64_t(0); });
    writer.fetchBodyStructure(&part, false);
    EXPECT_EQ(std::string(out.bytes(), out.length()),
              "(\"text\" \"plain\" NIL NIL NIL \"7BIT\" 7026531740 3000000000)");
}

TEST(VIMAPFetchWriter, SectionsOfParts)
{
    struct Case {
        const char* items;
        const char* value;  // after "BODY[...] "
    } cases[] = {
        {"BODY.PEEK[1]", "{5}\r\nfirst"},
        {"BODY.PEEK[2]", "{28}\r\nSubject: inner\r\n\r\ninner body"},
        {"BODY.PEEK[2.HEADER]", "{18}\r\nSubject: inner\r\n\r\n"},
        {"BODY.PEEK[2.TEXT]", "{10}\r\ninner body"},
        {"BODY.PEEK[2.MIME]", "{32}\r\nContent-Type: message/rfc822\r\n\r\n"},
        {"BODY.PEEK[2.1]", "{10}\r\ninner body"},
        {"BODY.PEEK[3.1]", "NIL"},
        {"BODY.PEEK[4]", "NIL"},
        {"BODY.PEEK[3]<2.2>", "{2}\r\nir"},
    };
    for (const Case& c : cases) {
        std::string text = fetch(c.items, &multi, entryWith(1u << flagSeen)).text;
        size_t at = text.find(' ', text.find(']'));
        ASSERT_NE(at, std::string::npos) << text;
        EXPECT_EQ(text.substr(at + 1, text.size() - at - 4), c.value) << c.items;
    }
}

TEST(VIMAPFetchWriter, UnreadableMessage)
{
    messageView removed = entryWith(1u << flagSeen);
    removed.state = 1;
    EXPECT_EQ(fetch("(FLAGS RFC822.SIZE ENVELOPE BODY RFC822 BODY[TEXT])", nullptr, removed).text,
              "* 5 FETCH (FLAGS () RFC822.SIZE 0 ENVELOPE (NIL NIL NIL NIL NIL NIL NIL NIL NIL NIL) "
              "BODY (\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 0 0) RFC822 \"\" BODY[TEXT] \"\")\r\n");
}

TEST(VIMAPFetchWriter, DeepNestingStopsAtTheParserLimit)
{
    std::string deep;
    for (int i = 0; i < 200; i++) deep += "Content-Type: message/rfc822\n\n";
    deep += "Subject: bottom\n\nbody\n";
    std::string text = fetch("BODYSTRUCTURE", &deep, entryWith(1u << flagSeen)).text;
    int depth = 0, deepest = 0;
    for (char c : text) {
        depth += c == '(' ? 1 : c == ')' ? -1 : 0;
        deepest = std::max(deepest, depth);
    }
    EXPECT_EQ(depth, 0);
    // Each level adds the structure's and the envelope's parentheses.
    EXPECT_LE(deepest, 2 * (MIMEMaxOpenContainers + 2)) << text.substr(0, 300);
    EXPECT_NE(fetch("BODY.PEEK[1.1.1.1.1.1.1.1.1.1]", &deep).text.find("BODY[1.1.1.1.1.1.1.1.1.1] "), std::string::npos);
}

// Every part that BODYSTRUCTURE lists can be fetched by its number, down to the deepest
// multipart the parser opens.
TEST(VIMAPFetchWriter, DeepestListedPartCanBeFetched)
{
    std::string deep, section = "1";
    for (int i = 1; i <= MIMEMaxOpenContainers; i++)
        deep += "Content-Type: multipart/mixed; boundary=x" + std::to_string(i) + "y\n\n--x" + std::to_string(i) + "y\n";
    deep += "Content-Type: text/plain\n\nleaf\n";
    for (int i = 1; i < MIMEMaxOpenContainers; i++) section += ".1";
    const std::string item = "BODY.PEEK[" + section + "]";
    EXPECT_NE(fetch("BODYSTRUCTURE", &deep).text.find("((((\"text\" \"plain\""), std::string::npos);
    EXPECT_NE(fetch(item.c_str(), &deep).text.find("BODY[" + section + "] {6}\r\nleaf\r\n)"), std::string::npos)
        << fetch(item.c_str(), &deep).text;
}

// A message/rfc822 part whose header runs into a boundary or the end holds no message; its
// structure still has the envelope, body and line count that a message part carries.
TEST(VIMAPFetchWriter, MessagePartWithoutMessage)
{
    struct Case {
        std::string message, items, structure;
    } cases[] = {
        {"Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: message/rfc822\n--b--\n", "BODY",
         "((\"message\" \"rfc822\" NIL NIL NIL \"7BIT\" 0 (NIL NIL NIL NIL NIL NIL NIL NIL NIL NIL) "
         "(\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 0 0) 0) \"mixed\")"},
        {"Subject: top\nContent-Type: message/rfc822", "BODYSTRUCTURE",
         "(\"message\" \"rfc822\" NIL NIL NIL \"7BIT\" 0 (NIL NIL NIL NIL NIL NIL NIL NIL NIL NIL) "
         "(\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 0 0) 0 NIL NIL NIL NIL)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(fetch(c.items.c_str(), &c.message, entryWith(1u << flagSeen)).text,
                  "* 5 FETCH (" + c.items + " " + c.structure + ")\r\n");
}

// The header read from a whole message is what the header alone gives, also when it ends at
// the edge of the reader's first 4 KB piece, goes past it, or has no empty line.
TEST(VIMAPFetchWriter, HeaderBlockAroundTheFirstPiece)
{
    for (unsigned int headerSize : {40u, 4094u, 4095u, 4096u, 4097u, 9000u}) {
        for (bool body : {true, false}) {
            std::string text = "Subject: s\n";
            while (text.size() + 12 < headerSize) text += "X-Fill: " + std::string(2, 'a') + "\n";
            text += std::string(headerSize - text.size() - 1, 'b') + "\n";
            if (body) text += "\nbody\n\nmore\n";
            ZTReadableMemory source(text.data(), unsigned(text.size()), "\n");
            // The header alone, as a source that ends where it ends.
            ZTReadableMemory header(text.data(), unsigned(body ? headerSize + 1 : text.size()), "\n");
            for (MIMEheaderReadMode mode : {rawHeaders, unfoldedHeaders}) {
                ZBMutableData quick, whole;
                ASSERT_EQ(ReadMessageHeaders(quick, &source, 0, mode, "\r\n"), nullptr);
                ASSERT_EQ(ReadMessageHeaders(whole, &header, 0, mode, "\r\n"), nullptr);
                EXPECT_EQ(std::string(quick.bytes(), quick.length()), std::string(whole.bytes(), whole.length()))
                    << headerSize << " " << body;
            }
        }
    }
}

TEST(VIMAPFetchWriter, StringsOrLiterals)
{
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain text", "\"plain text\""}, {"a\tb", "{3}\r\na\tb"}, {"say \"x\"", "{7}\r\nsay \"x\""},
        {"back\\", "{5}\r\nback\\"}, {"caf\xc3\xa9", "{5}\r\ncaf\xc3\xa9"}, {"", "\"\""},
        {std::string("a\0b", 3), "{3}\r\na b"},
    };
    for (const Case& c : cases) {
        ZBMutableData out;
        appendStringOrLiteral(out, c.in.data(), unsigned(c.in.size()));
        EXPECT_EQ(std::string(out.bytes(), out.length()), c.out);
    }
}

// The quoted strings of a response hold 7-bit text only (RFC 3501's QUOTED-CHAR); literals
// are skipped. Empty when the response keeps to it, else the offending bytes.
std::string quotedOffence(const std::string& text)
{
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '{') {
            const size_t close = text.find("}\r\n", i);
            if (close == std::string::npos) return text.substr(i);
            i = close + 2 + std::stoul(text.substr(i + 1, close - i - 1));
        } else if (text[i] == '"') {
            for (i++; i < text.size() && text[i] != '"'; i++) {
                const unsigned char c = (unsigned char)text[i];
                if (c >= 0x80 || c == '\r' || c == '\n') return text.substr(i, 20);
                if (c == '\\') i++;
            }
        }
    }
    return "";
}

// An address, a content ID, a charset or a boundary with 8-bit bytes (as UTF-8 mail carries
// them) goes out as a literal, where it had been sent inside double quotes.
TEST(VIMAPFetchWriter, EightBitValuesGoOutAsLiterals)
{
    const std::string message =
        "From: J\xc3\xb6rg <j\xc3\xb6rg@b\xc3\xbc""cher.test>\n"
        "To: <@r\xc3\xa9.test:u@x.test>\n"
        "Content-Type: multipart/mixed; boundary=\"\xc3\xa9t\xc3\xa9\"\n\n"
        "--\xc3\xa9t\xc3\xa9\nContent-Type: text/plain; charset=\"\xc3\xbc\"\n"
        "Content-ID: <\xc3\xa9@x.test>\n\nbody\n--\xc3\xa9t\xc3\xa9--\n";
    for (const char* items : {"ENVELOPE", "BODYSTRUCTURE", "BODY"}) {
        const std::string text = fetch(items, &message, entryWith(1u << flagSeen)).text;
        EXPECT_EQ(quotedOffence(text), "") << text;
    }
    const std::string envelope = fetch("ENVELOPE", &message, entryWith(1u << flagSeen)).text;
    EXPECT_NE(envelope.find("(({5}\r\nJ\xc3\xb6rg NIL {5}\r\nj\xc3\xb6rg {12}\r\nb\xc3\xbc""cher.test)"),
              std::string::npos) << envelope;
    EXPECT_NE(envelope.find("((NIL {9}\r\n@r\xc3\xa9.test \"u\" \"x.test\"))"), std::string::npos) << envelope;
    const std::string structure = fetch("BODYSTRUCTURE", &message, entryWith(1u << flagSeen)).text;
    EXPECT_NE(structure.find("(\"charset\" {2}\r\n\xc3\xbc) {11}\r\n<\xc3\xa9@x.test> NIL"), std::string::npos)
        << structure;
    EXPECT_NE(structure.find("(\"boundary\" {5}\r\n\xc3\xa9t\xc3\xa9)"), std::string::npos) << structure;
}

// A To field and the address list its ENVELOPE shows.
struct ToCase {
    const char* to;
    const char* addresses;
};

template <size_t N>
void expectToAddresses(const ToCase (&cases)[N])
{
    for (const ToCase& c : cases) {
        const std::string message = std::string("To: ") + c.to + "\n\nbody\n";
        EXPECT_EQ(fetch("ENVELOPE", &message, entryWith(1u << flagSeen)).text,
                  std::string("* 5 FETCH (ENVELOPE (NIL NIL NIL NIL NIL ") + c.addresses + " NIL NIL NIL NIL))\r\n")
            << c.to;
    }
}

// A group with only blanks between its colon and semicolon is empty: the addresses after it
// are still read.
TEST(VIMAPFetchWriter, EmptyGroupsKeepTheAddressesAfterThem)
{
    const ToCase cases[] = {
        {"G: ;, x@y.test", "((NIL NIL \"G\" NIL)(NIL NIL NIL NIL)(NIL NIL \"x\" \"y.test\"))"},
        {"One: \t ;, Two: t@x.test ;", "((NIL NIL \"One\" NIL)(NIL NIL NIL NIL)(NIL NIL \"Two\" NIL)"
                                     "(NIL NIL \"t\" \"x.test\")(NIL NIL NIL NIL))"},
        {"G: a@x.test, ;, b@x.test", "((NIL NIL \"G\" NIL)(NIL NIL \"a\" \"x.test\")(NIL NIL NIL NIL)"
                                     "(NIL NIL \"b\" \"x.test\"))"},
    };
    expectToAddresses(cases);
}

// An address that does not parse (an empty <>, say) costs only itself: the recipients after
// it still show, in a group as outside one. A name before an empty <> still shows, with an empty
// mailbox and host (NIL there would read as a group's bounds).
TEST(VIMAPFetchWriter, AddressesAfterOneThatDoesNotParseAreKept)
{
    const ToCase cases[] = {
        {"x@y.test, \"q\" <>, z@y.test", "((NIL NIL \"x\" \"y.test\")(\"q\" NIL \"\" \"\")(NIL NIL \"z\" \"y.test\"))"},
        {"Joe (c) < >", "((\"Joe\" NIL \"\" \"\"))"},
        {"<>, \"Doe, J\" <j@y.test>", "((\"Doe, J\" NIL \"j\" \"y.test\"))"},
        {"G: a@x.test, <>, b@x.test;, c@x.test", "((NIL NIL \"G\" NIL)(NIL NIL \"a\" \"x.test\")"
                                               "(NIL NIL \"b\" \"x.test\")(NIL NIL NIL NIL)(NIL NIL \"c\" \"x.test\"))"},
    };
    expectToAddresses(cases);
}

// The name is the phrase before "<" without its comments, or the comment of an address written
// without one; members that lack the comma between them are each kept.
TEST(VIMAPFetchWriter, AddressNamesAndMembersWithoutCommas)
{
    const ToCase cases[] = {
        {"Joe (c) <j@x.test>", "((\"Joe\" NIL \"j\" \"x.test\"))"},
        {"(c) Joe  Q.(d)Public <j@x.test>", "((\"Joe Q. Public\" NIL \"j\" \"x.test\"))"},
        {"\"J (x)\" <j@x.test> (c)", "((\"J (x)\" NIL \"j\" \"x.test\"))"},
        {"(c) <j@x.test>, j@x.test (Joe)", "((\"c\" NIL \"j\" \"x.test\")(\"Joe\" NIL \"j\" \"x.test\"))"},
        {"a@x.test b@x.test, c@x.test", "((NIL NIL \"a\" \"x.test\")(NIL NIL \"b\" \"x.test\")(NIL NIL \"c\" \"x.test\"))"},
        {"G: a@x.test b@x.test;", "((NIL NIL \"G\" NIL)(NIL NIL \"a\" \"x.test\")(NIL NIL \"b\" \"x.test\")"
                                     "(NIL NIL NIL NIL))"},
    };
    expectToAddresses(cases);
}

// A stored NUL never reaches the client: every literal carries a blank in its place, at its
// length, so RFC822.SIZE still adds up.
TEST(VIMAPFetchWriter, LiteralsCarryNoNul)
{
    const char stored[] = "Subject: a\0b\nFrom: x\0y <x@example.com>\n\nnul\0byte\n";
    const std::string message(stored, sizeof stored - 1);
    for (const char* items : {"RFC822", "BODY.PEEK[]", "BODY.PEEK[TEXT]", "BODY.PEEK[1]", "BODY.PEEK[HEADER]",
                              "BODY.PEEK[]<2.40>", "RFC822.HEADER.LINES (Subject)", "ENVELOPE"}) {
        std::string text = fetch(items, &message, entryWith(1u << flagSeen)).text;
        EXPECT_EQ(text.find('\0'), std::string::npos) << items;
        EXPECT_TRUE(text.find("nul byte") != std::string::npos || text.find("a b") != std::string::npos)
            << items << ": " << text;
    }
    EXPECT_EQ(fetch("RFC822", &message, entryWith(1u << flagSeen)).text,
              std::string("* 5 FETCH (RFC822 {53}\r\nSubject: a b\r\nFrom: x y <x@example.com>\r\n\r\n"
                          "nul byte\r\n)\r\n"));
}

std::string hex(const std::string& s)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

TEST(VIMAPFetchWriter, CorpusAgainstPythonEmail)
{
    const std::string corpus = std::string(PELUM_TEST_DIR) + "/fetchcorpus";
    std::vector<std::string> items = {"BODYSTRUCTURE", "BODY", "ENVELOPE", "RFC822.SIZE", "BODY[]", "BODY[TEXT]",
                                      "BODY[HEADER]", "BODY[HEADER.FIELDS (From Subject)]",
                                      "BODY[HEADER.FIELDS.NOT (From Subject)]", "BODY[]<7.20>", "BODY[1]<2.5>"};
    std::vector<std::string> paths;
    for (int a = 1; a <= 4; a++) {
        paths.push_back(std::to_string(a));
        for (int b = 1; b <= 3; b++) {
            paths.push_back(std::to_string(a) + "." + std::to_string(b));
            for (int c = 1; c <= 2; c++)
                paths.push_back(std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c));
        }
    }
    for (const std::string& p : paths)
        for (const char* suffix : {"", ".MIME", ".HEADER", ".TEXT"}) items.push_back("BODY[" + p + suffix + "]");

    // A listing of this run's own (the same test of another build may run beside it), removed
    // however the test ends.
    std::string listing = testing::TempDir() + "pelum-fetch-corpus-XXXXXX";
    int descriptor = mkstemp(listing.data());
    ASSERT_GE(descriptor, 0);
    ::close(descriptor);
    struct Removal {
        std::string path;
        ~Removal() { std::remove(path.c_str()); }
    } removal{listing};
    std::ofstream lines(listing);
    DIR* dir = opendir(corpus.c_str());
    ASSERT_NE(dir, nullptr);
    int files = 0;
    while (dirent* e = readdir(dir)) {
        std::string name = e->d_name;
        if (name.size() < 4 || name.substr(name.size() - 4) != ".eml") continue;
        std::ifstream in(corpus + "/" + name, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        const std::string message = text.str();
        for (const std::string& item : items)
            lines << name << '\t' << item << '\t' << hex(fetch(item.c_str(), &message, entryWith(1u << flagSeen)).text)
                  << '\n';
        files++;
    }
    closedir(dir);
    lines.close();
    EXPECT_GE(files, 6);
    const std::string command =
        "python3 " + std::string(PELUM_TEST_DIR) + "/fetch_oracle.py " + listing + " " + corpus + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string report;
    char buffer[4096];
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) report.append(buffer, n);
    EXPECT_EQ(pclose(pipe), 0) << report;
}

}  // namespace

