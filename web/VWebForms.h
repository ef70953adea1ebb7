// The HTML form writers: every input element of the system's forms (menus, check boxes, radio
// buttons, hidden, text, file and password fields, buttons, text areas), the fixed menus, the
// shared form keys, the jump page, the folder listing, per-row form keys and URL decoding.
// Each writer replaces the whole content of a scratch buffer with one element and returns it,
// to be substituted at a marker (substituteData). Every attribute value is quoted and
// HTML-escaped; the C... forms take the name as text, the Form... forms as a key object.
// Stateless (the tables are constants); no error objects.
#pragma once

// system
#include <string>

// foundation
#include "foundation/ZTString.h"

// kernel
#include "kernel/VSettings.h"

// this folder
#include "web/VMutableData.h"

class ZBArray;

// Shared form keys.
extern const ZTConstantString keyUpdate;     // "Update"
extern const ZTConstantString keyCreate;     // "Create"
extern const ZTConstantString keyNewName;    // "NewName"
extern const ZTConstantString keyRename;     // "Rename"
extern const ZTConstantString keyRemove;     // "Remove"
extern const ZTConstantString keyFilter;     // "Filter"
extern const ZTConstantString keyLimit;      // "Limit"
extern const ZTConstantString keySelectAll;  // "SelectAll"
extern const ZTConstantString keyImport;     // "Import"
extern const ZTConstantString keyAliasName;  // "AliasName"
extern const ZTConstantString keyElem;       // "Elem"
extern const ZTConstantString HTMLSuffix;    // "html", the extension of page templates
// "Disabled", "Enabled", null: the enabled menu.
extern const char* const tYesNo[];

// The fixed menus' tables.
inline constexpr int HTMLLogLevelCount = 6, HTMLSizeCount = 14, HTMLTimeCount = 25,
                     HTMLLimitCount = 11, HTMLTimeOfDayCount = 48;
extern const char* const HTMLLogLevelLabels[HTMLLogLevelCount + 1];  // "Crashes Only" ...
extern const int HTMLSizeValues[HTMLSizeCount];    // -1, 0, 1024 ... 314572800 ("Other")
extern const char* const HTMLSizeLabels[HTMLSizeCount];
extern const int HTMLTimeValues[HTMLTimeCount];    // seconds: 0, 1, 5 ... 2678400
extern const char* const HTMLTimeLabels[HTMLTimeCount];
extern const int HTMLLimitValues[HTMLLimitCount];  // 10, 30 ... 1000000

// A SELECT menu. values: null for 0..n-1; labels: null for the values' numbers. The option of
// current is selected; a current value that the table lacks gets an option of its own in
// value order (labelled by its number; by its interval or time of day in the time menus).
// With a default label, a first option valued just below the table (-1; -2 when the table
// starts below 0; 0 when it starts above 0) is selected when current is not above it. Without
// values the first option not below current is selected (the last when none is).
VBMutableData& CFormHTMLMenu(VBMutableData& buffer, const char* name, const int* values,
                             const char* const* labels, int n, int current,
                             const char* defaultLabel = nullptr);
VBMutableData& FormHTMLMenu(VBMutableData& buffer, const ZTString* key, const int* values,
                            const char* const* labels, int n, int current,
                            const char* defaultLabel = nullptr);
// Values and labels are the array's texts; the one at selected (else the last) is selected.
VBMutableData& CFormHTMLMenu(VBMutableData& buffer, const char* name, const ZBArray& values,
                             int selected);
// Values 0..n-1 over a null-terminated name table, labelled by labels or the names; selects
// the last entry equal to current (no case), else the first.
VBMutableData& CFormHTMLEnumMenu(VBMutableData& buffer, const char* name,
                                 const char* const* table, const char* current,
                                 const char* const* labels = nullptr);
VBMutableData& FormHTMLEnumMenu(VBMutableData& buffer, const ZTString* key,
                                const char* const* table, const char* current,
                                const char* const* labels = nullptr);
