// The reader of a CGI program's header lines.

// system
#include <algorithm>
#include <cstring>
#include <strings.h>

// this folder
#include "web/VCGIResponseHead.h"

// Reads the header lines of a CGI program's output and settles the status and reason to answer
// with. The caller passes the output from its first byte; read looks for the empty line and only
// then hands the lines before it to parse, which gives them one by one to parseLine. Until that
// line is found the members stay untouched, so read can be called again with more bytes. Once
// parsing starts they are filled line by line, so a refused header may leave some set, and one
// object serves one header because nothing is cleared.
constinit const ZTConstantString VCGIResponseHead::MalformedHeadError{"malformed cgi header"};
constinit const ZTConstantString VCGIResponseHead::HeadTooLargeError{"cgi header is too large"};
constinit const ZTConstantString VCGIResponseHead::NoHeadError{"cgi program sent no header"};

namespace {

bool isTokenChar(unsigned char c)
{
    if (c >= '0' && c <= '9') return true;
    // Setting bit 0x20 folds upper case onto lower case, as 'A' (0x41) becomes 0x61, so one range
    // test serves both.
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    // strchr also matches the terminating NUL of its string, so zero must be ruled out first.
    return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool nameIs(const std::string& name, const char* wanted) { return strcasecmp(name.c_str(), wanted) == 0; }

// The fields the server writes itself or that describe a connection.
bool isServersField(const std::string& name)
{
    static const char* const names[] = {"Connection", "Keep-Alive", "Transfer-Encoding",
                                        "Upgrade", "Date", "Server", "Proxy-Connection",
                                        "Trailer", "TE"};
    for (const char* n : names) {
        if (nameIs(name, n)) return true;
    }
    return false;
}

}  // namespace

bool VCGIResponseHead::read(const char* bytes, unsigned int length, bool atEnd, unsigned int& end,
                            ZTError& error)
{
    end = 0;
    error = nullptr;
    // The empty line: LF LF or LF CR LF (a first line that is empty ends an empty header).
    unsigned int position = 0;
    while (position < length && position < maxHead) {
        const void* lf = std::memchr(bytes + position, '\n', length - position);
        if (lf == nullptr) break;
        unsigned int lineEnd = unsigned(static_cast<const char*>(lf) - bytes) + 1;
        // The length of the line without its LF and a CR before it. For "A: b" with CR LF at
        // position 0, lineEnd is 6 and content goes from 5 to 4; a bare CR LF gives 1 and then 0,
        // the empty line.
        unsigned int content = lineEnd - position - 1;
        if (content > 0 && bytes[lineEnd - 2] == '\r') content--;
        if (content == 0) {
            if (!parse(bytes, position, error)) return false;
            end = lineEnd;
            return true;
        }
        position = lineEnd;
    }
    // No empty line was found. Size is tested before atEnd, so an overlong header is reported as
    // too large even when the output has ended.
    if (length >= maxHead) {
        error = &HeadTooLargeError;
        return false;
    }
    if (atEnd) {
        error = length == 0 ? &NoHeadError : &MalformedHeadError;
        return false;
    }
    return true;
}

bool VCGIResponseHead::parse(const char* bytes, unsigned int length, ZTError& error)
{
    bool seenCGIField = false;
    unsigned int position = 0;
    while (position < length) {
        const void* lf = std::memchr(bytes + position, '\n', length - position);
        unsigned int lineEnd = lf != nullptr ? unsigned(static_cast<const char*>(lf) - bytes) + 1 : length;
        unsigned int content = lineEnd - position;
        if (content > 0 && bytes[position + content - 1] == '\n') content--;
        if (content > 0 && bytes[position + content - 1] == '\r') content--;
        if (!parseLine(bytes + position, content, seenCGIField, error)) return false;
        position = lineEnd;
    }
    // This can only be judged after the last line. An output that starts with the empty line
    // arrives here with length 0 and counts as no header.
    if (!seenCGIField) {
        error = length == 0 ? &NoHeadError : &MalformedHeadError;
        return false;
    }
    // No 204 states a length (RFC 9110 8.6).
    if (status == 204)
        std::erase_if(fields, [](const auto& field) { return nameIs(field.first, "Content-Length"); });
    // Decided after all lines because Status and Location may come in either order. A 200 becomes
    // 302 whether it was the default or was sent by the program; another status, such as 301, is
    // kept with its reason.
    if (!location.empty() && status == 200) {
        status = HTTPStatusLineOf(HTTPStatus::found).code;
        reason = HTTPStatusLineOf(HTTPStatus::found).reason;
    }
    return true;
}

bool VCGIResponseHead::parseLine(const char* line, unsigned int length, bool& seenCGIField,
                                 ZTError& error)
{
    // Set in advance so that each refusal below can simply return false; only the accepted end of
    // the line clears it.
    error = &MalformedHeadError;
    unsigned int colon = 0;
    while (colon < length && isTokenChar((unsigned char)line[colon])) colon++;
    // The colon must directly follow at least one token character, so a folded line that begins
    // with a space is refused, and so is a name with a space before its colon.
    if (colon == 0 || colon == length || line[colon] != ':') return false;
    // Only the one CR before the LF was taken off by parse, so another CR within the value is
    // refused here and cannot break a line when the field is written out.
    for (unsigned int i = colon + 1; i < length; i++) {
        unsigned char c = (unsigned char)line[i];
        if ((c < 32 && c != '\t') || c == 127) return false;
    }
    std::string name(line, colon);
    unsigned int start = colon + 1;
    while (start < length && (line[start] == ' ' || line[start] == '\t')) start++;
    unsigned int stop = length;
    while (stop > start && (line[stop - 1] == ' ' || line[stop - 1] == '\t')) stop--;
    std::string value(line + start, stop - start);

    if (nameIs(name, "Status")) {
        // An interim status is no answer: the server's reply must be a final one.
        if (value.size() < 3 || value[0] < '2' || value[0] > '5' || value[1] < '0' ||
            value[1] > '9' || value[2] < '0' || value[2] > '9' || (value.size() > 3 && value[3] != ' '))
            return false;
        // "404 Not Found" gives 4 * 100 + 0 * 10 + 4, and the text from the first non-blank after
        // the digits, "Not Found", becomes the reason.
        status = (value[0] - '0') * 100 + (value[1] - '0') * 10 + (value[2] - '0');
        size_t text = value.find_first_not_of(' ', 3);
        // HTTP allows an empty reason; a made-up one would mislead.
        reason = text == std::string::npos ? "" : value.substr(text);
        seenCGIField = true;
    } else if (nameIs(name, "Location")) {
        if (value.empty() || !location.empty()) return false;
        location = value;
        seenCGIField = true;
    } else if (nameIs(name, "Content-Type")) {
        if (value.empty() || !contentType.empty()) return false;
        contentType = value;
        seenCGIField = true;
    } else if (!isServersField(name)) {
        // The server's own fields were sorted out before this test and do not use up places; the
        // hundredth field is kept, one more refuses the header.
        if (fields.size() >= maxFields) return false;
        // Passed on, a length frames the answer: digits, given once, or the client drops it all.
        if (nameIs(name, "Content-Length") &&
            (value.empty() || value.find_first_not_of("0123456789") != std::string::npos ||
             std::any_of(fields.begin(), fields.end(), [](const auto& field) { return nameIs(field.first, "Content-Length"); })))
            return false;
        fields.emplace_back(std::move(name), std::move(value));
    }
    error = nullptr;
    return true;
}
