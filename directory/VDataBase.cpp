// VDataBase: choosing the store by file extension, opening and creating bases, the generic
// multi-record operations, and the evaluation of condition trees on one record.

// system
#include <cstring>
#include <functional>
#include <memory>

// foundation
#include "foundation/ZBSharedHold.h"
#include "foundation/ZTArray.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTFileManager.h"
#include "foundation/ZTString.h"

// mailformats
#include "mailformats/TextProtocol.h"
#include "mailformats/Utils.h"

// kernel
#include "kernel/Server.h"

// this folder
#include "directory/VDataBase.h"
#include "directory/VDataSearch.h"

namespace {

// The immortal "no value" object.
class VDataBaseNullValue : public ZTObject {
public:
    constexpr VDataBaseNullValue() : ZTObject(ConstantTag{}) {}
};

constinit VDataBaseNullValue nullValue;

// The manager whose file exists for the path, and that file's path (autoreleased).
const VDataBaseManager* findManager(const ZTString* path, ZTString** filePath)
{
    for (const VDataBaseManager* manager : {&VDataBase::TextManager, &VDataBase::LDAPManager}) {
        if (manager->openBase == nullptr) continue;
        ZTString* file =
            path->stringByAppendingCStringWithSeparator(manager->fileExtension->cString(), '.');
        if (ZTFileManager::fileExistsAtPath(file->cString())) {
            if (filePath != nullptr) *filePath = file;
            return manager;
        }
    }
    return nullptr;
}

}  // namespace

constinit const ZTConstantString VDataBaseScanner::EndOfTableResultCode{"End of Table"};
constinit const ZTConstantString VDataBaseScanner::NotInitedError{
    "the database scanner is not pointing to any record"};
constinit const ZTConstantString VDataBase::NotFoundError{"Failed to find the database"};
constinit const ZTConstantString VDataBase::stringDataType{"string"};
constinit const ZTConstantString VDataBase::integerDataType{"integer"};
ZTObject* const VDataBase::NullObject = &nullValue;

VDataBase::VDataBase() : ZTObject(plainObject) {}

VDataBase::~VDataBase() = default;

const VDataBaseManager* VDataBase::dataBaseManager(const ZTString* path)
{
    ZBAutoreleasePool pool;
    return findManager(path, nullptr);
}

VDataBase* VDataBase::openBase(const ZTString* path, ZTError& error)
{
    ZBAutoreleasePool pool;
    error = nullptr;
    ZTString* file = nullptr;
    const VDataBaseManager* manager = findManager(path, &file);
    if (manager == nullptr) {
        error = &NotFoundError;
        return nullptr;
    }
    return manager->openBase(file, error);
}

VDataBase* VDataBase::openOrCreateBaseWithNames(ZTError& error, const ZTString* path,
                                                const ZTString* const* names)
{
    ZBAutoreleasePool pool;
    error = nullptr;
    ZTString* file = nullptr;
    const VDataBaseManager* manager = findManager(path, &file);
    if (manager == nullptr) {
        auto fields = ZBRef<ZTArray>::adopt(new ZTArray(4, ZTObject::plainObject));
        for (const ZTString* const* name = names; name != nullptr && *name != nullptr; name++)
            fields->addCString((*name)->cString());
        manager = &TextManager;
        file = path->stringByAppendingCStringWithSeparator(manager->fileExtension->cString(), '.');
        error = manager->createBase(file, fields.get(), nullptr);
    }
    ZBRef<VDataBase> base;
    if (error == nullptr) base = ZBRef<VDataBase>::adopt(manager->openBase(file, error));
    if (error != nullptr) {
        ServerLog(0, "Failed to open the %s database. %X", path->cString(), error);
        return nullptr;
    }
    return base.pass();
}

namespace {

// Runs step on each record the search finds, up to the end of the table or the first error;
// count receives the records it ran on without one.
[[nodiscard]] ZTError forEachRecord(VDataBase& base, VDataSearch* search, int& count,
                                    const std::function<ZTError(VDataBaseScanner&)>& step)
{
    count = 0;
    auto noFields = ZBRef<ZTArray>::adopt(new ZTArray(0, ZTObject::plainObject));
    ZTError error = nullptr;
    std::unique_ptr<VDataBaseScanner> scanner(base.startScan(search, noFields.get(), error));
    if (scanner == nullptr) return error;
    while ((error = scanner->findNextRecord()) == nullptr && (error = step(*scanner)) == nullptr) count++;
    return error == &VDataBaseScanner::EndOfTableResultCode ? nullptr : error;
}

}  // namespace

