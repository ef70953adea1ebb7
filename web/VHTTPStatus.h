// The HTTP server's one table of the statuses it answers with: each one's code and reason
// phrase (for an error page the reason also names the page, as "NotFound" does), and the one map
// from an error that refuses a request to the status that refuses it. A code may stand with two
// reasons where the pages differ (500 "Error" and "Failure"). No state; any thread. No errors
// of its own.
#pragma once

// foundation
#include "foundation/ZTError.h"

enum class HTTPStatus {
    ok,                     // 200 "OK"
    created,                // 201 "Created"
    noContent,              // 204 "No Content"
    removed,                // 204 "Removed"
    moved,                  // 301 "Moved"
    found,                  // 302 "Found"
    badRequest,             // 400 "Bad Request"
    denied,                 // 401 "Denied": the request's authorization was refused
    unauthorized,           // 401 "Unauthorized": the request carried none
    forbidden,              // 403 "Forbidden"
    notFound,               // 404 "NotFound"
    methodNotAllowed,       // 405 "Method Not Allowed"
    lengthRequired,         // 411 "Length Required"
    entityTooLarge,         // 413 "Request Entity Too Large"
    uriTooLong,             // 414 "Request-URI Too Long"
    headerFieldsTooLarge,   // 431 "Request Header Fields Too Large"
    error,                  // 500 "Error"
    failure,                // 500 "Failure"
    internalError,          // 500 "Internal Server Error"
    notImplemented,         // 501 "Not Implemented"
    notImplementedError,    // 501 "Error": the Error page for a method a site could not carry out
    unknownDomain,          // 503 "UnknownDomain"
    serviceUnavailable,     // 503 "Service Unavailable"
    programFailed,          // 567 "Error": a CGI program that gave no answer
};

struct HTTPStatusLine {
    int code;
    const char* reason;
};

constexpr HTTPStatusLine HTTPStatusLineOf(HTTPStatus status)
{
    switch (status) {
    case HTTPStatus::ok: return {200, "OK"};
    case HTTPStatus::created: return {201, "Created"};
    case HTTPStatus::noContent: return {204, "No Content"};
    case HTTPStatus::removed: return {204, "Removed"};
    case HTTPStatus::moved: return {301, "Moved"};
    case HTTPStatus::found: return {302, "Found"};
    case HTTPStatus::badRequest: return {400, "Bad Request"};
    case HTTPStatus::denied: return {401, "Denied"};
    case HTTPStatus::unauthorized: return {401, "Unauthorized"};
    case HTTPStatus::forbidden: return {403, "Forbidden"};
    case HTTPStatus::notFound: return {404, "NotFound"};
    case HTTPStatus::methodNotAllowed: return {405, "Method Not Allowed"};
    case HTTPStatus::lengthRequired: return {411, "Length Required"};
    case HTTPStatus::entityTooLarge: return {413, "Request Entity Too Large"};
    case HTTPStatus::uriTooLong: return {414, "Request-URI Too Long"};
    case HTTPStatus::headerFieldsTooLarge: return {431, "Request Header Fields Too Large"};
    case HTTPStatus::error: return {500, "Error"};
    case HTTPStatus::failure: return {500, "Failure"};
    case HTTPStatus::internalError: return {500, "Internal Server Error"};
    case HTTPStatus::notImplemented: return {501, "Not Implemented"};
    case HTTPStatus::notImplementedError: return {501, "Error"};
    case HTTPStatus::unknownDomain: return {503, "UnknownDomain"};
    case HTTPStatus::serviceUnavailable: return {503, "Service Unavailable"};
    case HTTPStatus::programFailed: return {567, "Error"};
    }
    return {500, "Error"};
}

// The status that refuses a request for error, found while reading its head, its path, its
// query or its body; every error the table does not name is the client's: 400 "Bad Request".
HTTPStatus HTTPRefusalStatus(ZTError error);
