// The UUCP g protocol: the checksum and header tables, the INIT exchange, the header checks on
// scripted input, and scenarios against an independent peer (uucp_gpeer.py, written from the
// protocol's tables) over a socket pair, on a clock that runs ahead while the link is idle.

// system
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

// foundation
#include "foundation/ZBRef.h"

// transfer
#include "transfer/VUUCPGProtocol.h"

// this folder
#include "UUCPTestLinks.h"

namespace {

// Takes ints because a braced list of char would reject constants such as 0xAA as narrowing where
// char is signed. Appending one char at a time also keeps zero bytes, which a C string literal
// would end at.
std::string Bytes(std::initializer_list<int> values)
{
    std::string text;
    for (int v : values) text += char(v);
    return text;
}

// A header from the table: DLE, K, the 16-bit field (little-endian), control, XOR of 1 to 4.
std::string Header(int k, int control, unsigned dataSum = 0)
{
    // For Control(7, 3) the control byte is 0x3B and the data sum 0, so the field is 0xAAAA - 0x3B
    // = 0xAA6F. It goes out as 6F AA, and the last byte is 09 ^ 6F ^ AA ^ 3B = F7. The mask keeps
    // 16 bits when the subtraction wraps below zero.
    unsigned field = (0xAAAA - (dataSum ^ unsigned(control))) & 0xFFFF;
    int b2 = int(field & 0xFF), b3 = int(field >> 8);
    return Bytes({0x10, k, b2, b3, control, k ^ b2 ^ b3 ^ control});
}

// K is 9 for a control packet and the top two bits of the control byte stay 0. In these tests
// kinds 7, 6 and 5 are the INIT packets in the order they are exchanged, 4 acknowledges packet y,
// 2 is RJ and 1 is CLOSE.
std::string Control(int kind, int y) { return Header(9, (kind << 3) | y); }

// The caller must pass as many bytes as K stands for, 128 for K 3, because nothing here pads. In
// the control byte the top two bits are 10 for a full packet and 11 for a short one, then come
// three bits of packet number and three of acknowledgment: 0x88 is full packet 1 acknowledging 0.
std::string Data(int k, int control, const std::string& data)
{
    uint16_t sum = VUUCPGProtocol::calculateCheckSumm(
        reinterpret_cast<const unsigned char*>(data.data()), unsigned(data.size()));
    return Header(k, control, sum) + data;
}

std::string Zeros(size_t n) { return std::string(n, '\0'); }

TEST(VUUCPGProtocolTest, ChecksumsOfTheWorkedBlocks)
{
    // Zero bytes count too: 32 of them give 0x7015, not 0. A padded block must therefore be summed
    // over its whole length, padding included, as the 128-byte "HY" block is.
    struct Case {
        std::string block;
        uint16_t sum;
    } cases[] = {
        {"abc", 0x0133},
        {Zeros(32), 0x7015},
        {"HY" + Zeros(126), 0x8861},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VUUCPGProtocol::calculateCheckSumm(
                      reinterpret_cast<const unsigned char*>(c.block.data()), unsigned(c.block.size())),
                  c.sum)
            << c.block.size();
    }
}

class GProtocolMemoryTest : public ::testing::Test {
protected:
    // The peer's INIT packets are all there at once: window 3, K 3.
    void connect()
    {
        // The second packet carries one less than K: its 2 means K 3, packets of 128 bytes. The
        // first and third carry the window.
        link.give(Control(7, 3) + Control(6, 2) + Control(5, 3));
        ASSERT_EQ(protocol.connect(false), nullptr) << link.allLines();
        // Drops this side's INIT packets, so that a test can check the very start of the output
        // for what it provoked itself.
        link.output.clear();
    }

    MemoryLink link;
    // The order of these members matters: the protocol is built on the link, and the reference
    // below is bound through this pointer. Destruction runs the other way, so the link outlives
    // this hold on the protocol.
    ZBRef<VUUCPGProtocol> held = ZBRef<VUUCPGProtocol>::adopt(new VUUCPGProtocol(link, false));
    VUUCPGProtocol& protocol = *held;
};

