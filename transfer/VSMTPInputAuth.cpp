// AUTH through the shared login path (every SASL method it offers, and PROXY from cluster
// members), the front-end side of a relayed login, and the cluster commands TARGET and STORE.
// No credential reaches the log: credential lines are traced with their command words only.

// system
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <strings.h>
#include <sys/socket.h>

// foundation
#include "foundation/ZBOpened.h"
#include "foundation/ZTLock.h"
#include "foundation/ZTSockets.h"
#include "foundation/ZTStringConv.h"

// mailformats
#include "mailformats/MailUtils.h"
#include "mailformats/VRFCReader.h"
#include "mailformats/XText.h"

// kernel
#include "kernel/VClusterSecret.h"
#include "kernel/VIPLists.h"
#include "kernel/VStreamLogin.h"
#include "kernel/VStreamProxy.h"

// accounts
#include "accounts/VAccount.h"

// queue
#include "queue/VLocal.h"
#include "queue/VLocalStore.h"
#include "queue/VTempFile.h"

// this folder
#include "transfer/VSMTPInput.h"
#include "transfer/VSMTPInputPrivate.h"
#include "transfer/VSMTPParameters.h"

constinit const ZTConstantString VSMTPInput::BadStoreItemError{"STORE line cannot be read"};
constinit const ZTConstantString VSMTPInput::NotBase64Error{"response is not Base64"};
constinit const ZTConstantString VSMTPInput::InitialResponseError{"mechanism takes no initial response"};

namespace {

// Front-end side of a relayed login: the back-end's own AUTH PROXY, whose 235 names the user.
[[nodiscard]] ZTError proxyConnect(VStream& stream, VClientStream& backend, const char* accountName,
                                   unsigned int backendAddress, const char* method, const char* password,
                                   const char* key, bool& relayAllowed)
{
    stream.log(4, "connecting to %i", backendAddress);
    auto& session = static_cast<VSMTPInput&>(stream);
    char line[1024];
    ZTError unreachable = backend.openConnection(backendAddress, VLocal::getBackendDeliveryPort());
    if (unreachable == nullptr)
        unreachable = backend.readTextResponse(line, sizeof line, smtpinput::commandTimeout);
    if (unreachable != nullptr) {
        session.setHolderUnreachable();
        return unreachable;
    }
    if (line[0] != '2') return &VStreamLogin::BackendServerResponseError;
    // Up to the field limits of every part, with its NUL.
    char parameter[4 * 256 + 64];
    unsigned int length = VStreamLogin::formProxyParameter(session.clientPeerAddress(), method,
                                                           accountName, key, password,
                                                           parameter, sizeof parameter);
    if (length == 0) return &SASLParametersError;
    stream.log(4, "authenticating: %s", "AUTH PROXY");
    ZTError error = VStreamLogin::sendProxyLogin(backend, "AUTH PROXY", "334 ", parameter,
                                                 smtpinput::writeTimeout, line, sizeof line);
    std::memset(parameter, 0, sizeof parameter);
    if (error != nullptr) {
        session.setHolderUnreachable();
        return error;
    }
    if (line[0] == '4') return VStreamLogin::accountOpener().shouldProxy;
    if (std::strncmp(line, "23", 2) != 0) return &VAccount::IncorrectPasswordError;
    // The length first: a short reply ends before line + 4.
    const char* blank = std::strlen(line) < 4 ? nullptr : std::strchr(line + 4, ' ');
    if (blank == nullptr) return &VStreamLogin::BackendServerResponseError;
    relayAllowed = strncasecmp(blank + 1, "relaying", 8) == 0;
    session.setBackendRelaying(relayAllowed);
    return nullptr;
}

}  // namespace

bool VSMTPInput::sendChallengeAndGetResponse(const char* challenge, unsigned int length)
{
    if (Base64EncodedLength(length) + 6 > sizeof reply) {
        log(1, "challenge length (%d) is too long", int(length));
        return false;
    }
    std::memcpy(reply, "334 ", 4);
    unsigned int n = 4 + EncodeBase64(challenge, length, reply + 4, sizeof reply - 7);
    reply[n++] = '\r';
    reply[n++] = '\n';
    if (!writeData(reply, n, smtpinput::writeTimeout)) return false;
    // The answer carries a credential: its trace shows nothing of it.
    traceWords = 0;
    unaskedAnswerLines = 0;
    if (!readResponse(smtpinput::commandTimeout)) return false;
    if (inputLine.length() > 0 && inputLine.text()[0] == '*') return false;
    return decodeBase64Answer();
}

