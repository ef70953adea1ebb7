// Local delivery through a cluster backend: one TARGET per pass, one STORE per due batch, and
// the replies turned into delivered, delayed and failed recipients.

// system
#include <cstdio>
#include <cstring>
#include <string>

// foundation
#include "foundation/ZBRef.h"
#include "foundation/ZTData.h"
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

// A name written raw into the TARGET line may hold no blank or control byte.
bool plainWord(const char* text)
{
    if (text == nullptr || text[0] == 0) return false;
    for (const char* p = text; *p != 0; p++)
        if ((unsigned char)*p <= ' ' || *p == 0x7F) return false;
    return true;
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
    if (error == nullptr && code / 100 == 2) {
        uint32_t start = ZTGMTNonExactTime();
        while (!module->stopping() && error == nullptr) {
            messageBatch* batch = nullptr;
            {
                ZBLockHolder holder(module->hostsQueue()->getLock());
                batch = host->firstBatch();
                if (batch != nullptr && batch->retryTime > start) batch = nullptr;
            }
            if (batch == nullptr) break;
            error = sendBatchToBackend(proxy, batch, buffer);
        }
    }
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

ZTError VLocalDeliverer::sendBatchToBackend(VProxyDelivery* proxy, messageBatch* batch, ZBMutableData& buffer)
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
    if (writeError != nullptr) return writeError;

    setStatus("waiting for STORE response");
    char reply[1024];
    if (ZTError error = proxy->readTextResponse(reply, sizeof reply, VProxyDelivery::storeTimeout)) return error;
    int code = VProxyDelivery::replyCode(reply);
    unsigned int address = proxy->getBackendAddress();
    if (code / 100 == 2) {
        module->log(2, "%f stored on %i", number, address);
        batch->done(VDeliveryOutcome::Delivered, &DeliveredToMailboxText);
    } else if (code / 100 == 5) {
        module->log(2, "%f rejected by %i: %s", number, address, reply);
        batch->done(VDeliveryOutcome::Failed, VReportText::made(VProxyDelivery::replyText(reply)));
    } else {
        module->log(2, "%f delayed by %i: %s", number, address, reply);
        batch->setDelayAndRejectOld(VReportText::made(VProxyDelivery::replyText(reply)), storeDelay, storeMaxAge, 0, 0);
    }
    return nullptr;
}
