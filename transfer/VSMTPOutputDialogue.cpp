// The SMTP client's commands and replies: greeting, EHLO/HELO, one mail transaction, RSET,
// QUIT, STARTTLS and AUTH. Every refusal is sorted into temporary or permanent and reported
// as a readable text for the queue's delivery notices.

// system
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

// foundation
#include "foundation/ZTData.h"
#include "foundation/ZTSockets.h"
#include "foundation/ZTString.h"

// mailformats
#include "mailformats/MailUtils.h"
#include "mailformats/RFCTextEncoder.h"
#include "mailformats/TextProtocol.h"

// kernel
#include "kernel/Server.h"

// queue
#include "queue/VMessage.h"
#include "queue/VQueue.h"

// this folder
#include "transfer/VSMTPOutput.h"

constinit const ZTConstantString VSMTPOutput::ConnectionBrokenError{"connection is broken"};
constinit const ZTConstantString VSMTPOutput::AuthenticationFailedError{
    "authentication on the remote server failed"};

namespace {

constinit const ZTConstantString NoPromptError{"No SMTP prompt at the host"};
constinit const ZTConstantString BadPromptError{"Bad SMTP prompt at the host"};

constexpr int commandTimeout = 60;
constexpr int replyTimeout = 180;
constexpr int longReplyTimeout = 300;
constexpr int textTimeout = 300;
constexpr int handshakeTimeout = 120;
// A reply of more lines than this is a hostile peer, not an SMTP server.
constexpr int maxReplyLines = 1000;
constexpr unsigned int textBlock = 4096;

bool inRange(int code, int low, int high) { return code >= low && code <= high; }

std::atomic<int> testReplyTimeout{0};
int waitFor(int seconds)
{
    int shortened = testReplyTimeout.load(std::memory_order_relaxed);
    return shortened > 0 && shortened < seconds ? shortened : seconds;
}

// The seconds left of a whole reply's time that ends at deadline (milliseconds); 0 when over.
int secondsLeft(long long deadline)
{
    long long left = deadline - VStreamMonotonicMilliseconds();
    return left <= 0 ? 0 : int((left + 999) / 1000);
}

}  // namespace

void VSMTPOutput::setReplyTimeout(int seconds) { testReplyTimeout = seconds; }

void VSMTPOutput::sendCommand(const char* verb, const char* argument, bool bracket,
                              const optionElem* options)
{
    unsigned int length = VSMTPOutStream::formCommand(work, verb, argument, bracket, options);
    if (holdCommands) {
        heldCommands.append(work, length);
        return;
    }
    // A failed write shows in the reply read that follows.
    (void)writeData(work, length, commandTimeout);
}


bool VSMTPOutput::readResponseLines(char mode, bool longWait)
{
    // The time-out is the whole reply's: a peer sending one line after another just in time
    // would otherwise hold the channel for a thousand of them.
    long long deadline = VStreamMonotonicMilliseconds() + waitFor(longWait ? longReplyTimeout : replyTimeout) * 1000LL;
    for (int lines = 0; lines < maxReplyLines; lines++) {
        int left = secondsLeft(deadline);
        if (left == 0) {
            log(3, "reply not finished in time");
            return false;
        }
        if (!readResponse(left)) {
            cutOff |= inputLine.overflowed();
            return false;
        }
        replyCode = VSMTPOutStream::replyCode(inputLine.text());
        bool more = false;
        // The first line of an EHLO reply names the server (RFC 5321 4.1.1.1): a host called
        // "dsn.example" or "size.example" offers nothing by it.
        unsigned int after = VSMTPOutStream::readReplyLine(inputLine.text(), inputLine.length(), more,
                                                           mode == 'E' && lines > 0 ? &offered : nullptr);
        inputLine.setPosition(after);
        if (!more) return true;
    }
    log(3, "reply of more than %d lines", maxReplyLines);
    return false;
}

