// VHTTPRequestHead: the head of one HTTP/1.0 request read from its bytes alone, with the limits
// that keep a client from holding or bending a session: 8 KiB of request line, 100 header lines
// and 64 KiB in all, Content-Length in digits once within the body limit, no Transfer-Encoding,
// no control byte in a value, a Host used only when it is a name or address literal and given
// by every 1.1 request.
// A value object of one session thread; no lock. A refusal carries one of the errors below and
// the status the server's table gives it (VHTTPStatus.h).
#pragma once

// system
#include <string>

// foundation
#include "foundation/ZTError.h"

class VHTTPRequestHead {
public:
    static constexpr unsigned int maxRequestLine = 8192;
    static constexpr unsigned int maxHead = 65536;
    static constexpr unsigned int maxHeaderLines = 100;
    static constexpr long long maxBody = 16777216;
    // Authorization and Referer values are kept when shorter than this.
    static constexpr unsigned int keptValueLimit = 256;
    static constexpr unsigned int maxHostLength = 255;
    static constexpr unsigned int maxPortLength = 19;
    static constexpr unsigned int maxCookies = 8192;

    // The methods by index, in the order requests are matched.
    enum httpMethod { methodGET, methodHEAD, methodPOST, methodPUT, methodDELETE, methodMOVE };
    static const char* const methodNames[];

    static const ZTConstantString BadRequestLineError;      // "malformed request line"
    static const ZTConstantString UnsupportedMethodError;   // "unsupported method"
    static const ZTConstantString RequestLineTooLongError;  // "request line is too long"
    static const ZTConstantString HeadTooLargeError;        // "request head is too large"
    static const ZTConstantString TooManyHeaderLinesError;  // "too many header lines"
    static const ZTConstantString BadHeaderLineError;       // "malformed header line"
    static const ZTConstantString BadContentLengthError;    // "malformed Content-Length"
    static const ZTConstantString ChunkedBodyError;         // "chunked request bodies are not accepted"
    static const ZTConstantString TransferEncodingError;    // "Transfer-Encoding is not accepted"
    static const ZTConstantString BodyTooLargeError;        // "request body is too large"
    static const ZTConstantString MissingHostError;         // "HTTP/1.1 request without Host"
    static const ZTConstantString BadHostError;             // "malformed Host"

    struct Refusal {
        int code = 0;
        const char* reason = nullptr;
        ZTError error = nullptr;
    };

    // Where the head ends in what has arrived: the offset after its empty line, 0 while it is
    // incomplete. A limit already passed gives false with the refusal set.
    bool findEnd(const char* bytes, unsigned int length, unsigned int& end);
    // Reads a whole head (the bytes up to its end). False: refusal says why.
    bool parse(const char* bytes, unsigned int length);

    // The outcome.
    Refusal refusal;
    httpMethod method = methodGET;
    std::string url;          // as received, up to the blank; an absolute one from its path on
    std::string path;         // the URL before "?"
    std::string query;        // the bytes after "?", when hasQuery
    bool hasQuery = false;
    std::string authorization;
    std::string referer;
    // Every Cookie line joined by "; " (at most maxCookies bytes kept); Origin as received.
    std::string cookies;
    std::string origin;
    std::string destination;
    // "X-Cluster-Proof" of a request another cluster member relayed: "time MAC".
    std::string clusterProof;
    std::string host;         // empty when none was given or it was unusable
    std::string port;         // the text after ":" in a usable Host
    std::string contentType;  // the whole value
    bool hasContentType = false;
    // tMultipartFormData or tApplWWWURLEncoded for a POST of those types, else null.
    const char* bodyType = nullptr;
    long long contentLength = -1;
    // "Connection: keep-alive" without "close": the client would send its next request on
    // this connection.
    bool keepAlive = false;
    // The request line names HTTP/1.1 or later.
    bool atLeast11 = false;
    // "Expect: 100-continue": the client waits for a go-ahead before it sends the body.
    bool expectsContinue = false;
    bool hasBody() const { return contentLength > 0 || hasContentType; }
    long long bodyLength() const { return contentLength > 0 ? contentLength : 0; }

    // A Host text fit for reuse in a response: a name or address literal, an optional port.
    static bool isUsableHost(const char* text, unsigned int length);
    // Header names whose values the trace never shows.
    static bool isSecretHeader(const char* name, unsigned int length);
    // A field naming the page a request came from: a session's ID or a token may stand in it.
    static bool isRefererHeader(const char* name, unsigned int length);

private:
    // The error with its status from the server's table; false.
    bool refuse(ZTError error);
    bool parseRequestLine(const char* line, unsigned int length);
    bool parseHeaderLine(const char* line, unsigned int length);
    // host and port from a usable "name[:port]"; false with the refusal set for another.
    bool takeHost(const char* text, unsigned int length);

    bool sawClose = false;
    bool sawHost = false;
    // A Host field line came (an absolute target's authority is no such line).
    bool hostField = false;
    // The target was absolute and no Host field has come yet.
    bool hostInTarget = false;
    unsigned int scanned = 0;
    // Where the line being scanned began: a line may arrive over several reads.
    unsigned int lineBegin = 0;
    unsigned int lines = 0;
};
