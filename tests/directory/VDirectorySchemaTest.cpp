// The file unit's schema: the built-in tables, the schema file's lines and their errors, the
// stored form (read back to the same schema), and the administrator's changes through a unit.

// system
#include <cstring>
#include <string>

#include <gtest/gtest.h>

// foundation
#include "foundation/ZTData.h"

// directory
#include "directory/VDirectorySchema.h"

// tests
#include "FileDirectorySupport.h"

namespace {

// Checks the schema object first in memory and then behind a file unit. Text goes in through
// readText(), which stops at the first bad line and reports its number, and comes out through
// formText(), which writes only what was added to the built-in tables. Most checks rest on these
// two being inverse: whatever is written must be accepted again and give the same text. The create
// and extend calls must therefore refuse changes whose stored lines could not be read back. The
// last test follows such changes into the schema file and through a restart.
std::string textOf(const VDirectorySchema& schema)
{
    ZBMutableData out;
    schema.formText(out);
    // Nothing written may leave the buffer without bytes, as with a schema that has no additions;
    // the string is then built from an empty literal and not from a null pointer.
    return std::string(out.bytes() != nullptr ? out.bytes() : "", out.length());
}

// Gives the attribute's object ID in dotted form, such as 2.5.4.3. The numbers carry no end mark,
// so the count filled in by getObjectID() goes along with them.
std::string oidOf(const VDataAttribute* attribute)
{
    uint32_t count = 0;
    const uint32_t* numbers = attribute->getObjectID(count);
    ZBMutableData out;
    SchemaAppendObjectID(out, numbers, count);
    return std::string(out.bytes() != nullptr ? out.bytes() : "", out.length());
}

// Pins the built-in tables. Schema files refer to built-in classes and attributes by number, as
// E6:()(101) does, so a changed ID would give stored files another meaning.
TEST(VDirectorySchemaTest, BuiltInSchema)
{
    VDirectorySchema schema;
    EXPECT_EQ(schema.attributeCount(), 88u);
    EXPECT_EQ(schema.classCount(), 15u);
    // Additions are numbered upward from these two, so the first new attribute becomes 10001 and
    // the first new class 1001.
    EXPECT_EQ(schema.getLastAttributeID(), 10000);
    EXPECT_EQ(schema.getLastClassID(), 1000);
    EXPECT_EQ(textOf(schema), "");
    struct Attribute {
        const char* name;
        // An ID of its own, not taken from the object ID: CN has 3 in both, but uid is 101 while
        // its object ID ends in 1.
        int id;
        const char* oid;
    } attributes[] = {
        {"CN", 3, "2.5.4.3"},
        {"uid", 101, "0.9.2342.19200300.100.1.1"},
        {"mail", 103, "0.9.2342.19200300.100.1.3"},
        {"dc", 125, "0.9.2342.19200300.100.1.25"},
        {"maxaccountsize", 1001, "2.5.4.10001"},
        {"webUserSettings", 1110, "2.5.4.10110"},
        {"objectClass", 0, "2.5.4.0"},
    };
    for (const Attribute& a : attributes) {
        const VDataAttribute* found = schema.findAttributeByName(a.name);
        ASSERT_NE(found, nullptr) << a.name;
        EXPECT_EQ(found->getID(), a.id);
        EXPECT_EQ(oidOf(found), a.oid);
        // Both lookups must lead to the same object, not merely to equal ones. IDs are 16 bits
        // wide, which is why the file reader refuses 70000.
        EXPECT_EQ(schema.findAttribute(uint16_t(a.id)), found);
    }
    const VDataClass* account = schema.findClassByName("pelandoriumaccount");
    ASSERT_NE(account, nullptr);
    EXPECT_EQ(account->getID(), 201);
    // A class also counts as each class above it, so the account answers to organization under its
    // own name and ID.
    EXPECT_TRUE(account->isClass("organization"));
    EXPECT_TRUE(account->hasRequiredAttribute(schema.findAttributeByName("o")));
    EXPECT_TRUE(account->hasOptionalAttribute(schema.findAttributeByName("storageLocation")));
    EXPECT_FALSE(account->hasOptionalAttribute(schema.findAttributeByName("rules")));
    const VDataClass* domain = schema.findClassByName("PelandoriumDirectoryDomain");
    uint32_t count = 0;
    domain->getOptional(count);
    EXPECT_EQ(count, 22u);
    // Class 0 is the root of the tree and the one looked up here that has no parent. A class line
    // in the schema file may name 0 as its parent.
    EXPECT_EQ(schema.findClass(0)->getParent(), nullptr);
    EXPECT_EQ(schema.findClassByName("inetOrgPerson")->getParent()->getName(), std::string("organizationalPerson"));
    // For an ID that is not there, the result is the complement of the place where it would go. ID
    // 2 belongs after 0 and 1, at index 2, so the call returns -3, and ~(-3) is 2.
    EXPECT_EQ(~schema.findAttributeIndex(2), 2);
}

// Three kinds of line are read. An A line is ID, name and object ID, each closed by a colon; a C
// line adds the parent's ID and two lists, required then optional attributes; an E line gives the
// same two lists to a class that already exists.
TEST(VDirectorySchemaTest, SchemaFileLines)
{
    struct Case {
        // The limits show in pairs of cases. Twenty numbers in an object ID pass and 21 fail;
        // 4294967296 is one more than 32 bits hold. Text after the last expected colon or
        // parenthesis is ignored, a carriage return included, and the last line needs no line
        // break. A line may be a comment, but not empty.
        const char* text;
        // A missing closing colon is blamed on the field it should have closed: "A10005:noend" is
        // a bad name and "A10005:x:1.2" a bad object ID.
        ZTError error;
        // Counted from 1, with comment lines included; 0 when the whole text was accepted.
        uint32_t line;
    } cases[] = {
        {"#\n# The Custom Directory schema\n#\n", nullptr, 0},
        {"", nullptr, 0},
        {"#\n\n#\n", &SchemaFileFormatError, 2},
        {"X1:a::\n", &SchemaFileFormatError, 1},
        {"A1:foo::\n", &SchemaDuplicateAttributeIDError, 1},
        {"A10005:CN::\n", &SchemaDuplicateAttributeNameError, 1},
        {"A10005:x:2.5.4.3:\n", &SchemaDuplicateObjectIDError, 1},
        {"A10005:x:1.2.3:\nA10006:y:1.2.3:\n", &SchemaDuplicateObjectIDError, 2},
        {"A0:x::\n", &SchemaBadAttributeIDError, 1},
        {"Ax:x::\n", &SchemaBadAttributeIDError, 1},
        {"A10005:\n", &SchemaBadAttributeIDError, 1},
        {"A70000:x::\n", &SchemaBadAttributeIDError, 1},
        {"A10005::1.2:\n", &SchemaBadAttributeNameError, 1},
        {"A10005:a b::\n", &SchemaBadAttributeNameError, 1},
        {"A10005:noend\n", &SchemaBadAttributeNameError, 1},
        {"A10005:x:1..2:\n", &SchemaBadObjectIDError, 1},
        {"A10005:x:1.2\n", &SchemaBadObjectIDError, 1},
        {"A10005:x:1.2.3.4.5.6.7.8.9.10.11.12.13.14.15.16.17.18.19.20.21:\n", &SchemaBadObjectIDError, 1},
        {"A10005:x:1.2.3.4.5.6.7.8.9.10.11.12.13.14.15.16.17.18.19.20:\n", nullptr, 0},
        {"A10005:x:4294967296:\n", &SchemaBadObjectIDError, 1},
        {"C1001:x::999:()()\n", &SchemaParentClassMissingError, 1},
        {"C1001:x::0:()()\n", nullptr, 0},
        {"C1001:x::0:()\nC1002:y::0:()()\n", &SchemaBadClassAttributeIDError, 1},
        {"C1001:x::0:(3)(4\n", &SchemaBadClassAttributeIDError, 1},
        {"C1001:x::0:(0)()\n", &SchemaBadClassAttributeIDError, 1},
        {"C1001:x::0:(2)()\n", &SchemaClassAttributeMissingError, 1},
        {"C1001:x::6:(3)()\n", &SchemaAttributeIncludedError, 1},
        {"C1001:x::6:(3,3)()\n", &SchemaAttributeIncludedError, 1},
        {"C1001:x::0:(3)(3)\n", &SchemaAttributeIncludedError, 1},
        {"C1001:person::0:()()\n", &SchemaDuplicateClassNameError, 1},
        {"C6:x::0:()()\n", &SchemaDuplicateClassIDError, 1},
        {"C0:x::0:()()\n", &SchemaBadClassIDError, 1},
        {"C1001\n", &SchemaBadClassIDError, 1},
        {"C1001::1.2:0:()()\n", &SchemaBadClassNameError, 1},
        {"C1001:x::\n", &SchemaBadParentClassIDError, 1},
        {"C1001:x::0\n", &SchemaBadParentClassIDError, 1},
        {"E6:()(101)\n", nullptr, 0},
        {"E6:()(101)\nE8:()(101)\n", &SchemaAttributeIncludedError, 2},
        {"E999:()()\n", &SchemaBadClassIDError, 1},
        {"E6:\n", &SchemaBadClassIDError, 1},
        {"A10005:badge::\nC1001:staff::8:(10005)()\nE1001:()(13)\n", &SchemaAttributeIncludedError, 3},
        {"A10005:badge::trailing\nC1001:staff::8:(10005)()tail\r\n", nullptr, 0},
        {"# fine\n% also\n; too\nA10005:a::\n\nA10006:b::\n", &SchemaFileFormatError, 5},
        {"A10005:a::", nullptr, 0},
        // Given to a class below first, an attribute cannot come to its parent: the file would
        // not read back.
        {"A10001:x::\nC1001:c::6:()()\nC1002:d::1001:(10001)()\nE1001:()(10001)\n", &SchemaAttributeIncludedError, 4},
    };
    for (const Case& c : cases) {
        // A new schema for each case, since additions left from an earlier one would show up as
        // duplicates.
        VDirectorySchema schema;
        // Starts at a number no case expects, so success has to set it to 0.
        uint32_t line = 99;
        EXPECT_EQ(schema.readText(c.text, std::strlen(c.text), line), c.error) << c.text;
        EXPECT_EQ(line, c.line) << c.text;
    }
}

// Text is read, written and read again, and then the same is done with a schema changed by calls.
// The second writing must equal the first, or a file would change each time it is stored.
TEST(VDirectorySchemaTest, StoredFormReadsBack)
{
    VDirectorySchema schema;
    // Class 1002 has 1003 as its parent, so sorting the lines by ID would put the child first and
    // make it refer to a class not yet read.
    const char* text = "#\n"
                       "A500:low::\n"
                       "A10001:badge:1.2.3:\n"
                       "C1003:parent::8:()(500)\n"
                       "C1002:child::1003:(10001)()\n"
                       "E6:()(101)\n";
    uint32_t line = 0;
    ASSERT_EQ(schema.readText(text, std::strlen(text), line), nullptr) << line;
    // Lines with low IDs stay; a parent goes before its child whatever their IDs.
    std::string stored = textOf(schema);
    EXPECT_EQ(stored, "A500:low::\n"
                      "A10001:badge:1.2.3:\n"
                      "C1003:parent::8:()(500)\n"
                      "C1002:child::1003:(10001)()\n"
                      "E6:()(101)\n");
    VDirectorySchema again;
    ASSERT_EQ(again.readText(stored.data(), stored.size(), line), nullptr) << line;
    EXPECT_EQ(textOf(again), stored);
    // The counters follow the highest IDs read, so a later addition does not reuse a number the
    // file has already given out. The low ID 500 does not pull them down.
    EXPECT_EQ(again.getLastAttributeID(), 10001);
    EXPECT_EQ(again.getLastClassID(), 1003);

    // The administrator's changes take the next IDs; a failed one changes nothing.
    VDirectorySchema fresh;
    const uint32_t oid[] = {1, 2, 3};
    EXPECT_EQ(fresh.createAttribute("badge", oid, 3), nullptr);
    // Names are found without regard to case.
    EXPECT_EQ(fresh.findAttributeByName("BADGE")->getID(), 10001);
    EXPECT_EQ(fresh.createAttribute("other", oid, 3), &SchemaDuplicateObjectIDError);
    // The colon separates the fields of a stored line, so a name holding one could not be read
    // back. Control bytes are refused with the same error.
    EXPECT_EQ(fresh.createAttribute("bad:name", nullptr, 0), &SchemaBadAttributeNameError);
    EXPECT_EQ(fresh.createAttribute("bad\x01", nullptr, 0), &SchemaBadAttributeNameError);
    EXPECT_EQ(fresh.createAttribute("bad\x7f", nullptr, 0), &SchemaBadAttributeNameError);
    EXPECT_EQ(fresh.createClass("staff", nullptr, 0, "nosuch"), &SchemaParentClassMissingError);
    EXPECT_EQ(fresh.createClass("sta:ff", nullptr, 0, "inetOrgPerson"), &SchemaBadClassNameError);
    EXPECT_EQ(fresh.createClass("staff", nullptr, 0, "INETORGPERSON"), nullptr);
    // The two refused attempts before used up no ID, so the first class that succeeds still gets
    // 1001.
    EXPECT_EQ(fresh.findClassByName("staff")->getID(), 1001);
    // The last argument makes the attribute required when true and optional when false, which
    // decides the list it is stored in: (10001)() here.
    EXPECT_EQ(fresh.extendClass("staff", "badge", true), nullptr);
    EXPECT_EQ(fresh.extendClass("person", "uid", false), nullptr);
    // The class inherits uid from person, which was given it a line above, and an attribute may
    // not be added where it is already inherited.
    EXPECT_EQ(fresh.extendClass("inetOrgPerson", "uid", false), &SchemaAttributeIncludedError);
    EXPECT_EQ(fresh.extendClass("nosuch", "uid", false), &SchemaBadClassNameError);
    EXPECT_EQ(fresh.extendClass("person", "nosuch", false), &VDirectory::UnknownAttributeError);
    EXPECT_EQ(fresh.createClass("boss", nullptr, 0, "staff"), nullptr);
    EXPECT_EQ(fresh.extendClass("boss", "st", false), nullptr);
    // The child class boss already has st. Given to staff as well, it would be written on the
    // parent's line first, and the child's line would then be refused as a repetition.
    EXPECT_EQ(fresh.extendClass("staff", "st", false), &SchemaAttributeIncludedError);
    // Built-in classes take it, whatever lies below them: their additions are written last.
    EXPECT_EQ(fresh.extendClass("inetOrgPerson", "badge", false), nullptr);
    EXPECT_EQ(fresh.extendClass("inetOrgPerson", "street", false), nullptr);
    // The parent takes street after its child inetOrgPerson did. This is allowed for built-in
    // classes, unlike the case of staff and boss above.
    EXPECT_EQ(fresh.extendClass("organizationalPerson", "street", false), nullptr);
    // The order of lines makes this readable. E8 follows C1001 because staff, below class 8, has
    // attribute 10001 itself; E8 comes before E7 because class 8 would otherwise inherit 9 and
    // refuse it.
    std::string stored2 = textOf(fresh);
    EXPECT_EQ(stored2, "A10001:badge:1.2.3:\nC1001:staff::8:(10001)()\nC1002:boss::1001:()(8)\nE8:()(10001,9)\nE7:()(9)"
                       "\nE6:()(101)\n");
    VDirectorySchema reread;
    ASSERT_EQ(reread.readText(stored2.data(), stored2.size(), line), nullptr) << line;
    EXPECT_EQ(textOf(reread), stored2);
}

// Gives the tests on a mounted unit a suite name of their own, as TEST_F takes the name from the
// fixture class.
class SchemaUnitTest : public FileDirectoryTest {};

// Makes the changes through the unit, which stores them, and then uses the new class in a record
// before and after a restart.
TEST_F(SchemaUnitTest, ChangesAreStoredAndSurviveAReopening)
{
    VDirectoryFile* main = unit();
    ASSERT_NE(main, nullptr);
    const uint32_t oid[] = {1, 2, 3};
    ASSERT_EQ(main->createAttribute("badge", oid, 3), nullptr);
    ASSERT_EQ(main->createClass("staff", nullptr, 0, "inetOrgPerson"), nullptr);
    ASSERT_EQ(main->extendClass("staff", "badge", true), nullptr);
    ASSERT_EQ(main->extendClass("person", "uid", false), nullptr);
    EXPECT_EQ(main->createClass("other", nullptr, 0, "nosuch"), &SchemaParentClassMissingError);
    // Read while the unit is still open, so the changes are stored without waiting for it to
    // close. The refused class has left nothing in the file.
    EXPECT_EQ(readWhole("Directory/Main.schema"), "A10001:badge:1.2.3:\nC1001:staff::8:(10001)()\nE6:()(101)\n");
    EXPECT_TRUE(log->has("Main|2|attribute 'badge' added to the schema"));
    EXPECT_TRUE(log->has("Main|2|class 'staff' added to the schema"));
    EXPECT_TRUE(log->has("Main|2|attribute badge is added to class 'staff'"));
    ASSERT_EQ(VDirectory::addDirectoryRecordForDN("uid=ann", dict("{objectclass=staff; badge=7;}").get(), nullptr),
              nullptr);
    // From here the schema has to come from the stored file. The unit is asked for again below and
    // the earlier pointer is not used any more.
    restart();
    std::string names;
    // The schema is handed over only for the length of the call, so the IDs are copied into a
    // string and no pointer into it is kept.
    unit()->readSchema([&](const VDirectorySchema& schema) {
        names = std::to_string(schema.findAttributeByName("badge")->getID()) + " " +
                std::to_string(schema.findClassByName("staff")->getID());
    });
    EXPECT_EQ(names, "10001 1001");
    ZTError error = nullptr;
    ZBRef<ZTDictionary> record =
        ZBRef<ZTDictionary>::adopt(VDirectory::readDirectoryRecordByDN("uid=ann", error, nullptr, nullptr));
    ASSERT_TRUE(record);
    // The record was added with staff alone; it is read back with the whole line of classes from
    // top down to staff, which depends on the parent stored for the new class.
    EXPECT_EQ(compact(record.get()),
              "{badge=7;objectclass=(top,person,organizationalPerson,inetOrgPerson,staff);uid=ann;}");
}

}  // namespace
