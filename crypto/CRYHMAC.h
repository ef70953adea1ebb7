// HMAC-SHA-1 (RFC 2104) over the SHA-1 of this folder, and the comparison of secrets' products
// (MACs, Finished values, signatures, form tokens) in a time that does not depend on where they
// differ. Pure functions; any thread; nothing fails.
#pragma once

inline constexpr unsigned int CRYHMACSHA1Length = 20;

void CRYHMACSHA1(const void* key, unsigned int keyLength, const void* text, unsigned int length,
                 unsigned char digest[CRYHMACSHA1Length]);

// Looks at every byte whatever the first difference.
bool CRYConstantTimeEqual(const void* a, const void* b, unsigned int n);
