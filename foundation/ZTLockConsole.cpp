// Formats the few fixed lock and clock diagnostics and hands them to the console log.

// system
#include <syslog.h>
#include <unistd.h>

#include <cstdio>

// this folder
#include "foundation/ZTLockConsole.h"

namespace {

void writeLine(const char* line, int length)
{
    if (length < 0) return;
    if (length > 98) length = 98;
    char buffer[100];
    for (int i = 0; i < length; i++) buffer[i] = line[i];
    buffer[length] = '\n';
    ssize_t ignored = write(2, buffer, static_cast<size_t>(length) + 1);
    (void)ignored;
    syslog(LOG_MAIL | LOG_ALERT, "%.*s", length, buffer);
}

} // namespace

void ZTLockConsole(const char* format, const char* text)
{
    char line[128];
    int n = std::snprintf(line, sizeof line, format, text != nullptr ? text : "");
    writeLine(line, n < static_cast<int>(sizeof line) ? n : static_cast<int>(sizeof line) - 1);
}

void ZTLockConsoleNumber(const char* format, int number)
{
    char line[128];
    int n = std::snprintf(line, sizeof line, format, number);
    writeLine(line, n < static_cast<int>(sizeof line) ? n : static_cast<int>(sizeof line) - 1);
}
