// The map from a refusing error to its status.

// queue
#include "queue/VTempFile.h"

// this folder
#include "web/VHTTPInput.h"
#include "web/VHTTPRequestHead.h"
#include "web/VHTTPStatus.h"
#include "web/VWebSettings.h"

namespace {

struct Row {
    ZTError error;
    HTTPStatus status;
};

const Row rows[] = {
    {&VHTTPRequestHead::RequestLineTooLongError, HTTPStatus::uriTooLong},
    {&VHTTPInput::PathTooLongError, HTTPStatus::uriTooLong},
    {&VHTTPRequestHead::HeadTooLargeError, HTTPStatus::headerFieldsTooLarge},
    {&VHTTPRequestHead::TooManyHeaderLinesError, HTTPStatus::headerFieldsTooLarge},
    {&VHTTPRequestHead::UnsupportedMethodError, HTTPStatus::notImplemented},
    {&VHTTPRequestHead::BodyTooLargeError, HTTPStatus::entityTooLarge},
    {&VWebSettings::BodyTooLargeError, HTTPStatus::entityTooLarge},
    {&VHTTPRequestHead::ChunkedBodyError, HTTPStatus::lengthRequired},
    // The server could not keep the body: its own failure, not the client's.
    {&VTempFile::CannotCreateTempFileError, HTTPStatus::internalError},
};

}  // namespace

HTTPStatus HTTPRefusalStatus(ZTError error)
{
    for (const Row& row : rows)
        if (row.error == error) return row.status;
    return HTTPStatus::badRequest;
}
