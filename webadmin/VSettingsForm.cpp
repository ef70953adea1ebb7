// A settings page's posted values, checked before any is applied.

// system
#include <climits>
#include <string>

// foundation
#include "foundation/ZTAlloc.h"
#include "foundation/ZTString.h"
#include "foundation/ZTStringConv.h"

// kernel
#include "kernel/Server.h"

// web
#include "web/VWebForms.h"
#include "web/VWebSettings.h"

// this folder
#include "webadmin/VSettingsForm.h"

namespace {

// A number field holds the number alone: the reader stops at the digits, so "10abc" would be
// stored as 10 without a word to the administrator.
bool typedWhole(const VWebSettings& request, const ZTString* key)
{
    // The text is fetched a second time, as a string, just to look at its form; the value itself
    // comes from getNumericParameter in the callers.
    char text[32];
    if (!request.getStringParameter(text, sizeof text, key)) return false;
    // Leading tabs are skipped, so a tab followed by 10 still passes.
    const char* p = text;
    while (*p == '\t') p++;
    return ZTIsNumberText(p, nullptr);
}

}  // namespace

// The settings are copied, so accepted fields change this copy alone until the page applies it.
// With no current settings the form starts empty, and the readers return their fallbacks.
VSettingsForm::VSettingsForm(const VWebSettings* request, VMutableData* page,
                             const VSettings* current)
    : request(request),
      page(page),
      shown(ZBRef<VSettings>::adopt(current != nullptr ? new VSettings(*current)
                                                       : new VSettings(ZTObject::plainObject))),
      update(request->hasParameter(&keyUpdate))
{
}

// The error and its field are kept as a pair from the first call, so the message always names the
// field that caused it. Both are stored as pointers and must outlive the form.
void VSettingsForm::refuse(ZTError error, const ZTString* field)
{
    if (firstRefusal != nullptr) return;
    firstRefusal = error;
    refusedField = field;
}

void VSettingsForm::keepPosted(const ZTString* key, const char* text)
{
    // The text is copied, so the caller may free its own right away. A second call for the same
    // key replaces the first text.
    posted[key->cString()] = text;
}

// A present field refused: the page refuses, and a text field shows what came.
void VSettingsForm::refuseField(const ZTString* key)
{
    refuse(&ParameterErrorCode, key);
    // The long parameter is an allocated copy that this method must free, once keepPosted has
    // copied it.
    char* value = request->getLongParameter(key);
    if (value != nullptr) keepPosted(key, value);
    ZTFreeMem(&value);
}

void VSettingsForm::readLevel(const ZTString* key)
{
    // While everything is logged even a posted level is ignored, and it can't cause a refusal
    // either.
    if (!update || LogEverything || !request->hasParameter(key)) return;
    int level = 0;
    if (request->getLogParameter(&level, key)) shown->addInt(level, key);
    else refuse(&ParameterErrorCode, key);
}

void VSettingsForm::readNumber(const ZTString* key, int min, int max)
{
    if (!update || !request->hasParameter(key)) return;
    int value = 0;
    // Both tests are needed. With a range of 1 to 10, "10abc" fails the first, while "11" passes
    // it and fails the second.
    if (typedWhole(*request, key) && request->getNumericParameter(&value, min, max, key))
        shown->addInt(value, key);
    else refuseField(key);
}

void VSettingsForm::readTime(const ZTString* key, int min, int max)
{
    if (!update || !request->hasParameter(key)) return;
    int value = 0;
    if (typedWhole(*request, key) && request->getNumericParameter(&value, min, max, key))
        shown->addTimeDelta(value, key);
    else refuseField(key);
}

void VSettingsForm::readSize(const ZTString* key, int min, int max)
{
    if (!update || !request->hasParameter(key)) return;
    int value = 0;
    // There is no typedWhole test here, since a size may carry a letter such as "K" or "M" or be a
    // word.
    if (request->getSizeParameter(&value, min, max, key)) shown->addSize(value, key);
    else refuseField(key);
}

void VSettingsForm::readCheckBox(const ZTString* key)
{
    // There is no test for an absent field, because browsers send nothing for an unchecked box.
    // Call this just for boxes the page really shows; for another key an update would store false.
    if (!update) return;
    bool on = false;
    (void)request->getBooleanParameter(&on, key);
    shown->addBoolean(on, key);
}

void VSettingsForm::readEnabled(const ZTString* key)
{
    if (!update || !request->hasParameter(key)) return;
    int value = 0;
    // Unlike a check box, this menu posts a value for both states, so an absent field can keep its
    // setting.
    if (request->getNumericParameter(&value, 0, 1, key)) shown->addBoolean(value == 1, key);
    else refuse(&ParameterErrorCode, key);
}

