// Passwords: every stored form checked, forms made by independent tools (Python's crypt and
// hashlib, mkpasswd), APOP and CRAM-MD5 against Python's hmac and hashlib, new passwords in each
// configured form, the clear-text ban, login records, the operating-system password of a user
// made with useradd (root only), and no password in the log.

// system
#include <unistd.h>

#include <cstdio>
#include <string>

// foundation
#include "foundation/ZTDictionary.h"

// tests
#include "tests/domains/DomainTestSupport.h"
#include "tests/support/CommandOutput.h"

namespace {

using testsupport::commandOutput;

// The program reaches the shell inside single quotes, so it must hold none itself: Python strings
// in it use escaped double quotes. Python's error text is dropped, so a failed import shows as
// empty output, which callers test for.
std::string python(const std::string& program)
{
    return commandOutput("python3 -W ignore -c '" + program + "' 2>/dev/null");
}

// It goes unquoted into shell commands and inside double-quoted Python strings, so it must stay
// free of spaces, quotes and shell characters. Several tests also use it with other letter case,
// or cut to a prefix, as a wrong password.
const char thePassword[] = "s3cr3t-Pw";

class AccountPassword : public domaintest::DomainsFixture {
protected:
    void SetUp() override
    {
        DomainsFixture::SetUp();
        VAccount::initDefaultSettings();
        account = new VAccount("user", "example.test");
    }
    void TearDown() override
    {
        // The account was made with new and this gives up the fixture's reference, before the base
        // fixture takes down the domain settings around it.
        account->release();
        DomainsFixture::TearDown();
    }
    // Writes settings directly, past the checks in setAppPassword, so a test can plant any stored
    // form. Values pass as C strings and end at their first zero byte. A failed ASSERT here leaves
    // only this helper; the calling test runs on, marked as failed.
    void set(std::initializer_list<std::pair<const ZTString*, std::string>> values)
    {
        ZBRef<ZTDictionary> change = ZBRef<ZTDictionary>::adopt(new ZTDictionary(ZTObject::plainObject));
        for (const auto& [key, value] : values) change->setCStringForKey(value.c_str(), key);
        ASSERT_EQ(account->modifySettings(change.get()), nullptr);
    }
    // Gives the raw setting, with its leading marker byte if it has one: 1 for a scrambled form, 2
    // for a one-way form, none for clear text.
    std::string stored()
    {
        char buffer[VAccount::passwordBufferSize];
        account->getStringSetting(buffer, sizeof buffer, &VAccount::keyAccountPassword);
        return buffer;
    }
    // Null means the password was accepted. Without an address the clear-text ban does not apply,
    // so most tests leave it out; extra can carry saslOnSecureChannel, in the argument where
    // challenge methods take their challenge.
    ZTError clear(const char* password, const char* extra = nullptr, unsigned int* address = nullptr)
    {
        return account->checkPassword(password, saslClearTextMethod, address, extra);
    }

