// VAccount passwords: the stored forms (clear, scrambled, crypt and the digest prefixes), the
// login check against the own password, the operating-system password and the external
// authenticator, what a login records in the info, and password changes. Nothing here logs a
// password, a stored form or a client's response.

// system
#include <sys/random.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

// foundation
#include "foundation/ZBRef.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTHost.h"
#include "foundation/ZTString.h"
#include "foundation/ZTStringConv.h"
#include "foundation/ZTThread.h"
#include "foundation/ZTTime.h"
#include "foundation/ZTUnixError.h"

// mailformats
#include "mailformats/MailDates.h"
#include "mailformats/MailUtils.h"
#include "mailformats/Utils.h"

// crypto
#include "crypto/CRYMD5.h"
#include "crypto/CRYSHA.h"

// kernel
#include "kernel/VExternalPrograms.h"
#include "kernel/VSettings.h"

// domains
#include "domains/VDomainFile.h"
#include "domains/VDomainSettings.h"

// this folder
#include "accounts/VAccount.h"

// Turns passwords into their stored forms, checks logins against those forms and applies password
// changes. The first byte of a stored form tells how to read it: a low mark byte means scrambled
// or one-way, anything else is clear text. Encoding picks a method from layered settings; a login
// reads the form back, tries the account's own password first, then the operating system, then the
// external authenticator, and records the outcome in the info. Password changes go through a chain
// of permission checks before the encoded value is merged into a copy of the settings and
// installed.
constinit const ZTConstantString VAccount::IllegalPasswordError{"incorrect password string"};
constinit const ZTConstantString VAccount::PasswordsDoNotMatchError{"two passwords are not the same"};
constinit const ZTConstantString VAccount::ClearTextProhibitedError{
    "clear text authentication is prohibited"};
constinit const ZTConstantString VAccount::PasswordChangeDisabledError{
    "password modification is not enabled"};
constinit const ZTConstantString VAccount::OneWayPasswordError{
    "your encoded password cannot be used for secure logins"};
constinit const ZTConstantString VAccount::NoPlainPasswordError{
    "plain text password cannot be retrieved"};
constinit const ZTConstantString VAccount::keyScrambleKey{"ScrambleKey"};

// These point into the mode table itself, and the encoder compares methods by address. A method
// must therefore come from the table, through these pointers or SettingTableEntry; equal text held
// elsewhere is not recognized. The order of the table's first three entries matters too.
const char* VAccount::passwordEncryptionPlain = VAccount::passwordEncryptionModes[0];
const char* VAccount::passwordEncryptionMethod1 = VAccount::passwordEncryptionModes[1];
const char* VAccount::passwordEncryptionMethodUnix = VAccount::passwordEncryptionModes[2];

