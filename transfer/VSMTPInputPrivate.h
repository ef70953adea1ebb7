// What the SMTP session's sources share: time-outs and the caret substitution of reply texts.
// No state. No error objects.
#pragma once

namespace smtpinput {

constexpr int commandTimeout = 300;
constexpr int writeTimeout = 240;

// pattern with ^0..^(count-1) replaced by values (null as empty), cut to size - 1 bytes.
void substitute(char* buffer, unsigned int size, const char* pattern, const char* const* values,
                int valueCount);

}  // namespace smtpinput
