// The LDAP session: request framing, the request loop between parked waits, the dispatch by
// operation, the SASL continuation and the answers every request gets.

// system
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>

// foundation
#include "foundation/ZBAutoreleasePool.h"
#include "foundation/ZBRef.h"
#include "foundation/ZTArray.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTSockets.h"
#include "foundation/ZTTime.h"

// crypto
#include "crypto/BERPackedData.h"
#include "crypto/BERPacker.h"

// directory
#include "directory/VDirectory.h"
#include "directory/VDirectoryDN.h"
#include "directory/VLDAPMessage.h"

// this folder
#include "access/VLDAP.h"
#include "access/VLDAPInput.h"

constinit const ZTConstantString VLDAPInput::ID("VLDAPInput");

namespace {

constexpr char startTLSOID[] = "1.3.6.1.4.1.1466.20037";
constexpr char noticeOfDisconnectionOID[] = "1.3.6.1.4.1.1466.20036";

// The response type of a request, also the one a request with a critical control gets in place
// of its operation (none for unbind and abandon, which have no response).
int responseTo(int request)
{
    switch (request) {
    case VLDAPMessage::bindRequest: return VLDAPMessage::bindResponse;
    case VLDAPMessage::searchRequest: return VLDAPMessage::searchResultDone;
    case VLDAPMessage::modifyRequest: return VLDAPMessage::modifyResponse;
    case VLDAPMessage::addRequest: return VLDAPMessage::addResponse;
    case VLDAPMessage::delRequest: return VLDAPMessage::delResponse;
    case VLDAPMessage::modifyDNRequest: return VLDAPMessage::modifyDNResponse;
    case VLDAPMessage::compareRequest: return VLDAPMessage::compareResponse;
    case VLDAPMessage::extendedRequest: return VLDAPMessage::extendedResponse;
    default: return -1;
    }
}

// The controls after the operation ([0] SEQUENCE OF Control). The server supports none, so
// all it needs is whether one is marked critical; false when they cannot be read.
bool readControls(BERPackedData& message, std::string& critical)
{
    int tag = -1;
    bool constructed = false;
    BERPackedData controls;
    if (message.readOptionalChoiceCode(tag, controls, constructed) != nullptr) return false;
    if (tag != 0) return true;  // not controls: left alone, as before controls were read
    if (!constructed) return false;
    while (!controls.isEmpty()) {
        BERPackedData control;
        const char* type = nullptr;
        unsigned int length = 0;
        if (controls.readSequence(control) != nullptr || control.readOctetsInPlace(type, length) != nullptr)
            return false;
        bool isCritical = false;
        if (!control.isEmpty() && control.bytes()[0] == 0x01 && control.readBoolean(isCritical) != nullptr)
            return false;
        if (!isCritical || !critical.empty()) continue;
        // Only its printable part reaches the log and the answer.
        for (unsigned int i = 0; i < length && i < 64; i++) critical += type[i] > ' ' && type[i] < 127 ? type[i] : '?';
        if (critical.empty()) critical.push_back('?');
    }
    return true;
}

}  // namespace

VStream* VLDAPInput::generator() { return new VLDAPInput(); }

VLDAPInput::VLDAPInput()
{
    kindLetter = 'I';
    binaryData = true;
}

VLDAPInput::~VLDAPInput() { resetIdentity(); }

const ZTString* VLDAPInput::classID() const { return &ID; }

void VLDAPInput::cleanup()
{
    resetIdentity();
    failedBinds = 0;
}

const char* VLDAPInput::boundDN() const
{
    switch (identity) {
    case Identity::anyone: return VDirectory::tAnyone.cString();
    case Identity::dn: return identityDN.c_str();
    case Identity::master: return nullptr;
    }
    return VDirectory::tAnyone.cString();
}

void VLDAPInput::resetIdentity()
{
    identity = Identity::anyone;
    identityDN.clear();
}

void VLDAPInput::setError(int code, ZTError error) { setError(code, error != nullptr ? error->cString() : ""); }

void VLDAPInput::setError(int code, const char* text)
{
    resultCode = code;
    std::snprintf(errorText, sizeof errorText, "%s", text != nullptr ? text : "");
}