TEST_F(GProtocolMemoryTest, TheLargestOffersGetWindowThreeAndPacketsOf128Bytes)
{
    link.give(Control(7, 7) + Control(6, 7) + Control(5, 7));
    ASSERT_EQ(protocol.connect(false), nullptr) << link.allLines();
    EXPECT_EQ(protocol.getWindow(), 3);
    EXPECT_EQ(protocol.getSegmentSize(), 128u);
    // Written out as bytes so that the check does not lean on Control(). The control bytes are
    // 0x3B, 0x32 and 0x2B: window 3, K 3 sent as 2, and window 3 again, although the peer offered
    // 7 each time.
    EXPECT_EQ(link.output, Bytes({0x10, 0x09, 0x6F, 0xAA, 0x3B, 0xF7, 0x10, 0x09, 0x78, 0xAA, 0x32,
                                  0xE9, 0x10, 0x09, 0x7F, 0xAA, 0x2B, 0xF7}));
    EXPECT_EQ(link.linesWith("Inited: 3/128").size(), 1u);
    // No input is left, so a second INIT exchange would run into its time limit and return an
    // error instead of nullptr.
    EXPECT_EQ(protocol.connect(false), nullptr);  // once connected, at once
}

// A window of 0 is none the g protocol has (1 to 7): taken as 1, this side still sends.
TEST_F(GProtocolMemoryTest, AnOfferedWindowOfZeroGivesOne)
{
    link.give(Control(7, 0) + Control(6, 2) + Control(5, 0));
    ASSERT_EQ(protocol.connect(false), nullptr) << link.allLines();
    EXPECT_EQ(protocol.getWindow(), 1);
    // The first packet still offers this side's own window of 3. Only the third carries the window
    // settled on, here 1.
    EXPECT_EQ(link.output, Control(7, 3) + Control(6, 2) + Control(5, 1));
    link.output.clear();
    EXPECT_EQ(protocol.writeData("HY", 2, 30, VUUCPProtocol::pushPadded), nullptr) << link.allLines();
    // Given only after writeData() has returned, so the write succeeds without waiting for its
    // acknowledgment. Packet 1 is acknowledged first, then comes the peer's CLOSE, and close()
    // finds both waiting.
    link.give(Control(4, 1) + Control(1, 0));
    EXPECT_EQ(protocol.close(30), nullptr) << link.allLines();
    EXPECT_EQ(link.linesWith("sending data block 1").size(), 1u) << link.allLines();
    EXPECT_EQ(link.output.substr(0, 2), Bytes({0x10, 0x03})) << "a data packet of K 3";
}

TEST_F(GProtocolMemoryTest, INITPacketsOutOfOrderFailTheConnection)
{
    link.give(Control(6, 2));
    EXPECT_EQ(protocol.connect(false), &GConnectionFailedError);
    // The message shows the control byte without its low three bits: the packet sent is 0x32, or
    // 50, and is reported as 6 << 3 = 48, while 7 << 3 = 56 was due.
    EXPECT_EQ(link.linesWith("incorrect INIT Packet seq: excepted=56, got=48").size(), 1u)
        << link.allLines();
}

TEST_F(GProtocolMemoryTest, NoINITPacketsWithin75SecondsFailTheConnection)
{
    unsigned int start = link.now;
    EXPECT_EQ(protocol.connect(false), &GConnectionFailedError);
    EXPECT_EQ(link.linesWith("cannot read INIT packets in time").size(), 1u);
    EXPECT_GT(link.now - start, 75u);
    // The limit is noticed only when a wait ends, so the failure may come after the 75 seconds,
    // but by no more than 15.
    EXPECT_LE(link.now - start, 75u + 15u);
}

TEST_F(GProtocolMemoryTest, OperationsNeedAConnection)
{
    char buffer[256];
    unsigned int got = 0;
    EXPECT_EQ(protocol.readData(buffer, sizeof buffer, got, 10), &GNotConnectedError);
    EXPECT_EQ(protocol.writeData("x", 1, 10, VUUCPProtocol::pushPadded), &GNotConnectedError);
    EXPECT_EQ(protocol.close(10), &GNotConnectedError);
    EXPECT_EQ(protocol.sendEOF(), &GNotConnectedError);
    // Without a connection there is nothing to abort, which counts as success. On a live
    // connection abort() returns GConnectionFailedError, and the later sendEOF() shows that this
    // error sticks.
    EXPECT_EQ(protocol.abort(), nullptr);
    connect();
    EXPECT_EQ(protocol.abort(), &GConnectionFailedError);
    EXPECT_EQ(protocol.sendEOF(), &GConnectionFailedError);
}

