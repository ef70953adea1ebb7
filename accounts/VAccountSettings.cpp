// VAccount settings: the keys, the built-in server-wide account defaults, and the typed getters
// that fall back from the account to its domain's account defaults and the server's.

// system
#include <cstring>

// foundation
#include "foundation/ZTStringConv.h"
#include "foundation/ZTString.h"

// mailformats
#include "mailformats/UTF8Converter.h"
#include "mailformats/Utils.h"

// kernel
#include "kernel/ServerTasks.h"
#include "kernel/VSettings.h"
#include "kernel/VStreamLogin.h"

// domains
#include "domains/VDomain.h"
#include "domains/VDomainLayer.h"
#include "domains/VDomainLocal.h"
#include "domains/VDomainSettings.h"

// this folder
#include "accounts/VAccount.h"
#include "accounts/VAccountLocal.h"

#define ACCOUNT_KEY(member, text) constinit const ZTConstantString VAccount::member{text}
ACCOUNT_KEY(keyRealName, "RealName");
ACCOUNT_KEY(keyAccessModes, "AccessModes");
ACCOUNT_KEY(keyCanModifyRules, "RulesAllowed");
ACCOUNT_KEY(keyCanModifyRPOP, "RPOPAllowed");
ACCOUNT_KEY(keyCanModifyPassword, "PWDAllowed");
ACCOUNT_KEY(keyAcceptMailToAll, "MailToAll");
ACCOUNT_KEY(keyAddMailTrailer, "AddMailTrailer");
ACCOUNT_KEY(keyAddWebBanner, "AddWebBanner");
ACCOUNT_KEY(keyPasswordEncryption, "PasswordEncryption");
ACCOUNT_KEY(keyDefaultMailboxType, "DefaultMailboxType");
ACCOUNT_KEY(keyStorageLocation, "StorageLocation");
ACCOUNT_KEY(keyRules, "Rules");
ACCOUNT_KEY(keyStorageLimit, "MaxAccountSize");
ACCOUNT_KEY(keyWebSiteSizeLimit, "MaxWebSize");
ACCOUNT_KEY(keyWebSiteFileLimit, "MaxWebFiles");
ACCOUNT_KEY(keyExternalINBOX, "ExternalINBOX");
ACCOUNT_KEY(keyAccountPassword, "Password");
ACCOUNT_KEY(keyAppPasswordEnabled, "UseAppPassword");
ACCOUNT_KEY(keySysPasswordEnabled, "UseSysPassword");
ACCOUNT_KEY(keyExtPasswordEnabled, "UseExtPassword");
ACCOUNT_KEY(keyRequireAPOP, "RequireAPOP");
ACCOUNT_KEY(keyForgotPasswordAddress, "RecoverPassword");
#undef ACCOUNT_KEY

const char* const VAccount::allSettingKeys[] = {
    "WebUserSettings", "WebSite", "MaxAccountSize", "MaxWebSize", "MaxWebFiles", "UseAppPassword",
    "UseSysPassword", "UseExtPassword", "PWDAllowed", "RequireAPOP", "PasswordEncryption",
    "RulesAllowed", "RPOPAllowed", "AccessModes", "MailToAll", "AddMailTrailer", "AddWebBanner",
    "DefaultMailboxType", "ExternalINBOX", "RecoverPassword", "StorageLocation", "Rules", nullptr};
const char* const VAccount::allSettingKeysWithBasic[] = {
    "BasicSettings",  "WebUserSettings", "WebSite",       "MaxAccountSize",  "MaxWebSize",
    "MaxWebFiles",    "UseAppPassword",  "UseSysPassword", "UseExtPassword", "PWDAllowed",
    "RequireAPOP",    "PasswordEncryption", "RulesAllowed", "RPOPAllowed",   "AccessModes",
    "MailToAll",      "AddMailTrailer",  "AddWebBanner",  "DefaultMailboxType", nullptr};
const char* const VAccount::passwordEncryptionModes[] = {"clear", "A-crpt", "U-crpt", nullptr};
const char* const VAccount::rulesAllowedModes[] = {"No", "Filter Only", "All But Exec", "Any",
                                                   nullptr};

namespace {

void startAccounts()
{
    VAccount::initDefaultSettings();
    VAccount::forgetAccessListHolders();
    VDomainLocal::fillBuiltInAccountDefaults = VAccount::fillBuiltInDefaults;
    VAccountLocal::init();
    VStreamLogin::setChallengeLoginTest(VAccount::challengeLoginsWork);
    VStreamLogin::setUnreadableAccountTest(VAccountLocal::isUnreadable);
}
void stopAccounts()
{
    VStreamLogin::setUnreadableAccountTest(nullptr);
    VStreamLogin::setChallengeLoginTest(nullptr);
    VDomainLocal::fillBuiltInAccountDefaults = nullptr;
    VAccountLocal::retire();
}

void installLayer()
{
    VDomainLayer::setAccountLayer(startAccounts, stopAccounts);
    VDomainLayer::setAccessNameRenamers(VAccount::renameAccessNames, VAccount::renameAccessDomain);
}
void removeLayer()
{
    VDomainLayer::setAccessNameRenamers(nullptr, nullptr);
    VDomainLayer::setAccountLayer(nullptr, nullptr);
}

// Before the domains start, which start the account layer once their defaults are read.
InitRetire accountLayer(installLayer, removeLayer);

}  // namespace

