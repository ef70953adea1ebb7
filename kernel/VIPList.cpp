// The range list and the reader of address-list text.

// system
#include <algorithm>
#include <cstring>

// foundation
#include "foundation/ZTString.h"
#include "foundation/ZTStringConv.h"

// this folder
#include "kernel/VIPLists.h"

// Reads address-list text into ranges and tests whether an address falls in one of them.
// readFromString fills pairs in reading order through addPair and then calls buildIndex, which
// gives longer lists a sorted, merged copy for isInList to search. Adding a pair drops that copy,
// so a list filled by addPair alone is scanned from start to end. Filling must be over before
// other threads read the list, as there is no lock here.
constinit const ZTConstantString VIPList::ID{"VIPList"};

namespace {

bool isCommentStart(char c)
{
    // A hyphen opens a comment only where no address stands before it; after an address
    // readFromString takes it as the range sign first.
    return c == ';' || c == '%' || c == '-';
}

} // namespace

VIPList::VIPList() : ZTObject(plainObject) {}

VIPList::~VIPList()
{
    clear();
}

const ZTString* VIPList::classID() const
{
    return &ID;
}

void VIPList::clear()
{
    ZTFreeMem(&pairs);
    ZTFreeMem(&index);
    used = capacity = indexUsed = 0;
}

bool VIPList::addPair(unsigned int low, unsigned int high)
{
    if (low > high) return false;
    // Counted in numbers, not ranges: 20 more make room for ten ranges. used stays even, since low
    // and high go in together.
    if (capacity - used < 2) {
        capacity += 20;
        ZTRealloc(&pairs, capacity * sizeof(unsigned int));
    }
    pairs[used++] = low;
    pairs[used++] = high;
    ZTFreeMem(&index);
    indexUsed = 0;
    return true;
}

// Long lists (blacklists) get a sorted, merged copy so a test costs a binary search.
void VIPList::buildIndex()
{
    ZTFreeMem(&index);
    indexUsed = 0;
    // Fewer than 16 ranges get no index and isInList scans them directly.
    if (used < 32) return;
    unsigned int ranges = used / 2;
    auto* sorted = static_cast<unsigned int*>(ZTAlloc(used * sizeof(unsigned int)));
    std::memcpy(sorted, pairs, used * sizeof(unsigned int));
    // Sort range indices by their low end.
    unsigned int* order = static_cast<unsigned int*>(ZTAlloc(ranges * sizeof(unsigned int)));
    for (unsigned int i = 0; i < ranges; i++) order[i] = i;
    std::sort(order, order + ranges,
              [&](unsigned int a, unsigned int b) { return sorted[2 * a] < sorted[2 * b]; });
    index = static_cast<unsigned int*>(ZTAlloc(used * sizeof(unsigned int)));
    for (unsigned int k = 0; k < ranges; k++) {
        unsigned int low = sorted[2 * order[k]];
        unsigned int high = sorted[2 * order[k] + 1];
        // Ranges that overlap or touch are joined: 10-20, 15-30 and 31-40 become 10-40. low - 1
        // cannot wrap, because a low of 0 already meets the first test.
        if (indexUsed > 0 && (low <= index[indexUsed - 1] || low - 1 == index[indexUsed - 1])) {
            // The maximum matters for a range inside another: 20-30 after 10-50 must leave the end
            // at 50.
            index[indexUsed - 1] = std::max(index[indexUsed - 1], high);
        } else {
            index[indexUsed++] = low;
            index[indexUsed++] = high;
        }
    }
    ZTFreeMem(&order);
    ZTFreeMem(&sorted);
}

bool VIPList::isInList(unsigned int address) const
{
    if (index != nullptr) {
        // Last range whose low end is not above the address.
        unsigned int lo = 0, hi = indexUsed / 2;
        // With 10-20 and 30-40, address 25 ends with lo = 1, so the range 10-20 is tested and 25
        // is outside. An address below the first range ends with lo = 0. Merged ranges do not
        // overlap, so one test is enough.
        while (lo < hi) {
            unsigned int mid = (lo + hi) / 2;
            if (index[2 * mid] <= address) lo = mid + 1;
            else hi = mid;
        }
        return lo > 0 && address <= index[2 * (lo - 1) + 1];
    }
    for (unsigned int i = 0; i < used; i += 2) {
        if (pairs[i] <= address && address <= pairs[i + 1]) return true;
    }
    return false;
}

bool VIPList::readFromString(const char* text, unsigned int* errorOffset)
{
    clear();
    const char* p = text;
    bool ok = true;
    for (;;) {
        if (ZTScanSpaces(p) == '\0') break;
        if (!isCommentStart(*p)) {
            const char* first = p;
            unsigned int low = ZTTextToInetAddress(&p);
            if (low == 0) {
                p = first;
                ok = false;
                break;
            }
            unsigned int high = low;
            if (ZTScanSpaces(p) == '-') {
                p++;
                ZTScanSpaces(p);
                const char* start = p;
                high = ZTTextToInetAddress(&p);
                if (high == 0 || high < low) {
                    p = start;
                    ok = false;
                    break;
                }
            }
            addPair(low, high);
        }
        if (isCommentStart(ZTScanSpaces(p))) {
            while (*p != '\0' && *p != '\n') p++;
        }
        // A list edited on Windows or pasted from there ends its lines with CR LF.
        if (*p == '\r' && p[1] == '\n') p++;
        if (*p == '\0') break;
        if (*p != '\n') {
            ok = false;
            break;
        }
        p++;
    }
    if (!ok && errorOffset != nullptr) *errorOffset = unsigned(p - text);
    // Runs after an error too, since the ranges read so far stay usable.
    buildIndex();
    return ok;
}