VBMutableData& FormHTMLLogMenu(VBMutableData& buffer, int level, const ZTString* key);
// A size in the menu's table (or -2 with a default label) gives the menu, any other size a
// text field with it written as a size ("5M", "unlimited"). Given a refused text, the field
// shows that text as it was typed, whatever current is.
VBMutableData& FormHTMLSizeMenu(VBMutableData& buffer, const ZTString* key, int64_t current,
                                const char* defaultLabel = nullptr, const char* refusedText = nullptr);
// The time-interval entries from the largest not above minimum to the largest not above
// maximum.
VBMutableData& CFormHTMLTimeMenu(VBMutableData& buffer, const char* name, int minimum,
                                 int maximum, int current, const char* defaultLabel = nullptr);
VBMutableData& FormHTMLTimeMenu(VBMutableData& buffer, const ZTString* key, int minimum,
                                int maximum, int current, const char* defaultLabel = nullptr);
VBMutableData& FormHTMLLimitMenu(VBMutableData& buffer, const ZTString* key, int current);
VBMutableData& CFormHTMLTimeOfDayMenu(VBMutableData& buffer, const char* name, int current);
VBMutableData& FormHTMLTimeOfDayMenu(VBMutableData& buffer, const ZTString* key, int current);
// "Disabled" / "Enabled".
VBMutableData& FormHTMLEnabledMenu(VBMutableData& buffer, const ZTString* key, bool flag);

VBMutableData& CFormHTMLCheckBox(VBMutableData& buffer, const char* name, bool checked);
VBMutableData& CFormHTMLCheckBox(VBMutableData& buffer, const char* name, const char* value,
                                 bool checked);
VBMutableData& FormHTMLCheckBox(VBMutableData& buffer, const ZTString* key, bool checked);
VBMutableData& FormHTMLCheckBox(VBMutableData& buffer, const ZTString* key, const char* value,
                                bool checked);
VBMutableData& CFormHTMLRadioButton(VBMutableData& buffer, const char* name, int value,
                                    bool checked);
VBMutableData& FormHTMLRadioButton(VBMutableData& buffer, const ZTString* key, int value,
                                   bool checked);
VBMutableData& CFormHTMLHiddenField(VBMutableData& buffer, const char* name, const char* value);
VBMutableData& CFormHTMLHiddenField(VBMutableData& buffer, const char* name, int value);
VBMutableData& FormHTMLHiddenField(VBMutableData& buffer, const ZTString* key, const char* value);
VBMutableData& FormHTMLHiddenField(VBMutableData& buffer, const ZTString* key, int value);
// A submit button; without a label it shows its name.
VBMutableData& CFormHTMLPushButton(VBMutableData& buffer, const char* name,
                                   const char* label = nullptr);
VBMutableData& FormHTMLPushButton(VBMutableData& buffer, const ZTString* key,
                                  const char* label = nullptr);
VBMutableData& CFormHTMLFileField(VBMutableData& buffer, const char* name);
VBMutableData& FormHTMLFileField(VBMutableData& buffer, const ZTString* key);
VBMutableData& CFormHTMLStringField(VBMutableData& buffer, const char* name, const char* value,
                                    bool password, int size, int maxLength);
VBMutableData& FormHTMLStringField(VBMutableData& buffer, const ZTString* key, const char* value,
                                   bool password, int size, int maxLength);
VBMutableData& CFormHTMLTextArea(VBMutableData& buffer, const char* name, const char* text,
                                 unsigned int length, int rows, int columns, bool editable);
VBMutableData& FormHTMLTextArea(VBMutableData& buffer, const ZTString* key, const char* text,
                                unsigned int length, int rows, int columns, bool editable);
// A text field and a text area showing UTF-8 text on a page in a single-byte charset (one with
// a table): a character the charset lacks goes as a numeric reference, which a browser posts
// back as "&#N;" (see PostedAsUTF8).
VBMutableData& CFormHTMLUTF8StringField(VBMutableData& buffer, const char* name, const char* text,
                                        const char* charset, int size, int maxLength);
