// Building the queue file of a fetched message: the header waits in memory until the body
// starts, since the envelope (return path, recipients) precedes it and "*" records take their
// recipients from it. Only addresses that route to a local account become recipients: fetched
// mail never leaves the server by way of a header a stranger wrote.

// system
#include <cstring>
#include <strings.h>

#include <string>

// foundation
#include "foundation/ZTStringConv.h"

// mailformats
#include "mailformats/VRFCReader.h"

// kernel
#include "kernel/VModule.h"

// queue
#include "queue/VPIPE.h"
#include "queue/VRouter.h"
#include "queue/VTempFile.h"

// this folder
#include "transfer/VRPOPPoll.h"

namespace {

constexpr addressOptions noNotices{false, false, false, false};
constexpr addressOptions failureAndDelay{false, true, true, false};

// The value of a header field named name (any case, blanks before the colon), or null.
const char* fieldValue(const char* bytes, unsigned int length, const char* name)
{
    std::size_t n = std::strlen(name);
    if (n == 0 || length < n + 1 || strncasecmp(bytes, name, n) != 0) return nullptr;
    unsigned int i = unsigned(n);
    while (i < length && (bytes[i] == ' ' || bytes[i] == '\t')) i++;
    if (i >= length || bytes[i] != ':') return nullptr;
    return bytes + i + 1;
}

// The host as the Received field's "from" names it: without the port (whatever text followed
// the colon, which the resolver never read), and an address as an address literal.
std::string traceHost(const std::string& host)
{
    std::string name = host.substr(0, host.find(':'));
    if (ZTStringToInetAddress(name.c_str()) != 0) return "[" + name + "]";
    return name;
}

}  // namespace

ZTError VRPOPPoll::RPOPRFCOutputFunc(void* session, const char* bytes, unsigned int length, bool isHeader)
{
    return static_cast<VRPOPPoll*>(session)->rfcOutputFunc(bytes, length, isHeader);
}

ZTError VRPOPPoll::rfcOutputFunc(const char* bytes, unsigned int length, bool isHeader)
{
    if (refusal != nullptr) return nullptr;
    if (isHeader && inHeader) return headerField(bytes, length);
    if (inHeader) ZT_TRY(finishHeader());
    return queueFile->writeBuffer(bytes, length);
}

ZTError VRPOPPoll::headerField(const char* bytes, unsigned int length)
{
    if (header.length() + length > RFCReader::maxPieceSize) {
        refusal = &HeaderTooLongError;
        return nullptr;
    }
    const char* end = bytes + length;
    bool anyField = job.account == "*";
    const char* named = !anyField && !job.account.empty() && job.account[0] == '*' ? job.account.c_str() + 1 : nullptr;
    const char* domainFilter = job.serverWide || job.domainName.empty() ? nullptr : job.domainName.c_str();
    if (const char* value = fieldValue(bytes, length, "Bcc")) {
        // Never stored; it may still name recipients.
        if (anyField) takeRecipients(value, end, &noNotices, domainFilter);
        else if (named != nullptr && strcasecmp(named, "Bcc") == 0) takeRecipients(value, end, &failureAndDelay, nullptr);
        return nullptr;
    }
    if (!returnPathPlaced) {
        if (const char* value = fieldValue(bytes, length, "Return-Path")) {
            returnPathPlaced = RFCReader::placeReturnPathLine(value, end, &takeEnvelopeLine, this);
            return nullptr;
        }
    }
    if (anyField) {
        const char* value = fieldValue(bytes, length, "To");
        if (value == nullptr) value = fieldValue(bytes, length, "Cc");
        if (value != nullptr) takeRecipients(value, end, &noNotices, domainFilter);
    } else if (named != nullptr) {
        if (const char* value = fieldValue(bytes, length, named)) {
            takeRecipients(value, end, &failureAndDelay, nullptr);
            return nullptr;
        }
    }
    header.appendBytes(bytes, length);
    return nullptr;
}

void VRPOPPoll::takeRecipients(const char* value, const char* end, const addressOptions* options,
                               const char* domainFilter)
{
    RFCReader::placeRouteAddresses(&value, end, &takeEnvelopeLine, this, domainFilter, options,
                                   &knownRecipient, this);
}

// Envelope lines are kept until the header ends, so the return path comes first whatever the
// order of the fields.
ZTError VRPOPPoll::takeEnvelopeLine(void* session, bool recipient, const char* address,
                                    const addressOptions* options)
{
    auto* poll = static_cast<VRPOPPoll*>(session);
    if (!recipient) {
        // Reports about the message go to its return path, which a stranger wrote.
        if (VPIPE::isWrittenAddress(address)) {
            poll->log(2, "%f %s is a program address: not taken", poll->queueFile->getFileID().numericValue(), address);
            poll->returnPath = "<>";
        } else {
            poll->returnPath = address;
        }
        return nullptr;
    }
    if (!poll->routesToLocalAccount(address)) {
        poll->log(2, "%f %s is not a local account: not taken", poll->queueFile->getFileID().numericValue(), address);
        return nullptr;
    }
    poll->recipients.emplace_back(address, options != nullptr ? *options : noNotices);
    return nullptr;
}

// An address found twice is one recipient: it would be delivered twice to the same mailbox.
bool VRPOPPoll::knownRecipient(const void* session, const char* address)
{
    const auto* poll = static_cast<const VRPOPPoll*>(session);
    for (const auto& [known, options] : poll->recipients)
        if (strcasecmp(known.c_str(), address) == 0) return true;
    return false;
}

bool VRPOPPoll::routesToLocalAccount(const char* address)
{
    AddressBuffer plain;
    std::size_t n = std::strlen(address);
    if (n >= 2 && address[0] == '<' && address[n - 1] == '>') {
        address++;
        n -= 2;
    }
    if (n == 0 || n >= sizeof plain) return false;
    std::memcpy(plain, address, n);
    plain[n] = 0;
    char host[255], user[255];
    VModule* module = nullptr;
    ZTError routed = VRouter::routeAddress(plain, &host, &user, module, nullptr);
    return routed == &VModule::RouteFoundCode && module != nullptr && module == VModule::theLocalModule;
}

ZTError VRPOPPoll::finishHeader()
{
    inHeader = false;
    ZT_TRY(queueFile->writeEnvelope(false, returnPathPlaced ? returnPath.c_str() : "<>", &noNotices, nullptr));
    AddressBuffer address;
    if (job.account.empty() || job.account[0] != '*') {
        if (ComposeParsedAddress(&address, true, job.domainName.c_str(), job.account.c_str()))
            recipients.emplace_back(address, failureAndDelay);
    }
    if (recipients.empty() && ComposeParsedAddress(&address, true, job.domainName.c_str(), "postmaster"))
        recipients.emplace_back(address, noNotices);
    for (const auto& [recipient, options] : recipients)
        ZT_TRY(queueFile->writeEnvelope(true, recipient.c_str(), &options, nullptr));
    bool anyRecipient = !job.account.empty() && job.account[0] == '*';
    std::string from = traceHost(job.host);
    ZT_TRY(queueFile->writeReceivedBy(from.c_str(), "account", job.user.c_str(), "RPOP", "RPOP",
                                      anyRecipient ? nullptr : localAddress));
    ZT_TRY(queueFile->writeBuffer(header.bytes(), unsigned(header.length())));
    header.clean(4096);
    return nullptr;
}