VSMTPOutput::Report VSMTPOutput::readInitialPrompt(bool shortWait)
{
    status = "reading initial prompt";
    long long deadline = VStreamMonotonicMilliseconds() + waitFor(shortWait ? 120 : 180) * 1000LL;
    for (int lines = 0; lines < maxReplyLines; lines++) {
        esmtp = false;
        int left = secondsLeft(deadline);
        if (left == 0 || !readResponse(left)) {
            cutOff |= inputLine.overflowed();
            log(3, "no prompt at %s %i", job != nullptr ? job->relayName : "", peerAddress);
            return &NoPromptError;
        }
        replyCode = VSMTPOutStream::replyCode(inputLine.text());
        if (replyCode != 220) {
            log(3, "Expected '220 ...' at %i, got:%p", peerAddress, inputLine.length(),
                inputLine.text());
            // A server that answered (a 554 greeting, say) waits for QUIT before it closes.
            sendCommand("QUIT", nullptr, false, nullptr);
            return &BadPromptError;
        }
        if (inputLine.length() > 3 && memmem(inputLine.text() + 3, inputLine.length() - 3, "ESMTP",
                                             5) != nullptr) esmtp = true;
        if (inputLine.length() > 3 && inputLine.text()[3] == '-') continue;
        greeted = true;
        log(4, "connected to %s %i%s", job != nullptr ? job->relayName : "", peerAddress,
            esmtp ? ", ESMTP" : "");
        return nullptr;
    }
    return &BadPromptError;
}

bool VSMTPOutput::sendHello()
{
    char domain[255];
    GetClusterZoneInfo(&domain);
    bool extended = esmtp;
    for (;;) {
        offered = SMTPOffers();
        status = "sending HELLO";
        sendCommand(extended ? "EHLO" : "HELO", domain, false, nullptr);
        if (!readResponseLines(extended ? 'E' : 0, false)) return false;
        if (inRange(replyCode, 250, 259)) {
            log(4, "Connected");
            return true;
        }
        if (!extended) {
            log(3, "Expected 25x <id>, got:%p", inputLine.length(), inputLine.text());
            // The connection is given up, but not without QUIT (RFC 5321 4.1.1.10).
            sendCommand("QUIT", nullptr, false, nullptr);
            return false;
        }
        esmtp = extended = false;
    }
}

bool VSMTPOutput::sendReset()
{
    status = "sending RSET";
    sendCommand("RSET", nullptr, false, nullptr);
    return readResponseLines(0, false);
}

bool VSMTPOutput::sendQuit()
{
    status = "sending QUIT";
    sendCommand("QUIT", nullptr, false, nullptr);
    return readResponseLines(0, false);
}

VSMTPOutput::Report VSMTPOutput::generateErrorReport(const char* templ, const char* argument)
{
    // The peer's line goes into notices and the host's error display: no control bytes, and
    // none past ASCII, which a notice's plain text part does not declare.
    char reply[201];
    unsigned int n = std::min(inputLine.length(), unsigned(sizeof reply - 1));
    for (unsigned int i = 0; i < n; i++) {
        unsigned char c = static_cast<unsigned char>(
            inputLine.text() != nullptr ? inputLine.text()[i] : ' ');
        reply[i] = c < 0x20 || c == 0x7F ? ' ' : c > 0x7F ? '?' : char(c);
    }
    reply[n] = 0;
    // One pass over the template: a marker inside a value put in (a "^9" in the peer's reply,
    // say) stays text and never becomes a line end of the notice.
    char text[201];
    unsigned int length = 0;
    for (const char* t = templ; *t != 0 && length < sizeof text - 1; t++) {
        const char* value = nullptr;
        if (t[0] == '^') {
            if (t[1] == '3') value = reply;
            else if (t[1] == '4') value = argument != nullptr ? argument : "";
            else if (t[1] == '5') value = job != nullptr ? job->relayName : "";
            else if (t[1] == '9') value = "\n";
        }
        if (value == nullptr) {
            text[length++] = *t;
            continue;
        }
        for (; *value != 0 && length < sizeof text - 1; value++) text[length++] = *value;
        t++;
    }
    text[length] = 0;
    return VReportText::made(text);
}