namespace {

// Both marks lie below 32, and checkPasswordString refuses such bytes, so an accepted clear
// password cannot be mistaken for an encoded form.
constexpr char markScrambled = 1, markOneWay = 2;
// Scrambled bytes stop before this position, so the form is at most 98 bytes.
constexpr unsigned int scrambleLimit = 97;

// The scramble's initial key, chain constant, mask and minimum length. The mask stays below
// 32 so that no character a password may hold scrambles to 0; only a first character equal to
// the initial key would, and would end the form there: scramble() refuses such a password.
struct ScrambleKey {
    unsigned int initial = 0x5A, chain = 0x33, mask = 0x1F, minimum = 16;
};
// The same four numbers as the ScrambleKey initializers in decimal, so a missing setting and a
// rejected one lead to the same key.
const char defaultScrambleKey[] = "90,51,31,16";

// Both directions of the scramble read the key from here at the time of the call. Changing the
// setting therefore makes forms scrambled under the earlier key unreadable.
ScrambleKey scrambleKey()
{
    ScrambleKey key;
    VSettings* defaults = VDomainSettings::allAccountsDefaultSettings;
    ZTString* setting = defaults != nullptr ? defaults->stringForKey(&VAccount::keyScrambleKey) : nullptr;
    const char* text = setting != nullptr ? setting->cString() : defaultScrambleKey;
    unsigned int a, b, c, d;
    // A value out of range would break the scramble; the built-in key stays then.
    if (sscanf(text, "%u,%u,%u,%u", &a, &b, &c, &d) == 4 && a < 256 && b < 256 && c < 32 && d < 90)
        key = ScrambleKey{a, b, c, d};
    return key;
}

// Each output byte is the character XORed with a running key, and the next key comes from that
// output byte, which lets unscramble() follow the chain. With the built-in key, "ab" starts
// 0x61^0x5A = 0x3B, the key becomes (0x3B^0x33)&0x1F = 8, and the next byte is 0x62^8 = 0x6A.
// Returns false, with nothing written, when the first character equals the initial key.
bool scramble(const char* password, char* out)
{
    ScrambleKey key = scrambleKey();
    if ((unsigned char)password[0] == key.initial) return false;
    // At most 96 characters are taken, which leaves position 97 for the 0 that ends the password.
    size_t n = strnlen(password, scrambleLimit - 1);
    unsigned int k = key.initial;
    size_t at = 0;
    bool wrapped = false;
    unsigned int position = 1;
    out[0] = markScrambled;
    for (;; position++) {
        // The password and its closing 0 are repeated until the minimum is filled, so with a
        // minimum of 16 passwords of 1 to 15 characters all run through 16 positions. Stopping
        // before the first wrap would lose the closing 0 that tells the reader where the password
        // ends.
        if (wrapped && position > key.minimum) break;
        if (position >= scrambleLimit + 1) break;
        unsigned char c = at < n ? (unsigned char)password[at] : 0;
        if (at >= n) wrapped = true;
        at = at >= n ? 0 : at + 1;
        unsigned char b = (unsigned char)(c ^ k);
        out[position] = (char)b;
        k = (b ^ key.chain) & key.mask;
    }
    out[position] = 0;
    return true;
}

// Expects a form that starts with markScrambled and skips that byte. The repeated copies are
// decoded as well, but the closing 0 of the first copy ends the C string, so callers see the
// password once. The output can take 99 bytes with its terminator.
void unscramble(const char* form, char* out)
{
    ScrambleKey key = scrambleKey();
    unsigned int k = key.initial, n = 0;
    // The bytes are read as unsigned so that the XOR and the chained key match what scramble()
    // computed for characters above 127.
    for (const unsigned char* p = (const unsigned char*)form + 1; *p != 0 && n < 98; p++) {
        out[n++] = (char)(*p ^ k);
        k = (*p ^ key.chain) & key.mask;
    }
    out[n] = 0;
}

// Moves the text past the prefix only on a match, so callers can try several prefixes in turn on
// the same pointer.
bool prefixed(const char*& text, const char* prefix)
{
    size_t n = strlen(prefix);
    if (!CmpStringsNoCase(text, prefix, (unsigned int)n)) return false;
    text += n;
    return true;
}

// Collects the differences of all bytes instead of returning at the first one, so the time taken
// does not show how many leading bytes were right.
bool sameBytes(const unsigned char* a, const unsigned char* b, size_t n)
{
    unsigned char diff = 0;
    for (size_t i = 0; i < n; i++) diff |= a[i] ^ b[i];
    return diff == 0;
}

// A length difference sets diff before the loop and later ORs cannot clear it, so a mere prefix
// does not match. Case folding covers A to Z only, which is enough for hexadecimal digests.
bool sameText(const char* a, const char* b, bool ignoreCase)
{
    size_t la = strlen(a), lb = strlen(b);
    unsigned char diff = la != lb;
    for (size_t i = 0; i < la && i < lb; i++) {
        unsigned char x = (unsigned char)a[i], y = (unsigned char)b[i];
        if (ignoreCase) {
            if (x >= 'A' && x <= 'Z') x += 32;
            if (y >= 'A' && y <= 'Z') y += 32;
        }
        diff |= x ^ y;
    }
    return diff == 0;
}

// The stored text is passed as the salt argument because crypt reads its method and salt from the
// start of an earlier result. The same password then reproduces the whole text. An output left
// empty counts as no match.
bool cryptMatches(const char* password, const char* stored)
{
    if (stored[0] == 0) return false;
    char out[ZTUnixCryptOutputSize] = {};
    ZTUnixCrypt(password, stored, out, sizeof out);
    return out[0] != 0 && sameText(out, stored, false);
}

bool digestMatches(const char* password, const char* base64, bool sha)
{
    unsigned char expected[20], stored[24];
    unsigned int n = DecodeBase64(base64, (unsigned int)strlen(base64), (char*)stored, sizeof stored);
    unsigned int length = (unsigned int)strlen(password);
    if (sha) CRYSHA1String((const unsigned char*)password, length, expected);
    else CRYMD5String((const unsigned char*)password, length, expected);
    // The length test comes first, so the comparison runs only over bytes that were really
    // decoded: 20 for SHA-1, 16 for MD5.
    return n == (sha ? 20u : 16u) && sameBytes(stored, expected, n);
}

// The 64 characters are 32 hexadecimal digits of the digest followed by a 32-character salt. The
// salt is hashed as text, not decoded, and goes in both before and after the password, with one
// constant byte on each side of it. Changing this order would make existing forms fail.
bool nsMD5Matches(const char* password, const char* rest)
{
    if (strlen(rest) != 64) return false;
    const unsigned char* salt = (const unsigned char*)rest + 32;
    unsigned char one = 0x59, two = 0xF7, digest[16], stored[16];
    for (int i = 0; i < 16; i++) {
        int h = ZTHexDigit(rest[2 * i]), l = ZTHexDigit(rest[2 * i + 1]);
        if (h < 0 || l < 0) return false;
        stored[i] = (unsigned char)(h * 16 + l);
    }
    CRYMD5Context context;
    CRYMD5Init(&context);
    CRYMD5Update(&context, salt, 32);
    CRYMD5Update(&context, &one, 1);
    CRYMD5Update(&context, (const unsigned char*)password, (unsigned int)strlen(password));
    CRYMD5Update(&context, &two, 1);
    CRYMD5Update(&context, salt, 32);
    CRYMD5Final(digest, &context);
    return sameBytes(digest, stored, 16);
}

// "{SSHA}": Base64 of the SHA-1 digest of the password and the salt, then the salt.
bool saltedDigestMatches(const char* password, const char* base64)
{
    unsigned char stored[120], expected[20];
    unsigned int n = DecodeBase64(base64, (unsigned int)strlen(base64), (char*)stored, sizeof stored);
    // There must be at least one salt byte after the 20 digest bytes. A result that fills the
    // buffer is refused because it may have been cut short, so the salt can have up to 99 bytes.
    if (n <= 20 || n >= sizeof stored) return false;
    CRYSHAContext context;
    CRYSHA1Init(&context);
    CRYSHA1Update(&context, (const unsigned char*)password, (unsigned int)strlen(password));
    CRYSHA1Update(&context, stored + 20, n - 20);
    CRYSHA1Final(expected, &context);
    return sameBytes(stored, expected, 20);
}

// Takes the form without its mark byte. Text with no known prefix is treated as a bare crypt
// string, so callers that must refuse unknown schemes have to check the prefix themselves, as
// matchesHashedForm does.
bool oneWayMatches(const char* password, const char* form)
{
    const char* rest = form;
    if (prefixed(rest, "{SHA}")) return digestMatches(password, rest, true);
    if (prefixed(rest, "{MD5}")) return digestMatches(password, rest, false);
    if (prefixed(rest, "{NS-MTA-MD5}")) return nsMD5Matches(password, rest);
    if (prefixed(rest, "{WM-CRY}") || prefixed(rest, "{crypt}")) return cryptMatches(password, rest);
    return cryptMatches(password, form);
}

// A "$6$" salt of 16 characters from the kernel's random source.
void makeSalt(char* salt)
{
    static const char alphabet[] =
        "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    unsigned char bytes[16];
    size_t got = 0;
    // getrandom may deliver fewer bytes than asked or fail when interrupted; the loop goes on
    // until all 16 are filled, so no salt character comes from uninitialized memory.
    while (got < sizeof bytes) {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n > 0) got += (size_t)n;
    }
    memcpy(salt, "$6$", 3);
    // The alphabet has 64 characters and the mask keeps six bits, so each character is equally
    // likely. With the prefix, the closing "$" and the terminator the caller's buffer needs 21
    // bytes.
    for (int i = 0; i < 16; i++) salt[3 + i] = alphabet[bytes[i] & 63];
    salt[19] = '$';
    salt[20] = 0;
}

}  // namespace

