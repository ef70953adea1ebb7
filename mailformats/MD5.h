// MD5 message digest (RFC 1321), the one digest of the mail protocols (APOP, CRAM-MD5) and the
// base of the cryptography subsystem's MD5 functions.
// A context belongs to one caller at a time; nothing here is shared, nothing fails.
#pragma once

#include <cstdint>

struct MD5_CTX {
    uint32_t state[4];      // A B C D
    uint32_t count[2];      // bit count, low word first
    unsigned char buffer[64];
};

constexpr unsigned MD5DigestLength = 16;

// Starts a new digest.
void MD5Init(MD5_CTX* context);

// Adds length bytes of input; may be called any number of times.
void MD5Update(MD5_CTX* context, const unsigned char* input, unsigned int length);

// Writes the 16-byte digest and clears the context.
void MD5Final(unsigned char digest[16], MD5_CTX* context);

// Digest of one run of bytes.
void MD5String(const void* bytes, unsigned int length, unsigned char digest[16]);
