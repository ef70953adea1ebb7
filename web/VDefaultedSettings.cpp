// Defaulted settings: the update and display operations of each kind of setting.

// system
#include <climits>
#include <cstdio>
#include <cstring>

// foundation
#include "foundation/ZTAlloc.h"
#include "foundation/ZTArray.h"
#include "foundation/ZTStringConv.h"

// kernel
#include "kernel/VSettings.h"

// this folder
#include "web/VAccessModeWeb.h"
#include "web/VDefaultedSettings.h"
#include "web/VWebForms.h"
#include "web/VWebSettings.h"

namespace {

constexpr int maxIntValues = 39;
const int defaultIntValues[] = {-1, 0, 1, 3, 5, 10, 30, 100, 300, 1000, 3000, 10000, 30000, 100000};
constexpr int defaultIntCount = int(sizeof defaultIntValues / sizeof defaultIntValues[0]);
const int booleanValues[] = {0, 1};
const char* const booleanLabels[] = {"No", "Yes"};
constexpr char defaultAccessKey[] = "DefAccess";

// key + "-def": the choice between the own text and the default of a string setting.
void defKey(char (*buffer)[100], const ZTString* key)
{
    std::snprintf(*buffer, sizeof *buffer, "%.94s-def", key->cString());
}

int countNames(const char* const* names)
{
    int n = 0;
    while (names != nullptr && names[n] != nullptr) n++;
    return n;
}

}  // namespace

VDefaultedSettings::VDefaultedSettings(const VWebSettings* request, VMutableData* page,
                                       const ZTArray* editableKeys, VSettings* settings,
                                       const VSettings* defaults)
    : request(request), page(page), editableKeys(editableKeys), settings(settings),
      defaults(defaults)
{
}

bool VDefaultedSettings::isEditable(const ZTString* key) const
{
    return key != nullptr && (editableKeys == nullptr || editableKeys->containsCString(key->cString()));
}

void VDefaultedSettings::defaultText(char (*buffer)[128], const char* text)
{
    std::snprintf(*buffer, sizeof *buffer, "default (%s)", text != nullptr ? text : "");
}

// Updates ------------------------------------------------------------------------------------

void VDefaultedSettings::updateBoolean(const ZTString* key)
{
    int value = 0;
    if (!isEditable(key) || !request->getNumericParameter(&value, -1, 1, key)) return;
    if (value < 0) settings->removeObjectForKey(key);
    else settings->addBoolean(value == 1, key);
}

void VDefaultedSettings::updateInt(const ZTString* key, const int* values)
{
    int value = 0;
    if (!isEditable(key) || !request->getNumericParameter(&value, -2, INT_MAX, key)) return;
    int first = values != nullptr ? values[0] : defaultIntValues[0];
    if (value == -2 || (value <= 0 && value < first)) settings->removeObjectForKey(key);
    else settings->addInt(value, key);
}

void VDefaultedSettings::updateSize(const ZTString* key)
{
    int64_t value = 0;
    if (!isEditable(key) || !request->hasParameter(key)) return;
    if (!request->getSizeParameter(&value, -2, INT64_MAX, key)) {
        if (refused != nullptr) return;
        refused = key;
        char* posted = request->getLongParameter(key);
        refusedText = posted != nullptr ? posted : "";
        ZTFreeMem(&posted);
        return;
    }
    if (value == -2) settings->removeObjectForKey(key);
    else settings->addSize(value, key);
}

void VDefaultedSettings::updateEnum(const ZTString* key, const char* const* names)
{
    int value = 0;
    int n = countNames(names);
    if (!isEditable(key) || !request->getNumericParameter(&value, -1, n - 1, key)) return;
    if (value < 0) settings->removeObjectForKey(key);
    else settings->addString(names[value], key);
}

void VDefaultedSettings::updateString(const ZTString* key)
{
    if (!isEditable(key)) return;
    char name[100];
    defKey(&name, key);
    int useDefault = 0;
    if (!request->getNumericParameter(&useDefault, 0, 1, name)) return;
    if (useDefault == 1) {
        settings->removeObjectForKey(key);
        return;
    }
    ZTTempBuffer text(request->getLongParameter(key));
    if (text.isEmpty()) return;
    const ZTString* stored = nullptr;
    (void)settings->getLongString(const_cast<ZTString**>(&stored), key);
    // A text kept in UTF-8 stays so; one typed with a character the page lacks ("&#N;") goes so.
    if (utf8Charset != nullptr)
        settings->addString(
            PostedKeepingCharset(*text, utf8Charset, stored != nullptr && IsUTF8Text(stored->cString())).c_str(), key);
    else
        settings->addString(*text, key);
}

