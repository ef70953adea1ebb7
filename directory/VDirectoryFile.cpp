// VDirectoryFile: the unit's files, its opening with the index rebuilt line by line, its
// settings, the administrator's schema changes, and the kind the service installs.

// system
#include <cerrno>
#include <cstring>

// foundation
#include "foundation/ZTFileManager.h"
#include "foundation/ZTString.h"
#include "foundation/ZTUnixError.h"

// kernel
#include "kernel/Server.h"
#include "kernel/VSettings.h"

// this folder
#include "directory/VDirectoryFile.h"

// Keeps the files of one directory unit together and brings the unit into memory from them. The
// files share the unit path and differ by extension; the static functions create, rename and
// delete them as a set and deal with a step that fails halfway. Opening reads the settings, then
// the schema, then the records, and the record file passes its lines to scanFunc, which fills
// index, slotOfNumber, heldAsValue and lastRecordNumber. The record operations work from that
// state, so a unit has to be opened before it is used. Schema changes take the exclusive lock,
// change the schema in memory and then store it.
constinit const ZTConstantString VDirectoryFile::ID{"VDirectoryFile"};
constinit const ZTConstantString VDirectoryFile::SchemaExtension{"schema"};
constinit const ZTConstantString VDirectoryFile::LegacyUnitName{"Central"};
constinit const ZTConstantString RecordHasChildrenError{"directory record has children and cannot be removed"};
constinit const ZTConstantString RecordNoObjectClassError{"cannot add a record: objectClass is not specified"};
constinit const ZTConstantString DirectoryFileSettingsError{"illegal parameter for the local directory unit"};
constinit const ZTConstantString RecordMoveBelowItselfError{"a directory record cannot move below itself"};
constinit const ZTConstantString RecordClassChangeError{"the class of a directory record cannot be changed"};

// The functions are matched to the members of VDirectoryUnitKind by position, so their order here
// must follow its declaration.
const VDirectoryUnitKind VDirectoryFile::kind{fileDirectoryExistsAtPath, createDirectory, openFileDirectory, init,
                                              retire};

namespace {

const char rootUnitName[] = "Main";

ZTString* filePath(const ZTString* path, const ZTString* extension)
{
    // A path "a/Main" with the extension "schema" gives "a/Main.schema".
    return path->stringByAppendingStringWithSeparator(extension, '.');
}

}  // namespace

// The files --------------------------------------------------------------------------------------

bool VDirectoryFile::fileDirectoryExistsAtPath(const ZTString* path)
{
    ZBAutoreleasePool pool;
    bool folder = false;
    // The schema file stands for the whole unit, since createDirectory makes one for each unit. A
    // folder of that name does not count.
    return ZTFileManager::fileExistsAtPath(*filePath(path, &SchemaExtension), &folder) && !folder;
}

ZTError VDirectoryFile::createDirectory(const ZTString* path)
{
    ZBAutoreleasePool pool;
    ZT_TRY(DIRDataFile::createFile(path));
    ZTString* schemaPath = filePath(path, &SchemaExtension);
    // Set only once this call has made the schema file, so the clean-up below leaves alone a file
    // that createFileAtPath refused to make.
    bool created = false;
    ZTError error = ZTFileManager::createFileAtPath(*schemaPath);
    if (error == nullptr) {
        created = true;
        const char* text = VDirectorySchema::initialText;
        error = ZTFileManager::rewrite(*schemaPath, text, unsigned(std::strlen(text)), writeAtomically);
    }
    if (error != nullptr) {
        // Errors of the clean-up are dropped: the caller gets the error that stopped the creation.
        if (created) (void)ZTFileManager::removeFileAtPath(*schemaPath);
        (void)DIRDataFile::deleteFile(path);
    }
    return error;
}

ZTError VDirectoryFile::renameDirectory(const ZTString* oldPath, const ZTString* newPath)
{
    ZBAutoreleasePool pool;
    if (fileDirectoryExistsAtPath(newPath)) return ZTUnixError(EEXIST);
    // The record files go first, so a failure here returns with the schema and the settings still
    // at the old path.
    ZT_TRY(DIRDataFile::renameFile(oldPath, newPath));
    ZTError error = ZTFileManager::moveFile(*filePath(oldPath, &SchemaExtension), *filePath(newPath, &SchemaExtension));
    if (error == nullptr) {
        // A unit whose settings were never stored has no settings file, so a missing one is not an
        // error.
        error = ZTFileManager::moveFileIfExists(*filePath(oldPath, &SettingsExtension),
                                                *filePath(newPath, &SettingsExtension));
        // The undo runs backwards: the schema returns here, then the record files below, which
        // also covers a schema that could not be moved.
        if (error != nullptr)
            (void)ZTFileManager::moveFile(*filePath(newPath, &SchemaExtension), *filePath(oldPath, &SchemaExtension));
    }
    if (error != nullptr) (void)DIRDataFile::renameFile(newPath, oldPath);
    return error;
}

