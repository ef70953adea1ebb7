// VSettingsForm: a settings page read before anything is applied. Its values start as the
// owners' settings in force; on an update each posted field is checked into them and the first
// refusal is kept, so the page applies a submission whole (through the owners' setters, which
// take these values) or not at all, and a refused one shows its fields as submitted.
// Made on one page handler's stack; nothing locks. Errors: ParameterErrorCode and whatever
// the page itself refuses with (refuse).
#pragma once

// system
#include <map>
#include <string>

// foundation
#include "foundation/ZBRef.h"
#include "foundation/ZTError.h"

// kernel
#include "kernel/VSettings.h"

// web
#include "web/VMutableData.h"

class ZTString;
class VWebSettings;

class VSettingsForm {
public:
    // current: the settings in force (copied into the form's values; null: none).
    VSettingsForm(const VWebSettings* request, VMutableData* page, const VSettings* current);

    // The request carries "Update": the reads below look at the posted fields.
    bool isUpdate() const { return update; }
    const VWebSettings* getRequest() const { return request; }
    VMutableData* getPage() const { return page; }
    // The values: those in force, with every accepted posted value put in.
    VSettings& values() { return *shown; }
    const VSettings& values() const { return *shown; }

    // Reads on an update. An absent field keeps its value; a present one that is refused keeps
    // it too and notes ParameterErrorCode (the first refusal of the page wins).
    // A log level 0..5; left alone while everything is logged (the levels stay 5).
    void readLevel(const ZTString* key);
    void readNumber(const ZTString* key, int min, int max);
    // A number of seconds, stored as a time interval.
    void readTime(const ZTString* key, int min, int max);
    // A size ("K", "M", "unlimited" -1).
    void readSize(const ZTString* key, int min, int max);
    // A check box: absent means NO.
    void readCheckBox(const ZTString* key);
    // The "Disabled"/"Enabled" menu.
    void readEnabled(const ZTString* key);
    // A menu over the null-terminated names; the name is stored.
    void readEnum(const ZTString* key, const char* const* names);
    // Text of at most maxLength bytes (longer is refused, as is a control character unless
    // lines are allowed, when LF may separate lines). Empty text stores "".
    void readText(const ZTString* key, unsigned int maxLength, bool lines = false);
    // The page's own refusal (kept when it is the first), with the field refused if any.
    void refuse(ZTError error, const ZTString* field = nullptr);
    // A refused text as posted: showText shows it in place of the value kept.
    void keepPosted(const ZTString* key, const char* text);
    ZTError refusal() const { return firstRefusal; }
    // The name of the field refused first, when the refusal came from one (else null).
    const char* refusedName() const { return refusedField != nullptr ? refusedField->cString() : nullptr; }
    // An update without a refusal: the page applies values().
    bool shouldApply() const { return update && firstRefusal == nullptr; }

    // The values read back (the fallback when a key is absent or of another kind).
    int number(const ZTString* key, int fallback = 0) const;
    int time(const ZTString* key, int fallback = 0) const;
    bool flag(const ZTString* key, bool fallback = false) const;
    const char* text(const ZTString* key) const;

    // The controls at "^marker", each showing values().
    void showLevel(const ZTString* key, char marker);
    // values: null for 0..n-1; the menu rule of FormHTMLMenu (zeroLabel: its first entry).
    void showMenu(const ZTString* key, const int* values, int n, char marker,
                  const char* zeroLabel = nullptr);
    // labels: null for the values' numbers; fallback: shown when the key has no number.
    void showMenu(const ZTString* key, const int* values, const char* const* labels, int n,
                  int fallback, char marker);
    void showTime(const ZTString* key, int min, int max, char marker);
    void showSize(const ZTString* key, char marker);
    void showCheckBox(const ZTString* key, char marker);
    void showEnabled(const ZTString* key, char marker);
    void showEnum(const ZTString* key, const char* const* names, char marker);
    void showText(const ZTString* key, char marker, int size, int maxLength);
    // The result at "^M": the refusal (naming its field), or the success code given (null:
    // nothing).
    void showResult(const ZTString* success);

private:
    const VWebSettings* request;
    VMutableData* page;
    ZBRef<VSettings> shown;
    bool update;
    ZTError firstRefusal = nullptr;
    const ZTString* refusedField = nullptr;
    std::map<std::string, std::string> posted;
    VBMutableData scratch{1024};
    void refuseField(const ZTString* key);
};
