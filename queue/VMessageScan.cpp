// The scan of a queue file into a message: envelope lines, header facts and header
// addresses, each waiting recipient routed at once and grouped by module and host; then the
// hand-over of the groups to their modules.

// system
#include <cstring>
#include <strings.h>

// foundation
#include "foundation/ZBLinkFields.h"
#include "foundation/ZTString.h"

// mailformats
#include "mailformats/RFC822Headers.h"
#include "mailformats/RFC822Parser.h"
#include "mailformats/TextProtocol.h"

// kernel
#include "kernel/VModule.h"

// this folder
#include "queue/VLocal.h"
#include "queue/VMessage.h"
#include "queue/VMessagePrivate.h"
#include "queue/VRouter.h"

namespace {

// In scan one buffer of this size takes the envelope lines and then, passed on to scanHeaders, the
// header lines.
constexpr unsigned int lineCapacity = VTempFile::headerLineCapacity;
// The limit itself is already too many, since scan tests with >=: a message with 19 Received
// fields passes, one with 20 has its routed recipients failed.
constexpr int hopLimit = 20;
// Serves twice: addTempRoute files discarded recipients under this text, and enqueueTempRoutes
// recognises them by comparing the group's key with it. Both places must keep using the same
// constant, or discarded mail would be reported as failed.
const char discardedText[] = "message discarded without processing";
const char blacklistedText[] = "address is blacklisted";
const char tooManyHopsText[] = "too many hops";

// Trailing blanks go before the cut is made, so a copy that is cut can still end in one: "ab cd"
// with limit 3 gives "ab ". The limit counts bytes and may split a UTF-8 character or an encoded
// word, which reportSubject repairs for the subject. The text must not be null; the copy is
// released with ZTFreeMem.
char* copyCut(const char* text, size_t limit)
{
    size_t n = std::strlen(text);
    while (n > 0 && (text[n - 1] == ' ' || text[n - 1] == '\t')) n--;
    if (n > limit) n = limit;
    char* copy = static_cast<char*>(ZTAlloc(n + 1));
    std::memcpy(copy, text, n);
    copy[n] = 0;
    return copy;
}

// The limit is the full length, so nothing is cut, but trailing blanks are still dropped as in
// copyCut.
char* copyString(const char* text) { return copyCut(text, std::strlen(text)); }

// Frees the key and the record, not the recipients: their chain must have been passed on, or still
// be reachable through the message, before this is called.
void freeBatch(VTempBatch* batch)
{
    ZTFreeMem(&batch->host);
    delete batch;
}

}  // namespace

// Drops the grouping without reporting any outcome. The recipients are not freed and remain in
// their message's active list. The list head comes by value, so the caller's own pointer is stale
// afterwards.
void ClearTempRoutes(tempRoute* routes)
{
    while (tempRoute* route = routes) {
        routes = route->next;
        while (VTempBatch* batch = route->batches) {
            route->batches = batch->next;
            freeBatch(batch);
        }
        delete route;
    }
}

