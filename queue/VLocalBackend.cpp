// Local delivery through a cluster backend: one TARGET per connection and pass, one STORE per
// due batch (on a few connections at once), and the replies turned into delivered, delayed and
// failed recipients.

// system
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// foundation
#include "foundation/ZBRef.h"
#include "foundation/ZTData.h"
#include "foundation/ZTSockets.h"
#include "foundation/ZTTime.h"

// mailformats
#include "mailformats/RFCTextEncoder.h"

// kernel
#include "kernel/VStreamProxy.h"

// domains
#include "domains/VDomain.h"

// accounts
#include "accounts/VAccount.h"

// this folder
#include "queue/VLocal.h"
#include "queue/VLocalDeliverer.h"
#include "queue/VMessage.h"
#include "queue/VProxyDelivery.h"
#include "queue/VQueue.h"

namespace {

constexpr unsigned int pieceSize = 4096;
// A backend problem: retried after VLocal::backendRetryDelay (a minute), failing after five days.
constexpr uint32_t backendMaxAge = 432000;
// A STORE answered with neither success nor refusal: a minute, failing after a week.
constexpr uint32_t storeDelay = 60;
constexpr uint32_t storeMaxAge = 604800;
// Pooled connections found dead before one fresh connection is made.
constexpr int maxStaleConnections = 10;
// Connections to one backend that carry a host's STOREs at the same time, and the STOREs sent
// on each before the first reply is read.
constexpr size_t storeLanes = 8;
constexpr size_t storesPerLane = 4;

// A name written raw into the TARGET line may hold no blank or control byte.
bool plainWord(const char* text)
{
    if (text == nullptr || text[0] == 0) return false;
    for (const char* p = text; *p != 0; p++)
        if ((unsigned char)*p <= ' ' || *p == 0x7F) return false;
    return true;
}

// The holder queues the message and delivers it itself, so it is the holder that reports the
// delivery or the failure: the sender's notice request goes along.
void appendDeliveryNotice(std::string& line, messageBatch* batch)
{
    addressOptions wanted{false, false, false, false};
    for (VAddress* address = batch->first; address != nullptr; address = address->nextInBatch) {
        wanted.success = wanted.success || address->options.success;
        wanted.failure = wanted.failure || address->options.failure;
        wanted.delay = wanted.delay || address->options.delay;
        if (address == batch->last) break;
    }
    // Failure and delay are what the holder assumes without the item.
    static const addressOptions assumed;
    if (wanted.success != assumed.success || wanted.failure != assumed.failure || wanted.delay != assumed.delay) {
        std::string notify = "NOTIFY=";
        if (!wanted.success && !wanted.failure && !wanted.delay) notify += "NEVER";
        if (wanted.success) notify += "SUCCESS,";
        if (wanted.failure) notify += "FAILURE,";
        if (wanted.delay) notify += "DELAY,";
        if (notify.back() == ',') notify.pop_back();
        line += ' ';
        VProxyDelivery::appendStoreWord(line, notify);
    }
    // The holder gives one original recipient to all it queues: only a batch of one has one.
    const char* original = batch->first == batch->last ? batch->first->getOriginalAddress() : nullptr;
    if (original != nullptr && original[0] != 0) {
        line += ' ';
        VProxyDelivery::appendStoreWord(line, std::string("ORCPT=") + original);
    }
    VMessage* message = batch->message;
    if (const char* id = message->getEnvelopeIdentifier(); id != nullptr && id[0] != 0) {
        line += ' ';
        VProxyDelivery::appendStoreWord(line, std::string("ENVID=") + id);
    }
    if (const ZTString* onFault = message->getOnFaultMode(); onFault != nullptr) {
        line += ' ';
        VProxyDelivery::appendStoreWord(line, onFault == &VMessage::onFaultReturnBody ? "RET=FULL" : "RET=HDRS");
    }
}

}  // namespace

