// The mail store's selected-state, access-list and quota calls for stores without mailbox
// objects: nothing to open, no rights, no quota.

// this folder
#include "access/VIMAPMailStore.h"

// A null mailbox comes back with error set: SELECT and COPY test the pointer first, then report
// that error.
VMailbox* VIMAPMailStore::openMailbox(VLoginAccount&, const char*, char, ZTError& error)
{
    error = &NoMailStoreError;
    return nullptr;
}

// Appends to found without clearing it; each name is moved into an entry marked Entry::unmarked.
ZTError VIMAPMailStore::subscribed(VLoginAccount& account, std::vector<Entry>& found)
{
    std::vector<std::string> names;
    ZT_TRY(getSubscription(account, names));
    for (std::string& name : names) found.push_back({std::move(name), Entry::unmarked});
    return nullptr;
}

// With a null user, openMailboxView leaves the selection read-only.
const VMailboxOwner* VIMAPMailStore::mailboxUser(VLoginAccount&) { return nullptr; }

ZTError VIMAPMailStore::accessList(VMailbox&, std::vector<std::pair<std::string, std::string>>&)
{
    return &NoMailStoreError;
}

ZTError VIMAPMailStore::changeAccess(VMailbox&, const char*, const char*) { return &NoMailStoreError; }

// isOwner is written even though no rights exist, so the caller's variable holds a definite value.
std::string VIMAPMailStore::possibleRights(VMailbox&, const char*, bool& isOwner)
{
    isOwner = false;
    return std::string();
}

bool VIMAPMailStore::myRights(VLoginAccount&, const char*, std::string& rights)
{
    rights.clear();
    return false;
}

bool VIMAPMailStore::inOwnQuota(VLoginAccount&, const char*) { return true; }


ZTError VIMAPMailStore::quota(VLoginAccount&, long long&, unsigned long long&) { return &NoMailStoreError; }

// Null means no error, so the append is admitted; the hold pointer stays as passed in, whatever
// the size.
ZTError VIMAPMailStore::admitAppend(VLoginAccount&, const char*, uint64_t, std::unique_ptr<AppendHold>&)
{
    return nullptr;
}
