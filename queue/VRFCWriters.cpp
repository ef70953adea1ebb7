// Header-line writers into byte buffers.

// foundation
#include "foundation/ZTData.h"

// this folder
#include "queue/VRFCWriters.h"

void AppendRFCField(ZBMutableData& buffer, const char* name, const char* value, const char* tail)
{
    buffer.appendCString(name);
    buffer.appendCString(": ");
    if (value != nullptr) buffer.appendCString(value);
    if (tail != nullptr) buffer.appendCString(tail);
}

void AppendRFCAddressWithBrackets(ZBMutableData& buffer, const char* name, const char* address)
{
    buffer.appendCString(name);
    buffer.appendCString(": ");
    if (address == nullptr) address = "";
    bool brackets = address[0] != '<';
    if (brackets) buffer.appendSymbol('<');
    buffer.appendCString(address);
    if (brackets) buffer.appendSymbol('>');
    buffer.appendEOL();
}