ZTError VDirectoryFile::deleteDirectory(const ZTString* path)
{
    ZBAutoreleasePool pool;
    // Each removal is tried even when an earlier one failed, so one stuck file does not keep the
    // others. If the record files and the schema both fail, the record files' error is returned.
    ZTError first = DIRDataFile::deleteFile(path);
    ZTError error = ZTFileManager::removeFileAtPath(*filePath(path, &SchemaExtension));
    if (first == nullptr) first = error;
    error = ZTFileManager::removeFileAtPathIfExists(*filePath(path, &SettingsExtension));
    return first != nullptr ? first : error;
}

// The object -------------------------------------------------------------------------------------

VDirectoryFile::VDirectoryFile(const char* name, const ZTString* path)
    : VDirectory(name), index(ZBRef<DIRIndex>::adopt(new DIRIndex())),
      path(ZBRef<ZTString>::adopt(new ZTString(*path, plainObject)))
{
}

VDirectoryFile::~VDirectoryFile()
{
    // The unit gives up its record file and index before deleteDirectory removes the files under
    // them.
    records = nullptr;
    index = nullptr;
    if (isDeleted()) {
        ZTError error = deleteDirectory(path.get());
        if (error != nullptr) log(1, "failed to remove the unit's files. %X", error);
    }
}

const ZTString* VDirectoryFile::classID() const { return &ID; }

ZTString* VDirectoryFile::pathFor(const ZTString* extension) const { return filePath(path.get(), extension); }

ZTString* VDirectoryFile::pathFor(const char* extension) const
{
    return path->stringByAppendingCStringWithSeparator(extension, '.');
}

VMutableData* VDirectoryFile::webProcessor(VWebSettings*, const char*) { return nullptr; }

void VDirectoryFile::getCounts(uint32_t& count, uint32_t& dataSlots, uint32_t& journalSlots) const
{
    ZBSLocker hold(lock);
    uint32_t blocks = 0, keys = 0, ids = 0, a = 0, b = 0, c = 0, d = 0;
    index->getStatistics(blocks, keys, ids, a, b, c, d);
    // The index holds one ID for each record, so its ID count is the number of records, while the
    // slot counts come from the record file and are 0 before opening.
    count = ids;
    dataSlots = records ? records->nOriginalRecords() : 0;
    journalSlots = records ? records->nUpdatedRecords() : 0;
}

VDirectoryFile::IndexStatistics VDirectoryFile::getIndexStatistics() const
{
    ZBSLocker hold(lock);
    IndexStatistics f;
    index->getStatistics(f.blocks, f.keys, f.ids, f.keyBytesAllocated, f.keyBytesUsed, f.idBytesAllocated,
                         f.idBytesUsed);
    return f;
}

// Opening ---------------------------------------------------------------------------------------

ZTError VDirectoryFile::open(uint32_t& lineNumber)
{
    ZBAutoreleasePool pool;
    lineNumber = 0;
    ZBRef<VSettings> settings =
        ZBRef<VSettings>::adopt(VSettings::settingsWithFile(pathFor(&SettingsExtension), plainObject));
    // Bad settings do not stop the opening: the unit goes on with the log level it has.
    if (ZTError error = initSettings(settings.get())) log(0, "failed to restore settings: %X", error);

    log(2, "scanning unit schema");
    // The schema must be in place before the records are scanned, because scanFunc resolves class
    // and attribute IDs through it.
    ZT_TRY(schema.readFile(pathFor(&SchemaExtension), lineNumber));

    // Set before the scan starts, because scanFunc reads earlier slots back through records while
    // the file is still being opened.
    records = ZBRef<DIRDataFile>::adopt(new DIRDataFile());
    log(2, "scanning unit data");
    ZT_TRY(records->open(path.get(), lineNumber, scanFuncShunt, this));
    log(2, "data scanned, %d records, %d updates", records->nOriginalRecords(), records->nUpdatedRecords());
    return nullptr;
}

