// The form writers, the fixed menus and the shared keys.

// system
#include <cstdio>
#include <cstring>
#include <string_view>

// foundation
#include "foundation/ZTArray.h"
#include "foundation/ZTStringConv.h"

// mailformats
#include "mailformats/UTF8Converter.h"

// this folder
#include "web/VWebForms.h"

// Writes form controls as HTML into a buffer of the caller, and converts texts between the charset
// of a page and UTF-8. The public writers empty the buffer first and return it, so a second call
// on the same buffer replaces the first control. Those that take a ZTString key pass its text on
// to the variants that take a plain name. Menus over number tables and word lists meet in menu,
// which decides what is selected. On the way back, PostedAsUTF8 undoes what a browser does to
// characters the page's charset lacks. The tables are constant, so the functions share no changing
// state.
constinit const ZTConstantString keyUpdate{"Update"};
constinit const ZTConstantString keyCreate{"Create"};
constinit const ZTConstantString keyNewName{"NewName"};
constinit const ZTConstantString keyRename{"Rename"};
constinit const ZTConstantString keyRemove{"Remove"};
constinit const ZTConstantString keyFilter{"Filter"};
constinit const ZTConstantString keyLimit{"Limit"};
constinit const ZTConstantString keySelectAll{"SelectAll"};
constinit const ZTConstantString keyImport{"Import"};
constinit const ZTConstantString keyAliasName{"AliasName"};
constinit const ZTConstantString keyElem{"Elem"};
constinit const ZTConstantString HTMLSuffix{"html"};
const char* const tYesNo[] = {"Disabled", "Enabled", nullptr};

// The position is the level: FormHTMLLogMenu passes no values, and menu then posts positions.
const char* const HTMLLogLevelLabels[HTMLLogLevelCount + 1] = {
    "Crashes Only", "Failures", "Major & Failures", "Problems", "Low Level", "All Info", nullptr};
// Ascending, because menu puts an unlisted value before the first larger one, and parallel to
// HTMLSizeLabels.
const int HTMLSizeValues[HTMLSizeCount] = {-1,      0,       1024,     3072,     10240,
                                           30720,   102400,  307200,   1048576,  3145728,
                                           10485760, 31457280, 104857600, 314572800};
const char* const HTMLSizeLabels[HTMLSizeCount] = {
    "Unlimited",  "  0 Kbyte",  "  1 Kbyte",  "  3 Kbytes", " 10 Kbytes", " 30 Kbytes", "100 Kbytes",
    "300 Kbytes", "  1 Mbyte",  "  3 Mbytes", " 10 Mbytes", " 30 Mbytes", "100 Mbytes", "Other"};
// Ascending and parallel to HTMLTimeLabels: CFormHTMLTimeMenu cuts the same range out of both, and
// HTMLTimePeriodString stops at the first larger value.
const int HTMLTimeValues[HTMLTimeCount] = {0,     1,     5,     10,     15,     30,     60,
                                           120,   180,   300,   600,    900,    1800,   3600,
                                           7200,  10800, 21600, 43200,  86400,  172800, 259200,
                                           604800, 864000, 1209600, 2678400};
const char* const HTMLTimeLabels[HTMLTimeCount] = {
    "0 seconds",  "1 second",   "5 seconds",  "10 seconds", "15 seconds", "30 seconds", "minute",
    "2 minutes",  "3 minutes",  "5 minutes",  "10 minutes", "15 minutes", "30 minutes", "hour",
    "2 hours",    "3 hours",    "6 hours",    "12 hours",   "day",        "2 days",     "3 days",
    "week",       "10 days",    "2 weeks",    "month"};
const int HTMLLimitValues[HTMLLimitCount] = {10,    30,     100,    300,    1000,   3000,
                                             10000, 30000,  100000, 300000, 1000000};

