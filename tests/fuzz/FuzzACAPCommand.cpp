// Fuzzes the ACAP command parser: the tag and command word, then SEARCH's dataset name,
// modifiers and criteria or STORE's entry-store lists, with literals read inline. Accepted names
// hold no empty, "." or ".." component nor a control byte and stay within the depth limit, and
// their full form reads back the same; criteria stay within the nesting limit; every stored
// value, written as a reply writes it, reads back the same.

// system
#include <cstdint>
#include <cstdlib>
#include <string>

// foundation
#include "foundation/ZBAutoreleasePool.h"
#include "foundation/ZTArray.h"
#include "foundation/ZTData.h"
#include "foundation/ZTString.h"

// access
#include "access/VACAPCommandReader.h"
#include "access/VACAPIMAPInput.h"
#include "access/VACAPSyntax.h"

// tests
#include "tests/fuzz/FuzzCheck.h"

namespace {

void checkComponent(const std::string& part)
{
    check(!part.empty() && part != "." && part != "..");
    for (char c : part) check((unsigned char)c >= 0x20 && c != 0x7F && c != '/' && !(c >= 'A' && c <= 'Z'));
}

void checkName(const VDataSetName& name)
{
    check(name.path.size() <= VDataSetName::maxComponents);
    for (const std::string& part : name.path) checkComponent(part);
    if (name.owner) checkComponent(*name.owner);
    if (name.entry) checkComponent(*name.entry);
    if (name.kind == nullptr || !name.entry || name.path.empty()) return;
    std::string full = name.fullEntryName(name.entry->c_str());
    bool ok = false;
    VDataSetName again(full.data(), unsigned(full.size()), ok, true);
    check(ok && again.path == name.path && again.entry == name.entry && again.owner == name.owner);
}

unsigned int depthOf(const VDataSearch* node)
{
    unsigned int deepest = 0;
    for (const VDataSearch* child = node->firstChild(); child != nullptr; child = child->next) {
        unsigned int d = depthOf(child);
        if (d > deepest) deepest = d;
    }
    return deepest + 1;
}

// A value written as a reply writes it, read back as a STORE value, is the same value.
void roundTrip(const ZTObject* value)
{
    if (value == nullptr || !ZTString::inClass(value)) return;
    ZBMutableData written;
    written.appendCString("(\"/a/~/e\" \"v\" ");
    VACAPSyntax::appendValue(written, value);
    written.appendSymbol(')');
    VACAPTextSource source(std::string(written.bytes(), written.length()));
    VACAPCommandReader reader(source.line(), source.lineLength(), 0, source);
    VACAPSyntax::StoreList list;
    check(VACAPSyntax::parseStoreAttributes(reader, list) == nullptr);
    const ZTObject* back = list.attributes.objectForKey("v");
    check(back != nullptr && ZTString::inClass(back) &&
          std::string(static_cast<const ZTString*>(back)->cString()) ==
              static_cast<const ZTString*>(value)->cString());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 20000) return 0;
    ZBAutoreleasePool pool;
    VACAPTextSource source(std::string(reinterpret_cast<const char*>(data), size));
    VACAPIMAPInput::Cursor c{source.line(), source.lineLength()};
    char tag[VACAPIMAPInput::maxTagLength + 1];
    if (!VACAPIMAPInput::scanTag(c, tag)) return 0;
    std::string command;
    if (!VACAPIMAPInput::scanAtom(c, nullptr, command)) return 0;
    VACAPCommandReader reader(source.line(), source.lineLength(), c.pos, source);
    if (command == "SEARCH" || command == "search") {
        VACAPSyntax::SearchRequest request;
        if (VACAPSyntax::readSearch(reader, request) != nullptr) return 0;
        checkName(*request.dataSet);
        if (request.criteria) check(depthOf(request.criteria.get()) <= VACAPSyntax::maxNesting);
        return 0;
    }
    for (int lists = 0; lists < 1000; lists++) {
        VACAPSyntax::StoreList list;
        if (VACAPSyntax::parseStoreAttributes(reader, list) != nullptr) break;
        checkName(*list.entryPath);
        for (unsigned int i = 0; i < list.attributes.count(); i++) {
            check(list.attributes.keyAtIndex(i)[0] != '#' ||
                  std::string(list.attributes.keyAtIndex(i)).rfind(VACAPSyntax::aclKeyPrefix, 0) == 0);
            const ZTObject* value = list.attributes.objectAtIndex(i);
            roundTrip(value);
            if (value != nullptr && ZTArray::inClass(value)) {
                const ZTArray* items = static_cast<const ZTArray*>(value);
                for (int j = 0; j < items->count(); j++) roundTrip(items->objectAtIndex(j));
            }
        }
        if (reader.atEnd()) break;
    }
    check(source.literalsRead() <= VACAPCommandReader::maxCommandLiterals);
    return 0;
}
