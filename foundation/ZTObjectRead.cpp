// The property-list readers under their ZTObject names.

// foundation
#include "foundation/ZTObject.h"
#include "foundation/ZTPropertyList.h"

// Each reader hands its arguments unchanged to its ZTPropertyList namesake and returns that result
// as is, keeping no state here.
ZTObject* ZTObject::readFromCString(const char** cursor, ZTError& error)
{
    return ZTPropertyList::readFromCString(cursor, error);
}

ZTObject* ZTObject::readFromString(const ZTString* text, ZTError& error)
{
    return ZTPropertyList::readFromString(text, error);
}

ZTObject* ZTObject::readFromText(const char*& cursor, const char* end, ZTError& error,
                                 autoreleaseMode mode)
{
    // Only this reader takes a creation mode from the caller; the other two have none to pass.
    return ZTPropertyList::readFromText(cursor, end, error, mode);
}
