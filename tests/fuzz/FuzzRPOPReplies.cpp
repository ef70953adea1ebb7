// Fuzzes the POP3 client's reply readers, one input line at a time: the status indicator, the
// greeting's time stamp, STAT and UIDL listing lines. A time stamp must be a part of the line
// that opens with "<" and closes with ">"; what STAT and UIDL read must read back the same
// from the form a server writes, and a UID must keep within RFC 1939's characters and length.

// system
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

// transfer
#include "transfer/VRPOPReplies.h"

// tests
#include "tests/fuzz/FuzzInputLines.h"

namespace {

void readLine(const std::string& line)
{
    const char* text = line.data();
    unsigned int length = unsigned(line.size());
    unsigned int after = 0;
    if (RPOPReplies::isPositive(text, length, &after) && after > length) std::abort();

    std::string stamp = RPOPReplies::greetingTimeStamp(text, length);
    if (!stamp.empty() &&
        (stamp.front() != '<' || stamp.back() != '>' || line.find(stamp) == std::string::npos))
        std::abort();

    int count = 0;
    unsigned long long size = 0;
    if (RPOPReplies::readStat(text, length, count, size)) {
        if (count < 0 || size > (1ULL << 53)) std::abort();
        std::string written = " " + std::to_string(count) + " " + std::to_string(size);
        int count2 = -1;
        unsigned long long size2 = 0;
        if (!RPOPReplies::readStat(written.data(), unsigned(written.size()), count2, size2) || count2 != count ||
            size2 != size)
            std::abort();
    }

    int number = 0;
    std::string uid;
    if (RPOPReplies::readUIDLLine(text, length, number, uid) == RPOPReplies::ListingLine::entry) {
        if (number < 1 || uid.empty() || uid.size() > RPOPReplies::maxUIDLength) std::abort();
        for (char c : uid)
            if (c <= 0x20 || c >= 0x7F) std::abort();
        std::string written = std::to_string(number) + " " + uid;
        int number2 = 0;
        std::string uid2;
        if (RPOPReplies::readUIDLLine(written.data(), unsigned(written.size()), number2, uid2) !=
                RPOPReplies::ListingLine::entry ||
            number2 != number || uid2 != uid)
            std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ForEachInputLine(data, size, readLine);
    return 0;
}