// Refuses spaces and control characters as well as empty text. Bytes are compared as unsigned, so
// those above 127, as in UTF-8 text, are accepted.
ZTError VAccount::checkPasswordString(const char* text)
{
    if (text == nullptr || text[0] == 0) return &IllegalPasswordError;
    for (const unsigned char* p = (const unsigned char*)text; *p != 0; p++)
        if (*p <= 32) return &IllegalPasswordError;
    return nullptr;
}

// Writes the stored form of a password under the given method; the output must have
// passwordBufferSize bytes. A value whose first byte is below 32 is already encoded, or empty, and
// is copied unchanged, so encoding twice does no harm.
void VAccount::checkResourceLimits(const char* password, char* storedForm, const char* method)
{
    auto copy = [&] {
        size_t n = strnlen(password, passwordBufferSize - 1);
        memcpy(storedForm, password, n);
        storedForm[n] = 0;
    };
    if (method == nullptr || method == passwordEncryptionPlain || (unsigned char)password[0] < 32)
        return copy();
    if (method == passwordEncryptionMethod1) {
        // The clear form is the one other form that challenge logins can still use.
        if (!scramble(password, storedForm)) copy();
        return;
    }
    if (method == passwordEncryptionMethodUnix) {
        char salt[24], out[ZTUnixCryptOutputSize] = {};
        makeSalt(salt);
        ZTUnixCrypt(password, salt, out, sizeof out);
        // The 2 covers the mark byte in front and the terminator at the end.
        if (out[0] == '$' && strlen(out) + 2 <= passwordBufferSize) {
            storedForm[0] = markOneWay;
            strcpy(storedForm + 1, out);
            return;
        }
    }
    ZTLog("unknown password encryption method: %s", method);
    copy();
}