namespace {

// The last size entry, "Other", only stands for a size typed into the text field.
constexpr int sizeMenuValues = HTMLSizeCount - 1;

// Half-hour steps as seconds since midnight, with their labels. labels points into the text of the
// same object, so a copy would still point into the original; timeOfDay therefore hands out one
// instance by reference.
struct TimeOfDayTable {
    int values[HTMLTimeOfDayCount];
    char text[HTMLTimeOfDayCount][6];
    const char* labels[HTMLTimeOfDayCount];
    TimeOfDayTable()
    {
        for (int i = 0; i < HTMLTimeOfDayCount; i++) {
            // Row 19 is 34200 seconds and "09:30": 19 / 2 = 9 and 19 % 2 * 30 = 30.
            values[i] = i * 1800;
            std::snprintf(text[i], sizeof text[i], "%02d:%02d", i / 2, i % 2 * 30);
            labels[i] = i == 0 ? "midnight" : text[i];
        }
    }
};

const TimeOfDayTable& timeOfDay()
{
    // Built at the first call; C++ runs this initialisation once even when several threads arrive
    // together.
    static const TimeOfDayTable table;
    return table;
}

const char* nameOf(const ZTString* key) { return key != nullptr ? key->cString() : ""; }

// <INPUT TYPE="type" NAME="name" VALUE="value"[ CHECKED]>
VBMutableData& input(VBMutableData& buffer, VHTMLLiteral type, const char* name,
                     const char* value, bool checked)
{
    buffer.setLength(0);
    buffer.appendHTML("<INPUT TYPE=");
    // type is appended as it stands and has to bring its own quotes, while name and value are
    // quoted and escaped here.
    buffer.appendHTML(type);
    buffer.appendHTML(" NAME=");
    buffer.appendQuotedStringWithHTMLEscapes(name);
    buffer.appendHTML(" VALUE=");
    buffer.appendQuotedStringWithHTMLEscapes(value);
    if (checked) buffer.appendHTML(" CHECKED");
    buffer.appendHTML(">");
    return buffer;
}

// Appends to an open SELECT and so leaves the buffer's contents in place. HTML lets the end tag of
// an option be left out.
void option(VBMutableData& buffer, const char* value, const char* label, bool selected)
{
    buffer.appendHTML("<OPTION VALUE=");
    buffer.appendQuotedStringWithHTMLEscapes(value);
    if (selected) buffer.appendHTML(" SELECTED");
    buffer.appendHTML(">\r\n");
    buffer.appendStringWithHTMLEscapes(label);
}

void openSelect(VBMutableData& buffer, const char* name)
{
    buffer.setLength(0);
    buffer.appendHTML("<SELECT NAME=");
    buffer.appendQuotedStringWithHTMLEscapes(name);
    buffer.appendHTML(">\r\n");
}

}  // namespace

// Menus --------------------------------------------------------------------------------------

namespace {

// The SELECT menu; unlisted labels a stored value the table lacks (null: its number).
VBMutableData& menu(VBMutableData& buffer, const char* name, const int* values, const char* const* labels,
                    int n, int current, const char* defaultLabel, const char* unlisted)
{
    openSelect(buffer, name);
    bool selected = false;
    char number[16];
    if (defaultLabel != nullptr) {
        // The first entry decides what the default choice posts: -1 when the table starts at 0 or
        // there are no values, -2 when it starts below 0, as the sizes do, and 0 when it starts
        // above 0.
        int first = values != nullptr && n > 0 ? values[0] : 0;
        int value = first == 0 ? -1 : first < 0 ? -2 : 0;
        // Once the default is selected, no later option is, and current gets no choice of its own.
        selected = current <= value;
        option(buffer, ZTNumToString(value, number), defaultLabel, selected);
    }
    // A value the table lacks gets a choice of its own in its place: selecting a neighbour
    // instead would store that neighbour when the form is saved untouched.
    bool listed = selected || values == nullptr;
    for (int i = 0; !listed && i < n; i++) listed = values[i] == current;
    // One round more than there are entries, so a value above them all still gets its place at the
    // end. With 10, 30, 100 and a current of 50, the choice 50 is written before 100. Testing i ==
    // n first keeps values[n] from being read.
    for (int i = 0; i <= n; i++) {
        if (!listed && (i == n || values[i] > current)) {
            ZTNumToString(current, number);
            option(buffer, number, unlisted != nullptr ? unlisted : number, true);
            listed = selected = true;
        }
        if (i == n) break;
        int value = values != nullptr ? values[i] : i;
        // In an ascending table the first value >= current is current itself. The looser tests
        // serve menus without values: a position below 0 selects the first entry, one past the end
        // the last.
        bool here = !selected && listed && (value >= current || i == n - 1);
        selected = selected || here;
        ZTNumToString(value, number);
        option(buffer, number, labels != nullptr && labels[i] != nullptr ? labels[i] : number, here);
    }
    buffer.appendHTML("</SELECT>\r\n");
    return buffer;
}

// "8 hours", "90 minutes": an interval in the largest unit that divides it.
const char* intervalLabel(int seconds, char (*text)[40])
{
    static const struct {
        int length;
        const char* one;
        const char* many;
    } units[] = {{86400, "day", "days"}, {3600, "hour", "hours"}, {60, "minute", "minutes"}, {1, "second", "seconds"}};
    for (const auto& unit : units) {
        // Units run from long to short, so 5400 fails for days and hours and becomes "90 minutes".
        // Zero and negative numbers go on to seconds; 0 leaves no remainder with 86400 and would
        // otherwise read "0 days".
        if (unit.length != 1 && (seconds <= 0 || seconds % unit.length != 0)) continue;
        int count = seconds / unit.length;
        std::snprintf(*text, sizeof *text, "%d %s", count, count == 1 ? unit.one : unit.many);
        break;
    }
    return *text;
}

}  // namespace

