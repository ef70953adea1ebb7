// VWebFormToken: what lets a form change something. Every form of a dynamic page that changes
// state is a POST, and the page layer writes a hidden "FormToken" field into each POST form of
// the page it sends; a POST whose token is missing or wrong changes nothing and gets the 403
// page with FormOutOfDateError. On WebAdmin (Basic authorization, no session) the token is
// HMAC-SHA-1 of the realm and the administrator's name under the server secret, which lives in
// the owner-only file Settings/WebFormKey.data (made from the kernel's random generator at the
// first start, written whole, then renamed into place); WebUser sessions use their own token.
// The secret is set once at start-up (init) and read without a lock afterwards.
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
