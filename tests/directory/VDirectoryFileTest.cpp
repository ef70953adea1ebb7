// The file storage unit through the directory service: the record operations' cases as one
// table, the stored line, hostile values, renames, the top record, and a random sequence of
// changes with merges and reopenings checked against a model.

// system
#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <random>
#include <string>

#include <gtest/gtest.h>

// foundation
#include "foundation/ZTPropertyList.h"
#include "foundation/ZTStringConv.h"
#include "foundation/ZTTime.h"

// directory
#include "directory/VDirectoryDN.h"

// tests
#include "FileDirectorySupport.h"

namespace {

class FileUnitTest : public FileDirectoryTest {};

// Joins the unit's two files, the data file first, so a line is found whether it still stands
// among the updates or a merge has moved it. A search of the result finds the first match, which
// is the one in the data file if both hold the text.
std::string dataFile(const char* unitName = "Main")
{
    return readWhole(std::string("Directory/") + unitName + ".data") +
           readWhole(std::string("Directory/") + unitName + ".updates");
}

// The steps run in one unit, from top to bottom, and build on each other: the child needs the
// parent added before it, the searches need the tree that the earlier adds and deletes left. A
// step inserted, removed or moved can therefore change what later steps should expect.
TEST_F(FileUnitTest, RecordOperationsThroughTheService)
{
    // Without the unit the later steps would fail one after another with misleading texts, so its
    // absence ends the test here.
    ASSERT_NE(unit(), nullptr);
    // Keys under the top: "0:3=", the value quoted, each control byte escaped in four bytes
    // (three in the DN, so the DN stays within what the service routes).
    std::string longest, tooLong;
    // The key comes to 4 bytes for "0:3=", 2 for the quotes and 62 * 4 = 248 for the escaped
    // bytes, 254 in all, which a step below expects to be accepted.
    for (int i = 0; i < 62; i++) longest += "\\01";
    // One escaped byte fewer and five plain letters give 61 * 4 + 5 = 249 bytes of text. With the
    // same 4 and 2 around it the key has 255 bytes, one more than is accepted, so the two strings
    // test both sides of the limit.
    for (int i = 0; i < 61; i++) tooLong += "\\01";
    tooLong += "kkkkk";
    // Each step: an operation, and what it gives (an error text, a record, or search keys).
    struct Step {
        const char* what;
        // Called when the loop reaches the step, not when the table is built, so it sees the
        // directory as the earlier steps left it.
        std::function<std::string()> run;
        std::string expected;
    };
    // A null error means success and becomes "ok", so that results, error texts and search keys
    // can all be compared as strings in one table.
    auto error = [](ZTError e) { return std::string(e != nullptr ? e->cString() : "ok"); };
    Step steps[] = {
        {"add under a missing parent",
         [&] { return error(add("uid=John,cn=example", "{objectclass=inetOrgPerson;}")); },
         "directory record with the specified DN is not found"},
        {"add the parent", [&] { return error(add("cn=example", "{objectclass=top;}")); }, "ok"},
        {"add the child",
         [&] { return error(add("uid=John,cn=example", "{objectclass=inetOrgPerson; cn=\"John Smith\"; sn=Smith;}")); },
         "ok"},
        {"the child's line",
         [&] {
             // Cuts out the one line that starts with this record's number, its newline included,
             // by reading the files while the unit is open. So the step also requires that an add
             // has reached the file when it returns. If the line is missing, the whole content is
             // returned and the failure message shows what was written instead.
             std::string data = dataFile();
             size_t at = data.find("A000000001:");
             return at == std::string::npos ? data : data.substr(at, data.find('\n', at) + 1 - at);
         },
         "A000000001:2:8:1:101=\"john\"\t3=\"John Smith\"\t4=Smith\n"},
        {"the same DN", [&] { return error(add("uid=John,cn=example", "{objectclass=inetOrgPerson;}")); },
         "directory record has a duplicate DN"},
        {"the DN in other case", [&] { return error(add("UID=JOHN,CN=Example", "{objectclass=inetOrgPerson;}")); },
         "directory record has a duplicate DN"},
        {"read back", [&] { return read("uid=john,cn=example"); },
         "{cn=\"John Smith\";objectclass=(top,person,organizationalPerson,inetOrgPerson);sn=Smith;uid=john;}"},
        {"read some attributes", [&] { return read("uid=JOHN,cn=EXAMPLE", "(UID, nothing)"); }, "{uid=john;}"},
        {"no objectclass", [&] { return error(add("uid=x,cn=example", "{cn=x;}")); },
         "cannot add a record: objectClass is not specified"},
        {"an unknown class", [&] { return error(add("uid=x,cn=example", "{objectclass=nosuch;}")); },
         "directory record objectClass is unknown"},
        // LDAP clients list the whole chain, in any order: the deepest class is the record's.
        {"a class chain",
         [&] { return error(add("uid=chain,cn=example", "{objectclass=(inetOrgPerson,top,person); sn=c;}")); },
         "ok"},
        {"the chain read back", [&] { return read("uid=chain,cn=example", "(objectclass)"); },
         "{objectclass=(top,person,organizationalPerson,inetOrgPerson);}"},
        {"classes of two chains",
         [&] { return error(add("uid=y,cn=example", "{objectclass=(person,organizationalUnit);}")); },
         "directory schema check error"},
        {"an unknown class in a chain",
         [&] { return error(add("uid=y,cn=example", "{objectclass=(top,nosuch);}")); },
         "directory record objectClass is unknown"},
        {"an empty chain", [&] { return error(add("uid=y,cn=example", "{objectclass=();}")); },
         "cannot add a record: objectClass is not specified"},
        {"drop the chain", [&] { return error(VDirectory::deleteDirectoryRecordByDN("uid=chain,cn=example", nullptr)); },
         "ok"},
        {"an unknown attribute", [&] { return error(add("uid=x,cn=example", "{objectclass=person; badge=1;}")); },
         "unknown directory attribute name"},
        {"leaves nothing", [&] { return read("uid=x,cn=example"); },
         "error: directory record with the specified DN is not found"},
        {"an unknown RDN attribute", [&] { return error(add("badge=1,cn=example", "{objectclass=person;}")); },
         "unknown directory attribute name"},
        {"a 254-byte key", [&] { return error(add(("cn=" + longest).c_str(), "{objectclass=person;}")); }, "ok"},
        {"a 255-byte key", [&] { return error(add(("cn=" + tooLong).c_str(), "{objectclass=person;}")); },
         "unknown directory attribute name"},
        {"the 254-byte key's record", [&] { return read(("cn=" + longest).c_str(), "(objectclass)"); },
         "{objectclass=(top,person);}"},
        {"delete with a child", [&] { return error(VDirectory::deleteDirectoryRecordByDN("cn=example", nullptr)); },
         "directory record has children and cannot be removed"},
        {"both still there", [&] { return read("cn=example", "(cn)") + read("uid=john,cn=example", "(uid)"); },
         "{cn=example;}{uid=john;}"},
        {"update: replace then add",
         [&] {
             // The first dictionary holds values to add, the second values that replace the old
             // ones. The record has no mail yet, and the next step expects (a,b): the replacement
             // is applied first and the addition goes on top. The other order would leave only a.
             return error(VDirectory::updateDirectoryRecordForDN("uid=john,cn=example", dict("{mail=b;}").get(),
                                                                 dict("{mail=a;}").get(), nullptr, nullptr));
         },
         "ok"},
        {"added to the replaced", [&] { return read("uid=john,cn=example", "(mail)"); }, "{mail=(a,b);}"},
        {"update: add what is there",
         [&] {
             // The record holds (a,b) and is given (b,c). The b that is already there must neither
             // be stored twice nor make the update fail, so (a,b,c) is expected.
             return error(VDirectory::updateDirectoryRecordForDN("uid=john,cn=example", dict("{mail=(b,c);}").get(),
                                                                 nullptr, nullptr, nullptr));
         },
         "ok"},
        {"each value once", [&] { return read("uid=john,cn=example", "(mail)"); }, "{mail=(a,b,c);}"},
        {"update: remove, unknown name",
         [&] {
             // The unknown name stands in the replacement dictionary and the update is refused.
             // The next step puts an unknown name into the removal list, where it is passed over
             // and the update succeeds.
             return error(VDirectory::updateDirectoryRecordForDN("uid=john,cn=example", nullptr,
                                                                 dict("{badge=1;}").get(), nullptr, nullptr));
         },
         "unknown directory attribute name"},
        {"update: remove",
         [&] {
             // Removes two attributes the record has and one name the schema lacks. The read that
             // follows asks for uid and cn as well, to show that the value from the RDN and an
             // attribute not listed both remain.
             return error(VDirectory::updateDirectoryRecordForDN("uid=john,cn=example", nullptr, nullptr,
                                                                 list("(mail, sn, nosuch)").get(), nullptr));
         },
         "ok"},
        {"removed; RDN kept", [&] { return read("uid=john,cn=example", "(mail, sn, uid, cn)"); },
         "{cn=\"John Smith\";uid=john;}"},
        {"add more children",
         [&] {
             // Parents come before children, since an add under a missing parent is refused. The
             // four results are joined, so "okokokok" means each add succeeded, and a failed one
             // shows its error text in its place.
             std::string all;
             for (const char* dn :
                  {"uid=ann,cn=example", "uid=bob,uid=ann,cn=example", "uid=cat,uid=bob,uid=ann,cn=example"})
                 all += error(add(dn, "{objectclass=inetOrgPerson; mail=x@y;}"));
             return all + error(add("ou=unit,cn=example", "{objectclass=organizationalUnit;}"));
         },
         "okokokok"},
        {"one level, full keys", [&] { return search("cn=example", "(uid=JOHN)", false); }, "uid=john,cn=example"},
        {"one level, relative keys", [&] { return search("cn=example", "(uid=JOHN)", false, 0, true); }, "uid=john"},
        {"one level, every child", [&] { return search("cn=example", "(objectclass=*)", false, 0, true); },
         "ou=unit|uid=ann|uid=john"},
        {"subtree, a grandchild", [&] { return search("cn=example", "(uid=cat)", true); },
         "uid=cat,uid=bob,uid=ann,cn=example"},
        {"subtree, relative: the base is the empty key",
         [&] { return search("uid=ann,cn=example", "(uid=*)", true, 0, true); }, "|uid=bob|uid=cat,uid=bob"},
        {"subtree, the base alone matches", [&] { return search("uid=ann,cn=example", "(uid=ann)", true); },
         "uid=ann,cn=example"},
        {"subtree from the top", [&] { return search("", "(mail=x@y)", true); },
         "uid=ann,cn=example|uid=bob,uid=ann,cn=example|uid=cat,uid=bob,uid=ann,cn=example"},
        {"a class filter", [&] { return search("cn=example", "(objectclass=person)", false, 0, true); },
         "uid=ann|uid=john"},
        {"a class filter, its subclass",
         [&] { return search("cn=example", "(objectClass=organizationalPerson)", false, 0, true); },
         "uid=ann|uid=john"},
        {"a substring on the class", [&] { return search("cn=example", "(objectclass=per*)", false); }, ""},
        {"an unknown attribute filter", [&] { return search("cn=example", "(badge=1)", true); }, ""},
        // A test of an attribute the schema lacks is undefined, and stays so under a NOT; only its
        // presence is plainly false (RFC 4511 4.5.1.7).
        {"not an unknown attribute", [&] { return search("cn=example", "(!(badge=1))", false, 0, true); }, ""},
        {"unknown attributes under NOT, OR and AND",
         [&] {
             // Three-valued logic, worked through: for ann, badge=1 is undefined and uid=john
             // false, so the OR is undefined and its NOT finds nothing, while the AND is false
             // whatever badge is and its NOT finds ann. For john the OR is true and the AND
             // undefined, so neither negation finds him. Each filter's result ends in a slash,
             // which keeps empty results visible.
             std::string all;
             for (const char* filter : {"(!(badge=*))", "(|(badge=1)(uid=john))", "(!(|(badge=1)(uid=john)))",
                                        "(!(&(badge=1)(uid=john)))", "(!(badge=1*))"})
                 all += search("cn=example", filter, false, 0, true) + "/";
             return all;
         },
         "ou=unit|uid=ann|uid=john/uid=john//ou=unit|uid=ann//"},
        {"substrings",
         [&] {
             // Only john has a cn, "John Smith". The values differ from it in case and still
             // match, but the position counts: "Smith" is found at the end and not at the start.
             // The two filters that find nothing leave the three slashes in a row.
             std::string all;
             for (auto [operation, value] : {std::pair{VDirectorySearch::searchAny, "Smi"},
                                             {VDirectorySearch::searchInitial, "JOHN"},
                                             {VDirectorySearch::searchFinal, "smith"},
                                             {VDirectorySearch::searchAny, "xq"},
                                             {VDirectorySearch::searchInitial, "Smith"},
                                             {VDirectorySearch::searchEqual, "john smith"}}) {
                 // The filter is built directly, without going through the text parser, and the
                 // pointer object has to outlive the search that uses it.
                 VDirectorySearchPtr filter(test(operation, "CN", value));
                 all += searchTree("cn=example", filter.get(), false, 0, true) + "/";
             }
             return all;
         },
         "uid=john/uid=john/uid=john///uid=john/"},
        {"any value of several",
         [&] {
             VDirectorySearchPtr filter(test(VDirectorySearch::searchEqual, "mail", "x@y"));
             return searchTree("uid=ann,cn=example", filter.get(), false, 0, true);
         },
         "uid=bob"},
        {"add a record with an ordered attribute",
         [&] { return error(add("alertTimeStamp=20240102030405,ou=unit,cn=example", "{objectclass=PelandoriumAlert; alertText=hi;}")); },
         "ok"},
        {"orderings where the attribute has a rule",
         [&] {
             // The stored stamp is 20240102030405, so the first filter holds, the second is false
             // and its negation holds. "soon" is no time stamp: the comparison is undefined, and a
             // NOT around it finds nothing either.
             std::string all;
             for (const char* filter : {"(alertTimeStamp>=20240101000000)", "(alertTimeStamp<=20231231235959)",
                                        "(!(alertTimeStamp<=20231231235959))", "(alertTimeStamp>=soon)",
                                        "(!(alertTimeStamp>=soon))"})
                 all += search("ou=unit,cn=example", filter, false, 0, true) + "/";
             return all;
         },
         "alerttimestamp=20240102030405//alerttimestamp=20240102030405///"},
        {"orderings without a rule are undefined, also under NOT",
         [&] {
             // The attribute cn is known but has no ordering rule, badge is not known at all, and
             // both give undefined. In the last filter the undefined cn<=z does not spoil the OR,
             // because uid=ann is true for one record.
             std::string all;
             for (const char* filter : {"(cn>=A)", "(!(cn>=A))", "(!(badge<=1))", "(|(cn<=z)(uid=ann))"})
                 all += search("cn=example", filter, false, 0, true) + "/";
             return all;
         },
         "///uid=ann/"},
        {"approximate is equality", [&] { return search("cn=example", "(cn~=JOHN SMITH)", false, 0, true); }, "uid=john"},
        {"a missing base", [&] { return search("cn=nothing", nullptr, false); },
         " !directory record with the specified DN is not found"},
        {"limit 2 of 3, in key order", [&] { return search("cn=example", nullptr, false, 2, true); },
         "uid=ann|uid=john !search record limit exceeded"},
        {"limit 3 of 3", [&] { return search("cn=example", nullptr, false, 3, true); }, "ou=unit|uid=ann|uid=john"},
        {"delete the child",
         [&] { return error(VDirectory::deleteDirectoryRecordByDN("uid=cat,uid=bob,uid=ann,cn=example", nullptr)); },
         "ok"},
        {"deleted", [&] { return read("uid=cat,uid=bob,uid=ann,cn=example"); },
         "error: directory record with the specified DN is not found"},
        {"delete a missing one",
         [&] { return error(VDirectory::deleteDirectoryRecordByDN("uid=cat,uid=bob,uid=ann,cn=example", nullptr)); },
         "directory record with the specified DN is not found"},
    };
    // A step that fails is reported with its name and the loop goes on. When several fail
    // together, look at the first one, since the later steps rest on its result.
    for (Step& step : steps) EXPECT_EQ(step.run(), step.expected) << step.what;

    // The same records after a reopening.
    std::string before = search("", nullptr, true, 0, false, "(\"*\")");
    // From here on the answers can only come from what the unit wrote to its files, so a change
    // that was kept in memory alone would show as a difference.
    restart();
    EXPECT_EQ(search("", nullptr, true, 0, false, "(\"*\")"), before);
    EXPECT_EQ(read("uid=john,cn=example", "(cn)"), "{cn=\"John Smith\";}");
}

// Every byte as a hexadecimal escape: a DN component that any reader of DNs decodes.
std::string escapedRDN(const char* attribute, const std::string& value)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string rdn = std::string(attribute) + "=";
    // The bytes are taken as unsigned, because a plain char may be signed: 0xff would then be
    // negative and c >> 4 would index before the table. For example 'a', which is 0x61, becomes
    // \61 and 0xff becomes \FF.
    for (unsigned char c : value) {
        rdn += '\\';
        rdn += digits[c >> 4];
        rdn += digits[c & 15];
    }
    return rdn;
}