// A header whose XOR byte is wrong is skipped from its DLE on: here the CLOSE behind it.
TEST_F(GProtocolMemoryTest, TheSearchResumesAfterTheDLEOfABadHeader)
{
    connect();
    // The stray DLE makes the first six bytes 10 10 09 A2 AA 08. The XOR of the middle four is
    // 0x11, not 0x08, so this is no header. Skipping all six would swallow the CLOSE but for its
    // last byte; going on from the second byte finds it whole.
    link.give("\x10" + Control(1, 0));
    char buffer[256];
    unsigned int got = 0;
    EXPECT_EQ(protocol.readData(buffer, sizeof buffer, got, 30), &GClosedByPeerError);
    EXPECT_EQ(link.linesWith("XOR error").size(), 1u) << link.allLines();
}

// Headers that break the table are answered with RJ and never let their data be read; the
// packet after them is.
TEST_F(GProtocolMemoryTest, BadHeadersAreRefusedBeforeTheirData)
{
    connect();
    std::string good = Data(3, 0x88, "ok" + Zeros(126));
    // The XOR byte is right in all five, so each has to be refused by another check: K 0, K 8, a
    // data K on a control packet (0x21), a field of 0xABA9 - 0x20 = 0xAB89 where 0xAA89 is due,
    // and top bits 01 in 0x48, which are neither control, full nor short data.
    link.give(Header(0, 0x88) + Header(8, 0x88) + Header(5, 0x21) +
              Bytes({0x10, 0x09, 0x89, 0xAB, 0x21, 0x09 ^ 0x89 ^ 0xAB ^ 0x21}) + Header(3, 0x48) +
              good);
    char buffer[2048];
    unsigned int got = 0;
    ASSERT_EQ(protocol.readData(buffer, sizeof buffer, got, 30), nullptr) << link.allLines();
    EXPECT_EQ(std::string(buffer, 2), "ok");
    EXPECT_EQ(got, 128u);
    // The refusals are answered by the next operation.
    EXPECT_EQ(protocol.readData(buffer, sizeof buffer, got, 15), &GTimeOutError);
    // The RJ names packet 1, the last one taken in order, because the good packet was already read
    // when the answer went out.
    EXPECT_EQ(link.output.find(Control(2, 1)), 0u) << "an RJ first";
}

// A refused header is input read: its RJ goes out in the next step, not after an idle wait,
// or a peer that sent one bad packet waits that long before it may send it again.
TEST(VUUCPGProtocolTest, ARefusedHeaderIsAnsweredAtOnce)
{
    // Each header gets a fresh link and protocol, so one NAK per pass is exact and no refusal can
    // be hidden by an earlier one.
    for (const std::string& bad : {Header(8, 0x88), Header(0, 0x88), Header(5, 0x48)}) {
        MemoryLink link;
        ZBRef<VUUCPGProtocol> protocol = ZBRef<VUUCPGProtocol>::adopt(new VUUCPGProtocol(link, false));
        link.give(Control(7, 3) + Control(6, 2) + Control(5, 3));
        ASSERT_EQ(protocol->connect(false), nullptr) << link.allLines();
        unsigned int start = link.now;
        link.give(bad);
        char buffer[256];
        unsigned int got = 0;
        EXPECT_EQ(protocol->readData(buffer, sizeof buffer, got, 15), &GTimeOutError);
        auto naks = link.linesWith("sending NAK block");
        ASSERT_EQ(naks.size(), 1u) << link.allLines();
        // The read itself runs on until its 15 seconds are over, so only the time stamped on the
        // log line tells an answer given at once from one given after a wait.
        EXPECT_EQ(naks[0].time, start) << link.allLines();
    }
}

