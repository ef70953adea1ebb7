// Fuzzes what the WebUser site reads from a URL: session IDs (number, token, server code), the
// server code alone, the site's path rules and the session page rules with the message path.
// Checks: an accepted ID written again from its parts reads back the same, a server code
// decodes to the address it encodes, each rule's rest is what follows its realm (or the name
// without ".html"), a top-level file name holds no "/" or "\", and a message path's pieces lie
// inside the path with a number that is not negative.

// system
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

// webuser
#include "webuser/VHTTPUserInput.h"
#include "webuser/VWebSession.h"

// tests
#include "tests/fuzz/FuzzCheck.h"

namespace {

void sessionIDs(const std::string& text)
{
    VWebSession::ParsedID parsed;
    if (!VWebSession::parseSessionID(text.data(), unsigned(text.size()), parsed)) return;
    check(parsed.number >= 0 && text.size() < VWebSession::maxIDLength);
    check(parsed.token >= text.data() && parsed.token + parsed.tokenLength <= text.data() + text.size());
    std::string again = std::to_string(parsed.number) + "-" + std::string(parsed.token, parsed.tokenLength);
    check(text.compare(0, again.size(), again) == 0);
    if (parsed.serverAddress != 0) {
        char code[VWebSession::serverCodeLength + 2];
        VWebSession::encodeIPAddress(parsed.serverAddress, code, sizeof code);
        // The code as this server writes it (another spelling may wrap to the same address).
        again += std::string("-") + code;
    }
    VWebSession::ParsedID reread;
    check(VWebSession::parseSessionID(again.data(), unsigned(again.size()), reread));
    check(reread.number == parsed.number && reread.tokenLength == parsed.tokenLength &&
          reread.serverAddress == parsed.serverAddress);
}

void serverCode(const std::string& text)
{
    char code[VWebSession::serverCodeLength + 1] = {};
    std::strncpy(code, text.c_str(), VWebSession::serverCodeLength);
    unsigned int address = VWebSession::decodeIPAddress(code);
    if (address == 0) return;
    // Seven letters hold more than 32 bits: several codes may read as one address, whose own
    // code reads back as it.
    char again[VWebSession::serverCodeLength + 2];
    VWebSession::encodeIPAddress(address, again, sizeof again);
    check(std::strlen(again) == VWebSession::serverCodeLength && VWebSession::decodeIPAddress(again) == address);
}

// The text after "realm/", when the path begins so (any case).
bool after(const std::string& path, const char* realm, std::string& rest)
{
    size_t n = std::strlen(realm);
    if (path.size() <= n || strncasecmp(path.c_str(), realm, n) != 0 || path[n] != '/') return false;
    rest = path.substr(n + 1);
    return true;
}

void sitePaths(const std::string& path, bool getHeadOrPost)
{
    char buffer[VHTTPInput::maxPath + 1];
    std::strncpy(buffer, path.c_str(), sizeof buffer - 1);
    buffer[sizeof buffer - 1] = 0;
    std::string given = buffer;
    VHTTPUserInput::SiteRoute route = VHTTPUserInput::routePath(buffer, getHeadOrPost, "~");
    check(route.rest == buffer);
    std::string rest;
    switch (route.kind) {
    case VHTTPUserInput::SiteRoute::session:
        check(getHeadOrPost && after(given, "Session", rest) && rest == route.rest);
        break;
    case VHTTPUserInput::SiteRoute::files:
        check(getHeadOrPost && after(given, "Files", rest) && rest == route.rest);
        break;
    case VHTTPUserInput::SiteRoute::interfaceFile:
        check(getHeadOrPost && std::strpbrk(route.rest, "/\\") == nullptr && given == route.rest);
        break;
    case VHTTPUserInput::SiteRoute::login:
        check(given.empty() || strcasecmp(given.c_str(), "default.html") == 0);
        break;
    case VHTTPUserInput::SiteRoute::personalSite:
        check(given[0] == '~' && given == route.rest);
        break;
    default:
        break;
    }
}

void sessionPages(const std::string& path)
{
    char buffer[VHTTPInput::maxPath + 1];
    std::strncpy(buffer, path.c_str(), sizeof buffer - 1);
    buffer[sizeof buffer - 1] = 0;
    std::string given = buffer;
    VWebSession::PageRoute route = VWebSession::routePage(buffer);
    check(route.rest == buffer);
    if (route.kind == VWebSession::PageRoute::slot && route.which == VWebSession::Slot::message) {
        std::string rest;
        check(after(given, "Message", rest) && rest == route.rest);
        VWebSession::MessagePath message;
        if (VWebSession::splitMessagePath(route.rest, message)) {
            check(message.mailbox == buffer && message.number >= 0);
            check(message.part[0] == 0 || (message.part > buffer && message.part < buffer + sizeof buffer));
        }
    } else if (route.kind == VWebSession::PageRoute::prototype || route.kind == VWebSession::PageRoute::hello) {
        check(given.size() >= 6 && strcasecmp(given.c_str() + given.size() - 5, ".html") == 0);
        check(given.substr(0, given.size() - 5) == route.rest);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    sessionIDs(text);
    serverCode(text);
    // Paths never hold a NUL: the request reader refuses them.
    std::string path = text.substr(0, text.find('\0'));
    sitePaths(path, size == 0 || (data[0] & 1) == 0);
    sitePaths(path, true);
    sessionPages(path);
    return 0;
}
