// Readers of the items of a tagged command line: the cursor cores first, then the session
// readers that use the current line and, for literals, the connection.

// system
#include <algorithm>
#include <cstring>

// foundation
#include "foundation/ZTSockets.h"
#include "foundation/ZTStringConv.h"

// mailformats
#include "mailformats/MailDates.h"

// queue
#include "queue/VTempFile.h"

// this folder
#include "access/VACAPIMAPInput.h"

constinit const ZTConstantString VACAPIMAPInput::EmptyMessageError{"message is empty"};

namespace {

bool isAtomChar(char c, const char* delimiters)
{
    unsigned char u = (unsigned char)c;
    return u > 32 && u != 127 && std::strchr(delimiters, c) == nullptr;
}

const char continuationLine[] = "+ Send the additional command text\r\n";
// ACAP's continuation request carries its text as a quoted string.
const char quotedContinuationLine[] = "+ \"Send the additional command text\"\r\n";

}  // namespace

bool VACAPIMAPInput::scanTag(Cursor& c, char (&tag)[maxTagLength + 1])
{
    unsigned int n = 0;
    tag[0] = 0;
    while (c.pos < c.length && n < maxTagLength) {
        char ch = c.line[c.pos];
        if ((unsigned char)ch <= 32 || ch == 127 || std::strchr(tagDelimiters, ch) != nullptr) break;
        tag[n++] = ch;
        c.pos++;
    }
    tag[n] = 0;
    return n > 0 && c.pos < c.length && c.line[c.pos] == ' ';
}

bool VACAPIMAPInput::scanAtom(Cursor& c, const char* delimiters, std::string& out)
{
    if (delimiters == nullptr) delimiters = atomDelimiters;
    c.skipBlanks();
    unsigned int start = c.pos;
    while (c.pos < c.length && isAtomChar(c.line[c.pos], delimiters)) c.pos++;
    out.assign(c.line + start, c.pos - start);
    return c.pos > start;
}

bool VACAPIMAPInput::scanQuoted(Cursor& c, std::string& out)
{
    if (c.skipBlanks() != '"') return false;
    unsigned int at = c.pos + 1;
    out.clear();
    while (at < c.length) {
        char ch = c.line[at++];
        if (ch == '"') {
            c.pos = at;
            return true;
        }
        if (ch == '\r' || ch == '\n' || ch == 0) return false;
        if (ch == '\\') {
            if (at >= c.length || (c.line[at] != '\\' && c.line[at] != '"')) return false;
            ch = c.line[at++];
        }
        out.push_back(ch);
    }
    return false;
}

bool VACAPIMAPInput::scanLiteralHead(Cursor& c, unsigned long long& count, bool& synchronizing)
{
    if (c.skipBlanks() != '{') return false;
    unsigned int at = c.pos + 1;
    count = 0;
    while (at < c.length && c.line[at] >= '0' && c.line[at] <= '9') {
        // Anything past the largest limit is refused below; stop growing before it overflows.
        if (count <= maxLongLiteral) count = count * 10 + unsigned(c.line[at] - '0');
        at++;
    }
    synchronizing = true;
    if (at < c.length && c.line[at] == '+') {
        synchronizing = false;
        at++;
    }
    if (at >= c.length || c.line[at] != '}' || at + 1 != c.length) return false;
    c.pos = at + 1;
    return true;
}

void VACAPIMAPInput::convertLineEnds(const char* in, unsigned int n, std::string& out, bool& cr)
{
    for (unsigned int i = 0; i < n; i++) {
        char ch = in[i];
        if (ch == '\n') {
            if (!cr) out.push_back('\n');
            cr = false;
        } else if (ch == '\r') {
            out.push_back('\n');
            cr = true;
        } else {
            out.push_back(ch);
            cr = false;
        }
    }
}

// Session readers.

bool VACAPIMAPInput::readTag(char (&tag)[maxTagLength + 1])
{
    Cursor c{inputLine.text(), inputLine.length(), inputLine.position()};
    bool ok = scanTag(c, tag);
    inputLine.setPosition(c.pos);
    return ok;
}