// Counts that do not cover their own count bytes, or that pass the block, deliver the block
// whole; good counts cut it.
TEST_F(GProtocolMemoryTest, ShortPacketCountsAreCheckedAgainstTheBlock)
{
    connect();
    // The count says how many bytes of the block are not data, count bytes included. Below 0x80 it
    // is one byte (A): 0x7E cuts 126 of 128 and leaves 2. Otherwise it is two (B), low seven bits
    // first: FF 05 is 127 + 5 * 128 = 767, and 80 01 is 128, which leaves an empty but successful
    // read.
    struct Case {
        std::string counts;
        unsigned int delivered;
        const char* line;
    } cases[] = {
        {Bytes({0x81, 0x00}), 128, "1 bytes cannot be B-cut from 128-bytes block"},
        {Bytes({0x00}), 128, "0 bytes cannot be A-cut from 128-bytes block"},
        {Bytes({0xFF, 0x05}), 128, "767 bytes cannot be B-cut from 128-bytes block"},
        {Bytes({0x80, 0x01}), 0, nullptr},
        {Bytes({0x7E}), 2, nullptr},
    };
    int seq = 0;
    for (const Case& c : cases) {
        // Packet numbers run modulo 8 and the first after the INIT exchange is 1, not 0. A number
        // out of turn would be dropped and the read would time out.
        seq = (seq + 1) & 7;
        // The marker sits right behind the count bytes, where the data of a short packet starts,
        // so a cut at the wrong end would show.
        std::string data = c.counts + "pq";
        data += Zeros(128 - data.size());
        link.give(Data(3, 0xC0 | (seq << 3), data));
        char buffer[256];
        unsigned int got = 0;
        ASSERT_EQ(protocol.readData(buffer, sizeof buffer, got, 30), nullptr) << link.allLines();
        EXPECT_EQ(got, c.delivered) << seq;
        if (c.line != nullptr) {
            EXPECT_EQ(link.linesWith(c.line).size(), 1u) << link.allLines();
        }
        if (c.delivered == 2) {
            EXPECT_EQ(std::string(buffer, 2), "pq");
        }
    }
}

// --- Against the independent peer.

struct Drive {
    // Both are borrowed from the running test and must outlive this object.
    VUUCPGProtocol& protocol;
    SocketLink& link;

    std::string read(unsigned int size = 4096, int timeout = 60)
    {
        std::string buffer(size, '\0');
        unsigned int got = 0;
        ZTError error = protocol.readData(buffer.data(), size, got, timeout);
        EXPECT_EQ(error, nullptr) << (error ? error->cString() : "") << link.allLines();
        return buffer.substr(0, got);
    }
    void write(const std::string& text, VUUCPProtocol::pushType push)
    {
        EXPECT_EQ(protocol.writeData(text.data(), unsigned(text.size()), 40, push), nullptr)
            << link.allLines();
    }
    void close() { EXPECT_EQ(protocol.close(60), nullptr) << link.allLines(); }
};

