// The LDAP message layer: framing states, filters decoded into trees (folds, rewrites, limits,
// errors), filters encoded back, records tested against a tree, and the result-code table.

// system
#include <string>
#include <vector>

// gtest
#include <gtest/gtest.h>

// foundation
#include "foundation/ZBRef.h"
#include "foundation/ZTArray.h"
#include "foundation/ZTData.h"
#include "foundation/ZTDictionary.h"

// crypto
#include "crypto/BERPackedData.h"
#include "crypto/BERPacker.h"

// directory
#include "directory/VDirectory.h"
#include "directory/VDirectorySearch.h"
#include "directory/VLDAPMessage.h"

namespace {

using Bytes = std::string;

// Builds one BER element, with the length in its shortest form: below 128 bytes the length is a
// single byte, 200 bytes give 81 C8, and 300 give 82 01 2C. Two length bytes are the longest form
// here, so content must stay under 65,536 bytes or the high bits of its size are lost.
Bytes tlv(unsigned char tag, const Bytes& content)
{
    Bytes out(1, char(tag));
    size_t n = content.size();
    if (n < 0x80) out += char(n);
    else if (n < 0x100) out += "\x81", out += char(n);
    else out += "\x82", out += char(n >> 8), out += char(n & 0xFF);
    return out + content;
}

// The default tag is the universal OCTET STRING. A context tag in its place turns the same content
// into a substring part (0x80 to 0x82) or a field of an extensible match (0x81 to 0x84).
Bytes octets(const Bytes& text, unsigned char tag = 0x04) { return tlv(tag, text); }
Bytes equal(const Bytes& name, const Bytes& value) { return tlv(0xA3, octets(name) + octets(value)); }
// Presence is a primitive element whose content is the attribute name itself, with no inner OCTET
// STRING. Hence 0x87, without the constructed bit 0x20 that the other filters here carry.
Bytes present(const Bytes& name) { return octets(name, 0x87); }
// Takes filters already encoded and simply joined end to end; an empty string gives an operator
// without terms, A0 00.
Bytes andOf(const Bytes& parts) { return tlv(0xA0, parts); }
Bytes orOf(const Bytes& parts) { return tlv(0xA1, parts); }
// Wraps whatever it is given without counting the filters inside, so a test can also build a NOT
// over two of them.
Bytes notOf(const Bytes& part) { return tlv(0xA2, part); }
// The parts sit in a SEQUENCE of their own after the name, and the tag of a part, not its
// position, tells whether it is the start, a middle piece or the end.
Bytes substrings(const Bytes& name, const Bytes& parts) { return tlv(0xA4, octets(name) + tlv(0x30, parts)); }
Bytes atLeast(const Bytes& name, const Bytes& value) { return tlv(0xA5, octets(name) + octets(value)); }
Bytes atMost(const Bytes& name, const Bytes& value) { return tlv(0xA6, octets(name) + octets(value)); }
Bytes approx(const Bytes& name, const Bytes& value) { return tlv(0xA8, octets(name) + octets(value)); }

// What one decoding gave. Errors are static objects compared by address, with nullptr for success;
// text stays empty when there is no tree.
struct Decoded {
    ZTError error = nullptr;
    std::string text;
    VDirectorySearchPtr tree;
};

// The tree's log form, or the error.
Decoded decode(const Bytes& filter, Bytes& keep)
{
    // The reader works on the caller's string, not on a temporary. Callers declare that string
    // before the Decoded, so it is destroyed after the tree and the bytes stay valid for as long
    // as the tree lives.
    keep = filter;
    BERPackedData data(reinterpret_cast<const unsigned char*>(keep.data()), unsigned(keep.size()));
    Decoded result;
    VDirectorySearch* tree = nullptr;
    result.error = VLDAPMessage::readFilter(data, tree);
    // Taken over at once, before anything else can fail, so the tree is released whatever the test
    // does next. A null tree is fine and leaves the pointer empty.
    result.tree = VDirectorySearchPtr(tree);
    if (tree != nullptr) {
        ZBMutableData out;
        tree->dumpAsText(out);
        // The buffer may have no storage if nothing was written, and assign() needs a valid
        // pointer even for a length of zero.
        result.text.assign(out.bytes() != nullptr ? out.bytes() : "", out.length());
    }
    return result;
}

// Checks how the start of a message is judged while its bytes are still arriving. The size limit
// acts on the announced length, so a message can be refused before any of its content is there.
TEST(VLDAPMessageTest, FramingStates)
{
    using Frame = VLDAPMessage::Frame;
    // 30 03 02 01 announces three content bytes and brings two, so it is incomplete with a known
    // length of 3; one more byte completes it. 30 82 01 lacks the second of its two length bytes,
    // so no length is known yet. 30 83 01 00 00 announces 65,536, the largest size accepted, and
    // 65,537 is too long. The rows with a zero byte need the explicit size, or the string would
    // end there.
    struct Case {
        Bytes bytes;
        Frame::State state;
        unsigned int content;
    } cases[] = {
        {"", Frame::incomplete, 0},
        {"\x30", Frame::incomplete, 0},
        {Bytes("\x30\x03\x02\x01", 4), Frame::incomplete, 3},
        {Bytes("\x30\x03\x02\x01\x01", 5), Frame::complete, 3},
        {Bytes("\x30\x00", 2), Frame::complete, 0},
        {Bytes("\x31\x00", 2), Frame::notStruct, 0},
        {Bytes("\x30\x80", 2), Frame::badLengthLength, 0},
        {Bytes("\x30\x85\x00", 3), Frame::badLengthLength, 0},
        {Bytes("\x30\x82\x01", 3), Frame::incomplete, 0},
        {Bytes("\x30\x83\x01\x00\x00", 5), Frame::incomplete, 65536},
        {Bytes("\x30\x83\x01\x00\x01", 5), Frame::tooLong, 65537},
        {Bytes("\x30\x84\xff\xff\xff\xff", 6), Frame::tooLong, 0xFFFFFFFFu},
    };
    for (const Case& c : cases) {
        Frame frame = VLDAPMessage::checkFrame(reinterpret_cast<const unsigned char*>(c.bytes.data()),
                                               unsigned(c.bytes.size()));
        EXPECT_EQ(frame.state, c.state) << testing::PrintToString(c.bytes);
        // The length is compared where the state gives it a meaning or the row names one. An
        // incomplete row with 0 means that the length is not yet known, and then the field is left
        // unchecked.
        if (c.state == Frame::complete || c.state == Frame::tooLong || c.content != 0) {
            EXPECT_EQ(frame.contentLength, c.content) << testing::PrintToString(c.bytes);
        }
    }
}

// Compares the log form of the decoded tree, which shows three things at once: constants folded
// away, "mail" rewritten to the account name, and undefined terms resolved.
TEST(VLDAPMessageTest, FiltersDecodeFoldAndRewrite)
{
    // Folding: one TRUE term makes an OR TRUE and one FALSE term makes an AND FALSE, while a TRUE
    // term inside an AND just drops out, leaving (&(cn=x)). An undefined term cannot become FALSE
    // before a NOT is applied, or the NOT would match everything. In NOT(AND(undefined, cn=y)) the
    // term can be dropped: if cn=y is false the AND is false and the NOT matches, and if cn=y is
    // true the result is undefined, no match, just as (!(&(cn=y))) gives.
    struct Case {
        Bytes filter;
        const char* text;
    } cases[] = {
        {equal("cn", "Ann"), "(cn=Ann)"},
        // Presence and substrings of "mail": a stored address, or an account's name.
        {present("mail"), "(|(mail=*)(uid=*))"},
        {present("MAIL"), "(|(mail=*)(uid=*))"},
        {substrings("mail", octets("jo", 0x80) + octets("x", 0x82)), "(|(mail=jo*x)(uid=jo*x))"},
        {notOf(substrings("Mail", octets("jo", 0x81))), "(!(|(mail=*jo*)(uid=*jo*)))"},
        {present("mailbox"), "(mailbox=*)"},
        {equal("mail", "ann"), "(uid=ann)"},
        // An address also matches a stored "mail"; the local part matches an account's name.
        {equal("mail", "ann@x.test"), "(|(mail=ann@x.test)(uid=ann))"},
        // Under a NOT the name would drop other domains' namesakes: only the stored "mail".
        {notOf(equal("mail", "ann@x.test")), "(!(|(mail=ann@x.test)))"},
        {notOf(notOf(equal("mail", "ann@x.test"))), "(!(!(|(mail=ann@x.test)(uid=ann))))"},
        {andOf(""), "(TRUE)"},
        {orOf(""), "(FALSE)"},
        {orOf(present("objectclass") + equal("cn", "x")), "(|(objectclass=*)(cn=x))"},
        {orOf(equal("cn", "x") + andOf("") + equal("cn", "y")), "(TRUE)"},
        {andOf(equal("cn", "x") + orOf("") + equal("cn", "y")), "(FALSE)"},
        {andOf(andOf("") + equal("cn", "x")), "(&(cn=x))"},
        {notOf(andOf("")), "(FALSE)"},
        {notOf(equal("cn", "x")), "(!(cn=x))"},
        {substrings("cn", octets("B", 0x80)), "(cn=B*)"},
        {substrings("cn", octets("B", 0x80) + octets("o", 0x81) + octets("b", 0x82)), "(cn=B*o*b)"},
        {substrings("cn", octets("o", 0x81) + octets("b", 0x81)), "(cn=*o*b*)"},
        {atLeast("sn", "A"), "(sn>=A)"},
        {atMost("sn", "A"), "(sn<=A)"},
        {approx("mail", "ann"), "(uid~=ann)"},
        // An extensible match: an equality without a rule or with the case-ignoring one, any
        // other form undefined, which no NOT turns into a match.
        {tlv(0xA9, octets("cn", 0x82) + octets("Ann", 0x83)), "(cn=Ann)"},
        {tlv(0xA9, octets("caseIgnoreMatch", 0x81) + octets("mail", 0x82) + octets("ann@x.test", 0x83)),
         "(|(mail=ann@x.test)(uid=ann))"},
        {tlv(0xA9, octets("2.5.13.5", 0x81) + octets("cn", 0x82) + octets("Ann", 0x83)), "(FALSE)"},
        {tlv(0xA9, octets("cn", 0x82) + octets("Ann", 0x83) + octets("\xff", 0x84)), "(FALSE)"},
        {tlv(0xA9, octets("2.5.13.2", 0x81) + octets("Ann", 0x83)), "(FALSE)"},
        {notOf(tlv(0xA9, octets("1.2.3", 0x81) + octets("cn", 0x82) + octets("Ann", 0x83))), "(FALSE)"},
        {notOf(andOf(tlv(0xA9, octets("1.2.3", 0x81) + octets("cn", 0x82) + octets("x", 0x83)) + equal("cn", "y"))),
         "(!(&(cn=y)))"},
    };
    for (const Case& c : cases) {
        Bytes keep;
        Decoded d = decode(c.filter, keep);
        // The text after << is evaluated on failure alone, when the error is not null, so the
        // cString() call is sound for rows that pass.
        ASSERT_EQ(d.error, nullptr) << c.text << ": " << d.error->cString();
        EXPECT_EQ(d.text, c.text);
    }
}

// Each malformed filter must give its own error and no tree. Many rows differ from a valid filter
// by the constructed bit alone: 0x83 is an equality marked primitive, and 0xA7 is a presence
// marked constructed.
TEST(VLDAPMessageTest, FilterErrors)
{
    // A presence under maxFilterDepth + 2 NOTs, built from the inside out, lies past the nesting
    // limit however the innermost filter is counted.
    Bytes deep = present("cn");
    for (int i = 0; i < VLDAPMessage::maxFilterDepth + 2; i++) deep = notOf(deep);
    Bytes wide;
    // The <= is meant: it gives maxFilterTerms + 1 terms, one more than allowed, all at one level
    // so that the depth limit plays no part.
    for (int i = 0; i <= VLDAPMessage::maxFilterTerms; i++) wide += present("cn");
    struct Case {
        Bytes filter;
        ZTError error;
    } cases[] = {
        {tlv(0xAA, ""), &LDAPFilterOperationError},
        {tlv(0x89, ""), &LDAPExtensibleError},
        {tlv(0xA9, octets("cn", 0x82)), &LDAPExtensibleValueError},
        {tlv(0xA9, octets("cn", 0x85) + octets("x", 0x83)), &LDAPExtensibleFieldError},
        {tlv(0x85, ""), &LDAPFilterAssertionError},
        {tlv(0x88, ""), &LDAPFilterAssertionError},
        {tlv(0x80, ""), &LDAPFilterAndOrError},
        {tlv(0x82, ""), &LDAPFilterNotError},
        // NOT holds one filter; a second one is no part of it.
        {notOf(present("sn") + present("cn")), &LDAPFilterNotOneError},
        {tlv(0x83, ""), &LDAPFilterEqualsError},
        {tlv(0x84, ""), &LDAPFilterSubstringError},
        {tlv(0xA7, ""), &LDAPFilterPresentError},
        {substrings("cn", ""), &LDAPNoSubstringError},
        {substrings("cn", octets("x", 0x83)), &LDAPSubstringTypeError},
        {substrings("cn", tlv(0xA0, "")), &LDAPSubstringPartError},
        {deep, &LDAPFilterTooDeepError},
        {andOf(wide), &LDAPFilterTooLargeError},
    };
    for (const Case& c : cases) {
        Bytes keep;
        Decoded d = decode(c.filter, keep);
        EXPECT_EQ(d.error, c.error) << c.error->cString();
        // A failed decoding hands over no half-built tree, so a caller that sees an error has
        // nothing to release.
        EXPECT_FALSE(d.tree);
    }
    // A truncated element is the BER reader's error.
    Bytes keep;
    // The whole filter is A3 07 04 02 63 6E 04 01 78. After the cut the outer element still
    // announces seven bytes but has three, and the name inside announces two but has one.
    Decoded truncated = decode(equal("cn", "x").substr(0, 5), keep);
    EXPECT_NE(truncated.error, nullptr);
    EXPECT_FALSE(truncated.tree);
}

// Decodes a filter and packs the tree again; the result must be the same bytes. That holds for
// filters that decoding leaves as they are, so a new row must not use "mail", an empty AND or OR,
// or an extensible match, and its lengths must be in the shortest form.
TEST(VLDAPMessageTest, FiltersEncodeBack)
{
    Bytes filters[] = {
        andOf(equal("cn", "a") + notOf(present("sn"))),
        orOf(substrings("cn", octets("x", 0x81)) + equal("uid", "b")),
        // Several parts stay one substrings filter.
        substrings("cn", octets("a", 0x80) + octets("b", 0x81) + octets("c", 0x82)),
        andOf(atLeast("sn", "a") + atMost("uid", "b") + approx("cn", "c")),
    };
    for (const Bytes& filter : filters) {
        Bytes keep;
        Decoded d = decode(filter, keep);
        ASSERT_TRUE(d.tree);
        BERPacker packer;
        VLDAPMessage::putFilter(packer, d.tree.get());
        // The packed bytes and their length are read after packData() has succeeded.
        ASSERT_TRUE(packer.packData());
        EXPECT_EQ(Bytes(packer.getPacked(), packer.getPackedLength()), filter);
    }
}

// Tests matching with three outcomes: true, false and undefined. A record is selected on true
// alone, and NOT swaps true and false but leaves undefined as it is.
TEST(VLDAPMessageTest, RecordsAgainstFilters)
{
    // adopt() takes over the reference that new created, so the object is released once, when the
    // ZBRef goes.
    ZBRef<ZTDictionary> held = ZBRef<ZTDictionary>::adopt(new ZTDictionary(ZTObject::plainObject));
    ZTDictionary& record = *held;
    // Attribute names match in any case, so the filters may say CN or objectclass for the keys
    // stored below.
    record.setCaseInsensitive();
    record.setCStringForKey("Ann Smith", "cn");
    ZBRef<ZTArray> classes = ZBRef<ZTArray>::adopt(new ZTArray(2, ZTObject::plainObject));
    classes->addCString("top");
    classes->addCString("person");
    record.setObjectForKey(classes.get(), "objectClass");
    // Stored as strings but ordered as numbers. As text, "10" sorts before "2" and RPOPLimit<=2
    // would be true; as numbers 10 and 3 are both above 2, so the row expects false.
    ZBRef<ZTArray> limits = ZBRef<ZTArray>::adopt(new ZTArray(2, ZTObject::plainObject));
    limits->addCString("10");
    limits->addCString("3");
    record.setObjectForKey(limits.get(), "RPOPLimit");
    // A value that is no number leaves the ordering undefined, so both listsLimit>=1 and its NOT
    // fail to match. The absent accountsLimit differs: its comparison is plainly false, and the
    // NOT of it matches.
    record.setCStringForKey("many", "listsLimit");
    // The combined rows trace cn>=A, which is undefined. ANDed with cn=nobody it is false whatever
    // the undefined part might be, so the NOT matches. ANDed with cn=ann smith it stays undefined,
    // and the NOT does not match.
    struct Case {
        Bytes filter;
        bool matches;
    } cases[] = {
        {equal("CN", "ann smith"), true},
        {equal("cn", "ann"), false},
        {equal("objectclass", "PERSON"), true},
        {present("sn"), false},
        {notOf(present("sn")), true},
        {substrings("cn", octets("ann", 0x80) + octets("ith", 0x82)), true},
        {substrings("cn", octets("ann", 0x80) + octets("x", 0x82)), false},
        {substrings("cn", octets("n s", 0x81)), true},
        {orOf(present("sn") + equal("cn", "Ann Smith")), true},
        {andOf(present("sn") + equal("cn", "Ann Smith")), false},
        {andOf(""), true},
        {orOf(""), false},
        // Orderings where the attribute has one (the numbers among its values), else undefined:
        // neither true nor, under NOT, false.
        {atLeast("rpoplimit", "10"), true},
        {atMost("RPOPLimit", "2"), false},
        {notOf(atMost("RPOPLimit", "2")), true},
        {atLeast("listsLimit", "1"), false},
        {notOf(atLeast("listsLimit", "1")), false},
        {atLeast("RPOPLimit", "ten"), false},
        {notOf(atLeast("RPOPLimit", "ten")), false},
        {atLeast("cn", "A"), false},
        {notOf(atLeast("cn", "A")), false},
        {atMost("accountsLimit", "5"), false},
        {notOf(atMost("accountsLimit", "5")), true},
        {orOf(atLeast("cn", "A") + equal("cn", "ann smith")), true},
        {notOf(andOf(atLeast("cn", "A") + equal("cn", "nobody"))), true},
        {notOf(andOf(atLeast("cn", "A") + equal("cn", "ann smith"))), false},
        // No approximate rule: an equality.
        {approx("cn", "ANN SMITH"), true},
        {approx("cn", "Ann"), false},
    };
    for (const Case& c : cases) {
        Bytes keep;
        Decoded d = decode(c.filter, keep);
        ASSERT_TRUE(d.tree);
        EXPECT_EQ(VLDAPMessage::recordMatches(d.tree.get(), &record), c.matches) << d.text;
    }
    // No tree means no condition, so the record matches.
    EXPECT_TRUE(VLDAPMessage::recordMatches(nullptr, &record));
}

// A substrings filter is one test: its parts, in order and without overlap, all in one value.
TEST(VLDAPMessageTest, SubstringPartsMatchOneValueInOrder)
{
    auto initial = [](const Bytes& v) { return octets(v, 0x80); };
    auto any = [](const Bytes& v) { return octets(v, 0x81); };
    auto final = [](const Bytes& v) { return octets(v, 0x82); };
    // The parts consume the value from left to right. In "ab" the start "ab" uses both letters and
    // leaves none for the end "b"; "abb" has one left. Likewise a*bc*c fails on "abc", because
    // "bc" has already taken the last letter. With the values "ab" and "yz", a*z fails since
    // neither value holds both parts.
    struct Case {
        Bytes parts;
        const char* values;  // the record's cn values, "|" between them
        bool matches;
    } cases[] = {
        {initial("ab") + final("b"), "ab", false},
        {initial("ab") + final("b"), "abb", true},
        {any("b") + any("a"), "ab", false},
        {any("b") + any("a"), "bxa", true},
        {any("a") + any("a"), "a", false},
        {any("a") + any("a"), "aa", true},
        {initial("a") + final("z"), "ab|yz", false},
        {initial("a") + final("z"), "ab|axz", true},
        {initial("A") + any("b") + final("C"), "abc", true},
        {initial("a") + any("bc") + final("c"), "abc", false},
        {initial("") + final(""), "", true},
        {any("") + final("x"), "x", true},
        {initial("ab"), "ab|", true},
        {final("yz"), "ab|YZ", true},
        {any("bx"), "ab|yz", false},
    };
    for (const Case& c : cases) {
        ZBRef<ZTDictionary> record = ZBRef<ZTDictionary>::adopt(new ZTDictionary(ZTObject::plainObject));
        record->setCaseInsensitive();
        ZBRef<ZTArray> values = ZBRef<ZTArray>::adopt(new ZTArray(2, ZTObject::plainObject));
        std::string all = c.values;
        // Splits at the bars, and the last piece is added before the loop ends. "ab|" therefore
        // gives "ab" and an empty value, and an empty string gives one empty value rather than
        // none. With no bar left, bar - from is huge and substr() cuts it to the rest.
        for (size_t from = 0;;) {
            size_t bar = all.find('|', from);
            values->addCString(all.substr(from, bar - from).c_str());
            if (bar == std::string::npos) break;
            from = bar + 1;
        }
        record->setObjectForKey(values.get(), "cn");
        Bytes keep;
        Decoded d = decode(substrings("cn", c.parts), keep);
        ASSERT_TRUE(d.tree);
        EXPECT_EQ(VLDAPMessage::recordMatches(d.tree.get(), record.get()), c.matches) << d.text << " on " << c.values;
        // Under a NOT the same test, negated: no wider or narrower set.
        Bytes negatedKeep;
        // Uses its own buffer, as the first one still backs the tree in d.
        Decoded negated = decode(notOf(substrings("cn", c.parts)), negatedKeep);
        EXPECT_EQ(VLDAPMessage::recordMatches(negated.tree.get(), record.get()), !c.matches) << negated.text;
    }
    // Separate filters ANDed are still tested each on its own.
    ZBRef<ZTDictionary> record = ZBRef<ZTDictionary>::adopt(new ZTDictionary(ZTObject::plainObject));
    // The single letter satisfies both cn=a* and cn=*a, because two filters do not share out the
    // value. As one filter, a*a would need two letters.
    record->setCStringForKey("a", "cn");
    Bytes keep;
    Decoded both = decode(andOf(substrings("cn", initial("a")) + substrings("cn", final("a"))), keep);
    EXPECT_TRUE(VLDAPMessage::recordMatches(both.tree.get(), record.get())) << both.text;
}

// A lone substring test (the account list's filter, a database "contains"): the value anywhere
// in one string of the attribute, letters compared without case; long values and parts too.
TEST(VLDAPMessageTest, LoneSubstringTestFindsThePartInAnyValue)
{
    ZBRef<ZTDictionary> record = ZBRef<ZTDictionary>::adopt(new ZTDictionary(ZTObject::plainObject));
    ZBRef<ZTArray> names = ZBRef<ZTArray>::adopt(new ZTArray(2, ZTObject::plainObject));
    names->addCString("Ann Smith");
    names->addCString("ann.smith@example.org");
    record->setObjectForKey(names.get(), "uid");
    // The one "b" stands at the very end, so the long part fits at offset 98,000 and nowhere
    // before it. At every earlier offset 2,000 letters agree before the last one fails, which is
    // the costly case for a plain search.
    const std::string longValue = std::string(100000, 'a') + "b";
    record->setCStringForKey(longValue.c_str(), "cn");
    const std::string longPart = std::string(2000, 'a') + "b";
    // An empty part is found in any value, but the attribute must exist: uid matches and the
    // absent sn does not. The part ending in a NUL is four bytes long; cut at the NUL it would be
    // "ith" and would wrongly be found in "Smith".
    struct Case {
        const char* attribute;
        Bytes part;
        bool matches;
    } cases[] = {
        {"uid", "n s", true},
        {"uid", "N SMITH", true},
        {"uid", "@EXAMPLE", true},
        {"uid", "", true},
        {"uid", "smiths", false},
        {"uid", "ann smith@", false},
        // No value holds a NUL.
        {"uid", Bytes("ith\0", 4), false},
        {"cn", longPart, true},
        {"cn", "AAAAAAAAAAAAAAAAAAAAB", true},
        {"cn", longPart + "b", false},
        {"sn", "", false},
    };
    for (const Case& c : cases) {
        // Built by hand, not decoded, so the node stands alone without a substrings filter around
        // it and no rewriting has touched its attribute.
        VDirectorySearch node(VDirectorySearch::searchAny);
        node.setName(c.attribute);
        node.setData(c.part.data(), uint32_t(c.part.size()));
        // The label shows at most 30 bytes of the part, to keep a failure with the long part
        // readable.
        EXPECT_EQ(VLDAPMessage::recordMatches(&node, record.get()), c.matches)
            << c.attribute << " " << c.part.substr(0, 30) << " (" << c.part.size() << " bytes)";
    }
}

// The numbers are the standard LDAP result codes. A filter error, which concerns the request and
// not a directory record, is answered with 1, operationsError.
TEST(VLDAPMessageTest, ResultCodesAndResults)
{
    EXPECT_EQ(VLDAPMessage::resultCodeFor(nullptr), 0);
    EXPECT_EQ(VLDAPMessage::resultCodeFor(&VDirectory::RecordDNNotFoundError), 32);
    EXPECT_EQ(VLDAPMessage::resultCodeFor(&VDirectory::UnknownAttributeError), 17);
    EXPECT_EQ(VLDAPMessage::resultCodeFor(&VDirectory::SchemaCheckError), 65);
    EXPECT_EQ(VLDAPMessage::resultCodeFor(&VDirectory::AccessDeniedError), 50);
    EXPECT_EQ(VLDAPMessage::resultCodeFor(&VDirectory::ProtocolError), 2);
    EXPECT_EQ(VLDAPMessage::resultCodeFor(&VDirectory::RecordLimitExceededError), 4);
    EXPECT_EQ(VLDAPMessage::resultCodeFor(&LDAPFilterOperationError), 1);
    BERPacker packer;
    VLDAPMessage::putResult(packer, VLDAPMessage::bindResponse, 49, "incorrect password");
    ASSERT_TRUE(packer.packData());
    // The expected bytes are the operation alone, without the outer sequence and message ID: tag
    // 0x61, the code as an ENUMERATED (49 is 0x31), an empty matched DN and the text.
    EXPECT_EQ(Bytes(packer.getPacked(), packer.getPackedLength()),
              tlv(0x61, Bytes("\x0A\x01\x31", 3) + octets("") + octets("incorrect password")));
}

}  // namespace

