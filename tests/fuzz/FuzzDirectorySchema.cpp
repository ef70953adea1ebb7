// Fuzzes the file unit's schema-file reader: any text either reads or stops at a numbered line
// with an error object; whatever was defined by then is written in the stored form, which reads
// back to the very same schema and text.

// system
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

// foundation
#include "foundation/ZTData.h"

// directory
#include "directory/VDirectorySchema.h"

// tests
#include "tests/fuzz/FuzzCheck.h"

namespace {

std::string textOf(const VDirectorySchema& schema)
{
    ZBMutableData out;
    schema.formText(out);
    return std::string(out.bytes() != nullptr ? out.bytes() : "", out.length());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ZBAutoreleasePool pool;
    const char* text = reinterpret_cast<const char*>(data);
    VDirectorySchema schema;
    uint32_t line = 0;
    ZTError error = schema.readText(text, size, line);
    size_t lines = 0;
    for (size_t i = 0; i < size; i++) lines += text[i] == '\n';
    if (size > 0 && text[size - 1] != '\n') lines++;
    check(error != nullptr ? line >= 1 && line <= lines : line == 0);

    std::string stored = textOf(schema);
    VDirectorySchema again;
    check(again.readText(stored.data(), stored.size(), line) == nullptr && line == 0);
    check(textOf(again) == stored);
    check(again.attributeCount() == schema.attributeCount() && again.classCount() == schema.classCount());
    check(again.getLastAttributeID() == schema.getLastAttributeID() &&
          again.getLastClassID() == schema.getLastClassID());
    for (uint32_t i = 0; i < schema.classCount(); i++) {
        const VDataClass* mine = schema.classAt(i);
        const VDataClass* theirs = again.classAt(i);
        check(mine->getID() == theirs->getID() && std::strcmp(mine->getName(), theirs->getName()) == 0);
        uint32_t a = 0, b = 0, c = 0, d = 0;
        mine->getRequired(a);
        theirs->getRequired(b);
        mine->getOptional(c);
        theirs->getOptional(d);
        check(a == b && c == d);
    }
    return 0;
}
