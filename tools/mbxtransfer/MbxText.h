// Text helpers of the transfer tool: the cursor-style scanners used on IMAP response lines,
// the encoding of values as IMAP strings, mailbox-name translation and the clean-up of the
// flags and dates a source server hands us before they go into an APPEND.
// Nothing here touches a connection; everything is pure and safe on any input.
#pragma once

// system
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// True when the first n characters of a and b are equal, ASCII letters compared without case.
// Texts shorter than n compare by their whole length.
bool SameTextNoCase(std::string_view a, std::string_view b, size_t n);
// Whole texts, ASCII letters without case.
bool SameWordNoCase(std::string_view a, std::string_view b);
// True when line begins with prefix, ASCII letters without case.
bool BeginsWithNoCase(std::string_view line, std::string_view prefix);

// Moves pos past blanks and tabs; returns the character reached ('\0' at the end).
char SkipBlanks(std::string_view line, size_t& pos);
// Skips blanks, then matches word without case. On a match followed by a non-letter the cursor
// moves past the word and following blanks and the result is true; otherwise false.
bool MatchKeyword(std::string_view line, size_t& pos, std::string_view word);
// A "(flags)" list of a LIST or LSUB line, when one starts at pos: pos moves past its ")" (or to
// the line's end) and the blanks after it. True when the list holds \NoSelect.
bool ReadNoSelectFlag(std::string_view line, size_t& pos);
// Moves pos from the opening quote of a quoted string past its closing one (or to the end).
void SkipQuoted(std::string_view text, size_t& pos);
// A parenthesised list starting at pos ("(" there): pos moves past its matching ")" (or to the
// line's end) and the blanks after it. Quoted strings and nested lists inside are skipped whole,
// so a ")" within them ends nothing. Returns where the list's content ends: the index of that
// ")", or the line's size.
size_t SkipParenthesised(std::string_view line, size_t& pos);
// Moves pos over one piece of a FETCH item of no interest: a parenthesised or quoted value
// whole, so that a ")" inside it ends nothing; else one character.
void SkipItemOfNoInterest(std::string_view line, size_t& pos);
// Skips blanks, one optional sign and decimal digits; saturates instead of overflowing.
long long ReadNumber(std::string_view line, size_t& pos);

// The largest value a literal length may have (saturated on overflow).
constexpr uint64_t literalLengthOverflow = UINT64_MAX;
// True when line ends with a literal marker "{n}"; n is set (saturated on overflow).
bool LiteralAtEnd(std::string_view line, uint64_t& n);

// True when value can travel as a quoted string: no CR, LF, NUL, double quote or 8-bit byte.
bool FitsQuotedString(std::string_view value);
// value as a quoted string, with backslashes escaped; only for values FitsQuotedString accepts.
std::string QuotedString(std::string_view value);

// Replaces every source delimiter in name by the destination delimiter (which may be empty).
std::string TranslateMailboxName(std::string_view name, std::string_view sourceDelimiter,
                                 std::string_view destinationDelimiter);

// The FLAGS text of a FETCH response made fit for APPEND: only well-formed flag atoms, without
// "\Recent" (servers refuse to set it), separated by one blank.
std::string AppendableFlags(std::string_view flags);
// True when an INTERNALDATE text holds only the characters a date-time is written with.
bool PlainDateText(std::string_view date);
// The instant of an INTERNALDATE text ("17-Jul-1996 02:44:25 -0700", the day perhaps led by a
// blank) as seconds since 1970; false when the text is no such date.
bool InternalDateInstant(std::string_view date, long long& seconds);

// Peer text made safe to print: C0 and C1 control characters become \xHH, both bytes of a C1
// written in UTF-8 included; other bytes, valid UTF-8 or not, are kept.
std::string Printable(std::string_view text);
