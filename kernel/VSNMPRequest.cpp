// Answering one request: decoding it, Get, GetNext, GetBulk and the refused Set, in the reply
// of the version asked, and packing the response.

// system
#include <algorithm>
#include <cstring>
#include <deque>
#include <shared_mutex>

// mailformats
#include "mailformats/Utils.h"

// crypto
#include "crypto/BERPackedData.h"
#include "crypto/BERPacker.h"

// this folder
#include "kernel/VSNMPPrivate.h"

using VSNMPTree::maxBindings;
using VSNMPTree::maxBindingsLength;
using VSNMPTree::maxOIDLength;
using VSNMPTree::maxRequestOIDLength;

constinit const ZTConstantString VSNMP::BadVersionError{"bad SNMP protocl version"};
constinit const ZTConstantString VSNMP::IncorrectPasswordError{"incorrect password"};
constinit const ZTConstantString VSNMP::NotConstructedError{"PDU must be of a constructed type"};
constinit const ZTConstantString VSNMP::UnknownPDUError{"unknown PDU type"};
constinit const ZTConstantString VSNMP::BadIdentifierError{"bad object identifier"};
constinit const ZTConstantString VSNMP::MalformedRequestError{"malformed request"};
constinit const ZTConstantString VSNMP::PackResultsError{"failed to pack results"};
constinit const ZTConstantString VSNMP::PackErrorResultsError{"failed to pack error results"};
constinit const ZTConstantString VSNMP::PackResponseError{"failed to pack response"};

namespace {

// A request the BER reader refuses: its text is detail for the log, the error an identity.
[[nodiscard]] ZTError malformed(ZTError berError)
{
    VSNMP::log(4, "BER: %X", berError);
    return &VSNMP::MalformedRequestError;
}

// PDU tags and the error statuses and exception values of the two versions.
enum : char { getTag = 0, getNextTag = 1, setTag = 3, getBulkTag = 5 };
enum { tooBig = 1, noSuchName = 2, notWritable = 17 };
enum : char { noSuchObject = 0, noSuchInstance = 1, endOfMibView = 2 };
constexpr int versionOne = 0;
// A GetBulk answer stops before it passes either bound; the datagram stays below a typical MTU.
constexpr unsigned int maxBulkBindings = 200;
constexpr unsigned int maxBulkLength = 1200;

struct Binding {
    unsigned int oid[maxRequestOIDLength];  // rewritten in place by GetNext
    unsigned int length;
    unsigned int asked[maxRequestOIDLength];  // the name as received, for an error echo
    unsigned int askedLength;
    const unsigned char* raw;  // the whole binding as received, for the Set echo
    unsigned int rawLength;
};

// One binding answered into its own packer, so that its size is known before it is kept.
// v2c answers a missing object with an exception value in place of an error status: a name
// under an object that has no such instance is noSuchInstance, any other noSuchObject.
int answerOne(Binding& binding, bool next, bool v2, BERPacker& piece)
{
    unsigned int before[maxRequestOIDLength];
    unsigned int beforeLength = binding.length;
    memcpy(before, binding.oid, sizeof before);
    int status = VSNMP::performGetRequest(binding.oid, binding.length, maxOIDLength, piece, next);
    if (status == 0 || !v2) return status;
    memcpy(binding.oid, before, sizeof before);
    binding.length = beforeLength;
    piece.init();
    piece.openSequence();
    piece.putObjectID(binding.oid, binding.length);
    char exception = next ? endOfMibView
                   : VSNMPTree::hasObjectType(binding.oid, binding.length) ? noSuchInstance : noSuchObject;
    piece.putChoiceData(exception, nullptr, 0);
    piece.closeSequence();
    return 0;
}

// GetBulk: the non-repeaters once each, then the repeaters round by round until
// max-repetitions, the end of the MIB for all of them, or the size bound.
// The pieces live in pieces until varbinds is packed: the packer keeps their bytes by pointer.
void answerBulk(Binding* bindings, unsigned int count, int nonRepeaters, int repetitions,
                BERPacker& varbinds, std::deque<BERPacker>& pieces)
{
    unsigned int fixed = nonRepeaters < 0 ? 0 : std::min((unsigned int)nonRepeaters, count);
    unsigned int rounds = repetitions < 0 ? 0 : (unsigned int)repetitions;
    unsigned int kept = 0, size = 0;
    auto keep = [&](Binding& binding) {
        BERPacker& piece = pieces.emplace_back();
        (void)answerOne(binding, true, true, piece);
        if (!piece.packData()) return false;
        if (kept >= maxBulkBindings || size + piece.getPackedLength() > maxBulkLength) return false;
        varbinds.putBER(piece.getPacked(), piece.getPackedLength());
        kept++;
        size += piece.getPackedLength();
        return true;
    };
    for (unsigned int i = 0; i < fixed; i++)
        if (!keep(bindings[i])) return;
    // A repeater past the end answers endOfMibView again in each later round.
    for (unsigned int round = 0; round < rounds && fixed < count; round++) {
        bool any = false;
        for (unsigned int i = fixed; i < count; i++) {
            unsigned int was = bindings[i].length;
            unsigned int copy[maxRequestOIDLength];
            memcpy(copy, bindings[i].oid, sizeof copy);
            if (!keep(bindings[i])) return;
            any |= bindings[i].length != was ||
                   memcmp(copy, bindings[i].oid, was * sizeof(unsigned int)) != 0;
        }
        if (!any) return;
    }
}

}  // namespace

