// The request head reader: where a head ends, its request line and its header lines.

// system
#include <cstring>
#include <strings.h>

// foundation
#include "foundation/ZTStringConv.h"

// this folder
#include "web/VHTTPRequestHead.h"
#include "web/VHTTPStatus.h"
#include "web/VWebSettings.h"

// Finds the end of a request head in a growing buffer, then reads its request line and header
// lines into the fields the session and its relay use. findEnd is called as bytes arrive and keeps
// its place between calls; parse then walks the finished head once, the request line first,
// because header handling depends on the method and on a host already taken from the target. Each
// check that fails goes through refuse, which records the status and error in refusal and returns
// false, so the first failure ends the reading. Host text from an absolute target and from a Host
// field passes the same test before it is stored.
const char* const VHTTPRequestHead::methodNames[] = {"GET", "HEAD", "POST", "PUT",
                                                     "DELETE", "MOVE", nullptr};

// These errors are passed on and kept in refusal by address, so they need static storage that
// outlives each head.
constinit const ZTConstantString VHTTPRequestHead::BadRequestLineError{"malformed request line"};
constinit const ZTConstantString VHTTPRequestHead::UnsupportedMethodError{"unsupported method"};
constinit const ZTConstantString VHTTPRequestHead::RequestLineTooLongError{"request line is too long"};
constinit const ZTConstantString VHTTPRequestHead::HeadTooLargeError{"request head is too large"};
constinit const ZTConstantString VHTTPRequestHead::TooManyHeaderLinesError{"too many header lines"};
constinit const ZTConstantString VHTTPRequestHead::BadHeaderLineError{"malformed header line"};
constinit const ZTConstantString VHTTPRequestHead::BadContentLengthError{"malformed Content-Length"};
constinit const ZTConstantString VHTTPRequestHead::ChunkedBodyError{
    "chunked request bodies are not accepted"};
constinit const ZTConstantString VHTTPRequestHead::TransferEncodingError{
    "Transfer-Encoding is not accepted"};
constinit const ZTConstantString VHTTPRequestHead::BodyTooLargeError{"request body is too large"};
constinit const ZTConstantString VHTTPRequestHead::MissingHostError{"HTTP/1.1 request without Host"};
constinit const ZTConstantString VHTTPRequestHead::BadHostError{"malformed Host"};

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// RFC 7230 tchar, by byte.
constexpr struct TokenTable {
    // Entries not set below stay false, so NUL, blanks, ":" and bytes from 128 up end a name.
    bool token[256] = {};
    constexpr TokenTable()
    {
        for (int c = '0'; c <= '9'; c++) token[c] = true;
        for (int c = 'a'; c <= 'z'; c++) token[c] = token[c - 'a' + 'A'] = true;
        for (const char* p = "!#$%&'*+-.^_`|~"; *p != 0; p++) token[(unsigned char)*p] = true;
    }
} tokenTable;

bool isTokenChar(unsigned char c) { return tokenTable.token[c]; }

// ASCII letters in either case alike (the server keeps the C locale, where strncasecmp is the
// same), inlined for the short names every head compares.
bool sameNoCase(const char* a, const char* b, unsigned int length)
{
    for (unsigned int i = 0; i < length; i++) {
        unsigned char x = (unsigned char)a[i], y = (unsigned char)b[i];
        if (x == y) continue;
        // Setting bit 0x20 folds the case of letters but also pairs other bytes, such as "@"
        // (0x40) with "`" (0x60); the range test keeps those apart.
        if ((x | 0x20) != (y | 0x20) || (x | 0x20) < 'a' || (x | 0x20) > 'z') return false;
    }
    return true;
}

bool nameIsText(const char* name, unsigned int length, const char* wanted)
{
    return std::strlen(wanted) == length && sameNoCase(name, wanted, length);
}

// A constant name: its length known without counting.
template <std::size_t N>
bool nameIs(const char* name, unsigned int length, const char (&wanted)[N])
{
    return length == N - 1 && sameNoCase(name, wanted, length);
}