namespace {

bool anyEightBit(const char* bytes, unsigned int length)
{
    for (unsigned int i = 0; i < length; i++)
        if ((unsigned char)bytes[i] >= 0x80) return true;
    return false;
}

// Whether the text to be sent holds a byte above 0x7F, read through once in text-sized blocks.
// A file that cannot be read counts as 7-bit: sending the text finds and reports that itself.
bool holdsEightBit(VMessage* message)
{
    if (const ZTData* extra = message->getRulesHeader())
        if (anyEightBit(extra->bytes(), extra->length())) return true;
    if (message->openFile() != nullptr) return false;
    char block[textBlock];
    bool found = false;
    unsigned int size = message->getSize();
    for (unsigned int at = message->getHeaderStart(); at < size && !found;) {
        unsigned int length = std::min(size - at, textBlock);
        if (message->readFile(at, block, length) != nullptr) break;
        found = anyEightBit(block, length);
        at += length;
    }
    message->closeFile();
    return found;
}

}  // namespace

VSMTPOutput::Report VSMTPOutput::sendBatch(bool& permanent)
{
    permanent = false;
    if (!checkIfCanRelay()) return nullptr;
    messageBatch* current = batch.load();
    VMessage* message = current->message;
    unsigned int id = message->getID().numericValue();
    log(4, "%f sending", id);

    // A text the peer cannot take is returned now, not offered again at every retry.
    uint64_t size = uint64_t(message->getSize()) - message->getHeaderStart();
    if (const ZTData* extra = message->getRulesHeader()) size += extra->length();
    if (offered.sizeLimit != 0 && size > offered.sizeLimit) {
        permanent = true;
        log(1, "%f is larger than the limit of %i", id, peerAddress);
        return generateErrorReport("message too large for ^5:^9 the server takes up to ^4 bytes",
                                   std::to_string(offered.sizeLimit).c_str());
    }

    optionElem options[5];
    int count = 0;
    if (offered.dsn) {
        const ZTString* mode = message->getOnFaultMode();
        if (mode == &VMessage::onFaultReturnBody)
            options[count++] = {"RET", optionElem::text, "FULL", 0};
        else if (mode == &VMessage::onFaultReturnHeaders)
            options[count++] = {"RET", optionElem::text, "HDRS", 0};
        const char* envelopeID = message->getEnvelopeIdentifier();
        if (envelopeID != nullptr && envelopeID[0] != 0)
            options[count++] = {"ENVID", optionElem::text, envelopeID, 0};
    }
    if (offered.size) {
        // 64 bits: a large message plus its 4 % must not wrap into a small announced size.
        options[count++] = {"SIZE", optionElem::integer, nullptr, size * 26 / 25};
    }
    // 8-bit text may go only to a peer that offered it and told so on MAIL (RFC 6152); to any
    // other peer it goes as it is, which most take, rather than being held back or returned.
    if (offered.eightBitMIME && holdsEightBit(message))
        options[count++] = {"BODY", optionElem::text, "8BITMIME", 0};
    options[count] = {nullptr, 0, nullptr, 0};

    const char* returnPath = message->getReturnPath();
    status = "sending Return-Path";
    bodyPosition = 0;
    if (offered.pipelining) {
        bool toText = false;
        if (Report result = sendEnvelopePipelined(returnPath, options, permanent, toText)) return result;
        if (!toText) return nullptr;
    } else {
        sendCommand("MAIL FROM:", returnPath, true, options);
        if (!readResponseLines(0, false)) return &ConnectionBrokenError;
        if (Report refused = refusedReturnPath(returnPath, permanent)) return refused;
        if (!sendAddresses()) return &ConnectionBrokenError;
        current = batch.load();
        if (current->first == nullptr || message->testDelivery) return nullptr;

        status = "sending message: ^0";
        sendCommand("DATA", nullptr, false, nullptr);
        if (!readResponseLines(0, false)) return &ConnectionBrokenError;
        if (Report refused = refusedData(permanent)) return refused;
    }
    status = "sending message: ^0";
    // Once the dot goes, only the answer tells whether the peer has the message.
    StopHold hold(*this);
    if (!sendMessageBody()) return &ConnectionBrokenError;
    if (!readResponseLines(0, true)) return &ConnectionBrokenError;
    SMTPReplyClass sorted = VSMTPOutStream::sortReplyStrict(replyCode, 250, 259);
    if (sorted != SMTPReplyClass::success) {
        counters[cBodiesRejected]++;
        permanent = sorted == SMTPReplyClass::permanent;
        log(permanent ? 1 : 3, "%f message body rejected, got:%p", id, inputLine.length(),
            inputLine.text());
        return generateErrorReport("message text rejected by ^5:^9 ^3", nullptr);
    }
    counters[cMessagesSent]++;
    bytesSent += message->getSize() - message->getHeaderStart();
    log(2, "%f sent%s to %i, got:%p", id, isSecured() ? " encrypted" : "", peerAddress,
        inputLine.length(),
        inputLine.text());
    return nullptr;
}

