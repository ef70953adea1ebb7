// The Directory realm's dispatcher and its service pages: the unit list with creation, a unit's
// removal, the access-right list and one element's page.

// system
#include <climits>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

// foundation
#include "foundation/ZBRef.h"
#include "foundation/ZTAlloc.h"
#include "foundation/ZTArray.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTString.h"

// mailformats
#include "mailformats/TabbedFields.h"
#include "mailformats/Utils.h"

// kernel
#include "kernel/VSettings.h"

// directory
#include "directory/VDirectory.h"
#include "directory/VDirectoryDN.h"
#include "directory/VDirectoryFile.h"
#include "directory/VDirectoryLDAP.h"

// web
#include "web/VDirectorySearchPages.h"
#include "web/VHTTPAdminInput.h"
#include "web/VMutableData.h"
#include "web/VWebForms.h"
#include "web/VWebSettings.h"

// this folder
#include "webadmin/VDirectoryPages.h"

constinit const ZTConstantString keyRelocate{"Relocate"};
constinit const ZTConstantString keyNewLocation{"NewLocation"};

namespace {

constinit const ZTConstantString keyCreateRemote{"CreateRemote"};

// A GET sees the unit list's filter and the browser's place, filter and limit; everything
// else is a form.
const char* const directoryView[] = {"Filter", "BaseDN", "Up", "Limit", nullptr};

// The base DN stands URL-escaped in the link ("*" for the root), HTML-escaped as text.
constexpr VHTMLLiteral storageRow{"<TR><TD><A HREF=\"^0/Settings.html\">^1</A></TD><TD>^2</TD></TR>\r\n"};

// Positions of an access-right element's items.
enum { itemName, itemTarget, itemSubject, itemDecision, itemEntryRights };

std::string plainParameter(const VWebSettings* request, const char* name, unsigned int size, int n = 0)
{
    std::vector<char> buffer(size + 1, 0);
    if (!request->getStringParameter(buffer.data(), size + 1, name, n)) return {};
    return buffer.data();
}

bool containsNoCase(const char* text, const char* part)
{
    return part[0] == 0 || (text != nullptr && strcasestr(text, part) != nullptr);
}

const char* itemText(const ZTArray* element, int item)
{
    const char* text = element != nullptr ? element->cStringAtIndex(item) : nullptr;
    return text != nullptr ? text : "";
}

// The texts of an element's list joined by ",".
std::string joinedList(const ZTArray* element, int item)
{
    std::string out;
    const ZTArray* list = element != nullptr ? element->arrayAtIndex(item) : nullptr;
    for (int i = 0; list != nullptr && i < list->count(); i++) {
        const char* text = list->cStringAtIndex(i);
        if (text == nullptr) continue;
        if (!out.empty()) out += ",";
        out += text;
    }
    return out;
}

// A list from a comma-separated field: pieces trimmed, empty ones dropped. +1.
ZTArray* listFromField(const VWebSettings* request, const char* name)
{
    ZTArray* list = new ZTArray(0, ZTObject::plainObject);
    ZTTempBuffer text(request->getLongParameter(name));
    if (text.isEmpty()) return list;
    for (char* piece = *text; piece != nullptr;) {
        char* comma = std::strchr(piece, ',');
        if (comma != nullptr) *comma = 0;
        RemoveSurroundingSpacesAndTabs(piece);
        if (piece[0] != 0) list->addCString(piece);
        piece = comma != nullptr ? comma + 1 : nullptr;
    }
    return list;
}

VMutableData* loadDirectoryTemplate(const char* name)
{
    return LoadWebAdminFile(name, &HTMLSuffix, &DirectoryWebFolder, nullptr);
}

// The unit list, with the creation of a unit.
VMutableData* webStorageList(VWebSettings* request)
{
    std::string filter = plainParameter(request, "Filter", 50);
    // Cut (a browser counts letters, not bytes), the unit would be another or sit elsewhere.
    std::string newName, newLocation;
    bool whole = request->getWholeTextParameter(newName, 50, &keyNewName);
    whole = request->getWholeTextParameter(newLocation, 200, &keyNewLocation) && whole;
    ZTError result = nullptr;
    bool local = request->hasParameter(&keyCreate);
    if ((local || request->hasParameter(&keyCreateRemote)) && !newName.empty()) {
        ZTError error =
            whole ? VDirectory::addStore(newName.c_str(), newLocation.c_str(), !local) : &ParameterErrorCode;
        result = error != nullptr ? error : &CreatedResultCode;
    }

    ZBRef<VMutableData> shown = ZBRef<VMutableData>::adopt(loadDirectoryTemplate("Storage"));
    if (!shown) return nullptr;
    VBMutableData field;
    shown->substituteData(FormHTMLStringField(field, &keyFilter, filter.c_str(), false, 30, 50), 'F');
    shown->substituteData(FormHTMLStringField(field, &keyNewName, newName.c_str(), false, 25, 50), 'N');
    shown->substituteData(FormHTMLStringField(field, &keyNewLocation, newLocation.c_str(), false, 35, 200),
                          'O');

    ZBRef<VSettings> storage = ZBRef<VSettings>::adopt(VDirectory::readStorageTable());
    unsigned int total = storage ? storage->count() : 0;
    int shownRows = 0;
    VBMutableData rows;
    for (unsigned int i = 0; i < total; i++) {
        const char* base = storage->keyAtIndex(i);
        const char* unit = storage->cStringAtIndex(i);
        if (base == nullptr || unit == nullptr) continue;
        if (!containsNoCase(base, filter.c_str()) && !containsNoCase(unit, filter.c_str())) continue;
        VBMutableData row;
        row.appendHTML(storageRow);
        row.substituteStringWithURLEscapes(base[0] != 0 ? base : "*", '0');
        row.substituteStringWithHTMLEscapes(base[0] != 0 ? base : "<root>", '1');
        row.substituteStringWithHTMLEscapes(unit, '2');
        rows.appendFragment(row);
        shownRows++;
    }
    if (shownRows == 0) shown->substituteString(tEmptyHTMLRow, 'U');
    else shown->substituteData(rows, 'U');
    shown->substituteNumber(shownRows, 'C');
    shown->substituteNumber(int(total), 'T');
    shown->substituteHTMLResultCode(result);
    return shown.pass();
}

// A unit's removal: done only by its own form's POST, else the confirmation page.
VMutableData* webRemoveUnit(VWebSettings* request, const char* unitName)
{
    ZTError result = nullptr;
    if (request->hasParameter(&keyRemove)) {
        result = VDirectory::deleteStore(unitName);
        if (result == nullptr)
            return FormHTMLJumpPage("Unit ^N removed", "../^P.html", unitName, nullptr, "Storage", 0);
    }
    VMutableData* shown = loadDirectoryTemplate("RemoveUnit");
    if (shown == nullptr) return nullptr;
    shown->substituteStringWithHTMLEscapes(unitName[0] != 0 ? unitName : "<root>", 'N');
    shown->substituteHTMLResultCode(result);
    return shown;
}

// The list as posted: one element per row that still has a name and a target or subject, the
// elements kept beyond their first four items, and at most one row moved up or down. A field
// longer than it keeps refuses the whole list.
ZTError updateAccessRights(const VWebSettings* request, const ZTArray* current)
{
    ZBRef<ZTArray> next = ZBRef<ZTArray>::adopt(new ZTArray(0, ZTObject::plainObject));
    int swap = -1;
    int position = 0;
    for (int k = 0; request->getNumericParameter(&position, 0, INT_MAX, "Elem", k); k++) {
        const ZTArray* old = current != nullptr ? current->arrayAtIndex(position) : nullptr;
        ZBRef<ZTArray> element = ZBRef<ZTArray>::adopt(
            old != nullptr ? new ZTArray(*old, ZTObject::plainObject) : new ZTArray(0, ZTObject::plainObject));
        char key[24];
        if (swap < 0) {
            if (request->hasParameter(FormIndexedLetterKey(&key, position, 'D'))) swap = next->count();
            else if (position > 0 && request->hasParameter(FormIndexedLetterKey(&key, position, 'U')))
                swap = next->count() - 1;
        }
        // Cut, a name or DN would name another one.
        std::string name, target, subject;
        if (!request->getWholeTextParameter(name, 50, FormIndexedLetterKey(&key, position, 'N'), false) ||
            !request->getWholeTextParameter(target, 200, FormIndexedLetterKey(&key, position, 'T'), false) ||
            !request->getWholeTextParameter(subject, 200, FormIndexedLetterKey(&key, position, 'B'), false))
            return &ParameterErrorCode;
        bool allow = false;
        (void)request->getBooleanParameter(&allow, FormIndexedLetterKey(&key, position, 'R'));
        if (name.empty() || (target.empty() && subject.empty())) continue;
        // An allowing decision already stored keeps its text: an untouched row stays as it was.
        const char* granted = old != nullptr && IsGranted(old) ? itemText(old, itemDecision) : "";
        const char* items[] = {name.c_str(), target.c_str(), subject.c_str(), allow ? granted : "Deny"};
        for (int item = itemName; item <= itemDecision; item++) {
            if (item < element->count()) element->setCStringForIndex(items[item], item);
            else element->addCString(items[item]);
        }
        next->addObject(element.get());
    }
    if (swap >= 0 && swap + 1 < next->count()) {
        ZBRef<ZTObject> first(next->objectAtIndex(swap));
        next->setObjectForIndex(next->objectAtIndex(swap + 1), swap);
        next->setObjectForIndex(first.get(), swap + 1);
    }
    ZT_TRY(VDirectory::setAccessRights(next.get()));
    return &UpdatedResultCode;
}

void putAccessRow(VBMutableData& rows, const ZTArray* element, int position, int count)
{
    char key[24];
    VBMutableData field;
    rows.appendHTML("<TR VALIGN=TOP><TD>");
    rows.appendFragment(CFormHTMLHiddenField(field, "Elem", position));
    if (element != nullptr && position > 0)
        rows.appendFragment(CFormHTMLPushButton(field, FormIndexedLetterKey(&key, position, 'U'), " Up "));
    rows.appendHTML("</TD><TD>");
    rows.appendFragment(CFormHTMLStringField(field, FormIndexedLetterKey(&key, position, 'N'),
                                             itemText(element, itemName), false, 10, 255));
    rows.appendHTML("</TD><TD>");
    rows.appendFragment(CFormHTMLStringField(field, FormIndexedLetterKey(&key, position, 'T'),
                                             itemText(element, itemTarget), false, 15, 255));
    rows.appendHTML("</TD><TD>");
    rows.appendFragment(CFormHTMLStringField(field, FormIndexedLetterKey(&key, position, 'B'),
                                             itemText(element, itemSubject), false, 15, 255));
    rows.appendHTML("</TD><TD>");
    static const char* const decisions[] = {"prohibit", "allow"};
    bool allows = element == nullptr || IsGranted(element);
    rows.appendFragment(CFormHTMLMenu(field, FormIndexedLetterKey(&key, position, 'R'), nullptr, decisions, 2,
                                      allows ? 1 : 0));
    rows.appendHTML("</TD><TD>");
    if (element != nullptr) {
        // The name is a path component of the link: escaped there, unlike plain text.
        VBMutableData link;
        link.appendHTML("<A HREF=\"AccessElem/^0.html\">specifications</A>");
        link.substituteStringWithURLEscapes(itemText(element, itemName), '0');
        rows.appendFragment(link);
    }
    rows.appendHTML("</TD><TD>");
    if (element != nullptr && position + 1 < count)
        rows.appendFragment(CFormHTMLPushButton(field, FormIndexedLetterKey(&key, position, 'D'), "Down"));
    rows.appendHTML("</TD></TR>\r\n");
}

// The access-right list: one row per element and an empty one for a new element.
VMutableData* webAccessRights(VWebSettings* request, VMutableData* page)
{
    ZTError result = nullptr;
    if (request->hasParameter("Elem")) {
        ZBRef<ZTArray> current = VDirectory::readAccessRights();
        result = updateAccessRights(request, current.get());
    }
    ZBRef<ZTArray> list = VDirectory::readAccessRights();
    int count = list ? list->count() : 0;
    VBMutableData rows;
    for (int position = 0; position <= count; position++)
        putAccessRow(rows, position < count ? list->arrayAtIndex(position) : nullptr, position, count);
    page->substituteData(rows, 'U');
    page->substituteHTMLResultCode(result);
    return page;
}

// The last element of that name (no case), or -1.
int findElement(const ZTArray* list, const char* name)
{
    for (int i = list != nullptr ? list->count() - 1 : -1; i >= 0; i--)
        if (strcasecmp(itemText(list->arrayAtIndex(i), itemName), name) == 0) return i;
    return -1;
}

// One element's entry rights and attribute lists.
VMutableData* webAccessElem(VWebSettings* request, const char* name, VMutableData* page)
{
    ZBRef<ZTArray> list = VDirectory::readAccessRights();
    int position = findElement(list.get(), name);
    // An unknown element has no page (its template would show its markers).
    if (position < 0) return nullptr;
    ZTError result = nullptr;
    if (request->hasParameter(&keyUpdate)) {
        const ZTArray* old = list->arrayAtIndex(position);
        ZBRef<ZTArray> element = ZBRef<ZTArray>::adopt(new ZTArray(0, ZTObject::plainObject));
        for (int item = itemName; item <= itemDecision; item++) element->addCString(itemText(old, item));
        ZBRef<ZTArray> entryRights = ZBRef<ZTArray>::adopt(new ZTArray(0, ZTObject::plainObject));
        if (request->hasParameter("delete")) entryRights->addCString("delete");
        if (request->hasParameter("create")) entryRights->addCString("create");
        element->addObject(entryRights.get());
        for (const char* field : {"Readable", "Searchable", "Modifiable"}) {
            ZBRef<ZTArray> names = ZBRef<ZTArray>::adopt(listFromField(request, field));
            element->addObject(names.get());
        }
        ZBRef<ZTArray> copy = ZBRef<ZTArray>::adopt(new ZTArray(*list, ZTObject::plainObject));
        copy->setObjectForIndex(element.get(), position);
        result = VDirectory::setAccessRights(copy.get());
        if (result == nullptr) result = &UpdatedResultCode;
        list = VDirectory::readAccessRights();
        if (!list || position >= list->count()) return nullptr;
    }
    const ZTArray* element = list->arrayAtIndex(position);
    page->substituteStringWithHTMLEscapes(name, 'N');
    page->substituteStringWithHTMLEscapes(itemText(element, itemTarget), 'T');
    page->substituteStringWithHTMLEscapes(itemText(element, itemSubject), 'B');
    page->substituteString(IsGranted(element) ? VHTMLLiteral("allow") : VHTMLLiteral("prohibit"), 'Y');
    VBMutableData field;
    page->substituteData(CFormHTMLCheckBox(field, "delete", HasEntryLevel(element, "delete")), 'D');
    page->substituteData(CFormHTMLCheckBox(field, "create", HasEntryLevel(element, "create")), 'C');
    page->substituteStringWithHTMLEscapes(joinedList(element, VDirectory::readableList).c_str(), 'R');
    page->substituteStringWithHTMLEscapes(joinedList(element, VDirectory::searchableList).c_str(), 'S');
    page->substituteStringWithHTMLEscapes(joinedList(element, VDirectory::modifiableList).c_str(), 'F');
    page->substituteHTMLResultCode(result);
    return page;
}

// A unit's own pages, the unit found by the base DN it is mounted at ("*...": the root).
VMutableData* unitPages(VWebSettings* request, char* path)
{
    char* slash = std::strchr(path, '/');
    *slash = 0;
    char* rest = slash + 1;
    if (!RemoveURLEscapes(path)) return nullptr;
    VNormalDN base(path[0] == '*' ? "" : path);
    ZBRef<ZTDictionary> units = ZBRef<ZTDictionary>::adopt(VDirectory::readAllUnits());
    ZBRef<VDirectory> unit(units ? static_cast<VDirectory*>(units->objectForKey(base.cString())) : nullptr);
    units = nullptr;
    if (!unit) return nullptr;
    if (auto* file = dynamic_cast<VDirectoryFile*>(unit.get())) return WebDirectoryFilePages(request, file, rest);
    if (auto* ldap = dynamic_cast<VDirectoryLDAP*>(unit.get())) return WebDirectoryLDAPPages(request, ldap, rest);
    return unit->webProcessor(request, rest);
}

VMutableData* directoryPages(VWebSettings* request, char* path)
{
    return VDirectoryPages::webMasterProcessor(request, path);
}

const VHTTPAdminInput::DirectoryHooks hooks = {directoryPages, directoryView};

}  // namespace

