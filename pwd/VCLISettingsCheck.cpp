// The checks of domain names and domain settings before a command stores them.

// system
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <strings.h>
#include <utility>

// foundation
#include "foundation/ZBRef.h"
#include "foundation/ZTArray.h"
#include "foundation/ZTData.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTString.h"
#include "foundation/ZTStringConv.h"

// kernel
#include "kernel/VSettings.h"

// directory
#include "directory/VCentralDirectory.h"

// domains
#include "domains/VDomain.h"
#include "domains/VDomainSettings.h"

// accounts
#include "accounts/VAccessMode.h"
#include "accounts/VAccount.h"
#include "accounts/VMailboxClass.h"

// admin
#include "admin/VAdminCommander.h"

// this folder
#include "pwd/VCLISettingsCheck.h"

namespace {

struct ChoiceKey {
    const ZTConstantString* key;
    const char* const* choices;
};

// The domain settings whose value is one of a fixed set.
const ChoiceKey domainChoices[] = {
    {&VDomain::keyActionForUnknown, VDomain::actionsForUnknown},
    {&VDomain::keyActionForAll, VDomain::actionsForAll},
    {&VDomain::keyIPMode, VDomain::ipModes},
    {&VDomain::keyExternalLockType, VDomain::externalLockTypes},
    {&VDomain::keyCentralDirectory, VDomain::directoryModes},
    {&VDomain::keyFolderingMethod, VDomain::folderingMethods},
    {&VDomain::keyCertificateType, VDomain::certTypes},
};

// Domain keys the built-in defaults do not name.
const ZTConstantString* const otherDomainKeys[] = {
    &VDomain::keyActionForAllOld, &VDomain::keyRerouteAddress, &VDomain::keyExternalLocation,
    &VDomain::keyOSUserName,      &VDomain::keyIPAddresses,    &VDomain::keyTrailerText,
    &VDomain::keyWebBannerText,   &VDomain::keyPrivateKey,     &VDomain::keyCertificate,
    &VDomain::keyAccountDefaults, &VDomain::keyAccessModes,    &VDomain::keyInitialMailboxes,
    &VDomain::keyInitialSubscription, &VDomain::keyInitialMailboxAliases, &VDomain::keyAutoSignup,
    &VDomain::keyStorageLimit,    &VDomain::keyUseFolderIndex, &VDomain::keyAccountsLogLevel,
    &VDomain::keyMailboxesLogLevel,
};

// Domain settings the domain reads as a plain integer (-1 for no limit): any other text reads
// as 0, which refuses every new account, list or record.
const ZTConstantString* const domainIntegers[] = {
    &VDomain::keyAccountsLimit,
    &VDomain::keyListsLimit,
    &VDomain::keyRPOPLimit,
};

// Settings read as a size ("unlimited", or a number with an optional K or M): a typed
// "unlimted" would read as no limit and "10 MB" as ten bytes.
const ZTConstantString* const domainSizes[] = {&VDomain::keyStorageLimit};
const ZTConstantString* const accountSizes[] = {&VAccount::keyStorageLimit, &VAccount::keyWebSiteSizeLimit};

// Read as 0..5; a domain applies any other value only after it was stored.
const ZTConstantString* const domainLogLevels[] = {&VDomain::keyAccountsLogLevel, &VDomain::keyMailboxesLogLevel};

const ChoiceKey accountChoices[] = {
    {&VAccount::keyPasswordEncryption, VAccount::passwordEncryptionModes},
};

const ZTConstantString* const accountKeys[] = {
    &VAccount::keyRealName, &VAccount::keyAccessModes, &VAccount::keyCanModifyRules,
    &VAccount::keyCanModifyRPOP, &VAccount::keyCanModifyPassword, &VAccount::keyAcceptMailToAll,
    &VAccount::keyAddMailTrailer, &VAccount::keyAddWebBanner, &VAccount::keyPasswordEncryption,
    &VAccount::keyDefaultMailboxType, &VAccount::keyStorageLocation, &VAccount::keyRules,
    &VAccount::keyStorageLimit, &VAccount::keyWebSiteSizeLimit, &VAccount::keyWebSiteFileLimit,
    &VAccount::keyExternalINBOX, &VAccount::keyAccountPassword, &VAccount::keyAppPasswordEnabled,
    &VAccount::keySysPasswordEnabled, &VAccount::keyExtPasswordEnabled, &VAccount::keyRequireAPOP,
    &VAccount::keyForgotPasswordAddress,
};

// Account settings read as a text: a list or a dictionary there reads as no value at all (a
// password no login matches, a name no header shows), though the command was answered OK. The
// choices and sizes are refused as no text already.
const ZTConstantString* const accountTexts[] = {
    &VAccount::keyRealName, &VAccount::keyCanModifyRules, &VAccount::keyCanModifyRPOP,
    &VAccount::keyCanModifyPassword, &VAccount::keyAcceptMailToAll, &VAccount::keyAddMailTrailer,
    &VAccount::keyAddWebBanner, &VAccount::keyDefaultMailboxType, &VAccount::keyStorageLocation,
    &VAccount::keyWebSiteFileLimit, &VAccount::keyExternalINBOX, &VAccount::keyAccountPassword,
    &VAccount::keyAppPasswordEnabled, &VAccount::keySysPasswordEnabled, &VAccount::keyExtPasswordEnabled,
    &VAccount::keyRequireAPOP, &VAccount::keyForgotPasswordAddress,
};

// The same for a domain's texts: a list there reroutes to no address, adds no trailer.
const ZTConstantString* const domainTexts[] = {
    &VDomain::keyActionForAllOld, &VDomain::keyRerouteAddress, &VDomain::keyExternalLocation,
    &VDomain::keyOSUserName,      &VDomain::keyTrailerText,    &VDomain::keyWebBannerText,
    &VDomain::keyPrivateKey,      &VDomain::keyCertificate,    &VDomain::keyAutoSignup,
    &VDomain::keyUseFolderIndex,
};

bool oneOf(const char* value, const char* const* choices)
{
    for (int i = 0; choices[i] != nullptr; i++)
        if (strcasecmp(value, choices[i]) == 0) return true;
    return false;
}

bool isInteger(const char* text)
{
    if (*text == '-' || *text == '+') text++;
    if (*text == 0) return false;
    for (; *text != 0; text++)
        if (*text < '0' || *text > '9') return false;
    return true;
}

bool isLogLevel(const char* text)
{
    return isInteger(text) && std::strlen(text) < 3 && std::atoi(text) >= 0 && std::atoi(text) <= 5;
}

bool inDefaults(const VSettings* defaults, const char* key)
{
    if (defaults == nullptr) return false;
    for (unsigned int i = 0; i < defaults->count(); i++)
        if (strcasecmp(key, defaults->keyAtIndex(i)) == 0) return true;
    return false;
}

// The directory's custom attributes are kept as account settings of their names.
bool customAttribute(const char* key)
{
    ZBRef<ZTArray> custom = ZBRef<ZTArray>::adopt(VCentralDirectory::copyCustomAttributes());
    for (int i = 0; custom && i < custom->count(); i++)
        if (const char* name = custom->cStringAtIndex(i); name != nullptr && strcasecmp(key, name) == 0) return true;
    return false;
}

bool knownAccountKey(const char* key)
{
    for (const ZTConstantString* k : accountKeys)
        if (strcasecmp(key, k->cString()) == 0) return true;
    if (customAttribute(key)) return true;
    return VDomainSettings::allAccountsDefaultSettings == nullptr ||
           inDefaults(VDomainSettings::allAccountsDefaultSettings, key);
}

// A key or value as a command writes it: quoted where needed, so a line break in it stays
// inside the one reply line, and the text can be given back as it is shown.
std::string written(const char* text)
{
    ZBMutableData out;
    out.appendDumpedCString(text);
    return std::string(out.bytes(), out.length());
}

// The record holds this very value under the key: given back as it was read, it stores
// again, though it was stored before today's checks and would be refused as a new value.
bool unchanged(const ZTDictionary* settings, unsigned int i, const ZTDictionary* stored)
{
    const char* key = settings->keyAtIndex(i);
    int at = stored != nullptr && key != nullptr ? stored->indexForKeyIgnoringCase(key) : -1;
    const ZTObject* value = settings->objectAtIndex(i);
    return at >= 0 && value != nullptr && value->isEqualTo(stored->objectAtIndex(unsigned(at)));
}

ZTError refuse(VAdminCommander& commander, const char* key, const char* value)
{
    commander.setErrorDetail(written(key) + " = " + (value != nullptr ? written(value) : "(not a string)"));
    return &VAdminCommander::IllegalSettingsValueError;
}

// A set of services is "All" or a list of service names: any other text reads as every
// service, and a name no service has is left out of the set the list stands for.
ZTError checkAccessModes(VAdminCommander& commander, const char* key, const ZTObject* value)
{
    if (value != nullptr && ZTString::inClass(value)) {
        const char* text = static_cast<const ZTString*>(value)->cString();
        if (strcasecmp(text, VAccessMode::allServicesText) == 0 || strcasecmp(text, "default") == 0) return nullptr;
        return refuse(commander, key, text);
    }
    VAccessMode modes;
    if (value != nullptr && ZTArray::inClass(value) && modes.setSettings(value)) return nullptr;
    std::string detail = written(key) + " is no list of services";
    if (value != nullptr && ZTArray::inClass(value)) {
        const ZTArray* list = static_cast<const ZTArray*>(value);
        for (int i = 0; i < list->count(); i++) {
            const char* name = list->cStringAtIndex(i);
            if (name != nullptr && (VAccessMode::findKey(name) >= 0 || (i == 0 && isInteger(name)))) continue;
            detail = written(key) + " names no service " + (name != nullptr ? written(name) : "(not a string)");
            break;
        }
    }
    commander.setErrorDetail(detail);
    return &VAdminCommander::IllegalSettingsValueError;
}

bool anyText(const char*) { return true; }

// Unknown keys, then values outside their choices, not service sets, integers, sizes, log
// levels or texts ("default" always passes, as does a value stored as it is).
template <size_t N>
ZTError checkSettings(VAdminCommander& commander, const ZTDictionary* settings, const ZTDictionary* stored,
                      bool (*known)(const char*), const ChoiceKey (&choices)[N],
                      std::span<const ZTConstantString* const> integers,
                      std::span<const ZTConstantString* const> sizes,
                      std::span<const ZTConstantString* const> logLevels,
                      std::span<const ZTConstantString* const> texts, const ZTConstantString* accessModes)
{
    if (settings == nullptr) return nullptr;
    for (unsigned int i = 0; i < settings->count(); i++) {
        const char* key = settings->keyAtIndex(i);
        if (key == nullptr || unchanged(settings, i, stored)) continue;
        if (!known(key)) {
            commander.setErrorDetail("unknown key " + written(key));
            return &VAdminCommander::IllegalSettingsValueError;
        }
        for (const ChoiceKey& c : choices) {
            if (strcasecmp(key, c.key->cString()) != 0) continue;
            const ZTString* text = settings->stringAtIndex(i);
            const char* value = text != nullptr ? text->cString() : nullptr;
            bool old = c.key == &VDomain::keyActionForAll && value != nullptr &&
                       oneOf(value, VDomain::actionsForAllOld);
            if (value == nullptr || (!old && strcasecmp(value, "default") != 0 && !oneOf(value, c.choices)))
                return refuse(commander, key, value);
        }
        if (strcasecmp(key, accessModes->cString()) == 0)
            ZT_TRY(checkAccessModes(commander, key, settings->objectAtIndex(i)));
        const std::pair<std::span<const ZTConstantString* const>, bool (*)(const char*)> typed[] = {
            {integers, isInteger}, {sizes, ZTIsSizeText}, {logLevels, isLogLevel}, {texts, anyText}};
        for (const auto& [keys, reads] : typed) {
            for (const ZTConstantString* typedKey : keys) {
                if (strcasecmp(key, typedKey->cString()) != 0) continue;
                const ZTString* text = settings->stringAtIndex(i);
                const char* value = text != nullptr ? text->cString() : nullptr;
                if (value == nullptr || (strcasecmp(value, "default") != 0 && !reads(value)))
                    return refuse(commander, key, value);
            }
        }
    }
    return nullptr;
}

bool knownDomainKey(const char* key)
{
    for (const ChoiceKey& c : domainChoices)
        if (strcasecmp(key, c.key->cString()) == 0) return true;
    for (const ZTConstantString* k : otherDomainKeys)
        if (strcasecmp(key, k->cString()) == 0) return true;
    return VDomainSettings::defaultDomainSettings == nullptr || inDefaults(VDomainSettings::defaultDomainSettings, key);
}

// The mailbox formats are known once the account layer has started: a name none of them has
// would make every new mailbox a text one.
ZTError checkMailboxType(VAdminCommander& commander, const ZTDictionary* settings, const ZTDictionary* stored)
{
    const char* key = VAccount::keyDefaultMailboxType.cString();
    int at = settings != nullptr ? settings->indexForKeyIgnoringCase(key) : -1;
    if (at < 0 || VMailboxLocalClass::mailboxTypeNames == nullptr || unchanged(settings, unsigned(at), stored))
        return nullptr;
    const ZTString* text = settings->stringAtIndex(unsigned(at));
    const char* value = text != nullptr ? text->cString() : nullptr;
    if (value != nullptr && (strcasecmp(value, "default") == 0 || oneOf(value, VMailboxLocalClass::mailboxTypeNames)))
        return nullptr;
    return refuse(commander, settings->keyAtIndex(unsigned(at)), value);
}

// A clear password with a control character no line login can send, which would lock its
// user out. A first byte below 32 marks a stored form (read back and handed on): kept as it is.
ZTError checkGivenPasswords(const ZTDictionary* settings, const ZTDictionary* stored)
{
    if (settings == nullptr) return nullptr;
    const char* key = VAccount::keyAccountPassword.cString();
    for (int i = settings->indexForKeyIgnoringCase(key); i >= 0; i = settings->indexForKeyIgnoringCase(key, unsigned(i) + 1)) {
        const ZTString* given = settings->stringAtIndex(unsigned(i));
        const unsigned char* p = given != nullptr ? (const unsigned char*)given->cString() : nullptr;
        if (p == nullptr || *p < 32 || unchanged(settings, unsigned(i), stored)) continue;
        for (; *p != 0; p++)
            if (*p < 32) return &VAccount::IllegalPasswordError;
    }
    return nullptr;
}

}  // namespace

