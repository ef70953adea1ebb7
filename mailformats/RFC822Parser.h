// The RFC 822 address parser and the 255-byte address buffers (254 characters and a NUL) in
// which addresses, local parts and domains travel. Every form (phrase <addr>, comments, quoted
// local parts, source routes, "!" paths, "%" relays, groups in lists) is reduced to one local
// part, with relay hosts in "%" notation, and one domain (the host visited first).
// An address that does not fit a buffer is rejected, never cut. Reentrant, no state.
// Error object for callers: IncorrectEMailAddressError.
#pragma once

// system
#include <string>

// foundation
#include "foundation/ZTError.h"

using AddressBuffer = char[255];
constexpr unsigned int AddressBufferChars = 254;

// "Incorrect Email Address".
extern const ZTConstantString IncorrectEMailAddressError;

// Parses one address at text. With a null domain buffer the domain is appended to the local
// part as "@domain"; with a null comment buffer phrases and comments are dropped. The comment
// buffer gets the phrase before an address in angle brackets and the comments before and after
// the address, never those between its own tokens. In list mode the address must be followed
// by "," or the end (not consumed), and a group ("name: a, b;") yields its members one call at
// a time. Returns the position after the address, past blanks and comments, or null;
// *errorPosition (optional) is then where the error was found. After a failure none of the
// buffers is meaningful.
const char* ParseEmailAddress(const char* text, AddressBuffer* localPart, AddressBuffer* domain,
                              AddressBuffer* comment, const char** errorPosition, bool listMode);

// A group of an address list ("name: a, b;"): the position after its label's ":", with the
// name in label (quotes removed, comments dropped), or null when text starts no group; and the
// group's end, the ";" that closes it (outside quotes, comments and angle brackets) or the end
// of the line.
const char* ReadAddressGroupLabel(const char* text, AddressBuffer* label);
const char* FindAddressGroupEnd(const char* text);

// "<" (with the flag), local part, "@domain" (when the domain is non-empty), ">" (with the flag).
// False, with the output left empty, when the result would not fit.
bool ComposeParsedAddress(AddressBuffer* out, bool angleBrackets, const char* domain,
                          const char* localPart);
// Appends "@domain" when the domain is non-empty. False, with the buffer emptied, when it does
// not fit: a partial address is never left behind.
bool AddDomainToAddress(AddressBuffer* address, const char* domain);
// Appends a string. False, with the buffer emptied, when it does not fit.
bool AddStringToString(const char* text, AddressBuffer* buffer);
// Removes every double quote in place; between quotes "\x" becomes x. True when the text held a
// double quote.
bool RemoveQuotes(char* text);
// The text as one quoted string, each '"' and backslash escaped: RemoveQuotes gives it back.
std::string QuotedString(const char* text);
// Copies raw address text (quotes kept) from cursor up to end, a control byte (escaped or not)
// or, outside quotes, one of the stop bytes (may be null). False when it would exceed 253 characters, or when
// nothing was copied and empty is not allowed.
bool ReadAddressString(const char*& cursor, const char* end, AddressBuffer& out, const char* stops,
                       bool allowEmpty);
