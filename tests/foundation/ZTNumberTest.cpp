// Numbers and dates: values, text forms and the identity-only equality of numbers.

// system
#include <string>

#include <gtest/gtest.h>

// foundation
#include "foundation/ZTData.h"
#include "foundation/ZTNumber.h"
#include "foundation/ZTString.h"
#include "foundation/ZTTime.h"

namespace {

// Checks number and date objects through their integer and float readings, dumped text, class
// tests and clock-relative dates. The helper gathers an object's text in a local buffer and copies
// it out, so results compare as plain strings. Each test opens a pool first, because the objects
// are made autoreleased and need one in place.
std::string dump(const ZTObject* object)
{
    ZBMutableData out;
    object->dumpAsText(out);
    return std::string(out.bytes() != nullptr ? out.bytes() : "", out.length());
}

}  // namespace

TEST(ZTNumber, ValuesAndTextForms)
{
    ZBAutoreleasePool pool;
    // Text follows the integer reading, not the float one: 2.9f is cut toward zero to 2 and dumps
    // as "2", while floatValue still gives 2.9.
    struct Case {
        ZTNumber* number;
        int intValue;
        float floatValue;
        const char* text;
    } cases[] = {
        {new ZTNumber(-2.7f, ZTObject::autoreleasedObject), -2, -2.7f, "-2"},
        {new ZTNumber(2.9f, ZTObject::autoreleasedObject), 2, 2.9f, "2"},
        {new ZTNumber(7, ZTObject::autoreleasedObject), 7, 7.0f, "7"},
        {new ZTNumber(-12, ZTObject::autoreleasedObject), -12, -12.0f, "-12"},
        {new ZTNumber(INT32_MIN, ZTObject::autoreleasedObject), INT32_MIN, -2147483648.0f,
         "-2147483648"},
        // Outside the int range a float is held to it rather than converted undefined.
        {new ZTNumber(1e20f, ZTObject::autoreleasedObject), INT32_MAX, 1e20f, "2147483647"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.number->intValue(), c.intValue) << c.text;
        EXPECT_FLOAT_EQ(c.number->floatValue(), c.floatValue) << c.text;
        EXPECT_EQ(dump(c.number), c.text);
        EXPECT_TRUE(ZTNumber::inClass(c.number));
    }
    EXPECT_TRUE(cases[0].number->isFloat());
    EXPECT_FALSE(cases[2].number->isFloat());
}

TEST(ZTNumber, EqualOnlyToItself)
{
    ZBAutoreleasePool pool;
    ZTNumber* a = new ZTNumber(5, ZTObject::autoreleasedObject);
    ZTNumber* b = new ZTNumber(5, ZTObject::autoreleasedObject);
    EXPECT_FALSE(a->isEqualTo(b));
    EXPECT_TRUE(a->isEqualTo(a));
    EXPECT_EQ(a->classID(), &ZTNumber::ID);
    EXPECT_STREQ(ZTNumber::ID.cString(), "ZTNumber");
}

TEST(ZTDate, TextIsQuotedGMTDayMonthYear)
{
    ZBAutoreleasePool pool;
    ZTDate* epoch = new ZTDate(0, ZTObject::autoreleasedObject);
    EXPECT_EQ(dump(epoch), "\"01-01-1970 00:00:00\"");
    ZTDate* later = new ZTDate(951827696, ZTObject::autoreleasedObject);  // 2000-02-29 12:34:56
    // The epoch text 01-01 cannot tell day from month; 29-02 can, so a swapped order would show
    // here.
    EXPECT_EQ(dump(later), "\"29-02-2000 12:34:56\"");
    EXPECT_EQ(later->sysTime(), 951827696u);
    // A date has no integer reading, whatever its time.
    EXPECT_EQ(later->intValue(), 0);
    EXPECT_TRUE(ZTDate::inClass(later));
    EXPECT_FALSE(ZTDate::inClass(new ZTNumber(1, ZTObject::autoreleasedObject)));
}

TEST(ZTDate, RelativeDatesFollowTheClock)
{
    ZBAutoreleasePool pool;
    ZTDate* ago = ZTDate::dateSecondsAgo(60);
    // The clock may tick between the two calls, so a date made 60 seconds ago may read -60 or -61.
    int delta = ago->secondsSinceNow();
    EXPECT_GE(delta, -61);
    EXPECT_LE(delta, -60);
    ZTDate* later = ZTDate::dateSecondsLater(3600);
    // Here a tick shortens the distance: 3600 may already read 3599.
    EXPECT_GE(later->secondsSinceNow(), 3599);
    EXPECT_LE(later->secondsSinceNow(), 3600);
}
