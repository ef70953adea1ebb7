// The directory browser, the directory search form and the domain directory search.

// system
#include <climits>
#include <cstring>
#include <deque>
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

// directory
#include "directory/VCentralDirectory.h"
#include "directory/VDirectory.h"
#include "directory/VDirectorySearch.h"

// this folder
#include "web/VDirectorySearchPages.h"
#include "web/VMutableData.h"
#include "web/VWebForms.h"
#include "web/VWebSettings.h"

namespace {

constexpr VHTMLLiteral errorRow{"<TR><TD><FONT COLOR=red><I>^0</I></FONT></TD></TR>\r\n"};
constexpr VHTMLLiteral attributeRow{"<TR><TD>^0</TD><TD>^1</TD></TR>\r\n"};
constexpr VHTMLLiteral childRow{"<TR><TD><A HREF=\"?BaseDN=^0\">^1</A></TD><TD>^2</TD></TR>\r\n"};
constexpr VHTMLLiteral noChildRow{"<TR><TD colspan=0>&nbsp;</TD></TR>\r\n"};
constexpr VHTMLLiteral conditionRow{"<TR><TD>^0^1</TD><TD>^2</TD><TD>^3</TD></TR>\r\n"};

const char* const operationLabels[] = {"Equals", "Starts with", "Contains", "Ends with"};
const VDirectorySearch::opCode operations[] = {VDirectorySearch::searchEqual, VDirectorySearch::searchInitial,
                                               VDirectorySearch::searchAny, VDirectorySearch::searchFinal};
const int searchLimits[] = {10, 30, 50, 100, 300, 500, 1000};
constexpr int maxColumns = 29;

std::string stringParameter(const VWebSettings* request, const char* name, unsigned int size, int n = 0)
{
    std::vector<char> buffer(size + 1, 0);
    if (!request->getStringParameter(buffer.data(), size + 1, name, n)) return {};
    return buffer.data();
}

void putErrorRow(VBMutableData& rows, const char* text)
{
    rows.appendHTML(errorRow);
    rows.substituteStringWithHTMLEscapes(text, '0');
}

// The text form of a value; a string as it is.
std::string valueText(const ZTObject* value)
{
    if (value == nullptr) return {};
    if (auto* text = dynamic_cast<const ZTString*>(value)) return text->cString();
    ZBMutableData out;
    value->dumpAsText(out);
    return std::string(static_cast<const char*>(out.bytes()), out.length());
}

// The parent of a DN: what follows its first unescaped ",".
std::string parentDN(const std::string& dn)
{
    for (std::size_t i = 0; i < dn.size(); i++) {
        if (dn[i] == '\\') i++;
        else if (dn[i] == ',') return dn.substr(i + 1);
    }
    return {};
}

void putRecordTable(VBMutableData* page, const std::string& base)
{
    VBMutableData rows;
    ZTError error = nullptr;
    ZBRef<ZTDictionary> record =
        ZBRef<ZTDictionary>::adopt(VDirectory::readDirectoryRecordByDN(base.c_str(), error, nullptr, nullptr));
    if (!record) {
        putErrorRow(rows, error != nullptr ? error->cString() : "");
    } else {
        for (unsigned int i = 0; i < record->count(); i++) {
            VBMutableData row;
            row.appendHTML(attributeRow);
            row.substituteStringWithHTMLEscapes(record->keyAtIndex(i), '0');
            row.substituteStringWithHTMLEscapes(valueText(record->objectAtIndex(i)).c_str(), '1');
            rows.appendFragment(row);
        }
    }
    page->substituteData(rows, 'V');
}

void putChildrenTable(VBMutableData* page, const std::string& base, std::string filterText, int limit,
                      const char* requesterDN)
{
    VBMutableData rows;
    std::vector<char> trimmed(filterText.begin(), filterText.end());
    trimmed.push_back(0);
    RemoveSurroundingSpacesAndTabs(trimmed.data());
    VDirectorySearchPtr filter;
    if (trimmed[0] != 0) {
        const char* cursor = trimmed.data();
        filter = VDirectorySearchPtr(VDirectorySearch::readFromString(cursor));
        if (!filter || *cursor != 0) {
            putErrorRow(rows, "Filter String syntax error");
            page->substituteData(rows, 'U');
            return;
        }
    }
    ZTError error = nullptr;
    ZBRef<ZTDictionary> found = ZBRef<ZTDictionary>::adopt(VDirectory::findDirectoryRecords(
        base.c_str(), error, filter.get(), true, nullptr, false, unsigned(limit), requesterDN));
    if (!found) {
        putErrorRow(rows, error != nullptr ? error->cString() : "");
    } else if (found->count() == 0) {
        rows.appendHTML(noChildRow);
    } else {
        for (unsigned int i = 0; i < found->count(); i++) {
            const char* relative = found->keyAtIndex(i);
            std::string full = base.empty() ? std::string(relative) : std::string(relative) + "," + base;
            const ZTDictionary* child = found->dictionaryAtIndex(i);
            VBMutableData row;
            row.appendHTML(childRow);
            row.substituteStringWithURLEscapes(full.c_str(), '0');
            row.substituteStringWithHTMLEscapes(relative, '1');
            row.substituteStringWithHTMLEscapes(
                valueText(child != nullptr ? child->objectForKey("objectclass") : nullptr).c_str(), '2');
            rows.appendFragment(row);
        }
        // More children than the limit: the list says it is cut.
        if (error == &VDirectory::RecordLimitExceededError) putErrorRow(rows, error->cString());
    }
    page->substituteData(rows, 'U');
}

// One search column: its display name and the attribute it reads.
struct Column {
    const char* name;
    std::string standard;
};

// The condition rows of the form, renumbered, and their search nodes chained in row order.
struct Conditions {
    VBMutableData rows;
    int count = 0;
    std::deque<std::string> values;  // the nodes point into these
    VDirectorySearch* first = nullptr;
    VDirectorySearch* last = nullptr;
    int nodes = 0;
};

void putConditionRow(Conditions& conditions, const std::vector<const char*>& menuLabels, int column,
                     int operation, const char* value)
{
    char key[24];
    int m = conditions.count++;
    VBMutableData row, field;
    row.appendHTML(conditionRow);
    row.substituteData(CFormHTMLHiddenField(field, "Condition", m), '0');
    row.substituteData(CFormHTMLMenu(field, FormIndexedLetterKey(&key, m, 'c'), nullptr, menuLabels.data(),
                                     int(menuLabels.size()), column),
                       '1');
    row.substituteData(CFormHTMLMenu(field, FormIndexedLetterKey(&key, m, 'o'), nullptr, operationLabels, 4,
                                     operation),
                       '2');
    row.substituteData(CFormHTMLStringField(field, FormIndexedLetterKey(&key, m, 'd'), value, false, 20, 100), '3');
    conditions.rows.appendFragment(row);
}

// The node of a "mail" condition: a stored address, or an account's name, which with the
// domain under the base is the account's address; an address equality tests the name only when
// the address is that of the name here.
VDirectorySearch* mailConditionNode(Conditions& conditions, const char* baseDN, int operation, const std::string& value)
{
    auto* either = new VDirectorySearch(VDirectorySearch::searchOr);
    auto* stored = new VDirectorySearch(operations[operation]);
    stored->setName("mail");
    conditions.values.push_back(value);
    stored->setStringData(conditions.values.back().c_str());
    either->setChild(stored);
    std::string name = value;
    std::size_t at = value.find('@');
    if (operations[operation] == VDirectorySearch::searchEqual && at != std::string::npos) {
        name = value.substr(0, at);
        std::string dn = "uid=" + name + (baseDN != nullptr && *baseDN != 0 ? "," + std::string(baseDN) : "");
        char address[254];
        if (!VCentralDirectory::mailAddressFromDN(dn.c_str(), &address) || strcasecmp(address, value.c_str()) != 0)
            return either;
    }
    auto* account = new VDirectorySearch(operations[operation]);
    account->setName("uid");
    conditions.values.push_back(name);
    account->setStringData(conditions.values.back().c_str());
    stored->setNext(account);
    return either;
}

void addConditionNode(Conditions& conditions, const char* baseDN, const Column& column, int operation,
                      const std::string& value)
{
    VDirectorySearch* node = nullptr;
    if (strcasecmp(column.name, "mail") == 0) {
        node = mailConditionNode(conditions, baseDN, operation, value);
    } else {
        node = new VDirectorySearch(operations[operation]);
        node->setName(column.standard.c_str());
        conditions.values.push_back(value);
        node->setStringData(conditions.values.back().c_str());
    }
    if (conditions.last != nullptr) conditions.last->setNext(node);
    else conditions.first = node;
    conditions.last = node;
    conditions.nodes++;
}

std::string cellText(const ZTDictionary* record, const char* dn, const Column& column, bool& isText)
{
    const ZTObject* value = record != nullptr ? record->objectForKey(column.standard.c_str()) : nullptr;
    isText = value == nullptr || dynamic_cast<const ZTString*>(value) != nullptr;
    // The address the DN gives is the record's uid: shown only where the uid may be read.
    if (value == nullptr && strcasecmp(column.name, "mail") == 0 && record != nullptr &&
        record->objectForKey("uid") != nullptr) {
        char address[254];
        if (VCentralDirectory::mailAddressFromDN(dn, &address)) return address;
        return {};
    }
    return valueText(value);
}

void putResults(VBMutableData* page, const std::vector<Column>& columns, int linkColumn,
                VHTMLLiteral linkTemplate, const char* baseDN, const char* requesterDN, VDirectorySearch* filter,
                int limit)
{
    VBMutableData header;
    header.appendHTML("<TH ALIGN=LEFT>&nbsp;</TH>");
    ZBRef<ZTArray> names = ZBRef<ZTArray>::adopt(new ZTArray(0, ZTObject::plainObject));
    for (const Column& column : columns) {
        header.appendHTML("<TH ALIGN=LEFT>");
        header.appendStringWithHTMLEscapes(column.name);
        header.appendHTML("</TH>");
        names->addCString(column.standard.c_str());
        if (strcasecmp(column.name, "mail") == 0) names->addCString("uid");
    }
    page->substituteData(header, 'u');

    ZTError error = nullptr;
    ZBRef<ZTDictionary> found = ZBRef<ZTDictionary>::adopt(VDirectory::findDirectoryRecords(
        baseDN, error, filter, false, names.get(), false, unsigned(limit), requesterDN));
    VBMutableData rows;
    int shown = 0;
    for (unsigned int i = 0; found && i < found->count(); i++) {
        const char* dn = found->keyAtIndex(i);
        const ZTDictionary* record = found->dictionaryAtIndex(i);
        // A record the requester may read nothing of is not shown at all.
        if (record == nullptr || record->count() == 0) continue;
        rows.appendHTML("<TR><TD>&nbsp;</TD>");
        for (int c = 0; c < int(columns.size()); c++) {
            bool isText = false;
            std::string text = cellText(record, dn, columns[c], isText);
            rows.appendHTML("<TD>");
            if (c == linkColumn && !linkTemplate.isNull()) {
                if (isText && !text.empty()) {
                    VBMutableData link;
                    link.appendHTML(linkTemplate);
                    link.substituteStringWithURLEscapes(text.c_str(), '1');
                    link.substituteStringWithHTMLEscapes(text.c_str(), '0');
                    rows.appendFragment(link);
                }
            } else {
                rows.appendStringWithHTMLEscapes(text.c_str());
            }
            rows.appendHTML("</TD>");
        }
        rows.appendHTML("</TR>\r\n");
        shown++;
    }
    page->substituteData(rows, 'U');
    page->substituteNumber(shown, 'x');
    // Shown too when the limit cut the results, so that the reader knows more records match.
    page->substituteHTMLResultCode(found && error != &VDirectory::RecordLimitExceededError ? nullptr : error);
}

}  // namespace