void VAccount::initDefaultSettings()
{
    if (VDomainSettings::allAccountsDefaultSettings != nullptr)
        fillBuiltInDefaults(VDomainSettings::allAccountsDefaultSettings);
}

void VAccount::fillBuiltInDefaults(VSettings* d)
{
    auto add = [d](const char* value, const ZTString* key) {
        if (d->objectForKey(key) == nullptr) d->addString(value, key);
    };
    add("NO", &keyCanModifyRPOP);
    add(rulesAllowedModes[0], &keyCanModifyRules);
    add("YES", &keyAppPasswordEnabled);
    add("NO", &keySysPasswordEnabled);
    add("NO", &keyExtPasswordEnabled);
    add("NO", &keyCanModifyPassword);
    // New passwords one-way ("$6$" crypt); challenge logins (CRAM-MD5, APOP) need "clear".
    add(passwordEncryptionModes[2], &keyPasswordEncryption);
    add("YES", &keyAcceptMailToAll);
    add("YES", &keyAddMailTrailer);
    add("YES", &keyAddWebBanner);
    add("unlimited", &keyStorageLimit);
    add("0", &keyWebSiteSizeLimit);
    add("0", &keyWebSiteFileLimit);
}

void VAccount::installSettings(VSettings* next)
{
    if (next == nullptr) next = new VSettings(plainObject);
    else next->retain();
    VSettings* old = ownSettings.exchange(next);
    // Readers of this turn may still hold values of the old object.
    if (old != nullptr) DelayedRelease(old);
}

VSettings* VAccount::getSettings() const
{
    return ownSettings.load();
}

VSettings* VAccount::getSettingsAndRetain() const
{
    VSettings* own = getSettings();
    own->retain();
    return own;
}

ZTObject* VAccount::getSetting(const ZTString* key) const
{
    ZTObject* value = getSettings()->objectForKey(key);
    VDomain* domain = getDomain();
    VSettings* defaults = domain != nullptr ? domain->settings().accountDefaultsObject() : nullptr;
    if (value == nullptr && defaults != nullptr) value = defaults->objectForKey(key);
    if (value == nullptr && VDomainSettings::allAccountsDefaultSettings != nullptr)
        value = VDomainSettings::allAccountsDefaultSettings->objectForKey(key);
    return value;
}

namespace {

const ZTString* textOf(const ZTObject* value)
{
    return value != nullptr && ZTString::inClass(value) ? static_cast<const ZTString*>(value)
                                                       : nullptr;
}

}  // namespace

int VAccount::getSizeSetting(const ZTString* key) const
{
    const ZTString* text = textOf(getSetting(key));
    return text != nullptr ? text->sizeValue() : -1;
}

int64_t VAccount::getLargeSizeSetting(const ZTString* key) const
{
    const ZTString* text = textOf(getSetting(key));
    return text != nullptr ? ZTStringToLargeSize(text->cString()) : -1;
}

int VAccount::getIntSetting(const ZTString* key) const
{
    const ZTString* text = textOf(getSetting(key));
    return text != nullptr ? text->intValue() : 0;
}

int VAccount::getTimeDeltaSetting(const ZTString* key) const
{
    const ZTString* text = textOf(getSetting(key));
    return text != nullptr ? text->timeDeltaValue() : 0;
}

bool VAccount::getBooleanSetting(const ZTString* key) const { return SettingIsTrue(textOf(getSetting(key))); }

void VAccount::getStringSetting(char* buffer, unsigned int size, const ZTString* key) const
{
    if (size == 0) return;
    buffer[0] = 0;
    const ZTString* text = textOf(getSetting(key));
    if (text != nullptr) text->getCString(buffer, size);
}

void VAccount::getRealName(RealNameBuffer& out) const
{
    const ZTString* text = textOf(getSetting(&keyRealName));
    CutRealName(text != nullptr ? text->cString() : nullptr, out);
}

void VAccount::CutRealName(const char* stored, RealNameBuffer& out)
{
    std::strncpy(out, stored != nullptr ? stored : "", realNameLimit);
    out[realNameLimit] = 0;
    DropCutUTF8CharacterIfFull(out, sizeof out);
}

const char* VAccount::getEnumSetting(const char* const* table, const ZTString* key) const
{
    return SettingTableEntry(table, textOf(getSetting(key)));
}