    VAccount* account = nullptr;
};

TEST_F(AccountPassword, StoredFormsFromIndependentTools)
{
    std::string pw = thePassword;
    // Python's crypt module, or openssl where a newer Python lacks it (no DES there: MD5 crypt).
    auto pyCrypt = [&](const std::string& salt, const char* openssl) {
        // The salt is a Python expression: a quoted two-letter string asks for a DES form with
        // that salt, while a crypt.METHOD_ constant lets Python draw a random one.
        std::string form = python("import crypt; print(crypt.crypt(\"" + pw + "\", " + salt + "))");
        return form.empty() ? commandOutput(std::string("openssl passwd ") + openssl + " " + pw) : form;
    };
    // The check after the loop picks the {NS-MTA-MD5} entry by its index, 10, so a new form
    // belongs after it, not before.
    std::string forms[] = {
        pyCrypt("\"ab\"", "-1"),
        pyCrypt("crypt.METHOD_MD5", "-1"),
        pyCrypt("crypt.METHOD_SHA256", "-5"),
        pyCrypt("crypt.METHOD_SHA512", "-6"),
        "{crypt}" + pyCrypt("crypt.METHOD_SHA512", "-6"),
        "{WM-CRY}" + pyCrypt("\"xy\"", "-1"),
        commandOutput("mkpasswd -m sha-512 " + pw + " 2>/dev/null"),
        commandOutput("mkpasswd -m md5crypt " + pw + " 2>/dev/null"),
        "{SHA}" + python("import hashlib,base64; print(base64.b64encode(hashlib.sha1(b\"" + pw + "\").digest()).decode())"),
        "{md5}" + python("import hashlib,base64; print(base64.b64encode(hashlib.md5(b\"" + pw + "\").digest()).decode())"),
        "{NS-MTA-MD5}" + python("import hashlib; s=b\"0123456789abcdef0123456789ABCDEF\"; "
                                "print(hashlib.md5(s+bytes([0x59])+b\"" + pw + "\"+bytes([0xF7])+s).hexdigest()+s.decode())"),
    };
    for (const std::string& form : forms) {
        // The longest scheme prefix, {NS-MTA-MD5}, has 12 characters, so an entry whose tool
        // printed nothing stops here. The shortest real form, DES crypt, has 13.
        ASSERT_GT(form.size(), 12u) << "a tool gave no form";
        set({{&VAccount::keyAccountPassword, "\x02" + form}});
        EXPECT_EQ(clear(thePassword), nullptr) << form;
        EXPECT_EQ(clear("wrong"), &VAccount::IncorrectPasswordError) << form;
        // The digest "00" is wrong anyway, but the answer must be about the form: APOP needs the
        // plain password, which a one-way form cannot give back.
        EXPECT_EQ(account->checkPassword("00", saslAPOPMethod, nullptr, "<1.2@x>"), &VAccount::OneWayPasswordError);
        char plain[VAccount::passwordBufferSize];
        EXPECT_EQ(account->readPlainPassword(plain), &VAccount::NoPlainPasswordError);
    }
    // A digest-and-salt form of the wrong length never verifies.
    set({{&VAccount::keyAccountPassword, "\x02{NS-MTA-MD5}" + forms[10].substr(12, 63)}});
    // substr(12, 63) skips the 12-character scheme name and keeps 63 of the 64 characters after
    // it: the 32 hex digits of the digest and 31 of the 32 salt characters.
    EXPECT_EQ(clear(thePassword), &VAccount::IncorrectPasswordError);
}

// A directory record's "userPassword": hashed values by their scheme, clear ones as they stand,
// and clear values given by a client stored hashed in a form that opens the record again.
TEST_F(AccountPassword, RecordPasswordsHashedOrClear)
{
    // The digest covers the password and then the salt, and the base64 text holds the 20 digest
    // bytes followed by the 8 salt bytes, so the salt can be read back from the value.
    std::string ssha = "{SSHA}" + python("import hashlib,base64; s=b\"saltsalt\"; print(base64.b64encode("
                                         "hashlib.sha1(b\"" + std::string(thePassword) + "\"+s).digest()+s).decode())");
    struct Case {
        const char* label;
        std::string value;
        const char* password;
        bool opens;
    } cases[] = {
        {"clear", thePassword, thePassword, true},
        {"clear, another case", thePassword, "S3CR3T-PW", false},
        {"clear, a prefix", thePassword, "s3cr3t", false},
        {"hashed", ssha, thePassword, true},
        {"the hash itself", ssha, ssha.c_str(), false},
        {"an unknown scheme", "{XYZ}abc", "{XYZ}abc", false},
        {"an account form", "\x02" + std::string(thePassword), thePassword, false},
        {"empty", "", "", false},
    };
    // A value with a scheme is not compared as text, so neither the hash itself nor an unknown
    // scheme's text opens the record. An account form with its marker byte is refused here too,
    // and an empty value does not match even an empty password.
    for (const Case& c : cases)
        EXPECT_EQ(VAccount::matchesUserPassword(c.password, c.value.c_str()), c.opens) << c.label;

    std::string record = VAccount::userPasswordForm(thePassword, false);
    // rfind from position 0 looks only at the start of the string, so this is a starts-with test.
    EXPECT_EQ(record.rfind("{CRYPT}$6$", 0), 0u) << record;
    EXPECT_TRUE(VAccount::matchesUserPassword(thePassword, record.c_str()));
    EXPECT_FALSE(VAccount::matchesUserPassword("wrong", record.c_str()));
    EXPECT_NE(VAccount::userPasswordForm(thePassword, false), record);  // a new salt each time
    // A value that is already hashed comes back unchanged; hashing it again would make the user's
    // real password fail.
    EXPECT_EQ(VAccount::userPasswordForm(ssha.c_str(), false), ssha);
    // An account's record takes the account's own one-way form, which its login reads.
    std::string own = VAccount::userPasswordForm(thePassword, true);
    EXPECT_EQ(own.rfind("\x02$6$", 0), 0u);
    EXPECT_EQ(VAccount::userPasswordForm(own.c_str(), true), own);
    set({{&VAccount::keyAccountPassword, own}});
    EXPECT_EQ(clear(thePassword), nullptr);
}

TEST_F(AccountPassword, NewPasswordsInEachFormAndChallengeLogins)
{
    const std::string challenge = "<1896.697170952@example.test>";
    // APOP is the MD5 of the challenge followed by the password; CRAM-MD5 is an HMAC keyed by the
    // password over the challenge. Both need the plain password on the server and both come out as
    // 32 hex digits.
    std::string apop = python("import hashlib; print(hashlib.md5(b\"" + challenge + std::string(thePassword) + "\").hexdigest())");
    std::string cram = python("import hmac,hashlib; print(hmac.new(b\"" + std::string(thePassword) + "\", b\"" + challenge + "\", hashlib.md5).hexdigest())");
    ASSERT_EQ(apop.size(), 32u);
    // Each mode is given with the first byte its stored form must have: "clear" and "No" keep the
    // password as it stands, "A-crpt" marks it with 1 and stays readable, "U-crpt" and "Yes" mark
    // it with 2 and are one-way.
    struct Case {
        const char* mode;
        char firstByte;
        bool readable;
    } cases[] = {{"clear", thePassword[0], true}, {"No", thePassword[0], true}, {"A-crpt", 1, true},
                 {"U-crpt", 2, false}, {"Yes", 2, false}};
    for (const Case& c : cases) {
        set({{&VAccount::keyPasswordEncryption, c.mode}});
        ASSERT_EQ(account->setAppPassword(thePassword), nullptr) << c.mode;
        std::string form = stored();
        EXPECT_EQ(form[0], c.firstByte) << c.mode;
        EXPECT_EQ(clear(thePassword), nullptr) << c.mode;
        EXPECT_EQ(clear("s3cr3t-pw"), &VAccount::IncorrectPasswordError) << c.mode;
        char plain[VAccount::passwordBufferSize];
        if (c.readable) {
            EXPECT_EQ(account->readPlainPassword(plain), nullptr) << c.mode;
            EXPECT_STREQ(plain, thePassword);
            EXPECT_EQ(account->checkPassword(apop.c_str(), saslAPOPMethod, nullptr, challenge.c_str()), nullptr) << c.mode;
            EXPECT_EQ(account->checkPassword(cram.c_str(), saslCRAMMethod, nullptr, challenge.c_str()), nullptr) << c.mode;
            // Both digests have the same length and alphabet, so only the method name tells them
            // apart: a correct CRAM digest must fail as APOP.
            EXPECT_EQ(account->checkPassword(cram.c_str(), saslAPOPMethod, nullptr, challenge.c_str()),
                      &VAccount::IncorrectPasswordError);
        } else {
            // SHA-512 crypt with a random salt: longer than the old 99-byte buffers held.
            EXPECT_EQ(form.compare(1, 3, "$6$"), 0) << form;
            // The marker takes 1 character, "$6$" 3, the "$" after the salt 1 and the hash 86,
            // which makes 91 plus the salt: 107 with a salt of 16.
            EXPECT_GT(form.size(), 100u);
            EXPECT_EQ(account->readPlainPassword(plain), &VAccount::NoPlainPasswordError);
            EXPECT_EQ(account->checkPassword(apop.c_str(), saslAPOPMethod, nullptr, challenge.c_str()),
                      &VAccount::OneWayPasswordError);
        }
    }
    // Two stored forms of one password differ: the salt is random.
    std::string first = stored();
    ASSERT_EQ(account->setAppPassword(thePassword), nullptr);
    EXPECT_NE(stored(), first);
    // The form is judged before the method: NTLM on a one-way form reports the form, and only on a
    // readable one, below, that the method is not supported.
    EXPECT_EQ(account->checkPassword("x", "NTLM", nullptr, nullptr), &VAccount::OneWayPasswordError);
    set({{&VAccount::keyAccountPassword, "plain"}});
    EXPECT_EQ(account->checkPassword("x", "NTLM", nullptr, nullptr), &SASLMethodNotSupportedError);
    EXPECT_EQ(kerneltest::theLog->count(thePassword), 0);
}

TEST_F(AccountPassword, LongPasswordsScrambleAndChangesNeedTheRight)
{
    std::string longest(96, 'q');
    set({{&VAccount::keyPasswordEncryption, "A-crpt"}});
    ASSERT_EQ(account->setAppPassword(longest.c_str()), nullptr);
    // The 96 characters and the marker byte make 97, so scrambling must not lengthen the password
    // as an encoding such as hex would.
    EXPECT_LE(stored().size(), 98u);
    EXPECT_EQ(clear(longest.c_str()), nullptr);
    for (const char* bad : {"", "a b", "tab\there", "nl\n"})
        EXPECT_EQ(account->setAppPassword(bad), &VAccount::IllegalPasswordError) << bad;
    // Bytes above 0x7F are allowed, here two accented letters in UTF-8. The "t" between them also
    // ends the hex escape; a letter from a to f there would be read as part of it.
    EXPECT_EQ(VAccount::checkPasswordString("\xC3\xA9t\xC3\xA9"), nullptr);
    // The user's own change needs a right that is off until keyCanModifyPassword is set below;
    // setAppPassword above worked without it.
    EXPECT_EQ(account->changePlainPassword("newpass"), &VAccount::PasswordChangeDisabledError);
    // A recovery link's new password needs no "PWDAllowed", only the account's own password.
    EXPECT_TRUE(account->mayResetPassword());
    EXPECT_EQ(account->resetPassword("a b"), &VAccount::IllegalPasswordError);
    EXPECT_EQ(account->resetPassword("reset-pw"), nullptr);
    EXPECT_EQ(clear("reset-pw"), nullptr);
    set({{&VAccount::keyAppPasswordEnabled, "NO"}});
    EXPECT_FALSE(account->mayResetPassword());
    EXPECT_EQ(account->resetPassword("other-pw"), &VAccount::PasswordChangeDisabledError);
    set({{&VAccount::keyAppPasswordEnabled, "YES"}, {&VAccount::keyCanModifyPassword, "YES"}});
    EXPECT_EQ(account->changePlainPassword("a b"), &VAccount::IllegalPasswordError);
    EXPECT_EQ(account->changePlainPassword("newpass"), nullptr);
    EXPECT_EQ(clear("newpass"), nullptr);
    // A different scramble key setting gives a different stored form of the same password.
    std::string before = stored();
    // The key is in the static defaults shared by accounts, not in this account, so it is put back
    // after the checks. The password is set again in between, so that the login reads a form made
    // with the key in force.
    VDomainSettings::allAccountsDefaultSettings->addString("17,99,15,20", &VAccount::keyScrambleKey);
    ASSERT_EQ(account->setAppPassword("newpass"), nullptr);
    EXPECT_NE(stored(), before);
    EXPECT_EQ(clear("newpass"), nullptr);
    VDomainSettings::allAccountsDefaultSettings->addString(nullptr, &VAccount::keyScrambleKey);
}

TEST_F(AccountPassword, FirstCharacterEqualToTheScrambleKey)
{
    // 'Z' is the built-in key's first byte: it would scramble to 0 and the form read as empty.
    const std::string challenge = "<7.8@example.test>";
    std::string apop = python("import hashlib; print(hashlib.md5(b\"" + challenge + "Zebra-42\").hexdigest())");
    set({{&VAccount::keyPasswordEncryption, "A-crpt"}});
    ASSERT_EQ(account->setAppPassword("Zebra-42"), nullptr);
    // Such a password is kept in clear, without a marker, although the mode is "A-crpt";
    // clear-text and APOP logins still work.
    EXPECT_EQ(stored(), "Zebra-42");
    EXPECT_EQ(clear("Zebra-42"), nullptr);
    EXPECT_EQ(clear(""), &VAccount::IncorrectPasswordError);
    EXPECT_EQ(account->checkPassword(apop.c_str(), saslAPOPMethod, nullptr, challenge.c_str()), nullptr);
    // With another key the same password scrambles.
    VDomainSettings::allAccountsDefaultSettings->addString("65,51,31,16", &VAccount::keyScrambleKey);
    ASSERT_EQ(account->setAppPassword("Zebra-42"), nullptr);
    // The key now starts with 65, the code of 'A', and 'Z' is 90, so the first character no longer
    // meets its own value and the form gets its marker 1.
    EXPECT_EQ(stored()[0], 1);
    EXPECT_EQ(clear("Zebra-42"), nullptr);
    VDomainSettings::allAccountsDefaultSettings->addString(nullptr, &VAccount::keyScrambleKey);
    // A scrambled form that reads as empty, as such a password was once stored, admits no one.
    std::string empty = python("import hashlib; print(hashlib.md5(b\"" + challenge + "\").hexdigest())");
    set({{&VAccount::keyAccountPassword, "\x01"}});
    EXPECT_EQ(clear(""), &VAccount::IncorrectPasswordError);
    // The digest is the MD5 of the challenge alone, just what a client with an empty password
    // would send, so it would match if the empty form were taken as a password.
    EXPECT_EQ(account->checkPassword(empty.c_str(), saslAPOPMethod, nullptr, challenge.c_str()),
              &VAccount::IncorrectPasswordError);
}

TEST_F(AccountPassword, ClearTextBanAndLoginRecords)
{
    set({{&VAccount::keyAccountPassword, thePassword}, {&VAccount::keyRequireAPOP, "YES"}});
    unsigned int address = 0x7F000001;
    EXPECT_EQ(clear(thePassword, nullptr, &address), &VAccount::ClearTextProhibitedError);
    EXPECT_EQ(clear(thePassword, saslOnSecureChannel, &address), nullptr);
    EXPECT_EQ(clear(thePassword), nullptr);
    ZBRef<ZTObject> when = ZBRef<ZTObject>::adopt(account->getInfoForKey("#LastLogin"));
    ASSERT_NE(when, nullptr);
    ZBRef<ZTObject> where = ZBRef<ZTObject>::adopt(account->getInfoForKey("#LastAddress"));
    EXPECT_STREQ(static_cast<ZTString*>(where.get())->cString(), "[127.0.0.1]");
    // The refusal for clear text above was not recorded as a failed login; only a wrong password,
    // next, sets this record. The log count of 1 at the end agrees.
    EXPECT_EQ(account->getInfoForKey("#LastFailedLogin"), nullptr);
    EXPECT_EQ(clear("wrong", saslOnSecureChannel, &address), &VAccount::IncorrectPasswordError);
    // getInfoForKey hands its caller a reference, so adopt takes it over and releases it at the
    // end of the statement.
    EXPECT_NE(ZBRef<ZTObject>::adopt(account->getInfoForKey("#LastFailedLogin")), nullptr);
    EXPECT_EQ(kerneltest::theLog->count("incorrect password. Login attempt from"), 1);
}

// A client whose challenge method the one-way form cannot serve hears what a wrong password
// hears: the reason would tell which names are accounts. The log keeps it.
TEST_F(AccountPassword, OneWayFormAnswersAClientAsAWrongPassword)
{
    set({{&VAccount::keyPasswordEncryption, "U-crpt"}});
    ASSERT_EQ(account->setAppPassword(thePassword), nullptr);
    ASSERT_EQ(stored()[0], '\x02');
    unsigned int address = 0x0A000002;
    // checkLoginPassword is the entry for clients: where checkPassword returns OneWayPasswordError
    // for the same form, it returns the plain wrong-password error. Each of the two methods leaves
    // one line in the log, hence the count of 2.
    for (const char* method : {saslCRAMMethod, saslAPOPMethod})
        EXPECT_EQ(account->checkLoginPassword("0123456789abcdef0123456789abcdef", method, &address,
                                              "<1.2@example.test>"),
                  &VAccount::IncorrectPasswordError)
            << method;
    EXPECT_EQ(kerneltest::theLog->count("secure logins. Login attempt from"), 2);
}

TEST_F(AccountPassword, OperatingSystemPassword)
{
    if (geteuid() != 0 || access("/usr/sbin/useradd", X_OK) != 0) GTEST_SKIP() << "needs root and useradd";
    // The process number keeps parallel runs apart, and the remainder keeps the name to 11
    // characters at most. A user left by an earlier run under the same name is removed first.
    std::string user = "pelumt" + std::to_string(getpid() % 100000);
    (void)commandOutput("userdel " + user + " 2>/dev/null");
    ASSERT_EQ(std::system(("useradd -M -s /usr/sbin/nologin " + user).c_str()), 0);
    // The result is only kept here and asserted after userdel: an ASSERT leaves the test at once
    // and would leave the user on the system. The checks up to userdel use EXPECT or variables for
    // the same reason.
    int set = std::system(("echo '" + user + ":" + std::string(thePassword) + "' | chpasswd -c SHA512").c_str());
    ZBRef<VAccount> os = ZBRef<VAccount>::adopt(new VAccount(user.c_str(), "example.test"));
    ZBRef<ZTDictionary> change = ZBRef<ZTDictionary>::adopt(new ZTDictionary(ZTObject::plainObject));
    // With the account's own password off and the system one on, only the operating system's
    // password can decide the login.
    change->setCStringForKey("NO", &VAccount::keyAppPasswordEnabled);
    change->setCStringForKey("YES", &VAccount::keySysPasswordEnabled);
    EXPECT_EQ(os->modifySettings(change.get()), nullptr);
    ZTError right = os->checkPassword(thePassword, saslClearTextMethod, nullptr, nullptr);
    ZTError wrong = os->checkPassword("wrong", saslClearTextMethod, nullptr, nullptr);
    (void)commandOutput("userdel " + user + " 2>/dev/null");
    ASSERT_EQ(set, 0);
    EXPECT_EQ(right, nullptr);
    EXPECT_EQ(wrong, &VAccount::IncorrectPasswordError);
}

}  // namespace