VSMTPOutput::Report VSMTPOutput::refusedReturnPath(const char* returnPath, bool& permanent)
{
    SMTPReplyClass sorted = VSMTPOutStream::sortReply(replyCode, 250, 259);
    if (sorted == SMTPReplyClass::success) return nullptr;
    counters[cMailFromRejected]++;
    log(1, "%f return-path rejected, got:%p", batch.load()->message->getID().numericValue(),
        inputLine.length(), inputLine.text());
    permanent = sorted == SMTPReplyClass::permanent;
    return generateErrorReport("return-path address ^4 rejected by ^5:^9 ^3", returnPath);
}

VSMTPOutput::Report VSMTPOutput::refusedData(bool& permanent)
{
    if (replyCode == 354) return nullptr;
    counters[cDataRejected]++;
    permanent = inRange(replyCode, 500, 599);
    log(permanent ? 1 : 3, "%f DATA rejected, got:%p", batch.load()->message->getID().numericValue(),
        inputLine.length(), inputLine.text());
    return generateErrorReport("message body rejected by ^5:^9 ^3", nullptr);
}

void VSMTPOutput::sendRecipient(VAddress* address)
{
    optionElem options[3];
    int count = 0;
    const char* notices[4];
    int n = 0;
    std::string original;
    if (offered.dsn) {
        if (address->options.failure) notices[n++] = "FAILURE";
        if (address->options.success) notices[n++] = "SUCCESS";
        if (address->options.delay) notices[n++] = "DELAY";
        notices[n] = nullptr;
        if (n > 0) options[count++] = {"NOTIFY", optionElem::textList, notices, 0};
        else options[count++] = {"NOTIFY", optionElem::text, "NEVER", 0};
        if (const char* given = address->getOriginalAddress()) {
            // A typed value goes as it came; an rfc822 one gets its type back here, since a ";"
            // of its own would read as the end of a type. An address taken from a command's
            // path loses the path's angle brackets, which are no part of an rfc822 address.
            original = NamesAddressType(given) ? std::string(given) : "rfc822;" + BareAddress(given);
            options[count++] = {"ORCPT", optionElem::originalRecipient, original.c_str(), 0};
        }
    } else if (address->options.success) {
        // The next server cannot promise a success notice: the sender hears "relayed".
        address->options.relay = true;
    }
    options[count] = {nullptr, 0, nullptr, 0};
    sendCommand("RCPT TO:", address->getAddress(), true, options);
}