void VDirectoryPages::init()
{
    VHTTPAdminInput::setDirectoryHooks(&hooks);
    InstallDomainsDirectoryPage(true);
}

void VDirectoryPages::retire()
{
    InstallDomainsDirectoryPage(false);
    VHTTPAdminInput::setDirectoryHooks(nullptr);
}

VMutableData* VDirectoryPages::webMasterProcessor(VWebSettings* request, char* path)
{
    if (DoesBeginWithRealm(path, "RemoveUnit")) {
        if (!RemoveURLEscapes(path)) return nullptr;
        return webRemoveUnit(request, path);
    }
    if (DoesBeginWithRealm(path, "AccessElem")) {
        if (!RemoveURLEscapes(path)) return nullptr;
        ZBRef<VMutableData> page = ZBRef<VMutableData>::adopt(loadDirectoryTemplate("AccessElem"));
        if (!page || webAccessElem(request, path, page.get()) == nullptr) return nullptr;
        return page.pass();
    }
    if (std::strchr(path, '/') == nullptr) {
        if (path[0] == 0 || strcasecmp(path, "Storage") == 0)
            return webStorageList(request);
        if (strcasecmp(path, "Browser") == 0) {
            ZBRef<VMutableData> page = ZBRef<VMutableData>::adopt(loadDirectoryTemplate("Browser"));
            if (!page) return nullptr;
            // The realm holds the Directory right: the browser runs with administrator rights.
            webBrowse(request, page.get(), nullptr);
            return page.pass();
        }
        if (strcasecmp(path, "AccessRights") == 0) {
            ZBRef<VMutableData> page = ZBRef<VMutableData>::adopt(loadDirectoryTemplate("AccessRights"));
            if (!page) return nullptr;
            (void)webAccessRights(request, page.get());
            return page.pass();
        }
        return nullptr;
    }
    return unitPages(request, path);
}
