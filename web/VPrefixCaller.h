// VPrefixCaller: a registry from URL path prefix to WebAdmin page handler, searched from the
// entry added last. Guarded by its own lock "prefix caller"; handlers are called without it.
#pragma once

// system
#include <vector>

// foundation
#include "foundation/ZBLock.h"
#include "foundation/ZTObject.h"

class VMutableData;
class VWebSettings;

// 1: the path must end at the prefix; 0: the path continues with "/".
enum finalPrefix { folderPrefix = 0, wholePrefix = 1 };

class VPrefixCaller {
public:
    using Handler = VMutableData* (*)(VWebSettings*, char*);
    using ObjectHandler = VMutableData* (*)(ZTObject*, VWebSettings*, char*);

    VPrefixCaller() = default;
    VPrefixCaller(const VPrefixCaller&) = delete;
    VPrefixCaller& operator=(const VPrefixCaller&) = delete;

    void add(Handler handler, const char* prefix, finalPrefix final);
    void add(ObjectHandler handler, ZTObject* object, const char* prefix, finalPrefix final);
    // Remove every entry with that handler (and object).
    void remove(Handler handler);
    void remove(ObjectHandler handler, ZTObject* object);
    int count() const;

private:
    struct Entry {
        Handler handler;
        ObjectHandler objectHandler;
        ZTObject* object;
        const char* prefix;
        finalPrefix final;
    };

    mutable ZBLock lock{"prefix caller"};
    std::vector<Entry> entries;
};