VBMutableData& CFormHTMLMenu(VBMutableData& buffer, const char* name, const int* values,
                             const char* const* labels, int n, int current,
                             const char* defaultLabel)
{
    // With null for unlisted, a value the table lacks is shown as its number.
    return menu(buffer, name, values, labels, n, current, defaultLabel, nullptr);
}

VBMutableData& FormHTMLMenu(VBMutableData& buffer, const ZTString* key, const int* values,
                            const char* const* labels, int n, int current, const char* defaultLabel)
{
    return CFormHTMLMenu(buffer, nameOf(key), values, labels, n, current, defaultLabel);
}

VBMutableData& CFormHTMLMenu(VBMutableData& buffer, const char* name, const ZBArray& values,
                             int selected)
{
    openSelect(buffer, name);
    int n = values.count();
    // An index out of range selects the last entry; for an empty array it becomes -1 and no option
    // is written.
    if (selected < 0 || selected >= n) selected = n - 1;
    for (int i = 0; i < n; i++) {
        const char* text = values.cStringAtIndex(i);
        // The text is both value and label, so the text comes back in the post, not a position.
        option(buffer, text != nullptr ? text : "", text != nullptr ? text : "", i == selected);
    }
    buffer.appendHTML("</SELECT>\r\n");
    return buffer;
}

VBMutableData& CFormHTMLEnumMenu(VBMutableData& buffer, const char* name,
                                 const char* const* table, const char* current,
                                 const char* const* labels)
{
    // The options post positions in table, not words. A null or unknown current leaves index 0,
    // the first entry; of equal words the last is selected, while GetEnumIndex finds the first.
    // labels needs as many entries as table, since n is counted on table.
    int n = 0, index = 0;
    for (; table != nullptr && table[n] != nullptr; n++)
        if (current != nullptr && ZTEqualStringsNoCase(table[n], current)) index = n;
    return CFormHTMLMenu(buffer, name, nullptr, labels != nullptr ? labels : table, n, index);
}

VBMutableData& FormHTMLEnumMenu(VBMutableData& buffer, const ZTString* key,
                                const char* const* table, const char* current,
                                const char* const* labels)
{
    return CFormHTMLEnumMenu(buffer, nameOf(key), table, current, labels);
}

VBMutableData& FormHTMLLogMenu(VBMutableData& buffer, int level, const ZTString* key)
{
    return FormHTMLMenu(buffer, key, nullptr, HTMLLogLevelLabels, HTMLLogLevelCount, level);
}