// Reads the envelope up to its empty line, then the header. The caller must set *routes to null or
// a valid list first, because addTempRoute searches it. On an error the header is not read, and
// groups built from earlier lines stay in *routes for the caller to dispose of.
ZTError VMessage::scan(VTempFile* file, tempRoute** routes, bool isOld)
{
    char line[lineCapacity];
    unsigned int position = 0;
    int lineNumber = 0;
    ZTError error = nullptr;
    for (;;) {
        // Kept because the read moves position past the line: start is the offset handed to the
        // recipient as its line's place in the file, and it also shows below whether the read
        // moved at all.
        unsigned int start = position;
        unsigned int length = file->readHeaderLine(&position, line, sizeof line);
        lineNumber++;
        if (length == 0) {
            // Nothing read where the file goes on: a read failed, the envelope did not end.
            if (position == start && start < file->getFileSize()) error = &FileReadError;
            break;
        }
        enqueuerLog(5, "scanner: %p", int(length), line);
        char kind = line[0];
        if (kind == 'O') {
            // Option letters begin at the third character. Unknown letters are skipped, and when
            // both F and H occur the later one decides.
            for (unsigned int i = 2; i < length; i++) {
                switch (line[i]) {
                case 'F': onFaultMode = &onFaultReturnBody; break;
                case 'H': onFaultMode = &onFaultReturnHeaders; break;
                case 'T': fromTrustedSource = true; break;
                case 'L': fromTrustedSource = fromAuthenticatedSender = true; break;
                default: break;
                }
            }
        } else if (kind == 'I') {
            // The first such line wins. One with nothing after its second character gives an empty
            // identifier rather than null.
            if (envelopeIdentifier == nullptr) envelopeIdentifier = copyString(length > 2 ? line + 2 : "");
        } else if (kind == 'P' || kind == 'R') {
            char letter;
            uint32_t stamp;
            int state, number;
            AddressBuffer address, original;
            addressOptions options;
            // A NUL byte (a damaged file) would end the line there: the address read up to it
            // is not the one written.
            if (std::strlen(line) != length ||
                !ReadTextEnvelope(line, &letter, &stamp, &state, &number, &address, &options, &original)) {
                enqueuerLog(1, "failed to read the envelope line %d", lineNumber);
                error = &EnvelopeFormatError;
                break;
            }
            // Only recipients in state 0 are still waiting; a line in another state creates no
            // recipient, so a message scanned again does not route it a second time.
            if (kind == 'P') {
                setReturnPath(address);
                setFileTime(stamp);
            } else if (state == 0) {
                addTempRoute(address, routes, start, options, stamp, original);
            }
        } else {
            enqueuerLog(1, "strange envelope line: %p", int(length), line);
            error = &IllegalEnvelopeMarkerError;
            break;
        }
    }
    if (error != nullptr) {
        enqueuerLog(0, "Failed to scan: %X", error);
        return error;
    }
    int hops = 0;
    scanHeaders(file, line, sizeof line, &position, &hops);
    if (hops >= hopLimit) {
        enqueuerLog(1, "too many hops. aborting all active addresses");
        // The hops are known only after the header, when the recipients are already grouped, so
        // the groups are re-marked here. Groups without a module keep their own reason or discard.
        // Several routes may now carry the same marker, so addTempRoute's search by module no
        // longer suits this list.
        for (tempRoute* route = *routes; route != nullptr; route = route->next)
            if (route->module != nullptr) route->module = TooManyHopsModule;
    }
    enqueuerLog(isOld ? 4 : 2, "from %s, %d bytes (%s)", getReturnPath(), size,
                messageIdentifier != nullptr ? messageIdentifier : "");
    return nullptr;
}

