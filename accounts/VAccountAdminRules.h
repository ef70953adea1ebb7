// What an administrator may change on an account, one rule for the WebAdmin pages, the import
// and the CLI: a domain administrator's rights list names the setting keys it may set
// ("BasicSettings" adds the password, the real name and the directory's custom attributes),
// and an account that holds administration rights is changed, renamed or removed only by a
// caller holding all of them. Stateless. Errors: VAccountMailboxes::SystemAccessDeniedError.
#pragma once

// system
#include <functional>
#include <string>

// foundation
#include "foundation/ZTError.h"

class ZBArray;
class ZTArray;
class ZTDictionary;
class VDomain;

namespace VAccountAdminRules {

// The server rights kept on main-domain accounts, null-terminated.
extern const char* const serverRights[];  // "Master", "UserAccounts", ...
// Whether the right name is one of them.
bool IsServerRight(const char* right);

// Removes every key the allowed list lacks; null list or settings: unchanged. Returns settings.
ZTDictionary* FilterSettingsKeys(ZTDictionary* settings, ZBArray* allowed);
// The same with a domain administrator's rights (null: a server administrator, unchanged).
ZTDictionary* RestrictAccountSettings(ZTDictionary* settings, const ZTArray* rights);
// Whether that rights list (null: everything) lets its holder set the account setting key.
bool MaySetAccountKey(const ZTArray* rights, const char* key);

// Whether the caller holds the right, a server right or a domain key of the account's domain
// (a "Master" holder holds every right; a server administrator every domain key).
using CallerHolds = std::function<bool(const char* right)>;
// Null when the caller may change, rename or remove the account: it holds every server right
// the account holds (server rights live on main-domain accounts only) and, when the account
// administers its domain, "Domain" and every domain key beside it.
[[nodiscard]] ZTError CheckAccountRightsCovered(VDomain* domain, const char* account,
                                                const CallerHolds& callerHolds);

// What the account pages show of an account's info and web site; read opens the account.
struct Figures {
    int64_t storageUsed = -1;   // "#StorageUsed", -1 when unknown
    unsigned int lastLogin = 0; // "#LastLogin", 0 when never
    std::string lastAddress;    // "#LastAddress" dotted, empty when unknown
    unsigned int webSize = 0, webFiles = 0;
};
// whole: the account's own page, which also counts the web files and, for an account whose size
// was never counted (none of its mail stored or read yet), its storage.
[[nodiscard]] ZTError ReadAccountFigures(VDomain* domain, const char* account, Figures& figures,
                                         bool whole);

}  // namespace VAccountAdminRules