VBMutableData& FormHTMLSizeMenu(VBMutableData& buffer, const ZTString* key, int64_t current,
                                const char* defaultLabel, const char* refusedText)
{
    // -2 is what menu gives the default choice here, as the sizes start at -1. Without a default
    // label it counts as unlisted.
    bool listed = defaultLabel != nullptr && current == -2;
    for (int i = 0; !listed && i < sizeMenuValues; i++) listed = HTMLSizeValues[i] == current;
    // A size the menu lacks goes into a text field, where it can be seen and edited. A refusedText
    // is shown again as given, even when current is in the menu. The value behind "Other",
    // 314572800, was left out of the search, so it leads to the text field too.
    if (!listed || refusedText != nullptr) {
        char text[ZTLargeSizeTextBytes];
        const char* shown = refusedText != nullptr ? refusedText : ZTLargeSizeToString(current, text);
        return FormHTMLStringField(buffer, key, shown, false, 12, 20);
    }
    // Listed: one of the menu's int values.
    return FormHTMLMenu(buffer, key, HTMLSizeValues, HTMLSizeLabels, HTMLSizeCount, int(current),
                        defaultLabel);
}

VBMutableData& CFormHTMLTimeMenu(VBMutableData& buffer, const char* name, int minimum,
                                 int maximum, int current, const char* defaultLabel)
{
    // low and high end at the last entries not above minimum and maximum: 45 and 3600 give the
    // nine entries from 30 seconds to an hour. A minimum between two entries thus starts at the
    // lower one.
    int low = 0, high = -1;
    for (int i = 0; i < HTMLTimeCount; i++) {
        if (HTMLTimeValues[i] <= minimum) low = i;
        if (HTMLTimeValues[i] <= maximum) high = i;
    }
    // A maximum below the chosen start, or below 0, still leaves one entry, so the count passed on
    // is at least 1.
    if (high < low) high = low;
    char label[40];
    // The label is made beforehand but used when the range lacks current: 5400 then appears as "90
    // minutes".
    return menu(buffer, name, HTMLTimeValues + low, HTMLTimeLabels + low, high - low + 1, current,
                defaultLabel, intervalLabel(current, &label));
}

VBMutableData& FormHTMLTimeMenu(VBMutableData& buffer, const ZTString* key, int minimum,
                                int maximum, int current, const char* defaultLabel)
{
    return CFormHTMLTimeMenu(buffer, nameOf(key), minimum, maximum, current, defaultLabel);
}

VBMutableData& FormHTMLLimitMenu(VBMutableData& buffer, const ZTString* key, int current)
{
    // Without labels the options show the numbers themselves.
    return FormHTMLMenu(buffer, key, HTMLLimitValues, nullptr, HTMLLimitCount, current);
}

VBMutableData& CFormHTMLTimeOfDayMenu(VBMutableData& buffer, const char* name, int current)
{
    const TimeOfDayTable& table = timeOfDay();
    char label[16];
    // For a time between the half hours: 33000 seconds give 33000 / 3600 = 9 and 33000 / 60 % 60 =
    // 10, so "09:10". Odd seconds are missing from the label but stay in the option's value.
    std::snprintf(label, sizeof label, "%02d:%02d", current / 3600 % 24, current / 60 % 60);
    return menu(buffer, name, table.values, table.labels, HTMLTimeOfDayCount, current, nullptr, label);
}

VBMutableData& FormHTMLTimeOfDayMenu(VBMutableData& buffer, const ZTString* key, int current)
{
    return CFormHTMLTimeOfDayMenu(buffer, nameOf(key), current);
}

VBMutableData& FormHTMLEnabledMenu(VBMutableData& buffer, const ZTString* key, bool flag)
{
    // The menu posts the position in tYesNo: 0 for Disabled, 1 for Enabled.
    return FormHTMLEnumMenu(buffer, key, tYesNo, tYesNo[flag ? 1 : 0]);
}

// Fields -------------------------------------------------------------------------------------

VBMutableData& CFormHTMLCheckBox(VBMutableData& buffer, const char* name, bool checked)
{
    // Browsers leave an unchecked box out of the post, so "1" arrives for a checked box and
    // nothing for the other.
    return input(buffer, "\"checkbox\"", name, "1", checked);
}