// Replaces each clear password in the settings by its stored form and returns the method used, or
// null when nothing was encoded. The first layer that names an encryption decides: the given
// settings, then the ones below, the domain's account defaults and the defaults for all accounts.
// A template that names a method thus overrides the domain.
const char* VAccount::encodeGivenPassword(ZTDictionary* settings, const ZTDictionary* below, const VDomain* domain)
{
    if (settings == nullptr) return nullptr;
    const ZTDictionary* layers[] = {settings, below, domain != nullptr ? domain->settings().accountDefaultsObject() : nullptr,
                                    VDomainSettings::allAccountsDefaultSettings};
    const char* method = passwordEncryptionPlain;
    for (const ZTDictionary* layer : layers) {
        ZTString* named = layer != nullptr ? layer->stringForKey(&keyPasswordEncryption) : nullptr;
        if (named == nullptr) continue;
        method = SettingTableEntry(passwordEncryptionModes, named);
        break;
    }
    const char* used = nullptr;
    // Settings take their keys without case: a "PASSWORD" given is stored as the password too.
    for (int i = settings->indexForKeyIgnoringCase(keyAccountPassword.cString()); i >= 0;
         i = settings->indexForKeyIgnoringCase(keyAccountPassword.cString(), unsigned(i) + 1)) {
        ZTString* given = settings->stringAtIndex(unsigned(i));
        // Empty values and forms that already carry a mark are left alone, and they do not count
        // as a password encoded here.
        if (given == nullptr || (unsigned char)given->cString()[0] < 32) continue;
        char stored[passwordBufferSize];
        checkResourceLimits(given->cString(), stored, method != nullptr ? method : "");
        ZBRef<ZTString> form = ZBRef<ZTString>::adopt(new ZTString(stored, plainObject));
        memset(stored, 0, sizeof stored);
        settings->setObjectAtIndex(form.get(), unsigned(i));
        used = method != nullptr ? method : "";
    }
    return used;
}

