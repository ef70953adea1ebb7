// VRedirectSignature: the signed links of message text. An http or https link in a message is
// shown as "/Redirect/" (or "/SRedirect/") followed by a signature, "/" and the target; the
// signature is HMAC-SHA1 of the target keyed by the server's secret, so the redirect realm
// only sends a browser where a message page itself pointed it (no open redirect).
// Pure functions; the key belongs to the caller. No error objects.
#pragma once

// foundation
#include "foundation/ZTData.h"

class VRedirectSignature {
public:
    // Hexadecimal digits of a signature (HMAC-SHA1, lower case).
    static constexpr unsigned int signatureLength = 40;

    // Appends the signature of the target's bytes (as they stand in the link's path).
    static void appendSignature(ZBMutableData& out, const ZBData& key, const char* target,
                                unsigned int length);
    // For the path after the realm ("SIGNATURE/TARGET", not URL-decoded): the target when the
    // signature is the key's, else null. An empty key never verifies.
    static const char* checkedTarget(const char* path, const ZBData& key);
};
