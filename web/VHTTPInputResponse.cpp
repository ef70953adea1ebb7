// The HTTP session's response: the header with its checked values and security fields, the
// page, a long source and the further pieces of an expanding page.

// system
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <strings.h>

// foundation
#include "foundation/ZTStringConv.h"
#include "foundation/ZTTime.h"

// mailformats
#include "mailformats/MailDates.h"

// kernel
#include "kernel/Server.h"
#include "kernel/VStreamDispatch.h"

// this folder
#include "web/VHTTPInput.h"

namespace {

constexpr unsigned int longPiece = 4096;
// Header and page go out in one write up to this size.
constexpr unsigned int joinedWrite = 65536;

bool isTokenChar(unsigned char c)
{
    if (c >= '0' && c <= '9') return true;
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool isCleanValue(const char* value)
{
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(value); *p != 0; p++) {
        if ((*p < 32 && *p != '\t') || *p == 127) return false;
    }
    return true;
}

// A reason phrase as sent: control bytes become blanks.
void appendCleanText(ZBMutableData& out, const char* text)
{
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text != nullptr ? text : "");
         *p != 0; p++)
        out.appendSymbol((*p < 32 || *p == 127) ? ' ' : char(*p));
}

// A constant text, its length known without counting.
template <std::size_t N>
void appendLiteral(ZBMutableData& out, const char (&text)[N])
{
    out.appendBytes(text, N - 1);
}

bool isTypeText(const char* text)
{
    if (text == nullptr || text[0] == 0) return false;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; p++) {
        if (!isTokenChar(*p) && *p != '/' && *p != ';' && *p != '=' && *p != ' ' && *p != '"')
            return false;
    }
    return true;
}

}  // namespace

void VHTTPInput::setPage(VMutableData* newPage)
{
    page = ZBRef<VMutableData>::adopt(newPage);
    storedBody.reset();
}

void VHTTPInput::setStoredPage(std::shared_ptr<const std::string> bytes)
{
    // Room for the head, which becomes the whole page.
    if (storedHead && storedHead->retainCount() == 1)
        storedHead->setLength(0);
    else
        storedHead = ZBRef<VMutableData>::adopt(new VMutableData(1024u, ZTObject::plainObject));
    page = storedHead;
    storedBody = std::move(bytes);
}

bool VHTTPInput::addHeaderField(const char* name, const char* value)
{
    if (name == nullptr || value == nullptr || name[0] == 0) return false;
    for (const char* p = name; *p != 0; p++) {
        if (!isTokenChar((unsigned char)*p)) return false;
    }
    if (!isCleanValue(value)) {
        log(2, "header field %s refused: control bytes in its value", name);
        return false;
    }
    extraFields.emplace_back(name, value);
    return true;
}

void VHTTPInput::addExpiresHeader(unsigned int seconds)
{
    ZBMutableData date(40);
    appendHTTPDate(date, ZTGMTNonExactTime() + seconds);
    date.appendSymbol(0);
    (void)addHeaderField("Expires", date.bytes());
    keepable = true;
}

void VHTTPInput::addLocationHeader(const char* path, const char* suffix)
{
    std::string value = isSecured() ? "https://" : "http://";
    if (!head.host.empty()) {
        value += head.host;
        if (!head.port.empty()) value += ":" + head.port;
    } else {
        // No Host: the address the client came to, its port too unless the scheme's own.
        value += dottedAddress(localAddress);
        if (localPort != 0 && localPort != (isSecured() ? 443 : 80)) value += ":" + std::to_string(localPort);
    }
    // The path as received; bytes that may not stand in a header are escaped.
    for (const char* part : {path, suffix}) {
        for (const unsigned char* p = reinterpret_cast<const unsigned char*>(part != nullptr ? part : "");
             *p != 0; p++) {
            if (*p <= 32 || *p >= 127) {
                value += '%';
                value += ZTHexDigitsUpperCase[*p >> 4];
                value += ZTHexDigitsUpperCase[*p & 15];
            } else {
                value += char(*p);
            }
        }
    }
    (void)addHeaderField("Location", value.c_str());
}

void VHTTPInput::loadAuthErrorFile(const char* realm, ZTError error, VDomain* domain)
{
    loadErrorFile(hasAuthorization() ? HTTPStatus::denied : HTTPStatus::unauthorized, error, domain);
    if (realm == nullptr) return;
    std::string value = "Basic realm=\"";
    for (const char* p = realm; *p != 0; p++) value += (*p == '"' || *p == '\\') ? '_' : *p;
    value += "\"";
    (void)addHeaderField("WWW-Authenticate", value.c_str());
}