void VLDAPInput::setDirectoryError(ZTError error, const char* dn)
{
    // The directory refuses a name that is no DN as it refuses an unknown name; the client is
    // told which of the two it sent (RFC 4511 4.1.9).
    if (error != nullptr && !VLDAPMessage::isDNSyntax(dn)) {
        setError(VLDAPMessage::invalidDNSyntax, "invalid DN syntax");
        return;
    }
    setError(VLDAPMessage::resultCodeFor(error), error);
    if (resultCode != VLDAPMessage::noSuchObject || dn == nullptr) return;
    VNormalDN normal(dn);
    std::string above(normal.cString(), normal.length());
    ZBArray wanted;
    wanted.addCString(VDirectory::tObjectClass.cString());
    for (int separator; (separator = DNFirstSeparator(above.c_str(), unsigned(above.size()))) >= 0;) {
        above.erase(0, unsigned(separator) + 1);
        ZTError readError = nullptr;
        ZBRef<ZTDictionary> record =
            ZBRef<ZTDictionary>::adopt(VDirectory::readDirectoryRecordByDN(above.c_str(), readError, &wanted, boundDN()));
        if (record) {
            matchedDN = above;
            return;
        }
    }
}

void VLDAPInput::processInput()
{
    version = 2;
    resetIdentity();
    failedBinds = 0;
    if (checkAccess() != nullptr) return;
    ZTSetSocketNoDelay(socket);
    status.store("waiting for a request", std::memory_order_relaxed);
    awaitCommand(requestTimeout);
}

void VLDAPInput::resumeInput(Resume reason)
{
    ZBAutoreleasePool pool;
    if (reason == Resume::woken) {
        awaitCommand(requestTimeout);
        return;
    }
    if (reason != Resume::inputReady || aborted.load()) return;
    if (!readRequest()) return;
    commandTime.store(ZTGMTNonExactTime(), std::memory_order_relaxed);
    if (!serveRequest() || aborted.load()) return;
    commandTime.store(0, std::memory_order_relaxed);
    status.store("waiting for a request", std::memory_order_relaxed);
    awaitCommand(requestTimeout);
}

bool VLDAPInput::hasWholeCommand(const char* bytes, unsigned int length) const
{
    VLDAPMessage::Frame frame =
        VLDAPMessage::checkFrame(reinterpret_cast<const unsigned char*>(bytes), length, inputLine.limit());
    return frame.state != VLDAPMessage::Frame::incomplete;
}

ZTError VLDAPInput::readRequestPortion(unsigned char* out, unsigned int count, long long deadline)
{
    while (count > 0) {
        if (inputPosition >= inputFill) ZT_TRY(readIntoBufferBy(deadline, requestTimeout));
        unsigned int n = std::min(count, inputFill - inputPosition);
        std::memcpy(out, inputBuffer + inputPosition, n);
        inputPosition += n;
        out += n;
        count -= n;
    }
    return nullptr;
}

bool VLDAPInput::readRequest()
{
    // The time-out bounds the whole request, so a peer sending a byte now and then cannot hold
    // the session with one that never ends.
    const long long deadline = commandDeadline(requestTimeout);
    unsigned char head[6];
    if (readRequestPortion(head, 2, deadline) != nullptr) return false;
    if (head[0] != 0x30) {
        log(1, "request is not a struct: %d", int(head[0]));
        return disconnect("request is not a struct");
    }
    unsigned int length = head[1];
    if (length >= 0x80) {
        unsigned int count = length & 0x7F;
        if (count == 0 || count > 4) {
            log(1, "request length length too long: %d", int(length));
            return disconnect("request length length too long");
        }
        if (readRequestPortion(head + 2, count, deadline) != nullptr) return false;
        length = 0;
        for (unsigned int i = 0; i < count; i++) length = length << 8 | head[2 + i];
    }
    // The announced length is checked before anything is allocated for it.
    if (length > inputLine.limit() || !expandRespBuffer(std::max(length, 1u))) {
        log(1, "Input line is too long (%d bytes)", length);
        return disconnect("request is too long");
    }
    if (readRequestPortion(reinterpret_cast<unsigned char*>(inputLine.text()), length, deadline) != nullptr)
        return false;
    requestLength = length;
    return true;
}

namespace {

// RFC 4511 4.4.1: the unsolicited notice of disconnection, message ID 0, whatever the client
// was waiting for.
bool packNotice(BERPacker& packer, int code, const char* text)
{
    packer.openSequence();
    packer.putInteger(0);
    VLDAPMessage::putResult(packer, VLDAPMessage::extendedResponse, code, text, true);
    packer.putChoiceData(10, noticeOfDisconnectionOID, sizeof noticeOfDisconnectionOID - 1);
    packer.closeConstructed();
    packer.closeSequence();
    return packer.packData();
}

}  // namespace

unsigned int VLDAPInput::formStopFarewell(char* buffer, unsigned int size) const
{
    BERPacker packer;
    if (!packNotice(packer, VLDAPMessage::unavailable, "server shutting down") || packer.getPackedLength() > size)
        return 0;
    std::memcpy(buffer, packer.getPacked(), packer.getPackedLength());
    return packer.getPackedLength();
}