VBMutableData& CFormHTMLUTF8TextArea(VBMutableData& buffer, const char* name, const char* text,
                                     const char* charset, int rows, int columns);
// A stored text for a page in a single-byte charset, HTML-escaped into the reset buffer: a UTF-8
// one by its characters; with charset null, any text as its bytes.
VBMutableData& HTMLStoredText(VBMutableData& buffer, const char* text, const char* charset);
// A text field holding a stored text, shown as HTMLStoredText shows it.
VBMutableData& CFormHTMLStoredStringField(VBMutableData& buffer, const char* name, const char* text,
                                          const char* charset, int size, int maxLength);
// The charset of a Western single-byte page (WebAdmin's, a session's ISO-8859-1), whose fields
// show UTF-8 texts as characters; null for any other.
const char* UTF8TextsCharset(const char* charset);
// The charset a browser reads a page of this charset in, and so posts its forms in: one
// labelled us-ascii or ISO-8859-1 is windows-1252, one of ISO-8859-9 windows-1254; any other is
// itself. Both are entries of KnownCharsets when the charset is.
const char* PostedCharset(const char* charset);
// Non-ASCII UTF-8: a text such a field shows by its characters.
bool IsUTF8Text(const char* text);
// A text posted by a form of a page in charset (one with a table; browsers post ISO-8859-1
// as windows-1252) in UTF-8, each "&#N;" of a character the page lacks as that character.
std::string PostedAsUTF8(const char* posted, const char* charset);
// The same, but a text that is UTF-8 already (a client posting UTF-8 whatever the page's
// charset) as it came.
std::string TypedAsUTF8(const char* posted, const char* charset);
// A text posted there for a value kept in the charset it came in: in UTF-8 when the stored value
// is UTF-8 or the text holds a character the page lacks (Latin-1 cannot keep it), else as posted.
std::string PostedKeepingCharset(const char* posted, const char* charset, bool storedUTF8);
// Reset and "Update" buttons.
VBMutableData& FormHTMLResetUpdateButtons(VBMutableData& buffer);

// The label of the largest time-interval entry not above seconds ("0 seconds" below 1).
const char* HTMLTimePeriodString(int seconds);
// The first entry equal to name (no case); 0 when none or for a null name.
int GetEnumIndex(const char* const* table, const char* name);
// The per-row key: index + 1000000 in decimal, its first digit replaced by the letter
// (index 5, "R": "R000005"). Returns the buffer.
char* FormIndexedLetterKey(char (*buffer)[24], int index, char letter);
// Cuts a final ".html" (any case) off a name of at least 6 bytes; true when it did.
bool CheckAndRemoveHTMLSuffix(char* name);
// Decodes in place ("+" a blank, "%HH" a byte; any other "%" stays). A text that would decode
// to a NUL is refused: false, the text unchanged.
bool RemoveURLEscapes(char* text);
// The same for a path as a client sent it, where "+" is itself.
bool RemovePathEscapes(char* text);

// A new page (plain) that shows the title and moves the browser on to the URL after the
// seconds. "^N", "^D" and "^P" in the title and the URL take n, d and p: HTML-escaped in the
// title, URL-escaped in the URL. Null for a URL that is not relative, http or https.
VMutableData* FormHTMLJumpPage(const char* title, const char* url, const char* n,
                               const char* d, const char* p, int seconds);
// A new page (plain) listing one folder: its files with sizes and times, its sub-folders
// (linked to their indexName when one is given) and, with an upload key, an upload form.
VMutableData* BuildHTMLDirectoryIndex(const char* path, const char* indexName,
                                      const ZTString* uploadKey);

// The roaming folders' "index.html" listing, installed into the account layer at start-up.
class VWebFolderIndex {
public:
    static void init();
    static void retire();
};
