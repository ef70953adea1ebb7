// The UUCP g protocol, answering side. Every operation runs processing steps: send at most one
// packet, read at most one, then wait briefly for more input. Bad input never fails an
// operation by itself: it is answered with RJ, and retransmissions count towards the error
// limits that end the protocol.

// system
#include <algorithm>
#include <cstring>

// this folder
#include "transfer/VUUCPGProtocol.h"
#include "transfer/VUUCPLink.h"

// Carries a session's bytes in numbered, checksummed packets with a sliding window. connect
// settles window and packet size; after that readData, writeData and close loop over doProcessing,
// which sends, reads and then waits on the link. Output bytes are copied into a ring of eight
// blocks indexed by 3-bit sequence numbers: outAck is the last block acknowledged, outSend the
// next to transmit and outPut the one being filled, in that circular order. Input goes straight
// into the buffer that readData has registered. A link error is kept in storedError and fails
// later steps until reset clears it.
constinit const ZTConstantString VUUCPProtocol::ID{"VUUCPProtocol"};
constinit const ZTConstantString VUUCPGProtocol::ID{"VUUCPGProtocol"};
constinit const ZTConstantString GConnectionFailedError{"G-protocol connection failed"};
constinit const ZTConstantString GTooManyErrorsError{"G-protocol: too many errors"};
constinit const ZTConstantString GClosedByPeerError{"G-protocol: connection closed by peer"};
constinit const ZTConstantString GNotConnectedError{"G-protocol: not conncted yet"};
constinit const ZTConstantString GTimeOutError{"G-protocol: time-out"};

namespace {

// Timers in seconds, and the error limits.
constexpr unsigned int initWhole = 75;
constexpr int initWrite = 15;
constexpr int initWait = 15;
constexpr int packetWrite = 10;
constexpr int idleWait = 10;
constexpr unsigned int retransmitAfter = 30;
// Retransmissions and valid RJs from the peer raise both counts, and a valid acknowledgement takes
// one off the consecutive count. The session ends at 6 consecutive errors, or when the total
// passes 200.
constexpr int consecutiveLimit = 6;
constexpr int totalLimit = 200;

// Stands in the header's size byte of a control packet, outside the 1 to 7 that data packets use
// there.
constexpr unsigned char controlPacketCode = 9;

}  // namespace

VUUCPProtocol::VUUCPProtocol(VUUCPLink& link) : ZTObject(plainObject), link(link) {}

const ZTString* VUUCPProtocol::classID() const { return &ID; }

VUUCPProtocol* VUUCPProtocol::createProtocol(VUUCPLink& link, char letter)
{
    if (letter == 'g') return new VUUCPGProtocol(link, false);
    if (letter == 'G') return new VUUCPGProtocol(link, true);
    return nullptr;
}

void VUUCPProtocol::logArgs(const char* format, ZTLogArgs args) const
{
    char text[200];
    *ZTFormLogLine(format, args, text, sizeof text - 1) = '\0';
    link.lowLog(text);
}

VUUCPGProtocol::VUUCPGProtocol(VUUCPLink& link, bool bigLetter)
    : VUUCPProtocol(link), bigLetter(bigLetter)
{
    reset();
}

const ZTString* VUUCPGProtocol::classID() const { return &ID; }

// Both ends must get the same 16 bits, so the narrowing casts are part of the algorithm. For the
// single byte 1: a stays 0xFFFF when rotated, the addition wraps it to 0, b becomes 0 + (0 ^ 1) =
// 1, and the fold below gives 1.
uint16_t VUUCPGProtocol::calculateCheckSumm(const unsigned char* bytes, unsigned int n)
{
    uint16_t a = 0xFFFF, b = 0;
    unsigned int k = n;
    for (unsigned int i = 0; i < n; i++) {
        uint16_t r = uint16_t((a << 1) | (a >> 15));
        a = uint16_t(r + bytes[i]);
        b = uint16_t(b + (a ^ k));
        // True when the 16-bit addition wrapped or the byte was 0.
        if (a <= r) a ^= b;
        k--;
    }
    return a;
}