// Gives the form in which the service returns RDN values: a record added as uid=John reads back as
// uid=john, so the expected text has to be lowered too.
std::string lower(std::string text)
{
    for (char& c : text) c = ZTToLower(c);
    return text;
}

// Each case sends the same bytes through three places, the RDN, a single value and the second of
// two values, and compares them before and after a reopening. Bytes that mean something to the
// stored line or to the DN syntax, such as TAB, newline, quote and comma, must not end or split
// anything there.
TEST_F(FileUnitTest, HostileValuesComeBackByteForByte)
{
    ASSERT_EQ(add("o=x", "{objectclass=organization;}"), nullptr);
    struct Case {
        const char* what;
        std::string value;
    } cases[] = {
        {"a quote", "say \"hi\""},
        {"a backslash", "a\\b\\"},
        {"a TAB", "a\tb"},
        {"a CR", "a\rb"},
        {"a LF", "a\nb\n"},
        {"a forged pair", "x\"\t3=\"forged"},
        {"DN specials", "a,b+c=d;e<f>#"},
        {"invalid UTF-8", "\xff\xfe\xc3("},
        {"control bytes", std::string("\x01\x02\x1f\x7f", 4)},
        {"blanks at the ends", " padded "},
        {"an empty value", ""},
        {"very long", std::string(70000, 'v') + "\n" + std::string(70000, 'w')},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Releases the autoreleased objects of one case before the next, so the case with 140,001
        // bytes does not pile up on the others.
        ZBAutoreleasePool inner;
        // As a value of a record whose RDN is the same bytes (where they fit a key).
        std::string rdnValue = c.value.size() < 60 ? lower(c.value) : "long" + std::to_string(n);
        // With each byte escaped, a comma or plus sign inside the value cannot split the DN. An
        // empty value gives "cn=,o=x", which must work as well. The very long value does not fit a
        // key, so that record is named by its position among the cases, "long11".
        std::string dn = escapedRDN("cn", rdnValue) + ",o=x";
        n++;
        ZBRef<ZTDictionary> attributes = dict("{objectclass=person;}");
        attributes->setObjectForKey(str(c.value).get(), "description");
        // The plain value in front makes this a list of two, so the hostile bytes also have to
        // survive next to a separator between values. The check below reads index 1 and so also
        // expects the order to be kept.
        ZBRef<ZTArray> several = list("(first)");
        several->addObject(str(c.value).get());
        attributes->setObjectForKey(several.get(), "telephoneNumber");
        ASSERT_EQ(VDirectory::addDirectoryRecordForDN(dn.c_str(), attributes.get(), nullptr), nullptr) << dn;
        // The first pass reads the record from the unit that took the add, the second from the
        // unit opened again on its files. Each following case therefore starts in a freshly opened
        // unit that holds the earlier cases' records.
        for (int pass = 0; pass < 2; pass++) {
            ZTError error = nullptr;
            ZBRef<ZTDictionary> record =
                ZBRef<ZTDictionary>::adopt(VDirectory::readDirectoryRecordByDN(dn.c_str(), error, nullptr, nullptr));
            // The error is null when the read succeeds. That does no harm here, since gtest
            // evaluates the streamed message only when the assertion fails.
            ASSERT_TRUE(record) << error->cString();
            EXPECT_EQ(std::string(record->cStringForKey("description")), c.value);
            EXPECT_EQ(std::string(record->cStringForKey("cn")), rdnValue);
            ZTArray* values = record->arrayForKey("telephoneNumber");
            ASSERT_NE(values, nullptr);
            ASSERT_EQ(values->count(), 2);
            EXPECT_EQ(std::string(values->cStringAtIndex(1)), c.value);
            // The key a search gives names the record again.
            std::string found = search("o=x", ("(description=" + std::string("*") + ")").c_str(), false);
            // The search returns the records of all earlier cases too, so the key is looked for
            // inside the joined text. VNormalDN brings the hexadecimal DN into the normal form in
            // which searches report keys.
            EXPECT_NE(found.find(VNormalDN(dn.c_str()).cString()), std::string::npos) << found;
            if (pass == 0) restart();
        }
    }
    size_t count = 0;
    ZTError searched = nullptr;
    ZBRef<ZTDictionary> all = ZBRef<ZTDictionary>::adopt(
        VDirectory::findDirectoryRecords("o=x", searched, nullptr, false, nullptr, false, 0, nullptr));
    ASSERT_TRUE(all);
    // Goes the other way round: each key the search reports is used as a DN without any change. A
    // key whose special bytes were escaped wrongly would name another record or none.
    for (unsigned int i = 0; i < all->count(); i++, count++) {
        ZTError error = nullptr;
        ZBRef<ZTDictionary> again = ZBRef<ZTDictionary>::adopt(
            VDirectory::readDirectoryRecordByDN(all->keyAtIndex(i), error, nullptr, nullptr));
        EXPECT_TRUE(again) << all->keyAtIndex(i);
    }
    // One record for each case, and no base, since only one level below it was searched. The count
    // would be off if a newline in a value had split a record or two cases had shared a key.
    EXPECT_EQ(count, std::size(cases));

    // A NUL cannot be part of a stored text, so an RDN holding one is refused.
    EXPECT_EQ(add("cn=a\\00b,o=x", "{objectclass=person;}"), &VDirectory::UnknownAttributeError);
    // Nor can a value whose text would not read back.
    ZBRef<ZTDictionary> attributes = dict("{objectclass=person;}");
    // A data object in the place of a string. The add must fail as a whole, and the read after it
    // shows that no part of the record was stored.
    ZBRef<ZTData> bytes = ZBRef<ZTData>::adopt(new ZTData("ab", 2, ZTObject::plainObject));
    attributes->setObjectForKey(bytes.get(), "description");
    EXPECT_EQ(VDirectory::addDirectoryRecordForDN("cn=data,o=x", attributes.get(), nullptr),
              &VDirectory::SchemaCheckError);
    EXPECT_EQ(read("cn=data,o=x"), "error: directory record with the specified DN is not found");
}