bool VAccount::givesPassword(const ZTDictionary* settings)
{
    return settings != nullptr && settings->indexForKeyIgnoringCase(keyAccountPassword.cString()) >= 0;
}

void VAccount::encodeNewAccountPassword(ZTDictionary* settings, VDomain* domain)
{
    // Without a password there is nothing to encode, and the template need not be read.
    if (!givesPassword(settings)) return;
    // The template goes under the given settings, and may name the password's encryption.
    ZBRef<VSettings> accountTemplate;
    // Only a VDomainFile is asked for a template. In other cases the layer stays null and is
    // skipped, so the domain's defaults decide; a read error is ignored.
    if (auto* stored = dynamic_cast<VDomainFile*>(domain)) {
        ZTError ignored = nullptr;
        accountTemplate = ZBRef<VSettings>::adopt(stored->readAccountTemplate(ignored));
    }
    (void)encodeGivenPassword(settings, accountTemplate.get(), domain);
}

void VAccount::encodeEditedPassword(ZTDictionary* settings, const ZTDictionary* below, const VDomain* domain)
{
    // Only "Default" given, under the key in any case, is no password to encode.
    bool given = false;
    for (int i = settings != nullptr ? settings->indexForKeyIgnoringCase(keyAccountPassword.cString()) : -1;
         i >= 0 && !given; i = settings->indexForKeyIgnoringCase(keyAccountPassword.cString(), unsigned(i) + 1)) {
        ZTString* value = settings->stringAtIndex(unsigned(i));
        // Without this test the word that stands for "use the default" would itself be encoded as
        // the password.
        given = value != nullptr && !value->isEqualToCStringNoCase(tDefaultValue);
    }
    if (given) (void)encodeGivenPassword(settings, below, domain);
}

// Tells whether the account defaults leave passwords in a form that challenge methods can use, and
// caches the answer per version of the defaults. For version 4 and a true answer the word is
// (4+1)<<1 | 1 = 11, and 11>>1 = 5 matches the next call.
bool VAccount::challengeLoginsWork()
{
    // (version + 1) << 1 | answer, in one word so that no reader pairs a version with
    // another version's answer; 0 is never a version seen.
    static std::atomic<uint64_t> known{0};
    // The version is read before the defaults are examined. If they change meanwhile, the answer
    // is stored under the old version and the next call works it out again.
    uint64_t version = uint64_t(VDomain::accountDefaultsVersion()) + 1;
    uint64_t seen = known.load(std::memory_order_acquire);
    if (seen >> 1 == version) return (seen & 1) != 0;
    bool works = VDomain::everyDomainAccountDefault(&keyPasswordEncryption, [](const ZTString* value) {
        // The form made by this method can be checked but not turned back into the password, which
        // a challenge response must be computed from.
        return SettingTableEntry(passwordEncryptionModes, value) != passwordEncryptionMethodUnix;
    });
    known.store(version << 1 | uint64_t(works), std::memory_order_release);
    return works;
}

// Returns the bare crypt text without the mark byte that account settings carry, or an empty
// string when crypt gives no "$" form. Callers must test for empty before storing it;
// matchesOneWayForm is the counterpart.
std::string VAccount::oneWayForm(const char* password)
{
    char salt[24], out[ZTUnixCryptOutputSize] = {};
    makeSalt(salt);
    ZTUnixCrypt(password, salt, out, sizeof out);
    std::string form = out[0] == '$' ? out : "";
    memset(out, 0, sizeof out);
    return form;
}

bool VAccount::matchesOneWayForm(const char* password, const char* form)
{
    return form != nullptr && form[0] == '$' && cryptMatches(password, form);
}

// Recovers the password from a scrambled or clear form. A one-way form would be copied as if it
// were clear text, so callers test for markOneWay first. The output must have passwordBufferSize
// bytes.
void VAccount::checkSpaceLimits(const char* storedForm, char* password)
{
    if (storedForm[0] == markScrambled) return unscramble(storedForm, password);
    size_t n = strnlen(storedForm, passwordBufferSize - 1);
    memcpy(password, storedForm, n);
    password[n] = 0;
}

