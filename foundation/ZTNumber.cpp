// Numbers and dates as objects.

// system
#include <cmath>
#include <cstdint>

// foundation
#include "foundation/ZTData.h"
#include "foundation/ZTNumber.h"
#include "foundation/ZTString.h"
#include "foundation/ZTTime.h"

constinit const ZTConstantString ZTNumber::ID{"ZTNumber"};
constinit const ZTConstantString ZTDate::ID{"ZTDate"};

ZTNumber::ZTNumber(int v, autoreleaseMode mode) : ZTObject(mode), floatFlag(false)
{
    value.integer = v;
}

ZTNumber::ZTNumber(float v, autoreleaseMode mode) : ZTObject(mode), floatFlag(true)
{
    value.real = v;
}

int ZTNumber::intValue() const
{
    if (!floatFlag) return value.integer;
    float f = value.real;
    // A float outside the int range (or NaN) has no defined conversion; hold it to the range.
    if (std::isnan(f)) return 0;
    if (f >= 2147483648.0f) return INT32_MAX;
    if (f <= -2147483648.0f) return INT32_MIN;
    return int(f);
}

float ZTNumber::floatValue() const
{
    return floatFlag ? value.real : float(value.integer);
}

const ZTString* ZTNumber::classID() const
{
    return &ID;
}

bool ZTNumber::inClass(const ZTObject* object)
{
    return object->classID() == &ID;
}

void ZTNumber::dumpAsText(ZBMutableData& out) const
{
    out.appendNumber(intValue());
}

ZTDate::ZTDate(unsigned int s, autoreleaseMode mode) : ZTObject(mode), seconds(s) {}

int ZTDate::secondsSinceNow() const
{
    return int(int64_t(seconds) - int64_t(ZTGMTTime()));
}

ZTDate* ZTDate::dateSecondsLater(int n)
{
    return new ZTDate(unsigned(int64_t(ZTGMTTime()) + n), autoreleasedObject);
}

ZTDate* ZTDate::dateSecondsAgo(int n)
{
    // -n of the most negative int has no int form; count it as the largest.
    return dateSecondsLater(n == INT32_MIN ? INT32_MAX : -n);
}

const ZTString* ZTDate::classID() const
{
    return &ID;
}

bool ZTDate::inClass(const ZTObject* object)
{
    return object->classID() == &ID;
}

void ZTDate::dumpAsText(ZBMutableData& out) const
{
    char text[20];
    ZTTimeToString(seconds, text);
    out.appendQuotedString(text);
}