void VSMTPInput::authenticate()
{
    char method[30];
    readStringFromResponse(method, sizeof method);
    scanSpaces();
    // Until a challenge goes out or the login succeeds.
    unaskedAnswerLines = unaskedAnswersAtMost;
    if (authenticatedName[0] != 0) {
        sendResponse(503, nullptr, "already authenticated");
        return;
    }
    // No mechanism at all is a syntax error (RFC 4954 4); 504 is for one not offered.
    if (method[0] == 0) {
        sendResponse(501, nullptr, "syntax error: a mechanism must follow");
        return;
    }
    if (ZTError error = checkAccess()) {
        sendErrorResponse(SMTPErrorStep::authAccess, error);
        return;
    }
    if (ZTEqualStringsNoCase(method, "CLUSTER")) return authenticateCluster();
    // The initial response, decoded in place; "=" is an empty one.
    char* initial = inputLine.rest();
    unsigned int initialLength = inputLine.restLength();
    if (initialLength != 0 && VStreamLogin::opensWithChallenge(method)) {
        count(cAuthRejected);
        sendErrorResponse(SMTPErrorStep::authentication, &InitialResponseError);
        return;
    }
    if (initialLength == 1 && initial[0] == '=') initialLength = 0;
    if (!IsBase64Text(initial, initialLength)) {
        count(cAuthRejected);
        sendErrorResponse(SMTPErrorStep::authentication, &NotBase64Error);
        return;
    }
    // Terminated but not lengthened: a NUL counted in the response would end a PLAIN password
    // in a NUL, which makes the response malformed.
    initialLength = DecodeBase64(initial, initialLength, initial, initialLength);
    initial[initialLength] = 0;
    ZTError error = nullptr;
    char accountAddress[255] = {};
    // The opener names the account's full address (for the relayed login) only with a route.
    char routeAddress[255] = {};
    // Copied: the SASL steps reuse the line buffer. Room for every field of a relayed login.
    char initialCopy[2048];
    if (initialLength >= sizeof initialCopy) {
        count(cAuthRejected);
        sendErrorResponse(SMTPErrorStep::authentication, &SASLParametersError);
        return;
    }
    unsigned int copyLength = initialLength;
    std::memcpy(initialCopy, initial, copyLength);
    initialCopy[copyLength] = 0;
    backendRelaying = false;
    holderUnreachable = false;
    VStreamLogin::LoginResult login =
        openAccountOrProxy(VAccessMode::NoServiceCheck, method, copyLength > 0 ? initialCopy : nullptr,
                           copyLength, &accountAddress, &routeAddress, nullptr, proxyConnect);
    VLoginAccount* account = login.account;
    error = login.error;
    std::memset(initialCopy, 0, sizeof initialCopy);
    if (account != nullptr) {
        count(cAuthAccepted);
        blackListed = false;
        bool relay = false;
        if (auto* full = dynamic_cast<VAccount*>(account)) {
            char* end = full->putShortName(authenticatedName, authenticatedName + 254);
            *end = 0;
            relay = full->checkServiceEnabled(VAccessMode::Relay) == nullptr;
        } else {
            std::snprintf(authenticatedName, sizeof authenticatedName, "%s", account->loginName());
            (void)account->checkOutsideLogin(relay);
        }
        mayRelay = relay;
        closeAccount(account);
        // A relayed login got here only with the cluster's proof.
        if (ZTEqualStringsNoCase(method, VStreamLogin::ProxyAuthenticationMethod)) clusterProven = true;
    } else if (login.outcome == VStreamLogin::LoginResult::proxying) {
        count(cAuthAccepted);
        std::snprintf(authenticatedName, sizeof authenticatedName, "%s", accountAddress);
        mayRelay = backendRelaying;
        backendConnection = nullptr;
    } else {
        count(cAuthRejected);
        // A controller that could not be asked is no more the client's fault than a holder
        // that could not be reached: 454 asks again later.
        bool unreached = holderUnreachable || VStreamLogin::isClusterFailure(error);
        sendErrorResponse(unreached ? SMTPErrorStep::holderUnreachable : SMTPErrorStep::authentication, error);
        return;
    }
    unaskedAnswerLines = 0;
    sendResponse(235, authenticatedName, mayRelay ? "relaying" : "", "authenticated");
}

