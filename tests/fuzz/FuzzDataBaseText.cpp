// Fuzzes the text data-base reader: the input is a table file. Whatever opens is scanned whole,
// every field read and searched; then every record read is inserted into a new base with the
// same fields, committed and read back, and must come back with the same values (a field that
// did not read comes back empty).

// system
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

// foundation
#include "foundation/ZTArray.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTFileManager.h"
#include "foundation/ZTString.h"

// directory
#include "directory/VDataBaseText.h"
#include "directory/VDataSearch.h"

namespace {

std::string folder;
volatile unsigned int checksum = 0;

void cleanUp() { (void)ZTFileManager::removeDirectoryAtPath(folder.c_str(), true); }

void setUpOnce()
{
    if (!folder.empty()) return;
    char pattern[] = "/tmp/fuzz-tdb-XXXXXX";
    if (mkdtemp(pattern) == nullptr) std::abort();
    folder = pattern;
    std::atexit(cleanUp);
}

// Every record's fields as read, with the searchable text of each field looked at too.
std::vector<ZBRef<ZTDictionary>> readAll(VDataBase* base)
{
    std::vector<ZBRef<ZTDictionary>> records;
    const ZTArray* fields = base->getAllFields();
    std::vector<VDataSearch*> probes;
    for (int i = 0; i < fields->count(); i++) {
        VDataSearch* probe = new VDataSearch(VDataSearch::opExists);
        probe->setFieldName(fields->stringAtIndex(i));
        probes.push_back(probe);
    }
    ZTError error = nullptr;
    base->Slock();
    VDataBaseScanner* scanner = base->startScan(nullptr, nullptr, error);
    while (scanner->findNextRecord() == nullptr) {
        for (VDataSearch* probe : probes) {
            unsigned int length = 0;
            const char* text = scanner->getTextSearchField(probe, length);
            // Touch every byte, so that a length past the text shows under the sanitizers.
            unsigned int sum = 0;
            for (unsigned int i = 0; text != nullptr && i < length; i++) sum += (unsigned char)text[i];
            checksum = checksum + sum;
        }
        records.push_back(ZBRef<ZTDictionary>::adopt(scanner->getAllFields()));
    }
    delete scanner;
    base->Sunlock();
    for (VDataSearch* probe : probes) delete probe;
    return records;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    setUpOnce();
    if (size > 65536) return 0;
    ZBAutoreleasePool pool;
    std::string source = folder + "/in.tdb";
    (void)ZTFileManager::removeFileAtPathIfExists((folder + "/out.tdb").c_str());
    if (ZTFileManager::rewrite(source.c_str(), data, unsigned(size), writeInPlace) != nullptr) std::abort();
    ZTError error = nullptr;
    VDataBase* base = VDataBase::openBase(ZTString::stringWithCString((folder + "/in").c_str()), error);
    if ((base == nullptr) == (error == nullptr)) std::abort();
    if (base == nullptr) return 0;
    std::vector<ZBRef<ZTDictionary>> records = readAll(base);

    // Names that do not survive being written (cut at a NUL to nothing) end the round trip.
    const ZTArray* fields = base->getAllFields();
    for (int i = 0; i < fields->count(); i++)
        if (fields->stringAtIndex(i)->length() == 0) {
            base->close();
            return 0;
        }
    ZTString* target = ZTString::stringWithCString((folder + "/out.tdb").c_str());
    if (VDataBaseText::createBase(target, fields, nullptr) != nullptr) std::abort();
    VDataBase* copy = VDataBase::openBase(ZTString::stringWithCString((folder + "/out").c_str()), error);
    if (copy == nullptr || !fields->isEqualTo(copy->getAllFields())) std::abort();
    copy->beginUpdate();
    for (const ZBRef<ZTDictionary>& record : records)
        if (copy->insertRecord(record.get()) != nullptr) std::abort();
    if (copy->commit() != nullptr) std::abort();
    copy->close();

    copy = VDataBase::openBase(ZTString::stringWithCString((folder + "/out").c_str()), error);
    if (copy == nullptr) std::abort();
    std::vector<ZBRef<ZTDictionary>> back = readAll(copy);
    if (back.size() != records.size()) std::abort();
    for (size_t r = 0; r < records.size(); r++) {
        const ZTDictionary* before = records[r].get();
        const ZTDictionary* after = back[r].get();
        for (unsigned int i = 0; i < after->count(); i++) {
            ZTObject* old = before->objectForKey(after->keyAtIndex(i));
            ZTObject* now = after->objectAtIndex(i);
            if (old != nullptr ? !old->isEqualTo(now) : !ZTString::emptyString.isEqualTo(now)) std::abort();
        }
        for (unsigned int i = 0; i < before->count(); i++)
            if (after->objectForKey(before->keyAtIndex(i)) == nullptr) std::abort();
    }
    copy->close();
    base->close();
    return 0;
}