// The store's top has no parent record and so no RDN below one. The test follows it through add,
// duplicate, update, refused rename, refused delete and delete, with a reopening after the update
// and another after the last delete.
TEST_F(FileUnitTest, TheTopRecordIsStoredWithoutAnRDN)
{
    ASSERT_EQ(VDirectory::addStore("Corp", "o=corp", false), nullptr);
    // Adding the store only makes a place for the DN. The top record itself does not exist until
    // it is added like any other.
    EXPECT_EQ(read("o=corp"), "error: directory record with the specified DN is not found");
    ASSERT_EQ(add("o=corp", "{objectclass=organization; o=corp; description=\"the company\";}"), nullptr);
    // Errors are compared by address, because each kind is one static object.
    EXPECT_EQ(add("o=corp", "{objectclass=organization;}"), &RecordDuplicateDNError);
    ASSERT_EQ(add("ou=staff,o=corp", "{objectclass=organizationalUnit;}"), nullptr);
    EXPECT_EQ(read("o=corp", "(o, description, objectclass)"),
              "{description=\"the company\";o=corp;objectclass=(top,organization);}");
    // Unlike a search from a record further down, one from the store's own top gives only what
    // lies below it, although the top record exists.
    EXPECT_EQ(search("o=corp", nullptr, true), "ou=staff,o=corp");
    EXPECT_EQ(VDirectory::updateDirectoryRecordForDN("o=corp", nullptr, dict("{description=changed;}").get(), nullptr,
                                                     nullptr),
              nullptr);
    // A rename would have to give the top record an RDN, or in the next call take the RDN away
    // from an ordinary one. Both are refused with the same error, and the reads that follow rely
    // on the tree being unchanged.
    EXPECT_EQ(VDirectory::renameDirectoryRecordForDN("o=corp", "ou=x,o=corp", nullptr, true),
              &VDirectory::UnknownAttributeError);
    EXPECT_EQ(VDirectory::renameDirectoryRecordForDN("ou=staff,o=corp", "o=corp", nullptr, true),
              &VDirectory::UnknownAttributeError);
    // The children rule holds for the top too, so the two deletes further down have to run child
    // first.
    EXPECT_EQ(VDirectory::deleteDirectoryRecordByDN("o=corp", nullptr), &RecordHasChildrenError);
    restart();
    EXPECT_EQ(read("o=corp", "(description)"), "{description=changed;}");
    EXPECT_EQ(VDirectory::deleteDirectoryRecordByDN("ou=staff,o=corp", nullptr), nullptr);
    EXPECT_EQ(VDirectory::deleteDirectoryRecordByDN("o=corp", nullptr), nullptr);
    restart();
    EXPECT_EQ(read("o=corp"), "error: directory record with the specified DN is not found");
}

