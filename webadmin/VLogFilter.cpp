// The log monitor's filter and the filtering of log text.

// system
#include <cstring>
#include <initializer_list>

// foundation
#include "foundation/ZTData.h"

// mailformats
#include "mailformats/TextProtocol.h"

// kernel
#include "kernel/VConcreteLog.h"

// web
#include "web/VWebSettings.h"

// this folder
#include "webadmin/VLogFilter.h"

namespace {

// A log line: "HH:MM:SS.hh L SOURCE(name) text"; the level at byte 12, the rest from byte 14.
constexpr unsigned int lineHead = 14;

}  // namespace

bool IsLogFileName(const char* name)
{
    size_t length = std::strlen(name);
    if (length == 0 || length > 99 || name[0] == '.' || std::strstr(name, "..") != nullptr) return false;
    for (const char* c = name; *c != 0; c++)
        if (*c == '/' || *c == '\\' || static_cast<unsigned char>(*c) < 32) return false;
    return true;
}

int ReadLogTime(const char* text, unsigned int length)
{
    unsigned int at = 0;
    while (at < length && (text[at] == ' ' || text[at] == '\t')) at++;
    if (at == length || text[at] == '*') return -1;
    constexpr int modulus[3] = {100, 60, 60};
    int parts[3] = {0, 0, 0};
    for (int part = 0; part < 3; part++) {
        while (at < length && text[at] >= '0' && text[at] <= '9') {
            parts[part] = (parts[part] * 10 + (text[at] - '0')) % modulus[part];
            at++;
        }
        if (at >= length || text[at] != ':') break;
        at++;
    }
    return parts[0] * 3600 + parts[1] * 60 + parts[2];
}

void FormatLogTime(int seconds, char (*text)[12])
{
    if (seconds < 0) {
        std::strcpy(*text, "*");
        return;
    }
    int hours = seconds / 3600, minutes = seconds / 60 % 60, rest = seconds % 60;
    char* p = *text;
    for (int value : {hours, minutes, rest}) {
        *p++ = char('0' + value / 10 % 10);
        *p++ = char('0' + value % 10);
        *p++ = ':';
    }
    p[-1] = 0;
}

void VLogViewFilter::setWindow(int fromTime, int tillTime)
{
    from = fromTime < 0 ? 0 : fromTime > 86399 ? 86399 : fromTime;
    if (tillTime < 0) till = -1;
    else till = tillTime < from ? from : tillTime > 86400 ? 86400 : tillTime;
}

void VLogViewFilter::read(const VWebSettings& request)
{
    if (!request.hasParams()) return;
    text[0] = 0;
    (void)request.getStringParameter(text, sizeof text, "Filter");
    (void)request.getLogParameter(&level, "LogLevel");
    char fromText[20] = "", tillText[20] = "";
    (void)request.getStringParameter(fromText, sizeof fromText, "From");
    (void)request.getStringParameter(tillText, sizeof tillText, "Till");
    setWindow(ReadLogTime(fromText, unsigned(std::strlen(fromText))),
              ReadLogTime(tillText, unsigned(std::strlen(tillText))));
}

unsigned int FilterLogLines(const char* bytes, unsigned int length, const VLogViewFilter& filter,
                            ZBMutableData& out, bool& done, bool& lines)
{
    lines = false;
    bool timed = filter.from > 0 || filter.till >= 0;
    unsigned int walked = 0;
    // Where the next LF and the next NUL lie (length for none), each searched again only once
    // the walk has passed it: searching both from every line start to the end of the text would
    // take time quadratic in its size when lines end in NULs and no LF follows.
    unsigned int newline = 0, nul = 0;
    bool newlineKnown = false, nulKnown = false;
    auto next = [&](char symbol, unsigned int& at, bool& known) {
        if (known && at >= walked) return;
        const void* found = std::memchr(bytes + walked, symbol, length - walked);
        at = found != nullptr ? unsigned(static_cast<const char*>(found) - bytes) : length;
        known = true;
    };
    while (walked < length) {
        const char* line = bytes + walked;
        // The log never writes a NUL: a run of them is a hole (a file cut short behind the
        // writer, blocks lost in a crash) and ends the line before it.
        if (*line == 0) {
            walked++;
            lines = true;
            continue;
        }
        unsigned int rest = length - walked;
        next('\n', newline, newlineKnown);
        next(0, nul, nulKnown);
        unsigned int stop = nul < newline ? nul : newline;
        const char* end = stop < length ? bytes + stop : nullptr;
        // A run longer than any line the log writes is taken as a line of its own, or the
        // reader would wait for its end without ever showing what follows.
        bool cut = end == nullptr && rest > VConcreteLog::maxLineLength + 1;
        if (end == nullptr && !cut) break;
        unsigned int size = cut ? rest : unsigned(end - line);
        lines = true;
        bool keep = true;
        if (size >= lineHead) {
            int time = timed ? ReadLogTime(line, size) : 0;
            if (filter.from > 0 && time < filter.from) {
                keep = false;
            } else if (filter.till >= 0 && time > filter.till) {
                done = true;
                break;
            } else {
                keep = line[12] - '0' <= filter.level &&
                       MatchFilterText(line + lineHead, size - lineHead, filter.text);
            }
        }
        if (keep) {
            out.appendBytes(line, size);
            out.appendSymbol('\n');
        }
        walked += size + (cut || *end == 0 ? 0 : 1);
    }
    return walked;
}