unsigned int VUUCPGProtocol::since(unsigned int start) const
{
    unsigned int now = link.clock();
    // A clock that was set back counts as no time passed; the plain unsigned difference would be
    // huge and trip the time limits at once.
    return now >= start ? now - start : 0;
}

void VUUCPGProtocol::reset()
{
    storedError = nullptr;
    readerBuffer = nullptr;
    readerSize = readerDelivered = 0;
    readerDone = false;
    outAck = 0;
    outSend = outPut = 1;
    receivedSeq = 0;
    // Window 3 and size code 3 (128 bytes) are our upper limits: connect can lower them but not
    // raise them.
    window = 3;
    sizeCode = 3;
    segmentSize = 16u << sizeCode;
    totalErrors = consecutiveErrors = 0;
    blockExpected = false;
    blockLength = 0;
    connected = peerClosed = closeSent = closeRequested = false;
    ackPending = nakPending = nakSent = false;
    lastAckTime = link.clock();
    for (gDataBlock& block : blocks) block.length = 0;
}

// --- Operations.

ZTError VUUCPGProtocol::connect(bool)
{
    if (connected) return nullptr;
    reset();
    static constexpr int stages[] = {kindINITA, kindINITB, kindINITC};
    int sendStage = 0, receiveStage = 0;
    unsigned int start = link.clock();
    for (;;) {
        while (receiveStage < 3) {
            if (!readHeader(true)) {
                // The overall limit is tested when no complete header is waiting, so input that
                // has already arrived is still used.
                if (since(start) > initWhole) {
                    log("cannot read INIT packets in time");
                    return &GConnectionFailedError;
                }
                break;
            }
            int kind = (inHeader[4] >> 3) & 7;
            // The three INIT packets must come in order and once each: a data packet or a repeated
            // INITA fails the connection.
            if ((inHeader[4] & 0xC0) != 0 || kind != stages[receiveStage]) {
                log("incorrect INIT Packet seq: excepted=%d, got=%d", stages[receiveStage] * 8,
                    kind * 8);
                return &GConnectionFailedError;
            }
            int y = inHeader[4] & 7;
            if (receiveStage == 1) {
                // The peer sends its size code less one. With y = 1 the code becomes min(3, 2) = 2
                // and packets carry 16 << 2 = 64 bytes; y = 5 leaves our 3.
                sizeCode = std::min(sizeCode, y + 1);
                segmentSize = 16u << sizeCode;
            } else {
                // Windows are 1 to 7: with 0 nothing could ever be sent, so it counts as 1.
                window = std::max(1, std::min(window, y));
            }
            receiveStage++;
        }
        if (sendStage == 3 && receiveStage == 3) {
            log("Inited: %d/%d", window, segmentSize);
            lastAckTime = link.clock();
            connected = true;
            return nullptr;
        }
        // Each INIT packet goes out once the peer's one before it has come.
        if (sendStage < 3 && sendStage <= receiveStage) {
            // INITA and INITC carry the window, INITB the size code less one, the same form that
            // is read above. Values already lowered by the peer's packets go out lowered.
            int value = stages[sendStage] == kindINITB ? sizeCode - 1 : window;
            unsigned char packet[6];
            protocolWrite(packet, controlPacketCode,
                          (unsigned char)((stages[sendStage] << 3) | (value & 7)), 0, 0,
                          initWrite);
            if (storedError != nullptr) return storedError;
            sendStage++;
            continue;
        }
        if (ZTError error = link.readLowLevel(initWait)) {
            storedError = error;
            return error;
        }
    }
}