void VDefaultedSettings::updateTimer(const ZTString* key, int minimum, int maximum)
{
    int value = 0;
    if (!isEditable(key) || !request->getNumericParameter(&value, -1, maximum, key)) return;
    if (value < minimum) settings->removeObjectForKey(key);
    else settings->addTimeDelta(value, key);
}

void VDefaultedSettings::updateAccessMode(const ZTString* key)
{
    if (!isEditable(key)) return;
    bool useDefault = false;
    (void)request->getBooleanParameter(&useDefault, defaultAccessKey);
    if (useDefault) {
        settings->removeObjectForKey(key);
        return;
    }
    VAccessMode mode;
    if (!VAccessModeWeb::getWebSettings(mode, request)) return;
    ZBRef<ZTObject> stored = mode.getSettings();
    settings->setObjectForKey(stored.get(), key);
}

// Displays -----------------------------------------------------------------------------------

void VDefaultedSettings::displayBoolean(const ZTString* key, char c)
{
    bool stored = false, fallback = false;
    bool present = settings->objectForKey(key) != nullptr && settings->getBoolean(&stored, key);
    if (defaults != nullptr) (void)defaults->getBoolean(&fallback, key);
    int current = present ? (stored ? 1 : 0) : defaults != nullptr ? -1 : 0;
    char label[128];
    defaultText(&label, fallback ? "Yes" : "No");
    if (isEditable(key)) {
        FormHTMLMenu(scratch, key, booleanValues, booleanLabels, 2, current,
                     defaults != nullptr ? label : nullptr);
        page->substituteData(scratch, c);
    } else {
        page->substituteStringWithHTMLEscapes(current < 0 ? label : booleanLabels[current], c);
    }
}

void VDefaultedSettings::displaySize(const ZTString* key, char c)
{
    // 64 bits: a quota past 2 GB shown cut would be written back cut by an unchanged save.
    int64_t current = defaults != nullptr ? -2 : -1;
    if (settings->objectForKey(key) != nullptr) (void)settings->getSize(&current, INT64_MIN, INT64_MAX, key);
    int64_t fallback = -1;
    if (defaults != nullptr) (void)defaults->getSize(&fallback, INT64_MIN, INT64_MAX, key);
    char size[ZTLargeSizeTextBytes], label[128];
    defaultText(&label, ZTLargeSizeToString(fallback, size));
    if (isEditable(key)) {
        FormHTMLSizeMenu(scratch, key, current, defaults != nullptr ? label : nullptr,
                         key == refused ? refusedText.c_str() : nullptr);
        page->substituteData(scratch, c);
    } else if (current == -1) {
        page->substituteStringWithHTMLEscapes(tUnlimited.cString(), c);
    } else if (current == -2) {
        page->substituteStringWithHTMLEscapes(label, c);
    } else {
        page->substituteRoundSize(current, c);
    }
}

void VDefaultedSettings::displayInt(const ZTString* key, char c, const int* values, int n)
{
    if (values == nullptr) values = defaultIntValues, n = defaultIntCount;
    if (n > maxIntValues) n = maxIntValues;
    int current = defaults != nullptr ? -2 : -1;
    if (settings->objectForKey(key) != nullptr) (void)settings->getInt(&current, INT_MIN, INT_MAX, key);
    int fallback = -1;
    if (defaults != nullptr) (void)defaults->getInt(&fallback, INT_MIN, INT_MAX, key);
    char number[16], label[128];
    defaultText(&label, fallback < 0 ? tUnlimited.cString() : ZTNumToString(fallback, number));
    if (isEditable(key)) {
        char text[maxIntValues][16];
        const char* labels[maxIntValues];
        for (int i = 0; i < n; i++)
            labels[i] = values[i] == -1 ? tUnlimited.cString() : ZTNumToString(values[i], text[i]);
        FormHTMLMenu(scratch, key, values, labels, n, current, defaults != nullptr ? label : nullptr);
        page->substituteData(scratch, c);
    } else if (current == -1) {
        page->substituteStringWithHTMLEscapes(tUnlimited.cString(), c);
    } else if (current == -2) {
        page->substituteStringWithHTMLEscapes(label, c);
    } else {
        page->substituteNumber(current, c);
    }
}

