// SMTP commands outside the mail transaction: QUIT, NOOP, HELP, RSET in every reading state;
// HELO/EHLO with the name check, VRFY, STARTTLS and the dispatch of the ready states.

// system
#include <arpa/inet.h>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>

// foundation
#include "foundation/ZTLock.h"
#include "foundation/ZTSockets.h"
#include "foundation/ZTStringConv.h"

// mailformats
#include "mailformats/RFC822Parser.h"

// kernel
#include "kernel/Server.h"
#include "kernel/VDNR.h"
#include "kernel/VStreamLogin.h"

// this folder
#include "transfer/VSMTPInput.h"
#include "transfer/VSMTPInputPrivate.h"

namespace {

const char helpText[] =
    "214-Commands Supported:\r\n"
    "214-HELO EHLO AUTH HELP QUIT MAIL NOOP RSET RCPT DATA ETRN VRFY STARTTLS\r\n"
    "214-Report problems to the postmaster of this server\r\n"
    "214- \r\n"
    "214 End Of Help\r\n";

// "250-AUTH=LOGIN", then "250-AUTH" and every method the login path announces.
void appendAUTHLines(std::string& text)
{
    text += "250-AUTH=LOGIN\r\n250-AUTH";
    for (const char* const* m = VStreamLogin::announcedSASLMethods(); *m != nullptr; m++) {
        text += ' ';
        text += *m;
    }
    text += "\r\n";
}

// RFC 5321's dotted IPv4 literal: four parts of one to three decimal digits, each at most 255
// ("010" is ten, a form inet_pton refuses).
bool ReadIPv4Literal(const std::string& text, unsigned int* address)
{
    unsigned int value = 0;
    size_t at = 0;
    for (int part = 0; part < 4; part++) {
        if (part > 0) {
            if (at >= text.size() || text[at] != '.') return false;
            at++;
        }
        const size_t start = at;
        unsigned int number = 0;
        while (at < text.size() && at - start < 3 && std::isdigit(static_cast<unsigned char>(text[at])))
            number = number * 10 + unsigned(text[at++] - '0');
        if (at == start || number > 255) return false;
        value = value << 8 | number;
    }
    if (at != text.size()) return false;
    *address = value;
    return true;
}

// A bracketed greeting name: an IPv4 address (given in host order), "IPv6:" and an IPv6
// address, or a tag, ":" and text (RFC 5321 4.1.3). False when it is none of them.
bool ReadAddressLiteral(const char* name, unsigned int* address)
{
    *address = 0;
    const size_t length = std::strlen(name);
    if (length < 3 || name[0] != '[' || name[length - 1] != ']') return false;
    const std::string inside(name + 1, length - 2);
    const size_t colon = inside.find(':');
    if (colon == std::string::npos) return ReadIPv4Literal(inside, address);
    const std::string tag = inside.substr(0, colon);
    const std::string content = inside.substr(colon + 1);
    if (strcasecmp(tag.c_str(), "IPv6") == 0) {
        in6_addr v6;
        return inet_pton(AF_INET6, content.c_str(), &v6) == 1;
    }
    if (tag.empty() || tag.back() == '-' || content.empty()) return false;
    for (char c : tag)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    for (char c : content)
        if (c < 33 || c > 126 || c == '[' || c == '\\' || c == ']') return false;
    return true;
}

}  // namespace

bool VSMTPInput::isCheckedFor(int whom) const
{
    return whom == everybody || (whom == nonClients && !client);
}

bool VSMTPInput::checkCommandInput()
{
    if (checkCommand("QUIT")) {
        switchStatus(stateClosing);
    } else if (checkCommand("NOOP")) {
        sendResponse(250, nullptr, "OK");
    } else if (checkCommand("HELP")) {
        (void)writeString(helpText, smtpinput::writeTimeout);
    } else if (checkCommand("RSET")) {
        sendResponse(250, nullptr, "SMTP state reset");
        switchStatus(stateReady);
    } else {
        return false;
    }
    return true;
}

bool VSMTPInput::checkUnimplementedCommand()
{
    // Known words (EXPN, and the ones RFC 5321 retired): 500 would call them unknown.
    static const char* const unimplemented[] = {"EXPN", "TURN", "SEND", "SOML", "SAML"};
    for (const char* word : unimplemented) {
        if (checkCommand(word)) {
            sendResponse(502, nullptr, "Command not implemented");
            return true;
        }
    }
    return false;
}

void VSMTPInput::readyCommand()
{
    if (checkCommand("HELO")) {
        verifyingHello(false);
    } else if (checkCommand("EHLO")) {
        verifyingHello(true);
    } else if (checkCommand("VRFY")) {
        verifyCommand();
    } else if (checkCommand("AUTH")) {
        status = "authenticating";
        authenticate();
    } else if (checkCommand("STARTTLS")) {
        startTLS();
    } else if (checkCommand("MAIL")) {
        switchStatus(stateReturnPath);
        mailCommand();
    } else if (checkCommand("ETRN")) {
        etrnCommand();
    } else if (checkCommand("ATRN")) {
        atrnCommand();
    } else if (checkCommand("TARGET")) {
        processTargetCommand();
    } else if (checkCommand("STORE")) {
        processStoreCommand();
    } else if (checkCommand("RCPT") || checkCommand("DATA")) {
        // No transaction open (none begun, or its MAIL refused).
        sendResponse(503, nullptr, "bad sequence of commands");
    } else if (!checkUnimplementedCommand()) {
        // 501 would blame the arguments of a command the client may rightly think we know.
        sendResponse(500, nullptr, "Unknown command");
    }
}

