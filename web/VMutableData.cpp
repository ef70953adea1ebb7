// The page buffer's header-line writers, shared with the queue.

// queue
#include "queue/VRFCWriters.h"

// this folder
#include "web/VMutableData.h"

void VBMutableData::appendRFCField(const char* name, const char* value, const char* tail)
{
    AppendRFCField(*this, name, value, tail);
}

void VBMutableData::appendRFCAddressWithBrackets(const char* name, const char* address)
{
    AppendRFCAddressWithBrackets(*this, name, address);
}

void VMutableData::appendRFCField(const char* name, const char* value, const char* tail)
{
    AppendRFCField(*this, name, value, tail);
}

void VMutableData::appendRFCAddressWithBrackets(const char* name, const char* address)
{
    AppendRFCAddressWithBrackets(*this, name, address);
}