void webBrowse(VWebSettings* request, VBMutableData* page, const char* requesterDN)
{
    std::string base = stringParameter(request, "BaseDN", 199);
    ZTError removed = nullptr;
    if (request->hasParameter(&keyRemove)) {
        ZTError error = VDirectory::deleteDirectoryRecordByDN(base.c_str(), nullptr);
        removed = error != nullptr ? error : &DeletedResultCode;
    }
    if (request->hasParameter("Up")) base = parentDN(base);
    page->substituteHTMLResultCode(removed);

    std::string filterText = stringParameter(request, keyFilter.cString(), 199);
    int limit = 500;
    (void)request->getNumericParameter(&limit, 10, 10000, &keyLimit);

    page->substituteStringWithHTMLEscapes(base.c_str(), 'N');
    page->substituteStringWithURLEscapes(base.c_str(), 'n');
    VBMutableData field;
    page->substituteData(FormHTMLLimitMenu(field, &keyLimit, limit), 'I');
    page->substituteStringWithHTMLEscapes(filterText.c_str(), 'F');
    putRecordTable(page, base);
    putChildrenTable(page, base, filterText, limit, requesterDN);
}

bool WebDirectorySearch(VWebSettings* request, VBMutableData* page, const char* baseDN, const char* requesterDN,
                        const ZBArray* attributes, const char* linkAttribute, VHTMLLiteral linkTemplate)
{
    if (attributes == nullptr || attributes->count() == 0) return false;
    std::vector<Column> columns;
    int linkColumn = -1;
    for (int i = 0; i < attributes->count() && int(columns.size()) < maxColumns; i++) {
        const char* name = attributes->cStringAtIndex(i);
        if (name == nullptr) continue;
        if (linkAttribute != nullptr && linkColumn < 0 && strcasecmp(name, linkAttribute) == 0)
            linkColumn = int(columns.size());
        columns.push_back({name, VDirectory::attributeNicknameToStandardName(name)});
    }
    if (columns.size() < 2) return false;
    int columnCount = int(columns.size());
    std::vector<const char*> menuLabels;
    for (const Column& column : columns) menuLabels.push_back(column.name);
    menuLabels.push_back("*none*");

    bool ored = false;
    (void)request->getBooleanParameter(&ored, "ORed");
    int limit = 50;
    (void)request->getNumericParameter(&limit, 1, 1000, &keyLimit);

    Conditions conditions;
    int k = 0;
    for (int r = 0; request->getNumericParameter(&k, 0, INT_MAX, "Condition", r); r++) {
        char key[24];
        int column = 0, operation = 0;
        char value[100];
        if (!request->getNumericParameter(&column, 0, columnCount - 1, FormIndexedLetterKey(&key, k, 'c'))) continue;
        if (!request->getNumericParameter(&operation, 0, 3, FormIndexedLetterKey(&key, k, 'o'))) continue;
        if (!request->getStringParameter(value, sizeof value, FormIndexedLetterKey(&key, k, 'd'))) continue;
        putConditionRow(conditions, menuLabels, column, operation, value);
        addConditionNode(conditions, baseDN, columns[column], operation, value);
    }
    VDirectorySearchPtr filter;
    if (conditions.nodes >= 2) {
        filter = VDirectorySearchPtr(new VDirectorySearch(ored ? VDirectorySearch::searchOr : VDirectorySearch::searchAnd));
        filter->setChild(conditions.first);
    } else {
        filter = VDirectorySearchPtr(conditions.first);
    }
    if (conditions.count == 0 || request->hasParameter("More")) putConditionRow(conditions, menuLabels, 0, 2, "");
    page->substituteData(conditions.rows, 'V');

    page->deleteHTMLportion('g', conditions.count < 2);
    VBMutableData field;
    page->substituteData(CFormHTMLRadioButton(field, "ORed", 0, !ored), 'o');
    page->substituteData(CFormHTMLRadioButton(field, "ORed", 1, ored), 'O');
    page->substituteData(CFormHTMLMenu(field, keyLimit.cString(), searchLimits, nullptr, 7, limit), 'I');

    if (!request->hasParameter("Search")) {
        page->deleteHTMLportion('G', true);
        page->substituteHTMLResultCode(nullptr);
        return true;
    }
    page->deleteHTMLportion('G', false);
    putResults(page, columns, linkColumn, linkTemplate, baseDN, requesterDN, filter.get(), limit);
    return true;
}

bool webDomainDirectory(const char* domain, const char* objectName, const ZBArray* attributes,
                        VWebSettings* request, VBMutableData* page, const char* linkAttribute,
                        VHTMLLiteral linkTemplate)
{
    ZBRef<ZTArray> standard;
    if (attributes == nullptr) {
        standard = ZBRef<ZTArray>::adopt(new ZTArray(0, ZTObject::plainObject));
        standard->addCString("cn");
        standard->addCString("mail");
        attributes = standard.get();
    }
    ZBMutableData base;
    VCentralDirectory::formDomainDN(base, domain);
    std::string requester = VDirectory::tAnyone.cString();
    if (objectName != nullptr) {
        char* dn = VCentralDirectory::domainObjectDNString(domain, objectName);
        if (dn == nullptr) return false;
        requester = dn;
        ZTFreeMem(&dn);
    }
    return WebDirectorySearch(request, page, static_cast<const char*>(base.bytes()), requester.c_str(),
                              attributes, linkAttribute, linkTemplate);
}
