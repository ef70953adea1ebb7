// Fuzzes the directory's access rights: a list as an administrator may write it into the
// "AccessRights" file (property-list text; empty for the default list), judged for a
// requester's DN and a target DN a client sends, over the attribute names it asks for. Input:
// list, requester, target and comma-separated names, separated by NUL bytes. Checks: an
// attribute is read by the per-record filter exactly when the per-attribute check grants it,
// the attribute-list check agrees with both on each name and grants a set exactly when it
// grants each; the default list never gives the password away and reads every other attribute.

// system
#include <strings.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

// foundation
#include "foundation/ZBAutoreleasePool.h"
#include "foundation/ZBRef.h"
#include "foundation/ZTArray.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTString.h"

// directory
#include "directory/VDirectory.h"
#include "directory/VDirectoryDN.h"
#include "directory/VDirectoryService.h"

// tests
#include "tests/fuzz/FuzzCheck.h"

namespace {

std::vector<std::string> split(const std::string& input, char separator, size_t parts)
{
    std::vector<std::string> fields;
    size_t start = 0;
    while (fields.size() + 1 < parts) {
        size_t at = input.find(separator, start);
        if (at == std::string::npos) break;
        fields.push_back(input.substr(start, at - start));
        start = at + 1;
    }
    fields.push_back(input.substr(start));
    if (parts != 0) fields.resize(parts);
    return fields;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ZBAutoreleasePool pool;
    const std::vector<std::string> fields = split(std::string(reinterpret_cast<const char*>(data), size), '\0', 4);
    const bool defaults = fields[0].empty();
    ZBRef<ZTArray> list;
    if (defaults) {
        list = ZBRef<ZTArray>::adopt(VDirectoryRightsDefaultList());
    } else {
        const char* cursor = fields[0].c_str();
        ZTError error = nullptr;
        list = ZBRef<ZTArray>::adopt(ZTArray::readFromCString(&cursor, error, ZTObject::plainObject));
        if (!list) return 0;
    }
    ZBRef<VDirectoryRights> rights = ZBRef<VDirectoryRights>::adopt(new VDirectoryRights(list.get()));
    const VNormalDN requester(fields[1].c_str());
    const VNormalDN target(fields[2].c_str());
    std::vector<std::string> names = split(fields[3], ',', 0);
    if (names.size() > 64) names.resize(64);

    ZBRef<ZTDictionary> attributes = ZBRef<ZTDictionary>::adopt(new ZTDictionary(ZTObject::plainObject));
    attributes->setCaseInsensitive();
    for (const std::string& name : names)
        if (!name.empty()) attributes->setCStringForKey("value", name.c_str());
    ZBRef<ZTDictionary> readable = ZBRef<ZTDictionary>::adopt(rights->readable(requester, target, attributes.get()));
    check(readable->count() <= attributes->count());
    // The names once each, as the callers ask: granted together exactly when each one is.
    ZBArray asked;
    bool each = true;
    for (unsigned int i = 0; i < attributes->count(); i++) {
        const char* name = attributes->keyAtIndex(i);
        const bool read = rights->allowsRead(requester, target, name);
        check((readable->objectForKey(name) != nullptr) == read);
        ZBArray one;
        one.addCString(name);
        check(rights->allowsAttributes(requester, target, VDirectory::readableList, one) == read);
        if (defaults) check(read == (strcasecmp(name, "userPassword") != 0 && strcasecmp(name, "Password") != 0));
        asked.addCString(name);
        each = each && read;
    }
    check(rights->allowsAttributes(requester, target, VDirectory::readableList, asked) == each);
    for (auto kind : {VDirectory::searchableList, VDirectory::modifiableList}) {
        ZBArray names;
        for (unsigned int i = 0; i < attributes->count(); i++) names.addCString(attributes->keyAtIndex(i));
        (void)rights->allowsAttributes(requester, target, kind, names);
    }
    (void)rights->allowsEntry(requester, target, "create");
    (void)rights->allowsEntry(requester, target, "delete");
    return 0;
}
