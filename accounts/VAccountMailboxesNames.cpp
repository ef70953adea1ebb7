// Full mailbox names ("~user/name", "~/name", aliases resolved by the caller) and the
// administration rights kept in a domain's access-rights file.

// system
#include <cstring>

// foundation
#include "foundation/ZTArray.h"

// mailformats
#include "mailformats/TextProtocol.h"

// this folder
#include "accounts/VAccountMailboxes.h"

// Works out whose mailbox a full name refers to and whether an administrator's rights cover a
// request. Name splitting and path building hand results back through caller-owned strings,
// clearing them first, while the rights checks read just their arguments. No state is kept between
// calls, so the functions can run in any order.
constinit const ZTConstantString VAccountMailboxes::IllegalUserError{"illegal user reference"};
constinit const ZTConstantString VAccountMailboxes::SystemAccessDeniedError{
    "you do not have the required access right"};

// Rewrites the name in place, which works because the replacement has the same length.
// "inbox/Work" becomes "INBOX/Work", while "Inboxes" stays as it is because its sixth character is
// neither the end nor a slash.
void VAccountMailboxes::cannonizeInboxName(char* name)
{
    if (name != nullptr && strncasecmp(name, "INBOX", 5) == 0 && (name[5] == 0 || name[5] == '/'))
        std::memcpy(name, "INBOX", 5);
}

ZTError VAccountMailboxes::splitFullName(const char* fullName, const char* domain,
                                         std::string& user, std::string& name)
{
    user.clear();
    name.clear();
    if (fullName == nullptr) {
        name = "INBOX";
        return nullptr;
    }
    // Names of up to 254 characters pass, so the copy into the 255-byte buffer below has room for
    // its terminator.
    if (strnlen(fullName, 255) >= 255) return &BadMailboxNameError;
    const char* p = fullName;
    bool skipped = false;
    if (p[0] == '~' && p[1] == '/') {
        p += 2;
        skipped = true;
    }
    while (*p == '/') {
        p++;
        skipped = true;
    }
    if (!skipped && *p == '~') {
        const char* slash = std::strchr(p, '/');
        if (slash == nullptr || slash - p > 255 || slash == p + 1) return &IllegalUserError;
        user.assign(p + 1, std::size_t(slash - p - 1));
        if (domain != nullptr && user.find_first_of("@%") == std::string::npos) user += std::string("@") + domain;
        if (user.size() > 254) return &IllegalUserError;
        p = slash + 1;
    }
    name = p;
    char buffer[255];
    std::memcpy(buffer, name.c_str(), name.size() + 1);
    cannonizeInboxName(buffer);
    name = buffer;
    return nullptr;
}

bool VAccountMailboxes::hasServerAccessRight(bool mainDomainAccount, const ZTArray* rights, const char* right)
{
    if (!mainDomainAccount || rights == nullptr) return false;
    // The master right stands in for every other one; with a null right it is the sole way to
    // pass.
    return rights->containsCString(VAccount::keyMasterRights) || (right != nullptr && rights->containsCString(right));
}

ZTError VAccountMailboxes::getDomainSettingsAccessRight(bool mainDomainAccount, const char* ownDomain,
                                                        const ZTArray* rights, const char* domain,
                                                        const char* right)
{
    if (rights == nullptr) return &SystemAccessDeniedError;
    // Server-wide administrators pass for whatever domain is asked about, and the specific right
    // is not looked at. Others need their own domain, the single-domain right and the specific
    // right, if one is named.
    if (mainDomainAccount && (rights->containsCString(VAccount::keyMasterRights) ||
                              rights->containsCString(VAccount::keyAllDomainsRights)))
        return nullptr;
    bool same = ownDomain != nullptr && domain != nullptr && strcasecmp(ownDomain, domain) == 0;
    if (same && rights->containsCString(VAccount::keySingleDomainRights) && (right == nullptr || rights->containsCString(right)))
        return nullptr;
    return &SystemAccessDeniedError;
}

bool VAccountMailboxes::composeExternalMailboxFilePath(const char* location,
                                                       const char* accountName, std::string& path,
                                                       std::string& prefix)
{
    path.clear();
    prefix.clear();
    if (location == nullptr || location[0] != '/' || accountName == nullptr) return false;
    std::size_t n = strnlen(location, 256);
    if (n > 255) return false;
    char buffer[256];
    std::memcpy(buffer, location, n + 1);
    SubstStar(buffer, sizeof buffer, accountName);
    if (strnlen(buffer, sizeof buffer) >= 255) return false;  // cut short: not the configured place
    std::string fixed(location, std::size_t(std::strcspn(location, "*")));
    std::size_t slash = fixed.rfind('/');
    prefix = slash == 0 ? std::string("/") : fixed.substr(0, slash);
    path = buffer;
    return true;
}
