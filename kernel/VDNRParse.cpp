// The resolver's packet code: building queries and decoding A and MX answers. No state.

// system
#include <cstring>

// foundation
#include "foundation/ZTStringConv.h"

// mailformats
#include "mailformats/Utils.h"

// this folder
#include "kernel/VDNR.h"

namespace {

// The longest name a query may carry: an answer naming its owner or host at that length is
// no less valid than a short one.
constexpr unsigned int maxDecodedName = 253;
constexpr int maxPointers = 10;

unsigned int get16(const unsigned char* p)
{
    return (unsigned int)p[0] << 8 | p[1];
}

// Reads a possibly compressed name at position; position moves past the name as it stands in
// the packet. name gets at most 253 characters and a NUL.
bool readName(const unsigned char* data, unsigned int length, unsigned int& position,
              char (&name)[maxDecodedName + 1])
{
    unsigned int scan = position;
    unsigned int used = 0;
    int pointers = 0;
    bool jumped = false;
    name[0] = 0;
    auto garbled = [&] {
        unsigned int shown = scan > 1000 ? 1000 : scan;
        unsigned int from = shown >= 20 ? shown - 20 : 0;
        unsigned int count = length > from ? length - from : 0;
        if (count > 40) count = 40;
        VDNR::log(1, "Bad DNS response data: scan=%d:%p", shown, count, data + from);
        return false;
    };
    for (;;) {
        // Only a zero byte ends a name: a pointer past the answer or a name running off its
        // end would leave a name cut short.
        if (scan >= length) return garbled();
        unsigned int byte = data[scan];
        if (byte == 0) {
            if (!jumped) position = scan + 1;
            return true;
        }
        if ((byte & 0xC0) == 0xC0) {
            if (scan + 1 >= length || ++pointers > maxPointers) {
                VDNR::log(1, "Bad DNS response data: too many references");
                return false;
            }
            if (!jumped) position = scan + 2;
            jumped = true;
            scan = (byte & 0x3F) << 8 | data[scan + 1];
            continue;
        }
        if ((byte & 0xC0) != 0 || scan + 1 + byte >= length) return garbled();
        unsigned int extra = byte + (used != 0 ? 1 : 0);
        if (used + extra > maxDecodedName) {
            VDNR::log(1, "Bad DNS response data: name too long");
            return false;
        }
        if (used != 0) name[used++] = '.';
        memcpy(name + used, data + scan + 1, byte);
        used += byte;
        name[used] = 0;
        scan += 1 + byte;
    }
}

struct ResourceRecord {
    unsigned int type;
    unsigned int dataStart;
    unsigned int dataLength;
};

bool readRecord(const unsigned char* data, unsigned int length, unsigned int& position,
                char (&owner)[maxDecodedName + 1], ResourceRecord& record)
{
    if (!readName(data, length, position, owner)) return false;
    if (position + 10 > length) return false;
    record.type = get16(data + position);
    unsigned int dataLength = get16(data + position + 8);
    position += 10;
    if (dataLength & 0x8000 || position + dataLength > length) return false;
    record.dataStart = position;
    record.dataLength = dataLength;
    position += dataLength;
    return true;
}

[[nodiscard]] ZTError skipQuestions(const unsigned char* data, unsigned int length,
                                    unsigned int& position)
{
    position = 12;
    char name[maxDecodedName + 1];
    for (unsigned int n = get16(data + 4); n > 0; n--) {
        if (!readName(data, length, position, name) || position + 4 > length)
            return &DNRBadQuestionError;
        position += 4;
    }
    if (position >= length && get16(data + 6) != 0) return &DNRBadQuestionError;
    return nullptr;
}

}  // namespace

unsigned int VDNR::buildQuery(const char* name, int type, unsigned char* query, unsigned int size,
                              ZTError& error)
{
    size_t total = strlen(name);
    if (total > 0 && name[total - 1] == '.') total--;
    // Labels of at most 63 bytes, at most 253 characters in all.
    if (total > 253 || size < total + 18) {
        error = &DNRNameTooLongError;
        return 0;
    }
    memset(query, 0, 12);
    query[2] = 1;  // recursion desired
    query[5] = 1;  // one question
    unsigned int out = 12;
    size_t start = 0;
    while (start < total) {
        const char* dot = static_cast<const char*>(memchr(name + start, '.', total - start));
        size_t end = dot != nullptr ? (size_t)(dot - name) : total;
        size_t label = end - start;
        if (label == 0) {
            error = &DNRBadNameError;
            return 0;
        }
        if (label > 63) {
            error = &DNRNameTooLongError;
            return 0;
        }
        query[out++] = (unsigned char)label;
        memcpy(query + out, name + start, label);
        out += (unsigned int)label;
        start = end + 1;
        if (dot != nullptr && start == total) {
            error = &DNRBadNameError;
            return 0;
        }
    }
    query[out++] = 0;
    query[out++] = 0;
    query[out++] = (unsigned char)type;
    query[out++] = 0;
    query[out++] = 1;
    error = nullptr;
    return out;
}

