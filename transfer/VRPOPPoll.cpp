// One poll job: resolve and connect, log in, list, fetch and delete, quit, report. Nothing the
// host sends is read but through the bounded line reader or the message reader, and no message
// is deleted on the host before its queue file is submitted and its identifier recorded.

// system
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <utility>

// foundation
#include "foundation/ZBAutoreleasePool.h"
#include "foundation/ZBOpened.h"
#include "foundation/ZTData.h"
#include "foundation/ZTSockets.h"
#include "foundation/ZTString.h"

// mailformats
#include "mailformats/MailUtils.h"
#include "mailformats/VRFCReader.h"

// kernel
#include "kernel/VDNR.h"

// domains
#include "domains/VDomain.h"

// accounts
#include "accounts/VAccount.h"

// queue
#include "queue/VTempFile.h"

// this folder
#include "transfer/VRPOP.h"
#include "transfer/VRPOPPoll.h"
#include "transfer/VRPOPReplies.h"

constinit const ZTConstantString VRPOPPoll::ID{"VRPOPPoll"};
constinit const ZTConstantString VRPOPPoll::NoIPAddressError{"No IP address for the host"};
constinit const ZTConstantString VRPOPPoll::NoPromptError{"No POP prompt at the host"};
constinit const ZTConstantString VRPOPPoll::BadPromptError{"Bad POP prompt at the host"};
constinit const ZTConstantString VRPOPPoll::HeaderTooLongError{"message header is too long"};
constinit const ZTConstantString VRPOPPoll::MessageTooLargeError{"message is larger than the mailbox"};

namespace {

// Failures of a session, shown by the listings.
constexpr const char* failedAPOPText = "failed to compose APOP";
constexpr const char* negativeAPOPText = "negative response on APOP";
constexpr const char* negativeUSERText = "negative response on USER";
constexpr const char* negativePASSText = "negative response on PASS";
constexpr const char* negativeSTATText = "negative response on STAT";
constexpr const char* badSTATText = "bad response on STAT";
constexpr const char* negativeUIDLText = "negative response on UIDL";
constexpr const char* readUIDsText = "failed to read UIDs";
constexpr const char* sequenceText = "error in message seq numbers";
constexpr const char* tempFileText = "failed to create a temp file";
constexpr const char* submitText = "failed to submit a temp file";
constexpr const char* negativeDELEText = "negative response on DELE";
constexpr const char* brokenText = "connection is broken";
constexpr const char* interruptedText = "interrupted";
constexpr const char* unreadUIDsText = "fetched message identifiers cannot be read";

// The most a message may take on the wire: the largest size the server's settings can name
// (queue file offsets are 32-bit), whatever the host announces.
constexpr unsigned long long maxMessageBytes = 2147483647;
// What a store puts in front of a message beyond its queue file (Return-Path, the envelope
// field, a separator), generously.
constexpr unsigned long long storeSlack = 1024;

std::atomic<int> greetingTimeout{60};
std::atomic<int> replyTimeout{120};
std::atomic<int> blockTimeout{300};

}  // namespace

void VRPOPPoll::setTimeout(int seconds)
{
    greetingTimeout = seconds > 0 ? seconds : 60;
    replyTimeout = seconds > 0 ? seconds : 120;
    blockTimeout = seconds > 0 ? seconds : 300;
}

VStream* VRPOPPoll::generator() { return new VRPOPPoll(); }
VRPOPPoll::VRPOPPoll() = default;
VRPOPPoll::~VRPOPPoll() = default;
const ZTString* VRPOPPoll::classID() const { return &ID; }

void VRPOPPoll::setBufferSizes()
{
    // Messages stream through the input buffer; replies are short (RFC 1939: 512 bytes), and a
    // line past the limit fails the job rather than grow the buffer.
    inputSize = 32768;
    inputLine.setInitialSize(1024);
    inputLine.setLimit(8192);
}

