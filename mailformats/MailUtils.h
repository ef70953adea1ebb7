// Content encodings of the mail protocols (Base64, quoted-printable, RFC 2047 header words)
// and the APOP and CRAM-MD5 password digests. Every codec takes the capacity of its output and never writes beyond it;
// the ...Length helpers give the capacity that always holds the whole result.
// Pure functions on their arguments; safe from any thread. No error objects.
#pragma once

// system
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// The RFC 2045 alphabet and "=" (65 bytes with the NUL).
extern const char Base64EncodeTable[];
// 0-63 for each alphabet byte, Base64Stop for "=", Base64Skip for every other byte.
extern const unsigned char Base64DecodeTable[256];
constexpr unsigned char Base64Stop = 64;
constexpr unsigned char Base64Skip = 65;

// Output bytes EncodeBase64 needs for `length` input bytes: 4 per started group of 3.
constexpr unsigned int Base64EncodedLength(unsigned int length) { return (length + 2) / 3 * 4; }
// Largest output DecodeBase64 can produce from `length` input bytes (a lone last character
// still yields a byte).
constexpr unsigned int Base64DecodedMaxLength(unsigned int length)
{
    return length / 4 * 3 + (length % 4 == 0 ? 0 : length % 4 == 3 ? 2 : 1);
}

// Base64 with "=" padding, no line breaks, no NUL. Writes whole groups while they fit; returns
// the bytes written.
unsigned int EncodeBase64(const void* input, unsigned int length, char* output,
                          unsigned int capacity);
// Decodes up to the first "=" or the end, skipping every byte outside the alphabet (line
// breaks, blanks); never fails. Stops when the output is full; returns the bytes produced.
unsigned int DecodeBase64(const char* input, unsigned int length, char* output,
                          unsigned int capacity);
// True when the text is Base64 as a SASL answer must be, so that DecodeBase64 reads it whole:
// alphabet bytes only, "=" only as the padding of a last group. Missing padding, blanks at
// the end and a lone "=" (the empty answer) pass.
bool IsBase64Text(const char* text, unsigned int length);

// Quoted-printable body text with LF line ends ("=" LF, and "=" CR LF, are soft breaks). The
// output never exceeds the input length. Returns the output length.
unsigned int DecodeQuotedPrintable(const char* input, unsigned int length, char* output,
                                   unsigned int capacity);
// How much of one piece of a longer encoded text decodes here as it would in the whole, so
// that a large body can be decoded a piece at a time; the rest begins the next piece. Base64:
// up to the last whole group of four, or through the "=" that ends the text (ended set then).
// Quoted-printable: up to an "=" whose two bytes are still to come.
unsigned int Base64WholeGroups(const char* input, unsigned int length, bool& ended);
unsigned int QuotedPrintableWholeEscapes(const char* input, unsigned int length);
// The same with the RFC 2047 "Q" rule: "_" stands for a space.
unsigned int DecodeQuotedPrintableHeader(const char* input, unsigned int length, char* output,
                                         unsigned int capacity);
// Encodes as much of the input as fits: "=", control bytes (CR and LF included) and bytes of
// 128 and above as "=XX", everything else as is; no soft line breaks. *remaining counts the
// input bytes in and the bytes not yet encoded out. Returns the bytes written.
unsigned int EncodeQuotedPrintable(const void* input, unsigned int* remaining, char* output,
                                   unsigned int capacity);
// A text as quoted-printable lines (RFC 2045): lines of at most 76 characters with soft
// breaks, a blank ending a line encoded, line ends (CR LF, CR or LF) as LF.
std::string QuotedPrintableLines(std::string_view text);

// MD5 of challenge followed by password (RFC 1939 APOP) as 32 lower-case hexadecimal digits and a
// NUL into a 33-byte buffer. Any lengths; false only for a null argument.
bool MakeAPOPPassword(const char* password, const char* challenge, char* output);
// HMAC-MD5(secret, challenge) (RFC 2104, the CRAM-MD5 response of RFC 2195) the same way.
bool MakeCRAMPassword(const char* secret, const char* challenge, char* output);

// Text cut into pieces whose coded forms (code: the bytes of one character or escape sequence
// as written) take at most firstBudget bytes for the first and budget for the others, each
// read on its own: no character of the charset is split, and in ISO-2022-JP every piece ends
// in ASCII and designates again the set it starts in.
std::vector<std::string> CodedPieces(std::string_view text, const char* charset, size_t firstBudget, size_t budget,
                                     const std::function<std::string(std::string_view)>& code);

// Text as RFC 2047 Q words of at most 75 bytes, each a piece of its own (readers drop the blanks
// between adjacent words), never splitting a character of the charset. phrase: the stricter
// set allowed in a phrase or comment. firstWord: at most that many bytes for the first word,
// the room its line has left (a line holding a word is limited to 76 characters). reserve: the
// bytes the caller glues to a word (a bracket, a colon, a comma), kept free in every word.
void AppendEncodedWords(std::vector<std::string>& pieces, std::string_view text, const char* charset, bool phrase,
                        size_t firstWord = 75, size_t reserve = 0);

// Header lines are folded before headerFoldLength where a blank allows it; a line holding an
// RFC 2047 word is limited to encodedWordLineLength characters (RFC 2047 section 2).
constexpr unsigned int headerFoldLength = 78;
constexpr unsigned int encodedWordLineLength = 76;
// The room for the first encoded word of a field, after "Name: ".
size_t FirstWordRoom(const char* name);
// Appends "Name:", a blank, the pieces and LF. The first piece goes right after the blank, every
// later one starts with the blank before which the line is folded (LF) where the piece would
// take the line past its limit.
void AppendFoldedField(std::string& out, const char* name, const std::vector<std::string>& pieces);