bool VSMTPOutput::sendAddresses()
{
    status = "sending addresses";
    int accepted = 0;
    bool ok = true;
    messageBatch* current = batch.load();
    for (VAddress* address = current->first; address != nullptr;) {
        VAddress* following = address == current->last ? nullptr : address->nextInBatch;
        sendRecipient(address);
        if (!readResponseLines(0, false) || aborted.load()) {
            ok = false;
            break;
        }
        if (inRange(replyCode, 250, 259)) {
            counters[cRecipientsAccepted]++;
            accepted++;
        } else if (accepted >= retryAddressesTreshHold) {
            reenqueueRemainingAddresses(address);
            break;
        } else {
            counters[cRecipientsRejected]++;
            delayOrRejectAddress(address);
        }
        address = following;
    }
    reenqueueDelayedAddresses();
    return ok;
}

VSMTPOutput::Report VSMTPOutput::sendEnvelopePipelined(const char* returnPath, const optionElem* options,
                                                       bool& permanent, bool& toText)
{
    toText = false;
    messageBatch* current = batch.load();
    VMessage* message = current->message;
    VAddress* group[pipelineGroup];
    int grouped = 0;
    VAddress* next = current->first;
    bool dataSent = false;
    // One group: the next RCPTs, and DATA behind the last of them unless nothing is to be sent.
    auto sendGroup = [&] {
        holdCommands = true;
        grouped = 0;
        while (next != nullptr && grouped < pipelineGroup) {
            VAddress* address = next;
            next = address == current->last ? nullptr : address->nextInBatch;
            sendRecipient(address);
            group[grouped++] = address;
        }
        dataSent = next == nullptr && !message->testDelivery;
        if (dataSent) sendCommand("DATA", nullptr, false, nullptr);
        holdCommands = false;
        if (!heldCommands.empty()) (void)writeData(heldCommands.data(), unsigned(heldCommands.size()), commandTimeout);
        heldCommands.clear();
    };
    // The replies left of a group behind a refused MAIL; a DATA the peer took anyway gets an
    // empty text so that the next transaction starts clean.
    auto skipGroup = [&] {
        for (int i = 0; i < grouped; i++)
            if (!readResponseLines(0, false)) return;
        if (dataSent && readResponseLines(0, false) && replyCode == 354 && writeData(".\r\n", 3, textTimeout))
            (void)readResponseLines(0, true);
    };

    holdCommands = true;
    sendCommand("MAIL FROM:", returnPath, true, options);
    sendGroup();
    if (!readResponseLines(0, false)) return &ConnectionBrokenError;
    if (Report refused = refusedReturnPath(returnPath, permanent)) {
        skipGroup();
        return refused;
    }

    status = "sending addresses";
    int accepted = 0;
    // Recipients refused once enough were taken go to another transaction: as their replies
    // come behind RCPTs already sent, they move to the batch's end, where the unsent ones are.
    VAddress* retryFrom = nullptr;
    bool stop = false;
    for (;;) {
        for (int i = 0; i < grouped; i++) {
            VAddress* address = group[i];
            if (!readResponseLines(0, false) || aborted.load()) {
                reenqueueDelayedAddresses();
                return &ConnectionBrokenError;
            }
            if (inRange(replyCode, 250, 259)) {
                counters[cRecipientsAccepted]++;
                accepted++;
            } else if (accepted >= retryAddressesTreshHold) {
                stop = true;
                moveAddressToEnd(address);
                if (retryFrom == nullptr) retryFrom = address;
            } else {
                counters[cRecipientsRejected]++;
                delayOrRejectAddress(address);
            }
        }
        if (stop || next == nullptr) break;
        sendGroup();
    }
    if (stop) reenqueueRemainingAddresses(next != nullptr ? next : retryFrom);
    reenqueueDelayedAddresses();
    current = batch.load();
    bool anyone = current->first != nullptr && !message->testDelivery;
    if (!dataSent) {
        if (!anyone) return nullptr;
        status = "sending message: ^0";
        sendCommand("DATA", nullptr, false, nullptr);
    }
    if (!readResponseLines(0, false)) return &ConnectionBrokenError;
    if (!anyone) {
        // Every recipient refused, yet the peer takes the text: an empty one, refused or not.
        if (replyCode == 354 && writeData(".\r\n", 3, textTimeout)) (void)readResponseLines(0, true);
        return nullptr;
    }
    if (Report refused = refusedData(permanent)) return refused;
    toText = true;
    return nullptr;
}