VBMutableData& CFormHTMLCheckBox(VBMutableData& buffer, const char* name, const char* value,
                                 bool checked)
{
    return input(buffer, "\"checkbox\"", name, value != nullptr ? value : "1", checked);
}

VBMutableData& FormHTMLCheckBox(VBMutableData& buffer, const ZTString* key, bool checked)
{
    return CFormHTMLCheckBox(buffer, nameOf(key), checked);
}

VBMutableData& FormHTMLCheckBox(VBMutableData& buffer, const ZTString* key, const char* value,
                                bool checked)
{
    return CFormHTMLCheckBox(buffer, nameOf(key), value, checked);
}

VBMutableData& CFormHTMLRadioButton(VBMutableData& buffer, const char* name, int value, bool checked)
{
    char number[16];
    return input(buffer, "\"radio\"", name, ZTNumToString(value, number), checked);
}

VBMutableData& FormHTMLRadioButton(VBMutableData& buffer, const ZTString* key, int value, bool checked)
{
    return CFormHTMLRadioButton(buffer, nameOf(key), value, checked);
}

VBMutableData& CFormHTMLHiddenField(VBMutableData& buffer, const char* name, const char* value)
{
    return input(buffer, "\"hidden\"", name, value != nullptr ? value : "", false);
}

VBMutableData& CFormHTMLHiddenField(VBMutableData& buffer, const char* name, int value)
{
    char number[16];
    return input(buffer, "\"hidden\"", name, ZTNumToString(value, number), false);
}

VBMutableData& FormHTMLHiddenField(VBMutableData& buffer, const ZTString* key, const char* value)
{
    return CFormHTMLHiddenField(buffer, nameOf(key), value);
}

VBMutableData& FormHTMLHiddenField(VBMutableData& buffer, const ZTString* key, int value)
{
    return CFormHTMLHiddenField(buffer, nameOf(key), value);
}

VBMutableData& CFormHTMLPushButton(VBMutableData& buffer, const char* name, const char* label)
{
    // Without a label the button shows its name, which is then the posted value too.
    return input(buffer, "\"submit\"", name, label != nullptr ? label : name, false);
}

VBMutableData& FormHTMLPushButton(VBMutableData& buffer, const ZTString* key, const char* label)
{
    return CFormHTMLPushButton(buffer, nameOf(key), label);
}

VBMutableData& CFormHTMLFileField(VBMutableData& buffer, const char* name)
{
    buffer.setLength(0);
    // No VALUE is written, as browsers ignore one in a file field. The form has to be
    // multipart/form-data for the file's contents to be sent.
    buffer.appendHTML("<INPUT TYPE=\"file\" NAME=");
    buffer.appendQuotedStringWithHTMLEscapes(name);
    buffer.appendHTML(">");
    return buffer;
}

VBMutableData& FormHTMLFileField(VBMutableData& buffer, const ZTString* key)
{
    return CFormHTMLFileField(buffer, nameOf(key));
}

namespace {

// Ends an open INPUT tag of a text field with its size and length.
VBMutableData& closeSizedField(VBMutableData& buffer, int size, int maxLength)
{
    buffer.appendHTML(" SIZE=");
    buffer.appendQuotedNumber(size);
    buffer.appendHTML(" MAXLENGTH=");
    buffer.appendQuotedNumber(maxLength);
    buffer.appendHTML(">");
    return buffer;
}

}  // namespace

VBMutableData& CFormHTMLStringField(VBMutableData& buffer, const char* name, const char* value,
                                    bool password, int size, int maxLength)
{
    // input ends the tag with a single >, which is taken off below so that SIZE and MAXLENGTH can
    // follow. Writing anything after that > in input would break this.
    if (password) input(buffer, "\"password\"", name, value != nullptr ? value : "", false);
    else input(buffer, "\"text\"", name, value != nullptr ? value : "", false);
    buffer.setLength(buffer.length() - 1);  // reopen the tag
    return closeSizedField(buffer, size, maxLength);
}