namespace {

// Separates a setting that is absent from one that is set to false; the own password counts as
// enabled until a setting says otherwise.
bool booleanOr(const VAccount& account, const ZTString* key, bool otherwise)
{
    return account.getSetting(key) != nullptr ? account.getBooleanSetting(key) : otherwise;
}

}  // namespace

ZTError VAccount::readPlainPassword(char* out)
{
    out[0] = 0;
    char stored[passwordBufferSize];
    getStringSetting(stored, sizeof stored, &keyAccountPassword);
    // The password held in the object serves when the settings have none. The null method stores
    // it as it is, so the code below handles both sources alike.
    if (stored[0] == 0 && password != nullptr) checkResourceLimits(password, stored, nullptr);
    if (!booleanOr(*this, &keyAppPasswordEnabled, true) || stored[0] == 0 || stored[0] == markOneWay)
        return &NoPlainPasswordError;
    checkSpaceLimits(stored, out);
    memset(stored, 0, sizeof stored);
    // A scrambled form can decode to nothing, and that is reported as no password instead of
    // returning an empty one as valid.
    return out[0] == 0 ? &NoPlainPasswordError : nullptr;
}

// Adds a two-second wait to failed logins that come with a client address, which slows down
// repeated guessing. The wait holds the calling thread; checks made without an address return at
// once.
ZTError VAccount::checkPassword(const char* given, const char* method, unsigned int* clientAddress,
                                const char* extra)
{
    ZTError error = checkLoginPassword(given, method, clientAddress, extra);
    if (error != nullptr && clientAddress != nullptr) ZTThread::delayInMilliseconds(2000);
    return error;
}