// The buffer must hold a whole packet as the peer sends it, padding included, and not just the
// payload expected. Its contents may change even when the call fails, since a block is read into
// it before its checksum is tested. The time limit is looked at between steps, so a call can
// overrun it by an idle wait.
ZTError VUUCPGProtocol::readData(char* buffer, unsigned int size, unsigned int& received,
                                 int timeout)
{
    received = 0;
    if (!connected) return &GNotConnectedError;
    readerBuffer = reinterpret_cast<unsigned char*>(buffer);
    readerSize = size;
    readerDelivered = 0;
    readerDone = false;
    unsigned int start = link.clock();
    for (;;) {
        ZTError error = doProcessing();
        // A packet delivered in this step wins over an error from the same step; a link error
        // stays in storedError for the next call.
        if (readerDone) {
            received = readerDelivered;
            error = nullptr;
        } else if (error == nullptr && since(start) > unsigned(timeout)) {
            error = &GTimeOutError;
        } else if (error == nullptr) {
            continue;
        }
        // The buffer belongs to the caller: unregistering it keeps later operations from writing
        // into it.
        readerBuffer = nullptr;
        readerDone = false;
        return error;
    }
}

// Success means that the bytes are copied into blocks, not that the peer has them; later
// operations send the rest. Each step may take in acknowledgements that free blocks for the next
// fill. After a time-out some of the bytes may already be queued.
ZTError VUUCPGProtocol::writeData(const void* bytes, unsigned int length, int timeout,
                                  pushType push)
{
    if (!connected) return &GNotConnectedError;
    auto* next = static_cast<const unsigned char*>(bytes);
    unsigned int start = link.clock();
    while (length > 0) {
        ZT_TRY(doProcessing());
        if (since(start) > unsigned(timeout)) return &GTimeOutError;
        fillOutBuffer(next, length, push);
    }
    return nullptr;
}

// Full blocks still queued go out before our CLOSE, which doSending holds back until they are
// acknowledged. Success needs both CLOSE packets, and must be seen right after the step that
// completes the pair.
ZTError VUUCPGProtocol::close(int timeout)
{
    if (!connected) return &GNotConnectedError;
    closeRequested = true;
    unsigned int start = link.clock();
    for (;;) {
        ZT_TRY(doProcessing());
        if (closeSent && peerClosed) return nullptr;
        if (since(start) > unsigned(timeout)) return &GTimeOutError;
    }
}

// Sends nothing and changes no state; it only reports failure on a live connection.
ZTError VUUCPGProtocol::abort() { return connected ? &GConnectionFailedError : nullptr; }

ZTError VUUCPGProtocol::sendEOF()
{
    return connected ? &GConnectionFailedError : &GNotConnectedError;
}

// --- The engine.

ZTError VUUCPGProtocol::doProcessing()
{
    if (storedError != nullptr) return storedError;
    if (consecutiveErrors >= consecutiveLimit || totalErrors > totalLimit)
        return &GTooManyErrorsError;
    // A peer that hangs up first still gets our CLOSE when nothing of ours is left unanswered.
    if (peerClosed && (!closeRequested || outstanding())) return &GClosedByPeerError;
    bool sent = doSending();
    bool consumed = doReading();
    if (storedError != nullptr) return storedError;
    // Both CLOSE packets have passed: the peer may hang up now, and that is no failure.
    if (closeSent && peerClosed) return nullptr;
    // A step that moved something polls without waiting, as more may be ready; an idle one waits
    // up to idleWait for input.
    if (ZTError error = link.readLowLevel(sent || consumed ? 0 : idleWait)) {
        storedError = error;
        return error;
    }
    return nullptr;
}