VDirectory* VDirectoryFile::openFileDirectory(const char* name, const ZTString* path, ZTError& error)
{
    ZBRef<VDirectoryFile> unit = ZBRef<VDirectoryFile>::adopt(new VDirectoryFile(name, path));
    uint32_t line = 0;
    error = unit->open(line);
    // On failure the reference in unit is dropped on return. Nothing here marks the unit deleted,
    // so its destructor leaves the files in place.
    if (error != nullptr) {
        ServerLog(0, "Failed to open Directory at %s. Line %d. %X", path->cString(), line, error);
        return nullptr;
    }
    return unit.pass();
}

ZTError VDirectoryFile::scanFuncShunt(void* context, int operation, uint32_t slot, const char* start, const char* end)
{
    return static_cast<VDirectoryFile*>(context)->scanFunc(operation, slot, start, end);
}

// Called before the record file applies the line, so the slot still reads as it was.
ZTError VDirectoryFile::scanFunc(int operation, uint32_t slot, const char* start, const char* end)
{
    // The operation is 0 for a new record, 1 for an update and negative for a deletion. The last
    // two first take the slot's old key out of the index, so an update that keeps its RDN does not
    // collide with itself.
    if (operation != 0) {
        VDirectoryRecord old;
        ZT_TRY(readSlot(slot, old));
        std::string key;
        if (old.rdnAttribute == nullptr)
            key.assign(1, VDirectoryRecordFormat::topKey);
        else
            VDirectoryRecordFormat::formRDNKey(key, old.parent, old.rdnAttribute->getID(), old.rdnValue);
        const uint32_t* ids = nullptr;
        uint32_t count = 0;
        // The old key must lead to exactly this slot; anything else means that the lines scanned
        // so far and this one do not fit together.
        if (!index->findRecords(key.data(), uint32_t(key.size()), ids, count) || count != 1 || ids[0] != slot)
            return &RecordFormatError;
        index->removeRecord(key.data(), uint32_t(key.size()), slot);
        auto kept = slotOfNumber.find(old.number);
        // The entry goes only if it still names this slot, so one that belongs to another slot is
        // kept.
        if (kept != slotOfNumber.end() && kept->second == slot) slotOfNumber.erase(kept);
    }
    if (operation < 0) return nullptr;

    const char* cursor = start;
    uint32_t number = 0, classID = 0, parent = 0;
    // The header is read by itself first so that an unknown class gets its own error instead of
    // the general format error that a failed parse gives.
    ZT_TRY(VDirectoryRecordFormat::readHeader(cursor, end, number, classID, parent));
    // The range test must come before the cast: 66537 cut to 16 bits would pass for class 1001.
    if (classID > 0xFFFF || schema.findClass(uint16_t(classID)) == nullptr) return &RecordClassUnknownError;
    VDirectoryRecord record;
    ZTError error = VDirectoryRecordFormat::parse(schema, start, end, record);
    if (error != nullptr) return &RecordFormatError;
    // A parent is any other record: a rename may move a record below a younger one.
    if (record.number != 0 && record.parent == record.number) return &RecordFormatError;
    noteValues(start, end);
    // Keeps the highest number seen, from which addRecordForDN goes on: after 1, 2 and 5 the next
    // record gets 6. An update keeps its record's number, so one that brings a higher number than
    // any before it is refused.
    if (record.number > lastRecordNumber) {
        if (operation == 1) return &RecordFormatError;
        lastRecordNumber = record.number;
    }
    std::string key;
    if (record.rdnAttribute == nullptr)
        key.assign(1, VDirectoryRecordFormat::topKey);
    else if (!VDirectoryRecordFormat::formRDNKey(key, record.parent, record.rdnAttribute->getID(), record.rdnValue))
        return &RecordFormatError;
    // The insert fails when the key is taken, which means two records with the same parent and
    // RDN.
    if (!index->insertRecord(key.data(), uint32_t(key.size()), slot, true)) return &RecordDuplicateDNError;
    if (record.number != 0) slotOfNumber[record.number] = slot;
    return nullptr;
}