void VLocalDeliverer::sendToBackend(unsigned int address, const char* domainName, const char* accountName)
{
    VHost* host = currentHost();
    setStatus("connecting to backend");
    ZBRef<VProxyDispatcher> pool = VLocal::deliveryDispatcher();
    std::string domain = domainName != nullptr ? domainName : "";
    if (domain.empty() && VDomain::mainDomain() != nullptr) domain = VDomain::mainDomain()->getName();
    ZTError error = nullptr;
    int code = 0;
    char reply[1024] = {};
    setStatus("opening cluster connection");
    VProxyDelivery* proxy = nullptr;
    if (!pool) error = &BackendServerError;
    else if (!plainWord(accountName) || !plainWord(domain.c_str())) error = &VDomain::BadAccountNameError;
    else proxy = static_cast<VProxyDelivery*>(pool->getStream(address, error));
    ZBMutableData buffer;
    buffer.clean(pieceSize);
    // A pooled connection may end at the first TARGET when its backend restarted: that one
    // is dropped and TARGET (which changes nothing) goes on a fresh one, so no mail waits.
    for (int attempt = 0; proxy != nullptr; attempt++) {
        buffer.appendCString("TARGET ");
        buffer.appendCString(accountName);
        buffer.appendSymbol(' ');
        buffer.appendCString(domain.c_str());
        buffer.appendCString("\r\n");
        setStatus("sending the TARGET command");
        error = proxy->sendAndReadResponse(buffer, VProxyDelivery::commandTimeout);
        if (error == nullptr) {
            std::snprintf(reply, sizeof reply, "%s", buffer.bytes());
            code = VProxyDelivery::replyCode(reply);
        }
        buffer.setLength(0);
        if (error == nullptr) break;
        if (!proxy->wasPooled() || attempt >= maxStaleConnections) break;
        module->log(4, "connection to backend %i ended: %X", address, error);
        ZBRef<VStreamProxy> dropped = ZBRef<VStreamProxy>::adopt(proxy);
        error = nullptr;
        proxy = static_cast<VProxyDelivery*>(pool->getStream(address, error));
    }
    // The due batches go out a window at a time: on the first connection a few STOREs back
    // to back (the backend makes their messages durable together), and when more are due,
    // on further connections, each with its own TARGET, so that the backend's sessions write
    // side by side where one would wait for each sync in turn. Replies are read in order.
    std::vector<ZBRef<VProxyDelivery>> lanes;
    bool widening = true;
    if (error == nullptr && code / 100 == 2) {
        uint32_t start = ZTGMTNonExactTime();
        messageBatch* window[storeLanes * storesPerLane];
        VProxyDelivery* lane[storeLanes];
        while (!module->stopping() && error == nullptr) {
            size_t count = takeDue(host, start, window, storeLanes * storesPerLane);
            if (count == 0) break;
            size_t wanted = (count + storesPerLane - 1) / storesPerLane;
            while (widening && lanes.size() + 1 < wanted) {
                VProxyDelivery* extra = openLane(pool.get(), address, accountName, domain.c_str(), buffer);
                if (extra == nullptr) widening = false;
                else lanes.push_back(ZBRef<VProxyDelivery>::adopt(extra));
            }
            size_t width = std::min(wanted, lanes.size() + 1);
            lane[0] = proxy;
            for (size_t i = 1; i < width; i++) lane[i] = lanes[i - 1].get();
            if (count > width * storesPerLane) count = width * storesPerLane;
            size_t sent = 0;
            while (sent < count && error == nullptr) {
                error = sendStore(lane[sent % width], window[sent], buffer);
                if (error == nullptr) {
                    sent++;
                    continue;
                }
                // A text broken off half way cannot be finished, and the backend holds the
                // STOREs before it until it has the rest: the end of the stream ends its session
                // at once, those STOREs unstored, while the replies it did send are still read.
                ZTShutdownSocketOutput(lane[sent % width]->getSocket());
            }
            // Every STORE sent has its reply read, also after another connection broke, so that
            // a message the backend has stored is not sent again; a broken one is read no more.
            bool broken[storeLanes] = {};
            for (size_t i = 0; i < sent; i++) {
                if (broken[i % width]) continue;
                ZTError replyError = readStoreReply(lane[i % width], window[i]);
                if (replyError == nullptr) continue;
                broken[i % width] = true;
                // Given up: these messages go again later. A reset now makes the backend's late
                // 250 fail to write, so it takes them back instead of storing a second copy.
                lane[i % width]->resetConnection();
                if (error == nullptr) error = replyError;
            }
        }
    }
    // The extra lanes go back to the pool only when the whole pass went well: after an error
    // one of them may be half way through an exchange.
    for (ZBRef<VProxyDelivery>& extra : lanes)
        if (error == nullptr) extra.pass()->free();
    if (proxy != nullptr) {
        if (error == nullptr) {
            proxy->free();
        } else {
            // Aborted without QUIT: the exchange on it may be half done.
            ZBRef<VStreamProxy> dropped = ZBRef<VStreamProxy>::adopt(proxy);
        }
    }
    setStatus("reporting");
    if (error != nullptr) {
        module->log(3, "backend %i problem. %X", address, error);
        host->setDelayAndRejectOld(&BackendServerError, VLocal::backendRetryDelay(), backendMaxAge, 0, 0);
    } else if (code == 400) {
        module->log(3, "account processor has moved from %i", address);
        host->setDelayAndRejectOld(&VDomain::AccountShouldProxy, 15, backendMaxAge, 0, 0);
    } else if (code == 401) {
        module->log(3, "backend %i says account is full", address);
        host->setDelayAndRejectOld(&VAccount::AccountIsFullError, 900, uint32_t(VLocal::waitIfFull.load()), 0, 0);
    } else if (code == 402) {
        module->log(3, "backend %i says mail is disabled", address);
        host->setDelayAndRejectOld(&MailReceivingDisabledError, 900, uint32_t(VLocal::waitIfDisabled.load()), 0, 0);
    } else if (code / 100 == 5) {
        module->log(3, "backend %i rejected: %s", address, reply);
        host->doneBatches(VDeliveryOutcome::Failed, VReportText::made(VProxyDelivery::replyText(reply)));
    } else if (code / 100 != 2) {
        module->log(3, "backend %i problem: %s", address, reply);
        host->setDelayAndRejectOld(&BackendServerError, VLocal::backendRetryDelay(), backendMaxAge, 0, 0);
    }
}