// Tries the password sources in order and stops at the first that verifies. The error variable
// starts as the wrong-password error and is only replaced to give a better reason, so it has
// meaning only while verified is false.
ZTError VAccount::checkLoginPassword(const char* given, const char* method,
                                     unsigned int* clientAddress, const char* extra)
{
    if (given == nullptr || method == nullptr) return &IncorrectPasswordError;
    bool clear = method == saslClearTextMethod || ZTEqualStringsNoCase(method, saslClearTextMethod);
    bool secure = extra == saslOnSecureChannel ||
                  (extra != nullptr && ZTEqualStringsNoCase(extra, saslOnSecureChannel));
    // This refusal comes before the password is looked at, so the answer says nothing about
    // whether it was right. It applies just to clients with an address on a channel not marked as
    // secure.
    if (clientAddress != nullptr && clear && !secure && getBooleanSetting(&keyRequireAPOP)) {
        log(1, "'clear text' login prohibited");
        return &ClearTextProhibitedError;
    }
    ZTError error = &IncorrectPasswordError;
    bool verified = false;

    char stored[passwordBufferSize];
    getStringSetting(stored, sizeof stored, &keyAccountPassword);
    if (stored[0] == 0 && password != nullptr) checkResourceLimits(password, stored, nullptr);
    if (booleanOr(*this, &keyAppPasswordEnabled, true) && stored[0] != 0) {
        if (stored[0] == markOneWay) {
            // A one-way form can be tested only by hashing the password itself, which challenge
            // methods do not send.
            if (!clear) error = &OneWayPasswordError;
            else verified = oneWayMatches(given, stored + 1);
        } else {
            char plain[passwordBufferSize];
            checkSpaceLimits(stored, plain);
            // Room for a digest of 32 hexadecimal digits and a terminator.
            char expected[33];
            if (plain[0] == 0) {
                // A scrambled form that reads as empty (written for a password the scramble
                // could not hold) verifies nothing: an empty password would pass every method.
            } else if (clear) {
                verified = sameText(given, plain, false);
            } else if (method == saslAPOPMethod || ZTEqualStringsNoCase(method, saslAPOPMethod)) {
                // For challenge methods the given text is a response, not a password. The expected
                // one is computed from the plain password and the challenge in extra, then
                // compared without regard to the case of the hexadecimal digits.
                verified = extra != nullptr && MakeAPOPPassword(plain, extra, expected) &&
                           sameText(given, expected, true);
            } else if (ZTEqualStringsNoCase(method, saslCRAMMethod) ||
                       ZTEqualStringsNoCase(method, saslDigestMethod)) {
                verified = extra != nullptr && MakeCRAMPassword(plain, extra, expected) &&
                           sameText(given, expected, true);
            } else {
                error = &SASLMethodNotSupportedError;
            }
            memset(plain, 0, sizeof plain);
        }
    }
    memset(stored, 0, sizeof stored);

    // The host needs the password itself, so this step is left out for challenge methods.
    if (!verified && clear && getBooleanSetting(&keySysPasswordEnabled)) {
        char pattern[50] = "*";
        VDomain* domain = getDomain();
        if (domain != nullptr && domain->settings().getSetting(&VDomain::keyOSUserName) != nullptr)
            domain->settings().getStringSetting(pattern, sizeof pattern, &VDomain::keyOSUserName);
        std::string user;
        // Builds the system user name: "*" stands for the account name and "^0" for the domain
        // name. The pattern "*_^0" for joe in example.com gives "joe_example.com", and the default
        // "*" gives just "joe".
        for (const char* p = pattern; *p != 0; p++) {
            if (*p == '*') user += getName();
            else if (p[0] == '^' && p[1] == '0') user += domainName, p++;
            else user += *p;
        }
        if (user.size() > 49) user.resize(49);
        verified = ZTHost::currentHost()->checkPassword(user.c_str(), given, nullptr);
    }
    // Asked last, so the external program is not run for a login already verified. It gets the
    // password for clear logins, and otherwise the method, response and challenge.
    if (!verified && (useExternal || getBooleanSetting(&keyExtPasswordEnabled))) {
        verified = (clear ? VExternalAuthenticator::verifyPassword(this, given)
                          : VExternalAuthenticator::checkSASLPassword(this, method, given, extra)) ==
                   nullptr;
    }

    char date[64];
    if (!verified) {
        // A check without a client address is not a client login, so it leaves the failed-login
        // record alone and returns the precise error.
        if (clientAddress == nullptr) {
            log(3, "%s", error->cString());
            return error;
        }
        log(1, "%s. Login attempt from %i", error->cString(), *clientAddress);
        *PutRFCDateInBuffer(ZTGMTNonExactTime(), 0, date, date + sizeof date - 1) = 0;
        ZBRef<ZTString> when = ZBRef<ZTString>::adopt(new ZTString(date, plainObject));
        updateInfo(when.get(), keyLastFailedLogin.cString(), 0);
        // The client hears what a wrong password hears: that the stored form cannot serve its
        // method would tell which names are accounts. The log line above keeps the reason.
        return error == &OneWayPasswordError ? &IncorrectPasswordError : error;
    }
    if (clientAddress != nullptr) {
        unsigned int lastAddress = 0, lastLogin = 0, now = ZTGMTNonExactTime();
        bool knownAddress = getInetAddressInfo(&lastAddress, keyLastLoginAddress.cString());
        bool knownTime = getDateInfo(&lastLogin, keyLastLogin.cString());
        // Avoids an update on every login of a client that connects often. With a last login at
        // 1000 from the same address, a login at 1059 writes nothing and one at 1060 does; a new
        // address is recorded at once.
        if (!knownAddress || lastAddress != *clientAddress || !knownTime || lastLogin + 60 <= now) {
            *PutRFCDateInBuffer(now, 0, date, date + sizeof date - 1) = 0;
            char dotted[20];
            ZTInetAddressToString(*clientAddress, dotted, sizeof dotted);
            ZBRef<ZTString> when = ZBRef<ZTString>::adopt(new ZTString(date, plainObject));
            ZBRef<ZTString> where = ZBRef<ZTString>::adopt(new ZTString(dotted, plainObject));
            updateInfo(when.get(), keyLastLogin.cString(), 0);
            updateInfo(where.get(), keyLastLoginAddress.cString(), 0);
        }
    }
    return nullptr;
}

