// The URL-prefix registry of the WebAdmin pages.

// system
#include <algorithm>

// this folder
#include "web/VPrefixCaller.h"

void VPrefixCaller::add(Handler handler, const char* prefix, finalPrefix final)
{
    ZBLockHolder holder(lock);
    entries.push_back(Entry{handler, nullptr, nullptr, prefix, final});
}

void VPrefixCaller::add(ObjectHandler handler, ZTObject* object, const char* prefix,
                        finalPrefix final)
{
    ZBLockHolder holder(lock);
    entries.push_back(Entry{nullptr, handler, object, prefix, final});
}

void VPrefixCaller::remove(Handler handler)
{
    ZBLockHolder holder(lock);
    std::erase_if(entries, [&](const Entry& entry) { return entry.handler == handler; });
}

void VPrefixCaller::remove(ObjectHandler handler, ZTObject* object)
{
    ZBLockHolder holder(lock);
    std::erase_if(entries, [&](const Entry& entry) {
        return entry.objectHandler == handler && entry.object == object;
    });
}

int VPrefixCaller::count() const
{
    ZBLockHolder holder(lock);
    return int(entries.size());
}