// Follows a few records through a chain of renames, each starting from the names the one before it
// left. The reads check both the record that was named and the child that was not, since the
// child's DN changes only through its parent.
TEST_F(FileUnitTest, RenamesMoveSubtreesInOneChange)
{
    for (const char* dn : {"o=a", "uid=ann,o=a", "uid=kid,uid=ann,o=a", "o=b", "uid=john,o=b"})
        ASSERT_EQ(add(dn, "{objectclass=inetOrgPerson; cn=\"Some One\";}"), nullptr) << dn;
    auto rename = [](const char* from, const char* to, bool deleteOld) {
        return VDirectory::renameDirectoryRecordForDN(from, to, nullptr, deleteOld);
    };
    // Same parent, the old RDN dropped: the children come along.
    ASSERT_EQ(rename("uid=ann,o=a", "uid=anna,o=a", true), nullptr);
    EXPECT_EQ(read("uid=ann,o=a"), "error: directory record with the specified DN is not found");
    EXPECT_EQ(read("uid=anna,o=a", "(uid)"), "{uid=anna;}");
    EXPECT_EQ(read("uid=kid,uid=anna,o=a", "(uid)"), "{uid=kid;}");
    // The old RDN kept: its value stays among the attribute's values.
    ASSERT_EQ(rename("uid=anna,o=a", "uid=annie,o=a", false), nullptr);
    EXPECT_EQ(read("uid=annie,o=a", "(uid)"), "{uid=(annie,anna);}");
    // Values equal to the RDN value but for case are that value.
    ASSERT_EQ(rename("uid=john,o=b", "cn=some one,o=b", false), nullptr);
    // John had the cn "Some One" and now gets the RDN cn=some one. The two are one value, so cn
    // has a single value in the RDN's spelling, while uid=john stays behind as an ordinary
    // attribute because the old RDN is kept.
    EXPECT_EQ(read("cn=Some One,o=b", "(uid, cn)"), "{cn=\"some one\";uid=john;}");
    // Below a younger record (a higher number), and back across a reopening.
    ASSERT_EQ(rename("uid=annie,o=a", "uid=annie,o=b", true), nullptr);
    // With relative keys the base is the empty key, hence the bar at the start. The kid is found
    // below annie's new place without having been renamed itself.
    EXPECT_EQ(search("o=b", nullptr, true, 0, true), "|cn=some one|uid=annie|uid=kid,uid=annie");
    EXPECT_EQ(search("o=a", nullptr, true), "o=a");
    // Never below itself or its own children; never onto another record.
    EXPECT_EQ(rename("uid=annie,o=b", "uid=x,uid=kid,uid=annie,o=b", true), &RecordMoveBelowItselfError);
    EXPECT_EQ(rename("uid=annie,o=b", "uid=x,uid=annie,o=b", true), &RecordMoveBelowItselfError);
    EXPECT_EQ(rename("uid=annie,o=b", "cn=Some One,o=b", true), &RecordDuplicateDNError);
    EXPECT_EQ(rename("uid=annie,o=b", "uid=x,o=missing", true), &VDirectory::RecordDNNotFoundError);
    EXPECT_EQ(rename("uid=nobody,o=b", "uid=x,o=b", true), &VDirectory::RecordDNNotFoundError);
    // The target is the record itself, written in another case. It must count neither as a
    // duplicate nor as a move below itself, and the name stays uid=annie.
    EXPECT_EQ(rename("uid=annie,o=b", "UID=Annie,o=b", true), nullptr);
    restart();
    EXPECT_EQ(search("o=b", nullptr, true, 0, true), "|cn=some one|uid=annie|uid=kid,uid=annie");
    EXPECT_EQ(read("uid=kid,uid=annie,o=b", "(cn)"), "{cn=\"Some One\";}");

    // A rename the record file refuses leaves exactly the old record, also after a reopening.
    uint32_t saved = DIRDataFile::offsetLimit;
    // Leaves room for 8 more bytes in the updates file, too few for the line a rename has to
    // write, so the write is refused in the middle of the operation. The limit is static and is
    // put back right after, or later adds would fail too.
    DIRDataFile::offsetLimit = uint32_t(readWhole("Directory/Main.updates").size()) + 8;
    EXPECT_EQ(rename("uid=kid,uid=annie,o=b", "uid=kid,o=a", true), &DIRDataFile::FileSizeLimitError);
    DIRDataFile::offsetLimit = saved;
    EXPECT_EQ(read("uid=kid,o=a"), "error: directory record with the specified DN is not found");
    EXPECT_EQ(read("uid=kid,uid=annie,o=b", "(uid)"), "{uid=kid;}");
    // The add succeeds only if the refused rename left nothing behind under the new name. After
    // the reopening both kids are there, the old one below annie and the new one below o=a.
    ASSERT_EQ(add("uid=kid,o=a", "{objectclass=person;}"), nullptr);
    restart();
    EXPECT_EQ(search("", nullptr, true, 0, false),
              "cn=some one,o=b|o=a|o=b|uid=annie,o=b|uid=kid,o=a|uid=kid,uid=annie,o=b");
}

