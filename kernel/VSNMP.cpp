// The agent: settings, the receiver thread and the tree walks.

// system
#include <sys/random.h>

#include <cstdio>
#include <cstring>
#include <vector>

// foundation
#include "foundation/ZTLock.h"
#include "foundation/ZTSockets.h"
#include "foundation/ZTThread.h"
#include "foundation/ZTTime.h"

// mailformats
#include "mailformats/TextProtocol.h"
#include "mailformats/Utils.h"

// crypto
#include "crypto/BERPackedData.h"
#include "crypto/BERPacker.h"

// this folder
#include "kernel/Server.h"
#include "kernel/VConcreteLog.h"
#include "kernel/VSNMPPrivate.h"
#include "kernel/VSettings.h"

// Answers SNMP requests over UDP from a fixed tree of objects. setPortNumber starts or stops one
// receiver thread, which reads a datagram, has processRequest build the reply and sends it back;
// performGetRequest looks up an object, or the next one, and packs its value. Starting and
// stopping are agreed through the condition of one lock, and the password has a lock of its own.
// init must come before setPortNumber, which does nothing without the lock, and retire stops the
// receiver before releasing it.
std::atomic<int> VSNMP::logLevel{1};
std::atomic<int> VSNMP::totalInpPackets{0};
std::atomic<int> VSNMP::totalOutPackets{0};
std::atomic<int> VSNMP::totalInpBadVersion{0};
std::atomic<int> VSNMP::totalBadCommunityName{0};
std::atomic<int> VSNMP::totalBadCommunityUses{0};
std::atomic<int> VSNMP::totalASNParseErrors{0};

constinit const ZTConstantString keySNMPLogLevel{"SNMPLogLevel"};
constinit const ZTConstantString keySNMPPortNumber{"SNMPPortNumber"};
constinit const ZTConstantString keySNMPPassword{"SNMPPassword"};