ZTError VRPOPPoll::inputFunc(void* session, const char** data, unsigned int* size, unsigned int** position)
{
    auto* poll = static_cast<VRPOPPoll*>(session);
    if (poll->inputPosition >= poll->inputFill) {
        ZTError error = poll->readIntoBuffer(blockTimeout.load());
        if (error == nullptr) {
            poll->messageBytes += poll->inputFill;
            if (poll->messageBytes > poll->wireLimit)
                error = poll->wireLimitIsAccounts ? &VAccount::AccountIsFullError : &MessageTooLargeError;
        }
        if (error != nullptr) {
            poll->inputFailed = true;
            return error;
        }
    }
    *data = poll->inputBuffer;
    *size = poll->inputFill;
    *position = &poll->inputPosition;
    return nullptr;
}

void VRPOPPoll::processOutput(void* jobPointer)
{
    ZBAutoreleasePool pool;
    record = static_cast<hostAccount*>(jobPointer);
    messageCount = currentIndex = 0;
    shownMessage = shownMessages = 0;
    totalSize = 0;
    hasUIDL = false;
    laterFailure = nullptr;
    work.clear();
    deleted.clear();
    if (!RPOPTakeJob(record, this, job)) {
        record = nullptr;
        return;
    }
    if (!RPOPUIDs::ready(record, job)) {
        log(1, "polling account %s held: %s", job.user.c_str(), unreadUIDsText);
        endJob(unreadUIDsText);
        return;
    }
    const char* localText = "*";
    if (!job.account.empty() && job.account[0] != '*') {
        if (!ComposeParsedAddress(&localAddress, false, job.domainName.c_str(), job.account.c_str()))
            std::snprintf(localAddress, sizeof localAddress, "%s", job.account.c_str());
        localText = localAddress;
    }
    std::snprintf(peerName, sizeof peerName, "%s", job.host.c_str());
    log(2, "polling account %s for %s", job.user.c_str(), localText);

    status = "resolving host address";
    unsigned int addresses[21] = {};
    int port = 110;
    ZTError error = VDNR::searchAddressesWithPort(job.host.c_str(), addresses, 21, &port);
    if (error != nullptr) {
        log(3, "failed to resolve. %X", error);
    } else if ((error = tryConnect(addresses, port)) != nullptr) {
        log(3, "failed to connect. %X", error);
    }
    if (error != nullptr) {
        // Nothing was sent: the host waits, and this record with it.
        VRPOP::delayHost(job.host.c_str(), error->cString());
        endJob(nullptr);
        return;
    }

    const char* failure = login();
    if (failure == nullptr) failure = list();
    if (failure == nullptr) {
        VRPOP::pollSucceeded(record);
        failure = fetch();
    }
    quit();
    closeConnection();
    if (aborted.load()) failure = interruptedText;
    if (failure == nullptr) log(2, "finished polling account %s for %s", job.user.c_str(), localText);
    else log(1, "failed to poll account %s for %s: %s", job.user.c_str(), localText, failure);
    RPOPUIDs::compactIfLong(record, job.uidPath);
    endJob(failure);
}

void VRPOPPoll::endJob(const char* failure)
{
    hostAccount* done = record;
    record = nullptr;
    job.uids.clear();
    job.password.assign(job.password.size(), '\0');
    VRPOP::accountDone(done, failure);
}

void VRPOPPoll::cleanup()
{
    resetMessage();
    closeConnection();
    if (record != nullptr) endJob(interruptedText);
}

void VRPOPPoll::closeConnection()
{
    detachSocket();
    inputFill = inputPosition = 0;
}

ZTError VRPOPPoll::tryConnect(const unsigned int* addresses, int port)
{
    status = "connecting to the host";
    ZTError result = &NoIPAddressError;
    for (int i = 0; i < 20 && addresses[i] != 0 && !aborted.load(); i++) {
        unsigned int address = addresses[i];
        if (!VRPOP::canSelfPoll() && RPOPIsThisServer(address)) return &VRPOP::SelfPollError;
        log(5, "connecting to %i", address);
        int connection = -1;
        if (ZTError error = ZTConnectSocket(&connection, address, (unsigned short)port, greetingTimeout.load())) {
            log(4, "failed to connect to %i:%d: %X", address, port, error);
            result = error;
            continue;
        }
        attachSocket(connection);
        peerAddress = address;
        inputFill = inputPosition = 0;
        if (!readResponse(greetingTimeout.load())) {
            closeConnection();
            log(4, "no prompt at %i:%d", address, port);
            result = &NoPromptError;
            continue;
        }
        if (!positiveReply()) {
            log(4, "negative prompt at %i:%d: %p", address, port, inputLine.length(),
                inputLine.text());
            closeConnection();
            result = &BadPromptError;
            continue;
        }
        log(4, "connected to %i:%d", address, port);
        return nullptr;
    }
    return result;
}

