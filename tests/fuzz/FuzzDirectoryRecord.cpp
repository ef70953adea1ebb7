// Fuzzes the file unit's record-line parser: any line either parses or gives an error object;
// a parsed record written again as a line parses to the same record, and writing that one
// gives the same line (one line feed, at its end). The record's key, where it fits, names the
// record's parent and RDN. Input: a record line, without its line feed.

// system
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

// foundation
#include "foundation/ZTData.h"
#include "foundation/ZTDictionary.h"

// directory
#include "directory/VDirectory.h"
#include "directory/VDirectoryRecord.h"
#include "directory/VDirectorySchema.h"

// tests
#include "tests/fuzz/FuzzCheck.h"

namespace {

const VDirectorySchema& schema()
{
    static VDirectorySchema* built = new VDirectorySchema();
    return *built;
}

bool sameRecords(const VDirectoryRecord& a, const VDirectoryRecord& b)
{
    if (a.number != b.number || a.dataClass != b.dataClass || a.parent != b.parent ||
        a.rdnAttribute != b.rdnAttribute || a.rdnValue != b.rdnValue || a.values.size() != b.values.size())
        return false;
    for (size_t i = 0; i < a.values.size(); i++)
        if (a.values[i].first != b.values[i].first || !a.values[i].second->isEqualTo(b.values[i].second.get()))
            return false;
    return true;
}

// The record written again; false when the writer refuses it.
bool rewrite(const VDirectoryRecord& record, std::string& line)
{
    ZBRef<ZTDictionary> values = ZBRef<ZTDictionary>::adopt(new ZTDictionary(ZTObject::plainObject));
    values->setCaseInsensitive();
    for (const auto& [attribute, value] : record.values) values->setObjectForKey(value.get(), attribute->getName());
    ZBMutableData out;
    ZTError error = VDirectoryRecordFormat::formLine(schema(), out, record.number, record.dataClass->getID(),
                                                     record.parent, record.rdnAttribute, record.rdnValue, values.get());
    if (error != nullptr) {
        check(error == &VDirectory::SchemaCheckError);
        return false;
    }
    line.assign(out.bytes(), out.length());
    check(!line.empty() && line.back() == '\n' && line.find('\n') == line.size() - 1);
    check(line.find('\0') == std::string::npos);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ZBAutoreleasePool pool;
    const char* text = reinterpret_cast<const char*>(data);
    VDirectoryRecord first;
    if (VDirectoryRecordFormat::parse(schema(), text, text + size, first) != nullptr) return 0;
    check(first.dataClass != nullptr && (first.rdnAttribute == nullptr) == (first.number == 0));
    std::string line, again;
    if (!rewrite(first, line)) return 0;
    VDirectoryRecord second, third;
    check(VDirectoryRecordFormat::parse(schema(), line.data(), line.data() + line.size() - 1, second) == nullptr);
    check(second.number == first.number && second.parent == first.parent && second.dataClass == first.dataClass &&
          second.rdnAttribute == first.rdnAttribute && second.rdnValue == first.rdnValue);
    check(rewrite(second, again) && again == line);
    check(VDirectoryRecordFormat::parse(schema(), again.data(), again.data() + again.size() - 1, third) == nullptr);
    check(sameRecords(second, third));

    if (first.rdnAttribute != nullptr) {
        std::string key;
        if (VDirectoryRecordFormat::formRDNKey(key, first.parent, first.rdnAttribute->getID(), first.rdnValue)) {
            check(key.size() <= VDirectoryRecordFormat::keyLimit);
            check(key.compare(0, std::to_string(first.parent).size() + 1,
                              VDirectoryRecordFormat::formRDNEmptyKey(first.parent)) == 0);
            // The line's RDN pair is the key's part after the parent.
            check(line.find(key.substr(key.find(':') + 1)) != std::string::npos);
        }
        // The record's RDN, read as a DN component, gives the same attribute and value.
        std::string rdn = VDirectoryRecordFormat::rdnText(first);
        const VDataAttribute* attribute = nullptr;
        std::string value;
        if (first.rdnValue.find('\0') == std::string::npos) {
            check(VDirectoryRecordFormat::readRDN(schema(), rdn.data(), rdn.size(), attribute, value) == nullptr);
            check(attribute == first.rdnAttribute && value == first.rdnValue);
        }
    }
    return 0;
}