// Starts where the envelope ended and leaves headerStart and headerEnd around the accepted header
// lines, the range a report returns when it does not return the whole message. The field tests
// form one chain in which the first match wins, so exact names must stand before the prefixes that
// cover them.
void VMessage::scanHeaders(VTempFile* file, char* line, unsigned int capacity,
                           unsigned int* position, int* hops)
{
    headerStart = *position;
    for (;;) {
        unsigned int start = *position;
        unsigned int length = file->readHeaderLine(position, line, capacity);
        // Set before the line is judged, so that either way out of the loop excludes the line that
        // ended the header. If the last field ends at offset 140 and the empty line starts there,
        // headerEnd is 140.
        headerEnd = start;
        if (length == 0) break;
        const char* value = line;
        if (CheckRFCKey(&value, tRFCReturnReceipt)) {
            addSupplAddresses(value, tRFCReturnReceipt);
            returnReceiptRequested = true;
        } else if (CheckRFCKey(&value, tRFCReceived)) {
            (*hops)++;
        } else if (CheckRFCKey(&value, tRFCFrom)) {
            addSupplAddresses(value, tRFCFrom);
        } else if (CheckRFCKey(&value, tRFCErrorsTo)) {
            addSupplAddresses(value, tRFCErrorsTo);
        } else if (CheckRFCKey(&value, tRFCSender)) {
            addSupplAddresses(value, tRFCSender);
        } else if (CheckRFCKey(&value, tRFCReplyTo)) {
            addSupplAddresses(value, tRFCReplyTo);
        } else if (CheckRFCKey(&value, "X-Special-Delivery")) {
            if (CheckKey(&value, "test")) testDelivery = true;
        } else if (CheckRFCKey(&value, tRFCTo)) {
            addSupplAddresses(value, tRFCTo);
        } else if (CheckRFCKey(&value, tRFCCc)) {
            addSupplAddresses(value, tRFCCc);
        } else if (CheckRFCKey(&value, "Auto-Submitted")) {
            // RFC 3834: "no" marks mail that a person sent.
            const char* word = value;
            // Tested ahead of the "Auto-" prefix below, which would otherwise mark
            // "Auto-Submitted: no" as automatic. The word "no" only leaves the flag alone; it does
            // not clear one set by another field.
            if (!CheckKey(&word, "no")) autoGenerated = true;
        } else if (strncasecmp(line, "Auto-", 5) == 0 || strncasecmp(line, "X-List", 6) == 0 ||
                   strncasecmp(line, "X-Mirror", 8) == 0 || strncasecmp(line, "X-Mailing-List", 14) == 0) {
            autoGenerated = true;
        } else if (CheckRFCKey(&value, tRFCPrecedence)) {
            const char* word = value;
            if (CheckKey(&word, "bulk") || CheckKey(&word, "junk") || CheckKey(&word, "list"))
                autoGenerated = true;
        } else if (CheckRFCKey(&value, tRFCAutoGenerated)) {
            autoGenerated = true;
        } else if (CheckRFCKey(&value, tRFCSubject)) {
            // A repeated field replaces the earlier copy, so the last Subject counts and the first
            // copy is not leaked.
            ZTFreeMem(&subject);
            subject = copyCut(value, subjectLimit);
        } else if (CheckRFCKey(&value, tRFCMessageID)) {
            ZTFreeMem(&messageIdentifier);
            messageIdentifier = copyCut(value, 200);
        } else if (std::strchr(line, ':') == nullptr) {
            // Not a header line: the body began without its empty line.
            break;
        }
        headerEnd = *position;
    }
}

void VMessage::addSupplAddresses(const char* value, const char* field)
{
    const char* cursor = value;
    while (cursor != nullptr && *cursor != 0) {
        AddressBuffer address, comment;
        const char* next = ParseEmailAddress(cursor, &address, nullptr, &comment, nullptr, true);
        // Stops at the first part that does not parse, keeping the addresses already added. The
        // test for no progress prevents an endless loop.
        if (next == nullptr || next == cursor) break;
        addInactiveAddress(address, field, comment);
        cursor = next;
        while (*cursor == ',' || *cursor == ' ' || *cursor == '\t') cursor++;
    }
}

