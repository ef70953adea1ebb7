// The SMTP server session: class-wide state, settings, and the dialogue's state machine. Each
// command runs on whichever worker resumes the parked session; state lives in the fields.

// system
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

// foundation
#include "foundation/ZTLock.h"
#include "foundation/ZTSockets.h"
#include "foundation/ZTStringConv.h"
#include "foundation/ZTString.h"

// kernel
#include "kernel/Server.h"
#include "kernel/VGeneralSettings.h"
#include "kernel/VIPLists.h"
#include "kernel/VListener.h"
#include "kernel/VSettings.h"

// queue
#include "queue/VTempFile.h"

// this folder
#include "transfer/VSMTP.h"
#include "transfer/VSMTPInput.h"
#include "transfer/VSMTPInputPrivate.h"

// Greets a connecting client, then reads its command lines and acts on each according to
// protocolStatus, until a 221, a 421 or an abort ends the connection. processInput prepares the
// fields through startSession, sends the 220 and parks; resumeInput runs a commandStep and parks
// again as long as it returns true. Settings and totals are class-wide atomics shared by all
// sessions, and a session's own counters join the totals in collectStatistics. The monitor reads
// through show, which relies on noteEnvelope having copied the envelope after each change.
const ZTConstantString VSMTPInput::ID{"VSMTPInput"};
const char* const VSMTPInput::whomNames[] = {"nobody", "non-clients", "everybody", nullptr};

std::atomic<int> VSMTPInput::recipientsLimit{0};
std::atomic<int> VSMTPInput::inputSizeLimit{-1};
std::atomic<int> VSMTPInput::verifyReturnPathMode{VSMTPInput::everybody};
std::atomic<int> VSMTPInput::advertizeAUTH{VSMTPInput::everybody};
std::atomic<int> VSMTPInput::totals[VSMTPInput::counterCount];
std::atomic<int> VSMTPInput::totalBytes{0};
std::atomic<int> VSMTPInput::sessionCount{0};

const ZTConstantString keyRecipientsLimit{"RecipientsLimit"};
const ZTConstantString keyInputSizeLimit{"InputSizeLimit"};
const ZTConstantString keyVerifyReturnPath{"VerifyReturnPath"};
const ZTConstantString keyAdvertizeAUTH{"AdvertizeAUTH"};

namespace {

// Null until setClusterMemberTest installs a function; until then isClusterMember answers false
// for every address.
std::atomic<bool (*)(unsigned int)> clusterMemberTest{nullptr};

}  // namespace

namespace smtpinput {

// Copies pattern, replacing "^0", "^1" and so on by the value of that index. With the values "5"
// and "a.b", "v^0 at ^1" becomes "v5 at a.b"; with two values "^2" stays as written. A null value
// counts as empty, and inserted text is not searched for further marks. size must be at least 1,
// since the terminator is written in any case.
void substitute(char* buffer, unsigned int size, const char* pattern, const char* const* values,
                int valueCount)
{
    unsigned int n = 0;
    // Keeping n + 1 below size reserves the last byte for the terminator; a longer result is cut
    // without notice.
    for (const char* p = pattern; *p != 0 && n + 1 < size; p++) {
        if (p[0] == '^' && p[1] >= '0' && p[1] < '0' + valueCount) {
            const char* value = values[p[1] - '0'];
            if (value == nullptr) value = "";
            while (*value != 0 && n + 1 < size) buffer[n++] = *value++;
            // Steps over the "^"; the loop's own increment then passes the digit.
            p++;
        } else {
            buffer[n++] = *p;
        }
    }
    buffer[n] = 0;
}

}  // namespace smtpinput

VSMTPInput::VSMTPInput() { kindLetter = 'I'; }

VSMTPInput::~VSMTPInput() { discardTempFile(); }

const ZTString* VSMTPInput::classID() const { return &ID; }

VStream* VSMTPInput::generator() { return new VSMTPInput(); }

void VSMTPInput::init(VSMTP*) {}

void VSMTPInput::retire() {}

void VSMTPInput::setClusterMemberTest(bool (*test)(unsigned int)) { clusterMemberTest.store(test); }

bool VSMTPInput::isClusterMember(unsigned int address)
{
    // Loaded once, so that the null check and the call use the same pointer even if another thread
    // installs a test in between.
    bool (*test)(unsigned int) = clusterMemberTest.load();
    return test != nullptr && address != 0 && test(address);
}

void VSMTPInput::getSettings(VSettings* settings)
{
    settings->addInt(recipientsLimit.load(), &keyRecipientsLimit);
    settings->addSize(inputSizeLimit.load(), &keyInputSizeLimit);
    settings->addString(whomNames[verifyReturnPathMode.load()], &keyVerifyReturnPath);
    settings->addString(whomNames[advertizeAUTH.load()], &keyAdvertizeAUTH);
}