// A search stops at 1000 records or after eleven levels and must then say so, whether or not it
// found anything. The test runs into each bound from both sides and then checks that the index and
// the walk over the records agree about them.
TEST_F(FileUnitTest, SearchesSayWhenTheyStopShort)
{
    stop();
    // The files are written while the unit is stopped and are read when it starts, which spares a
    // thousand adds. There are 1001 children, one more than a search returns.
    writeUnitFiles("Directory/Main", bulkRecords(1001));
    start();
    // Counts keys joined by bars, so the number is bars plus one. Only a fully empty text means
    // none: the base given as a relative key is empty too, but shows as a bar in front of the next
    // key.
    auto count = [](const std::string& keys) {
        return keys.empty() ? 0 : std::count(keys.begin(), keys.end(), '|') + 1;
    };
    // Gives the number of keys followed by the error, if there was one. Five keys and a cut give
    // "5 !search record limit exceeded", a complete result just "1000".
    auto cutAt = [&](unsigned int limit) {
        std::string found = search("cn=base", nullptr, false, limit, true);
        size_t mark = found.find(" !");
        return std::to_string(count(found.substr(0, mark))) + (mark != std::string::npos ? found.substr(mark) : "");
    };
    EXPECT_EQ(cutAt(0), "1000 !search record limit exceeded");
    EXPECT_EQ(cutAt(5000), "1000 !search record limit exceeded");
    EXPECT_EQ(cutAt(5), "5 !search record limit exceeded");
    EXPECT_EQ(cutAt(1000), "1000 !search record limit exceeded");
    // With one record gone exactly 1000 are left. A result that fills the limit with nothing
    // beyond it is complete and must carry no error.
    ASSERT_EQ(VDirectory::deleteDirectoryRecordByDN("uid=u7,cn=base", nullptr), nullptr);
    EXPECT_EQ(cutAt(1000), "1000");
    EXPECT_EQ(cutAt(0), "1000");

    // Eleven levels below the base, and no more: a deeper record makes the search say so.
    std::string dn = "cn=base";
    // Puts each new unit in front of the last DN, which makes a chain from ou=l1 below the base
    // down to ou=l12, one level deeper than a search from the base goes.
    for (int level = 1; level <= 12; level++) {
        dn = "ou=l" + std::to_string(level) + "," + dn;
        ASSERT_EQ(add(dn.c_str(), "{objectclass=organizationalUnit;}"), nullptr) << dn;
    }
    VDirectorySearchPtr filter(test(VDirectorySearch::searchInitial, "ou", "l"));
    std::string found = searchTree("cn=base", filter.get(), true, 0, true);
    // The levels l1 to l11 are found. The base has no ou, so it does not add to the count.
    EXPECT_EQ(count(found.substr(0, found.find(" !"))), 11);
    EXPECT_NE(found.find(" !search record limit exceeded"), std::string::npos);
    EXPECT_EQ(found.find("ou=l12,"), std::string::npos);
    // Also when the deepest level reached does not match: what lies below went unsearched.
    VDirectorySearchPtr below(test(VDirectorySearch::searchEqual, "ou", "l12"));
    EXPECT_EQ(searchTree("cn=base", below.get(), true, 0, true), " !search record limit exceeded");

    // From the top, an RDN equality is served by the index, a disjunction of it by the walk over
    // every record: both give the same records, depth errors and cuts at the limit.
    for (const char* dn : {"uid=dup,cn=base", "uid=dup,ou=l1,cn=base", "uid=dup,ou=l9,ou=l8,ou=l7,ou=l6,ou=l5,ou=l4,ou=l3,ou=l2,ou=l1,cn=base"})
        ASSERT_EQ(add(dn, "{objectclass=inetOrgPerson;}"), nullptr) << dn;
    // Compares the two ways of answering, including the order of the keys and the error at the
    // end. The names cover three records at different depths, a deleted one, a plain one and one
    // that never was. The limits 1 and 2 cut the three, 3 just fits them.
    auto compare = [&](const char* when) {
        for (const char* name : {"dup", "u7", "u8", "nobody"})
            for (unsigned int limit : {0u, 1u, 2u, 3u}) {
                // An OR around a single term selects the same records as the term alone, but is
                // not answered by the index, which makes it the yardstick.
                std::string indexed = std::string("(uid=") + name + ")", walked = "(|" + indexed + ")";
                EXPECT_EQ(search("", indexed.c_str(), true, limit), search("", walked.c_str(), true, limit))
                    << when << " " << name << " " << limit;
            }
    };
    compare("added");
    // Slots change in a merge and are found again at the opening.
    ASSERT_EQ(VDirectory::deleteDirectoryRecordByDN("uid=u8,cn=base", nullptr), nullptr);
    ASSERT_EQ(VDirectory::renameDirectoryRecordForDN("uid=dup,ou=l1,cn=base", "uid=dup,ou=l2,ou=l1,cn=base", nullptr, true),
              nullptr);
    compare("changed");
    ZBRef<ZTDictionary> change = dict("{description=changed;}");
    // Rewrites 150 records, so that the updates file has changes for the merge to carry over. The
    // result of checkMerge is asserted, since the comparison after it would prove little if no
    // merge had run.
    for (int i = 100; i < 250; i++) {
        std::string dn = "uid=u" + std::to_string(i) + ",cn=base";
        ASSERT_EQ(VDirectory::updateDirectoryRecordForDN(dn.c_str(), nullptr, change.get(), nullptr, nullptr), nullptr);
    }
    EXPECT_EQ(unit()->checkMerge(ZTGMTTime()), VDirectoryFile::mergeDone);
    compare("merged");
    restart();
    compare("reopened");
    EXPECT_EQ(count(search("", "(uid=dup)", true).substr(0, search("", "(uid=dup)", true).find(" !"))), 3);
    // From the top the record lies 13 levels down. The index knows it all the same, and it must be
    // left out and the depth error given, just as the walk would do.
    EXPECT_EQ(search("", "(ou=l12)", true), " !search record limit exceeded");
    VDirectorySearchPtr deeper(test(VDirectorySearch::searchInitial, "ou", "l"));
    found = searchTree("ou=l1,cn=base", deeper.get(), true, 0, true);
    EXPECT_EQ(count(found), 12);  // the base and the eleven levels below it
    EXPECT_EQ(found.find(" !"), std::string::npos);
}

