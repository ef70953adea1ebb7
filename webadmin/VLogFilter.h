// The log monitor's view of a log file: its filter (a text, a highest level and a window of
// the day), time texts (H, H:M or H:M:S; "*" or nothing for none), and the filtering of one
// run of log text into the lines shown. Pure functions and a plain value; no lock, no errors.
#pragma once

class ZBMutableData;
class VWebSettings;

// A log file's name as a page takes it from a request (without its ".log"): at most 99 bytes of
// a name in the log folder itself, so no "/", "\\", "..", leading "." or control byte.
bool IsLogFileName(const char* name);

// Seconds of the day a time text gives: (H mod 100) * 3600 + (M mod 60) * 60 + S mod 60, read
// from the digits at the start of each part; -1 for an empty text or one beginning with "*".
int ReadLogTime(const char* text, unsigned int length);
// "HH:MM:SS" (tens of hours modulo 10), "*" for -1.
void FormatLogTime(int seconds, char (*text)[12]);

struct VLogViewFilter {
    char text[100] = "";
    int level = 5;
    int from = 0;   // 0..86399
    int till = -1;  // From..86400, or -1 for no end

    // The request's "Filter", "LogLevel", "From" and "Till" when it has any parameter.
    void read(const VWebSettings& request);
    // From clamped to the day, Till raised to From and cut to 86400 (-1 stays).
    void setWindow(int fromTime, int tillTime);
};

// One run of log text: the whole lines (each ending in LF) of bytes are walked, those the
// filter keeps appended to out with their LF. A NUL ends a line as well and runs of NUL are
// passed over; a rest without LF longer than a log line is taken as a line. A line shorter
// than 14 bytes is always kept; a longer one before From is skipped; one after Till stops the
// walk (done). Returns the bytes walked, so a rest without its LF is read again later; lines
// says whether a whole line (or a hole) was found.
unsigned int FilterLogLines(const char* bytes, unsigned int length, const VLogViewFilter& filter,
                            ZBMutableData& out, bool& done, bool& lines);