bool VACAPIMAPInput::readAtom(std::string& out, const char* delimiters)
{
    Cursor c{inputLine.text(), inputLine.length(), inputLine.position()};
    bool ok = scanAtom(c, delimiters, out);
    inputLine.setPosition(c.pos);
    return ok;
}

bool VACAPIMAPInput::readQuoted(std::string& out)
{
    Cursor c{inputLine.text(), inputLine.length(), inputLine.position()};
    bool ok = scanQuoted(c, out);
    inputLine.setPosition(c.pos);
    return ok;
}

bool VACAPIMAPInput::readLiteral(std::string& out)
{
    Cursor c{inputLine.text(), inputLine.length(), inputLine.position()};
    unsigned long long n = 0;
    bool synchronizing = true;
    if (!scanLiteralHead(c, n, synchronizing)) return false;
    inputLine.setPosition(c.pos);
    if (!readLiteralDataFromStream(n, synchronizing, out)) return false;
    // Refused here rather than cut at the NUL by every name and password that uses it.
    if (!stringsMayHoldNul() && out.find('\0') != std::string::npos) {
        std::fill(out.begin(), out.end(), '\0');
        return false;
    }
    return true;
}

bool VACAPIMAPInput::admitLiteral(unsigned long long n, bool synchronizing)
{
    if (n <= literalLimit() && commandLiteralBytes + n <= maxCommandLiteralBytes) {
        commandLiteralBytes += n;
        return true;
    }
    refuseLiteral(n, synchronizing);
    return false;
}

void VACAPIMAPInput::refuseLiteral(unsigned long long n, bool synchronizing)
{
    log(3, "a literal of %d bytes refused", n > 0x7FFFFFFFull ? 0x7FFFFFFF : int(n));
    if (!synchronizing) {
        if (runningTag != nullptr) {
            std::string answer = std::string(runningTag) + " BAD [TOOBIG] literal is too large\r\n";
            (void)writeString(answer.c_str(), writeTimeout);
        }
        (void)writeString(quotedResponse() ? "* BYE \"literal is too large\"\r\n"
                                           : "* BYE literal is too large\r\n",
                          writeTimeout);
        abortConnection();
    }
}

bool VACAPIMAPInput::readClientLine()
{
    stepUnaskedAnswers();
    inputLine.setOverflowReply(quotedResponse() ? "* BYE \"line too long\"\r\n"
                                                : "* BYE line too long\r\n");
    if (readResponse(commandTimeout)) return true;
    if (inputLine.overflowed() && !aborted.load()) abortConnection();
    else if (lastReadTimedOut()) sayAutologout();
    return false;
}

void VACAPIMAPInput::sayAutologout()
{
    // RFC 3501: an IMAP server never closes the connection without a BYE giving the reason;
    // RFC 2244 gives ACAP's BYE the same use.
    if (!aborted.load() && !writeFailed)
        (void)writeString(quotedResponse() ? "* BYE \"autologout, idle for too long\"\r\n"
                                           : "* BYE autologout, idle for too long\r\n",
                          writeTimeout);
}

bool VACAPIMAPInput::readLineAfterLiteral()
{
    // The rest of the command may hold a password (LOGIN {4} then the user and the secret):
    // its trace shows nothing.
    traceWords = 0;
    if (!readClientLine()) return false;
    commandLiteralBytes += inputLine.length();
    return true;
}

bool VACAPIMAPInput::skipUnreadLiterals()
{
    // The client sent these bytes with the command, unasked: run as commands, a search text or
    // a mailbox name would do what its words say.
    for (;;) {
        const char* line = inputLine.text();
        unsigned int length = inputLine.length();
        unsigned int at = length;
        while (at > 0 && line[at - 1] != '{') at--;
        if (at == 0) return true;
        Cursor c{line, length, at - 1};
        unsigned long long n = 0;
        bool synchronizing = true;
        if (!scanLiteralHead(c, n, synchronizing) || synchronizing) return true;
        if (!admitLiteral(n, false)) return false;
        std::string dropped;
        if (!readLiteralBytes(n, dropped, false) || !readLineAfterLiteral()) {
            abortConnection();
            return false;
        }
    }
}

