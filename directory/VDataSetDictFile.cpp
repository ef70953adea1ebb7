// The dictionary kind: file sets (read at opening, rewritten atomically after changes), sub
// sets nested in entries, and creating set files.

// system
#include <cerrno>

// foundation
#include "foundation/ZTFileManager.h"
#include "foundation/ZTLock.h"
#include "foundation/ZTString.h"
#include "foundation/ZTUnixError.h"

// this folder
#include "directory/VDataFiles.h"
#include "directory/VDataSetDict.h"

constinit const ZTConstantString dictFileExtension{"dst"};
constinit const ZTConstantString DictFileExistsError{"Dict-type dataset file already exists"};
constinit const ZTConstantString VDataSetDictClass::ID{"VDataSetDictClass"};
constinit const ZTConstantString VDataSetDictFile::ID{"VDataSetDictFile"};
constinit const ZTConstantString VDataSetDictSub::ID{"VDataSetDictSub"};

void VDataSetFileClass::initDict() { (void)new VDataSetDictClass(); }

VDataSetDictClass::VDataSetDictClass() : VDataSetFileClass(&dictFileExtension) {}

const ZTString* VDataSetDictClass::classID() const { return &ID; }

VDataSet* VDataSetDictClass::openFileSet(const ZTString* path, ZTError& error)
{
    ZBRef<VDataSetDictFile> set = ZBRef<VDataSetDictFile>::adopt(new VDataSetDictFile(path, error));
    if (error == nullptr) return set.pass();
    (void)set->decUsage();
    return nullptr;
}

ZTError VDataSetDictClass::createFileSet(const ZTString* path)
{
    ZBAutoreleasePool pool;
    const char* target = filePathFor(path)->cString();
    if (ZTFileManager::fileExistsAtPath(target)) return &DictFileExistsError;
    // A racing creator may get there first: only one of them makes the file.
    ZBRef<ZTDictionary> empty = ZBRef<ZTDictionary>::adopt(new ZTDictionary(ZTObject::plainObject));
    const ZTString* text = empty->description();
    ZTError error = CreateFileWhole(target, text->cString(), text->length());
    if (error == ZTUnixError(EEXIST)) return &DictFileExistsError;
    return error;
}

ZTError VDataSetDictClass::removeFileSet(const ZTString* path)
{
    ZBAutoreleasePool pool;
    return ZTFileManager::removeFileAtPath(filePathFor(path)->cString());
}

// File sets ----------------------------------------------------------------------------------

VDataSetDictFile::VDataSetDictFile(const ZTString* path, ZTError& error)
    : VDataSetDict(ZBRef<ZTDictionary>::adopt(new ZTDictionary(plainObject))), link(this, path),
      lock(ZBRef<ZTLock>::adopt(new ZTLock("VDictDataSet")))
{
    error = rereadData();
}

VDataSetDictFile::~VDataSetDictFile() = default;

const ZTString* VDataSetDictFile::classID() const { return &ID; }

ZTString* VDataSetDictFile::filePath() const
{
    return link.name()->stringByAppendingCStringWithSeparator(dictFileExtension.cString(), '.');
}

ZTError VDataSetDictFile::rereadData()
{
    ZBAutoreleasePool pool;
    modified = false;
    ZTError error = nullptr;
    data = ZBRef<ZTDictionary>::adopt(ZTDictionary::readContentsOfFile(filePath()->cString(), error, plainObject));
    if (!data) data = ZBRef<ZTDictionary>::adopt(new ZTDictionary(plainObject));
    return error;
}

void VDataSetDictFile::close()
{
    ZBLockHolder holder(*usageLock);
    // The set leaves the open list while the lock is held, so no opener can find it dying.
    if (decUsage()) release();
}

void VDataSetDictFile::Slock() { lock->Slock(); }
void VDataSetDictFile::Sunlock() { lock->Sunlock(); }
void VDataSetDictFile::beginUpdate() { lock->Xlock(); }
// The exclusive holder owns the lock's mutex until Xunlock.
bool VDataSetDictFile::updatingHere() const { return lock->locked(); }

ZTError VDataSetDictFile::endUpdate()
{
    ZTError error = nullptr;
    if (modified) {
        ZBAutoreleasePool pool;
        error = data->writeToFile(filePath()->cString(), writeAtomically);
        // A failed write keeps the flag: the next endUpdate writes again.
        if (error == nullptr) modified = false;
    }
    lock->Xunlock();
    return error;
}

// Sub sets -----------------------------------------------------------------------------------

VDataSetDictSub::VDataSetDictSub(VDataSetDict* parent, ZTDictionary* dictionary, const char* name)
    : VDataSetDict(ZBRef<ZTDictionary>(dictionary)), parent(parent), subName(ZTCopyCString(name))
{
}

VDataSetDictSub::~VDataSetDictSub() { ZTFreeMem(&subName); }

const ZTString* VDataSetDictSub::classID() const { return &ID; }

void VDataSetDictSub::close()
{
    bool last = false;
    {
        ZBLockHolder holder(*usageLock);
        last = decUsage();
        if (last) parent->subSets.removeObjectForKey(subName);
    }
    // Outside the lock: the destructor closes the parent, which takes it again.
    if (last) release();
}
