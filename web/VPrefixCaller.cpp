// The URL-prefix registry of the WebAdmin pages.

// system
#include <algorithm>
#include <cstring>

// foundation
#include "foundation/ZTLog.h"
#include "foundation/ZTStringConv.h"

// mailformats
#include "mailformats/Utils.h"

// this folder
#include "web/VPrefixCaller.h"

// Maps the start of a URL path to a page handler under one lock. Adding appends an entry holding
// either a plain handler or an object handler with its object. A look-up copies the matching entry
// into a Found, whose call then runs the handler after the lock is released.
constinit const ZTConstantString VPrefixCaller::ID{"VPrefixCaller"};

VPrefixCaller::~VPrefixCaller()
{
    if (!entries.empty()) ZTLog("Not all objectes are deregistered");
}

const ZTString* VPrefixCaller::classID() const { return &ID; }

VMutableData* VPrefixCaller::Found::call(VWebSettings* request, char* path) const
{
    if (objectHandler != nullptr) return objectHandler(object.get(), request, path);
    return handler != nullptr ? handler(request, path) : nullptr;
}

void VPrefixCaller::add(Handler handler, const char* prefix, finalPrefix final)
{
    ZBLockHolder holder(lock);
    entries.push_back(Entry{handler, nullptr, nullptr, prefix, final});
}

void VPrefixCaller::add(ObjectHandler handler, ZTObject* object, const char* prefix,
                        finalPrefix final)
{
    ZBLockHolder holder(lock);
    // The object is kept as a bare pointer, so its owner must remove the entry before the object
    // goes away.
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
        return entry.objectHandler == handler && (object == nullptr || entry.object == object);
    });
}

bool VPrefixCaller::findForString(const char* path, Found& found) const
{
    // Reset first, so a miss leaves no handler from an earlier look-up.
    found = Found();
    if (path == nullptr) return false;
    ZBLockHolder holder(lock);
    // Newest first: a later entry overrides an earlier one with the same prefix.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        std::size_t length = std::strlen(it->prefix);
        if (!EqualStringBegNoCase(path, it->prefix)) continue;
        // With prefix "Users", "users/list" matches only as folderPrefix, "users" only as
        // wholePrefix, and "usersX" as neither.
        char after = path[length];
        if (it->final == wholePrefix ? after != 0 : after != '/') continue;
        found.handler = it->handler;
        found.objectHandler = it->objectHandler;
        // Retained under the lock: the owner may remove its entry while the page runs.
        found.object.set(it->object);
        return true;
    }
    return false;
}

int VPrefixCaller::count() const
{
    ZBLockHolder holder(lock);
    return int(entries.size());
}
