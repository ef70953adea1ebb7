// VPrefixCaller: a registry from the first part of a WebAdmin URL path to the page handler that
// builds the page, searched from the entry added last. The server keeps three (Settings,
// Monitors, Master), made at start-up. Its own lock "prefix caller" guards the entries; a
// handler runs outside it, and a found entry's object is handed out retained, so a page whose
// owner removes its entry meanwhile never runs on a freed object. No error objects.
#pragma once

// system
#include <vector>

// foundation
#include "foundation/ZBLock.h"
#include "foundation/ZBRef.h"
#include "foundation/ZTObject.h"

class VMutableData;
class VWebSettings;

// 1: the path must end at the prefix; 0: the path continues with "/".
enum finalPrefix { folderPrefix = 0, wholePrefix = 1 };

class VPrefixCaller : public ZTObject {
public:
    // Handlers return a new page (the caller releases it), or null when the path is not theirs.
    using Handler = VMutableData* (*)(VWebSettings* request, char* path);
    using ObjectHandler = VMutableData* (*)(ZTObject* object, VWebSettings* request, char* path);

    // What a look-up found: call() runs the handler with the whole remaining path.
    struct Found {
        Handler handler = nullptr;
        ObjectHandler objectHandler = nullptr;
        ZBRef<ZTObject> object;
        VMutableData* call(VWebSettings* request, char* path) const;
    };

    explicit VPrefixCaller(autoreleaseMode mode = plainObject) : ZTObject(mode) {}
    // Entries still registered are reported on the console.
    ~VPrefixCaller() override;

    // The prefix is not copied: the caller keeps it alive while registered.
    void add(Handler handler, const char* prefix, finalPrefix final);
    void add(ObjectHandler handler, ZTObject* object, const char* prefix, finalPrefix final);
    // Every entry with that handler (and, when given, that object).
    void remove(Handler handler);
    void remove(ObjectHandler handler, ZTObject* object = nullptr);
    // The entry for the path (its prefix without case, then its end or "/"); false for none.
    bool findForString(const char* path, Found& found) const;
    int count() const;

    const ZTString* classID() const override;
    static const ZTConstantString ID;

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