bool VRPOPPoll::positiveReply()
{
    unsigned int after = inputLine.position();
    bool positive = RPOPReplies::isPositive(inputLine.text(), inputLine.length(), &after);
    inputLine.setPosition(after);
    return positive;
}

int VRPOPPoll::readReply()
{
    if (!readResponse(replyTimeout.load())) return -1;
    if (positiveReply()) return 1;
    log(3, "negative response: %p", inputLine.length(), inputLine.text());
    return 0;
}

bool VRPOPPoll::sendCommand(const char* verb, const char* argument1, const char* argument2, bool secret)
{
    char line[1019];
    int n = std::snprintf(line, sizeof line - 2, "%s%s%s%s%s", verb, argument1 != nullptr ? " " : "",
                          argument1 != nullptr ? argument1 : "", argument2 != nullptr ? " " : "",
                          argument2 != nullptr ? argument2 : "");
    if (n < 0) return false;
    unsigned int length = std::min(unsigned(n), unsigned(sizeof line) - 3);
    line[length++] = '\r';
    line[length++] = '\n';
    if (!secret) return writeData(line, length, replyTimeout.load());
    // The session's write traces what it sends: a password or a digest bypasses it.
    log(5, "out: %s (credentials not shown)", verb);
    bool written = ZTWriteToSocket(socket, line, length, replyTimeout.load()) == nullptr;
    std::memset(line, 0, sizeof line);
    return written;
}

bool VRPOPPoll::sendCommand(const char* verb, int number)
{
    char text[16];
    std::snprintf(text, sizeof text, "%d", number);
    return sendCommand(verb, text);
}

const char* VRPOPPoll::login()
{
    std::string stamp = RPOPReplies::greetingTimeStamp(inputLine.rest(), inputLine.restLength());
    if (VRPOP::tryToUseAPOP() && !stamp.empty()) {
        // A digest is made of any length of time stamp and password: a limit would fail every
        // poll of a host with a long time stamp.
        char digest[33];
        if (!MakeAPOPPassword(job.password.c_str(), stamp.c_str(), digest)) return failedAPOPText;
        status = "sending APOP";
        bool sent = sendCommand("APOP", job.user.c_str(), digest, true);
        std::memset(digest, 0, sizeof digest);
        if (!sent || readReply() <= 0) return negativeAPOPText;
        return nullptr;
    }
    status = "sending USER";
    if (!sendCommand("USER", job.user.c_str()) || readReply() <= 0) return negativeUSERText;
    status = "sending PASS";
    if (!sendCommand("PASS", job.password.c_str(), nullptr, true) || readReply() <= 0) return negativePASSText;
    return nullptr;
}