VBMutableData& FormHTMLStringField(VBMutableData& buffer, const ZTString* key, const char* value,
                                   bool password, int size, int maxLength)
{
    return CFormHTMLStringField(buffer, nameOf(key), value, password, size, maxLength);
}

VBMutableData& CFormHTMLTextArea(VBMutableData& buffer, const char* name, const char* text,
                                 unsigned int length, int rows, int columns, bool editable)
{
    buffer.setLength(0);
    buffer.appendHTML("<TEXTAREA NAME=");
    buffer.appendQuotedStringWithHTMLEscapes(name);
    // Browsers do not send a disabled field, so the page gets no value for it, not the old text.
    if (!editable) buffer.appendHTML(" disabled");
    buffer.appendHTML(" ROWS=");
    buffer.appendQuotedNumber(rows);
    buffer.appendHTML(" COLS=");
    buffer.appendQuotedNumber(columns);
    // Browsers drop one line break after the tag: this one, so a text's own first one stays.
    buffer.appendHTML(">\n");
    // A null text counts as empty, whatever length says.
    buffer.appendStringWithHTMLEscapes(text, text != nullptr ? length : 0);
    buffer.appendHTML("</TEXTAREA>");
    return buffer;
}

namespace {

// The character of a "&#N;" at text, or 0; length gets the reference's bytes.
unsigned long numericReference(const char* text, std::size_t& length)
{
    if (text[0] != '&' || text[1] != '#') return 0;
    // The loop reads at most eight digits, so code cannot overflow; a ninth would stand where the
    // ; has to be and gives 0.
    unsigned long code = 0;
    std::size_t i = 2;
    while (text[i] >= '0' && text[i] <= '9' && i < 10) code = code * 10 + unsigned(text[i++] - '0');
    // Surrogates are halves of UTF-16 pairs and not characters, so they are refused like numbers
    // above U+10FFFF. "&#8364;" gives 8364 and a length of 7.
    if (i == 2 || text[i] != ';' || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    length = i + 1;
    return code;
}

}  // namespace

VBMutableData& CFormHTMLUTF8StringField(VBMutableData& buffer, const char* name, const char* text,
                                        const char* charset, int size, int maxLength)
{
    buffer.setLength(0);
    buffer.appendHTML("<INPUT TYPE=\"text\" NAME=");
    buffer.appendQuotedStringWithHTMLEscapes(name);
    buffer.appendHTML(" VALUE=\"");
    // Written with the table PostedAsUTF8 uses to read the post, so that the text can come back
    // unchanged.
    if (text != nullptr) buffer.appendUTF8WithHTMLEscapes(text, unsigned(std::strlen(text)), PostedCharset(charset));
    buffer.appendHTML("\"");
    return closeSizedField(buffer, size, maxLength);
}

VBMutableData& CFormHTMLUTF8TextArea(VBMutableData& buffer, const char* name, const char* text,
                                     const char* charset, int rows, int columns)
{
    // Writes an empty area for its start tag and the line break after it, then cuts off the end
    // tag and sets it again behind the text.
    CFormHTMLTextArea(buffer, name, "", 0, rows, columns, true);
    buffer.setLength(buffer.length() - unsigned(std::strlen("</TEXTAREA>")));
    if (text != nullptr) buffer.appendUTF8WithHTMLEscapes(text, unsigned(std::strlen(text)), PostedCharset(charset));
    buffer.appendHTML("</TEXTAREA>");
    return buffer;
}

VBMutableData& HTMLStoredText(VBMutableData& buffer, const char* text, const char* charset)
{
    buffer.setLength(0);
    if (text == nullptr) return buffer;
    // Plain ASCII and bytes that are not valid UTF-8 go out unconverted, and so does UTF-8 when
    // there is no charset.
    if (charset != nullptr && IsUTF8Text(text)) buffer.appendUTF8WithHTMLEscapes(text, unsigned(std::strlen(text)), charset);
    else buffer.appendStringWithHTMLEscapes(text);
    return buffer;
}

VBMutableData& CFormHTMLStoredStringField(VBMutableData& buffer, const char* name, const char* text,
                                          const char* charset, int size, int maxLength)
{
    // The same test as in HTMLStoredText chooses between converting the text and writing it as
    // stored.
    if (charset != nullptr && IsUTF8Text(text)) return CFormHTMLUTF8StringField(buffer, name, text, charset, size, maxLength);
    return CFormHTMLStringField(buffer, name, text != nullptr ? text : "", false, size, maxLength);
}

const char* UTF8TextsCharset(const char* charset)
{
    if (charset == nullptr) return nullptr;
    // Null for other charsets makes HTMLStoredText and CFormHTMLStoredStringField write a stored
    // text without converting it.
    return ZTEqualStringsNoCase(charset, "ISO-8859-1") || ZTEqualStringsNoCase(charset, "windows-1252") ? charset
                                                                                                       : nullptr;
}

const char* PostedCharset(const char* charset)
{
    if (charset == nullptr) return nullptr;
    // Browsers read pages labelled us-ascii or ISO-8859-1 as windows-1252, and ISO-8859-9 as
    // windows-1254. A posted byte 0x80 is therefore the euro sign and not a control code. The 12
    // is the length of the name.
    if (ZTEqualStringsNoCase(charset, "us-ascii") || ZTEqualStringsNoCase(charset, "ISO-8859-1"))
        return FindKnownCharset("windows-1252", 12);
    if (ZTEqualStringsNoCase(charset, "ISO-8859-9")) return FindKnownCharset("windows-1254", 12);
    return charset;
}

bool IsUTF8Text(const char* text)
{
    if (text == nullptr) return false;
    bool wide = false;
    // ASCII text ends with false although it is valid UTF-8, since it reads the same either way.
    // "caf" with the bytes C3 A9 gives true; with the single byte E9 it gives false, because E9
    // opens a longer sequence.
    for (const char* p = text; *p != 0 && !wide; p++) wide = static_cast<unsigned char>(*p) >= 0x80;
    return wide && UTF8Converter::isValid(text);
}

std::string PostedAsUTF8(const char* posted, const char* charset)
{
    const char* table = PostedCharset(charset);
    ZBMutableData in, converted;
    in.appendCString(posted);
    // encode goes from the charset to UTF-8, and decode below from UTF-8 to the charset.
    UTF8Converter::encode(in, table, converted);
    const std::string text(converted.bytes(), converted.length());
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t length = 0;
        const unsigned long code = numericReference(text.c_str() + i, length);
        // References to ASCII characters stay as text, since a browser sends those characters
        // directly.
        if (code >= 0x80) {
            // Only a character the page cannot hold came as a reference; one it holds was typed so.
            std::string character;
            UTF8Converter::appendCodePoint(character, uint32_t(code));
            ZBMutableData one, back;
            one.appendBytes(character.data(), unsigned(character.size()));
            // decode fails for a character the charset lacks, which marks the reference as the
            // browser's. On windows-1252 "&#1046;" becomes a Cyrillic letter, while "&#8364;"
            // stays as typed, because that charset has the euro sign.
            if (!UTF8Converter::decode(one, table, back)) {
                out += character;
                i += length;
                continue;
            }
        }
        // A reference that stays is copied from its & on, one byte a round.
        out += text[i++];
    }
    return out;
}