void VDefaultedSettings::displayEnum(const ZTString* key, char c, const char* const* names,
                                     const char* const* labels)
{
    const char* const* shown = labels != nullptr ? labels : names;
    int n = countNames(names);
    const char* stored = nullptr;
    int current = defaults != nullptr ? -1 : 0;
    if (settings->getEnum(&stored, names, key) && stored != nullptr) current = GetEnumIndex(names, stored);
    else if (settings->objectForKey(key) != nullptr) current = 0;
    const char* fallback = nullptr;
    if (defaults != nullptr) (void)defaults->getEnum(&fallback, names, key);
    char label[128];
    defaultText(&label, n > 0 ? shown[fallback != nullptr ? GetEnumIndex(names, fallback) : 0] : "");
    if (isEditable(key)) {
        FormHTMLMenu(scratch, key, nullptr, shown, n, current, defaults != nullptr ? label : nullptr);
        page->substituteData(scratch, c);
    } else {
        page->substituteStringWithHTMLEscapes(current < 0 || n == 0 ? label : shown[current], c);
    }
}

void VDefaultedSettings::displayString(const ZTString* key, char c, int size)
{
    const ZTString* stored = nullptr;
    (void)settings->getLongString(const_cast<ZTString**>(&stored), key);
    const ZTString* fallback = nullptr;
    if (defaults != nullptr) (void)defaults->getLongString(const_cast<ZTString**>(&fallback), key);
    const char* fallbackText = fallback != nullptr ? fallback->cString() : "";
    const bool utf8 = utf8Charset != nullptr && stored != nullptr && IsUTF8Text(stored->cString());
    if (!isEditable(key)) {
        if (utf8) {
            scratch.setLength(0);
            scratch.appendUTF8WithHTMLEscapes(stored->cString(), stored->length(), utf8Charset);
            page->substituteData(scratch, c);
            return;
        }
        page->substituteStringWithHTMLEscapes(stored != nullptr ? stored->cString()
                                              : defaults != nullptr ? fallbackText : nullptr,
                                              c);
        return;
    }
    char name[100];
    defKey(&name, key);
    VBMutableData field;
    scratch.setLength(0);
    if (defaults != nullptr) {
        scratch.appendHTML("^2^3<BR>^1^0");
        scratch.substituteData(CFormHTMLRadioButton(field, name, 1, stored == nullptr), '2');
        scratch.substituteStringWithHTMLEscapes(fallbackText, '3');
        scratch.substituteData(CFormHTMLRadioButton(field, name, 0, stored != nullptr), '1');
    } else {
        scratch.appendHTML("^1^0");
        scratch.substituteData(CFormHTMLHiddenField(field, name, "0"), '1');
    }
    if (utf8)
        scratch.substituteData(CFormHTMLUTF8StringField(field, key->cString(), stored->cString(), utf8Charset, size, 1000), '0');
    else
        scratch.substituteData(FormHTMLStringField(field, key, stored != nullptr ? stored->cString() : "",
                                                   false, size, 1000),
                               '0');
    page->substituteData(scratch, c);
}

void VDefaultedSettings::displayTimer(const ZTString* key, char c, int minimum, int maximum)
{
    int current = defaults != nullptr ? -1 : minimum;
    if (settings->objectForKey(key) != nullptr) (void)settings->getTimeDelta(&current, minimum, maximum, key);
    int fallback = minimum;
    if (defaults != nullptr) (void)defaults->getTimeDelta(&fallback, minimum, maximum, key);
    char label[128];
    defaultText(&label, HTMLTimePeriodString(fallback));
    if (isEditable(key)) {
        FormHTMLTimeMenu(scratch, key, minimum, maximum, current, defaults != nullptr ? label : nullptr);
        page->substituteData(scratch, c);
    } else {
        page->substituteStringWithHTMLEscapes(current == -1 ? label : HTMLTimePeriodString(current), c);
    }
}

void VDefaultedSettings::displayAccessMode(const ZTString* key, char c)
{
    const ZTObject* stored = settings->objectForKey(key);
    VAccessMode mode;
    if (stored != nullptr) mode.setSettings(stored);
    else if (defaults != nullptr) mode.setSettings(defaults->objectForKey(key));
    bool editable = isEditable(key);
    VBMutableData field;
    scratch.setLength(0);
    if (defaults == nullptr) {
        // In a cell of its own, as the check box below: the services are a table row.
        scratch.appendHTML("<TD>");
        scratch.appendFragment(CFormHTMLHiddenField(field, defaultAccessKey, "0"));
        scratch.appendHTML("</TD>");
    } else if (editable) {
        scratch.appendHTML("<TD>");
        scratch.appendFragment(CFormHTMLCheckBox(field, defaultAccessKey, stored == nullptr));
        scratch.appendHTML("default</TD>");
    } else if (stored == nullptr) {
        scratch.appendHTML("<TD>(default)</TD>");
    }
    // The marker stays behind the choice, for the cells that follow.
    scratch.appendMarker(char(c & 0x7F));
    page->substituteData(scratch, c);
    VAccessModeWeb::formWebSettings(mode, scratch, editable && (stored != nullptr || defaults == nullptr));
    page->substituteData(scratch, c);
}
