// VWebFormToken: what lets a form change something: a hidden "FormToken" field the page layer
// writes into each POST form it sends, checked before a POST runs its page. On WebAdmin it is
// HMAC-SHA-1 of the realm and the administrator under the server secret of the owner-only
// Settings/WebFormKey.data (random at the first start, written whole, then renamed); WebUser
// sessions use their own token. The secret is set at start-up and read without a lock.
// Errors: FormOutOfDateError.
#pragma once

// system
#include <string>

// foundation
#include "foundation/ZTData.h"
#include "foundation/ZTError.h"

class VBMutableData;
class VWebSettings;

class VWebFormToken {
public:
    static const ZTConstantString keyFormToken;  // "FormToken"
    // "the form is out of date or came from another site; reload the page"
    static const ZTConstantString FormOutOfDateError;
    static constexpr unsigned int secretLength = 32;

    // Start-up (after the settings folder exists) and shutdown.
    static void init();
    static void retire();
    // The server secret (also the key of the signed links of later pages); a process-local
    // random one when init did not run or could not store one.
    static const ZBData& serverSecret();

    // The WebAdmin token of an administrator (full name, any case) in a realm.
    static std::string adminToken(const char* realm, const char* administrator);
    // The token field written into every form of the page whose METHOD is POST, right after
    // the form's start tag. token: hexadecimal text.
    static void writeIntoForms(VBMutableData& page, const std::string& token);
    // Whether the request's "FormToken" equals the token (compared in constant time).
    static bool check(const VWebSettings& request, const std::string& token);
};