// A refusal counts on the failed-login budget and is held like a guessed password, against the
// peer alone, so proofs cannot be tried at speed.
void VSMTPInput::authenticateCluster()
{
    long long started = VStreamMonotonicMilliseconds();
    if (refusedForFailures(peerAddress, nullptr)) {
        count(cAuthRejected);
        sendErrorResponse(SMTPErrorStep::authentication, &AccessDeniedError);
        return;
    }
    if (!isClusterMember(peerAddress)) {
        log(1, "cluster connection attempt from a non-cluster address %i", peerAddress);
        countFailedLogin(peerAddress, nullptr, started);
        sendResponse(410, nullptr, "you are not a cluster member");
        return;
    }
    char challenge[100];
    formCRAMKey(challenge, sizeof challenge);
    if (!sendChallengeAndGetResponse(challenge, unsigned(std::strlen(challenge)))) {
        sendErrorResponse(SMTPErrorStep::authentication, &SASLInterruptedError);
        return;
    }
    std::string_view answer(inputLine.text(), inputLine.length());
    if (!VClusterSecret::verifyHex({"smtp cluster", challenge}, answer)) {
        log(1, "cluster authentication from %i failed", peerAddress);
        countFailedLogin(peerAddress, nullptr, started);
        count(cAuthRejected);
        sendErrorResponse(SMTPErrorStep::authentication, &ClusterProofError);
        return;
    }
    clusterProven = true;
    log(2, "cluster peer %i authenticated", peerAddress);
    sendResponse(235, nullptr, "cluster peer authenticated");
}

void VSMTPInput::closeStoreAccount()
{
    targetAccount[0] = targetDomain[0] = 0;
}

void VSMTPInput::processTargetCommand()
{
    closeStoreAccount();
    char account[255], domainName[255];
    readStringFromResponse(account, sizeof account);
    readStringFromResponse(domainName, sizeof domainName);
    if (!isClusterMember(peerAddress) || !clusterProven) {
        log(1, "TARGET refused: %i has not proved the cluster secret", peerAddress);
        sendResponse(410, nullptr, "you are not a cluster member");
        return;
    }
    status = "TARGET account opening";
    // The account is looked up as a login would (the domain layer's opener), and closed again:
    // each STORE hands its message to the queue for that account.
    char address[520];
    std::snprintf(address, sizeof address, "%s@%s", account, domainName);
    ZTError error = nullptr;
    unsigned int backend = 0;
    const VStreamLogin::AccountOpener& opener = VStreamLogin::accountOpener();
    {
        ZBOpened<VLoginAccount> opened(opener.open != nullptr && std::strlen(address) <= 254
                                           ? opener.open(address, error, &localAddress, nullptr, nullptr, &backend)
                                           : nullptr);
        if (!opened && error == nullptr)
            error = opener.badAccountName != nullptr ? opener.badAccountName : &VStreamLogin::NoAccountsError;
    }
    if (error != nullptr) {
        sendErrorResponse(SMTPErrorStep::target, error);
        return;
    }
    // STORE only queues the message here, and the member reports it delivered on the 250: an
    // account that cannot take mail now is told at once, as the member's codes for it ask.
    if (VLocalStore* store = VLocalStore::installed()) {
        unsigned int elsewhere = 0;
        ZTError refusal = store->checkMailEnabled(domainName, account, &elsewhere);
        if (refusal != nullptr && refusal == opener.shouldProxy) {
            sendErrorResponse(SMTPErrorStep::target, refusal);
            return;
        }
        // A domain that cannot be asked now leaves the refusal to local delivery.
        if (refusal != nullptr && refusal != &AccountLookupUnavailableError) {
            log(3, "TARGET %s refused. %X", address, refusal);
            sendResponse(402, nullptr, refusal->cString());
            return;
        }
        if (refusal == nullptr && store->percentFull(domainName, account) >= 100) {
            log(3, "TARGET %s refused. %X", address, &VAccount::AccountIsFullError);
            sendResponse(401, nullptr, VAccount::AccountIsFullError.cString());
            return;
        }
    }
    std::snprintf(targetAccount, sizeof targetAccount, "%s", account);
    std::snprintf(targetDomain, sizeof targetDomain, "%s", domainName);
    sendResponse(250, account, "account opened");
}