namespace {

using VSNMPTree::maxOIDLength;
// Any UDP datagram fits, so a request too large to answer is read and refused with tooBig.
constexpr unsigned int datagramSize = 65536;

// Its condition is the receiver's state: 1 while it should run, 2 once a stop is asked for, 0 when
// it has ended.
ZTLock* lock = nullptr;
std::atomic<int> portNumber{0};
ZBLock passwordLock("SNMP password");
// Read and written under passwordLock as a whole array; copyPassword takes a buffer of the same 50
// bytes.
char password[50] = "";
int agentSocket = -1;
// Where stopReceiver sends its wake-up datagram; the receiver fills in both once its socket is
// open.
std::atomic<unsigned int> ownAddress{0};
std::atomic<unsigned short> ownPort{0};
std::atomic<bool> receiverRunning{false};

using D = SNMPObjectDescr;

// Function descriptors keep their function in the value pointer.
D::ValueFunction valueFunction(const D* node)
{
    return reinterpret_cast<D::ValueFunction>(const_cast<void*>(node->value));
}

D::ColumnFunction columnFunction(const D* node)
{
    return reinterpret_cast<D::ColumnFunction>(const_cast<void*>(node->value));
}

// A node with neither value nor children counts as a leaf too, so code that finds a leaf must
// still test for D::none.
bool isLeaf(const D* node)
{
    return node->valueType != D::none || node->children == nullptr;
}

// A column function called without a packer returns its number of rows; called with one, it writes
// the value of the given row.
int rowCount(const D* node)
{
    return columnFunction(node)(nullptr, 0);
}

// The first object at or under node; out[depth] names node.
bool firstLeaf(const D* node, unsigned int* out, unsigned int depth, unsigned int maxLength,
               unsigned int& length)
{
    // out[depth] needs depth + 1 places, and the instance number below needs one more, hence the
    // second test. False means that nothing here can be named, and the caller tries the next
    // sibling.
    if (depth + 1 > maxLength) return false;
    out[depth] = node->subIdentifier;
    if (isLeaf(node)) {
        if (node->valueType == D::none) return false;
        if (node->valueType == D::column && rowCount(node) <= 0) return false;
        if (depth + 2 > maxLength) return false;
        // Rows count from 1 and a scalar's single instance is 0. A scalar at depth 8 gives out[9]
        // = 0 and a length of 10.
        out[depth + 1] = node->valueType == D::column ? 1 : 0;
        length = depth + 2;
        return true;
    }
    for (D* const* child = node->children; *child != nullptr; child++)
        if (firstLeaf(*child, out, depth + 1, maxLength, length)) return true;
    return false;
}

// The next object after the requested identifier, in ascending order, at or under node.
bool nextObject(const D* node, const unsigned int* request, unsigned int requestLength,
                unsigned int* out, unsigned int depth, unsigned int maxLength, unsigned int& length)
{
    // The request ends above this node or branches off before it, so all that lies under the node
    // comes after the request and its first object is the answer.
    if (depth >= requestLength || request[depth] < node->subIdentifier)
        return firstLeaf(node, out, depth, maxLength, length);
    // The request has already passed this whole subtree.
    if (request[depth] > node->subIdentifier) return false;
    out[depth] = node->subIdentifier;
    if (node->valueType == D::column) {
        unsigned int rows = (unsigned int)rowCount(node);
        if (rows == 0 || depth + 2 > maxLength) return false;
        unsigned int row = 1;
        if (depth + 1 < requestLength) {
            // With 5 rows, a request for row 2 gives row 3, one for row 5 gives nothing and the
            // search moves on past the column. A request that ends at the column itself gives row
            // 1.
            if (request[depth + 1] >= rows) return false;
            row = request[depth + 1] + 1;
        }
        out[depth + 1] = row;
        length = depth + 2;
        return true;
    }
    if (isLeaf(node)) {
        // The bare object comes before its instance 0, so it leads to that instance. A request
        // that goes on past the object, as one ending in 0 does, has used it up.
        if (depth + 1 < requestLength || node->valueType == D::none || depth + 2 > maxLength)
            return false;
        out[depth + 1] = 0;
        length = depth + 2;
        return true;
    }
    // A child with nothing left returns false and the next sibling, whose number is higher, gives
    // its first object. This gives ascending order only if each children list is itself sorted by
    // subIdentifier.
    for (D* const* child = node->children; *child != nullptr; child++)
        if (nextObject(*child, request, requestLength, out, depth + 1, maxLength, length))
            return true;
    return false;
}

// The node an identifier leads down to, a leaf or where the identifier ends, with the number
// of sub-identifiers used; null when it leaves the tree.
const D* walkTree(const unsigned int* oid, unsigned int length, unsigned int& at)
{
    const D* node = &VSNMPTree::root;
    if (length == 0 || oid[0] != node->subIdentifier) return nullptr;
    at = 1;
    // The walk stops at a leaf and leaves the instance number unused: for a scalar named by 9
    // sub-identifiers, an identifier of 10 ends with at = 9.
    while (!isLeaf(node) && at < length) {
        const D* found = nullptr;
        for (D* const* child = node->children; *child != nullptr; child++)
            if ((*child)->subIdentifier == oid[at]) found = *child;
        if (found == nullptr) return nullptr;
        node = found;
        at++;
    }
    return node;
}

// The object with a value that an identifier ends at or goes on past, with the number of
// sub-identifiers that name it; null when the identifier lies under no such object.
const D* objectTypeOf(const unsigned int* oid, unsigned int length, unsigned int& named)
{
    unsigned int at = 0;
    const D* node = walkTree(oid, length, at);
    if (node == nullptr || !isLeaf(node)) return nullptr;
    // Set for a leaf without a value as well, although the result is then null.
    named = at;
    return node->valueType == D::none ? nullptr : node;
}

void writeValue(const D* node, const unsigned int* oid, unsigned int length, BERPacker& packer)
{
    switch (node->valueType) {
    case D::integer:
        packer.putInteger(static_cast<const std::atomic<int>*>(node->value)->load(std::memory_order_relaxed));
        break;
    case D::counter:
        // Counted in an int that wraps as two's complement, so its bits are the Counter32.
        packer.putAppUnsigned(uint32_t(static_cast<const std::atomic<int>*>(node->value)->load(std::memory_order_relaxed)), 1);
        break;
    case D::text:
        packer.putCString(static_cast<const char*>(node->value));
        break;
    case D::function:
        valueFunction(node)(packer);
        break;
    case D::column:
        // The last sub-identifier is the row. A result other than 0 means the column gave no
        // value, and a null is packed so that the identifier still has a value beside it.
        if (columnFunction(node)(&packer, oid[length - 1]) != 0)
            packer.putNull();
        break;
    default:
        VSNMP::log(3, "object %B%S has an unknown value type", (int)length, oid, node->name);
        packer.putNull();
    }
}

// The bytes of a request with the community left out, for the log.
void logDatagram(const char* format, unsigned int address, unsigned short port,
                 const unsigned char* bytes, unsigned int length)
{
    // Tested first, so that requests are not parsed a second time just for a log line that would
    // be dropped.
    if (VSNMP::logLevel < 5) return;
    BERPackedData message(bytes, length), content;
    const char* community = nullptr;
    unsigned int communityLength = 0;
    int version = 0;
    if (message.readSequence(content) != nullptr || content.readInteger(version) != nullptr ||
        content.readOctetsInPlace(community, communityLength) != nullptr) {
        // Where no community can be found, a length of 0 is logged and none of the bytes, since
        // they might contain it.
        VSNMP::log(5, format, address, (int)port, 0u, bytes);
        return;
    }
    // The community is read in place, so its pointer gives its offset in the datagram. A message
    // 30 len 02 01 00 04 06 "public" has before = 7 and after = 13: the first line shows bytes 0
    // to 6, the second those from 13 on.
    unsigned int before = (unsigned int)(reinterpret_cast<const unsigned char*>(community) - bytes);
    unsigned int after = before + communityLength;
    VSNMP::log(5, format, address, (int)port, before, bytes);
    VSNMP::log(5, "  (community left out) %P", length - after, bytes + after);
}

void stopReceiver()
{
    ZBLockHolder hold(*lock);
    VSNMP::log(4, "closing receiver");
    // The condition must be 2 before the datagram goes out, because the receiver tests it on
    // waking and would otherwise take the datagram for a request.
    hold.unlockWithCondition(2);
    int killer = -1;
    if (ZTCreateDatagramSocket(&killer, 0, 0) == nullptr) {
        // A receiver that is still opening its socket misses the first datagram: repeat it.
        for (;;) {
            (void)ZTSendDatagramToSocket(killer, "aaaaaaaaaa", 10, ownAddress, ownPort);
            // The exact clock: a cached second behind it would make this wait a spin.
            if (hold.relockWhenCondition(0, ZTGMTTime() + 1)) break;
            hold.unlock();
        }
        ZTCloseSocket(&killer);
    } else {
        VSNMP::log(0, "failed to create a killer socket, doing it the hard way");
        ZTCloseSocket(&agentSocket);
        (void)hold.relockWhenCondition(0);
    }
    hold.unlockWithCondition(0);
}

}  // namespace

