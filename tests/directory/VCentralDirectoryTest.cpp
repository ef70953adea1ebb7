// The central directory on a file unit: the DN forms with hostile names and their addresses back,
// the settings' refusals, the change computation, the rename map and the custom attribute
// filter as tables, the account, alias, domain and setting records, and the attributes only a
// privileged requester may write.

// system
#include <string>
#include <vector>

// foundation
#include "foundation/ZTAlloc.h"

// kernel
#include "kernel/VSettings.h"

// mailformats
#include "mailformats/UTF8Converter.h"

// directory
#include "directory/VCentralDirectory.h"
#include "directory/VDirectoryDN.h"

// tests
#include "FileDirectorySupport.h"

namespace {

// The DN text of a builder's buffer (its NUL left off).
std::string text(const ZBMutableData& buffer)
{
    // The builders count the trailing NUL in the buffer's length, so the DN proper is n - 1 bytes.
    // Building the string from a length instead of up to the first NUL means a stray NUL inside
    // the DN shows up as a mismatch.
    size_t n = buffer.length();
    EXPECT_GT(n, 0u);
    EXPECT_EQ(buffer.bytes()[n - 1], 0);
    return std::string(buffer.bytes(), n - 1);
}

std::string objectDN(const char* domain, const char* name)
{
    ZBMutableData buffer;
    VCentralDirectory::formDomainObjectDN(buffer, domain, name);
    return text(buffer);
}

std::string domainDN(const char* domain)
{
    ZBMutableData buffer;
    VCentralDirectory::formDomainDN(buffer, domain);
    return text(buffer);
}

// Turns a DN back into name@domain, with "(none)" standing for a refusal so that tables can hold
// both outcomes as text. The array is passed by its address, so its size of 254 is part of the
// type; that leaves 253 characters for the address and one byte for the NUL.
std::string address(const std::string& dn)
{
    char buffer[254];
    return VCentralDirectory::mailAddressFromDN(dn.c_str(), &buffer) ? std::string(buffer) : "(none)";
}

// A key missing from the applied settings leaves its current value in place, so this text has to
// name every setting that a test here changes. A new setting used in a test needs its default here
// too, or its value carries over into the next test.
const char* const defaults = "{BaseObject = \"\"; DomainRDN = cn; DomainClass = PelandoriumDomain; "
                             "CustomAttributes = (); RenameAttributes = {Password = userPassword; RealName = cn;}; "
                             "DirectoryDomains = NO;}";

// Gives back what setSettings returns: nullptr when the settings were taken, otherwise the address
// of one of the static error objects. The tests therefore compare errors by pointer, not by text.
ZTError apply(const char* settings)
{
    ZBRef<ZTDictionary> given = dict(settings);
    ZBRef<VSettings> s = ZBRef<VSettings>::adopt(new VSettings(*given, ZTObject::plainObject));
    return VCentralDirectory::setSettings(s.get());
}

// The keys of a dictionary joined by ",".
std::string keys(const ZBDictionary& d)
{
    // Keys come out in the dictionary's own order and nothing is sorted here, so an expected
    // string depends on how the dictionary orders its keys, including whether it was made
    // case-insensitive.
    std::string out;
    for (unsigned int i = 0; i < d.count(); i++) out += (i > 0 ? "," : "") + std::string(d.keyAtIndex(i));
    return out;
}

// The directory settings and the privileged-requester test are static state that outlives a test
// object. The fixture puts both back, so the tests can run in any order.
class CentralDirectory : public FileDirectoryTest {
protected:
    void SetUp() override
    {
        // The base fixture goes first here and last in TearDown, so the settings are applied and
        // restored while whatever it provides is in place.
        FileDirectoryTest::SetUp();
        ASSERT_EQ(apply(defaults), nullptr);
    }
    void TearDown() override
    {
        // EXPECT, not ASSERT: an ASSERT that failed would return at once and skip the two steps
        // below, leaving the requester test installed for the next test.
        EXPECT_EQ(apply(defaults), nullptr);
        VDirectory::setPrivilegedRequesterTest(nullptr);
        FileDirectoryTest::TearDown();
    }
};

// DN forms ---------------------------------------------------------------------------------------

TEST_F(CentralDirectory, DomainObjectDNsEscapeEveryNameAndGiveTheAddressBack)
{
    // The settings of a row are applied on top of the defaults, so "{}" means the cn form with an
    // empty base.
    struct Case {
        const char* settings;
        const char* domain;
        const char* name;
        const char* dn;
    };
    // Separators and other special characters in a name or domain get a backslash, spaces at
    // either end too, and a leading #. Without it the name "x,cn=other.com" would yield
    // uid=x,cn=other.com,cn=example.com, an entry under another domain. An equals sign inside a
    // value and UTF-8 bytes stay as they are. With dc the domain is split at its dots; the
    // configured spelling appears on the last component only, as in dc=mail,dc=example,DC=com. The
    // base is appended exactly as written, spaces included.
    const Case cases[] = {
        {"{}", "example.com", "john", "uid=john,cn=example.com"},
        {"{}", "example.com", "a,b", "uid=a\\,b,cn=example.com"},
        {"{}", "example.com", "a+b", "uid=a\\+b,cn=example.com"},
        {"{}", "example.com", "x,cn=other.com", "uid=x\\,cn=other.com,cn=example.com"},
        {"{}", "example.com", "a\\b", "uid=a\\\\b,cn=example.com"},
        {"{}", "example.com", "a\"b;<c>", "uid=a\\\"b\\;\\<c\\>,cn=example.com"},
        {"{}", "example.com", " ab ", "uid=\\ ab\\ ,cn=example.com"},
        {"{}", "example.com", "#x", "uid=\\#x,cn=example.com"},
        {"{}", "example.com", "caf\xC3\xA9", "uid=caf\xC3\xA9,cn=example.com"},
        {"{}", "ex,ample.com", "john", "uid=john,cn=ex\\,ample.com"},
        {"{DomainRDN = dc;}", "example.com", "john", "uid=john,dc=example,dc=com"},
        {"{DomainRDN = dc;}", "localhost", "john", "uid=john,dc=localhost"},
        {"{DomainRDN = DC;}", "mail.example.com", "jo", "uid=jo,dc=mail,dc=example,DC=com"},
        {"{DomainRDN = dc; BaseObject = \"o=corp\";}", "mail.example.com", "john",
         "uid=john,dc=mail,dc=example,dc=com,o=corp"},
        {"{DomainRDN = dc; BaseObject = \"o=corp\";}", "x,y.com", "a=b", "uid=a=b,dc=x\\,y,dc=com,o=corp"},
        {"{BaseObject = \"ou=Mail, o=Corp\";}", "example.com", "john", "uid=john,cn=example.com,ou=Mail, o=Corp"},
    };
    for (const Case& c : cases) {
        // Settings persist between rows, and a row names only what it changes. Without this reset
        // the o=corp base of one row would still be in force for a later row that sets nothing but
        // DomainRDN.
        ASSERT_EQ(apply(defaults), nullptr);
        ASSERT_EQ(apply(c.settings), nullptr) << c.settings;
        std::string dn = objectDN(c.domain, c.name);
        EXPECT_EQ(dn, c.dn) << c.settings << " " << c.name;
        EXPECT_EQ(address(dn), std::string(c.name) + "@" + c.domain) << dn;
        // The name is one RDN: what follows the first separator is the domain's own DN.
        VNormalDN normal(dn.c_str()), parent(domainDN(c.domain).c_str());
        // Both DNs are normalized before the comparison, so spacing and case, as in the base
        // "ou=Mail, o=Corp", cannot cause a difference. For the name "a,b" the first separator has
        // to be the comma before the domain, not the escaped one inside the name.
        int comma = DNFirstSeparator(normal.cString(), normal.length());
        // This has to stop the test on failure, because the index is used for pointer arithmetic
        // on the next line.
        ASSERT_GE(comma, 0);
        EXPECT_STREQ(normal.cString() + comma + 1, parent.cString()) << dn;
        // This variant returns an allocated C string that belongs to the caller. ZTFreeMem takes
        // the address of the pointer, not the pointer itself.
        char* copy = VCentralDirectory::domainObjectDNString(c.domain, c.name);
        EXPECT_STREQ(copy, c.dn);
        ZTFreeMem(&copy);
    }
}

TEST_F(CentralDirectory, SettingAndElementDNsAndTheDomainPart)
{
    ZBMutableData buffer;
    // One buffer serves three calls without being cleared, and each result is exactly one DN:
    // these builders replace the buffer's content, unlike addDomainBaseDNAndNull below, which adds
    // to it.
    VCentralDirectory::formDomainSettingDN(buffer, "example.com", "accountDefaults");
    EXPECT_EQ(text(buffer), "setting=accountDefaults,cn=example.com");
    VCentralDirectory::formDomainSettingSubElementDN(buffer, "example.com", "access", "uid", "john");
    EXPECT_EQ(text(buffer), "uid=john,setting=access,cn=example.com");
    // Each part is escaped by itself: the setting name "a,b" and the element name "x+y" both get
    // their backslash, while the commas between the parts stay plain separators.
    VCentralDirectory::formDomainSettingSubElementDN(buffer, "example.com", "a,b", "uid", "x+y");
    EXPECT_EQ(text(buffer), "uid=x\\+y,setting=a\\,b,cn=example.com");
    // The domain part appends, with a comma only after something.
    ZBMutableData part;
    // The text goes in without a NUL; the call below adds the comma, the domain part and the final
    // NUL. Starting from an empty buffer, as domainDN does, gives no leading comma.
    part.appendCString("uid=x");
    VCentralDirectory::addDomainBaseDNAndNull(part, "example.com");
    EXPECT_EQ(text(part), "uid=x,cn=example.com");
    EXPECT_EQ(domainDN("example..com"), "cn=example..com");
    // The dc form cuts at every dot, so the empty label between the two dots becomes an empty
    // component, "dc=". The cn form above keeps the whole domain as one value.
    ASSERT_EQ(apply("{DomainRDN = dc;}"), nullptr);
    EXPECT_EQ(domainDN("example..com"), "dc=example,dc=,dc=com");
}

TEST_F(CentralDirectory, AddressesOfOtherFormsAreRefused)
{
    struct Case {
        const char* settings;
        std::string dn;
        std::string address;
    };
    // These lengths sit on either side of the 254-byte buffer in address(). With 251 letters, "@b"
    // makes 253 characters plus the NUL, 254 bytes, which just fits; "@bc" needs 255 and is
    // refused. The 253-letter name needs 256 with "@b". An address that does not fit is refused,
    // not cut short.
    const std::string name251(251, 'a'), name253(253, 'a');
    const std::string long1 = "uid=" + name251 + ",cn=b", long2 = "uid=" + name251 + ",cn=bc",
                      long3 = "uid=" + name253 + ",cn=b";
    // Attribute names match without regard to case, and a space before the equals sign is ignored,
    // but a space after it belongs to the value: "uid= john" gives an address that begins with a
    // space. The DN must consist of exactly a uid, the domain in the configured form and the
    // configured base. One component too many (o=other), a missing base or the wrong domain
    // attribute makes it "(none)".
    const Case cases[] = {
        {"{}", "UID=john,CN=example.com", "john@example.com"},
        {"{}", "uid =john,cn =example.com", "john@example.com"},
        {"{}", "uid= john,cn=example.com", " john@example.com"},
        {"{}", "uid=john", "(none)"},
        {"{}", "cn=john,cn=example.com", "(none)"},
        {"{}", "uid=john,cn=example.com,o=other", "(none)"},
        {"{}", "uidx=john,cn=example.com", "(none)"},
        {"{}", "uid=john,dc=example,dc=com", "(none)"},
        {"{}", long1, name251 + "@b"},
        {"{}", long2, "(none)"},
        {"{}", long3, "(none)"},
        {"{BaseObject = \"o=corp\";}", "uid=john,cn=example.com,O=Corp", "john@example.com"},
        {"{BaseObject = \"o=corp\";}", "uid=john,cn=example.com", "(none)"},
        {"{DomainRDN = dc;}", "uid=john,dc=mail,dc=example,dc=com", "john@mail.example.com"},
        {"{DomainRDN = dc;}", "uid=john,cn=example.com", "(none)"},
        // A base that itself begins with the domain-component attribute: every DN fails.
        {"{DomainRDN = dc; BaseObject = \"dc=corp\";}", "uid=john,dc=example,dc=com,dc=corp", "(none)"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(apply(defaults), nullptr);
        ASSERT_EQ(apply(c.settings), nullptr);
        // The failure message shows only the first 40 characters of the DN, which keeps the rows
        // with names of over 250 letters readable.
        EXPECT_EQ(address(c.dn), c.address) << c.settings << " " << c.dn.substr(0, 40);
    }
}

TEST_F(CentralDirectory, AccountNamesRoundTrip)
{
    // Every byte an account name may hold, in every position.
    std::string alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._";
    // The second form has a base whose ou value contains an escaped comma. The C++ literal leaves
    // two backslashes in the settings text, where quoting applies once more, so the base reads
    // ou=a\,b,o=c. Finding the end of the domain must not stop at that comma.
    for (const char* settings : {"{}", "{DomainRDN = dc; BaseObject = \"ou=a\\\\,b,o=c\";}"}) {
        ASSERT_EQ(apply(defaults), nullptr);
        ASSERT_EQ(apply(settings), nullptr);
        for (size_t i = 0; i < alphabet.size(); i++) {
            // Rotates the alphabet by i places: i = 0 gives "abc...-._", i = 1 gives "bcd...-._a".
            // Over all 65 rotations each character stands once in every position, including first
            // and last, where escaping has special rules.
            std::string name = alphabet.substr(i) + alphabet.substr(0, i);
            EXPECT_EQ(address(objectDN("mail.example.com", name.c_str())), name + "@mail.example.com");
        }
    }
}

// Settings -----------------------------------------------------------------------------------------

TEST_F(CentralDirectory, SettingsAreRefusedWholeOrKeptByType)
{
    struct Case {
        const char* settings;
        ZTError error;
    };
    // DomainRDN and DomainClass must each be a single attribute or class name, and BaseObject must
    // be a complete DN. In the rename map the password may go only to userPassword, in any case,
    // and no other name may map to it or to an attribute the server controls. The accepted row has
    // to stay last, because the checks after the loop use the map it leaves in force.
    const Case cases[] = {
        {"{DomainRDN = \"cn,uid\";}", &VCentralDirectory::DomainRDNError},
        {"{DomainRDN = \"\";}", &VCentralDirectory::DomainRDNError},
        {"{DomainClass = \"a b\";}", &VCentralDirectory::DomainClassError},
        {"{BaseObject = corp;}", &VCentralDirectory::BaseObjectError},
        {"{BaseObject = \"o=corp,\";}", &VCentralDirectory::BaseObjectError},
        {"{BaseObject = \"o=\";}", &VCentralDirectory::BaseObjectError},
        {"{RenameAttributes = {Password = secret;};}", &VCentralDirectory::PasswordRenameError},
        {"{RenameAttributes = {RealName = userPassword;};}", &VCentralDirectory::PasswordRenameError},
        {"{RenameAttributes = {RealName = StorageLocation;};}", &VCentralDirectory::ControlledRenameError},
        {"{RenameAttributes = {telephoneNumber = hostServer;};}", &VCentralDirectory::ControlledRenameError},
        {"{RenameAttributes = {RealName = uid;};}", &VCentralDirectory::ControlledRenameError},
        {"{RenameAttributes = {MaxAccountSize = quota; Password = USERPASSWORD;};}", nullptr},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(apply(defaults), nullptr);
        // The base works as a marker. Rows that are refused must leave it, as the DN check below
        // shows: after "{BaseObject = corp;}" the DN still ends in o=keep.
        ASSERT_EQ(apply("{BaseObject = \"o=keep\";}"), nullptr);
        EXPECT_EQ(apply(c.settings), c.error) << c.settings;
        if (c.error != nullptr) {
            EXPECT_EQ(domainDN("x.com"), "cn=x.com,o=keep") << c.settings;
        }
    }
    // The renamed limit is written only by the server; values of the wrong type keep theirs.
    EXPECT_TRUE(VCentralDirectory::isServerControlledAttribute("QUOTA"));
    // Each value has the wrong type: a list for a name, a string for a list, a list for a map.
    // That is not an error; the call succeeds and the earlier values stay, so the base is still
    // o=keep and MaxAccountSize still maps to quota.
    ASSERT_EQ(apply("{DomainRDN = (a); CustomAttributes = x; RenameAttributes = (y);}"), nullptr);
    EXPECT_EQ(domainDN("x.com"), "cn=x.com,o=keep");
    EXPECT_EQ(VDirectory::attributeNicknameToStandardName("maxaccountsize"), "quota");
    // A map without the password still writes it as userPassword.
    ASSERT_EQ(apply("{RenameAttributes = {RealName = cn;};}"), nullptr);
    EXPECT_EQ(VDirectory::attributeNicknameToStandardName("password"), "userPassword");
}

TEST_F(CentralDirectory, CustomAttributesNeverNameWhatTheServerWrites)
{
    // The list ends with a nullptr, as no count is passed. The names in it are treated as account
    // settings that the custom list may not contain.
    const char* const accountKeys[] = {"MaxAccountSize", "WebUserSettings", nullptr};
    VCentralDirectory::setAccountSettingKeys(accountKeys);
    ASSERT_EQ(apply("{CustomAttributes = (RealName, MaxAccountSize, telephoneNumber, password, userPassword, "
                    "HOSTSERVER, StorageLocation, uid, objectClass, serverAccessRights, webusersettings, "
                    "telephonenumber, Fax);}"),
              nullptr);
    ZBRef<ZTArray> kept = ZBRef<ZTArray>::adopt(VCentralDirectory::copyCustomAttributes());
    // Two of the thirteen names survive, in their given order. Names are compared without regard
    // to case, so HOSTSERVER and webusersettings are dropped, and the second telephonenumber
    // counts as a duplicate of the first, whose spelling is kept. RealName and password go too,
    // being nicknames the rename map already covers.
    EXPECT_EQ(compact(kept.get()), "(telephoneNumber,Fax)");
    // A map that renames a custom attribute to the password's attribute is refused, so the list
    // cannot copy a secret.
    EXPECT_EQ(apply("{RenameAttributes = {Fax = userPassword;};}"), &VCentralDirectory::PasswordRenameError);
    // The key list is static state that this fixture's TearDown does not touch, so the test takes
    // it back itself, while the local array still exists.
    VCentralDirectory::setAccountSettingKeys(nullptr);
}

TEST_F(CentralDirectory, ChangesAndRenamesAsTables)
{
    struct Change {
        const char* newValues;
        const char* oldValues;  // null: none
        const char* add;
        const char* replace;
        const char* remove;
        bool any;
    };
    // In the first row a is gone from the new values and is removed, b differs and is replaced,
    // and c is new and is added. With no old dictionary at all, everything counts as a
    // replacement, not an addition. Lists are compared by content, but a list of one and the bare
    // string are different values, so "(x)" against "x" is a change.
    const Change changes[] = {
        {"{b = 3; c = 4;}", "{a = 1; b = 2;}", "{c=4;}", "{b=3;}", "(a)", true},
        {"{a = 1; b = (x, y);}", "{a = 1; b = (x, y);}", "{}", "{}", "()", false},
        {"{a = 1;}", nullptr, "{}", "{a=1;}", "()", true},
        {"{}", "{a = 1;}", "{}", "{}", "(a)", true},
        {"{a = (x);}", "{a = x;}", "{}", "{a=(x);}", "()", true},
    };
    for (const Change& c : changes) {
        ZBDictionary add, replace;
        ZBArray remove;
        ZBRef<ZTDictionary> next = dict(c.newValues);
        ZBRef<ZTDictionary> old = c.oldValues != nullptr ? dict(c.oldValues) : ZBRef<ZTDictionary>();
        // The return value says whether there is anything to write. A caller can skip the update
        // when it is false, as in the second row, where add, replace and remove all stay empty.
        EXPECT_EQ(VCentralDirectory::formNewModDel(next.get(), old.get(), add, replace, remove), c.any) << c.newValues;
        // The results are stack containers, while compact() is given objects; they are copied into
        // objects here only to be printed.
        ZBRef<ZTDictionary> a = ZBRef<ZTDictionary>::adopt(new ZTDictionary(add, ZTObject::plainObject));
        ZBRef<ZTDictionary> r = ZBRef<ZTDictionary>::adopt(new ZTDictionary(replace, ZTObject::plainObject));
        ZBRef<ZTArray> gone = ZBRef<ZTArray>::adopt(new ZTArray(0, ZTObject::plainObject));
        gone->addArray(&remove);
        EXPECT_EQ(compact(a.get()), c.add) << c.newValues;
        EXPECT_EQ(compact(r.get()), c.replace) << c.newValues;
        EXPECT_EQ(compact(gone.get()), c.remove) << c.newValues;
    }

    // These three lookups use the map from the defaults. Both directions ignore case, and a name
    // the map does not hold comes back unchanged, as Fax does.
    EXPECT_EQ(VDirectory::attributeNicknameToStandardName("realname"), "cn");
    EXPECT_EQ(VDirectory::attributeNicknameToStandardName("Fax"), "Fax");
    EXPECT_EQ(VDirectory::attributeStandardNameToNickname("CN"), "RealName");
    // Two entries here have no effect: Same maps to itself apart from case, and the value for
    // Phone is a list instead of a name. The settings are still accepted, and both keys keep their
    // spelling in the record below.
    ASSERT_EQ(apply("{RenameAttributes = {Password = userPassword; RealName = cn; Same = SAME; Phone = (x);};}"),
              nullptr);
    ZBRef<ZTDictionary> record = dict("{RealName = \"A B\"; Password = pw; same = 1; Phone = 2; Rules = {a = b;};}");
    record->setCaseInsensitive();
    // Works on the record in place: nicknames become standard names, and a nested value such as
    // the Rules dictionary becomes its text, since the attribute then holds a string. The expected
    // key order is alphabetical without regard to case.
    VCentralDirectory::formRecordAttributes(*record);
    EXPECT_EQ(keys(*record), "cn,Phone,Rules,same,userPassword");
    EXPECT_EQ(compact(record->objectForKey("Rules")), "\"{a=b;}\"");
    // Only the names are turned back here, cn to RealName and userPassword to Password, which is
    // what the key list checks.
    VCentralDirectory::standardNamesToNicknames(*record);
    EXPECT_EQ(keys(*record), "Password,Phone,RealName,Rules,same");
}

// A real name reaches the record in UTF-8 however the settings keep it, and is never converted twice.
TEST_F(CentralDirectory, RealNamesAndCustomTextsAreWrittenInUTF8)
{
    UTF8Converter::init();
    // Listing l as a custom attribute makes formDomainObjectInfo copy it, so each text below is
    // checked both as a real name and as a custom value.
    ASSERT_EQ(apply("{CustomAttributes = (l);}"), nullptr);
    struct Name {
        const char* label;
        const char* stored;
        const char* written;
    };
    // Text that is already valid UTF-8 passes through; anything else is read byte by byte as
    // windows-1252. So 0xFC becomes C3 BC, and 0x80, the euro sign in that set, becomes E2 82 AC.
    // In the last row 0xC3 could begin a two-byte sequence, but a space follows, so it is taken as
    // a single letter and becomes C3 83.
    const Name names[] = {
        {"ASCII", "John Smith", "John Smith"},
        {"Latin-1 letters", "J\xFCrgen Gro\xDF", "J\xC3\xBCrgen Gro\xC3\x9F"},
        {"already UTF-8", "J\xC3\xBCrgen Gro\xC3\x9F", "J\xC3\xBCrgen Gro\xC3\x9F"},
        {"outside Latin-1", "\xC5\x81ukasz \xE5\xB1\xB1\xE7\x94\xB0 \xF0\x9F\x98\x80", "\xC5\x81ukasz \xE5\xB1\xB1\xE7\x94\xB0 \xF0\x9F\x98\x80"},
        {"windows-1252 only", "\x80 Caf\xE9", "\xE2\x82\xAC Caf\xC3\xA9"},
        {"Latin-1 bytes that look like a UTF-8 lead", "\xC3 x", "\xC3\x83 x"},
    };
    // The domain's record is the parent of the account added in each round, so it is made once
    // before the loop.
    ASSERT_EQ(VCentralDirectory::createDirectoryDomainRecord("example.com"), nullptr);
    for (const Name& n : names) {
        SCOPED_TRACE(n.label);
        ZBRef<ZTDictionary> settings = dict("{Password = pw;}");
        settings->setCStringForKey(n.stored, "RealName");
        settings->setCStringForKey(n.stored, "l");
        ZBDictionary record;
        VCentralDirectory::formDomainObjectInfo("john", record, settings.get());
        EXPECT_STREQ(record.cStringForKey("cn"), n.written);
        EXPECT_STREQ(record.cStringForKey("l"), n.written);
        // The settings do carry a password; this checks that it is left out of the record formed
        // from them.
        EXPECT_EQ(record.objectForKey("userPassword"), nullptr);

        // The same name kept in 8 bits before and in UTF-8 now is no change.
        ZBDictionary again, add, replace;
        ZBArray remove;
        ZBRef<ZTDictionary> converted = dict("{}");
        converted->setCStringForKey(n.written, "RealName");
        converted->setCStringForKey(n.written, "l");
        VCentralDirectory::formDomainObjectInfo("john", again, converted.get());
        // Compares the record formed from the converted text with the one formed from the stored
        // bytes. If only one of them were converted, or one converted twice, each comparison would
        // report a change to write.
        EXPECT_FALSE(VCentralDirectory::formNewModDel(&again, &record, add, replace, remove));

        // A record kept whole in the directory takes the name in UTF-8 too.
        ASSERT_EQ(VCentralDirectory::addDomainObject("example.com", "john", &record), nullptr);
        // The old settings have a different name, so the update sees RealName as changed and has
        // to write it, converting it on the way.
        ZBRef<ZTDictionary> before = dict("{RealName = Old;}");
        ASSERT_EQ(VCentralDirectory::updateDirectoryAccountSettings("example.com", "john", settings.get(), before.get()),
                  nullptr);
        ZTError error = nullptr;
        ZBRef<ZTDictionary> stored = ZBRef<ZTDictionary>::adopt(
            VCentralDirectory::readDomainObject("example.com", "john", nullptr, error));
        ASSERT_TRUE(stored);
        // The attribute may come back as a plain string or as a list of values; in the second case
        // the first value is used.
        const char* cn = stored->cStringForKey("cn");
        if (ZTArray* values = stored->arrayForKey("cn"); cn == nullptr && values != nullptr) cn = values->cStringAtIndex(0);
        EXPECT_STREQ(cn, n.written);
        // The next row adds the same account again, which would fail if this one were still there.
        ASSERT_EQ(VCentralDirectory::deleteDomainObject("example.com", "john"), nullptr);
    }
}

// Records ------------------------------------------------------------------------------------------

TEST_F(CentralDirectory, PlaceholdersAndTheirParentsAreMadeFromTheTop)
{
    ASSERT_EQ(apply("{DomainRDN = dc;}"), nullptr);
    ASSERT_EQ(VCentralDirectory::addDomainDummyRecord("mail.example.com", false), nullptr);
    // One call made three records. Parents have to exist before their children, so dc=com comes
    // first, then dc=example, then the domain itself; the parents are bare "top" records.
    EXPECT_EQ(search("", nullptr, true), "dc=com|dc=example,dc=com|dc=mail,dc=example,dc=com");
    EXPECT_EQ(read("dc=example,dc=com", "(objectclass)"), "{objectclass=(top);}");
    // The domain's record carries two dc values: "mail", which its DN needs, and the full domain
    // name, which a single component could not give back.
    EXPECT_EQ(read("dc=mail,dc=example,dc=com", "(objectclass,dc)"),
              "{dc=(mail,mail.example.com);objectclass=(top,organization,PelandoriumDomain);}");
    // An existing placeholder gives the directory's error.
    EXPECT_NE(VCentralDirectory::addDomainDummyRecord("mail.example.com", false), nullptr);
    // A domain renamed below other parents gets their placeholders first.
    ASSERT_EQ(VCentralDirectory::renameDomain("mail.example.com", "mail.example.org"), nullptr);
    // The old parents dc=com and dc=example,dc=com stay behind after the move; only the domain's
    // own record changes place. The full name among its dc values follows the rename, as the next
    // check shows.
    EXPECT_EQ(search("", nullptr, true), "dc=com|dc=example,dc=com|dc=example,dc=org|dc=mail,dc=example,dc=org|dc=org");
    EXPECT_EQ(read("dc=mail,dc=example,dc=org", "(dc)"), "{dc=(mail,mail.example.org);}");
}

TEST_F(CentralDirectory, AccountsAndAliasesOfADomain)
{
    ASSERT_EQ(VCentralDirectory::createDirectoryDomainRecord("example.com"), nullptr);
    ZBRef<ZTDictionary> john = dict("{objectclass = PelandoriumAccount; StorageLocation = \"x/john.macnt\"; "
                                    "hostServer = h; cn = John; sn = \"\";}");
    ZBRef<ZTDictionary> jane = dict("{objectclass = PelandoriumAccount; hostServer = h; cn = \"\"; sn = \"\";}");
    ASSERT_EQ(VCentralDirectory::addDomainObject("example.com", "john", john.get()), nullptr);
    ASSERT_EQ(VCentralDirectory::addDomainObject("example.com", "jane", jane.get()), nullptr);
    // Three records that must not resolve to an account: an alias into another domain, an alias
    // whose target begins with cn instead of uid, and a record that is neither account nor alias.
    ASSERT_EQ(add("uid=bad,cn=example.com", "{objectclass = alias; aliasedObjectName = \"uid=john,cn=other.com\";}"), nullptr);
    ASSERT_EQ(add("uid=bad2,cn=example.com", "{objectclass = alias; aliasedObjectName = \"cn=john,cn=example.com\";}"), nullptr);
    ASSERT_EQ(add("uid=box,cn=example.com", "{objectclass = top;}"), nullptr);

    ZBRef<ZTArray> wanted = list("(a, b)");
    ASSERT_EQ(VCentralDirectory::setAccountAliases("example.com", "john", wanted.get()), nullptr);
    // Against the existing a and b, this list drops a, adds c and keeps b, since names match
    // without regard to case. The lowercase b in the result shows that the spelling in the
    // directory wins over the B asked for.
    wanted = list("(B, c)");
    ASSERT_EQ(VCentralDirectory::setAccountAliases("example.com", "john", wanted.get()), nullptr);
    ZTError error = nullptr;
    ZBRef<ZTArray> aliases = ZBRef<ZTArray>::adopt(VCentralDirectory::getAccountAliases("example.com", "john", error));
    EXPECT_EQ(compact(aliases.get()), "(b,c)");
    EXPECT_EQ(read("uid=c,cn=example.com"), "{aliasedObjectName=\"uid=john,cn=example.com\";objectclass=(top,alias);uid=c;}");

    struct Lookup {
        const char* name;
        ZTError error;
        const char* account;
    };
    // A name in another case and an alias both lead to the account's own name as stored. The
    // errors tell apart a broken alias, a record of an unknown kind and no record at all.
    const Lookup lookups[] = {
        {"john", nullptr, "john"},
        {"JOHN", nullptr, "john"},
        {"c", nullptr, "john"},
        {"bad", &VCentralDirectory::AliasDNError, nullptr},
        {"bad2", &VCentralDirectory::AliasDNError, nullptr},
        {"box", &VCentralDirectory::UnknownAccountTypeError, nullptr},
        {"nobody", &VCentralDirectory::AccountNotFoundError, nullptr},
    };
    for (const Lookup& l : lookups) {
        char found[254];
        EXPECT_EQ(VCentralDirectory::accountOrAliasExists("example.com", l.name, &found), l.error) << l.name;
        // Rows that expect an error have no account name, and the buffer is not looked at for
        // them.
        if (l.account != nullptr) {
            EXPECT_STREQ(found, l.account) << l.name;
        }
    }

    // Lists accounts only: the aliases b and c, the two bad aliases and box do not appear. The
    // second argument is a piece of the name to look for, so "oh" finds john but not jane; null
    // lists them all.
    ZBRef<ZTDictionary> all = ZBRef<ZTDictionary>::adopt(VCentralDirectory::listDomainAccounts("example.com", nullptr, 0));
    EXPECT_EQ(compact(all.get()), "{jane=\"???\";john=macnt;}");
    ZBRef<ZTDictionary> some = ZBRef<ZTDictionary>::adopt(VCentralDirectory::listDomainAccounts("example.com", "oh", 0));
    EXPECT_EQ(compact(some.get()), "{john=macnt;}");
    unsigned int count = 0;
    // The second argument is a ceiling. With 10 the two accounts are counted; with 1 there are
    // more than allowed and the call returns false, so the count is checked only after the first
    // call.
    EXPECT_TRUE(VCentralDirectory::countDomainAccounts("example.com", 10, count));
    EXPECT_EQ(count, 2u);
    EXPECT_FALSE(VCentralDirectory::countDomainAccounts("example.com", 1, count));

    // Settings changes: rules as text, the password under userPassword, cn and sn never removed.
    ZBRef<ZTDictionary> before = dict("{RealName = John; Fax = 1;}");
    ZBRef<ZTDictionary> after = dict("{Password = pw; Rules = ((a, b));}");
    ASSERT_EQ(VCentralDirectory::updateDirectoryAccountSettings("example.com", "john", after.get(), before.get()), nullptr);
    EXPECT_EQ(read("uid=john,cn=example.com", "(cn,sn,Rules,userPassword,Fax)"),
              "{cn=John;rules=\"((a,b))\";sn=\"\";userPassword=pw;}");
    // Renamed records; a rename keeps the aliases where they point (the domain moves them).
    ASSERT_EQ(VCentralDirectory::renameDomainObject("example.com", "john", "jo"), nullptr);
    EXPECT_EQ(read("uid=jo,cn=example.com", "(uid)"), "{uid=jo;}");
    // Renaming the domain carries its records along: jo is found under the new domain's DN.
    ASSERT_EQ(VCentralDirectory::renameDomain("example.com", "example.org"), nullptr);
    EXPECT_EQ(read("uid=jo,cn=example.org", "(uid)"), "{uid=jo;}");
}

TEST_F(CentralDirectory, DomainsSettingsAndElements)
{
    ASSERT_EQ(apply("{DomainRDN = dc; BaseObject = \"o=corp\";}"), nullptr);
    // The base entry is made by hand, before any domain is created below it.
    ASSERT_EQ(add("o=corp", "{objectclass = top;}"), nullptr);
    ASSERT_EQ(VCentralDirectory::addDomainDummyRecord("example.com", true), nullptr);
    ASSERT_EQ(VCentralDirectory::createDirectoryDomainRecord("mail.example.com"), nullptr);
    ASSERT_EQ(VCentralDirectory::createDirectoryDomainRecord("corp2"), nullptr);
    ZTError error = nullptr;
    ZBRef<ZTArray> domains = ZBRef<ZTArray>::adopt(VCentralDirectory::readAllDirectoryDomains(error));
    ASSERT_TRUE(domains) << error->cString();
    // Sorted so that the check does not depend on the order in which the directory returns its
    // records. The record made by addDomainDummyRecord for example.com is not among the domains
    // listed.
    domains->sortStrings();
    EXPECT_EQ(compact(domains.get()), "(corp2,mail.example.com)");

    ZBRef<ZTDictionary> settings = dict("{AccountsLimit = 5; IPAddresses = (a, b);}");
    ASSERT_EQ(VCentralDirectory::updateDomainSettings("mail.example.com", settings.get(), nullptr), nullptr);
    // This local hides the fixture's read() helper for the rest of the test. Names come back in
    // the directory's spelling, so AccountsLimit is read as accountsLimit.
    ZBRef<ZTDictionary> read = ZBRef<ZTDictionary>::adopt(VCentralDirectory::readDomainSettings("mail.example.com", error));
    ASSERT_TRUE(read);
    EXPECT_EQ(compact(read.get()), "{accountsLimit=5;IPAddresses=(a,b);}");

    // The first defaults make their record with empty cn and sn, which read back.
    ZBRef<ZTDictionary> defaultsRecord = dict("{MaxAccountSize = 5M;}");
    ASSERT_EQ(VCentralDirectory::updateDomainSubSetting("mail.example.com", "PelandoriumAccount", "accountDefaults",
                                                        *defaultsRecord, nullptr),
              nullptr);
    read = ZBRef<ZTDictionary>::adopt(VCentralDirectory::readDomainSubSetting("mail.example.com", "PelandoriumAccount",
                                                                              "accountDefaults", error));
    ASSERT_TRUE(read);
    EXPECT_EQ(compact(read.get()), "{maxAccountSize=5M;RealName=\"\";sn=\"\";}");
    // The same record asked for under another class: the result is null and the error is set, so a
    // setting of the wrong kind is not handed over as if it matched.
    read = ZBRef<ZTDictionary>::adopt(VCentralDirectory::readDomainSubSetting("mail.example.com", "PelandoriumAlert",
                                                                              "accountDefaults", error));
    EXPECT_FALSE(read);
    EXPECT_EQ(error, &VCentralDirectory::UnknownAccountTypeError);

    // Alerts: t1 deleted, t2 replaced, t3 added.
    ZBRef<ZTDictionary> first = dict("{t1 = x; t2 = y;}");
    ASSERT_EQ(VCentralDirectory::setDomainSettingSubElements("mail.example.com", "alert", "alertTimeStamp",
                                                             "PelandoriumAlert", *first, nullptr, "alertText"),
              nullptr);
    ZBRef<ZTDictionary> second = dict("{t2 = z; t3 = w;}");
    ASSERT_EQ(VCentralDirectory::setDomainSettingSubElements("mail.example.com", "alert", "alertTimeStamp",
                                                             "PelandoriumAlert", *second, first.get(), "alertText"),
              nullptr);
    ZBRef<ZTDictionary> alerts = ZBRef<ZTDictionary>::adopt(VCentralDirectory::getDomainSettingSubElements(
        "mail.example.com", "alert", "alertTimeStamp", "PelandoriumAlert", "alertText", error));
    EXPECT_EQ(compact(alerts.get()), "{t2=z;t3=w;}");
    ZBRef<ZTArray> rights = list("(Domain, CanCreateAccounts)");
    // The parent record of the setting is created first, since the elements are placed below it.
    ASSERT_EQ(VCentralDirectory::createDomainSettingSubtree("mail.example.com", "access"), nullptr);
    ASSERT_EQ(VCentralDirectory::createDomainSettingSubElement("mail.example.com", "access", "uid", "ann",
                                                               "PelandoriumAccess", "serverAccessRights", rights.get()),
              nullptr);
    // Only the name changes; the list of rights written for ann is read back under anna, its order
    // kept.
    ASSERT_EQ(VCentralDirectory::renameDomainSettingSubElement("mail.example.com", "access", "uid", "ann", "anna"), nullptr);
    ZBRef<ZTDictionary> access = ZBRef<ZTDictionary>::adopt(VCentralDirectory::getDomainSettingSubElements(
        "mail.example.com", "access", "uid", "PelandoriumAccess", "serverAccessRights", error));
    EXPECT_EQ(compact(access.get()), "{anna=(Domain,CanCreateAccounts);}");
}

// Server-controlled attributes -----------------------------------------------------------------------

TEST_F(CentralDirectory, ARequesterCannotRaiseItsOwnLimitsWhateverTheRightsSay)
{
    ASSERT_EQ(VCentralDirectory::createDirectoryDomainRecord("example.com"), nullptr);
    ZBRef<ZTDictionary> john = dict("{objectclass = PelandoriumAccount; hostServer = h; cn = John; sn = \"\"; "
                                    "StorageLocation = \"DirectoryDomains/example.com/john.macnt\";}");
    ASSERT_EQ(VCentralDirectory::addDomainObject("example.com", "john", john.get()), nullptr);
    // Everyone may do everything, and an account everything to its own record.
    ZBRef<ZTArray> rights = list("((self, \"*\", self, Grant, (create, delete), (\"*\"), (\"*\"), (\"*\")), "
                                 "(all, \"*\", anyone, Grant, (create, delete), (\"*\"), (\"*\"), (\"*\")))");
    ASSERT_EQ(VDirectory::setAccessRights(rights.get()), nullptr);
    const char* self = "uid=john,cn=example.com";
    // Standard names and nicknames are both tried, such as userPassword and Password, because a
    // check on only one spelling could be passed by using the other.
    for (const char* name : {"StorageLocation", "hostServer", "oldHostServer", "objectclass", "serverAccessRights",
                             "userPassword", "Password", "MaxAccountSize", "AccessModes", "RulesAllowed", "Rules"}) {
        ZBRef<ZTDictionary> change = ZBRef<ZTDictionary>::adopt(new ZTDictionary(ZTObject::plainObject));
        change->setCStringForKey("x", name);
        // Each name is tried in all three change arguments, first the two dictionaries of values
        // and then the list of names, so none of them offers a way round the check.
        EXPECT_EQ(VDirectory::updateDirectoryRecordForDN(self, nullptr, change.get(), nullptr, self),
                  &VDirectory::AccessDeniedError) << name;
        EXPECT_EQ(VDirectory::updateDirectoryRecordForDN(self, change.get(), nullptr, nullptr, self),
                  &VDirectory::AccessDeniedError) << name;
        ZBRef<ZTArray> names = ZBRef<ZTArray>::adopt(new ZTArray(1, ZTObject::plainObject));
        names->addCString(name);
        EXPECT_EQ(VDirectory::updateDirectoryRecordForDN(self, nullptr, nullptr, names.get(), self),
                  &VDirectory::AccessDeniedError) << name;
    }
    // Nor create an account record that names a home server or storage of its choosing.
    EXPECT_EQ(VDirectory::addDirectoryRecordForDN("uid=new,cn=example.com",
                                                  dict("{objectclass = PelandoriumAccount; hostServer = h;}").get(), self),
              &VDirectory::AccessDeniedError);
    // The counterpart of the refusals: an ordinary attribute is accepted from the same requester,
    // which shows that the rights do apply. The read after it also confirms that StorageLocation
    // kept its first value through all the refused attempts.
    ZBRef<ZTDictionary> own = dict("{cn = \"John Q\";}");
    EXPECT_EQ(VDirectory::updateDirectoryRecordForDN(self, nullptr, own.get(), nullptr, self), nullptr);
    EXPECT_EQ(read(self, "(cn,StorageLocation)"),
              "{cn=\"John Q\";storageLocation=\"DirectoryDomains/example.com/john.macnt\";}");

    // A requester the server's test admits writes them; the server itself always does.
    VDirectory::setPrivilegedRequesterTest([](const char* requester) {
        return std::string(requester) == "uid=admin,cn=main.test";
    });
    // The same change is sent three times and only the requester differs: the account itself is
    // refused, the one named by the test above is admitted, and a null requester stands for the
    // server.
    ZBRef<ZTDictionary> limit = dict("{MaxAccountSize = 1G;}");
    EXPECT_EQ(VDirectory::updateDirectoryRecordForDN(self, nullptr, limit.get(), nullptr, self),
              &VDirectory::AccessDeniedError);
    EXPECT_EQ(VDirectory::updateDirectoryRecordForDN(self, nullptr, limit.get(), nullptr, "uid=admin,cn=main.test"),
              nullptr);
    EXPECT_EQ(VDirectory::updateDirectoryRecordForDN(self, nullptr, limit.get(), nullptr, nullptr), nullptr);
}

}  // namespace
