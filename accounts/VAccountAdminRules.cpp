// Administrator rules over accounts (see the header).

// system
#include <algorithm>
#include <climits>
#include <cstring>
#include <strings.h>

// foundation
#include "foundation/ZBOpened.h"
#include "foundation/ZBRef.h"
#include "foundation/ZTArray.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTString.h"
#include "foundation/ZTStringConv.h"

// directory
#include "directory/VCentralDirectory.h"

// domains
#include "domains/VDomain.h"

// this folder
#include "accounts/VAccount.h"
#include "accounts/VAccountAdminRules.h"
#include "accounts/VAccountLocal.h"
#include "accounts/VAccountMailboxes.h"

namespace VAccountAdminRules {

// Decides what an administrator may change by matching names in a rights list, and gathers the
// figures shown for an account. MaySetAccountKey holds the rule for one setting key;
// RestrictAccountSettings runs it over a whole dictionary and drops what fails, while
// FilterSettingsKeys does so with a plain list of keys. In those three a null list means no limit.
// CheckAccountRightsCovered compares an account's rights with the caller's through a callback.
// Nothing is kept between calls, and the loops over the server rights table depend on its closing
// null.
const char* const serverRights[] = {VAccount::keyMasterRights,         VAccount::keyAllDomainsRights,
                                    VAccount::keyServerSettingsRights, VAccount::keyMonitoringRights,
                                    VAccount::keyDirectoryRights,      nullptr};

namespace {

constexpr const char basicRight[] = "BasicSettings";

bool containsNoCase(const ZTArray* list, const char* key)
{
    for (int i = 0; list != nullptr && i < list->count(); i++)
        if (const char* item = list->cStringAtIndex(i); item != nullptr && strcasecmp(item, key) == 0)
            return true;
    return false;
}

// The keys "BasicSettings" stands for.
bool isBasicKey(const char* key)
{
    if (strcasecmp(key, "Password") == 0 || strcasecmp(key, "RealName") == 0) return true;
    ZBRef<ZTArray> custom = ZBRef<ZTArray>::adopt(VCentralDirectory::copyCustomAttributes());
    return containsNoCase(custom.get(), key);
}

}  // namespace

bool IsServerRight(const char* right)
{
    for (const char* const* name = serverRights; *name != nullptr; name++)
        if (right != nullptr && std::strcmp(*name, right) == 0) return true;
    return false;
}

ZTDictionary* FilterSettingsKeys(ZTDictionary* settings, ZBArray* allowed)
{
    if (settings == nullptr || allowed == nullptr) return settings;
    // Going from the last key down keeps the indexes still to be visited right after a removal.
    // With 3 keys it visits 2, 1, 0; with none the test fails before the index is used.
    for (unsigned int i = settings->count(); i-- > 0;)
        if (!allowed->containsCString(settings->keyAtIndex(i))) settings->removeObjectAtIndex(i);
    return settings;
}

bool MaySetAccountKey(const ZTArray* rights, const char* key)
{
    if (rights == nullptr) return true;
    if (key == nullptr) return false;
    // A basic key is settled by "BasicSettings" alone: a list holding just "RealName" does not
    // allow the key "RealName".
    if (isBasicKey(key)) return containsNoCase(rights, basicRight);
    return containsNoCase(rights, key);
}

ZTDictionary* RestrictAccountSettings(ZTDictionary* settings, const ZTArray* rights)
{
    if (settings == nullptr || rights == nullptr) return settings;
    for (unsigned int i = settings->count(); i-- > 0;)
        if (!MaySetAccountKey(rights, settings->keyAtIndex(i))) settings->removeObjectAtIndex(i);
    return settings;
}

ZTError CheckAccountRightsCovered(VDomain* domain, const char* account, const CallerHolds& callerHolds)
{
    if (domain == nullptr || account == nullptr) return nullptr;
    ZBRef<ZTArray> held = ZBRef<ZTArray>::adopt(domain->getAccessRights(account));
    if (!held) return nullptr;
    // Server rights are compared for main-domain accounts only; in another domain such a name is
    // passed over here and in the loop below.
    if (domain->isMainDomain())
        for (const char* const* right = serverRights; *right != nullptr; right++)
            if (held->containsCString(*right) && !callerHolds(*right))
                return &VAccountMailboxes::SystemAccessDeniedError;
    // Domain keys mean something only beside "Domain"; whoever takes over such an account
    // gains each of them, so the caller must hold them all.
    if (!held->containsCString(VAccount::keySingleDomainRights)) return nullptr;
    // The walk includes "Domain" itself, so for an account holding "Domain" and "BasicSettings"
    // the caller is asked about both.
    for (int i = 0; i < held->count(); i++) {
        const char* right = held->cStringAtIndex(i);
        if (right == nullptr || IsServerRight(right)) continue;
        if (!callerHolds(right)) return &VAccountMailboxes::SystemAccessDeniedError;
    }
    return nullptr;
}

ZTError ReadAccountFigures(VDomain* domain, const char* account, Figures& figures, bool whole)
{
    // Cleared first, so that an early return leaves the "unknown" values, such as a storage of -1,
    // and not those of an account read before.
    figures = Figures{};
    if (domain == nullptr) return &VDomain::AccountNotHereError;
    ZTError error = nullptr;
    ZBOpened<VDomainAccount> opened(domain->openAccount(account, error, nullptr));
    if (!opened) return error;
    auto* held = dynamic_cast<VAccount*>(opened.get());
    if (held == nullptr) return &VDomain::AccountNotHereError;
    long long used = -1;
    ZBRef<ZTObject> stored = ZBRef<ZTObject>::adopt(held->getInfoForKey(VAccount::keyStorageUsed.cString()));
    // A stored figure that is missing or negative is not shown; unless whole is set, the storage
    // then stays at -1.
    if (VAccount::storedSizeFigure(stored.get(), used) && used >= 0) figures.storageUsed = used;
    // Counting walks the mailboxes once and keeps the sum, as the first delivery would.
    else if (whole) figures.storageUsed = int64_t(held->getCurrentAccountSize());
    unsigned int when = 0;
    if (held->getDateInfo(&when, VAccount::keyLastLogin.cString())) figures.lastLogin = when;
    unsigned int address = 0;
    if (held->getInetAddressInfo(&address, VAccount::keyLastLoginAddress.cString()) && address != 0) {
        char text[24];
        ZTInetAddressToString(address, text, sizeof text);
        // The page shows the address without the brackets of the log's form.
        figures.lastAddress.assign(text + 1, strlen(text) > 2 ? strlen(text) - 2 : 0);
    }
    // The size is returned and the file count comes back through the pointer; without whole, or
    // for an account that is not local, both stay 0.
    if (VAccountLocal* local = held->localAccount(); local != nullptr && whole)
        figures.webSize = local->infoWebFiles(&figures.webFiles);
    return nullptr;
}

}  // namespace VAccountAdminRules
