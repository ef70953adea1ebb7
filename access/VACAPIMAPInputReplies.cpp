// The buffered reply writer: untagged lines wait in the output buffer and leave with the next
// tagged line (or once the buffer grows large), so a listing goes out in a few big writes.

// system
#include <cstdio>
#include <cstring>

// foundation
#include "foundation/ZTSockets.h"

// this folder
#include "access/VACAPIMAPInput.h"

const char VACAPIMAPInput::tOK[] = "OK";
const char VACAPIMAPInput::tNO[] = "NO";
const char VACAPIMAPInput::tBAD[] = "BAD";
const char VACAPIMAPInput::tNOOP[] = "NOOP";
const char VACAPIMAPInput::tCAPABILITY[] = "CAPABILITY";
const char VACAPIMAPInput::tLOGIN[] = "LOGIN";
const char VACAPIMAPInput::tAUTHENTICATE[] = "AUTHENTICATE";
const char VACAPIMAPInput::tSTARTTLS[] = "STARTTLS";
const char VACAPIMAPInput::tCompleted[] = "completed";
const char VACAPIMAPInput::tSyntaxError[] = "syntax error";
const char VACAPIMAPInput::tSystemError[] = "system error";
const char VACAPIMAPInput::tNotLoggedIn[] = "not logged in";

VACAPIMAPInput::VACAPIMAPInput() = default;

VACAPIMAPInput::~VACAPIMAPInput() = default;

void VACAPIMAPInput::resetBase()
{
    outputBuffer.setLength(0);
    writeFailed = false;
    account = nullptr;
    unaskedAnswerLines = 0;
}

bool VACAPIMAPInput::admitConnection()
{
    loginPending = true;
    if (ZTError refused = checkAccess(); refused != nullptr) {
        // A greeting is OK, PREAUTH or BYE: a client reads a NO as no greeting at all.
        sendResponse("BYE", nullptr, refused->cString());
        flushBuffer();
        return false;
    }
    // Each command's reply leaves in one write: holding back the next one until the last is
    // acknowledged only stalls pipelined commands on the peer's delayed acknowledgement.
    ZTSetSocketNoDelay(socket);
    return true;
}

// An untagged BYE tells the client the connection ends on purpose, whatever it was waiting for.
unsigned int VACAPIMAPInput::formStopFarewell(char* buffer, unsigned int size) const
{
    int length = std::snprintf(buffer, size, quotedResponse() ? "* BYE \"server shutting down\"\r\n"
                                                               : "* BYE server shutting down\r\n");
    return length > 0 && unsigned(length) < size ? unsigned(length) : 0;
}

void VACAPIMAPInput::cleanup()
{
    outputBuffer.clean(1);
    closeAccount(account);
    account = nullptr;
    VStream::cleanup();
}

void VACAPIMAPInput::checkAlerts() {}

bool VACAPIMAPInput::shouldBeQuoted(const char* s)
{
    if (s == nullptr || *s == 0) return true;
    for (; *s != 0; s++) {
        if ((unsigned char)*s < 33 || *s == 127 || std::strchr(atomDelimiters, *s) != nullptr) return true;
    }
    return false;
}

bool VACAPIMAPInput::needsLiteral(const char* s)
{
    for (; s != nullptr && *s != 0; s++) {
        unsigned char c = (unsigned char)*s;
        if (c >= 0x80 || c == '\r' || c == '\n') return true;
    }
    return false;
}

void VACAPIMAPInput::addQuotedOrLiteral(ZBMutableData* buffer, const char* s)
{
    if (s == nullptr) s = "";
    if (!needsLiteral(s)) {
        buffer->appendQuotedString(s);
        return;
    }
    // A quoted string holds 7-bit text without line ends: an 8-bit name (one created
    // through a literal) can only go back as a literal.
    char head[24];
    std::snprintf(head, sizeof head, "{%zu}\r\n", std::strlen(s));
    buffer->appendCString(head);
    buffer->appendCString(s);
}

