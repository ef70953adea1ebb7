// Envelope lines of queue files: forming a return-path or recipient line with its fixed
// columns, forming the 33-byte prefix the dequeuer writes back over a line, and parsing a line.
// Plain functions over caller buffers; no state, any thread.
// Results: a byte count (0 when the buffer is too small) or a boolean; no error objects.
#pragma once

// system
#include <cstdint>

// The four notification flags of a recipient line, in column order 34-37.
struct addressOptions {
    bool success = false;
    bool failure = true;
    bool delay = true;
    bool relay = false;
};

// Letters of the states 0-5 (address result codes); index 3 is the return path's.
extern const char EnvelopeStateLetters[];  // "WDTIEe"

constexpr unsigned int EnvelopeAddressColumn = 39;
constexpr unsigned int EnvelopeFieldChars = 253;
constexpr unsigned int EnvelopeUpdatedLength = 33;

// One whole line, line end included, at buffer; kind 'P' or 'R'. Returns its length, or 0
// when it does not fit in size bytes, a field holds a CR or LF that could start another
// envelope line, or ReadTextEnvelope would not read the line or the address back as it is
// (a control byte, a blank outside quotes, more than EnvelopeFieldChars characters).
unsigned int FormTextEnvelope(char* buffer, unsigned int size, char kind, int state,
                              const char* address, const addressOptions* options,
                              const char* originalAddress);
// Columns 0-32 of a recipient line for state and time (and the blank of 33): 33, or 0 when
// size is below 34.
unsigned int FormUpdatedEnvelope(char* buffer, unsigned int size, int state, uint32_t time);
// Parses one P or R line (NUL-terminated, without its line end). address and originalAddress
// are 255-byte buffers; originalAddress may be null.
bool ReadTextEnvelope(const char* line, char* kind, uint32_t* time, int* state, int* number,
                      char (*address)[255], addressOptions* options,
                      char (*originalAddress)[255]);
// True when the text holds a byte that would break an envelope line (CR, LF).
bool EnvelopeTextIsUnsafe(const char* text);
