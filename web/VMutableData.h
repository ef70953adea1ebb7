// VBMutableData and VMutableData: the page buffer and its reference-counted form. So far they
// carry only the header-line writers that code below the web layer also needs; those live in
// queue/VRFCWriters, which these call. One owner at a time, no lock; no errors.
#pragma once

// foundation
#include "foundation/ZTData.h"

class VBMutableData : public ZBMutableData {
public:
    explicit VBMutableData(unsigned int capacity = 0) : ZBMutableData(capacity) {}
    // name, ": ", value, and tail when given.
    void appendRFCField(const char* name, const char* value, const char* tail);
    // A header line with the address in angle brackets unless it has them, then a line end.
    void appendRFCAddressWithBrackets(const char* name, const char* address);
};

class VMutableData : public ZTMutableData {
public:
    VMutableData(unsigned int capacity, autoreleaseMode mode) : ZTMutableData(capacity, mode) {}
    void appendRFCField(const char* name, const char* value, const char* tail);
    void appendRFCAddressWithBrackets(const char* name, const char* address);
};