void VSNMP::logArgs(int level, const char* format, ZTLogArgs args)
{
    VLog* log = SystemLog.load(std::memory_order_acquire);
    if (log != nullptr) log->log("SNMP", nullptr, level, format, args);
}

// Call this before any settings are applied: it makes the lock that setPortNumber needs and sets a
// password that stored settings may then replace.
void VSNMP::init()
{
    snprintf(VSNMPTree::sysDescrText, sizeof VSNMPTree::sysDescrText, "%s",
             "Pelandorium Vym v^0, ^1");
    // The two calls replace ^0 with the server version and ^1 with the name of the operating
    // system, in the buffer itself.
    SubstString(VSNMPTree::sysDescrText, sizeof VSNMPTree::sysDescrText, 0, ServerVersion);
    SubstString(VSNMPTree::sysDescrText, sizeof VSNMPTree::sysDescrText, 1, OperatingSystemName);
    if (LogEverything) logLevel = 5;
    if (lock == nullptr) lock = new ZTLock("SNMP");
    // Until a password is configured, nobody can guess the one in force.
    uint32_t random = 0;
    // Repeated until all four bytes are filled, so an interrupted or failed call cannot leave the
    // password at the initial 0.
    while (getrandom(&random, sizeof random, 0) != (ssize_t)sizeof random) {
    }
    ZBLockHolder hold(passwordLock);
    snprintf(password, sizeof password, "%u", random);
}

void VSNMP::retire()
{
    if (lock == nullptr) return;
    // Port 0 stops the receiver and starts no other. This has to come before the release, since
    // the thread uses the lock until it ends.
    setPortNumber(0);
    log(2, "closed");
    lock->release();
    lock = nullptr;
}

int VSNMP::getPortNumber()
{
    return portNumber;
}

