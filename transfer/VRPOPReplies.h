// The POP3 client's readers of server replies (RFC 1939): the status indicator, the APOP time
// stamp of a greeting, the STAT answer and the lines of a UIDL listing. Each reads one line the
// session has read whole through its bounded line reader and never looks past the length it
// is given. Stateless, any thread. No error objects: each tells whether the text parsed.
#pragma once

// system
#include <string>

namespace RPOPReplies {

// The longest unique identifier RFC 1939 allows.
constexpr unsigned int maxUIDLength = 70;

// "+OK" at the start, without regard to case, nothing required after it: true, with *after
// set behind it.
bool isPositive(const char* line, unsigned int length, unsigned int* after);
// The time stamp of a greeting, given the text behind "+OK": when at least three characters
// are left, from the first "<" through the first ">" after it; empty when there is none.
std::string greetingTimeStamp(const char* text, unsigned int length);
// The text behind "+OK" of a STAT answer: a message count within 0..2147483647 and a size in
// octets (at most 2^53), each a run of digits, blanks before and between them, anything after
// a blank. False for anything else.
bool readStat(const char* text, unsigned int length, int& count, unsigned long long& size);

enum class ListingLine { entry, end, bad };
// A line of a UIDL listing: "." alone ends it; a message number (1..2147483647), blanks and an
// identifier of 1 to maxUIDLength characters 0x21..0x7E, then at most blanks, is an entry.
ListingLine readUIDLLine(const char* line, unsigned int length, int& number, std::string& uid);

}  // namespace RPOPReplies