bool VSMTPInput::setSettings(const VSettings* settings)
{
    if (settings == nullptr) return true;
    bool ok = true;
    int limit = recipientsLimit.load();
    // The getter stands before "&& ok" so that it runs even after an earlier failure: one bad
    // setting makes the result false but does not keep the others from being read.
    ok = settings->getInt(&limit, -1, 2147483647, &keyRecipientsLimit) && ok;
    recipientsLimit.store(limit);
    int size = inputSizeLimit.load();
    ok = settings->getSize(&size, -1, 2147483647, &keyInputSizeLimit) && ok;
    inputSizeLimit.store(size);
    // "NO" and "YES" select the first and last names.
    for (auto [target, key] : {std::pair{&verifyReturnPathMode, &keyVerifyReturnPath},
                               std::pair{&advertizeAUTH, &keyAdvertizeAUTH}}) {
        const char* name = whomNames[target->load()];
        ok = settings->getEnum(&name, whomNames, key) && ok;
        for (int i = 0; whomNames[i] != nullptr; i++) {
            // Compares pointers, not text: name has to point at an entry of whomNames itself. If
            // none matches, the mode keeps its value, so the stored index stays valid for
            // getSettings.
            if (whomNames[i] == name) target->store(i);
        }
    }
    return ok;
}

void VSMTPInput::collectStatistics()
{
    for (int i = 0; i < counterCount; i++) {
        if (counters[i] != 0) totals[i].fetch_add(counters[i], std::memory_order_relaxed);
        // Zeroed once added, so that a second call does not count the same events twice.
        counters[i] = 0;
    }
    totalBytes.fetch_add(int(bytesReceived), std::memory_order_relaxed);
    bytesReceived = 0;
    VStream::collectStatistics();
}

void VSMTPInput::cleanup()
{
    discardPendingStores();
    closeStoreAccount();
    std::free(rblDomain);
    // startSession frees this pointer again when the object serves its next connection; null makes
    // that harmless.
    rblDomain = nullptr;
    status = "cleaned";
    discardTempFile();
    VStream::cleanup();
}

void VSMTPInput::discardTempFile()
{
    // takeQueueFile releases the monitor lock on return, so the discard itself runs without
    // holding it.
    if (queueFile) VTempFile::discard(takeQueueFile());
}

VTempFileHolder VSMTPInput::takeQueueFile()
{
    std::optional<ZBLockHolder> holder;
    if (quickMonitorLock != nullptr) holder.emplace(*quickMonitorLock);
    textStart = 0;
    // The returned holder is built before the local lock is released, so the monitor never sees
    // the file half given up.
    return std::move(queueFile);
}

void VSMTPInput::resetTransaction()
{
    discardTempFile();
    recipients = 0;
    spamTrapHit = false;
    returnPathLocal = false;
    originalRecipient[0] = recipient[0] = returnPath[0] = 0;
    // Has to follow the clearing above: it copies the fields as they are now, and the monitor
    // would otherwise go on showing the old envelope.
    noteEnvelope();
}

void VSMTPInput::noteEnvelope()
{
    if (quickMonitorLock == nullptr) return;
    ZBLockHolder holder(*quickMonitorLock);
    // The return path is shown only while a queue file exists, and the recipient only once one has
    // been accepted.
    shownReturnPath = queueFile ? returnPath : "";
    shownRecipient = recipients > 0 ? recipient : "";
}

void VSMTPInput::show(Shown& shown) const
{
    if (quickMonitorLock == nullptr) return;
    ZBLockHolder holder(*quickMonitorLock);
    shown.returnPath = shownReturnPath;
    shown.recipient = shownRecipient;
    shown.hasFile = bool(queueFile);
    unsigned int start = textStart.load(std::memory_order_relaxed);
    // A nonzero textStart marks a text being read; takeQueueFile sets it back to 0.
    shown.inText = shown.hasFile && start != 0;
    if (!shown.inText) return;
    unsigned int received = textReceived.load(std::memory_order_relaxed);
    shown.fileSize = start + received;
    unsigned int declared = shownDeclaredSize.load(std::memory_order_relaxed);
    // 250 bytes of a declared 1000 give 25. The product needs 64 bits, as 50,000,000 * 100 already
    // exceeds 32, and the cap covers a client that sends more than it declared. Without a declared
    // size percent is left alone, which also avoids dividing by zero.
    if (declared != 0) shown.percent = int(std::min<uint64_t>(uint64_t(received) * 100 / declared, 100));
}