bool VSMTPOutput::sendMessageBody()
{
    if (aborted.load()) return false;
    messageBatch* current = batch.load();
    VMessage* message = current->message;
    unsigned int id = message->getID().numericValue();
    if (ZTError error = message->openFile()) {
        aborted = true;
        log(0, "%f failed to open: %X", id, error);
        return false;
    }
    // Supplementary header lines first, whatever their length, then the stored text.
    const ZTData* extra = message->getRulesHeader();
    const char* input = extra != nullptr ? extra->bytes() : nullptr;
    unsigned int inputLength = extra != nullptr ? extra->length() : 0;
    unsigned int inputPosition = 0;
    char block[textBlock];
    unsigned int filePosition = message->getHeaderStart();
    unsigned int fileSize = message->getSize();
    char lineStart = 1;
    unsigned int heldNULs = 0;
    bool anyText = false;
    bool ok = true;
    unsigned int output = 0;
    while (!aborted.load()) {
        if (inputPosition < inputLength) {
            unsigned int before = inputPosition;
            if (output < textBlock) {
                output += EncodeFileOutput(input, &inputPosition, inputLength, work + output,
                                           textBlock + 1 - output, &lineStart, nullptr, nullptr,
                                           &heldNULs);
                anyText = true;
            }
            if (output >= textBlock || inputPosition == before) {
                if (!writeDataWithin(work, output, waitFor(textTimeout))) {
                    ok = false;
                    break;
                }
                output = 0;
            }
        } else {
            unsigned int length = std::min(fileSize > filePosition ? fileSize - filePosition : 0u, textBlock);
            if (length == 0) break;
            if (ZTError error = message->readFile(filePosition, block, length)) {
                log(0, "%f failed to read at %d: %X", id, filePosition, error);
                aborted = true;
                break;
            }
            input = block;
            inputLength = length;
            inputPosition = 0;
            filePosition += length;
            bodyPosition = filePosition;
        }
        tryToCreateParallelChannel();
    }
    message->closeFile();
    if (aborted.load() || !ok) return false;
    // NULs that end the text without a line end: its last line, with no dot behind them.
    while (heldNULs > 0) {
        output += ReleaseHeldNULs(work + output, textBlock - output, &heldNULs, &lineStart);
        if (output >= textBlock) {
            if (!writeDataWithin(work, output, waitFor(textTimeout))) return false;
            output = 0;
        }
    }
    // A text ending in a line end gets none added, wherever the last block ended.
    if (!anyText || lineStart == 0) {
        work[output++] = '\r';
        work[output++] = '\n';
    }
    std::memcpy(work + output, ".\r\n", 3);
    output += 3;
    return writeDataWithin(work, output, waitFor(textTimeout));
}