namespace VCLISettingsCheck {

bool isDomainNameForm(const char* name)
{
    if (name == nullptr || name[0] == 0 || std::strlen(name) > 254) return false;
    size_t label = 0;
    char last = '.';
    for (const char* p = name; *p != 0; p++) {
        char c = *p;
        if (c == '.') {
            if (label == 0 || last == '-') return false;
            label = 0;
        } else {
            bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '_' || (c == '-' && label > 0);
            if (!allowed || ++label > 63) return false;
        }
        last = c;
    }
    return label > 0 && last != '-';
}

ZTError checkDomainName(VAdminCommander&, const char* name)
{
    return isDomainNameForm(name) ? nullptr : &VDomain::BadDomainNameError;
}

ZTError checkDomainSettings(VAdminCommander& commander, const ZTDictionary* settings, const ZTDictionary* stored)
{
    ZT_TRY(checkSettings(commander, settings, stored, knownDomainKey, domainChoices, domainIntegers, domainSizes,
                         domainLogLevels, domainTexts, &VDomain::keyAccessModes));
    // The domain reads its addresses from a list only: a single text would leave it none.
    int at = settings != nullptr ? settings->indexForKeyIgnoringCase(VDomain::keyIPAddresses.cString()) : -1;
    if (at < 0 || ZTArray::inClass(settings->objectAtIndex(unsigned(at))) || unchanged(settings, unsigned(at), stored))
        return nullptr;
    const ZTString* text = settings->stringAtIndex(unsigned(at));
    if (text != nullptr && strcasecmp(text->cString(), "default") == 0) return nullptr;
    commander.setErrorDetail(written(settings->keyAtIndex(unsigned(at))) + " is no list of addresses");
    return &VAdminCommander::IllegalSettingsValueError;
}

ZTError checkNewDomainSettings(VAdminCommander& commander, const ZTDictionary* settings)
{
    ZT_TRY(checkDomainSettings(commander, settings, nullptr));
    // The new domain's account defaults are taken from these.
    int at = settings != nullptr ? settings->indexForKeyIgnoringCase(VDomain::keyAccountDefaults.cString()) : -1;
    if (at < 0) return nullptr;
    const ZTObject* defaults = settings->objectAtIndex(unsigned(at));
    if (defaults != nullptr && ZTDictionary::inClass(defaults))
        return checkAccountSettings(commander, static_cast<const ZTDictionary*>(defaults));
    const ZTString* text = settings->stringAtIndex(unsigned(at));
    if (text != nullptr && strcasecmp(text->cString(), "default") == 0) return nullptr;
    commander.setErrorDetail(written(settings->keyAtIndex(unsigned(at))) + " are no dictionary");
    return &VAdminCommander::IllegalSettingsValueError;
}

ZTError checkStoredDomainSettings(VAdminCommander& commander, const ZTDictionary* settings, const ZTDictionary* stored)
{
    ZT_TRY(checkDomainSettings(commander, settings, stored));
    int at = settings != nullptr ? settings->indexForKeyIgnoringCase(VDomain::keyAccountDefaults.cString()) : -1;
    if (at < 0) return nullptr;
    commander.setErrorDetail(written(settings->keyAtIndex(unsigned(at))) + " are changed by their own commands");
    return &VAdminCommander::IllegalSettingsValueError;
}

ZTError checkAccountSettings(VAdminCommander& commander, const ZTDictionary* settings, const ZTDictionary* stored,
                             AccountKeys keys)
{
    auto anyKey = [](const char*) { return true; };
    ZT_TRY(checkSettings(commander, settings, stored, keys == AccountKeys::any ? +anyKey : knownAccountKey,
                         accountChoices, {}, accountSizes, {}, accountTexts, &VAccount::keyAccessModes));
    ZT_TRY(checkMailboxType(commander, settings, stored));
    return checkGivenPasswords(settings, stored);
}

}  // namespace VCLISettingsCheck