// A request that cannot be read or served ends the session; the client is told why first
// (RFC 4511 4.4.1). Always false, the session's end.
bool VLDAPInput::disconnect(const char* text)
{
    BERPacker packer;
    if (packNotice(packer, VLDAPMessage::protocolError, text))
        (void)writeData(packer.getPacked(), packer.getPackedLength(), writeTimeout);
    return false;
}

bool VLDAPInput::writeMessage(BERPacker& packer, const char* what)
{
    if (!packer.packData()) {
        log(1, "failed to pack a %s", what);
        return false;
    }
    return writeData(packer.getPacked(), packer.getPackedLength(), writeTimeout);
}

bool VLDAPInput::readRequestHead(BERPackedData& message, char& code, bool& constructed,
                                 BERPackedData& request, bool sasl)
{
    int id = 0;
    if (ZTError error = message.readInteger(id)) {
        log(1, "failed to read %smessageID: %s", sasl ? "SASL " : "", BERErrorText(error));
        return false;
    }
    // No response may carry an ID below 0: such a request cannot be answered, and a failed
    // bind is answered with the last ID that can be carried.
    if (id < 0) {
        log(1, "failed to read %smessageID: %d is negative", sasl ? "SASL " : "", id);
        return false;
    }
    messageID = id;
    if (ZTError error = message.readAppCode(code, request, constructed)) {
        log(1, "failed to read the %s request code: %s", sasl ? "SASL" : "LDAP", BERErrorText(error));
        return false;
    }
    return true;
}

bool VLDAPInput::serveRequest()
{
    BERPackedData message(reinterpret_cast<const unsigned char*>(inputLine.text()), requestLength);
    resultCode = VLDAPMessage::protocolError;
    errorText[0] = 0;
    matchedDN.clear();
    char code = 0;
    bool constructed = false;
    BERPackedData request;
    if (!readRequestHead(message, code, constructed, request, false)) return disconnect("malformed request");
    // Nothing of a bind reaches the log: its name and password stay out of the request dump, as
    // do the new passwords of writes (looked for only when the dump is on) and the value of an
    // extended request, where a password change (RFC 3062) holds the old and the new one.
    if (module != nullptr && module->getLogLevel() >= 5 && code != VLDAPMessage::bindRequest &&
        code != VLDAPMessage::extendedRequest &&
        !VLDAPMessage::namesPassword(code, reinterpret_cast<const unsigned char*>(inputLine.text()), requestLength))
        log(5, "input request(%d): %P", int(requestLength), requestLength, inputLine.text());
    if (!constructed && code != VLDAPMessage::unbindRequest && code != VLDAPMessage::abandonRequest &&
        code != VLDAPMessage::delRequest) {
        log(1, "a non-constructed request of type %d is rejected", int(code));
        return disconnect("malformed request");
    }
    std::string critical;
    if (!message.isEmpty() && !readControls(message, critical)) {
        log(1, "failed to read the controls of a request of type %d", int(code));
        return disconnect("malformed request controls");
    }
    BERPacker packer;
    packer.openSequence();
    packer.putInteger(messageID);
    const int response = responseTo(code);
    // No control is supported, so one marked critical stops its operation (RFC 4511 4.1.11).
    if (!critical.empty() && response >= 0) {
        log(3, "critical control %s is not supported", critical.c_str());
        snprintf(errorText, sizeof errorText, "critical control %s is not supported", critical.c_str());
        VLDAPMessage::putResult(packer, response, VLDAPMessage::unavailableCriticalExtension, errorText);
        packer.closeSequence();
        return writeMessage(packer, "response");
    }
    switch (code) {
    case VLDAPMessage::bindRequest:
        bind(request);
        // The final response of a SASL exchange carries the last continuation's message ID.
        packer.init();
        packer.openSequence();
        packer.putInteger(messageID);
        break;
    case VLDAPMessage::unbindRequest:
        log(4, "disconnecting");
        return false;
    case VLDAPMessage::searchRequest:
        if (!search(request)) return false;
        break;
    case VLDAPMessage::modifyRequest:
        modifyAttrs(request);
        break;
    case VLDAPMessage::addRequest:
        insertDN(request);
        break;
    case VLDAPMessage::delRequest:
        deleteRecord(request);
        break;
    case VLDAPMessage::modifyDNRequest:
        modifyDN(request);
        break;
    case VLDAPMessage::compareRequest:
        compare(request);
        break;
    case VLDAPMessage::abandonRequest:
        log(4, "abandon request received");
        return true;
    case VLDAPMessage::extendedRequest: {
        // Only "who am I" is known; StartTLS among the rest is refused, so a client that may
        // go on in clear does.
        const char* name = nullptr;
        unsigned int length = 0;
        int tag = -1;
        BERPackedData field;
        bool nested = false;
        if (request.readOptionalChoiceCode(tag, field, nested) == nullptr && tag == 0) {
            name = reinterpret_cast<const char*>(field.bytes());
            length = field.length();
        }
        bool whoAmI = name != nullptr && length == sizeof VLDAPMessage::whoAmIOID - 1 &&
                      std::memcmp(name, VLDAPMessage::whoAmIOID, length) == 0;
        log(4, "extended request %s", name != nullptr ? std::string(name, length).c_str() : "");
        // The packer keeps pointers: the identity text lives until the answer is written.
        std::string authzId = identity == Identity::anyone ? "" : "dn:" + identityDN;
        if (whoAmI) {
            VLDAPMessage::putResult(packer, VLDAPMessage::extendedResponse, VLDAPMessage::success, "", true);
            packer.putChoiceData(11, authzId.data(), unsigned(authzId.size()));
            packer.closeConstructed();
        } else {
            bool startTLS = name != nullptr && length == sizeof startTLSOID - 1 &&
                            std::memcmp(name, startTLSOID, length) == 0;
            // A name the server does not serve gets the LDAPResult alone (RFC 4511 4.12).
            VLDAPMessage::putResult(packer, VLDAPMessage::extendedResponse, VLDAPMessage::protocolError,
                                    startTLS ? "StartTLS is not supported" : "unknown extended request");
        }
        packer.closeSequence();
        status.store("sending response", std::memory_order_relaxed);
        return writeMessage(packer, "response");
    }
    default:
        log(1, "unknown request type %d", int(code));
        return disconnect("unknown request type");
    }
    VLDAPMessage::putResult(packer, response, resultCode, errorText, false, matchedDN.c_str());
    packer.closeSequence();
    status.store("sending response", std::memory_order_relaxed);
    if (!writeMessage(packer, "response")) return false;
    if (failedBinds >= maxFailedBinds) {
        log(1, "too many failed logins: connection closed");
        return false;
    }
    return true;
}

