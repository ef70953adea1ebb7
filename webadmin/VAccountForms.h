// The two sub-forms the account pages share (the settings page, the defaults, the template):
// the main settings, each a defaulted menu, and the basic settings (password, real name,
// the directory's custom attributes). Built per request on the page thread. Errors:
// VAccount's "incorrect password string".
#pragma once

// system
#include <string>

// foundation
#include "foundation/ZTError.h"

class ZTArray;
class VMutableData;
class VSettings;
class VWebSettings;

namespace VAccountForms {
// On "Update" the editable main keys are taken from the form, then all are shown. The key of
// a posted value that could not be read, for the page to refuse (null: none).
[[nodiscard]] const ZTString* modifyAndDisplayMainSettings(const VWebSettings* request, VSettings* settings,
                                                          const VSettings* defaults, VMutableData* page,
                                                          const ZTArray* rights);
// On "Update", when the rights allow "BasicSettings", the basic keys are taken; "********"
// keeps the password. The password is never shown.
[[nodiscard]] ZTError modifyAndDisplayBasicSettings(const VWebSettings* request,
                                                    VSettings* settings, const VSettings* defaults,
                                                    VMutableData* page, const ZTArray* rights);
// The server-wide account defaults with the domain's laid over them (+1).
VSettings* EffectiveDefaults(const class VDomain* domain);
// Text typed into a page in UTF-8: the pages are ISO-8859-1, which browsers post as
// windows-1252; text that already is UTF-8 (a script's post) stays as it is.
std::string TypedAsUTF8(const char* typed);
}  // namespace VAccountForms