bool VACAPIMAPInput::readLiteralBytes(unsigned long long n, std::string& out, bool convert)
{
    out.clear();
    bool cr = false;
    while (n > 0) {
        if (inputPosition >= inputFill && readIntoBuffer(commandTimeout) != nullptr) {
            std::fill(out.begin(), out.end(), '\0');
            return false;
        }
        unsigned int take = inputFill - inputPosition;
        if (take > n) take = (unsigned int)n;
        if (convert) convertLineEnds(inputBuffer + inputPosition, take, out, cr);
        else out.append(inputBuffer + inputPosition, take);
        std::memset(inputBuffer + inputPosition, 0, take);
        inputPosition += take;
        n -= take;
    }
    return true;
}

bool VACAPIMAPInput::readLiteralDataFromStream(unsigned long long n, bool sendContinuation,
                                               std::string& out)
{
    // The size is checked before anything is allocated, announced or read.
    if (!admitLiteral(n, sendContinuation)) return false;
    if (sendContinuation &&
        !writeString(quotedResponse() ? quotedContinuationLine : continuationLine, writeTimeout)) {
        writeFailed = true;
        return false;
    }
    // A client that sends a literal and the rest of its line in two writes holds the rest
    // back until the literal is acknowledged: a delayed acknowledgement would stall it 40 ms.
    ZTAcknowledgePromptly(socket);
    if (!readLiteralBytes(n, out, true)) return false;
    return readLineAfterLiteral();
}

VTempFileHolder VACAPIMAPInput::readLongLiteral(unsigned int* length, ZTError& stored,
                                                const std::function<ZTError(unsigned long long)>& admit)
{
    stored = nullptr;
    Cursor c{inputLine.text(), inputLine.length(), inputLine.position()};
    unsigned long long n = 0;
    bool synchronizing = true;
    if (!scanLiteralHead(c, n, synchronizing) || n > maxLongLiteral) return nullptr;
    // {0} is good syntax, but no message: refused unread, a non-synchronizing one with the
    // rest of its command after the answer.
    if (n == 0) {
        stored = &EmptyMessageError;
        return nullptr;
    }
    inputLine.setPosition(c.pos);
    if (length != nullptr) *length = (unsigned int)n;
    // A message that cannot be kept is refused before the client sends it.
    if (synchronizing && admit && (stored = admit(n)) != nullptr) return nullptr;
    VTempFileHolder file = VTempFile::getFreshForSession();
    if (file == nullptr) {
        stored = &VTempFile::CannotCreateTempFileError;
        // Unasked for, the client sends nothing more; a non-synchronizing literal is read.
        if (synchronizing) return nullptr;
    }
    bool ok = !synchronizing || writeString(continuationLine, writeTimeout);
    if (!ok) writeFailed = true;
    unsigned long long left = n;
    bool cr = false;
    std::string piece;
    while (ok && left > 0) {
        ZTAcknowledgePromptly(socket);
        if (inputPosition >= inputFill && readIntoBuffer(commandTimeout) != nullptr) {
            ok = false;
            break;
        }
        unsigned int take = inputFill - inputPosition;
        if (take > left) take = (unsigned int)left;
        // After a failed write the rest is read and dropped: none of it is a command.
        if (stored == nullptr) {
            piece.clear();
            convertLineEnds(inputBuffer + inputPosition, take, piece, cr);
            stored = file->writeBuffer(piece.data(), (unsigned int)piece.size());
        }
        inputPosition += take;
        left -= take;
    }
    if (ok && stored == nullptr) stored = file->endWriting(false);
    traceWords = 0;
    ZTAcknowledgePromptly(socket);
    if (ok) ok = readClientLine();
    if (!ok || stored != nullptr) {
        if (!ok) stored = nullptr;
        return nullptr;
    }
    return file;
}