namespace {

// STOREs whose messages are made durable together, at most.
constexpr size_t maxPendingStores = 8;

}  // namespace

// The message goes into the target account through the queue (local delivery takes it from
// there): durable before the 250, like DATA, and handed on only once the 250 is written. The
// words after STORE are xtext: the return path, then the items ("#" and a mailbox, "*" for
// INBOX, or an address for the envelope header).
void VSMTPInput::processStoreCommand()
{
    if (targetAccount[0] == 0) {
        log(1, "STORE without TARGET");
        switchStatus(stateAborting);
        return;
    }
    discardTempFile();
    queueFile = VTempFile::getFreshForSession();
    if (queueFile == nullptr) {
        log(1, "temp file cannot be created");
        switchStatus(stateAborting);
        return;
    }
    StoreItems items;
    // The text follows the line at once: a refused line is answered after it is read.
    ZTError error = readStoreItems(inputLine.rest(), inputLine.restLength(), items);
    static const addressOptions noFlags{false, false, false, false};
    if (error == nullptr) error = queueFile->writeEnvelope(false, items.returnPath.c_str(), &noFlags, nullptr);
    const char* original = items.originalRecipient.empty() ? nullptr : items.originalRecipient.c_str();
    for (const std::string& recipient : items.recipients)
        if (error == nullptr) error = queueFile->writeEnvelope(true, recipient.c_str(), &items.notify, original);
    if (error == nullptr)
        error = queueFile->writeEnvelopeOptions('T', items.returnSet ? &items.returnFull : nullptr,
                                                items.envelopeID.empty() ? nullptr : items.envelopeID.c_str());
    // An empty line ends the envelope (DATA's Received field starts with it).
    if (error == nullptr) error = queueFile->writeEOL();
    if (error == nullptr && !items.header.empty())
        error = queueFile->writeBuffer(items.header.data(), unsigned(items.header.size()));
    status = "STORE message reading";
    ZTError refused = nullptr;
    if (ZTError readError = readMessageInto(queueFile.get(), refused)) {
        log(3, "failed to receive message body. %X", readError);
        switchStatus(stateAborting);
        return;
    }
    VTempFileHolder file = takeQueueFile();
    if (error == nullptr) error = refused;
    if (error != nullptr || overLimit) {
        VTempFile::discard(std::move(file));
        if (error == nullptr) error = &VTempFile::BeyondLimitsError;
        // The replies keep the order of the commands.
        answerPendingStores();
        log(1, "failed to STORE. %X", error);
        sendErrorResponse(SMTPErrorStep::store, error);
        return;
    }
    pendingStores.push_back(std::move(file));
    if (pendingStores.size() < maxPendingStores && nextLineIsStore()) return;
    answerPendingStores();
}

bool VSMTPInput::nextLineIsStore() const
{
    unsigned int left = inputFill > inputPosition ? inputFill - inputPosition : 0;
    if (left > 0) {
        const char* next = inputBuffer + inputPosition;
        return left > 6 && std::strncmp(next, "STORE ", 6) == 0 && std::memchr(next, '\n', left) != nullptr;
    }
    // Nothing buffered: a STORE the member sent behind this one may be in the socket already
    // (a plain connection only; TLS records cannot be looked into).
    if (isSecured() || socket < 0) return false;
    char peek[6];
    ssize_t got = ::recv(socket, peek, sizeof peek, MSG_PEEK | MSG_DONTWAIT);
    return got == ssize_t(sizeof peek) && std::memcmp(peek, "STORE ", 6) == 0;
}

// Durable before the 250. A member that sees no answer sends the message again later, so one
// whose answer could not be written is taken back rather than stored twice.
void VSMTPInput::answerPendingStores()
{
    if (pendingStores.empty()) return;
    std::vector<VTempFileHolder> files;
    files.swap(pendingStores);
    std::vector<VTempFile*> raw;
    for (VTempFileHolder& file : files) raw.push_back(file.get());
    std::vector<ZTError> errors(files.size(), nullptr);
    VTempFile::makeDurable(raw.data(), raw.size(), errors.data());
    bool answering = true;
    for (size_t i = 0; i < files.size(); i++) {
        VTempFileHolder& file = files[i];
        if (errors[i] != nullptr) {
            log(1, "failed to STORE. %X", errors[i]);
            if (answering) sendErrorResponse(SMTPErrorStep::store, errors[i]);
            continue;
        }
        if (!answering || !sendMessageResponse(250, file->getFileID().numericValue(), "message stored")) {
            answering = false;
            log(1, "STORE answer for %s@%s not sent: message taken back", targetAccount, targetDomain);
            VTempFile::withdraw(std::move(file));
            continue;
        }
        log(2, "frontend message stored in %s@%s", targetAccount, targetDomain);
        VTempFile::handToQueue(std::move(file));
    }
}

