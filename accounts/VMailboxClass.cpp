// The mailbox class registry and the file operations of one-file mailboxes.

// system
#include <strings.h>
#include <sys/stat.h>

#include <cstring>
#include <vector>

// foundation
#include "foundation/ZTFileManager.h"
#include "foundation/ZTUnixError.h"

// this folder
#include "accounts/VMailboxBSD.h"
#include "accounts/VMailboxClass.h"
#include "accounts/VMailboxDir.h"

// Keeps one object per mailbox storage format and finds it by index, extension or type name.
// Constructing a class registers it, so initAll only has to create the objects and then publish
// the name tables built along the way. The lookups read the same registry without locking, so they
// must not overlap initAll or retireAll. The file operations here are defaults that a format can
// override.
constinit const ZTConstantString VMailboxClass::ID{"VMailboxClass"};
constinit const ZTConstantString VMailboxLocalClass::ID{"VMailboxLocalClass"};
VMailboxLocalClass* VMailboxLocalClass::defaultClass = nullptr;
const char* const* VMailboxLocalClass::accountTypeNames = nullptr;
const char* const* VMailboxLocalClass::mailboxTypeNames = nullptr;

namespace {
std::vector<VMailboxLocalClass*> registry;
std::vector<const char*> typeNames;
}  // namespace

const ZTString* VMailboxClass::classID() const { return &ID; }
const ZTString* VMailboxLocalClass::classID() const { return &ID; }

void VMailboxClass::initAll() { VMailboxLocalClass::initAll(); }
void VMailboxClass::retireAll() { VMailboxLocalClass::retireAll(); }

VMailboxLocalClass::VMailboxLocalClass(const char* type, const char* ext)
    : VMailboxClass(type), extension(ext)
{
    // Both lists grow together, so a class's registry index is also its index in mailboxTypeNames.
    // The name pointer is kept, not copied, and must outlive the registry.
    registry.push_back(this);
    typeNames.push_back(type);
}

void VMailboxLocalClass::initAll()
{
    if (defaultClass != nullptr) return;
    typeNames.assign(1, "MultiMailbox");
    defaultClass = new VMailboxBSDClass();
    new VMailboxDirClass();
    // The table pointers are taken after the last push, since growth can move the array. A class
    // constructed later would land behind this null and could leave both pointers dangling.
    typeNames.push_back(nullptr);
    accountTypeNames = typeNames.data();
    mailboxTypeNames = typeNames.data() + 1;
}

void VMailboxLocalClass::retireAll()
{
    for (VMailboxLocalClass* c : registry) c->release();
    registry.clear();
    typeNames.clear();
    defaultClass = nullptr;
    accountTypeNames = nullptr;
    mailboxTypeNames = nullptr;
}

VMailboxLocalClass* VMailboxLocalClass::classForExtension(const char* ext)
{
    return classForIndex(classIndexForExtension(ext));
}

int VMailboxLocalClass::classIndexForExtension(const char* ext)
{
    // The match is exact, case included; a null or unknown extension gives -1, which classForIndex
    // turns into null.
    for (size_t i = 0; i < registry.size(); i++)
        if (ext != nullptr && registry[i]->extension == ext) return (int)i;
    return -1;
}

VMailboxLocalClass* VMailboxLocalClass::classForIndex(int index)
{
    return index >= 0 && index < (int)registry.size() ? registry[index] : nullptr;
}

VMailboxLocalClass* VMailboxLocalClass::classForName(const char* name)
{
    for (VMailboxLocalClass* c : registry)
        if (name != nullptr && strcasecmp(c->getTypeName(), name) == 0) return c;
    return nullptr;
}

uint64_t VMailboxLocalClass::calculateMailboxFileSize(const char* path)
{
    struct stat st;
    // A failed stat gives 0, the same as an empty file.
    return stat(path, &st) == 0 ? (uint64_t)st.st_size : 0;
}

ZTError VMailboxLocalClass::createMailboxFile(const char* path)
{
    return ZTFileManager::createFileAtPath(path);
}

ZTError VMailboxLocalClass::renameMailboxFile(const char* from, const char* to)
{
    return ZTFileManager::moveFile(from, to);
}

ZTError VMailboxLocalClass::removeMailboxFile(const char* path, uint64_t* removedSize)
{
    // Measured first, because the file is gone afterwards. The size is added to the caller's
    // total: 100 becomes 140 for a 40-byte file.
    uint64_t size = calculateMailboxFileSize(path);
    ZTError error = ZTFileManager::removeFileAtPath(path);
    if (error == nullptr && removedSize != nullptr) *removedSize += size;
    return error;
}
