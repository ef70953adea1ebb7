// Fuzzes the UUCP g protocol's packet reader through a memory link. With a first byte below
// 128 the rest is raw input behind a good INIT exchange: every read ends (the link's clock runs
// ahead while it is idle), delivers at most its buffer, and nothing is read past the buffer.
// Otherwise the input is split into up to three payloads that one protocol object sends (as
// short or padded packets) and a second one, reading what the first wrote, must give back.

// system
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// foundation
#include "foundation/ZBAutoreleasePool.h"
#include "foundation/ZBRef.h"

// transfer
#include "tests/transfer/UUCPTestLinks.h"
#include "transfer/VUUCPGProtocol.h"

// tests
#include "tests/fuzz/FuzzCheck.h"

namespace {

// INITA 3, INITB 2 (K 3), INITC 3, as a peer sends them.
const std::string peerInit("\x10\x09\x6F\xAA\x3B\xF7\x10\x09\x78\xAA\x32\xE9\x10\x09\x7F\xAA\x2B\xF7", 18);

void rawInput(const std::string& input, unsigned int readSize)
{
    MemoryLink link;
    link.give(peerInit + input);
    ZBRef<VUUCPGProtocol> protocol = ZBRef<VUUCPGProtocol>::adopt(new VUUCPGProtocol(link, false));
    check(protocol->connect(false) == nullptr);
    std::string buffer(readSize + 16, '\x5a');
    for (int i = 0; i < 64; i++) {
        unsigned int got = 0;
        ZTError error = protocol->readData(buffer.data(), readSize, got, 30);
        check(got <= readSize);
        for (size_t j = readSize; j < buffer.size(); j++) check(buffer[j] == '\x5a');
        if (error != nullptr) break;
    }
}

void roundTrip(const std::string& input)
{
    std::vector<std::string> payloads;
    size_t at = 0;
    while (at < input.size() && payloads.size() < 3) {
        size_t n = 1 + (unsigned char)input[at] % 128;
        at++;
        payloads.push_back(input.substr(at, n));
        at += n;
    }
    payloads.erase(std::remove(payloads.begin(), payloads.end(), std::string()), payloads.end());
    bool padded = !input.empty() && (input[0] & 1) != 0;

    MemoryLink sending;
    sending.give(peerInit);
    ZBRef<VUUCPGProtocol> sender = ZBRef<VUUCPGProtocol>::adopt(new VUUCPGProtocol(sending, false));
    check(sender->connect(false) == nullptr);
    for (const std::string& payload : payloads) {
        check(sender->writeData(payload.data(), unsigned(payload.size()), 40,
                                padded ? VUUCPProtocol::pushPadded : VUUCPProtocol::pushShort) ==
              nullptr);
    }
    // Nobody acknowledges: the close sends the packets of the window and then gives up.
    check(sender->close(15) != nullptr);

    MemoryLink receiving;
    receiving.give(sending.output);
    ZBRef<VUUCPGProtocol> receiver = ZBRef<VUUCPGProtocol>::adopt(new VUUCPGProtocol(receiving, true));
    check(receiver->connect(false) == nullptr);
    for (const std::string& payload : payloads) {
        char buffer[128];
        unsigned int got = 0;
        check(receiver->readData(buffer, sizeof buffer, got, 30) == nullptr);
        std::string expected = padded ? payload + std::string(128 - payload.size(), '\0') : payload;
        check(std::string(buffer, got) == expected);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ZBAutoreleasePool pool;
    if (size == 0) return 0;
    std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] < 128) rawInput(input, 32u << (data[0] % 7));
    else roundTrip(input);
    return 0;
}