const char* VRPOPPoll::list()
{
    status = "sending STAT";
    if (!sendCommand("STAT") || readReply() <= 0) return negativeSTATText;
    if (!RPOPReplies::readStat(inputLine.rest(), inputLine.restLength(), messageCount, totalSize)) {
        log(3, "bad STAT response: %p", inputLine.length(), inputLine.text());
        return badSTATText;
    }
    shownMessages = messageCount;
    status = "sending UIDL";
    if (!sendCommand("UIDL")) return negativeUIDLText;
    int reply = readReply();
    if (reply < 0) return negativeUIDLText;
    if (reply == 0) {
        // Without identifiers a message left on the host cannot be told from a new one.
        if (job.leave) return negativeUIDLText;
        for (int i = 1; i <= messageCount && i <= maxMessagesPerJob; i++) work.push_back({i, {}, false});
        return nullptr;
    }
    hasUIDL = true;
    std::unordered_set<std::string> present, refused;
    int lines = 0;
    for (;;) {
        if (aborted.load() || !readResponse(replyTimeout.load())) return readUIDsText;
        int number = 0;
        std::string uid;
        RPOPReplies::ListingLine kind = RPOPReplies::readUIDLLine(inputLine.text(),
                                                                  inputLine.length(), number, uid);
        if (kind == RPOPReplies::ListingLine::end) break;
        if (kind == RPOPReplies::ListingLine::bad) {
            log(3, "bad UIDL line: %p", inputLine.length(), inputLine.text());
            return readUIDsText;
        }
        if (number != lines + 1) return sequenceText;
        // The listing names the messages STAT counted, no more.
        if (++lines > messageCount) {
            log(3, "UIDL lists more messages than the %d STAT counted", messageCount);
            return readUIDsText;
        }
        if (job.refused.count(uid) != 0) {
            refused.insert(uid);
        } else if (job.uids.count(uid) != 0) {
            if (present.insert(uid).second && !job.leave && int(work.size()) < maxMessagesPerJob)
                work.push_back({number, uid, true});
        } else if (int(work.size()) < maxMessagesPerJob) {
            work.push_back({number, uid, false});
        }
    }
    if (lines != messageCount)
        log(3, "UIDLs list length is incorrect: %d records for %d messages", lines, messageCount);
    // What the host no longer holds is forgotten; the rest is what this job must not fetch.
    job.uids = present;
    RPOPKeepUIDs(record, std::move(present), std::move(refused));
    return nullptr;
}

long long VRPOPPoll::accountLimit(unsigned long long& room) const
{
    room = 0;
    if (job.account.empty() || job.account[0] == '*' || job.domainName.empty()) return -1;
    ZTError error = nullptr;
    ZBOpened<VDomain> domain(VDomain::openDomain(job.domainName.c_str(), error));
    if (!domain) return -1;
    ZBOpened<VDomainAccount> opened(domain->openAccount(job.account.c_str(), error, nullptr));
    // Held by another member of a cluster, or gone: its store judges.
    auto* account = dynamic_cast<VAccount*>(opened.get());
    if (account == nullptr) return -1;
    int64_t limit = -1;
    uint64_t used = 0;
    account->getAccountMaxAndCurrentSize(&limit, &used);
    if (limit < 0) return -1;
    room = (unsigned long long)limit > used ? (unsigned long long)limit - used : 0;
    return limit;
}

const char* VRPOPPoll::fetch()
{
    // A message the account cannot take would fail its delivery after the host deleted it,
    // and with no return path nobody would hear of it: it stays on the host.
    sizeLimit = accountLimit(room);
    submittedBytes = 0;
    for (const Work& item : work) {
        if (aborted.load()) return interruptedText;
        currentIndex = item.number - 1;
        shownMessage = currentIndex;
        if (!item.deleteOnly) {
            // Too little room for even an empty message: reading it would only discard it.
            if (sizeLimit >= 0 && submittedBytes + storeSlack >= room) {
                leftOnHost(item, &VAccount::AccountIsFullError);
                continue;
            }
            bool submitted = false;
            if (const char* failure = retrieve(item, submitted)) return failure;
            // Refused by the host: tried again at the next poll.
            if (!submitted) continue;
        }
        if (job.leave) continue;
        status = "deleting a message";
        int reply = sendCommand("DELE", item.number) ? readReply() : -1;
        // A message the host keeps is known by its identifier: the next job asks again, and
        // the messages behind it are fetched now.
        if (reply == 0 && hasUIDL) {
            if (laterFailure == nullptr) laterFailure = negativeDELEText;
            continue;
        }
        if (reply <= 0) return negativeDELEText;
        if (hasUIDL) deleted.push_back(item.uid);
    }
    // The owner sees why a message stayed behind.
    return laterFailure;
}