void VHTTPInput::appendHTTPDate(ZBMutableData& out, unsigned int time) const
{
    // Each answer gives its date and often an expiry, nearly always the same seconds as the
    // last answer of this thread: the two texts last written are kept.
    struct Written {
        unsigned int time = 0;
        unsigned int length = 0;
        char text[40];
    };
    static thread_local Written written[2];
    static thread_local unsigned int older = 0;
    for (const Written& kept : written) {
        if (kept.length != 0 && kept.time == time) {
            out.appendBytes(kept.text, kept.length);
            return;
        }
    }
    Written& slot = written[older];
    slot.length = 0;
    char* end = PutRFCDateInBuffer(time, NoTimeZone, slot.text, slot.text + sizeof slot.text - 1);
    if (end == nullptr) return;
    slot.time = time;
    slot.length = unsigned(end - slot.text);
    older ^= 1;
    out.appendBytes(slot.text, slot.length);
}

void VHTTPInput::startFields(ZBMutableData& out, int code, const char* reason) const
{
    appendLiteral(out, "HTTP/1.0 ");
    out.appendNumber(code);
    out.appendSymbol(' ');
    appendCleanText(out, reason);
    appendLiteral(out, "\r\nDate: ");
    appendHTTPDate(out, ZTGMTNonExactTime());
    appendLiteral(out, "\r\nServer: PelandoriumVym/");
    out.appendCString(ServerVersion);
    appendLiteral(out, "\r\n");
}

void VHTTPInput::appendSecurityFields(ZBMutableData& out, bool dynamic) const
{
    appendLiteral(out, "X-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\n"
                      "X-Frame-Options: ");
    out.appendCString(frameOptions());
    appendLiteral(out, "\r\n");
    if (dynamic) {
        // No script of any kind runs in the pages; styles may stand in attributes.
        appendLiteral(out, "Content-Security-Policy: default-src 'self'; script-src 'none'; "
                          "object-src 'none'; style-src 'self' 'unsafe-inline'; "
                          "img-src 'self' data:");
        if (remoteImagesAllowed()) appendLiteral(out, " http: https:");
        appendLiteral(out, "; form-action 'self'; base-uri 'none'; frame-ancestors ");
        out.appendCString(std::strcmp(frameOptions(), "DENY") == 0 ? "'none'" : "'self'");
        appendLiteral(out, "\r\n");
    }
}

void VHTTPInput::traceHeader(const ZBMutableData& header) const
{
    if (module == nullptr || module->getLogLevel() < 5) return;
    // Cookie values a site sets are credentials: the trace shows the field's name only.
    std::string shown(header.bytes(), header.length());
    for (size_t at = 0; (at = shown.find("\r\nSet-Cookie:", at)) != std::string::npos;) {
        size_t start = at + 13, end = shown.find("\r\n", start);
        shown.replace(start, end - start, " ***");
        at = start;
    }
    log(5, "Header: %p", unsigned(shown.size()), shown.data());
}

void VHTTPInput::composeHeader(bool withEmptyLine)
{
    ZBMutableData out(512);
    // Read before the Date is written: a file's time is never shown later than the answer's
    // (RFC 9110 8.8.2.1), nor one just stored ahead of the cached clock, nor one in the future.
    const unsigned int sent = ZTGMTNonExactTime();
    startFields(out, getResponseCode(), getResponseReason());
    // A page sent in pieces has no length of its own: the end of the connection ends it.
    bool expanding = isPageExpansion() &&
                     (expansion.handler != nullptr || expansion.objectHandler != nullptr);
    if (page && !expanding) {
        unsigned long long length = page->length();
        if (longResponse) length += longResponse->size();
        if (storedBody) length += storedBody->size();
        appendLiteral(out, "Content-Length: ");
        std::string digits = std::to_string(length);
        out.appendBytes(digits.data(), digits.size());
        appendLiteral(out, "\r\n");
        // Only a request without a body, answered with its length, may leave the connection open.
        keepConnection = keepable && head.keepAlive && !head.hasBody() && getResponseCode() == 200 &&
                         (head.method == VHTTPRequestHead::methodGET ||
                          head.method == VHTTPRequestHead::methodHEAD);
        if (keepConnection) appendLiteral(out, "Connection: keep-alive\r\n");
    }
    if (lastModified != 0) {
        appendLiteral(out, "Last-Modified: ");
        appendHTTPDate(out, std::min(lastModified, sent));
        appendLiteral(out, "\r\n");
    }
    if (page) {
        const char* type = getContentType();
        const char* subtype = getContentSubtype();
        appendLiteral(out, "Content-Type: ");
        if (!isTypeText(type) || (subtype != nullptr && !isTypeText(subtype))) {
            appendLiteral(out, "application/octet-stream");
        } else {
            out.appendCString(type);
            if (subtype != nullptr) {
                out.appendSymbol('/');
                out.appendCString(subtype);
            }
        }
        appendLiteral(out, "\r\n");
    }
    bool cacheControl = false;
    for (const auto& field : extraFields) {
        if (strcasecmp(field.first.c_str(), "Cache-Control") == 0) cacheControl = true;
    }
    if ((isNoCache() || dynamicPage) && !cacheControl) appendLiteral(out, "Cache-Control: no-cache\r\n");
    appendSecurityFields(out, dynamicPage || policedFile);
    for (const auto& field : extraFields) {
        out.appendBytes(field.first.data(), field.first.size());
        appendLiteral(out, ": ");
        out.appendBytes(field.second.data(), field.second.size());
        appendLiteral(out, "\r\n");
    }
    extraFields.clear();
    if (withEmptyLine) appendLiteral(out, "\r\n");
    traceHeader(out);

    bool headOnly = getMethod() == VHTTPRequestHead::methodHEAD;
    if (headOnly) {
        longResponse.reset();
        storedBody.reset();
    }
    if (!page) {
        page = ZBRef<VMutableData>::adopt(new VMutableData(out, ZTObject::plainObject));
        return;
    }
    if (headOnly) page->unescaped().setLength(0);
    page->unescaped().insertBytes(out.bytes(), out.length(), 0, 0);
}

