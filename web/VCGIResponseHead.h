// VCGIResponseHead: the header lines a CGI program writes in front of its document (RFC 3875),
// read from its output up to the empty line: at most 64 KiB of well-formed lines, at least one
// of "Content-Type", "Location" and "Status" (a final one, 200 to 599), a "Content-Length" of
// digits at most once (none kept for a 204). The server writes the status line itself from
// them (200, "Status", or 302 for a Location alone); fields that would frame or describe the
// connection are the server's and are dropped. A value object of one session; no lock.
// Errors: MalformedHeadError, HeadTooLargeError, NoHeadError.
#pragma once

// system
#include <string>
#include <utility>
#include <vector>

// foundation
#include "foundation/ZTError.h"

// this folder
#include "web/VHTTPStatus.h"

class VCGIResponseHead {
public:
    static constexpr unsigned int maxHead = 65536;
    static constexpr unsigned int maxFields = 100;

    static const ZTConstantString MalformedHeadError;  // "malformed cgi header"
    static const ZTConstantString HeadTooLargeError;   // "cgi header is too large"
    static const ZTConstantString NoHeadError;         // "cgi program sent no header"

    // Everything the program wrote so far. True with end at the document's first byte once the
    // header is whole; true with end 0 while it is not; false with the error when refused.
    // atEnd: the output has ended (a header not complete by then is refused).
    bool read(const char* bytes, unsigned int length, bool atEnd, unsigned int& end,
              ZTError& error);

    int status = HTTPStatusLineOf(HTTPStatus::ok).code;
    std::string reason = HTTPStatusLineOf(HTTPStatus::ok).reason;
    std::string location;
    std::string contentType;
    // The other fields, in order, names and values checked.
    std::vector<std::pair<std::string, std::string>> fields;

private:
    bool parse(const char* bytes, unsigned int length, ZTError& error);
    bool parseLine(const char* line, unsigned int length, bool& seenCGIField, ZTError& error);
};