// The keys double as the scenario names handed to the peer script, so both sides play the same
// part. Each function drives this side only; the test body connects before it and checks the peer
// after it.
const std::map<std::string, std::function<void(Drive&)>>& Scenarios()
{
    static const std::map<std::string, std::function<void(Drive&)>> scenarios = {
        {"init",
         [](Drive& d) {
             EXPECT_EQ(d.protocol.getWindow(), 3);
             EXPECT_EQ(d.protocol.getSegmentSize(), 128u);
             d.close();
         }},
        {"hy",
         [](Drive& d) {
             d.write("HY", VUUCPProtocol::pushPadded);
             d.close();
         }},
        {"lost",
         [](Drive& d) {
             d.write("HY", VUUCPProtocol::pushPadded);
             // The read has to outlast the resend at 40 seconds, hence 200 instead of the default
             // 60. The explicit length 3 keeps the NUL in the expected text, which shows that the
             // block came padded.
             EXPECT_EQ(d.read(4096, 200).substr(0, 3), std::string("OK\0", 3));
             auto sent = d.link.linesWith("sending data block 1");
             auto resent = d.link.linesWith("no ack received, resending");
             ASSERT_EQ(sent.size(), 2u) << d.link.allLines();
             ASSERT_EQ(resent.size(), 1u);
             // Ten-second waits: the first one past 30 seconds.
             EXPECT_EQ(resent[0].time - sent[0].time, 40u);
             d.close();
         }},
        {"badsum",
         [](Drive& d) {
             EXPECT_EQ(d.read().substr(0, 6), std::string("first\0", 6));
             EXPECT_EQ(d.link.linesWith("check summ eror").size(), 1u);
             EXPECT_EQ(d.link.linesWith("sending NAK block").size(), 1u);
             d.close();
         }},
        {"outofseq",
         [](Drive& d) {
             EXPECT_EQ(d.read().substr(0, 4), std::string("one\0", 4));
             EXPECT_EQ(d.read().substr(0, 4), std::string("two\0", 4));
             // Block 2 arrives before block 1, and later block 1 arrives a second time. Both are
             // logged and dropped, and the reads above still deliver each text once and in order.
             EXPECT_EQ(d.link.linesWith("read block 2 after 0:  out of seq").size(), 1u)
                 << d.link.allLines();
             EXPECT_EQ(d.link.linesWith("read block 1 after 1:  out of seq").size(), 1u);
             d.close();
         }},
        {"short",
         [](Drive& d) {
             // Compared whole, unlike the padded blocks elsewhere: a short packet must come out at
             // its exact length.
             EXPECT_EQ(d.read(), "abc");
             EXPECT_EQ(d.read(), "0123456789");
             d.write("xyz", VUUCPProtocol::pushShort);
             d.close();
         }},
        {"window",
         [](Drive& d) {
             // Five full packets are more than the window of at most 3, so the last ones can leave
             // only after acknowledgments have come in. Whole blocks leave no rest that would need
             // padding under pushNone.
             d.write(std::string(5 * 128, 'w'), VUUCPProtocol::pushNone);
             EXPECT_EQ(d.protocol.close(200), nullptr) << d.link.allLines();
             EXPECT_TRUE(d.link.linesWith("no ack received").empty()) << d.link.allLines();
         }},
        {"closefirst",
         [](Drive& d) {
             d.write("HY", VUUCPProtocol::pushPadded);
             EXPECT_EQ(d.read().substr(0, 3), std::string("HY\0", 3));
             d.close();
         }},
        {"peerclose",
         [](Drive& d) {
             char buffer[256];
             unsigned int got = 0;
             EXPECT_EQ(d.protocol.readData(buffer, sizeof buffer, got, 60), &GClosedByPeerError);
         }},
        {"timeouts",
         [](Drive& d) {
             d.write("HY", VUUCPProtocol::pushPadded);
             char buffer[256];
             unsigned int got = 0;
             // 1000 seconds leave room for all six resends, so the read ends on the error limit
             // and not on its own timeout.
             EXPECT_EQ(d.protocol.readData(buffer, sizeof buffer, got, 1000), &GTooManyErrorsError);
             EXPECT_EQ(d.link.linesWith("no ack received, resending").size(), 6u)
                 << d.link.allLines();
             // Every later operation fails the same way.
             EXPECT_EQ(d.protocol.close(10), &GTooManyErrorsError);
         }},
    };
    return scenarios;
}

class GProtocolPeerTest : public ::testing::TestWithParam<std::string> {};

TEST_P(GProtocolPeerTest, Scenario)
{
    PeerProcess peer(PELUM_TEST_DIR "/uucp_gpeer.py", GetParam().c_str());
    int fd = peer.takeSocket();
    ASSERT_GE(fd, 0);
    SocketLink link(fd, peer.process());
    ZBRef<VUUCPGProtocol> held = ZBRef<VUUCPGProtocol>::adopt(new VUUCPGProtocol(link, false));
    VUUCPGProtocol& protocol = *held;
    ASSERT_EQ(protocol.connect(false), nullptr) << link.allLines();
    Drive drive{protocol, link};
    // at() throws for a name without a scenario, so a misspelt parameter fails instead of passing
    // with nothing done.
    Scenarios().at(GetParam())(drive);
    // Closed before the wait, so that a peer still reading can see the end of the stream. The
    // scenario passes only if the peer also finishes with status 0.
    link.closeSocket();
    EXPECT_EQ(peer.finish(30), 0) << link.allLines();
}

// A scenario runs only if it is listed here, and each name must be a key of Scenarios() as well.
INSTANTIATE_TEST_SUITE_P(Peer, GProtocolPeerTest,
                         ::testing::Values("init", "hy", "lost", "badsum", "outofseq", "short",
                                           "window", "closefirst", "peerclose",
                                           "timeouts"));

}  // namespace
