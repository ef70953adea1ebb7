// Mail dates: the RFC 822 date of headers and replies, the separator-line (UUCP) date of text
// mailboxes, IMAP and ACAP dates, short stamps and intervals for monitors, and the "Date:" and
// "Message-ID:" lines that the message reader adds. A time is unsigned GMT seconds since 1970
// (years 1970-2069); a zone is seconds east of GMT, NoTimeZone meaning none (written "GMT").
// Writers take a position and the buffer end, write no NUL and return the new position; a date
// that does not fit whole is not written and gives null, as do the foundation's buffer
// writers, so a null position passes through. Readers return 0 for a text they cannot read.
// Pure; safe from any thread.
#pragma once

constexpr int NoTimeZone = 100000;

// "Sun".."Sat" for the day number modulo 7 (0 = Sunday).
const char* DayOfWeekName(unsigned int day);

// "Tue, 05 Mar 2002 14:03:09 +0300".
char* PutRFCDateInBuffer(unsigned int time, int zone, char* p, char* end);
// "Tue Mar 05 14:03:09 2002", the fields of the time as given.
char* PutUUCPDateInBuffer(unsigned int time, char* p, char* end);
// "\"05-Mar-2002 14:03:09 +0300\"".
char* PutIMAPDateInBuffer(unsigned int time, int zone, char* p, char* end);
// YYYYMMDDHHMMSS in GMT.
char* PutACAPDateInBuffer(unsigned int time, char* p, char* end);
// HH:MM:SS within a day of the cached clock, else DD-Mon-YY.
char* PutShortDateTimeInBuffer(unsigned int time, int zone, char* p, char* end);
// "-" for negative, then 0, Nsec, Nmin, Nhours or Ndays.
char* PutShortTimeIntervalInBuffer(int seconds, char* p, char* end);

// "Date: " with the RFC date in the local zone and an LF; returns the position after the LF,
// or the buffer itself (nothing written) when the line does not fit.
char* ComposeDateHeader(unsigned int time, char* buffer, unsigned int size);
// "Message-ID: <auto-NNNNNNNNNNNN@host>" and an LF; returns the position after the LF, or the
// buffer itself when the line does not fit.
char* ComposeMessageIDHeader(unsigned int number, const char* hostName, char* buffer,
                             unsigned int size);

// [Day[name],] DD Mon YY[YY] [HH:MM[:SS] [+HHMM | -HHMM | +HH:MM | zone name]]; a missing or
// unknown zone is defaultZone. White space and comments may stand between the parts; text
// after the zone is ignored. A date that cannot be read whole gives 0.
unsigned int ReadRFCDateFromBuffer(const char* text, int defaultZone);
// The calendar day an RFC 822 date names as written, whatever its time and zone (Sun, 25 Mar
// 2007 00:30 +0200 is 25 March), as the GMT seconds of that day's start; 0 when unreadable.
unsigned int ReadRFCDayFromBuffer(const char* text);
// [Day] Mon DD HH:MM:SS YYYY, taken as GMT.
unsigned int ReadUUCPDateFromBuffer(const char* text);
// DD-Mon-YYYY (or DD-MM-YYYY) [HH:MM:SS] [+HHMM], without the quotes; GMT by default.
unsigned int ReadIMAPDateFromBuffer(const char* text);
// Exactly 14 digits YYYYMMDDHHMMSS in GMT.
unsigned int ReadACAPDateFromBuffer(const char* text);
