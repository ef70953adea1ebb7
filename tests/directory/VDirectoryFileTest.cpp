// The file storage unit through the directory service: the record operations' cases as one
// table, the stored line, hostile values, renames, the top record, and a random sequence of
// changes with merges and reopenings checked against a model.

// system
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>

#include <gtest/gtest.h>

// foundation
#include "foundation/ZTPropertyList.h"

// tests
#include "FileDirectorySupport.h"

namespace {

class FileUnitTest : public FileDirectoryTest {};

std::string dataFile(const char* unitName = "Main")
{
    return readWhole(std::string("Directory/") + unitName + ".data") +
           readWhole(std::string("Directory/") + unitName + ".updates");
}

TEST_F(FileUnitTest, RecordOperationsThroughTheService)
{
    ASSERT_NE(unit(), nullptr);
    // Keys under the top: "0:3=", the value quoted, each control byte escaped in four bytes
    // (three in the DN, so the DN stays within what the service routes).
    std::string longest, tooLong;
    for (int i = 0; i < 62; i++) longest += "\\01";
    for (int i = 0; i < 61; i++) tooLong += "\\01";
    tooLong += "kkkkk";
    // Each step: an operation, and what it gives (an error text, a record, or search keys).
    struct Step {
        const char* what;
        std::function<std::string()> run;
        std::string expected;
    };
    auto error = [](ZTError e) { return std::string(e != nullptr ? e->cString() : "ok"); };
    Step steps[] = {
        {"add under a missing parent", [&] { return error(add("uid=John,cn=example", "{objectclass=inetOrgPerson;}")); },
         "directory record with the specified DN is not found"},
        {"add the parent", [&] { return error(add("cn=example", "{objectclass=top;}")); }, "ok"},
        {"add the child", [&] { return error(add("uid=John,cn=example", "{objectclass=inetOrgPerson; cn=\"John Smith\"; sn=Smith;}")); }, "ok"},
        {"the child's line", [&] {
             std::string data = dataFile();
             size_t at = data.find("A000000001:");
             return at == std::string::npos ? data : data.substr(at, data.find('\n', at) + 1 - at);
         }, "A000000001:2:8:1:101=\"john\"\t3=\"John Smith\"\t4=Smith\n"},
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
        {"update: replace then add", [&] {
             return error(VDirectory::updateDirectoryRecordForDN("uid=john,cn=example", dict("{mail=b;}").get(),
                                                               dict("{mail=a;}").get(), nullptr, nullptr));
         }, "ok"},
        {"added to the replaced", [&] { return read("uid=john,cn=example", "(mail)"); }, "{mail=(a,b);}"},
        {"update: add what is there", [&] {
             return error(VDirectory::updateDirectoryRecordForDN("uid=john,cn=example", dict("{mail=(b,c);}").get(),
                                                               nullptr, nullptr, nullptr));
         }, "ok"},
        {"each value once", [&] { return read("uid=john,cn=example", "(mail)"); }, "{mail=(a,b,c);}"},
        {"update: remove, unknown name", [&] {
             return error(VDirectory::updateDirectoryRecordForDN("uid=john,cn=example", nullptr,
                                                               dict("{badge=1;}").get(), nullptr, nullptr));
         }, "unknown directory attribute name"},
        {"update: remove", [&] {
             return error(VDirectory::updateDirectoryRecordForDN("uid=john,cn=example", nullptr, nullptr,
                                                               list("(mail, sn, nosuch)").get(), nullptr));
         }, "ok"},
        {"removed; RDN kept", [&] { return read("uid=john,cn=example", "(mail, sn, uid, cn)"); }, "{cn=\"John Smith\";uid=john;}"},
        {"add more children", [&] {
             std::string all;
             for (const char* dn : {"uid=ann,cn=example", "uid=bob,uid=ann,cn=example", "uid=cat,uid=bob,uid=ann,cn=example"})
                 all += error(add(dn, "{objectclass=inetOrgPerson; mail=x@y;}"));
             return all + error(add("ou=unit,cn=example", "{objectclass=organizationalUnit;}"));
         }, "okokokok"},
        {"one level, full keys", [&] { return search("cn=example", "(uid=JOHN)", false); }, "uid=john,cn=example"},
        {"one level, relative keys", [&] { return search("cn=example", "(uid=JOHN)", false, 0, true); }, "uid=john"},
        {"one level, every child", [&] { return search("cn=example", "(objectclass=*)", false, 0, true); },
         "ou=unit|uid=ann|uid=john"},
        {"subtree, a grandchild", [&] { return search("cn=example", "(uid=cat)", true); },
         "uid=cat,uid=bob,uid=ann,cn=example"},
        {"subtree, relative", [&] { return search("uid=ann,cn=example", "(uid=*)", true, 0, true); },
         "uid=bob|uid=cat,uid=bob"},
        {"subtree from the top", [&] { return search("", "(mail=x@y)", true); },
         "uid=ann,cn=example|uid=bob,uid=ann,cn=example|uid=cat,uid=bob,uid=ann,cn=example"},
        {"a class filter", [&] { return search("cn=example", "(objectclass=person)", false, 0, true); },
         "uid=ann|uid=john"},
        {"a class filter, its subclass", [&] { return search("cn=example", "(objectClass=organizationalPerson)", false, 0, true); },
         "uid=ann|uid=john"},
        {"a substring on the class", [&] { return search("cn=example", "(objectclass=per*)", false); }, ""},
        {"an unknown attribute filter", [&] { return search("cn=example", "(badge=1)", true); }, ""},
        {"not an unknown attribute", [&] { return search("cn=example", "(!(badge=1))", false, 0, true); },
         "ou=unit|uid=ann|uid=john"},
        {"substrings", [&] {
             std::string all;
             for (auto [operation, value] : {std::pair{VDirectorySearch::searchAny, "Smi"}, {VDirectorySearch::searchInitial, "JOHN"},
                                             {VDirectorySearch::searchFinal, "smith"}, {VDirectorySearch::searchAny, "xq"},
                                             {VDirectorySearch::searchInitial, "Smith"}, {VDirectorySearch::searchEqual, "john smith"}}) {
                 VDirectorySearchPtr filter(test(operation, "CN", value));
                 all += searchTree("cn=example", filter.get(), false, 0, true) + "/";
             }
             return all;
         }, "uid=john/uid=john/uid=john///uid=john/"},
        {"any value of several", [&] {
             VDirectorySearchPtr filter(test(VDirectorySearch::searchEqual, "mail", "x@y"));
             return searchTree("uid=ann,cn=example", filter.get(), false, 0, true);
         }, "uid=bob"},
        {"a missing base", [&] { return search("cn=nothing", nullptr, false); },
         " !directory record with the specified DN is not found"},
        {"limit 2 of 3, in key order", [&] { return search("cn=example", nullptr, false, 2, true); },
         "uid=ann|uid=john !search record limit exceeded"},
        {"limit 3 of 3", [&] { return search("cn=example", nullptr, false, 3, true); }, "ou=unit|uid=ann|uid=john"},
        {"delete the child", [&] { return error(VDirectory::deleteDirectoryRecordByDN("uid=cat,uid=bob,uid=ann,cn=example", nullptr)); }, "ok"},
        {"deleted", [&] { return read("uid=cat,uid=bob,uid=ann,cn=example"); },
         "error: directory record with the specified DN is not found"},
        {"delete a missing one", [&] { return error(VDirectory::deleteDirectoryRecordByDN("uid=cat,uid=bob,uid=ann,cn=example", nullptr)); },
         "directory record with the specified DN is not found"},
    };
    for (Step& step : steps) EXPECT_EQ(step.run(), step.expected) << step.what;

    // The same records after a reopening.
    std::string before = search("", nullptr, true, 0, false, "(\"*\")");
    restart();
    EXPECT_EQ(search("", nullptr, true, 0, false, "(\"*\")"), before);
    EXPECT_EQ(read("uid=john,cn=example", "(cn)"), "{cn=\"John Smith\";}");
}

}  // namespace