bool VSMTPInput::verifyingHello(bool extendedHello)
{
    status = "verifying HELLO";
    char name[64];
    readStringFromResponse(name, sizeof name);
    unsigned int literal = 0;
    const bool bracketed = name[0] == '[';
    if (name[0] == 0 || (bracketed && !ReadAddressLiteral(name, &literal))) {
        // RFC 5321 4.1.1.1 and 4.1.4: the session stays as it was, an open transaction too.
        sendResponse(501, nullptr, "a domain name or address literal must follow");
        return false;
    }
    extended = extendedHello;
    // The name goes into the reply and the Received field: printable ASCII only there.
    for (char* p = name; *p != 0; p++)
        if (static_cast<unsigned char>(*p) < 0x21 || static_cast<unsigned char>(*p) > 0x7E) *p = '?';
    const char* text = nullptr;
    char resolveError[256];
    if (!isCheckedFor(verifyReturnPathMode.load())) {
        text = "we trust you";
    } else if (bracketed) {
        // Sessions are IPv4: an IPv6 or tagged literal never names this client.
        if (literal != peerAddress) text = "your name is not";
    } else if (std::strchr(name, '.') == nullptr) {
        text = "domain name should be qualified";
    } else {
        unsigned int addresses[21];
        if (ZTError error = VDNR::searchAddresses(name, addresses, 21)) {
            log(3, "Failed to resolve: %s. Real address is %i", name, peerAddress);
            std::snprintf(resolveError, sizeof resolveError, "%s", error->cString());
            text = resolveError;
        } else {
            text = "your name is not";
            for (int i = 0; addresses[i] != 0; i++) {
                if (addresses[i] == peerAddress) text = nullptr;
            }
        }
    }
    char dotted[24];
    ZTInetAddressToString(peerAddress, dotted, sizeof dotted);
    char host[255];
    GetClusterZoneInfo(&host);
    std::string answer = extended ? "250-" : "250 ";
    answer += host;
    answer += ' ';
    if (text != nullptr) {
        answer += text;
        answer += ' ';
        answer += name;
        std::snprintf(heloText, sizeof heloText, "HELO %.58s", name);
        std::memcpy(peerName, connectName, sizeof peerName);
    } else {
        answer += "is pleased to meet you";
        // The dotted form carries its brackets already.
        std::snprintf(heloText, sizeof heloText, "%s verified", dotted);
        std::snprintf(peerName, sizeof peerName, "%s", name);
    }
    answer += "\r\n";
    if (extended) {
        answer += "250-HELP\r\n250-PIPELINING\r\n250-ETRN\r\n250-DSN\r\n250-ATRN\r\n";
        if (canOfferSecureConnection()) answer += "250-STARTTLS\r\n";
        int limit = inputSizeLimit.load();
        answer += limit >= 0 ? "250-SIZE " + std::to_string(limit) + "\r\n" : "250-SIZE\r\n";
        if (isCheckedFor(advertizeAUTH.load())) appendAUTHLines(answer);
        answer += "250 EHLO\r\n";
    }
    (void)writeData(answer.data(), unsigned(answer.size()), smtpinput::writeTimeout);
    return true;
}

void VSMTPInput::verifyCommand()
{
    // The address is parsed into the recipient field, which a transaction's RCPT owns.
    char kept[sizeof recipient];
    std::memcpy(kept, recipient, sizeof kept);
    // Shown as given: a black-listed client's mark is for the router alone.
    if (!readAddressFromResponse(false, false)) {
        sendResponse(501, nullptr, "Incorrect Address Format");
    } else if (strncasecmp(recipient, "postmaster", 10) == 0) {
        sendResponse(250, "postmaster", "is always available");
    } else {
        sendResponse(252, recipient, "is an address with a correct syntax");
    }
    std::memcpy(recipient, kept, sizeof recipient);
}

void VSMTPInput::startTLS()
{
    status = "starting secure channel";
    // It takes no parameters (RFC 3207 4): a client that sent some expects no switch.
    scanSpaces();
    if (inputLine.restLength() != 0) {
        sendResponse(501, nullptr, "Syntax error (no parameters allowed)");
        return;
    }
    if (ZTError error = checkSecureConnectionIsPossible()) {
        sendErrorResponse(SMTPErrorStep::startTLS, error);
        return;
    }
    sendResponse(220, nullptr, "please start a TLS connection");
    // Whatever the client sent behind the command is taken as the start of its hello, never
    // as a command: a pipelined hello goes on, text in the clear fails the handshake.
    if (ZTError error = acceptSecureConnection(smtpinput::commandTimeout)) {
        log(3, "secure channel failed. %X", error);
        switchStatus(stateAborting);
        return;
    }
    // Back to before EHLO: the client greets again over the secure channel.
    extended = false;
    std::strcpy(heloText, "HELO absent");
    std::memcpy(peerName, connectName, sizeof peerName);
    authenticatedName[0] = 0;
    mayRelay = false;
    switchStatus(stateReady);
}
