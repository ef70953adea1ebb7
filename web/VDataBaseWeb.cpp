// The data base search form and its result table.

// system
#include <climits>
#include <cstring>
#include <memory>
#include <vector>

// foundation
#include "foundation/ZTAlloc.h"
#include "foundation/ZTArray.h"
#include "foundation/ZTString.h"
#include "foundation/ZTStringConv.h"

// mailformats
#include "mailformats/UTF8Converter.h"

// directory
#include "directory/VDataBase.h"
#include "directory/VDataSearch.h"

// this folder
#include "web/VDataBaseWeb.h"
#include "web/VWebForms.h"
#include "web/VWebSettings.h"

namespace {

// Draws a data base's search form and, when the request holds "Search", the table of records
// found. The condition rows of the request become search nodes, which serve twice: they redraw the
// rows of the form, and alone or joined by AND or OR they select the records. Field menus, table
// columns and the link column all index one list of shown fields, so that list is built first. The
// page is filled by replacing its markers, and a marker that is needed again is put back by the
// text that replaces it.
constexpr int maxDisplayed = 29;
const char* const comparisonLabels[] = {"Equals", "Starts with", "Contains", "Ends with"};
// In the order of the labels and of comparisonOf: the submitted number, 0 to 3, indexes both
// arrays.
const VDataSearch::opCode comparisonCodes[] = {VDataSearch::opEqual, VDataSearch::opStartsWith,
                                               VDataSearch::opContains, VDataSearch::opEndsWith};
const int limitValues[] = {10, 30, 50, 100, 300, 500, 1000};

int comparisonOf(VDataSearch::opCode code)
{
    switch (code) {
    case VDataSearch::opEqual: return 0;
    case VDataSearch::opStartsWith: return 1;
    case VDataSearch::opContains: return 2;
    case VDataSearch::opEndsWith: return 3;
    // Tells the caller that the form has no menu entry for this code.
    default: return -1;
    }
}

// The base's shared hold for one scan.
class SharedHold {
public:
    explicit SharedHold(VDataBase* base) : base(base) { base->Slock(); }
    ~SharedHold() { base->Sunlock(); }
    SharedHold(const SharedHold&) = delete;
    SharedHold& operator=(const SharedHold&) = delete;

private:
    VDataBase* base;
};

// A missing or null value adds nothing, which leaves an empty cell. Strings give their own bytes
// and other objects their text dump; either way the result is escaped for its place, as part of a
// URL or as page text.
void appendValue(VBMutableData& out, const ZTObject* value, bool url)
{
    if (value == nullptr || value == VDataBase::NullObject) return;
    ZBMutableData text;
    if (ZTString::inClass(value)) {
        const ZTString* string = static_cast<const ZTString*>(value);
        text.appendBytes(string->cString(), string->length());
    } else {
        value->dumpAsText(text);
    }
    if (url) out.appendStringWithURLEscapes(text.bytes(), text.length());
    else out.appendStringWithHTMLEscapes(text.bytes(), text.length());
}

// The link template with each "^0" the value; inside a tag the value stands in an attribute.
void appendLinkCell(VBMutableData& out, const char* linkTemplate, const ZTObject* value)
{
    // The last angle bracket seen decides the escaping. In a template with one ^0 in an HREF and
    // another as the link's text, the first is URL-escaped and the second HTML-escaped.
    bool inTag = false;
    for (const char* p = linkTemplate; *p != 0; p++) {
        if (p[0] == '^' && p[1] == '0') {
            appendValue(out, value, inTag);
            p++;
            continue;
        }
        if (*p == '<') inTag = true;
        else if (*p == '>') inTag = false;
        // The template is itself HTML, so its characters go out as they are; only the inserted
        // values are escaped.
        out.unescaped().appendSymbol(*p);
    }
}

}  // namespace