bool VACAPIMAPInput::readString(std::string& out)
{
    char first = scanSpaces();
    if (first == '"') return readQuoted(out);
    if (first == '{') return readLiteral(out);
    return false;
}

bool VACAPIMAPInput::readAString(std::string& out)
{
    char first = scanSpaces();
    if (first == '"' || first == '{') return readString(out);
    return readAtom(out, atomDelimiters);
}

bool VACAPIMAPInput::readListString(std::string& out)
{
    char first = scanSpaces();
    if (first == '"' || first == '{') return readString(out);
    return readAtom(out, listDelimiters);
}

bool VACAPIMAPInput::readIMAPDate(bool withTime, unsigned int& date)
{
    std::string text;
    long long day = 0, moment = 0;
    if (!readAString(text) || !scanIMAPDate(text.c_str(), withTime, &day, &moment)) return false;
    // The reader answers 0 for the epoch as for a date it cannot store.
    date = ReadIMAPDateFromBuffer(text.c_str());
    return date != 0 || moment == 0;
}

bool VACAPIMAPInput::readIMAPDay(long long& day)
{
    std::string text;
    return readAString(text) && scanIMAPDate(text.c_str(), false, &day);
}

bool VACAPIMAPInput::scanIMAPDate(const char* p, bool withTime, long long* day, long long* moment)
{
    auto digits = [&p](int n, int& value) {
        value = 0;
        for (int i = 0; i < n; i++, p++) {
            if (*p < '0' || *p > '9') return false;
            value = value * 10 + (*p - '0');
        }
        return true;
    };
    int d = 0, year = 0, n = 0;
    if (withTime && *p == ' ') {
        p++;
        if (!digits(1, d)) return false;
    } else {
        if (!digits(1, d)) return false;
        if (*p >= '0' && *p <= '9') d = d * 10 + (*p++ - '0');
    }
    static const char months[] = "janfebmaraprmayjunjulaugsepoctnovdec";
    if (*p++ != '-') return false;
    int month = -1;
    for (int m = 0; m < 12 && strnlen(p, 3) == 3; m++)
        if (ZTToLower(p[0]) == months[3 * m] && ZTToLower(p[1]) == months[3 * m + 1] &&
            ZTToLower(p[2]) == months[3 * m + 2])
            month = m;
    if (month < 0) return false;
    p += 3;
    if (*p++ != '-' || !digits(4, year)) return false;
    const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    static const int monthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (d < 1 || d > monthDays[month] + (month == 1 && leap ? 1 : 0)) return false;
    int hour = 0, minute = 0, second = 0, zone = 0;
    char sign = '+';
    if (withTime) {
        if (*p++ != ' ' || !digits(2, hour) || *p++ != ':' || !digits(2, minute) || *p++ != ':' ||
            !digits(2, second) || *p++ != ' ' || (*p != '+' && *p != '-') || (sign = *p++, !digits(4, n)))
            return false;
        // As the date reader takes them: a leap second is the one before, zone minutes modulo 60.
        second = std::min(second, 59);
        zone = ((n / 100) * 60 + n % 100 % 60) * 60 * (sign == '-' ? -1 : 1);
    }
    if (*p != 0) return false;
    if (day != nullptr || moment != nullptr) {
        // Days from the civil date, with March as the year's first month.
        const long long y = month < 2 ? year - 1 : year;
        const long long era = (y >= 0 ? y : y - 399) / 400;
        const long long yoe = y - era * 400;
        const long long doy = (153 * ((month + 10) % 12) + 2) / 5 + d - 1;
        const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
        const long long days = era * 146097 + doe - 719468;
        if (day != nullptr) *day = days;
        if (moment != nullptr) *moment = days * 86400 + hour * 3600 + minute * 60 + second - zone;
    }
    return true;
}