VProxyDelivery* VLocalDeliverer::openLane(VProxyDispatcher* pool, unsigned int address,
                                          const char* accountName, const char* domain, ZBMutableData& buffer)
{
    ZTError error = nullptr;
    VProxyDelivery* lane = static_cast<VProxyDelivery*>(pool->getStream(address, error));
    if (lane == nullptr) return nullptr;
    buffer.setLength(0);
    buffer.appendCString("TARGET ");
    buffer.appendCString(accountName);
    buffer.appendSymbol(' ');
    buffer.appendCString(domain);
    buffer.appendCString("\r\n");
    error = lane->sendAndReadResponse(buffer, VProxyDelivery::commandTimeout);
    bool opened = error == nullptr && VProxyDelivery::replyCode(buffer.bytes()) / 100 == 2;
    buffer.setLength(0);
    if (opened) return lane;
    // A refusal the first connection did not get: the pass goes on with the lanes it has.
    if (error == nullptr) lane->free();
    else ZBRef<VStreamProxy> dropped = ZBRef<VStreamProxy>::adopt(lane);
    return nullptr;
}

size_t VLocalDeliverer::takeDue(VHost* host, uint32_t start, messageBatch** window, size_t max)
{
    size_t count = 0;
    ZBLockHolder holder(module->hostsQueue()->getLock());
    for (messageBatch* batch = host->firstBatch(); batch != nullptr && count < max; batch = batch->next) {
        if (batch->retryTime > start) break;
        window[count++] = batch;
    }
    return count;
}