// A substrings filter holds all its parts in one value, in order and without overlap, the RDN's
// value too; separate filters under an AND are each tested on their own.
TEST_F(FileUnitTest, SubstringPartsMatchOneValueInOrder)
{
    ASSERT_EQ(add("o=s", "{objectclass=organization;}"), nullptr);
    // The records differ in how a cn could satisfy a pattern: by an overlap (ab), by parts in
    // separate values (ab, yz), properly (abb), in the wrong order (bxa), and by a single letter
    // (a).
    for (auto [dn, attributes] : {std::pair{"uid=ab,o=s", "{objectclass=inetOrgPerson; sn=s; cn=ab;}"},
                                  {"uid=two,o=s", "{objectclass=inetOrgPerson; sn=s; cn=(ab, yz);}"},
                                  {"uid=abb,o=s", "{objectclass=inetOrgPerson; sn=s; cn=abb;}"},
                                  {"uid=bxa,o=s", "{objectclass=inetOrgPerson; sn=s; cn=bxa;}"},
                                  {"uid=a,o=s", "{objectclass=inetOrgPerson; sn=s; cn=a;}"}})
        ASSERT_EQ(add(dn, attributes), nullptr) << dn;
    struct Case {
        const char* filter;
        const char* expected;
    } cases[] = {
        {"(cn=ab*b)", "uid=abb"},
        {"(cn=*b*a*)", "uid=bxa"},
        {"(cn=a*z)", ""},
        {"(cn=A*B)", "uid=ab|uid=abb|uid=two"},
        {"(cn=a*)", "uid=a|uid=ab|uid=abb|uid=two"},
        {"(cn=*Z)", "uid=two"},
        {"(cn=*x*)", "uid=bxa"},
        {"(cn=*a*a*)", ""},
        {"(uid=ab*b)", "uid=abb"},
        {"(uid=*b*a*)", "uid=bxa"},
        {"(!(cn=ab*b))", "uid=a|uid=ab|uid=bxa|uid=two"},
        {"(&(cn=a*)(cn=*a))", "uid=a"},
        {"(&(cn=a*)(cn=*z))", "uid=two"},
    };
    // Traced: ab*b needs three letters, so abb matches and ab does not. With a*z the record "two"
    // has the a in one value and the z in the other and fails, while the AND of a* and *z accepts
    // it, because each filter there may pick its own value.
    for (const Case& c : cases) EXPECT_EQ(search("o=s", c.filter, false, 0, true), c.expected) << c.filter;
}

// An equality on an RDN attribute one level below a base is answered by the key of that RDN
// while no record holds the attribute besides its RDN; each way a record comes to hold such a
// value (an add with a second value, an update, a rename keeping the old RDN, the opening) makes
// the search find it too.
TEST_F(FileUnitTest, AnRDNEqualityOneLevelDownFindsEveryMatch)
{
    ASSERT_EQ(add("o=k", "{objectclass=organization;}"), nullptr);
    // One name contains a quote, which is escaped both in the DN and in the stored key. The kid is
    // a grandchild of the base, so a search one level down must not find it though its RDN fits.
    for (const char* dn : {"uid=ann,o=k", "uid=bob,o=k", "uid=a\\\"b,o=k", "uid=kid,uid=ann,o=k"})
        ASSERT_EQ(add(dn, "{objectclass=inetOrgPerson; sn=s;}"), nullptr) << dn;
    // Carl has no uid at all and a different sn. He is the record that later comes to hold uid=ann
    // as an ordinary value.
    ASSERT_EQ(add("cn=carl,o=k", "{objectclass=inetOrgPerson; sn=t;}"), nullptr);
    auto one = [](const char* filter) { return search("o=k", filter, false); };
    // Builds the equality directly, so quotes and very long values need no filter syntax. The
    // attribute is given in capitals to show that case does not matter.
    auto quoted = [](const char* value) {
        VDirectorySearchPtr filter(test(VDirectorySearch::searchEqual, "UID", value));
        return searchTree("o=k", filter.get(), false);
    };
    struct Case {
        const char* name;
        std::string found, expected;
    };
    // A function and not a fixed table, because a Case holds results: each call runs the searches
    // again on the current state. The value of 300 letters makes a key beyond the limit, and the
    // answer must be no match, not an error.
    auto plain = [&] {
        return std::vector<Case>{
            {"by key", one("(uid=ANN)"), "uid=ann,o=k"},
            {"a term of an AND", one("(&(sn=s)(uid=bob))"), "uid=bob,o=k"},
            {"an AND the record fails", one("(&(sn=t)(uid=bob))"), ""},
            {"a quote in the value", quoted("A\"B"), "uid=a\\\"b,o=k"},
            {"no such child", one("(uid=nobody)"), ""},
            {"not a child", one("(uid=kid)"), ""},
            {"a key past the limit", quoted(std::string(300, 'x').c_str()), ""},
            {"the whole subtree", search("o=k", "(uid=kid)", true), "uid=kid,uid=ann,o=k"},
        };
    };
    for (const Case& c : plain()) EXPECT_EQ(c.found, c.expected) << c.name;

    // Each path in a unit where nothing held "uid" besides RDNs until then; the record goes and
    // a restart forgets, before the next.
    struct Path {
        const char* name;
        std::function<ZTError()> make;
        // The record that holds uid=ann as a value once the path has run, apart from uid=ann
        // itself.
        const char* holder;
    };
    std::vector<Path> paths = {
        {"an add with a second value", [] { return add("uid=dan,o=k", "{objectclass=inetOrgPerson; sn=d; uid=(dan,ann);}"); },
         "uid=dan,o=k"},
        {"an update", [] { return VDirectory::updateDirectoryRecordForDN("cn=carl,o=k", dict("{uid=ann;}").get(), nullptr,
                                                                         nullptr, nullptr); },
         "cn=carl,o=k"},
        {"a rename keeping the old RDN",
         [] {
             // The new child has its uid only as RDN, so the add alone changes nothing for the key
             // lookup. The rename then makes cn the RDN and keeps uid=ann as an ordinary value,
             // and that is the step under test.
             ZT_TRY(add("uid=ann,cn=carl,o=k", "{objectclass=inetOrgPerson; sn=e;}"));
             return VDirectory::renameDirectoryRecordForDN("uid=ann,cn=carl,o=k", "cn=eve,o=k", nullptr, false);
         },
         "cn=eve,o=k"},
    };
    for (const Path& path : paths) {
        ASSERT_EQ(path.make(), nullptr) << path.name;
        // The two DNs in text order, as sorted() below returns them: cn=carl and cn=eve come
        // before uid=ann, uid=dan after it.
        std::string both = std::string(path.holder) < "uid=ann,o=k" ? std::string(path.holder) + "|uid=ann,o=k"
                                                                     : "uid=ann,o=k|" + std::string(path.holder);
        // Splits at the bars, sorts and joins again, so that only the set of records counts and
        // not the order in which the search met them. For example "uid=dan,o=k|uid=ann,o=k"
        // becomes "uid=ann,o=k|uid=dan,o=k".
        auto sorted = [](std::string keys) {
            std::vector<std::string> parts;
            for (size_t at = 0; at != std::string::npos;) {
                size_t bar = keys.find('|', at);
                parts.push_back(keys.substr(at, bar == std::string::npos ? bar : bar - at));
                at = bar == std::string::npos ? bar : bar + 1;
            }
            std::sort(parts.begin(), parts.end());
            std::string out;
            for (const std::string& part : parts) out += (out.empty() ? "" : "|") + part;
            return out;
        };
        EXPECT_EQ(sorted(one("(uid=ann)")), both) << path.name;
        EXPECT_EQ(sorted(one("(&(objectclass=person)(uid=ANN))")), both) << path.name;
        // After this the unit has to find out from its files that a uid is held outside an RDN. If
        // the opening missed that, the search would go by the key alone and give only uid=ann.
        restart();
        EXPECT_EQ(sorted(one("(uid=ann)")), both) << path.name << ", reopened";
        // Carl loses just the uid and stays, since the rename path needs him as a parent. The
        // other holders were made by their path and are deleted.
        if (std::string(path.holder) == "cn=carl,o=k")
            ASSERT_EQ(VDirectory::updateDirectoryRecordForDN("cn=carl,o=k", nullptr, nullptr, list("(uid)").get(), nullptr),
                      nullptr);
        else
            ASSERT_EQ(VDirectory::deleteDirectoryRecordByDN(path.holder, nullptr), nullptr) << path.name;
        // Starts the next path in a unit that has seen uid only in RDNs. Without it the next path
        // could pass merely because an earlier one had already turned the key lookup off.
        restart();
        for (const Case& c : plain()) EXPECT_EQ(c.found, c.expected) << c.name << ", after " << path.name;
    }
}

