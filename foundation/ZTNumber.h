// Small value objects for containers: ZTNumber (one 32-bit integer or float) and ZTDate (GMT
// seconds since 1970). Their property-list text is written but reads back as a string.
// Immutable after construction, so any thread may read them; no errors.
#pragma once

// system
#include <cstdint>

// foundation
#include "foundation/ZTObject.h"

class ZTNumber : public ZTObject {
public:
    ZTNumber(int value, autoreleaseMode mode);
    ZTNumber(float value, autoreleaseMode mode);
    ~ZTNumber() override = default;

    // A float is truncated toward zero (and held to the int range).
    int intValue() const override;
    float floatValue() const;
    bool isFloat() const { return floatFlag; }

    const ZTString* classID() const override;
    // The signed decimal text of intValue(), unquoted.
    void dumpAsText(ZBMutableData& out) const override;
    static bool inClass(const ZTObject* object);

    static const ZTConstantString ID;

private:
    union {
        int32_t integer;
        float real;
    } value;
    bool floatFlag;
};

class ZTDate : public ZTObject {
public:
    ZTDate(unsigned int seconds, autoreleaseMode mode);
    ~ZTDate() override = default;

    unsigned int sysTime() const { return seconds; }
    // The stored time minus the exact time now: positive for a date in the future.
    int secondsSinceNow() const;
    // New autoreleased dates relative to the exact time now.
    static ZTDate* dateSecondsLater(int n);
    static ZTDate* dateSecondsAgo(int n);

    const ZTString* classID() const override;
    // "DD-MM-YYYY HH:MM:SS" (GMT) in double quotes.
    void dumpAsText(ZBMutableData& out) const override;
    static bool inClass(const ZTObject* object);

    static const ZTConstantString ID;

private:
    unsigned int seconds;
};