// The length of a line without its LF and a CR before it.
unsigned int lineContent(const char* line, unsigned int length)
{
    if (length > 0 && line[length - 1] == '\n') length--;
    // Just one CR goes: in "a\r\r\n" the other stays in the content, and parse refuses it as a
    // control byte.
    if (length > 0 && line[length - 1] == '\r') length--;
    return length;
}

}  // namespace

// Returns false in every case, so a reader can record the refusal and leave in one statement. The
// status code and reason are derived from the error here, not at the places that refuse.
bool VHTTPRequestHead::refuse(ZTError error)
{
    HTTPStatusLine line = HTTPStatusLineOf(HTTPRefusalStatus(error));
    refusal = {line.code, line.reason, error};
    return false;
}

// Accepts a name or a bracketed address, each with an optional port. The relay also applies it to
// the host it writes into a head of its own; since blanks, CR and LF fail here, such a value
// cannot start another header line.
bool VHTTPRequestHead::isUsableHost(const char* text, unsigned int length)
{
    // The 1 is for the colon between host and port.
    if (length == 0 || length > maxHostLength + 1 + maxPortLength) return false;
    unsigned int i = 0;
    if (text[0] == '[') {
        // An address literal: hexadecimal digits, ":" and "." between the brackets.
        for (i = 1; i < length && text[i] != ']'; i++) {
            char c = text[i];
            if (ZTHexDigit(c) < 0 && c != ':' && c != '.') return false;
        }
        // Refuses a bracket that is not closed, and "[]" with nothing inside. After this i moves
        // past the "]", where the text must end or a port begin.
        if (i >= length || i == 1) return false;
        i++;
    } else {
        // Labels of letters, digits, "-" and "_", joined by single dots.
        bool labelStart = true;
        for (; i < length && text[i] != ':'; i++) {
            char c = text[i];
            if (c == '.') {
                // A dot needs a label before it: ".a" and "a..b" are refused, while one dot at the
                // very end, as in "a.b.", passes.
                if (labelStart) return false;
                labelStart = true;
                continue;
            }
            bool ok = (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') ||
                      c == '-' || c == '_';
            if (!ok) return false;
            labelStart = false;
        }
        if (i == 0 || i > maxHostLength) return false;
    }
    if (i == length) return true;
    // After the host comes ":" and one to five digits. For "a.b:8080" i is 3 and the length 8,
    // which leaves 4 digits; "a.b:" is refused.
    if (text[i] != ':' || i + 1 == length || length - i - 1 > 5) return false;
    for (unsigned int j = i + 1; j < length; j++) {
        if (text[j] < '0' || text[j] > '9') return false;
    }
    return true;
}

bool VHTTPRequestHead::isSecretHeader(const char* name, unsigned int length)
{
    return nameIs(name, length, "Authorization") || nameIs(name, length, "Proxy-Authorization") ||
           nameIs(name, length, "Cookie") || nameIs(name, length, "Set-Cookie");
}

bool VHTTPRequestHead::isRefererHeader(const char* name, unsigned int length)
{
    return nameIs(name, length, "Referer");
}

// Stores the host and, if given, the port; without one, port is left as it was. The check also
// rules out empty text, which the look at the first character below relies on.
bool VHTTPRequestHead::takeHost(const char* text, unsigned int length)
{
    // A host that does not read is refused (RFC 9112 3.2), never taken for no host at all.
    if (!isUsableHost(text, length)) return refuse(&BadHostError);
    std::string given(text, length);
    // Colons inside brackets belong to the address, so the search there is for "]:". For
    // "[::1]:8080" it finds 4, the step forward makes 5, and host becomes "[::1]" with its
    // brackets, port "8080".
    size_t mark = given[0] == '[' ? given.find("]:") : given.find(':');
    if (mark != std::string::npos && given[0] == '[') mark++;
    host = given.substr(0, mark);
    if (mark != std::string::npos) port = given.substr(mark + 1);
    return true;
}

// Returns true with end 0 while more input is needed, true with end just behind the empty line
// once the head is complete, and false when refused. Each call must pass the same bytes from the
// same start, with new ones added behind, since scanned, lineBegin and lines carry over. "GET /
// HTTP/1.0\r\n\r\n" gives end 18.
bool VHTTPRequestHead::findEnd(const char* bytes, unsigned int length, unsigned int& end)
{
    end = 0;
    while (scanned < length) {
        const void* lf = std::memchr(bytes + scanned, '\n', length - scanned);
        if (lf == nullptr) {
            // The partial line need not be searched again, but lineBegin still marks its start, so
            // its full length is measured once the LF arrives.
            scanned = length;
            break;
        }
        unsigned int lineEnd = unsigned(static_cast<const char*>(lf) - bytes) + 1;
        unsigned int lineStart = lineBegin;
        scanned = lineEnd;
        lineBegin = lineEnd;
        unsigned int content = lineContent(bytes + lineStart, lineEnd - lineStart);
        // Four CRLF pairs, at offsets 0 to 6, can be skipped. An empty line from offset 8 on
        // counts as a line, so the next empty one ends the head instead of the wait going on.
        if (lines == 0) {
            // Empty lines before the request line are passed over.
            if (content == 0 && lineStart < 8) continue;
            if (lineEnd - lineStart > maxRequestLine) return refuse(&RequestLineTooLongError);
        } else if (content == 0) {
            end = lineEnd;
            return true;
        }
        // The extra 1 is the request line, which is counted with the header lines.
        if (++lines > maxHeaderLines + 1) return refuse(&TooManyHeaderLinesError);
    }
    // Reached only when no end was found. A request line still without its LF is refused by the
    // bytes received so far, so a client cannot make the buffer grow by never ending the line.
    if (lines == 0 && length > maxRequestLine) return refuse(&RequestLineTooLongError);
    if (length >= maxHead) return refuse(&HeadTooLargeError);
    return true;
}

// Reads up to the empty line and ignores what lies behind it; a last line without LF is read as a
// whole line. The fields are filled as the lines are read, so after false they may be partly set.
bool VHTTPRequestHead::parse(const char* bytes, unsigned int length)
{
    bool first = true;
    unsigned int position = 0;
    while (position < length) {
        const void* lf = std::memchr(bytes + position, '\n', length - position);
        unsigned int lineEnd = lf != nullptr ? unsigned(static_cast<const char*>(lf) - bytes) + 1 : length;
        const char* line = bytes + position;
        unsigned int content = lineContent(line, lineEnd - position);
        position = lineEnd;
        if (first && content == 0) continue;
        if (content == 0) break;
        // A CR, NUL or other control byte inside a line is never taken as part of a value.
        for (unsigned int i = 0; i < content; i++) {
            unsigned char c = (unsigned char)line[i];
            if ((c < 32 && c != '\t') || c == 127) {
                if (first) return refuse(&BadRequestLineError);
                return refuse(&BadHeaderLineError);
            }
        }
        if (first) {
            if (!parseRequestLine(line, content)) return false;
            first = false;
        } else if (!parseHeaderLine(line, content)) {
            return false;
        }
    }
    // Nothing but empty lines was given.
    if (first) return refuse(&BadRequestLineError);
    // A 1.1 client always sends the Host field (RFC 9112 3.2), an absolute target beside it; one
    // that does not is refused rather than answered for whatever domain owns the address.
    if (atLeast11 && !hostField) return refuse(&MissingHostError);
    return true;
}

bool VHTTPRequestHead::parseRequestLine(const char* line, unsigned int length)
{
    int found = -1;
    unsigned int i = 0;
    for (int m = 0; methodNames[m] != nullptr; m++) {
        unsigned int n = unsigned(std::strlen(methodNames[m]));
        // The length test makes line[n] readable, and the blank after the name keeps "GETX" from
        // matching "GET".
        if (length > n && sameNoCase(line, methodNames[m], n) && isBlank(line[n])) {
            found = m;
            i = n;
            break;
        }
    }
    if (found < 0) return refuse(&UnsupportedMethodError);
    // The index in methodNames is cast to the enumerator, so both must keep the same order; a new
    // method goes into the same place in each.
    method = httpMethod(found);
    while (i < length && isBlank(line[i])) i++;
    unsigned int start = i;
    while (i < length && !isBlank(line[i])) i++;
    if (i == start) return refuse(&BadRequestLineError);
    url.assign(line + start, i - start);
    while (i < length && isBlank(line[i])) i++;
    if (length - i < 4 || !sameNoCase(line + i, "HTTP", 4))
        return refuse(&BadRequestLineError);
    // "/major.minor" after the keyword; a line without it is taken as HTTP/1.0.
    unsigned int v = i + 4;
    if (v < length && line[v] == '/') {
        unsigned int major = 0, minor = 0, digits = 0;
        // At most three digits are read, so major cannot overflow. "HTTP/1.1" gives major 1 and
        // minor 1 and sets atLeast11, which makes the Host field compulsory at the end of parse.
        for (v++; v < length && line[v] >= '0' && line[v] <= '9' && digits < 3; v++, digits++)
            major = major * 10 + unsigned(line[v] - '0');
        if (digits > 0 && v + 1 < length && line[v] == '.' && line[v + 1] >= '0' && line[v + 1] <= '9') {
            minor = unsigned(line[v + 1] - '0');
            atLeast11 = major > 1 || (major == 1 && minor >= 1);
        }
    }
    // The absolute form ("http://host/path", RFC 9112 3.2.2): the authority stands for the Host
    // field, and what follows it is the request's own.
    for (const char* scheme : {"http://", "https://"}) {
        size_t n = std::strlen(scheme);
        if (url.size() < n || !sameNoCase(url.data(), scheme, unsigned(n))) continue;
        size_t end = url.find_first_of("/?", n);
        std::string authority = url.substr(n, end == std::string::npos ? std::string::npos : end - n);
        url = end == std::string::npos ? "/" : url[end] == '?' ? "/" + url.substr(end) : url.substr(end);
        // An empty authority, or one with a user name before "@", fails the host check and refuses
        // the request.
        if (!takeHost(authority.data(), unsigned(authority.size()))) return false;
        sawHost = true;
        // Lets parseHeaderLine pass over one Host field without taking it for a repeated one.
        hostInTarget = true;
        break;
    }
    size_t mark = url.find('?');
    path = url.substr(0, mark);
    // Kept apart from query so that "/a?" and "/a" stay different: both have an empty query, but
    // only the first has the mark.
    hasQuery = mark != std::string::npos;
    if (hasQuery) query = url.substr(mark + 1);
    return true;
}

// Takes one line without its line end. Names it does not know are accepted and ignored. For most
// kept values a later field replaces an earlier one; Cookie fields are joined, and a repeated
// Host, Content-Length or Content-Type is refused.
bool VHTTPRequestHead::parseHeaderLine(const char* line, unsigned int length)
{
    unsigned int colon = 0;
    while (colon < length && isTokenChar((unsigned char)line[colon])) colon++;
    // A name of token bytes directly followed by ":" (a folded line has none).
    if (colon == 0 || colon == length || line[colon] != ':')
        return refuse(&BadHeaderLineError);
    const char* name = line;
    unsigned int nameLength = colon;
    unsigned int start = colon + 1;
    while (start < length && isBlank(line[start])) start++;
    unsigned int stop = length;
    while (stop > start && isBlank(line[stop - 1])) stop--;
    const char* value = line + start;
    unsigned int valueLength = stop - start;

    if (nameIs(name, nameLength, "Authorization")) {
        // A value at or over the limit is dropped whole rather than cut, and the request goes on
        // as if the field were absent.
        if (valueLength < keptValueLimit) authorization.assign(value, valueLength);
    } else if (nameIs(name, nameLength, "Destination") || nameIs(name, nameLength, "New-URI")) {
        destination.assign(value, valueLength);
    } else if (nameIs(name, nameLength, "X-Cluster-Proof")) {
        if (valueLength < 80) clusterProof.assign(value, valueLength);
    } else if (nameIs(name, nameLength, "Host")) {
        // Separate from sawHost, which an absolute target sets too: the 1.1 check in parse asks
        // for the field itself, and an empty one satisfies it.
        hostField = true;
        // Beside an absolute target, one Host field is passed over. An empty value names no
        // host; the whole of any other must be one.
        if (sawHost && !hostInTarget) return refuse(&BadHeaderLineError);
        if (hostInTarget) {
            // Clearing the flag uses up the one allowance, so a second Host field meets the
            // refusal above.
            hostInTarget = false;
            if (valueLength > 0 && !isUsableHost(value, valueLength)) return refuse(&BadHostError);
            return true;
        }
        sawHost = true;
        if (valueLength > 0 && !takeHost(value, valueLength)) return false;
    } else if (nameIs(name, nameLength, "Referer")) {
        if (valueLength < keptValueLimit) referer.assign(value, valueLength);
    } else if (nameIs(name, nameLength, "Origin")) {
        if (valueLength < keptValueLimit) origin.assign(value, valueLength);
    } else if (nameIs(name, nameLength, "Cookie")) {
        // Several Cookie fields become one list joined by "; ", the 2 being that separator. A
        // field that would pass the limit is left out whole, and those already kept remain.
        if (cookies.size() + valueLength + 2 <= maxCookies) {
            if (!cookies.empty()) cookies += "; ";
            cookies.append(value, valueLength);
        }
    } else if (nameIs(name, nameLength, "Content-Length")) {
        // Digits only, given once: two framings of one body never reach a relay.
        if (contentLength >= 0 || valueLength == 0)
            return refuse(&BadContentLengthError);
        long long number = 0;
        for (unsigned int k = 0; k < valueLength; k++) {
            if (value[k] < '0' || value[k] > '9')
                return refuse(&BadContentLengthError);
            // Adding stops once the number exceeds maxBody, so a long run of digits cannot
            // overflow it. The loop still checks the remaining bytes, so a stray character is
            // reported as malformed rather than as too large.
            if (number <= maxBody) number = number * 10 + (value[k] - '0');
        }
        if (number > maxBody) return refuse(&BodyTooLargeError);
        contentLength = number;
    } else if (nameIs(name, nameLength, "Content-Type")) {
        if (hasContentType) return refuse(&BadHeaderLineError);
        hasContentType = true;
        contentType.assign(value, valueLength);
        // The method is known here because the request line was read first. Only the part before
        // ";" or a blank is compared, so parameters such as a boundary do not matter; with other
        // types bodyType stays unset.
        if (method == methodPOST) {
            unsigned int keyword = 0;
            while (keyword < valueLength && value[keyword] != ';' && !isBlank(value[keyword]))
                keyword++;
            if (nameIsText(value, keyword, tMultipartFormData)) bodyType = tMultipartFormData;
            else if (nameIsText(value, keyword, tApplWWWURLEncoded)) bodyType = tApplWWWURLEncoded;
        }
    } else if (nameIs(name, nameLength, "Connection")) {
        for (unsigned int at = 0; at < valueLength;) {
            while (at < valueLength && (value[at] == ',' || isBlank(value[at]))) at++;
            unsigned int end = at;
            while (end < valueLength && value[end] != ',' && !isBlank(value[end])) end++;
            if (nameIs(value + at, end - at, "keep-alive")) keepAlive = true;
            else if (nameIs(value + at, end - at, "close")) sawClose = true;
            at = end;
        }
        // "close" wins in either order and across several Connection fields, because sawClose is
        // never cleared here: "close, keep-alive" ends with keepAlive false.
        if (sawClose) keepAlive = false;
    } else if (nameIs(name, nameLength, "Expect")) {
        if (nameIs(value, valueLength, "100-continue")) expectsContinue = true;
    } else if (nameIs(name, nameLength, "Transfer-Encoding")) {
        std::string given(value, valueLength);
        // Setting the bit lowers letters, which is enough for the search below. Every
        // Transfer-Encoding is refused; the search only picks the error, so Content-Length remains
        // the one accepted framing of a body.
        for (char& c : given) c = char(c | 0x20);
        if (given.find("chunked") != std::string::npos)
            return refuse(&ChunkedBodyError);
        return refuse(&TransferEncodingError);
    }
    return true;
}
