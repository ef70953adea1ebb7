// Fuzzes the command-line reader of the administration interpreter. A line from an account
// without rights always ends in an error and leaves no result (nothing may run); each
// argument form read from the line writes back compactly and reads back equal.

// system
#include <cstdint>
#include <cstdlib>
#include <string>

// foundation
#include "foundation/ZTArray.h"
#include "foundation/ZTData.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTPropertyList.h"
#include "foundation/ZTString.h"
#include "foundation/ZTStringConv.h"

// accounts
#include "accounts/VAccount.h"

// admin
#include "admin/VAdminCommander.h"

// pwd
#include "pwd/VCLICommands.h"

namespace {

ZBRef<ZTArray> noRights(VAccount*, bool& mainDomain)
{
    mainDomain = false;
    return nullptr;
}

VAdminCommander& commander()
{
    static VAccount* account = [] {
        VAdminCommander::setRightsReader(noRights);
        VAdminCommander::setCommandTables(VCLICommandTables);
        return new VAccount("nobody", "fuzz.test");
    }();
    static VAdminCommander* theCommander = new VAdminCommander(account);
    return *theCommander;
}

std::string compactOf(const ZTObject* object)
{
    ZBMutableData out;
    object->dumpAsText(out);
    return std::string(out.bytes() != nullptr ? out.bytes() : "", out.length());
}

void mustReadBack(const ZTObject* object)
{
    std::string text = compactOf(object);
    ZTError error = nullptr;
    ZTObject* back = ZTPropertyList::readFromCStringWhole(text.c_str(), error);
    if (back == nullptr || !object->isEqualTo(back)) std::abort();
    back->release();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ZBAutoreleasePool pool;
    std::string text(reinterpret_cast<const char*>(data), size);
    VAdminCommander& cli = commander();

    ZBRef<ZTObject> result;
    ZTError error = cli.executeCommand(text.c_str(), result);
    if (error == nullptr || result) std::abort();

    // The argument forms one after another, as the command bodies read them.
    cli.position() = text.c_str();
    for (int i = 0; i < 1000; i++) {
        char next = ZTScanWhiteSpaces(&cli.position());
        if (next == 0) break;
        ZTObject* read = nullptr;
        if (next == '(') {
            ZTArray* array = nullptr;
            error = cli.readArray(array);
            read = array;
        } else if (next == '{') {
            ZTDictionary* dictionary = nullptr;
            error = cli.readDictionary(dictionary);
            read = dictionary;
        } else if (next == '+' || next == '-' || (next >= '0' && next <= '9')) {
            const char* before = cli.position();
            (void)cli.readNumber();
            if (cli.position() == before) cli.position()++;
            continue;
        } else {
            ZTString* string = nullptr;
            error = cli.readString(string);
            read = string;
        }
        if ((read == nullptr) == (error == nullptr)) std::abort();
        if (read == nullptr) break;
        mustReadBack(read);
        read->release();
    }
    return 0;
}
