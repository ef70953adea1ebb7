// A file unit's pages in the Directory realm: its settings (log level, index figures, move and
// removal), its schema (attributes and classes, with forms to add either) and one page per class.
// The schema is copied out under the unit's shared lock and changed only through the unit.

// system
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

// foundation
#include "foundation/ZBRef.h"
#include "foundation/ZTArray.h"
#include "foundation/ZTData.h"
#include "foundation/ZTString.h"

// mailformats
#include "mailformats/Utils.h"

// kernel
#include "kernel/VSettings.h"

// directory
#include "directory/VDirectoryFile.h"
#include "directory/VDirectorySchema.h"

// web
#include "web/VHTTPAdminInput.h"
#include "web/VMutableData.h"
#include "web/VWebForms.h"
#include "web/VWebSettings.h"

// this folder
#include "webadmin/VDirectoryPages.h"

namespace {

constinit const ZTConstantString keyNewAttributeName{"NewAttributeName"};
constinit const ZTConstantString keyNewAttributeID{"NewAttributeID"};
constinit const ZTConstantString keyNewClassName{"NewClassName"};
constinit const ZTConstantString keyNewClassID{"NewClassID"};
constinit const ZTConstantString keyParentClass{"ParentClass"};
constinit const ZTConstantString keyCreateAttribute{"CreateAttribute"};
constinit const ZTConstantString keyCreateClass{"CreateClass"};
constinit const ZTConstantString keyCreateRequired{"CreateRequired"};
constinit const ZTConstantString keyCreateOptional{"CreateOptional"};

// The longest text a field keeps.
constexpr unsigned int fieldLimit = 100;

constexpr VHTMLLiteral attributeRow{"<TR><TD>^1</TD><TD>^2</TD><TD>^3</TD></TR>\r\n"};
// The class name stands URL-escaped in the link, HTML-escaped as text.
constexpr VHTMLLiteral classRow{
    "<TR VALIGN=TOP><TD><A HREF=\"Class/^0.html\">^1</A></TD><TD>^2</TD><TD>^3</TD><TD>^4</TD><TD>^5</TD></TR>\r\n"};

std::string objectIDText(const uint32_t* numbers, uint32_t count)
{
    ZBMutableData out;
    SchemaAppendObjectID(out, numbers, count);
    return std::string(static_cast<const char*>(out.bytes()), out.length());
}

void joinNames(std::string& out, VDataAttribute* const* list, uint32_t count)
{
    for (uint32_t i = 0; i < count; i++) {
        if (!out.empty()) out += ", ";
        out += list[i]->getName();
    }
}

// What the pages show of the schema, copied under the unit's lock.
struct ClassCopy {
    std::string name, objectID, parent, required, optional;
    // Of the ancestors, nearest parent first.
    std::string inheritedRequired, inheritedOptional;
};
struct SchemaCopy {
    std::vector<std::pair<std::string, std::string>> attributes;  // name, object ID
    std::vector<ClassCopy> classes;
};

SchemaCopy copySchema(const VDirectoryFile& unit)
{
    SchemaCopy copy;
    unit.readSchema([&copy](const VDirectorySchema& schema) {
        for (uint32_t i = 0; i < schema.attributeCount(); i++) {
            const VDataAttribute* attribute = schema.attributeAt(i);
            uint32_t count = 0;
            const uint32_t* numbers = attribute->getObjectID(count);
            copy.attributes.emplace_back(attribute->getName(), objectIDText(numbers, count));
        }
        for (uint32_t i = 0; i < schema.classCount(); i++) {
            const VDataClass* dataClass = schema.classAt(i);
            ClassCopy c;
            c.name = dataClass->getName();
            uint32_t count = 0;
            const uint32_t* numbers = dataClass->getObjectID(count);
            c.objectID = objectIDText(numbers, count);
            if (dataClass->getParent() != nullptr) c.parent = dataClass->getParent()->getName();
            VDataAttribute* const* list = dataClass->getRequired(count);
            joinNames(c.required, list, count);
            list = dataClass->getOptional(count);
            joinNames(c.optional, list, count);
            for (const VDataClass* up = dataClass->getParent(); up != nullptr; up = up->getParent()) {
                list = up->getRequired(count);
                joinNames(c.inheritedRequired, list, count);
                list = up->getOptional(count);
                joinNames(c.inheritedOptional, list, count);
            }
            copy.classes.push_back(std::move(c));
        }
    });
    return copy;
}

// A menu of the names, the one equal to selected (no case) selected.
VBMutableData& namesMenu(VBMutableData& buffer, const ZTString* key, const std::vector<std::string>& names,
                         const std::string& selected)
{
    ZBArray values;
    int chosen = -1;
    for (const std::string& name : names) {
        if (chosen < 0 && !selected.empty() && strcasecmp(name.c_str(), selected.c_str()) == 0)
            chosen = values.count();
        values.addCString(name.c_str());
    }
    return CFormHTMLMenu(buffer, key->cString(), values, chosen);
}

std::vector<std::string> classNames(const SchemaCopy& schema)
{
    std::vector<std::string> names;
    for (const ClassCopy& c : schema.classes) names.push_back(c.name);
    return names;
}

std::vector<std::string> attributeNames(const SchemaCopy& schema)
{
    std::vector<std::string> names;
    for (const auto& a : schema.attributes) names.push_back(a.first);
    return names;
}

// The object ID text as numbers; empty text: none (count 0, no error).
ZTError parseObjectID(const std::string& text, uint32_t* numbers, uint32_t& count)
{
    count = 0;
    if (text.empty()) return nullptr;
    const char* cursor = text.c_str();
    return SchemaParseObjectID(cursor, cursor + text.size(), numbers, count);
}

VMutableData* webSettings(VWebSettings* request, VDirectoryFile* unit)
{
    if (request->hasParameter(&keyRemove))
        return FormHTMLJumpPage("Removing ^N...", "../^P/^N.html", unit->getName(), nullptr, "RemoveUnit", 0);
    ZTError result = nullptr;
    if (request->hasParameter(&keyRelocate)) result = WebRelocateUnit(request, unit);
    ZBRef<VMutableData> shown = ZBRef<VMutableData>::adopt(
        LoadWebAdminFile("FileSettings", &HTMLSuffix, &DirectoryWebFolder, nullptr));
    if (!shown) return nullptr;
    if (request->hasParameter(&keyUpdate)) {
        int level = 0;
        if (!request->getLogParameter(&level, &keyLogLevel)) {
            result = &ParameterErrorCode;
        } else {
            ZBRef<VSettings> settings = ZBRef<VSettings>::adopt(new VSettings(ZTObject::plainObject));
            settings->addInt(level, &keyLogLevel);
            result = unit->setSettings(settings.get());
            if (result == nullptr) result = &UpdatedResultCode;
        }
    }
    shown->substituteStringWithHTMLEscapes(unit->getName(), 'N');
    VBMutableData field;
    shown->substituteData(FormHTMLLogMenu(field, unit->getLogLevel(), &keyLogLevel), 'L');
    VDirectoryFile::IndexStatistics figures = unit->getIndexStatistics();
    shown->substituteNumber(int(figures.blocks), 'n');
    shown->substituteNumber(int(figures.keys), 'K');
    shown->substituteNumber(int(figures.ids), 'k');
    shown->substituteRoundSize(figures.keyBytesUsed, 'Z');
    shown->substituteRoundSize(figures.keyBytesAllocated, 'z');
    shown->substituteRoundSize(figures.idBytesUsed, 'Y');
    shown->substituteRoundSize(figures.idBytesAllocated, 'y');
    WebPutUnitMountPoint(shown.get(), unit);
    shown->substituteHTMLResultCode(result);
    return shown.pass();
}

VMutableData* webSchema(VWebSettings* request, VDirectoryFile* unit)
{
    ZBRef<VMutableData> shown = ZBRef<VMutableData>::adopt(
        LoadWebAdminFile("FileSchema", &HTMLSuffix, &DirectoryWebFolder, nullptr));
    if (!shown) return nullptr;
    std::string attributeName, attributeID, className, classID, parent = "top";
    (void)request->getTextParameter(attributeName, fieldLimit, &keyNewAttributeName);
    (void)request->getTextParameter(attributeID, fieldLimit, &keyNewAttributeID);
    (void)request->getTextParameter(className, fieldLimit, &keyNewClassName);
    (void)request->getTextParameter(classID, fieldLimit, &keyNewClassID);
    (void)request->getTextParameter(parent, fieldLimit, &keyParentClass);
    ZTError result = nullptr;
    uint32_t numbers[SchemaObjectIDLimit];
    uint32_t count = 0;
    if (request->hasParameter(&keyCreateAttribute) && !attributeName.empty()) {
        result = parseObjectID(attributeID, numbers, count);
        if (result == nullptr)
            result = unit->createAttribute(attributeName.c_str(), count > 0 ? numbers : nullptr, count);
        if (result == nullptr) result = &CreatedResultCode;
    } else if (request->hasParameter(&keyCreateClass) && !className.empty()) {
        result = parseObjectID(classID, numbers, count);
        if (result == nullptr)
            result = unit->createClass(className.c_str(), count > 0 ? numbers : nullptr, count, parent.c_str());
        if (result == nullptr) result = &CreatedResultCode;
    }

    SchemaCopy schema = copySchema(*unit);
    VBMutableData field;
    shown->substituteData(FormHTMLStringField(field, &keyNewAttributeName, attributeName.c_str(), false, 20, 100), 'A');
    shown->substituteData(FormHTMLStringField(field, &keyNewAttributeID, attributeID.c_str(), false, 20, 100), 'a');
    shown->substituteData(FormHTMLStringField(field, &keyNewClassName, className.c_str(), false, 20, 100), 'C');
    shown->substituteData(FormHTMLStringField(field, &keyNewClassID, classID.c_str(), false, 20, 100), 'c');
    shown->substituteData(namesMenu(field, &keyParentClass, classNames(schema), parent), 'P');
    VBMutableData rows;
    for (const auto& [name, objectID] : schema.attributes) {
        VBMutableData row;
        row.appendHTML(attributeRow);
        row.substituteStringWithHTMLEscapes(name.c_str(), '1');
        row.substituteStringWithHTMLEscapes(objectID.c_str(), '2');
        row.substituteString(nullptr, '3');
        rows.appendFragment(row);
    }
    shown->substituteData(rows, 'U');
    VBMutableData classRows;
    for (const ClassCopy& c : schema.classes) {
        VBMutableData row;
        row.appendHTML(classRow);
        row.substituteStringWithURLEscapes(c.name.c_str(), '0');
        row.substituteStringWithHTMLEscapes(c.name.c_str(), '1');
        row.substituteStringWithHTMLEscapes(c.objectID.c_str(), '2');
        row.substituteStringWithHTMLEscapes(c.parent.c_str(), '3');
        row.substituteStringWithHTMLEscapes(c.required.c_str(), '4');
        row.substituteStringWithHTMLEscapes(c.optional.c_str(), '5');
        classRows.appendFragment(row);
    }
    shown->substituteData(classRows, 'V');
    shown->substituteStringWithHTMLEscapes(unit->getName(), 'N');
    shown->substituteHTMLResultCode(result);
    return shown.pass();
}

VMutableData* webClass(VWebSettings* request, VDirectoryFile* unit, const char* className)
{
    SchemaCopy schema = copySchema(*unit);
    const ClassCopy* found = nullptr;
    for (const ClassCopy& c : schema.classes)
        if (found == nullptr && strcasecmp(c.name.c_str(), className) == 0) found = &c;
    if (found == nullptr) return nullptr;
    std::string name = found->name;
    ZBRef<VMutableData> shown = ZBRef<VMutableData>::adopt(
        LoadWebAdminFile("FileClass", &HTMLSuffix, &DirectoryWebFolder, nullptr));
    if (!shown) return nullptr;
    shown->substituteStringWithHTMLEscapes(name.c_str(), 'n');
    shown->substituteStringWithHTMLEscapes(unit->getName(), 'N');
    std::string attribute = "objectClass";
    (void)request->getTextParameter(attribute, fieldLimit, &keyNewAttributeName);
    VBMutableData field;
    shown->substituteData(namesMenu(field, &keyNewAttributeName, attributeNames(schema), attribute), 'A');
    shown->substituteStringWithHTMLEscapes(found->parent.c_str(), 'P');
    ZTError result = nullptr;
    if (request->hasParameter(&keyCreateRequired) || request->hasParameter(&keyCreateOptional)) {
        result = unit->extendClass(name.c_str(), attribute.c_str(), request->hasParameter(&keyCreateRequired));
        schema = copySchema(*unit);
        found = nullptr;
        for (const ClassCopy& c : schema.classes)
            if (found == nullptr && strcasecmp(c.name.c_str(), name.c_str()) == 0) found = &c;
        if (found == nullptr) return nullptr;
    }
    shown->substituteStringWithHTMLEscapes(found->required.c_str(), 'R');
    shown->substituteStringWithHTMLEscapes(found->optional.c_str(), 'O');
    shown->substituteStringWithHTMLEscapes(found->inheritedRequired.c_str(), 'r');
    shown->substituteStringWithHTMLEscapes(found->inheritedOptional.c_str(), 'o');
    shown->substituteHTMLResultCode(result);
    return shown.pass();
}

}  // namespace