void VDataBaseWeb::webSearch(VDataBase* base, const VWebSettings* request, VMutableData* page,
                             const char* linkField, const char* linkTemplate)
{
    ZBAutoreleasePool pool;
    const ZTArray* all = base != nullptr ? base->getAllFields() : nullptr;
    if (all == nullptr || all->count() == 0 || request == nullptr || page == nullptr) return;
    ZBRef<ZTArray> shown = ZBRef<ZTArray>::adopt(new ZTArray(maxDisplayed, ZTObject::plainObject));
    int linkColumn = -1;
    for (int i = 0; i < all->count() && shown->count() < maxDisplayed; i++) {
        const char* name = all->cStringAtIndex(i);
        // Fields whose names start with '#' are left out of both the menus and the table.
        if (name == nullptr || name[0] == '#') continue;
        // The count before addObject is the index this field is about to get, so the order of
        // these two steps matters. The first match is kept.
        if (linkField != nullptr && linkColumn < 0 && ZTEqualStringsNoCase(name, linkField))
            linkColumn = shown->count();
        shown->addObject(all->objectAtIndex(i));
    }
    const int fieldCount = shown->count();
    // With fewer than two fields to show, the method returns before it has changed the page.
    if (fieldCount < 2) return;

    bool ored = false;
    (void)request->getBooleanParameter(&ored, "ORed");
    int limit = 50;
    (void)request->getNumericParameter(&limit, 1, 1000, &keyLimit);
    std::vector<std::unique_ptr<VDataSearch>> conditions;
    int row = 0;
    // Each "Condition" value is a row number that forms the keys of the row's field, comparison
    // and text. A row for which one of these cannot be read in its range is skipped, and the loop
    // goes on with the next.
    for (int k = 0; request->getNumericParameter(&row, 0, INT_MAX, "Condition", k); k++) {
        char key[24];
        int field = 0, comparison = 0;
        char value[100];
        if (!request->getNumericParameter(&field, 0, fieldCount - 1, FormIndexedLetterKey(&key, row, 'c')) ||
            !request->getNumericParameter(&comparison, 0, 3, FormIndexedLetterKey(&key, row, 'o')) ||
            !request->getStringParameter(value, sizeof value, FormIndexedLetterKey(&key, row, 'd')))
            continue;
        // The text is cut to the bytes kept: the character typed last may have lost its tail.
        DropCutUTF8CharacterIfFull(value, sizeof value);
        auto node = std::make_unique<VDataSearchWithString>(comparisonCodes[comparison], ZTCopyCString(value));
        node->setFieldName(shown->stringAtIndex(field));
        conditions.push_back(std::move(node));
    }
    // Adds a row for the user to fill in. It also ensures at least one condition, which the tree
    // built below relies on.
    if (conditions.empty() || request->hasParameter("More")) {
        auto node = std::make_unique<VDataSearchWithString>(VDataSearch::opContains, ZTCopyCString(""));
        node->setFieldName(all->stringAtIndex(0));
        conditions.push_back(std::move(node));
    }

    // The rows are drawn from the list before the tree takes the nodes over.
    std::vector<VDataSearch*> list;
    // These plain pointers own nothing. Ownership passes to the tree below while the form's rows
    // are still drawn through them, so the tree must stay alive until that loop is done.
    for (auto& node : conditions) list.push_back(node.get());
    std::unique_ptr<VDataSearch> tree;
    if (list.size() == 1) {
        tree = std::move(conditions[0]);
        page->deleteHTMLportion('g', true);
    } else {
        // Several conditions become children of one OR or AND node, and only in this case are the
        // two radio buttons filled in.
        tree = std::make_unique<VDataSearch>(ored ? VDataSearch::opOr : VDataSearch::opAnd);
        for (auto& node : conditions) tree->addChild(node.release());
        page->deleteHTMLportion('g', false);
        VBMutableData radio;
        page->substituteData(CFormHTMLRadioButton(radio, "ORed", 0, !ored), 'o');
        page->substituteData(CFormHTMLRadioButton(radio, "ORed", 1, ored), 'O');
    }
    VBMutableData field;
    page->substituteData(FormHTMLMenu(field, &keyLimit, limitValues, nullptr, 7, limit), 'I');

    std::vector<const char*> fieldLabels;
    for (int i = 0; i < fieldCount; i++) fieldLabels.push_back(shown->cStringAtIndex(i));
    // This label gets index fieldCount, which is selected when a node's field is not among those
    // shown. Reading accepts indexes up to fieldCount - 1, so a row submitted with it is skipped.
    fieldLabels.push_back("*Unknown*");
    int shownRows = 0;
    for (VDataSearch* node : list) {
        int comparison = comparisonOf(node->code);
        const char* text = static_cast<const char*>(node->operand);
        // The length comparison finds a NUL inside the operand: the text field could show only the
        // part before it, so the row is reported as unknown instead.
        if (comparison < 0 || node->fieldName == nullptr || text == nullptr ||
            std::strlen(text) != node->operandLength) {
            // The ^V at the end puts the marker back, so that the next row has a place to go.
            page->substituteString("<TR><TD colspan=3>Unknown Condition</TD></TR>\r\n^V", 'V');
            continue;
        }
        int selected = fieldCount;
        for (int i = 0; i < fieldCount; i++)
            if (shown->stringAtIndex(i)->isEqualToStringNoCase(node->fieldName.get())) selected = i;
        char key[24];
        VBMutableData line;
        line.appendHTML("<TR><TD>^0^1</TD><TD>^2</TD><TD>^3</TD></TR>\r\n^V");
        // Rows are numbered afresh by what is drawn: if the request held rows 0 and 2, the new
        // form has 0 and 1. The hidden number and the three keys must use the same shownRows.
        line.substituteData(CFormHTMLHiddenField(field, "Condition", shownRows), '0');
        line.substituteData(CFormHTMLMenu(field, FormIndexedLetterKey(&key, shownRows, 'c'), nullptr,
                                          fieldLabels.data(), fieldCount + 1, selected),
                            '1');
        line.substituteData(CFormHTMLMenu(field, FormIndexedLetterKey(&key, shownRows, 'o'), nullptr,
                                          comparisonLabels, 4, comparison),
                            '2');
        line.substituteData(CFormHTMLStringField(field, FormIndexedLetterKey(&key, shownRows, 'd'), text,
                                                 false, 20, 100),
                            '3');
        page->substituteData(line, 'V');
        shownRows++;
    }
    // Takes out the marker that the last row left behind.
    page->substituteString(nullptr, 'V');

    // Without "Search" only the form is wanted, and the method ends before the base is locked or
    // scanned.
    if (!request->hasParameter("Search")) {
        page->deleteHTMLportion('G', true);
        page->substituteHTMLResultCode(nullptr);
        return;
    }
    page->deleteHTMLportion('G', false);
    VBMutableData heads;
    for (int i = 0; i < fieldCount; i++) {
        heads.appendHTML("<TH ALIGN=LEFT>");
        heads.appendStringWithHTMLEscapes(shown->cStringAtIndex(i));
        heads.appendHTML("</TH>");
    }
    page->substituteData(heads, 'u');

    ZTError error = nullptr;
    VBMutableData rows;
    int count = 0;
    {
        // Declared before the scanner so that it is destroyed after it: the scanner goes away
        // while the base is still held. The inner block ends the hold before the page is
        // completed.
        SharedHold hold(base);
        std::unique_ptr<VDataBaseScanner> scanner(base->startScan(tree.get(), shown.get(), error));
        while (scanner != nullptr && error == nullptr) {
            ZBRef<ZTArray> record = ZBRef<ZTArray>::adopt(scanner->getNextRecord(shown.get(), error));
            if (!record) break;
            // Tested after fetching, because only one more record proves that the result was cut.
            // With a limit of 50, the 51st record is fetched but not drawn, and "^x+" keeps the
            // marker for the count set after the loop, giving "50+".
            if (count == limit) {
                page->substituteString("^x+", 'x');
                break;
            }
            rows.appendHTML("<TR>");
            for (int i = 0; i < fieldCount; i++) {
                rows.appendHTML("<TD>");
                if (i == linkColumn && linkTemplate != nullptr)
                    appendLinkCell(rows, linkTemplate, record->objectAtIndex(i));
                else
                    appendValue(rows, record->objectAtIndex(i), false);
                rows.appendHTML("</TD>");
            }
            rows.appendHTML("</TR>\r\n");
            count++;
        }
    }
    page->substituteNumber(count, 'x');
    page->substituteData(rows, 'U');
    // When the scan fails midway, the rows collected so far and their count are still shown,
    // together with the error.
    page->substituteHTMLResultCode(error);
}