std::string TypedAsUTF8(const char* posted, const char* charset)
{
    // Valid UTF-8 with a byte above 0x7F is returned as it came, references included; other text
    // is converted.
    return IsUTF8Text(posted) ? std::string(posted) : PostedAsUTF8(posted, charset);
}

std::string PostedKeepingCharset(const char* posted, const char* charset, bool storedUTF8)
{
    if (posted == nullptr) return std::string();
    std::string utf8 = PostedAsUTF8(posted, charset);
    // A store already in UTF-8 gets UTF-8 even when no reference was replaced.
    if (storedUTF8) return utf8;
    ZBMutableData in, plain;
    in.appendCString(posted);
    // plain is converted with its references untouched, so a difference from utf8 shows that
    // PostedAsUTF8 replaced one. "caf" with the byte E9 comes back as its four posted bytes; with
    // "&#1046;" added, the whole text comes back in UTF-8.
    UTF8Converter::encode(in, PostedCharset(charset), plain);
    // A reference turned into its character: one Latin-1 cannot keep.
    if (utf8 != std::string_view(plain.bytes() != nullptr ? plain.bytes() : "", plain.length())) return utf8;
    return std::string(posted);
}

VBMutableData& FormHTMLTextArea(VBMutableData& buffer, const ZTString* key, const char* text,
                                unsigned int length, int rows, int columns, bool editable)
{
    return CFormHTMLTextArea(buffer, nameOf(key), text, length, rows, columns, editable);
}

