// The forms of a subscribers-file line's fields: mode codes and words, the 7-character number
// form, the 19-character time form, new confirmation IDs, and the test an address passes
// before it may become a line or a recipient. Plain functions; any thread.
// Errors: IncorrectEMailAddressError, VMailList::UnroutableSubscriberError.
#pragma once

// system
#include <string>

// foundation
#include "foundation/ZTError.h"

// mailformats
#include "mailformats/RFC822Parser.h"

// The 4-character code of a mode word ("f___" for "feed").
std::string SubscriberModeCode(const char* modeWord);
// The mode word constant (VMailList::allOperations) a field starts with, or null.
const char* SubscriberModeWord(const char* field);
// A new confirmation ID: 10 decimal digits from the random generator, and a NUL.
void NewConfirmationID(char (&out)[11]);
// 7 characters: "0000012", "-000003".
std::string SubscriberNumberString(int value);
int GetSubscriberNumber(const char* line, int field);
// 19 characters: "DD-MM-YYYY HH:MM:SS" (GMT).
std::string SubscriberTimeString(unsigned int time);
unsigned int GetSubscriberTime(const char* line, int field);
// The field (up to TAB, CR, LF or the end), cut to size - 1 bytes; false when the line ends first.
bool ReadSubscriberField(const char* line, int field, char* buffer, unsigned int size);

// One address read whole from text as typed (trailing blanks allowed), its comment with it:
// false where the reader would join words apart ("x y@d" as xy@d) or stop before a second
// address or other text, either of which would subscribe another than the one typed.
bool ReadWholeSubscriberAddress(const char* text, AddressBuffer* address, AddressBuffer* comment);
// An address a line or an envelope can hold: 1 to 253 bytes, none a control byte, blank or DEL.
bool SubscriberAddressIsSafe(const char* address);
// The address checked (safe, and routed to some module) and copied unchanged into out.
[[nodiscard]] ZTError CheckSubscriberAddress(char (&out)[255], const char* address);