void VACAPIMAPInput::addAString(ZBMutableData* buffer, const char* s, char separator)
{
    if (separator != 0) buffer->appendSymbol(separator);
    if (s == nullptr) s = "";
    if (shouldBeQuoted(s) || needsLiteral(s))
        addQuotedOrLiteral(buffer, s);
    else
        buffer->appendCString(s);
}

void VACAPIMAPInput::sendBuffered(const char* bytes, unsigned int n)
{
    if (writeFailed || bytes == nullptr) return;
    if (outputBuffer.length() + n > flushThreshold) flushBuffer();
    if (n > flushThreshold) {
        // A large block (a batch of FETCH responses) goes out as it is, not copied first.
        if (!writeData(bytes, n, writeTimeout)) writeFailed = true;
        return;
    }
    outputBuffer.appendBytes(bytes, n);
}

void VACAPIMAPInput::sendBuffered(const char* s)
{
    if (s != nullptr) sendBuffered(s, (unsigned int)std::strlen(s));
}

void VACAPIMAPInput::sendNumberBuffered(int value)
{
    char text[16];
    int n = 0;
    unsigned int u = value < 0 ? 0u - (unsigned int)value : (unsigned int)value;
    char digits[12];
    int d = 0;
    do {
        digits[d++] = char('0' + u % 10);
        u /= 10;
    } while (u != 0);
    if (value < 0) text[n++] = '-';
    while (d > 0) text[n++] = digits[--d];
    sendBuffered(text, (unsigned int)n);
}

void VACAPIMAPInput::sendQuotedBuffered(const char* s)
{
    if (writeFailed) return;
    outputBuffer.appendQuotedString(s != nullptr ? s : "");
}

void VACAPIMAPInput::sendQuotedOrLiteral(const char* s)
{
    ZBMutableData text;
    addQuotedOrLiteral(&text, s);
    sendBuffered(text.bytes(), (unsigned int)text.length());
}

void VACAPIMAPInput::sendSymbolBuffered(char c)
{
    if (writeFailed) return;
    outputBuffer.appendSymbol(c);
}

void VACAPIMAPInput::sendAString(const char* s, char separator)
{
    if (writeFailed) return;
    addAString(&outputBuffer, s, separator);
}

void VACAPIMAPInput::flushBuffer()
{
    if (outputBuffer.length() == 0) return;
    if (!writeFailed && !writeData(&outputBuffer, writeTimeout)) writeFailed = true;
    outputBuffer.setLength(0);
}

void VACAPIMAPInput::reportFailure(const char* tag, ZTError error)
{
    sendResponse(tNO, tag, error->cString());
}

void VACAPIMAPInput::reportOutcome(const char* tag, ZTError error)
{
    if (error != nullptr) return reportFailure(tag, error);
    sendResponse(tOK, tag, tCompleted);
}

void VACAPIMAPInput::sendResponse(const char* status, const char* tag, const char* text,
                                  int number, const char* extra)
{
    if (writeFailed) return;
    outputBuffer.appendCString(tag != nullptr ? tag : "*");
    if (number >= 0) {
        outputBuffer.appendSymbol(' ');
        outputBuffer.appendNumber(number);
    }
    outputBuffer.appendSymbol(' ');
    outputBuffer.appendCString(status);
    if (text != nullptr) {
        outputBuffer.appendSymbol(' ');
        if (quotedResponse())
            outputBuffer.appendQuotedString(text);
        else
            outputBuffer.appendCString(text);
    }
    if (extra != nullptr) {
        outputBuffer.appendSymbol(' ');
        outputBuffer.appendCString(extra);
    }
    outputBuffer.appendCString("\r\n");
    if (tag != nullptr || outputBuffer.length() > flushThreshold) {
        flushBuffer();
        outputBuffer.clean(1024);
    }
}