// Sends at most one packet, in the order RJ, data, RR, CLOSE. Data goes before RR because a data
// header carries the acknowledgement too.
bool VUUCPGProtocol::doSending()
{
    if (storedError != nullptr || closeSent) return false;
    if (outstanding()) {
        if (peerClosed) return false;
        if (since(lastAckTime) > retransmitAfter) {
            log("no ack received, resending: outPut=%d,outAck=%d,outSend=%d", outPut, outAck,
                outSend);
            totalErrors++;
            consecutiveErrors++;
            lastAckTime = link.clock();
            // Go back to the oldest unacknowledged block: all blocks after it are sent again as
            // well, from the copies kept in the ring.
            outSend = (outAck + 1) & 7;
        }
    }
    // nakSent stays set until a data packet or RR goes out, so a run of bad input is answered with
    // one RJ rather than one per header.
    if (nakPending && !nakSent) {
        log("sending NAK block");
        nakSent = true;
        sendControl(kindRJ, receivedSeq);
        return true;
    }
    if (nakPending) nakPending = false;
    // The block to be sent counts towards the window. With outAck 6 and window 3, blocks 7, 0 and
    // 1 may go, as (1 - 6) & 7 = 3; block 2 gives 4 and has to wait.
    if (outPut != outSend && ((outSend - outAck) & 7) <= window) {
        log("sending data block %d", outSend);
        // The retransmission timer runs from the first packet that waits for its
        // acknowledgement, not from the last acknowledgement of an idle link.
        if (!outstanding()) lastAckTime = link.clock();
        gDataBlock& block = blocks[outSend];
        // The acknowledgement bits are filled in afresh for every transmission, so a resent block
        // reports what has been received by now. The stored checksum covers the data alone and
        // stays valid.
        protocolWrite(block.packet, block.packet[1],
                      (unsigned char)((block.packet[4] & 0xF8) | receivedSeq), block.checksum,
                      block.length, packetWrite);
        outSend = (outSend + 1) & 7;
        nakSent = ackPending = false;
        return true;
    }
    if (ackPending) {
        log("sending ACK block");
        sendControl(kindRR, receivedSeq);
        nakSent = ackPending = false;
        return true;
    }
    if (closeRequested && (!outstanding() || peerClosed)) {
        log("sending CLOSE block");
        sendControl(kindClose, receivedSeq);
        nakSent = nakPending = ackPending = closeRequested = false;
        closeSent = true;
        return true;
    }
    return false;
}

void VUUCPGProtocol::sendControl(int kind, int value)
{
    unsigned char packet[6];
    protocolWrite(packet, controlPacketCode, (unsigned char)((kind << 3) | (value & 7)), 0, 0,
                  packetWrite);
}

// packet must have dataLength data bytes right behind its 6-byte header, as both leave in one
// write. A failure is not returned but left in storedError, where the first error is kept.
void VUUCPGProtocol::protocolWrite(unsigned char* packet, unsigned char k, unsigned char control,
                                   uint16_t dataChecksum, unsigned int dataLength, int timeout)
{
    // For an RR of block 3, control is (4 << 3) | 3 = 0x23 and the sum 0xAAAA - 0x23 = 0xAA87,
    // sent low byte first. The packet is 10 09 87 AA 23 07, the last byte being the XOR of the
    // four before it.
    uint16_t sum = uint16_t(MAGIC - (dataChecksum ^ control));
    packet[0] = DLESym;
    packet[1] = k;
    packet[2] = (unsigned char)(sum & 0xFF);
    packet[3] = (unsigned char)(sum >> 8);
    packet[4] = control;
    packet[5] = (unsigned char)(packet[1] ^ packet[2] ^ packet[3] ^ packet[4]);
    log("out: %P, lData=%d", 6u, packet, dataLength);
    if (ZTError error = link.writeLowLevel(packet, 6 + dataLength, timeout)) {
        if (storedError == nullptr) storedError = error;
    }
}