void VDirectoryFile::noteValues(const char* start, const char* end)
{
    // Callers pass the line with or without its newline.
    if (end > start && end[-1] == '\n') end--;
    const char* cursor = start;
    uint32_t number = 0, classID = 0, parent = 0;
    // Moves cursor past the header. A line whose header cannot be read marks nothing.
    if (VDirectoryRecordFormat::readHeader(cursor, end, number, classID, parent) != nullptr) return;
    // Every pair after the first TAB: the RDN pair comes before it (the top record has none).
    // IDs are taken as written, known to the schema or not yet.
    while ((cursor = static_cast<const char*>(std::memchr(cursor, '\t', size_t(end - cursor)))) != nullptr) {
        uint32_t id = 0;
        bool digits = false;
        // Stops as soon as id passes 0xFFFF, so it can neither overflow nor index beyond
        // heldAsValue: 70000 is read in full, then fails the test below and is not marked.
        for (cursor++; cursor < end && *cursor >= '0' && *cursor <= '9' && id <= 0xFFFF; cursor++, digits = true)
            id = id * 10 + uint32_t(*cursor - '0');
        if (digits && id <= 0xFFFF) heldAsValue[id] = true;
    }
}

// Settings ---------------------------------------------------------------------------------------

VSettings* VDirectoryFile::getSettings()
{
    // The caller owns the new object; setSettings adopts it.
    VSettings* settings = new VSettings(plainObject);
    settings->addInt(getLogLevel(), &keyLogLevel);
    return settings;
}

ZTError VDirectoryFile::initSettings(VSettings* settings)
{
    // Starts from the present level, so null settings leave it as it is. A refused value returns
    // before setLogLevel and changes nothing either.
    int level = getLogLevel();
    if (settings != nullptr && !settings->getInt(&level, 0, 5, &keyLogLevel)) return &DirectoryFileSettingsError;
    setLogLevel(level);
    return nullptr;
}

ZTError VDirectoryFile::setSettings(VSettings* settings)
{
    ZBAutoreleasePool pool;
    ZTError error = initSettings(settings);
    // The file is written from the values in force, not from the caller's settings, so a refused
    // level does not reach it. The error of the refused setting takes precedence over one from
    // writing.
    ZBRef<VSettings> current = ZBRef<VSettings>::adopt(getSettings());
    ZTError written = current->storeInFile(pathFor(&SettingsExtension));
    return error != nullptr ? error : written;
}

// Schema changes ---------------------------------------------------------------------------------

ZTError VDirectoryFile::createAttribute(const char* name, const uint32_t* objectID, uint32_t count)
{
    ZBAutoreleasePool pool;
    ZBXLocker hold(lock);
    // A change the schema refuses returns here, before the file is rewritten. Without an objectID
    // the count is passed as 0, whatever the caller gave.
    ZT_TRY(schema.createAttribute(name, objectID, objectID != nullptr ? count : 0));
    log(2, "attribute '%s' added to the schema", name);
    return schema.storeSchema(pathFor(&SchemaExtension));
}

ZTError VDirectoryFile::createClass(const char* name, const uint32_t* objectID, uint32_t count, const char* parentName)
{
    ZBAutoreleasePool pool;
    ZBXLocker hold(lock);
    ZT_TRY(schema.createClass(name, objectID, objectID != nullptr ? count : 0, parentName));
    log(2, "class '%s' added to the schema", name);
    return schema.storeSchema(pathFor(&SchemaExtension));
}

ZTError VDirectoryFile::extendClass(const char* className, const char* attributeName, bool required)
{
    ZBAutoreleasePool pool;
    ZBXLocker hold(lock);
    ZT_TRY(schema.extendClass(className, attributeName, required));
    log(2, "attribute %s is added to class '%s'", attributeName, className);
    return schema.storeSchema(pathFor(&SchemaExtension));
}

// The legacy unit --------------------------------------------------------------------------------

void VDirectoryFile::moveLegacyUnit()
{
    ZBAutoreleasePool pool;
    // The legacy name is used as a path by itself, while the new place comes from unitPath.
    ZTString* legacy = ZTString::stringWithCString(LegacyUnitName);
    if (!fileDirectoryExistsAtPath(legacy)) return;
    ZTString* main = unitPath(rootUnitName);
    // When the target already holds a unit, renameDirectory returns EEXIST: both units stay where
    // they are and the failure is only logged.
    ZTError error = renameDirectory(legacy, main);
    if (error != nullptr)
        ServerLog(0, "failed to move the %s directory unit to %s. %X", legacy->cString(), main->cString(), error);
}
