// What the two rule pages share: the mode words, the keyword, operator and action tables,
// the simple rules' names and the name check. Constants and pure helpers: no state, no lock.
// Errors: BadRuleNameError from readRuleName.
#pragma once

// system
#include <string>

// foundation
#include "foundation/ZTError.h"

class ZTArray;
class ZTObject;
class VBMutableData;
class VWebSettings;

namespace VRuleWebPrivate {

extern const char* const rulesAllowedNothing;     // "No"
extern const char* const rulesAllowedFilter;      // "Filter Only"
extern const char* const rulesAllowedButExecute;  // "All But Exec"
extern const char* const rulesAllowedAll;         // "Any"

// "---" first, null-terminated.
extern const char* const allAdminActions[];
extern const char* const allActions[];
extern const char* const allActionsButExecute[];
extern const char* const allActionsFilter[];
extern const char* const allActionsNothing[];
extern const char* const accountKeywords[];
extern const char* const serverKeywords[];
extern const char* const operators[];

inline constexpr const char* vacationName = "#Vacation";
inline constexpr const char* redirectName = "#Redirect";

bool isMode(const char* mode, const char* word);
// "#Vacation" or "#Redirect" (no case): never a row of the list.
bool isSimpleRule(const ZTArray* rule);
// True when the word is one of the list's entries after "---" (no case).
bool isListed(const char* const* list, const char* word);
// Rule texts are UTF-8 wherever they are read. charset names the single-byte charset of a page
// (WebAdmin's ISO-8859-1), or is null on a page whose texts are posted and shown as they are.
// A posted text in UTF-8 ("&#N;" of a character the page lacks as that character).
std::string postedText(const char* posted, const char* charset);
// The text HTML-escaped for the page (HTMLStoredText) in place of the marker c.
void substituteText(VBMutableData& page, const char* text, char c, const char* charset);
// A posted rule name (at most 99 bytes in UTF-8, trimmed); present tells whether the field was
// posted. BadRuleNameError for an empty name, a longer one, or one with a control character or
// any of # < > " backslash.
[[nodiscard]] ZTError readRuleName(const VWebSettings* request, const char* field,
                                   char (*name)[100], bool& present, const char* charset);
// A new rule (one reference): priority, name, the conditions and actions (retained; null gives
// an empty array).
ZTArray* newRule(const char* priority, const ZTObject* name, ZTArray* conditions, ZTArray* actions);

}  // namespace VRuleWebPrivate