// A random sequence of adds, updates, renames and deletes, with merges and reopenings between
// them, checked after each step against a model: normal DN -> attribute -> values.
class FileUnitModelTest : public FileUnitTest {
protected:
    using Values = std::set<std::string>;
    using Record = std::map<std::string, Values>;
    // What the directory should hold after each step. The uid is among the values although the
    // service takes it from the RDN, while the object class is left out, as it is the same for all
    // records.
    std::map<std::string, Record> model;
    // The seed is fixed, so each run makes the same changes and a failing step can be repeated.
    // Another call to random anywhere shifts the whole sequence after it.
    std::mt19937 random{20240611};

    // The list must not be empty, since the remainder is taken by its size.
    std::string pick(const std::vector<std::string>& from) { return from[random() % from.size()]; }
    std::string someValue()
    {
        // Pieces with a meaning in stored lines, property lists or DNs, next to an accented letter
        // and a byte that is not valid UTF-8. No letter occurs in both cases, so two different
        // values are never equal but for case, which the model's sets would keep apart.
        static const std::vector<std::string> pieces = {"a",  "B", " ", "\"",       "\\",   "\t",
                                                        "\n", ",", "=", "\xc3\xa9", "\xff", "x"};
        std::string value;
        // Between none and five pieces, so empty values occur as well.
        for (unsigned int i = random() % 6; i > 0; i--) value += pick(pieces);
        return value;
    }
    // One value is passed as a plain string and several as an array, so both forms a caller may
    // use are exercised.
    ZBRef<ZTObject> valuesObject(const std::vector<std::string>& values)
    {
        if (values.size() == 1) return ZBRef<ZTObject>(str(values[0]).get());
        ZBRef<ZTArray> array = ZBRef<ZTArray>::adopt(new ZTArray(int(values.size()), ZTObject::plainObject));
        for (const std::string& value : values) array->addObject(str(value).get());
        return ZBRef<ZTObject>(array.get());
    }
    std::vector<std::string> someValues()
    {
        // Up to three draws go through a set, which drops repeats. The result has one to three
        // different values and is never empty.
        std::set<std::string> values;
        for (unsigned int i = random() % 3 + 1; i > 0; i--) values.insert(someValue());
        return std::vector<std::string>(values.begin(), values.end());
    }
    // A copy of the names, so a step can change the model while it still uses the list. The map's
    // order is fixed, which keeps the choices repeatable.
    std::vector<std::string> dns() const
    {
        std::vector<std::string> all;
        for (const auto& entry : model) all.push_back(entry.first);
        return all;
    }
    // Counts commas, which works because the names here, r0 to r39, contain none: "uid=r1,uid=r2"
    // has depth 2 and the top 0.
    static int depth(const std::string& dn) { return dn.empty() ? 0 : int(std::count(dn.begin(), dn.end(), ',')) + 1; }
    // Levels of the record's subtree, itself included.
    int height(const std::string& dn) const
    {
        int most = 1;
        // A record lies below dn if its name ends in a comma and dn. For dn "uid=r1" and the entry
        // "uid=r2,uid=r1" the comparison starts at 13 - 6 - 1 = 6 and sees ",uid=r1". The comma
        // matters, since an ending alone could match in the middle of a component.
        for (const auto& entry : model)
            if (entry.first.size() > dn.size() &&
                entry.first.compare(entry.first.size() - dn.size() - 1, std::string::npos, "," + dn) == 0)
                most = std::max(most, depth(entry.first) - depth(dn) + 1);
        return most;
    }
    bool hasChildren(const std::string& dn) const
    {
        for (const auto& entry : model)
            if (entry.first.size() > dn.size() &&
                entry.first.compare(entry.first.size() - dn.size() - 1, std::string::npos, "," + dn) == 0)
                return true;
        return false;
    }

    // Compares the whole directory with the model, then one search for each name. The first search
    // has no limit of its own and would be cut at 1000 records, but 600 steps with at most one add
    // each cannot get that far.
    void check(const std::string& when)
    {
        SCOPED_TRACE(when);
        ZTError error = nullptr;
        ZBRef<ZTArray> names = list("(\"*\")");
        ZBRef<ZTDictionary> found = ZBRef<ZTDictionary>::adopt(
            VDirectory::findDirectoryRecords("", error, nullptr, false, names.get(), true, 0, nullptr));
        ASSERT_TRUE(found);
        ASSERT_EQ(error, nullptr);
        // Equal counts, together with each found key being in the model, mean that the two hold
        // the same records. Neither check would do alone.
        ASSERT_EQ(found->count(), model.size());
        for (unsigned int i = 0; i < found->count(); i++) {
            auto entry = model.find(found->keyAtIndex(i));
            ASSERT_NE(entry, model.end()) << found->keyAtIndex(i);
            Record seen;
            ZTDictionary* attributes = found->dictionaryAtIndex(i);
            for (unsigned int j = 0; j < attributes->count(); j++) {
                if (std::string(attributes->keyAtIndex(j)) == "objectclass") continue;
                ZTObject* value = attributes->objectAtIndex(j);
                Values& values = seen[attributes->keyAtIndex(j)];
                // A single value comes back as a string, several as an array. Both go into a set,
                // so the order of the values plays no part.
                if (ZTArray::inClass(value))
                    for (int k = 0; k < static_cast<ZTArray*>(value)->count(); k++)
                        values.insert(static_cast<ZTArray*>(value)->cStringAtIndex(k));
                else
                    values.insert(static_cast<ZTString*>(value)->cString());
            }
            EXPECT_EQ(seen, entry->second) << entry->first;
        }
        // A uid from the top, which the index serves until a rename keeps an old name as a
        // value: the records that hold the name, wherever they are.
        for (int n = 0; n < 40; n++) {
            std::string name = "r" + std::to_string(n), filter = "(uid=" + name + ")", expected;
            // A record counts if the name is among its uid values, be it the RDN or an old name
            // kept by a rename. The map goes through the DNs in text order, and the search is
            // expected to give the same order.
            for (const auto& entry : model)
                if (entry.second.count("uid") != 0 && entry.second.at("uid").count(name) != 0)
                    expected += (expected.empty() ? "" : "|") + entry.first;
            EXPECT_EQ(search("", filter.c_str(), true), expected) << filter;
        }
    }
};