// A changed port means a full stop and a new thread, because the receiver reads the port only
// while opening its socket. The port already set is ignored, so applying unchanged settings does
// not disturb the receiver.
void VSNMP::setPortNumber(int port)
{
    if (lock == nullptr || port == portNumber) return;
    if (receiverRunning) stopReceiver();
    if (receiverRunning) {
        log(0, "failed to kill the receiver");
        return;
    }
    portNumber = port;
    if (port == 0) return;
    ZBLockHolder hold(*lock);
    // Counted as running from here, so that a stop right after this start waits for it.
    receiverRunning = true;
    // The condition is 1 before the thread exists; a receiver that found another value would take
    // it as a stop and leave its loop.
    hold.unlockWithCondition(1);
    ZTError error = ZTThread::detachThread(receiver, nullptr, 0);
    if (error != nullptr) {
        log(1, "failed to create the receiver thread. %X", error);
        // No thread will report its end, so the state goes back to stopped here; otherwise a later
        // stop would wait for a receiver that was never started.
        hold.relock();
        receiverRunning = false;
        hold.unlockWithCondition(0);
    }
}

void VSNMP::receiver(ZTObject*)
{
    ZTThread* self = ZTThread::currentThread();
    if (self != nullptr) self->setNameAndID("SNMP Receiver", 0);
    int socket = -1;
    for (;;) {
        ZTError error = ZTCreateDatagramSocket(&socket, (unsigned short)portNumber.load(), 0, true);
        if (error == nullptr) break;
        socket = -1;
        // A stop asked for while the socket could not be opened ends the attempts at once.
        if (lock->getCondition() != 1) break;
        log(1, "failed to create a socket: %X", error);
        // Waits up to 60 seconds before the next attempt, for instance while another program holds
        // the port; condition 2 ends the wait early.
        ZBLockHolder hold(*lock, 2, ZTGMTTime() + 60);
        if (hold.condition() != 1) break;
    }
    if (socket != -1) {
        agentSocket = socket;
        unsigned int address = 0;
        unsigned short port = 0;
        ZTSocketInetAddressAndPort(socket, &address, &port);
        ownAddress = address != 0 ? address : 0x7F000001;
        ownPort = port;
        // The address bound (0.0.0.0 for every one), not the one the stop datagram goes to.
        log(2, "receiving at port %d(%i)", (int)port, address);
        std::vector<unsigned char> datagram(datagramSize);
        unsigned char* buffer = datagram.data();
        while (lock->getCondition() == 1) {
            unsigned int length = datagramSize, address = 0, local = 0;
            unsigned short port = 0;
            ZTError error =
                ZTReceiveDatagramFromSocket(agentSocket, buffer, &length, &address, &port, &local);
            // The datagram may be the one that stopReceiver sent to end the blocking receive, so
            // the condition is tested before anything is counted or parsed.
            if (lock->getCondition() != 1) break;
            if (error == &ZTSocketEmptyDatagramError) {
                // Anyone may send one: a request that fails, not a socket to wait out (its
                // sender is not known).
                totalASNParseErrors++;
                log(3, "request failed: %X", error);
                continue;
            }
            if (error != nullptr) {
                log(1, "receiving failed. %X", error);
                // A pause, cut short by a stop.
                ZBLockHolder pause(*lock, 2, ZTGMTTime() + 10);
                continue;
            }
            totalInpPackets++;
            logDatagram("request from %i:%d: %P", address, port, buffer, length);
            BERPacker response;
            ZTError failure = processRequest(BERPackedData(buffer, length), response);
            if (failure != nullptr) {
                totalASNParseErrors++;
                log(3, "request from %i:%d failed: %X", address, (int)port, failure);
                continue;
            }
            // An empty response means that the request gets no answer; it is neither sent nor
            // counted as output.
            if (response.getPackedLength() == 0) continue;
            logDatagram("response to %i:%d: %P", address, port, response.getPackedUnsigned(),
                        response.getPackedLength());
            // From the address the manager asked: one that checks where answers come from
            // would drop a reply from another of this host's addresses.
            error = ZTSendDatagramToSocket(agentSocket, response.getPacked(),
                                           response.getPackedLength(), address, port, local);
            if (error != nullptr) log(1, "failed to respond to %i:%d: %X", address, (int)port, error);
            else totalOutPackets++;
        }
    }
    ZBLockHolder hold(*lock);
    ZTCloseSocket(&agentSocket);
    log(2, "receiving stopped");
    // Cleared before the condition becomes 0, because setPortNumber reads it as soon as
    // stopReceiver returns and would report a failed stop.
    receiverRunning = false;
    hold.unlockWithCondition(0);
}

