// The ESMTP parameters of MAIL FROM and RCPT TO (RET, ENVID, SIZE, AUTH; NOTIFY, ORCPT) and
// the xtext coding their values travel in. Plain functions over caller buffers; no state, any
// thread. A decoded value must stay within the printable bytes 0x21-0x7E (an ORCPT may add
// blanks inside quotes): anything else could write extra envelope lines or reach delivery
// reports. Results are booleans; no error objects.
#pragma once

// system
#include <cstdint>

// What one MAIL command carries past its address.
struct SMTPMailParameters {
    // -1 none, 1 RET=FULL, 0 RET=HDRS.
    int returnOption = -1;
    // 100 characters, the most a client may send (RFC 3461), and the NUL.
    char envelopeID[101] = {};
    uint32_t declaredSize = 0;
    bool hasAuth = false;
    // The AUTH value (decoded); "<>" marks a null AUTH.
    char auth[255] = {};
    bool nullAuth() const;
};

// What one RCPT command carries past its address.
struct SMTPRecipientParameters {
    bool success = false;
    bool failure = true;
    bool delay = true;
    char originalRecipient[255] = {};
};

// Decodes one xtext value at text (up to the end, a blank, a control byte or "=") into
// buffer (size bytes with the NUL). False on a bad "+XX", a decoded byte outside 0x21-0x7E,
// or a value longer than size - 1. *end (optional) gets where the value ended.
bool readHexEncoded(const char* text, const char* limit, char* buffer, unsigned int size,
                    const char** end);
// Encodes printable text as xtext ("+", "=" and bytes outside 0x21-0x7E as "+XX"); the
// length written, or 0 when it does not fit in size bytes with the NUL.
unsigned int SMTPEncodeXText(const char* text, unsigned int length, char* buffer,
                             unsigned int size);

// The parameters after the address, text..limit. False on an unknown keyword, a repeated one
// or a bad value.
bool SMTPParseMailParameters(const char* text, const char* limit, SMTPMailParameters& out);
bool SMTPParseRecipientParameters(const char* text, const char* limit,
                                  SMTPRecipientParameters& out);