ZTError VDNR::parseAddresses(const unsigned char* data, unsigned int length,
                             unsigned int* addresses, int capacity)
{
    addresses[0] = 0;
    if (length < 12) return &DNRResponseTooShortError;
    unsigned int position;
    ZT_TRY(skipQuestions(data, length, position));
    unsigned int answers = get16(data + 6);
    if (answers == 0) return &DNRNoADataError;
    int found = 0;
    char owner[maxDecodedName + 1];
    for (unsigned int n = 0; n < answers; n++) {
        ResourceRecord record;
        if (!readRecord(data, length, position, owner, record)) return &DNRBadARecordError;
        if (record.type != 1) continue;
        for (unsigned int k = 0; k + 4 <= record.dataLength && found < capacity - 1; k += 4) {
            const unsigned char* p = data + record.dataStart + k;
            unsigned int address = get16(p) << 16 | get16(p + 2);
            // 0 ends the list, so an answer of 0.0.0.0 cannot be passed on.
            if (address == 0) continue;
            log(4, "A-response[%d]: %s=%i", n, owner, address);
            addresses[found++] = address;
        }
    }
    addresses[found] = 0;
    return found == 0 ? &DNREmptyAError : nullptr;
}

ZTError VDNR::parseMXRecords(const unsigned char* data, unsigned int length,
                             dnsMXSearchResult* result, unsigned int size)
{
    result->count = 0;
    if (length < 12) return &DNRResponseTooShortError;
    unsigned int position;
    ZT_TRY(skipQuestions(data, length, position));
    unsigned int answers = get16(data + 6);
    if (answers == 0) return &DNRNoMXDataError;
    unsigned int nameEnd = (unsigned int)offsetof(dnsMXSearchResult, names);
    char owner[maxDecodedName + 1];
    char host[maxDecodedName + 1];
    for (unsigned int n = 0; n < answers && result->count < dnsMXSearchResult::maxRecords; n++) {
        ResourceRecord record;
        if (!readRecord(data, length, position, owner, record)) return &DNRBadMXRecordError;
        if (record.type != 15) continue;
        if (record.dataLength < 3) return &DNRBadMXFormatError;
        unsigned int hostPosition = record.dataStart + 2;
        // The host name may point anywhere in the packet, but must start inside this record.
        if (!readName(data, length, hostPosition, host)) return &DNRBadMXFormatError;
        size_t hostLength = strlen(host) + 1;
        if (nameEnd + hostLength > size) break;
        dnsMXSearchResult::Record& entry = result->records[result->count];
        entry.preference = (uint16_t)get16(data + record.dataStart);
        entry.nameOffset = (int16_t)nameEnd;
        memcpy(reinterpret_cast<char*>(result) + nameEnd, host, hostLength);
        nameEnd += (unsigned int)hostLength;
        log(4, "MX-response[%d]: %s(pty %d) = %s", n, owner, (int)entry.preference, host);
        result->count++;
    }
    return result->count == 0 ? &DNREmptyMXError : nullptr;
}

const char* VDNR::findHighestMXRecord(const dnsMXSearchResult* result, int& index)
{
    if (index >= result->count) return nullptr;
    unsigned int current = index < 0 ? 0 : result->records[index].preference;
    int best = -1;
    for (int i = 0; i < result->count; i++) {
        unsigned int p = result->records[i].preference;
        bool after = p > current || (p == current && i > index);
        if (!after) continue;
        if (best < 0 || p < result->records[best].preference) best = i;
    }
    if (best < 0) return nullptr;
    index = best;
    return reinterpret_cast<const char*>(result) + result->records[best].nameOffset;
}

bool VDNR::existsInMXRecords(const dnsMXSearchResult* result, const char* host)
{
    for (int i = 0; i < result->count; i++) {
        const char* name = reinterpret_cast<const char*>(result) + result->records[i].nameOffset;
        if (ZTEqualStringsNoCase(name, host)) return true;
    }
    return false;
}

bool VDNR::meansNoMXRecords(ZTError error)
{
    return error == &HostUnknownError || error == &DNRNoMXDataError || error == &DNREmptyMXError;
}