const char* VRPOPPoll::retrieve(const Work& item, bool& submitted)
{
    submitted = false;
    resetMessage();
    queueFile = VTempFile::getFresh();
    if (queueFile == nullptr) {
        log(1, "temp file cannot be created");
        return tempFileText;
    }
    inHeader = true;
    status = "retrieving a message";
    if (!sendCommand("RETR", item.number)) return brokenText;
    int reply = readReply();
    if (reply < 0) return brokenText;
    if (reply == 0) {
        resetMessage();
        return nullptr;
    }
    // What the host sends for one message is bounded by what it announced for all of them,
    // dot-stuffing and line ends counted twice over.
    wireLimit = std::min(2 * totalSize + 65536, maxMessageBytes);
    // One larger than the whole account can never be stored.
    wireLimitIsAccounts = sizeLimit >= 0 && (unsigned long long)sizeLimit + 65536 < wireLimit;
    if (wireLimitIsAccounts) wireLimit = (unsigned long long)sizeLimit + 65536;
    messageBytes = inputFill - inputPosition;
    ZTError error = RFCReader::read(&inputFunc, &RPOPRFCOutputFunc, this, true,
                                    int(queueFile->getFileID().numericValue()));
    if (error == nullptr) error = refusal;
    // A message without a body ends in its header.
    if (error == nullptr && inHeader) error = finishHeader();
    // Read to its end and refused for what it holds: it would be refused every time, so it
    // stays on the host and later jobs pass over it. A broken read is tried again.
    if (!inputFailed && (error == &MessageLineTooLongError || error == &HeaderTooLongError)) {
        leftOnHost(item, error);
        if (hasUIDL) RPOPRefuseUID(record, item.uid);
        resetMessage();
        return nullptr;
    }
    // Past every size it could have: the read stopped mid-message, so the session ends here,
    // and later jobs pass over it rather than read it again to the same bound.
    if (error == &MessageTooLargeError || error == &VAccount::AccountIsFullError) {
        leftOnHost(item, error);
        if (hasUIDL) RPOPRefuseUID(record, item.uid);
        resetMessage();
        return error->cString();
    }
    if (error != nullptr) {
        log(3, "failed to retrieve a message: %X", error);
        resetMessage();
        return error->cString();
    }
    unsigned long long size = queueFile->getFileSize();
    // It may fit once the owner makes room: tried again at the next poll.
    if (sizeLimit >= 0 && submittedBytes + size + storeSlack > room) {
        leftOnHost(item, &VAccount::AccountIsFullError);
        resetMessage();
        return nullptr;
    }
    unsigned int number = queueFile->getFileID().numericValue();
    log(2, "%f received, %d bytes", number, int(size));
    if (hasUIDL)
        if (ZTError failed = RPOPUIDs::pend(record, job.uidPath, item.uid, number))
            log(1, "%f: its identifier was not stored. %X", number, failed);
    // Durable before it returns; the holder is emptied either way.
    if (ZTError failed = VTempFile::submit(std::move(queueFile))) {
        log(1, "%f failed to submit: %X", number, failed);
        return submitText;
    }
    submitted = true;
    submittedBytes += size + storeSlack;
    if (hasUIDL)
        if (ZTError failed = RPOPUIDs::add(record, job.uidPath, item.uid))
            log(1, "%f: its identifier was not stored. %X", number, failed);
    return nullptr;
}

void VRPOPPoll::leftOnHost(const Work& item, ZTError reason)
{
    log(1, "message %d <%s> of %s at %s is left on the host: %s", item.number, item.uid.c_str(),
        job.user.c_str(), job.host.c_str(), reason->cString());
    if (laterFailure == nullptr) laterFailure = reason->cString();
}

void VRPOPPoll::quit()
{
    if (socket == -1) return;
    status = "sending QUIT";
    // The host commits its deletions now: what it deleted is forgotten.
    bool committed = sendCommand("QUIT") && readReply() > 0;
    if (committed && !deleted.empty())
        if (ZTError failed = RPOPUIDs::remove(record, job.uidPath, deleted))
            log(1, "failed to update the message identifiers. %X", failed);
    deleted.clear();
}

void VRPOPPoll::resetMessage()
{
    queueFile = nullptr;
    header.clean(4096);
    inHeader = false;
    returnPathPlaced = false;
    returnPath.clear();
    recipients.clear();
    messageBytes = 0;
    inputFailed = false;
    refusal = nullptr;
}