// Stores a new password with no permission check of its own; resetPassword and changePlainPassword
// add those. The account's current settings are passed as the layer below, so its own encryption
// choice applies although the change holds only the password.
ZTError VAccount::setAppPassword(const char* text)
{
    ZT_TRY(checkPasswordString(text));
    ZBRef<ZTDictionary> change = ZBRef<ZTDictionary>::adopt(new ZTDictionary(plainObject));
    change->setCStringForKey(text, &keyAccountPassword);
    const char* method = encodeGivenPassword(change.get(), getSettings(), getDomain());
    ZT_TRY(modifySettings(change.get()));
    // The method cannot be null here: checkPasswordString has made sure that the text starts with
    // a byte above 32, so the entry was encoded.
    log(2, "password changed, %s-encrypted", method);
    return nullptr;
}

bool VAccount::mayResetPassword() { return booleanOr(*this, &keyAppPasswordEnabled, true); }

ZTError VAccount::resetPassword(const char* text)
{
    // Checked before the permission, so an unusable text is reported as such even where changes
    // are disabled.
    ZT_TRY(checkPasswordString(text));
    if (!mayResetPassword()) return &PasswordChangeDisabledError;
    return setAppPassword(text);
}

// The strictest entry to a password change: the account must be allowed to modify its password,
// and resetPassword then requires the own password to be enabled.
ZTError VAccount::changePlainPassword(const char* text)
{
    if (!getBooleanSetting(&keyCanModifyPassword)) return &PasswordChangeDisabledError;
    return resetPassword(text);
}

ZTError VAccount::modifySettings(const ZTDictionary* changes)
{
    // The changes are merged into a copy that is then installed whole, so the current settings
    // object is not altered halfway under someone reading it.
    ZBRef<VSettings> next = ZBRef<VSettings>::adopt(new VSettings(*getSettings()));
    next->setDictionaryWithDefaults(changes);
    installSettings(next.get());
    return nullptr;
}

// Accepts a fixed set of schemes and returns false for others. Without this selection an unknown
// "{...}" text would reach the bare crypt fallback of oneWayMatches.
bool VAccount::matchesHashedForm(const char* password, const char* form)
{
    if (password == nullptr || form == nullptr || form[0] != '{') return false;
    const char* rest = form;
    if (prefixed(rest, "{SSHA}")) return saltedDigestMatches(password, rest);
    if (prefixed(rest, "{CRYPT}")) return cryptMatches(password, rest);
    rest = form;
    // These calls only recognize the prefix. The whole form is passed on because oneWayMatches
    // strips the prefix itself.
    if (prefixed(rest, "{SHA}") || prefixed(rest, "{MD5}") || prefixed(rest, "{NS-MTA-MD5}") ||
        prefixed(rest, "{WM-CRY}"))
        return oneWayMatches(password, form);
    return false;
}

// Expects a value that is not null. Empty text counts as encoded because its first byte is 0.
// "{abc" is a clear password, while "{abc}x" is taken as a scheme.
bool VAccount::isEncodedUserPassword(const char* value)
{
    if ((unsigned char)value[0] < 32) return true;
    return value[0] == '{' && strchr(value, '}') != nullptr;
}

bool VAccount::matchesUserPassword(const char* password, const char* value)
{
    if (password == nullptr || value == nullptr || value[0] == 0) return false;
    // An encoded value is not compared as text, so presenting the stored form itself as the
    // password does not match it.
    if (isEncodedUserPassword(value)) return matchesHashedForm(password, value);
    return sameText(password, value, false);
}

// Already encoded values come back unchanged, so the result can be passed through again. A clear
// value becomes a marked form for an account record, and otherwise "{CRYPT}" followed by the crypt
// text, which matchesHashedForm can check.
std::string VAccount::userPasswordForm(const char* value, bool accountRecord)
{
    if (value == nullptr || value[0] == 0 || isEncodedUserPassword(value)) return value != nullptr ? value : "";
    if (accountRecord) {
        char stored[passwordBufferSize];
        checkResourceLimits(value, stored, passwordEncryptionMethodUnix);
        std::string form = stored;
        memset(stored, 0, sizeof stored);
        return form;
    }
    std::string form = oneWayForm(value);
    // An empty result means that no form could be made; adding the prefix to it would hide that
    // from the caller.
    return form.empty() ? form : "{CRYPT}" + form;
}