// blockExpected carries over between steps: once a data header is taken, the following steps go
// straight to its block until that has been read. Returns whether input was used, which decides if
// the step may wait.
bool VUUCPGProtocol::doReading()
{
    bool consumed = false;
    if (!blockExpected) {
        // A refused header was input too: its RJ goes out without an idle wait first.
        bool refused = false;
        if (!readHeader(false, &refused)) return refused;
        consumed = true;
        if (!blockExpected) return true;
    }
    if (readerBuffer == nullptr || readerDone) {
        log("reading block (%d bytes) in non-reading state", blockLength);
        // blockExpected stays set and the block is not read, so the next readData can still take
        // it.
        nakPending = true;
        return consumed;
    }
    if (readerSize < blockLength) {
        log("cannot read block: %d bytes won't fit the %d bytes-buffer", blockLength,
            readerSize);
        nakPending = true;
        return consumed;
    }
    if (!link.readBlock(readerBuffer, blockLength, 0)) return consumed;
    blockExpected = false;
    unsigned char control = inHeader[4];
    uint16_t headerSum = uint16_t(inHeader[2] | (inHeader[3] << 8));
    uint16_t dataSum = calculateCheckSumm(readerBuffer, blockLength);
    if (uint16_t(MAGIC - (dataSum ^ control)) != headerSum) {
        log("check summ eror");
        ackPending = false;
        nakPending = true;
        return true;
    }
    // The acknowledgement in the header counts even if the block itself turns out to be a repeat
    // or out of sequence.
    ACKNAKReceived(true, control & 7);
    int x = (control >> 3) & 7;
    // After block 2 only 3 is taken. With window 3, block 1 is a repeat, (2 - 1) & 7 = 1, and is
    // acknowledged again; block 5 gives 5 and is dropped without an answer.
    if (x != ((receivedSeq + 1) & 7)) {
        log("read block %d after %d:  out of seq", x, receivedSeq);
        // A copy of a packet we already took means our RR was lost: say it again, or the
        // sender keeps resending into the same silence until it gives up.
        if (((receivedSeq - x) & 7) < window) ackPending = true;
        return true;
    }
    receivedSeq = x;
    ackPending = true;
    unsigned int delivered = blockLength;
    // A short packet starts with the number of bytes to cut off. In a 128-byte block a first byte
    // of 123 leaves 5 bytes. In a 512-byte block the bytes 0xAC 0x02 mean 44 + 2 * 128 = 300 and
    // leave 212.
    if ((control & 0xC0) == 0xC0) {
        // The count covers the count bytes themselves: one that does not is no count.
        unsigned int n = readerBuffer[0], countBytes = 1;
        if ((n & 0x80) != 0) {
            n = (n & 0x7F) + 128u * readerBuffer[1];
            countBytes = 2;
        }
        if (n < countBytes || n > blockLength) {
            if (countBytes == 1) log("%d bytes cannot be A-cut from %d-bytes block", n, blockLength);
            else log("%d bytes cannot be B-cut from %d-bytes block", n, blockLength);
        } else {
            delivered = blockLength - n;
            std::memmove(readerBuffer, readerBuffer + countBytes, delivered);
        }
    }
    readerDelivered = delivered;
    readerDone = true;
    return true;
}

bool VUUCPGProtocol::readHeader(bool initMode, bool* refused)
{
    for (;;) {
        if (!link.readBlock(inHeader, 6, DLESym)) return false;
        if (inHeader[5] != (inHeader[1] ^ inHeader[2] ^ inHeader[3] ^ inHeader[4])) {
            log("XOR error: %P", 6u, inHeader);
            // The DLE may have been a data byte. Giving back five of the six bytes lets the search
            // go on one byte further, so a real header that begins inside this one is still found.
            link.rollBackReading(5);
            continue;
        }
        if (!processInputHeader(initMode)) {
            ackPending = false;
            // After our CLOSE nothing more is sent, so no RJ is noted.
            if (!closeSent) nakPending = true;
            if (refused != nullptr) *refused = true;
            link.rollBackReading(5);
            continue;
        }
        return true;
    }
}