void VSettingsForm::readEnum(const ZTString* key, const char* const* names)
{
    if (!update || !request->hasParameter(key)) return;
    const char* name = nullptr;
    // What is stored is the name that getEnumParameter hands back, and showEnum later selects the
    // menu entry by it.
    if (request->getEnumParameter(&name, names, key)) shown->addString(name, key);
    else refuse(&ParameterErrorCode, key);
}

void VSettingsForm::readText(const ZTString* key, unsigned int maxLength, bool lines)
{
    if (!update) return;
    char* value = request->getLongParameter(key);
    if (value == nullptr) return;
    std::string text = value;
    // The copy lets the allocated text be freed here, before the checks, whichever way they end.
    ZTFreeMem(&value);
    bool bad = text.size() > maxLength;
    // The cast matters where char is signed: the UTF-8 byte 0xC3 would be -61 there and be taken
    // for a control character. With lines allowed, LF is the one exception.
    for (char c : text)
        if (static_cast<unsigned char>(c) < 32 && !(lines && c == '\n')) bad = true;
    if (bad) {
        refuse(&ParameterErrorCode, key);
        keepPosted(key, text.c_str());
    } else {
        shown->addString(text.c_str(), key);
    }
}

int VSettingsForm::number(const ZTString* key, int fallback) const
{
    int value = fallback;
    // The full int range is asked for, so no stored number is turned away here; limits are applied
    // when the field is read.
    return shown->getInt(&value, INT_MIN, INT_MAX, key) ? value : fallback;
}

int VSettingsForm::time(const ZTString* key, int fallback) const
{
    int value = fallback;
    return shown->getTimeDelta(&value, INT_MIN, INT_MAX, key) ? value : fallback;
}

bool VSettingsForm::flag(const ZTString* key, bool fallback) const
{
    bool value = fallback;
    return shown->getBoolean(&value, key) ? value : fallback;
}

const char* VSettingsForm::text(const ZTString* key) const
{
    const char* value = shown->cStringForKey(key);
    // The result is never null, so callers can compare or print it directly. The pointer belongs
    // to the form's values and is not to be freed.
    return value != nullptr ? value : "";
}

void VSettingsForm::showLevel(const ZTString* key, char marker)
{
    // The show methods build their control in the shared scratch buffer and substitute it at once,
    // so the next one can overwrite it.
    page->substituteData(FormHTMLLogMenu(scratch, number(key), key), marker);
}

void VSettingsForm::showMenu(const ZTString* key, const int* values, int n, char marker,
                             const char* zeroLabel)
{
    page->substituteData(FormHTMLMenu(scratch, key, values, nullptr, n, number(key), zeroLabel),
                         marker);
}

void VSettingsForm::showMenu(const ZTString* key, const int* values, const char* const* labels,
                             int n, int fallback, char marker)
{
    // This form passes its own fallback to number(), where the shorter showMenu falls back to 0.
    page->substituteData(FormHTMLMenu(scratch, key, values, labels, n, number(key, fallback)),
                         marker);
}

void VSettingsForm::showTime(const ZTString* key, int min, int max, char marker)
{
    page->substituteData(FormHTMLTimeMenu(scratch, key, min, max, time(key)), marker);
}

void VSettingsForm::showSize(const ZTString* key, char marker)
{
    // A refused size is shown as typed, in the field a size off the menu gets.
    auto refused = posted.find(key->cString());
    int value = 0;
    // A missing size is shown as 0. The refused text, if there is one, is passed beside this value
    // and does not replace it.
    if (!shown->getSize(&value, INT_MIN, INT_MAX, key)) value = 0;
    page->substituteData(
            FormHTMLSizeMenu(scratch, key, value, nullptr, refused != posted.end() ? refused->second.c_str() : nullptr),
            marker);
}

void VSettingsForm::showCheckBox(const ZTString* key, char marker)
{
    page->substituteData(FormHTMLCheckBox(scratch, key, flag(key)), marker);
}

void VSettingsForm::showEnabled(const ZTString* key, char marker)
{
    page->substituteData(FormHTMLEnabledMenu(scratch, key, flag(key)), marker);
}

void VSettingsForm::showEnum(const ZTString* key, const char* const* names, char marker)
{
    page->substituteData(FormHTMLEnumMenu(scratch, key, names, text(key)), marker);
}

void VSettingsForm::showText(const ZTString* key, char marker, int size, int maxLength)
{
    auto refused = posted.find(key->cString());
    // Refused text wins over the stored value, so the administrator can correct what was typed.
    // Both pointers stay valid through the call, as neither the map nor the values change in it.
    const char* value = refused != posted.end() ? refused->second.c_str() : text(key);
    page->substituteData(FormHTMLStringField(scratch, key, value, false, size, maxLength), marker);
}

void VSettingsForm::showResult(const ZTString* success)
{
    // A refusal hides the success code, so a page may pass its result without testing for one
    // first.
    if (firstRefusal != nullptr) page->substituteHTMLRefusal(firstRefusal, refusedName());
    else page->substituteHTMLResultCode(success);
}
