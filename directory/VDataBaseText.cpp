// VDataBaseText: opening, creating, changing, committing and rolling back text data bases.

// system
#include <cerrno>
#include <cstring>

// foundation
#include "foundation/ZTArray.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTFileHandle.h"
#include "foundation/ZTFileManager.h"
#include "foundation/ZTLock.h"
#include "foundation/ZTString.h"
#include "foundation/ZTStringConv.h"
#include "foundation/ZTUnixError.h"

// this folder
#include "directory/VDataBaseText.h"
#include "directory/VDataFiles.h"

constinit const ZTConstantString VDataBaseText::ID{"VDataBaseText"};
constinit const ZTConstantString VDataBaseText::fileExtension{"tdb"};
constinit const ZTConstantString HeaderFormatError{"Text DB header format is incorrect"};
constinit const ZTConstantString NoEOLError{"the last database record has no EOL separator"};
constinit const ZTConstantString NoFieldsError{"no fields were specified for a new database"};
constinit const ZTConstantString NonTextFieldError{
    "only text fields can be created in a text database"};

VDataBaseManager VDataBase::TextManager{&VDataBaseText::fileExtension, &VDataBaseText::openBase,
                                        &VDataBaseText::createBase, &VDataBaseText::deleteBase};

VDataBaseText::VDataBaseText(const ZTString* path, ZTError& error)
    : lock(ZBRef<ZTLock>::adopt(new ZTLock("VDataBaseText"))), path(path)
{
    error = nullptr;
    ZBRef<ZTFileHandle> file =
        ZBRef<ZTFileHandle>::adopt(ZTFileHandle::fileHandleForUpdatingAtPath(path, error, plainObject));
    if (!file) return;
    // Lengths are 32-bit: a larger table is refused, never read short.
    if (file->fullSize() >= 0xFFFFFFFFull) error = ZTUnixError(EFBIG);
    else error = file->readDataNoLengthCheck(contents, 0, file->size());
    file = nullptr;
    if (error == nullptr) error = readHeader();
}

VDataBaseText::~VDataBaseText() = default;

const ZTString* VDataBaseText::classID() const { return &ID; }

ZTError VDataBaseText::readHeader()
{
    const char* start = contents.bytes();
    const char* end = start + contents.length();
    const char* eol = contents.length() != 0 ? ZTFindEOL(start, end, ZTSystemEOLString) : nullptr;
    if (eol == nullptr) return &HeaderFormatError;
    headerLength = unsigned(eol - start) + 1;
    auto names = ZBRef<ZTArray>::adopt(new ZTArray(5, ZTObject::plainObject));
    auto types = ZBRef<ZTArray>::adopt(new ZTArray(5, ZTObject::plainObject));
    const char* p = start;
    for (;;) {
        while (p < eol && *p == ' ') p++;
        const char* stop = p;
        while (stop < eol && *stop != '\t') stop++;
        const char* tab = stop < eol ? stop : nullptr;
        const char* nameEnd = stop;
        while (nameEnd > p && nameEnd[-1] == ' ') nameEnd--;
        if (nameEnd == p) return &HeaderFormatError;
        names->addCString(p, unsigned(nameEnd - p));
        types->addObject(const_cast<ZTConstantString*>(&stringDataType));
        if (tab == nullptr) break;
        p = tab + 1;
    }
    allFields = std::move(names);
    fieldTypes = std::move(types);
    keyFields = ZBRef<ZTArray>::adopt(new ZTArray(1, plainObject));
    keyFields->addObject(allFields->objectAtIndex(0));
    return nullptr;
}

VDataBase* VDataBaseText::openBase(const ZTString* path, ZTError& error)
{
    ZBRef<VDataBaseText> base = ZBRef<VDataBaseText>::adopt(new VDataBaseText(path, error));
    return error == nullptr ? base.pass() : nullptr;
}

ZTError VDataBaseText::createBase(const ZTString* path, const ZTArray* fieldNames,
                                  const ZTArray* fieldTypes)
{
    if (fieldNames == nullptr || fieldNames->count() == 0) return &NoFieldsError;
    if (fieldTypes != nullptr) {
        if (fieldTypes->count() != fieldNames->count()) return &NonTextFieldError;
        for (int i = 0; i < fieldTypes->count(); i++)
            if (!stringDataType.isEqualTo(fieldTypes->objectAtIndex(i))) return &NonTextFieldError;
    }
    ZBMutableData header(1024);
    for (int i = 0; i < fieldNames->count(); i++) {
        if (i > 0) header.appendSymbol('\t');
        const char* name = fieldNames->cStringAtIndex(i);
        header.appendCString(name != nullptr ? name : "");
    }
    header.appendCString(ZTSystemEOLString);
    // No reader ever sees the file without its header.
    return CreateFileWhole(path->cString(), header.bytes(), header.length());
}

ZTError VDataBaseText::deleteBase(const ZTString* path)
{
    return ZTFileManager::removeFileAtPath(path->cString());
}

void VDataBaseText::close() { release(); }

VDataBaseScanner* VDataBaseText::startScan(VDataSearch* search, const ZTArray*, ZTError& error)
{
    error = nullptr;
    return new VDataBaseTextScanner(this, search);
}

int VDataBaseText::fieldIndexFor(const char* name) const
{
    return allFields != nullptr ? allFields->indexForCString(name) : -1;
}

void VDataBaseText::appendValue(ZBMutableData& line, const ZTObject* value)
{
    if (value != nullptr && value != NullObject) value->dumpAsText(line);
}

ZTError VDataBaseText::insertRecord(const ZBDictionary* values)
{
    ZBMutableData line(1024);
    for (int i = 0; allFields != nullptr && i < allFields->count(); i++) {
        if (i > 0) line.appendSymbol('\t');
        if (values != nullptr) appendValue(line, values->objectForKey(allFields->cStringAtIndex(i)));
    }
    line.appendCString(ZTSystemEOLString);
    // A hand-written last line without its LF would take the new record into it.
    if (contents.length() != 0 && contents.bytes()[contents.length() - 1] != '\n')
        update("\n", 1, contents.length(), 0);
    update(line.bytes(), line.length(), contents.length(), 0);
    return nullptr;
}

void VDataBaseText::update(const char* bytes, unsigned int newLength, unsigned int offset,
                           unsigned int oldLength)
{
    if (!changed) {
        committed.setData(contents);
        changed = true;
    }
    if (newLength == 0) contents.removeBytes(offset, oldLength);
    else contents.insertBytes(bytes, newLength, offset, oldLength);
}

void VDataBaseText::Slock() { lock->Slock(); }
void VDataBaseText::Sunlock() { lock->Sunlock(); }
void VDataBaseText::beginUpdate() { lock->Xlock(); }

ZTError VDataBaseText::commit()
{
    if (changed) {
        // A new file replaces the old one whole, so a crash leaves either table, never a mix.
        ZTError error = ZTFileManager::rewrite(path->cString(), contents.bytes(), contents.length(),
                                               writeAtomically);
        if (error != nullptr) {
            rollback();
            return error;
        }
        changed = false;
        committed.clean();
    }
    lock->Xunlock();
    return nullptr;
}

void VDataBaseText::rollback()
{
    if (changed) {
        contents.setData(committed);
        committed.clean();
        changed = false;
    }
    lock->Xunlock();
}