bool VHTTPInput::sendResponseAndProceed()
{
    if (!page && getResponseCode() == 200) loadErrorFile(HTTPStatus::notFound, nullptr, nullptr);
    if (getResponseCode() == 0) return false;
    if (!page && getResponseCode() >= 400) {
        // Without the site's template every refusal still gets a short page.
        VDataPtr fallback(512);
        fallback->appendHTML("<!DOCTYPE html>\r\n<HTML><HEAD><TITLE>^N</TITLE></HEAD>"
                             "<BODY><H1>^N</H1></BODY></HTML>\r\n");
        fallback->substituteStringWithHTMLEscapes(getResponseReason(), 'N');
        setContentType("text", "html");
        page = ZBRef<VMutableData>::adopt(fallback.pass());
    }
    if (!page) return addHeaderAndSendResponse();
    log(4, "Retrieved %d bytes", page->length() + (storedBody ? unsigned(storedBody->size()) : 0u));
    composeHeader(true);
    return sendResponse();
}

bool VHTTPInput::addHeaderAndSendResponse()
{
    if (!page && getResponseCode() == 200) loadErrorFile(HTTPStatus::notFound, nullptr, nullptr);
    if (getResponseCode() == 0) return false;
    composeHeader(true);
    return sendResponse();
}

bool VHTTPInput::sendErrorResponse(int code, const char* name, ZTError error, VDomain* domain)
{
    page = nullptr;
    storedBody.reset();
    loadErrorFile(code, name, error, domain);
    return sendResponseAndProceed();
}

bool VHTTPInput::refuseChangeOfFile()
{
    // Answering with the file would report a change that was never made.
    (void)addHeaderField("Allow", "GET, HEAD, POST");
    return sendErrorResponse(HTTPStatus::methodNotAllowed, nullptr, nullptr);
}

bool VHTTPInput::sendResponse()
{
    status = "sending a page";
    bool ok = true;
    if (page && storedBody) {
        // The head and the stored bytes as one write, without joining them first.
        ok = writeDataPair(page->bytes(), page->length(), storedBody->data(), unsigned(storedBody->size()),
                           writeSeconds);
        page = nullptr;
        storedBody.reset();
    } else if (page) {
        // Header and page as they stand in one buffer: one write.
        unsigned int length = page->length();
        const char* bytes = page->bytes();
        for (unsigned int done = 0; ok && done < length;) {
            unsigned int n = std::min(length - done, joinedWrite * 16);
            ok = writeData(bytes + done, n, writeSeconds);
            done += n;
        }
        page = nullptr;
    }
    if (ok && longResponse) {
        status = "sending long response";
        ZBMutableData piece(longPiece);
        unsigned int size = longResponse->size();
        for (unsigned int offset = 0; ok && offset < size; offset += piece.length()) {
            if (ZTError error = longResponse->read(0, piece, offset, longPiece)) {
                log(1, "Failed to read result data. offset=%d. %X", offset, error);
                ok = false;
                break;
            }
            ok = writeData(piece.bytes(), piece.length(), writeSeconds);
        }
        longResponse.reset();
    }
    if (ok && isPageExpansion()) ok = sendExpansion();
    return ok;
}

bool VHTTPInput::sendExpansion()
{
    // The same handler again, piece after piece, until it gives no page; a HEAD has no body.
    // A page that follows a file for minutes holds no channel of the listener meanwhile.
    bool ok = true;
    bool headOnly = getMethod() == VHTTPRequestHead::methodHEAD;
    bool uncounted = !headOnly && dispatcher != nullptr && dispatcher->leaveChannelCount();
    while (ok && !headOnly && isPageExpansion() && (expansion.handler != nullptr || expansion.objectHandler != nullptr)) {
        std::memcpy(working, expansionPath.c_str(), std::min<size_t>(expansionPath.size() + 1, sizeof working));
        working[sizeof working - 1] = 0;
        ZBRef<VMutableData> piece = ZBRef<VMutableData>::adopt(expansion.call(this, working));
        if (!piece) break;
        ok = writeData(piece->bytes(), piece->length(), writeSeconds);
    }
    if (uncounted) dispatcher->rejoinChannelCount();
    setPageExpansion(false);
    expansion = VPrefixCaller::Found();
    return ok;
}
