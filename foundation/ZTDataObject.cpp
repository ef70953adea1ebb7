// Reference-counted buffers and the whole-file writes of buffers.

// foundation
#include "foundation/ZTData.h"
#include "foundation/ZTFileManager.h"
#include "foundation/ZTString.h"

// Gives plain byte buffers a reference-counted form by joining them with ZTObject, and routes
// their file access through ZTFileManager. A write passes the whole buffer in one call. ZTData's
// read fills a local buffer and hands its allocation to the new object. An object with no writer
// of its own is stored as its description text.
constinit const ZTConstantString ZTData::ID{"ZTData"};

ZTError ZBData::storeInFile(const char* path, atomicWriteMode mode) const
{
    return ZTFileManager::rewrite(path, storage, dataLength, mode);
}

ZTData::ZTData(const void* bytes, std::size_t length, autoreleaseMode mode, ZTCopyMode copyMode)
    : ZBData(bytes, length, copyMode), ZTObject(mode)
{
}

ZTData::ZTData(const ZBData& other, autoreleaseMode mode) : ZBData(other), ZTObject(mode) {}

const ZTString* ZTData::classID() const
{
    return &ID;
}

// Compares the address of ID, not its text. The object is dereferenced, so callers rule out null
// first.
bool ZTData::inClass(const ZTObject* object)
{
    return object->classID() == &ID;
}

const ZTString* ZTData::description() const
{
    ZBMutableData text(40);
    appendBaseDescription(text);
    text.appendSymbol('(');
    text.appendUnsigned(length());
    text.appendSymbol(')');
    // The string adopts the bare buffer without a length, so the text must carry its own
    // terminator. For 12 bytes it ends in (12).
    text.appendSymbol('\0');
    return new ZTString(text.passBuffer(), autoreleasedObject, adoptBytes);
}

void ZTData::dumpAsText(ZBMutableData& out) const
{
    out.appendCString("[ZTData length=");
    out.appendUnsigned(length());
    out.appendSymbol(']');
}

ZTError ZTData::writeToFile(const char* path, atomicWriteMode mode) const
{
    return storeInFile(path, mode);
}

ZTMutableData::ZTMutableData(unsigned int capacity, autoreleaseMode mode)
    : ZBMutableData(capacity), ZTObject(mode)
{
}

ZTMutableData::ZTMutableData(const void* bytes, std::size_t length, autoreleaseMode mode,
                             ZTCopyMode copyMode)
    : ZBMutableData(bytes, length, copyMode), ZTObject(mode)
{
}

ZTMutableData::ZTMutableData(const ZTData& other, autoreleaseMode mode)
    : ZBMutableData(static_cast<const ZBData&>(other)), ZTObject(mode)
{
}

ZTError ZTMutableData::writeToFile(const char* path, atomicWriteMode mode) const
{
    return storeInFile(path, mode);
}

ZTMutableData* ZTMutableData::readContentsOfFile(const char* path, ZTError& error,
                                                 autoreleaseMode mode)
{
    return ZTFileManager::readContentsOfFile(path, error, mode);
}

ZTData* ZTData::readContentsOfFile(const char* path, ZTError& error, autoreleaseMode mode)
{
    ZBMutableData buffer;
    error = ZTFileManager::readContentsOfFile(buffer, path);
    if (error != nullptr) return nullptr;
    // Taken before passBuffer gives the bytes away; as arguments of one call, the two would run in
    // an unspecified order.
    unsigned int length = buffer.length();
    return new ZTData(buffer.passBuffer(), length, mode, adoptBytes);
}

ZTError ZTObject::writeToFile(const char* path, atomicWriteMode mode) const
{
    // Collects an autoreleased description, so it has to outlive the rewrite that reads the text.
    ZBAutoreleasePool pool;
    const ZTString* text = description();
    return ZTFileManager::rewrite(path, text->cString(), text->length(), mode);
}
