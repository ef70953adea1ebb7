// Header-line writers into a plain byte buffer: a field with its value, and a field holding
// one address in angle brackets. The page buffer of the web layer calls these, so that code
// below the web layer (the queue, the rules) writes the same lines. No state, no errors.
#pragma once

class ZBMutableData;

// name, ": ", value, then tail when given (no line end of its own).
void AppendRFCField(ZBMutableData& buffer, const char* name, const char* value, const char* tail);
// name, ": ", the address in angle brackets unless it begins with "<", then a line end.
void AppendRFCAddressWithBrackets(ZBMutableData& buffer, const char* name, const char* address);