bool VUUCPGProtocol::processInputHeader(bool initMode)
{
    unsigned char control = inHeader[4];
    int type = control >> 6;
    if (type == 2 || type == 3) {
        // connect tests the packet type itself and fails on data.
        if (initMode) return true;
        int k = inHeader[1];
        // Codes 1 to 7 give blocks of 32 to 2048 bytes. The header's checksum cannot be tested
        // before the data is there, so doReading does that.
        if (k < 1 || k > 7) return false;
        blockExpected = true;
        blockLength = 16u << k;
        return true;
    }
    if (type != 0) return false;
    uint16_t sum = uint16_t(inHeader[2] | (inHeader[3] << 8));
    if (inHeader[1] != controlPacketCode || sum != uint16_t(MAGIC - control)) return false;
    if (initMode) return true;
    int x = (control >> 3) & 7, y = control & 7;
    if (x == kindClose) {
        peerClosed = true;
    } else if (x == kindRJ) {
        ACKNAKReceived(false, y);
    } else if (x == kindRR) {
        ACKNAKReceived(true, y);
    } else {
        log("unknown Control Packet: x=%d", x * 8);
        // Any other kind, a late INIT packet included, is treated as the peer's CLOSE.
        peerClosed = true;
    }
    return true;
}

// y is the last block the peer took. It must lie from outAck up to the block before outSend,
// around the ring: with outAck 6 and outSend 1 that is 6, 7 or 0. Anything else is logged and
// changes nothing.
void VUUCPGProtocol::ACKNAKReceived(bool positive, int y)
{
    bool valid = outAck <= outSend ? outAck <= y && y < outSend : y >= outAck || y < outSend;
    if (!valid) {
        log("Back ack/nak seq %d. Window %d-%d", y, outAck, outSend);
        return;
    }
    lastAckTime = link.clock();
    if (positive) {
        if (consecutiveErrors > 0) consecutiveErrors--;
        outAck = y;
    } else {
        totalErrors++;
        consecutiveErrors++;
        // Sending resumes behind the block the peer named: after blocks 1 to 3, RJ 1 makes block 2
        // the next. outAck does not move.
        outSend = (y + 1) & 7;
    }
}

void VUUCPGProtocol::fillOutBuffer(const unsigned char*& bytes, unsigned int& length,
                                   pushType push)
{
    // outPut reaching outAck means the ring is full: with outAck 0, blocks 1 to 7 hold data that
    // may have to be resent. bytes and length are advanced for the caller, who comes back with the
    // rest.
    while (length > 0 && outPut != outAck) {
        gDataBlock& block = blocks[outPut];
        unsigned int n = std::min(segmentSize - block.length, length);
        std::memcpy(block.packet + 6 + block.length, bytes, n);
        block.length += n;
        bytes += n;
        length -= n;
        // A block ends below full size only when length has run out, so push affects just the last
        // one. With pushNone that block stays open and the next write appends to it.
        if (block.length == segmentSize || push != pushNone) {
            prepareOutBlock(push);
            outPut = (outPut + 1) & 7;
            blocks[outPut].length = 0;
        }
    }
}

void VUUCPGProtocol::prepareOutBlock(pushType push)
{
    gDataBlock& block = blocks[outPut];
    unsigned char* data = block.packet + 6;
    unsigned int s = segmentSize, d = block.length;
    block.packet[1] = (unsigned char)sizeCode;
    unsigned char control = (unsigned char)(outPut << 3);
    if (push == pushPadded) {
        std::memset(data + d, 0, s - d);
        d = s;
    }
    // A full block needs no count. Otherwise the data moves up to make room for the count of
    // unused bytes, which includes the count itself: 5 bytes in a 128-byte block give a count of
    // 123.
    if (d == s) {
        control |= 0x80;
    } else {
        control |= 0xC0;
        unsigned int gap = s - d;
        if (gap < 128) {
            std::memmove(data + 1, data, d);
            data[0] = (unsigned char)gap;
            d += 1;
        } else {
            std::memmove(data + 2, data, d);
            data[0] = (unsigned char)((gap & 0x7F) | 0x80);
            data[1] = (unsigned char)(gap / 128);
            d += 2;
        }
        std::memset(data + d, 0, s - d);
    }
    block.packet[4] = control;
    block.length = s;
    // Runs last, since the sum covers the count and the padding, as the receiver computes it over
    // the whole segment.
    block.checksum = calculateCheckSumm(data, s);
}
