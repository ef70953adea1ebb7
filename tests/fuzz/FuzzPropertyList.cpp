// Fuzzes the property-list readers. Whatever parses must write back in all three forms and
// read back equal, with the compact form byte-exact; the bounded reader gets an exact-size
// copy so any read past its end shows up under the sanitizers.

// system
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

// foundation
#include "foundation/ZTArray.h"
#include "foundation/ZTData.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTPropertyList.h"
#include "foundation/ZTString.h"

namespace {

std::string compactOf(const ZTObject* object)
{
    ZBMutableData out;
    object->dumpAsText(out);
    return std::string(out.bytes() != nullptr ? out.bytes() : "", out.length());
}

void mustReadBackEqual(const ZTObject* object, const std::string& text)
{
    ZTError error = nullptr;
    ZTObject* back = ZTPropertyList::readFromCStringWhole(text.c_str(), error);
    if (back == nullptr || !object->isEqualTo(back)) std::abort();
    if (compactOf(back) != compactOf(object)) std::abort();
    back->release();
}

void checkRoundTrips(const ZTObject* object)
{
    mustReadBackEqual(object, compactOf(object));
    mustReadBackEqual(object, object->description()->cString());
    ZBMutableData oneLevel;
    if (ZTArray::inClass(object)) static_cast<const ZTArray*>(object)->dumpOneLevel(oneLevel);
    else if (ZTDictionary::inClass(object)) static_cast<const ZTDictionary*>(object)->dumpOneLevel(oneLevel);
    else return;
    mustReadBackEqual(object, std::string(oneLevel.bytes(), oneLevel.length()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ZBAutoreleasePool pool;
    std::string text(reinterpret_cast<const char*>(data), size);

    ZTError error = nullptr;
    ZTObject* object = ZTPropertyList::readFromCStringWhole(text.c_str(), error);
    if ((object == nullptr) == (error == nullptr)) std::abort();
    if (object != nullptr) {
        checkRoundTrips(object);
        object->release();
    }

    char* exact = static_cast<char*>(std::malloc(size > 0 ? size : 1));
    if (size > 0) std::memcpy(exact, data, size);
    const char* cursor = exact;
    object = ZTPropertyList::readFromText(cursor, exact + size, error, ZTObject::plainObject);
    if (cursor < exact || cursor > exact + size) std::abort();
    if (object != nullptr) {
        checkRoundTrips(object);
        object->release();
    }
    std::free(exact);

    // Command-line words until the text runs out.
    const char* line = text.c_str();
    for (int i = 0; i < 10000; i++) {
        ZTString* word = ZTString::readParameterFromCString(&line, error, ZTObject::plainObject);
        if (word == nullptr) break;
        word->release();
    }
    return 0;
}
