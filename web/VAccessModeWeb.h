// The access-mode form: a VAccessMode read from and written as the "Access" check boxes of a
// WebAdmin form (one value per enabled service). The set itself lives in accounts/; these are
// its web functions. Stateless; no error objects.
#pragma once

// accounts
#include "accounts/VAccessMode.h"

// this folder
#include "web/VMutableData.h"

class VWebSettings;

class VAccessModeWeb {
public:
    // Replaces the set by the services the form's "Access" values name (none: the empty set);
    // false when a value names no service (the named ones are still taken).
    static bool getWebSettings(VAccessMode& mode, const VWebSettings* request);
    // Nine table cells into the buffer: check boxes when editable, else "+" or "-" (a hidden
    // field keeps each enabled service in the submitted form). Returns the buffer.
    static VBMutableData& formWebSettings(const VAccessMode& mode, VBMutableData& buffer,
                                          bool editable);
};