VSMTPOutput::Report VSMTPOutput::startSecureSending(bool& permanent)
{
    if (!offered.startTLS) {
        log(1, "relay %s does not support STARTTLS", job->relayName);
        permanent = true;
        return generateErrorReport("SMTP server ^5 does not support STARTTLS (secure mail transfer)", nullptr);
    }
    status = "sending STARTTLS";
    sendCommand("STARTTLS", nullptr, false, nullptr);
    if (!readResponseLines(0, false)) return &ConnectionBrokenError;
    SMTPReplyClass sorted = VSMTPOutStream::sortReply(replyCode, 220, 229);
    if (sorted != SMTPReplyClass::success) {
        log(1, "STARTTLS rejected, got:%p", inputLine.length(), inputLine.text());
        permanent = sorted == SMTPReplyClass::permanent;
        return generateErrorReport("^5 does not accept secure mail transfers:^9 ^3", nullptr);
    }
    status = "initiating secure connetion";
    // Whatever came in the clear behind the 220 is not the secured server's: drop it.
    inputFill = inputPosition = 0;
    const char* hostName = job->host != nullptr ? job->host->getName() : nullptr;
    if (hostName != nullptr && std::strcmp(hostName, "*") == 0) hostName = nullptr;
    if (ZTError error = startSecureConnection(hostName, job->relayName, handshakeTimeout))
        return generateErrorReport("secure protocol negotiation with ^5 failed:^9 ^4", error->cString());
    // What the server offered in the clear may differ from what it offers now.
    esmtp = true;
    if (!sendHello()) return &ConnectionBrokenError;
    return nullptr;
}

VSMTPOutput::Report VSMTPOutput::sendAuthCommandAndReadResponse(const char* text, bool encode,
                                                                 bool decode, bool secret)
{
    size_t n = std::strlen(text);
    unsigned int length;
    if (!encode) {
        if (n > 4090) return &AuthenticationFailedError;
        std::memcpy(work, text, n);
        length = unsigned(n);
    } else {
        if (4 * (n / 3 + 1) > 4090) return &AuthenticationFailedError;
        length = EncodeBase64(text, unsigned(n), work, 4090);
    }
    // Nothing of an exchange line is logged: a name, a password and a digest look alike.
    log(4, "AUTH out: (%d bytes)", int(length));
    work[length++] = '\r';
    work[length++] = '\n';
    bool written;
    if (isSecured() || !(encode || secret)) {
        written = writeData(work, length, commandTimeout);
    } else {
        // The session's write traces what it sends; credentials bypass it.
        written = ZTWriteToSocket(socket, work, length, commandTimeout) == nullptr;
    }
    if (!written || !readResponseLines(0, false)) return &ConnectionBrokenError;
    if (decode) {
        unsigned int decoded = DecodeBase64(inputLine.rest(), inputLine.restLength(),
                                            inputLine.text(), inputLine.size() - 1);
        inputLine.setLength(decoded);
        inputLine.setPosition(0);
        log(4, "AUTH inp: %p", decoded, inputLine.text());
    }
    return nullptr;
}

VSMTPOutput::Report VSMTPOutput::authenticate(const char* login, const char* password)
{
    if (login == nullptr || login[0] == 0 || password == nullptr || password[0] == 0)
        return &AuthenticationFailedError;
    if (offered.cram) {
        if (Report failed = sendAuthCommandAndReadResponse("AUTH CRAM-MD5", false, true)) return failed;
        if (replyCode != 334) return &AuthenticationFailedError;
        char digest[33];
        if (std::strlen(login) + 34 > 127 || !MakeCRAMPassword(password, inputLine.text(), digest))
            return &AuthenticationFailedError;
        char answer[128];
        std::snprintf(answer, sizeof answer, "%s %s", login, digest);
        if (Report failed = sendAuthCommandAndReadResponse(answer, true, false, true)) return failed;
        return replyCode == 235 ? nullptr : &AuthenticationFailedError;
    }
    if (Report failed = sendAuthCommandAndReadResponse("AUTH LOGIN", false, true)) return failed;
    if (replyCode != 334 || !checkKeyNoSpace("USERNAME")) return &AuthenticationFailedError;
    if (Report failed = sendAuthCommandAndReadResponse(login, true, true, true)) return failed;
    if (replyCode != 334 || !checkKeyNoSpace("PASSWORD")) return &AuthenticationFailedError;
    if (Report failed = sendAuthCommandAndReadResponse(password, true, false, true)) return failed;
    return replyCode == 235 ? nullptr : &AuthenticationFailedError;
}