TEST(VLDAPMessageTest, DNSyntax)
{
    // Around the equals sign and the separators blanks and tabs are allowed, but not inside a
    // name. A value may be empty, a name may not, and after each comma or plus another name=value
    // must follow. An escaped comma belongs to the value, while a backslash at the end has nothing
    // to escape. In a dotted number no component may be empty.
    struct Case {
        const char* dn;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"   ", true},
        {"cn=Bob,o=test", true},
        {"CN = Bob , o=test", true},
        {"cn\t=Bob,\to=test", true},
        {"cn=a+sn=b,o=test", true},
        {"cn=,o=test", true},
        {"cn=a\\,b,o=test", true},
        {"2.5.4.3=Bob", true},
        {"x-y1=v", true},
        {"garbage", false},
        {"cn=Bob,,o=test", false},
        {"cn=Bob,o=test,", false},
        {"=Bob,o=test", false},
        {"c n=Bob", false},
        {"cn=a+,o=test", false},
        {"cn=a\\", false},
        {"2..5=x", false},
        {"2.5.=x", false},
        {"c_n=x", false},
    };
    for (const Case& c : cases) EXPECT_EQ(VLDAPMessage::isDNSyntax(c.dn), c.valid) << c.dn;
    // A null pointer counts as the empty DN, which is valid.
    EXPECT_TRUE(VLDAPMessage::isDNSyntax(nullptr));
}