void VSMTPInput::startSession()
{
    protocolErrors = 0;
    authenticatedName[0] = 0;
    clusterProven = false;
    unaskedAnswerLines = 0;
    mayRelay = false;
    extended = false;
    bytesReceived = 0;
    for (auto& c : counters) c = 0;
    std::strcpy(heloText, "HELO absent");
    std::memcpy(connectName, peerName, sizeof connectName);
    connectName[sizeof connectName - 1] = 0;
    std::free(rblDomain);
    rblDomain = nullptr;
    client = VIPLists::isTrustedAddress(peerAddress);
    blackListed = false;
    // A trusted address is not looked up in the black list, so client and blackListed are never
    // both true.
    if (!client) {
        ZTString* zone = nullptr;
        blackListed = VIPLists::isBlackListedAddress(peerAddress, zone);
        ZBRef<ZTString> listing = ZBRef<ZTString>::adopt(zone);
        // Copied because the listing's reference is dropped at the end of this block, while
        // rblDomain is kept for the session.
        if (listing) rblDomain = strdup(listing->cString());
    }
    discardPendingStores();
    closeStoreAccount();
    resetTransaction();
    sessionCount.fetch_add(1, std::memory_order_relaxed);
}

void VSMTPInput::processInput()
{
    ZBAutoreleasePool pool;
    startSession();
    // Replies are written whole: the last segment of one need not wait for the previous one's ACK.
    ZTSetSocketNoDelay(socket);
    const char* prompt = ServerString(blackListed ? "SMTPBannedPrompt"
                                      : client    ? "SMTPClientPrompt"
                                                  : "SMTPNormalPrompt");
    char host[255];
    GetClusterZoneInfo(&host);
    // In the prompt "^0" stands for the server version and "^1" for the host name.
    const char* values[] = {ServerVersion, host};
    char text[512];
    smtpinput::substitute(text, sizeof text, prompt, values, 2);
    sendResponse(220, nullptr, text);
    switchStatus(stateReady);
    // Stays last: once parked, the session may be resumed by another worker, so its fields must be
    // complete by now.
    awaitCommand(smtpinput::commandTimeout);
}

// RFC 5321 3.8: a server that has to stop answers 421, whatever the client was sending.
unsigned int VSMTPInput::formStopFarewell(char* buffer, unsigned int size) const
{
    char host[255];
    GetClusterZoneInfo(&host);
    int length = std::snprintf(buffer, size, "421 %s service shutting down, closing transmission channel\r\n", host);
    // snprintf returns the length it would have needed; a farewell that does not fit yields 0
    // rather than a cut line.
    return length > 0 && unsigned(length) < size ? unsigned(length) : 0;
}

void VSMTPInput::resumeInput(Resume reason)
{
    if (reason == Resume::woken) {
        awaitCommand(smtpinput::commandTimeout);
        return;
    }
    // Pipelined commands already buffered run here one after another.
    if (commandStep()) awaitCommand(smtpinput::commandTimeout);
}

// One command; false when the connection ends.
bool VSMTPInput::commandStep()
{
    ZBAutoreleasePool pool;
    if (aborted.load()) return false;
    // No transaction is open in these two states, so leftovers of a finished or refused one are
    // dropped before the next command. stateRecipients must keep its queue file and recipients.
    if (protocolStatus == stateReady || protocolStatus == stateRefused) {
        status = "waiting for a command";
        resetTransaction();
    } else if (protocolStatus == stateRecipients) {
        status = "reading addresses";
    }
    // A command line may carry a credential (AUTH's initial response): its trace shows the
    // first two words only.
    traceWords = 2;
    stepUnaskedAnswers();
    // An over-long line is a command refused, as RFC 5321 has it; once read to its end, the
    // session reads on.
    inputLine.setOverflowReply("500 line too long\r\n");
    const bool read = readResponse(smtpinput::commandTimeout);
    // Only an over-long line survives a failed read; it is counted as a protocol error below. Any
    // other failure aborts.
    if (!read && (!inputLine.overflowed() || aborted.load())) {
        switchStatus(stateAborting);
    } else if (protocolErrors > 19) {
        // The line after the limit is read and answered 421: a server closes only after one
        // (RFC 5321 3.8), and with the line read the close loses no reply to a reset.
        log(1, "Too many protocol errors, aborting");
        char host[255];
        GetClusterZoneInfo(&host);
        sendResponse(421, host, "too many errors, closing transmission channel");
        return false;
    } else if (!read) {
        protocolErrors++;
    } else if (!checkCommandInput()) {
        if (protocolStatus == stateRecipients)
            recipientsCommand();
        else
            readyCommand();
    }
    // Tests the status as the command left it: a handler ends the session by switching to
    // stateClosing or stateAborting, not by a return value.
    switch (protocolStatus) {
    case stateClosing: {
        status = "final response";
        char host[255];
        GetClusterZoneInfo(&host);
        sendResponse(221, host, ServerString("SMTPByeBye"));
        return false;
    }
    case stateAborting:
        status = "aborting connection";
        abortConnection();
        return false;
    default:
        return !aborted.load();
    }
}