VBMutableData& FormHTMLResetUpdateButtons(VBMutableData& buffer)
{
    buffer.setLength(0);
    // The names are spelled out here, so "Update" has to stay equal to the text of keyUpdate.
    buffer.appendHTML("<INPUT TYPE=\"reset\" NAME=\"reset\" VALUE=\"Reset\">&nbsp;&nbsp;"
                      "<INPUT TYPE=\"submit\" NAME=\"Update\" VALUE=\"Update\">");
    return buffer;
}

// Texts and keys -----------------------------------------------------------------------------

const char* HTMLTimePeriodString(int seconds)
{
    // Ends at the label of the largest entry not above seconds: 5400 gives "hour". A negative
    // number keeps the first label.
    const char* label = HTMLTimeLabels[0];
    for (int i = 0; i < HTMLTimeCount && HTMLTimeValues[i] <= seconds; i++) label = HTMLTimeLabels[i];
    return label;
}

int GetEnumIndex(const char* const* table, const char* name)
{
    // 0 stands for a missing or unknown name as well as for the first entry, so a caller cannot
    // tell them apart.
    if (table == nullptr || name == nullptr) return 0;
    for (int i = 0; table[i] != nullptr; i++)
        if (ZTEqualStringsNoCase(table[i], name)) return i;
    return 0;
}

char* FormIndexedLetterKey(char (*buffer)[24], int index, char letter)
{
    // Adding 1000000 fixes the width at seven digits, and the letter then replaces the leading 1:
    // 42 with 'E' makes "1000042", then "E000042". Indexes from 0 to 999999 give distinct keys;
    // 1000000 would repeat the key of 0.
    std::snprintf(*buffer, sizeof *buffer, "%lld", 1000000LL + index);
    (*buffer)[0] = letter;
    return *buffer;
}

bool CheckAndRemoveHTMLSuffix(char* name)
{
    if (name == nullptr) return false;
    std::size_t length = std::strlen(name);
    // One character has to stand before the suffix: "a.html" becomes "a", while ".html" alone is
    // refused and left unchanged.
    if (length < 6 || !ZTEqualStringsNoCase(name + length - 5, ".html")) return false;
    name[length - 5] = 0;
    return true;
}

namespace {

bool removeEscapes(char* text, bool plusIsBlank)
{
    if (text == nullptr) return true;
    // Looks through the whole text before anything is changed, so a refused text is still as it
    // came. A decoded zero byte would end the C string early.
    for (const char* p = text; *p != 0; p++)
        if (p[0] == '%' && p[1] == '0' && p[2] == '0') return false;
    char* w = text;
    // Decodes in place: w cannot pass r, since an escape shrinks from three bytes to one. A %
    // without two hexadecimal digits behind it is copied. The result is not decoded again: "%2500"
    // becomes the text "%00".
    for (const char* r = text; *r != 0; r++) {
        if (*r == '+' && plusIsBlank) *w++ = ' ';
        else if (*r == '%' && ZTHexDigit(r[1]) >= 0 && ZTHexDigit(r[2]) >= 0) {
            *w++ = char(ZTHexDigit(r[1]) * 16 + ZTHexDigit(r[2]));
            r += 2;
        } else {
            *w++ = *r;
        }
    }
    *w = 0;
    return true;
}

}  // namespace

// In form data a + stands for a blank: "a+b%20c" becomes "a b c".
bool RemoveURLEscapes(char* text) { return removeEscapes(text, true); }

// In a path a + is an ordinary character: "a+b%20c" becomes "a+b c".
bool RemovePathEscapes(char* text) { return removeEscapes(text, false); }