void VSMTPInput::discardPendingStores()
{
    pendingStores.clear();  // each holder discards its unsubmitted file
}

bool VSMTPInput::readNoticeItem(const std::string& item, StoreItems& items)
{
    auto value = [&item](const char* key) -> const char* {
        size_t n = std::strlen(key);
        return item.compare(0, n, key) == 0 ? item.c_str() + n : nullptr;
    };
    if (value("NOTIFY=") != nullptr) {
        // RCPT's own reading; one the member could not have written keeps the default.
        SMTPRecipientParameters notify;
        if (SMTPParseRecipientParameters(item.c_str(), item.c_str() + item.size(), notify))
            items.notify = {notify.success, notify.failure, notify.delay, false};
        return true;
    }
    if (const char* original = value("ORCPT=")) {
        items.originalRecipient = original;
        return true;
    }
    if (const char* id = value("ENVID=")) {
        items.envelopeID = id;
        return true;
    }
    if (const char* ret = value("RET=")) {
        items.returnSet = true;
        items.returnFull = std::strcmp(ret, "FULL") == 0;
        return true;
    }
    return false;
}

ZTError VSMTPInput::readStoreItems(const char* line, unsigned int length, StoreItems& items) const
{
    std::vector<std::string> words;
    for (unsigned int i = 0; i < length;) {
        while (i < length && line[i] == ' ') i++;
        unsigned int begin = i;
        while (i < length && line[i] != ' ') i++;
        if (i == begin) break;
        std::string word;
        if (!DecodeXText(std::string_view(line + begin, i - begin), word)) return &BadStoreItemError;
        // No item may carry a byte that could end a line or an envelope field.
        for (char c : word)
            if ((unsigned char)c < ' ' || c == 0x7F) return &BadStoreItemError;
        words.push_back(std::move(word));
    }
    if (words.empty()) return &BadStoreItemError;
    const std::string& path = words[0];
    items.returnPath = path[0] == '<' ? path : "<" + path + ">";
    if (items.returnPath.back() != '>') return &BadStoreItemError;
    const std::string account = std::string(targetAccount) + "@" + targetDomain;
    bool inbox = false;
    bool others = false;
    std::vector<std::string> realTo;
    for (size_t i = 1; i < words.size(); i++) {
        const std::string& item = words[i];
        if (readNoticeItem(item, items)) continue;
        others = true;
        if (item == "*") {
            inbox = true;
        } else if (item[0] == '#') {
            std::string mailbox = item.substr(1);
            // Routed again as "mailbox#account": the name must read back as that one mailbox.
            if (mailbox.empty() || mailbox.find_first_of("#\"\\+") != std::string::npos) return &BadStoreItemError;
            if (!VLocal::supportDirectMailboxes()) {
                // Without direct mailboxes the item is only an envelope recipient.
                inbox = true;
                realTo.push_back(item);
                continue;
            }
            std::string recipient = "<\"" + mailbox + "#" + targetAccount + "\"@" + targetDomain + ">";
            if (std::find(items.recipients.begin(), items.recipients.end(), recipient) == items.recipients.end())
                items.recipients.push_back(std::move(recipient));
        } else {
            inbox = true;
            // Local delivery lists the target's own address itself.
            if (strcasecmp(item.c_str(), ("<" + account + ">").c_str()) != 0) realTo.push_back(item);
        }
    }
    // No item but the notice ones: INBOX.
    if (inbox || !others) items.recipients.push_back("<" + account + ">");
    for (size_t i = 0; i < realTo.size(); i++) {
        items.header += i == 0 ? std::string(VLocal::envelopeHeaderFieldName) + ": " : std::string(",\n ");
        items.header += realTo[i];
    }
    if (!items.header.empty()) items.header += '\n';
    return nullptr;
}