// Each step asks the model which result is due, makes the change through the service, and enters
// it in the model only if it should have happened. Four in ten steps are adds, three updates, two
// renames and one a delete.
TEST_F(FileUnitModelTest, RandomChangesMatchAModel)
{
    const std::vector<std::string> attributes = {"cn", "description", "mail", "telephoneNumber"};
    for (int step = 0; step < 600; step++) {
        ZBAutoreleasePool inner;
        std::vector<std::string> existing = dns();
        // An empty directory forces an add, so the other branches, which pick an existing record,
        // never choose from an empty list.
        unsigned int kind = existing.empty() ? 0 : random() % 10;
        std::string what;
        if (kind < 4) {
            std::string parent = existing.empty() || random() % 4 == 0 ? "" : pick(existing);
            // New records go at most five levels deep: a parent that is already that deep is
            // exchanged for the top.
            if (depth(parent) >= 5) parent = "";
            // With only 40 names the same DN comes up again and again, so duplicates are tried as
            // well as new names.
            std::string name = "r" + std::to_string(random() % 40);
            std::string dn = "uid=" + name + (parent.empty() ? "" : "," + parent);
            ZBRef<ZTDictionary> values = dict("{objectclass=inetOrgPerson;}");
            Record record{{"uid", {name}}};
            for (const std::string& attribute : attributes) {
                if (random() % 2 != 0) continue;
                std::vector<std::string> chosen = someValues();
                values->setObjectForKey(valuesObject(chosen).get(), attribute.c_str());
                record[attribute] = Values(chosen.begin(), chosen.end());
            }
            ZTError error = VDirectory::addDirectoryRecordForDN(dn.c_str(), values.get(), nullptr);
            ZTError expected = model.count(dn) ? &RecordDuplicateDNError : nullptr;
            ASSERT_EQ(error, expected) << "add " << dn;
            if (error == nullptr) model[dn] = record;
            what = "add " + dn;
        } else if (kind < 7) {
            std::string dn = pick(existing);
            // The model is changed before the call, which is fine here because an update of an
            // existing record with known attributes has to succeed.
            Record& record = model[dn];
            ZBRef<ZTDictionary> replace = dict("{}"), added = dict("{}");
            ZBRef<ZTArray> removed = list("()");
            for (const std::string& attribute : attributes) {
                // Zero leaves the attribute alone. Each attribute goes into at most one of the
                // three arguments, so the order in which the service applies them does not matter
                // here; the table of operations above covers that.
                unsigned int change = random() % 4;
                std::vector<std::string> chosen = someValues();
                if (change == 1) {
                    replace->setObjectForKey(valuesObject(chosen).get(), attribute.c_str());
                    record[attribute] = Values(chosen.begin(), chosen.end());
                } else if (change == 2) {
                    added->setObjectForKey(valuesObject(chosen).get(), attribute.c_str());
                    record[attribute].insert(chosen.begin(), chosen.end());
                } else if (change == 3) {
                    removed->addCString(attribute.c_str());
                    record.erase(attribute);
                }
            }
            ASSERT_EQ(
                VDirectory::updateDirectoryRecordForDN(dn.c_str(), added.get(), replace.get(), removed.get(), nullptr),
                nullptr)
                << "update " << dn;
            what = "update " + dn;
        } else if (kind < 9) {
            std::string from = pick(existing);
            std::string parent = random() % 3 == 0 ? "" : pick(existing);
            std::string name = "r" + std::to_string(random() % 40);
            std::string to = "uid=" + name + (parent.empty() ? "" : "," + parent);
            bool deleteOld = random() % 2 == 0;
            // True if the new parent is the record itself or lies below it.
            bool below =
                parent == from || (parent.size() > from.size() &&
                                   parent.compare(parent.size() - from.size() - 1, std::string::npos, "," + from) == 0);
            // Subtrees stay within the eleven levels a search reaches.
            if (!below && depth(parent) + height(from) > 10) continue;
            // The order of the two tests matters. If uid=r2,uid=r1 exists and uid=r1 is to be
            // renamed to it, both errors apply, and the move below itself is the one expected.
            ZTError expected = nullptr;
            if (below)
                expected = &RecordMoveBelowItselfError;
            else if (to != from && model.count(to))
                expected = &RecordDuplicateDNError;
            ZTError error = VDirectory::renameDirectoryRecordForDN(from.c_str(), to.c_str(), nullptr, deleteOld);
            ASSERT_EQ(error, expected) << "rename " << from << " into " << to;
            if (error == nullptr && to != from) {
                std::map<std::string, Record> moved;
                // The DN is the map's key, so a rename changes the keys of the record and of all
                // below it. Building a new map avoids changing keys while walking over them.
                for (auto& [dn, record] : model) {
                    if (dn == from) {
                        // Skips the four characters of "uid=" and stops at the comma:
                        // "uid=r12,uid=r3" gives r12. Without a comma the length is huge and the
                        // rest of the text is taken. The erase has to come before the insert, or a
                        // move that keeps the name would lose it.
                        if (deleteOld) record["uid"].erase(from.substr(4, from.find(',') - 4));
                        record["uid"].insert(name);
                        moved[to] = record;
                    } else if (dn.size() > from.size() &&
                               dn.compare(dn.size() - from.size() - 1, std::string::npos, "," + from) == 0) {
                        // Keeps the front part with its comma and puts the new name behind it:
                        // with uid=r1 renamed to uid=r2, "uid=r5,uid=r1" becomes "uid=r5," and
                        // "uid=r2".
                        moved[dn.substr(0, dn.size() - from.size()) + to] = record;
                    } else {
                        moved[dn] = record;
                    }
                }
                model.swap(moved);
            }
            what = "rename " + from + " into " + to;
        } else {
            std::string dn = pick(existing);
            ZTError error = VDirectory::deleteDirectoryRecordByDN(dn.c_str(), nullptr);
            // The model must still contain the record at this point, since it decides whether
            // children forbid the delete.
            ASSERT_EQ(error, hasChildren(dn) ? &RecordHasChildrenError : nullptr) << "delete " << dn;
            if (error == nullptr) model.erase(dn);
            what = "delete " + dn;
        }
        if (step % 23 == 22) {
            // A merge may be found not to be due, so only a failed one counts as an error. A
            // rename skipped above for its depth leaves the step early and passes over the merge,
            // the reopening and the check.
            EXPECT_NE(unit()->checkMerge(ZTGMTTime()), VDirectoryFile::mergeFailed);
            what += " and a merge";
        }
        // Reopens after every 97th step. A merge and a reopening never fall on the same step,
        // since 23 * 97 = 2231 is more than the 600 steps, so the state after a merge is also
        // checked without a restart.
        if (step % 97 == 96) {
            restart();
            what += " and a reopening";
        }
        check(std::to_string(step) + ": " + what);
        // A failed ASSERT inside check() only leaves check(). Without this line the loop would go
        // on with a model that no longer fits and bury the first failure under others.
        if (HasFatalFailure()) return;
    }
}

}  // namespace