ZTError VDataBase::deleteRecords(VDataSearch* search, int& count)
{
    return forEachRecord(*this, search, count, [](VDataBaseScanner& record) { return record.deleteRecord(); });
}

ZTError VDataBase::updateRecords(VDataSearch* search, const ZBDictionary* replaceValues,
                                 const ZBDictionary* addValues, const ZBArray* removeFields,
                                 int& count, const ZBDictionary* insertValues)
{
    ZTError error = forEachRecord(*this, search, count, [&](VDataBaseScanner& record) {
        return record.updateRecord(replaceValues, addValues, removeFields);
    });
    if (error != nullptr || count != 0 || insertValues == nullptr) return error;
    ZBDictionary working(*insertValues);
    working.setDictionary(addValues);
    working.setDictionary(replaceValues);
    for (int i = 0; removeFields != nullptr && i < removeFields->count(); i++) {
        const char* name = removeFields->cStringAtIndex(i);
        if (name != nullptr) working.removeObjectForKey(name);
    }
    return insertRecord(&working);
}

ZTDictionary* VDataBase::getFirstRecord(VDataSearch* search, ZTError& error, const ZTArray* fields)
{
    ZTDictionary* result = nullptr;
    ZBSharedHold<VDataBase> shared(*this);
    std::unique_ptr<VDataBaseScanner> scanner(startScan(search, fields, error));
    if (scanner != nullptr) {
        error = scanner->findNextRecord();
        if (error == nullptr) result = scanner->getAllFields();
    }
    return result;
}

// Scanners -----------------------------------------------------------------------------------

VDataBaseScanner::~VDataBaseScanner() = default;

ZTObject* VDataBaseScanner::getField(const ZTString* name)
{
    return name != nullptr ? getField(name->cString()) : nullptr;
}

ZTArray* VDataBaseScanner::getNextRecord(const ZBArray* fields, ZTError& error)
{
    error = findNextRecord();
    if (error == &EndOfTableResultCode) {
        error = nullptr;
        return nullptr;
    }
    if (error != nullptr || fields == nullptr) return nullptr;
    ZTArray* values = new ZTArray(fields->count(), ZTObject::plainObject);
    for (int i = 0; i < fields->count(); i++) {
        const char* name = fields->cStringAtIndex(i);
        ZTObject* value = name != nullptr ? getField(name) : nullptr;
        if (value == nullptr) value = VDataBase::NullObject;
        values->addObjectNoRetain(value);
    }
    return values;
}

bool VDataBaseScanner::checkSearch(VDataSearch* search)
{
    return VDataSearch::holds(search, [this](VDataSearch* node) { return checkField(node); });
}

bool VDataBaseScanner::checkField(VDataSearch* search)
{
    const char* operand = static_cast<const char*>(search->operand);
    unsigned int operandLength = search->operandLength;
    unsigned int length = 0;
    const char* text;
    switch (search->code) {
    case VDataSearch::opEqual:
        text = getTextSearchField(search, length);
        if (text == nullptr) return operand == nullptr;
        return operand != nullptr && length == operandLength &&
               std::memcmp(text, operand, length) == 0;
    case VDataSearch::opStartsWith:
        text = getTextSearchField(search, length);
        return text != nullptr && operand != nullptr && length >= operandLength &&
               CmpStringsNoCase(text, operand, operandLength);
    case VDataSearch::opContains:
        text = getTextSearchField(search, length);
        return text != nullptr && length >= operandLength &&
               MatchTextFilterText(text, length, operand != nullptr ? operand : "", operandLength);
    case VDataSearch::opEndsWith:
        text = getTextSearchField(search, length);
        return text != nullptr && operand != nullptr && length >= operandLength &&
               CmpStringsNoCase(text + length - operandLength, operand, operandLength);
    case VDataSearch::opExists: return getTextSearchField(search, length) != nullptr;
    case VDataSearch::opStartsWithDepth:
        text = getTextSearchField(search, length);
        if (text == nullptr || operand == nullptr || length < operandLength ||
            std::memcmp(text, operand, operandLength) != 0)
            return false;
        if (search->slashLimit < 0 || length == operandLength) return true;
        return text[operandLength] == '/' &&
               VDataSearch::countSlashes(text + operandLength, length - operandLength) <=
                   unsigned(search->slashLimit);
    default:
        // Ordering tests are not offered on records; an unknown code never matches.
        return false;
    }
}