ZTError WebRelocateUnit(const VWebSettings* request, const VDirectory* unit)
{
    // Cut (a browser counts letters, not bytes), the unit would move elsewhere.
    std::string location;
    if (!request->getWholeTextParameter(location, fieldLimit, &keyNewLocation)) return &ParameterErrorCode;
    ZBRef<ZTString> mount = unit->copyMountPoint();
    ZTError result = mount ? VDirectory::relocateStore(mount->cString(), location.c_str()) : &StorageNotDefinedError;
    return result != nullptr ? result : &UpdatedResultCode;
}

void WebPutUnitMountPoint(VMutableData* page, const VDirectory* unit)
{
    ZBRef<ZTString> mount = unit->copyMountPoint();
    bool root = !mount || mount->length() == 0;
    page->deleteHTMLportion('t', root);
    page->substituteStringWithHTMLEscapes(root ? "" : mount->cString(), 'T');
    VBMutableData field;
    page->substituteData(FormHTMLStringField(field, &keyNewLocation, root ? "" : mount->cString(), false, 35,
                                             int(fieldLimit)),
                         'O');
}

VMutableData* WebDirectoryFilePages(VWebSettings* request, VDirectoryFile* unit, char* path)
{
    if (strcasecmp(path, "Settings") == 0) return webSettings(request, unit);
    if (strcasecmp(path, "Schema") == 0) return webSchema(request, unit);
    if (DoesBeginWithRealm(path, "Class")) {
        if (!RemoveURLEscapes(path)) return nullptr;
        return webClass(request, unit, path);
    }
    return nullptr;
}
