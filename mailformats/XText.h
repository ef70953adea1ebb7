// The xtext form of SMTP parameters: every byte outside '!'..'~', and '+' and '=', written as
// '+' and two upper-case hex digits, so that a word never holds a blank, a line end or a
// control byte. Plain functions over std::string; any thread. No error objects: decoding
// answers false for a malformed word.
#pragma once

// system
#include <string>
#include <string_view>

// Appends the xtext form of text to out.
void AppendXText(std::string& out, std::string_view text);
// The text of an xtext word into out; false when a '+' is not followed by two hex digits or
// the word holds a byte that xtext never writes raw.
bool DecodeXText(std::string_view word, std::string& out);