bool VLDAPInput::sendChallengeAndGetResponse(const char* challenge, unsigned int length)
{
    BERPacker packer;
    packer.openSequence();
    packer.putInteger(messageID);
    VLDAPMessage::putResult(packer, VLDAPMessage::bindResponse, VLDAPMessage::saslBindInProgress, "", true);
    packer.putChoiceData(7, challenge, length);
    packer.closeConstructed();
    packer.closeSequence();
    status.store("sending SASL challenge", std::memory_order_relaxed);
    if (!writeMessage(packer, "SASL challenge")) return false;
    if (!readRequest()) return false;
    BERPackedData message(reinterpret_cast<const unsigned char*>(inputLine.text()), requestLength);
    char code = 0;
    bool constructed = false;
    BERPackedData request;
    if (!readRequestHead(message, code, constructed, request, true)) return false;
    if (code != VLDAPMessage::bindRequest || !constructed) {
        log(1, "SASL response is not a SASL BindRequest");
        return false;
    }
    char name[255];
    char mechanism[30];
    BERPackedData choice;
    ZTError error = request.readInteger(version);
    if (error == nullptr) error = request.readOctetString(name, sizeof name);
    if (error == nullptr) error = request.readChoiceCode(code, choice, constructed);
    if (error != nullptr) {
        log(1, "failed to read the SASL response: %s", BERErrorText(error));
        return false;
    }
    if (code != 3) {
        log(1, "SASL response is not of a SASL type");
        return false;
    }
    if (!constructed) {
        log(1, "SASL password should  be a constructed value");
        return false;
    }
    const char* credentials = "";
    unsigned int credentialsLength = 0;
    error = choice.readOctetString(mechanism, sizeof mechanism);
    if (error == nullptr && !choice.isEmpty()) error = choice.readOctetsInPlace(credentials, credentialsLength);
    if (error != nullptr) {
        log(1, "failed to read the SASL response: %s", BERErrorText(error));
        return false;
    }
    if (credentialsLength + 1 > inputLine.limit() || !expandRespBuffer(credentialsLength + 1)) {
        log(1, "credentials string is too long");
        return false;
    }
    // The credentials sit in the line they replace: copied out first.
    std::string answer(credentials, credentialsLength);
    inputLine.assign(answer.data(), credentialsLength);
    std::fill(answer.begin(), answer.end(), '\0');
    return true;
}