ZTError VLocalDeliverer::sendStore(VProxyDelivery* proxy, messageBatch* batch, ZBMutableData& buffer)
{
    VMessage* message = batch->message;
    unsigned int number = message->getID().numericValue();
    std::string line = "STORE ";
    const char* path = message->getReturnPath();
    if (path[0] == '<') {
        VProxyDelivery::appendStoreWord(line, path);
    } else {
        VProxyDelivery::appendStoreWord(line, std::string("<") + path + ">");
    }
    bool plain = false, items = false;
    for (VAddress* address = batch->first; address != nullptr; address = address->nextInBatch) {
        const char* routed = address->getAddress();
        if (routed[0] == 0) {
            plain = true;
        } else {
            items = true;
            line += ' ';
            VProxyDelivery::appendStoreWord(line, routed);
        }
        if (address == batch->last) break;
    }
    // Items alone would keep the backend from storing the copy for INBOX.
    if (plain && items) line += " *";
    appendDeliveryNotice(line, batch);
    line += "\r\n";
    buffer.setLength(0);
    buffer.appendBytes(line.data(), unsigned(line.size()));

    if (ZTError error = message->openFile()) {
        module->log(0, "%f failed to open: %X", number, error);
        return error;
    }
    setStatus("STORE sending");
    RFCTextEncoder encoder(-1);
    ZTError readError = nullptr, writeError = nullptr;
    char piece[pieceSize];
    unsigned int size = message->getSize();
    for (unsigned int offset = message->getHeaderStart(); offset < size;) {
        unsigned int length = size - offset < pieceSize ? size - offset : pieceSize;
        if ((readError = message->readFile(offset, piece, length)) != nullptr) {
            module->log(0, "%f failed to read at %d: %X", number, offset, readError);
            break;
        }
        encoder.encode(piece, length, buffer);
        offset += length;
        if (offset >= size) encoder.finish(buffer);
        if ((writeError = proxy->writeData(buffer, VProxyDelivery::writeTimeout)) != nullptr) break;
        buffer.setLength(0);
    }
    // An empty text still ends with its dot line.
    if (readError == nullptr && writeError == nullptr && message->getHeaderStart() >= size) {
        encoder.finish(buffer);
        writeError = proxy->writeData(buffer, VProxyDelivery::writeTimeout);
        buffer.setLength(0);
    }
    message->closeFile();
    if (readError != nullptr) return readError;
    return writeError;
}

ZTError VLocalDeliverer::readStoreReply(VProxyDelivery* proxy, messageBatch* batch)
{
    VMessage* message = batch->message;
    unsigned int number = message->getID().numericValue();
    setStatus("waiting for STORE response");
    char reply[1024];
    if (ZTError error = proxy->readTextResponse(reply, sizeof reply, VProxyDelivery::storeTimeout.load())) return error;
    int code = VProxyDelivery::replyCode(reply);
    unsigned int address = proxy->getBackendAddress();
    if (code / 100 == 2) {
        module->log(2, "%f stored on %i", number, address);
        // Passed on: the holder reports what becomes of it.
        batch->done(VDeliveryOutcome::Relayed, &DeliveredToMailboxText);
    } else if (code / 100 == 5) {
        module->log(2, "%f rejected by %i: %s", number, address, reply);
        batch->done(VDeliveryOutcome::Failed, VReportText::made(VProxyDelivery::replyText(reply)));
    } else {
        module->log(2, "%f delayed by %i: %s", number, address, reply);
        batch->setDelayAndRejectOld(VReportText::made(VProxyDelivery::replyText(reply)), storeDelay, storeMaxAge, 0, 0);
    }
    return nullptr;
}