// Accepts an inner node, a leaf named without an instance, or a leaf with one valid instance
// number: 0 for a scalar, 1 up to the row count for a column. Callers that need an instance must
// rule out the first two themselves.
const SNMPObjectDescr* VSNMP::findObjectDescr(const unsigned int* oid, unsigned int length)
{
    unsigned int at = 0;
    const D* node = walkTree(oid, length, at);
    if (node == nullptr || !isLeaf(node) || at == length) return node;
    if (at + 1 != length) return nullptr;
    if (node->valueType == D::column) {
        unsigned int rows = (unsigned int)rowCount(node);
        return oid[at] >= 1 && oid[at] <= rows ? node : nullptr;
    }
    return oid[at] == 0 ? node : nullptr;
}

// Returns 0 with one identifier and value pair added to varbinds, or 2 with varbinds untouched.
// For a next request, oid and length are overwritten with the object found, so oid must have room
// for maxLength numbers.
int VSNMP::performGetRequest(unsigned int* oid, unsigned int& length, unsigned int maxLength,
                             BERPacker& varbinds, bool next)
{
    const D* node = nullptr;
    if (!next) {
        node = findObjectDescr(oid, length);
        // A Get names an instance (a scalar's 0, a column's row), never the object alone.
        unsigned int named = 0;
        if (node != nullptr && objectTypeOf(oid, length, named) == node && named == length)
            node = nullptr;
        if (node == nullptr) {
            log(3, "object %B not found", (int)length, oid);
            return 2;
        }
        log(4, "get object %B%S", (int)length, oid, node->name);
    } else {
        log(4, "getNext %B", (int)length, oid);
        // The search writes here while it still reads the request from oid, and a search that
        // finds nothing leaves the caller's identifier as it was.
        unsigned int out[maxOIDLength];
        unsigned int outLength = 0;
        if (maxLength > maxOIDLength) maxLength = maxOIDLength;
        if (!nextObject(&VSNMPTree::root, oid, length, out, 0, maxLength, outLength)) {
            log(4, "end of MIB");
            return 2;
        }
        memcpy(oid, out, outLength * sizeof(unsigned int));
        length = outLength;
        // Looked up again to get the node. The row count is asked for anew, so a column that has
        // just shrunk can make this null.
        node = findObjectDescr(oid, length);
        if (node == nullptr) return 2;
        log(4, "gotNext %B%S", (int)length, oid, node->name);
    }
    // A Get that ends at an inner node comes this far, since findObjectDescr accepts such nodes.
    if (node->valueType == D::none) {
        log(3, "object %B%S has no value", (int)length, oid, node->name);
        return 2;
    }
    varbinds.openSequence();
    varbinds.putObjectID(oid, length);
    writeValue(node, oid, length, varbinds);
    varbinds.closeSequence();
    return 0;
}

// Tells whether the object type exists, not the instance: a row past the end of a column still
// gives true.
bool VSNMPTree::hasObjectType(const unsigned int* oid, unsigned int length)
{
    unsigned int named = 0;
    return objectTypeOf(oid, length, named) != nullptr;
}

void VSNMPTree::copyPassword(char (&out)[50])
{
    ZBLockHolder hold(passwordLock);
    memcpy(out, password, sizeof out);
}

void VSNMP::getSettings(VSettings* settings)
{
    settings->addInt(portNumber, &keySNMPPortNumber);
    settings->addInt(logLevel, &keySNMPLogLevel);
    char text[50];
    {
        ZBLockHolder hold(passwordLock);
        memcpy(text, password, sizeof text);
    }
    settings->addString(text, &keySNMPPassword);
}

bool VSNMP::setSettings(const VSettings* settings)
{
    bool ok = true;
    ok &= settings->getLogLevel(logLevel, &keySNMPLogLevel);
    char text[50];
    {
        // The text starts as the password in force, so a getString that succeeds without writing
        // to it puts the same password back.
        ZBLockHolder hold(passwordLock);
        memcpy(text, password, sizeof text);
    }
    if (settings->getString(text, sizeof text, &keySNMPPassword)) {
        ZBLockHolder hold(passwordLock);
        memcpy(password, text, sizeof password);
    } else {
        ok = false;
    }
    int port = portNumber;
    if (!settings->getInt(&port, 0, 65535, &keySNMPPortNumber)) {
        ok = false;
        // A refused port falls back to the present one, which makes the setPortNumber call below
        // do nothing.
        port = portNumber;
    }
    // Comes last, so that a receiver started here finds the new password and log level already in
    // place.
    setPortNumber(port);
    return ok;
}