ZTError VSNMP::processRequest(const BERPackedData& request, BERPacker& response)
{
    std::shared_lock hold(VSNMPTree::treeLock);
    BERPackedData message = request, content;
    ZTError error = message.readSequence(content);
    int version = 0;
    if (error == nullptr) error = content.readInteger(version);
    if (error != nullptr) return malformed(error);
    if (version < 0 || version >= 2) {
        totalInpBadVersion++;
        return &BadVersionError;
    }
    bool v2 = version != versionOne;
    char community[100];
    if ((error = content.readOctetString(community, sizeof community)) != nullptr) return malformed(error);
    char expected[50];
    VSNMPTree::copyPassword(expected);
    // An empty community turns the agent off rather than letting anyone in.
    if (expected[0] == 0 || !EqualStringsWithCase(expected, community)) {
        totalBadCommunityName++;
        return &IncorrectPasswordError;
    }
    char tag = 0;
    bool constructed = false;
    BERPackedData pdu;
    if ((error = content.readChoiceCode(tag, pdu, constructed)) != nullptr) return malformed(error);
    if (!constructed) return &NotConstructedError;
    // GetBulk exists from v2c on; a v1 manager never sends it.
    if (tag != getTag && tag != getNextTag && tag != setTag && !(v2 && tag == getBulkTag))
        return &UnknownPDUError;
    int requestID = 0, first = 0, second = 0;
    BERPackedData list;
    if ((error = pdu.readInteger(requestID)) != nullptr || (error = pdu.readInteger(first)) != nullptr ||
        (error = pdu.readInteger(second)) != nullptr || (error = pdu.readSequence(list)) != nullptr)
        return malformed(error);

    Binding bindings[maxBindings];
    unsigned int count = 0;
    // More names than one answer holds: the request is read through and refused with tooBig.
    const BERPackedData asked = list;
    bool tooMany = false;
    while (!list.isEmpty()) {
        const unsigned char* start = list.bytes();
        unsigned int left = list.length();
        BERPackedData binding;
        if ((error = list.readSequence(binding)) != nullptr) return malformed(error);
        if (tooMany || count >= maxBindings) {
            tooMany = true;
            continue;
        }
        Binding& b = bindings[count];
        b.length = maxRequestOIDLength;
        if ((error = binding.readObjectID(b.oid, b.length)) != nullptr) return malformed(error);
        // An identifier has two components at least; a shorter one cannot be echoed.
        if (b.length < 2) return &BadIdentifierError;
        memcpy(b.asked, b.oid, b.length * sizeof(unsigned int));
        b.askedLength = b.length;
        b.raw = start;
        b.rawLength = left - list.length();
        count++;
    }

    int status = 0, errorIndex = 0;
    std::deque<BERPacker> pieces;
    BERPacker varbinds;
    varbinds.openSequence();
    if (tooMany) {
        status = tooBig;
    } else if (tag == setTag) {
        // Nothing is writable: v1 answers noSuchName for any object it cannot set, known or
        // not (a v1 agent never sends readOnly).
        if (count > 0) {
            errorIndex = 1;
            status = v2 ? notWritable : noSuchName;
        }
    } else if (tag == getBulkTag) {
        answerBulk(bindings, count, first, second, varbinds, pieces);
    } else {
        for (unsigned int i = 0; i < count && status == 0; i++) {
            BERPacker& piece = pieces.emplace_back();
            int result = answerOne(bindings[i], tag == getNextTag, v2, piece);
            if (result != 0) {
                status = result;
                errorIndex = (int)i + 1;
            } else if (!piece.packData()) {
                return &PackResultsError;
            } else {
                varbinds.putBER(piece.getPacked(), piece.getPackedLength());
            }
        }
    }
    const BERPacker* answer = &varbinds;
    BERPacker echoed;
    if (status == 0) {
        varbinds.closeSequence();
        if (!varbinds.packData()) return &PackResultsError;
        if (tag != getBulkTag && varbinds.getPackedLength() > maxBindingsLength) {
            log(3, "response length is too big: %d", varbinds.getPackedLength());
            status = tooBig;
            errorIndex = 0;
        }
    }
    if (status != 0) {
        // The request's bindings: a Set's as received, the others' names as asked (not where a
        // GetNext moved them) with NULL values. A v2c tooBig carries none.
        echoed.openSequence();
        // v1 echoes what it could not hold as received.
        if (tooMany && !v2) echoed.putBER(reinterpret_cast<const char*>(asked.bytes()), asked.length());
        for (unsigned int i = 0; i < count && !tooMany && !(v2 && status == tooBig); i++) {
            if (tag == setTag) {
                echoed.putBER(reinterpret_cast<const char*>(bindings[i].raw), bindings[i].rawLength);
                continue;
            }
            echoed.openSequence();
            echoed.putObjectID(bindings[i].asked, bindings[i].askedLength);
            echoed.putNull();
            echoed.closeSequence();
        }
        echoed.closeSequence();
        if (!echoed.packData()) return &PackErrorResultsError;
        answer = &echoed;
    }
    response.openSequence();
    response.putInteger(version);
    response.putCString(community);
    response.putChoiceConstructed(2);
    response.putInteger(requestID);
    response.putInteger(status);
    response.putInteger(errorIndex);
    response.putBER(answer->getPacked(), answer->getPackedLength());
    response.closeConstructed();
    response.closeSequence();
    if (!response.packData()) return &PackResponseError;
    return nullptr;
}