// Routes one waiting recipient and files it by module, then by key: two hosts of one module give
// one route with two batches. New routes and batches go to the head of their lists, while
// recipients within a batch keep the envelope's order.
void VMessage::addTempRoute(const char* address, tempRoute** routes, unsigned int lineOffset,
                            const addressOptions& options, uint32_t stamp, const char* originalAddress)
{
    // Taken from the address before routing, so reports name the recipient as the envelope had it
    // even when the router rewrites it.
    if (originalAddress == nullptr || originalAddress[0] == 0) originalAddress = address;
    AddressBuffer host, user;
    VModule* module = nullptr;
    bool canRelay = false;
    ZTError result = VRouter::routeAddress(address, &host, &user, module, &canRelay);
    const char* key;
    const char* routed = address;
    // An account whose directory does not answer now keeps its local route: its delivery
    // waits and is retried instead of failing here.
    if (result == &DirectoryUnreadableError && module != nullptr) result = &VModule::RouteFoundCode;
    // Without a module the key is a reason instead of a host, and enqueueTempRoutes later passes
    // it on as the report text. The module is cleared on an error so that such a recipient cannot
    // join a real module's route.
    if (VRouter::isRouterError(result)) {
        key = result->cString();
        module = nullptr;
    } else if (module == nullptr && strcasecmp(host, "null") == 0) {
        key = discardedText;
    } else if (module == nullptr) {
        key = blacklistedText;
    } else {
        key = host;
        // A module that rewrote the whole address gives it back in the user part, and a direct
        // mailbox ("#name") goes with the recipient; a local part alone stays with the host.
        if (std::strchr(user, '@') != nullptr || user[0] == '#') routed = user;
    }
    tempRoute* route = *routes;
    while (route != nullptr && route->module != module) route = route->next;
    if (route == nullptr) {
        route = new tempRoute();
        route->module = module;
        route->next = *routes;
        *routes = route;
    }
    VTempBatch* batch = route->batches;
    while (batch != nullptr && std::strcmp(batch->host, key) != 0) batch = batch->next;
    if (batch == nullptr) {
        batch = new VTempBatch();
        // The key may point into this call's local host buffer, so the batch needs its own copy.
        batch->host = copyString(key);
        batch->next = route->batches;
        route->batches = batch;
    }
    // One recipient goes into two lists through separate link fields: the message's active list,
    // and the batch chain that is later handed over or taken apart.
    VAddress* recipient = new VAddress(this, routed, lineOffset, stamp, canRelay, options, originalAddress);
    ZBLinkAppend<&VAddress::previousInMessage, &VAddress::nextInMessage>(firstActive, lastActive, recipient);
    ZBLinkAppend<&VAddress::previousInBatch, &VAddress::nextInBatch>(batch->first, batch->last, recipient);
}

// Consumes the whole list. The two module values that are not real modules must be caught before
// the call to enqueue, since TooManyHopsModule is only a marker and cannot be dereferenced.
void VMessage::enqueueTempRoutes(tempRoute* routes)
{
    while (tempRoute* route = routes) {
        routes = route->next;
        while (VTempBatch* batch = route->batches) {
            route->batches = batch->next;
            if (route->module == nullptr || route->module == TooManyHopsModule) {
                // Discarded mail counts as delivered, so it causes no failure report; the other
                // groups without a module fail.
                bool discarded = route->module == nullptr && strcasecmp(batch->host, discardedText) == 0;
                VDeliveryOutcome outcome = discarded ? VDeliveryOutcome::Delivered : VDeliveryOutcome::Failed;
                // A group without a module holds its reason in host, but one stopped for hops
                // still holds a real host name there, hence the fixed text.
                const char* text = route->module == nullptr ? batch->host : tooManyHopsText;
                while (VAddress* address = batch->first) {
                    // The chain is advanced before the links are cleared, so addressDone receives
                    // a recipient that no longer belongs to a batch.
                    batch->first = address->nextInBatch;
                    address->previousInBatch = address->nextInBatch = nullptr;
                    addressDone(this, address, outcome, VReportText::made(text));
                }
            } else {
                // The module takes the chain of recipients.
                route->module->enqueue(this, batch->host, batch->first, batch->last);
            }
            // The key is freed as soon as enqueue returns, so a module has to copy the host name
            // if it needs it later.
            freeBatch(batch);
        }
        delete route;
    }
}

// Finishes every grouped recipient with the same outcome and text without calling a module. Groups
// that had their own failure reason lose it to the given text. Unlike ClearTempRoutes, this
// reports each recipient through addressDone.
void VMessage::discardTempRoutes(tempRoute* routes, VDeliveryOutcome outcome, const char* text)
{
    while (tempRoute* route = routes) {
        routes = route->next;
        while (VTempBatch* batch = route->batches) {
            route->batches = batch->next;
            while (VAddress* address = batch->first) {
                batch->first = address->nextInBatch;
                address->previousInBatch = address->nextInBatch = nullptr;
                addressDone(this, address, outcome, VReportText::made(text));
            }
            freeBatch(batch);
        }
        delete route;
    }
}
