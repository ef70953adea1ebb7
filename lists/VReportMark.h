// The mark a distribution's return path carries after the list name: "report-", the time the
// distribution went out (base 36) and a MAC of that time under the list's own random key, so
// that a delivery report can be tied to a distribution the list really sent and a forged one
// is known. Pure functions; any thread. Errors: none (a mark reads or it does not).
#pragma once

// system
#include <string>

// Marks older than this are not read (reports come back within the queues' retry time).
inline constexpr unsigned int ReportMarkLifetime = 14 * 86400;

// A new key: 32 lower-case hexadecimal digits from the random generator.
std::string NewReportKey();
// Exactly 32 hexadecimal digits.
bool IsReportKey(const char* text);
// "report-TIME-MAC" for a distribution sent at that time.
std::string ReportMark(const std::string& key, unsigned int sentTime);
// Whether part (the address part after the list name and "-") is a mark made under key, no
// older than ReportMarkLifetime and not from the future at now; its time into sentTime.
bool ReadReportMark(const std::string& key, const char* part, unsigned int now, unsigned int* sentTime);
