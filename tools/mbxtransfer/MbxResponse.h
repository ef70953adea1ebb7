// Reading IMAP responses in the transfer tool: strings (quoted, literal or bare), literals
// left over at the end of a line we do not parse, and the wait for a command's tagged reply.
// Literal lengths are checked against a limit before anything is allocated; a literal over
// the limit is read and dropped so the connection stays in step.
#pragma once

// system
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// this folder
#include "tools/mbxtransfer/MbxConnection.h"

// The largest message and the largest name or delimiter taken from a literal.
constexpr uint64_t messageLiteralLimit = uint64_t{1} << 30;
constexpr uint64_t nameLiteralLimit = 64 * 1024;

enum class MbxStringRead {
    ok,        // value holds the string
    tooLarge,  // a literal over the limit (or beyond memory) was dropped; value is empty
};

// Reads the string at pos in line. At "{n}" closing the line it reads the literal of n bytes
// and then the next line into line, with pos at its start. At a double quote it takes the
// quoted text, undoing backslash escapes. Otherwise it takes the rest of the line when
// toLineEnd is set, else the text up to a blank or ")".
MbxStringRead ReadIMAPString(MbxConnection& connection, std::string& line, size_t& pos,
                             std::string& value, uint64_t limit, bool toLineEnd,
                             size_t maxChars = lineLimit);

// While line ends with a literal marker, reads and drops the literal and the line after it.
void SkipTrailingLiterals(MbxConnection& connection, std::string& line, size_t maxChars);

// Reads lines until the one tagged with tag (the tag followed by a blank), skipping the
// literals of the lines before it; line holds that tagged reply. See EndsCommand.
void ReadTaggedReply(MbxConnection& connection, std::string_view tag, std::string& line,
                     size_t maxChars);

// True when the last line read on connection was cut at its limit (see ReadResponseLine); then
// says so on standard error, with the start of the line.
bool ReportCutLine(const MbxConnection& connection, std::string_view line);

// True when a mailbox name read from the source holds NUL, which no IMAP string can carry; then
// says so on standard error.
bool ReportNameWithNul(std::string_view name);

// True when line is the tagged reply of tag.
bool IsTaggedReply(std::string_view line, std::string_view tag);
// True when line is the tagged reply of tag, the command in progress on connection. A reply
// tagged with another of the tool's tags answers no command in progress: the server is out of
// step (it answered one command twice, say), so whatever it sends next would be taken for the
// wrong command's answer. That ends the program with status 1.
bool EndsCommand(const MbxConnection& connection, std::string_view line, std::string_view tag);
