// VDefaultedSettings: the form object of settings that may be left to a default (a domain-wide
// or server-wide settings object). Each display operation puts a menu or field at a marker,
// with a "default (value)" choice when there are defaults, or the plain value for a key the
// administrator may not change; each update operation stores the posted choice, the default
// choice removing the key. Made on the stack of one page handler; nothing locks; no errors
// (a posted size that cannot be read is noted, refusedKey, for the page to refuse).
#pragma once

// system
#include <string>

// this folder
#include "web/VMutableData.h"

class ZTArray;
class ZTString;
class VSettings;
class VWebSettings;

class VDefaultedSettings {
public:
    // editableKeys: null when every key may be changed; defaults: null when there are none.
    VDefaultedSettings(const VWebSettings* request, VMutableData* page,
                       const ZTArray* editableKeys, VSettings* settings,
                       const VSettings* defaults);

    bool isEditable(const ZTString* key) const;
    // On a page in a single-byte charset: a text stored in UTF-8 shows as its characters and
    // what is posted for it is stored in UTF-8 again.
    void showUTF8TextsIn(const char* charset) { utf8Charset = charset; }

    // Updates: nothing happens for a key that is not editable or without the posted value.
    // Menu value -1 removes, 0/1 stores NO/YES.
    void updateBoolean(const ZTString* key);
    // -2 removes, as does a value not above 0 that is below values[0] (null: the default
    // table, -1 "Unlimited" first); else the number is stored.
    void updateInt(const ZTString* key, const int* values = nullptr);
    // -2 removes; else the size (K and M suffixes read). A posted text that is no size is
    // noted (refusedKey) and shown back as typed; the settings keep their value.
    void updateSize(const ZTString* key);
    // -1 removes; else the name at the index.
    void updateEnum(const ZTString* key, const char* const* names);
    // key + "-def" = 1 removes; else the posted text is stored.
    void updateString(const ZTString* key);
    // A value below minimum (the default entry) removes; else the interval in seconds.
    void updateTimer(const ZTString* key, int minimum, int maximum);
    // The check box "DefAccess" removes; else the access-mode fields (when all are valid).
    void updateAccessMode(const ZTString* key);

    // Displays at "^c".
    void displayBoolean(const ZTString* key, char c);
    void displaySize(const ZTString* key, char c);
    // values: at most 39; null: -1, 0, 1, 3, 5, 10, 30, 100 ... 100000 (-1 shown "Unlimited").
    void displayInt(const ZTString* key, char c, const int* values = nullptr, int n = 0);
    void displayEnum(const ZTString* key, char c, const char* const* names,
                     const char* const* labels = nullptr);
    // A text field (SIZE size, MAXLENGTH 1000); with defaults two radio buttons "key-def".
    void displayString(const ZTString* key, char c, int size);
    void displayTimer(const ZTString* key, char c, int minimum, int maximum);
    // "DefAccess" (a check box, or a hidden "0" without defaults) and the access-mode cells.
    void displayAccessMode(const ZTString* key, char c);

    // The first key whose posted value an update could not read (null: none); a page refuses
    // the whole submission then.
    const ZTString* refusedKey() const { return refused; }

private:
    // "default (text)".
    static void defaultText(char (*buffer)[128], const char* text);

    const VWebSettings* request;
    VMutableData* page;
    const ZTArray* editableKeys;
    VSettings* settings;
    const VSettings* defaults;
    VBMutableData scratch;
    const char* utf8Charset = nullptr;
    const ZTString* refused = nullptr;
    std::string refusedText;
};
