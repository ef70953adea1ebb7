// The packet protocols of a UUCP session: VUUCPProtocol, what the session asks of one, and
// VUUCPGProtocol, the "g" protocol on the answering side (6-byte headers, 3-bit sequence
// numbers, a 16-bit block checksum, acknowledgements in every packet, a window, and the INIT
// exchange that settles window and packet size). It has no thread or timer: it moves only
// while one of its operations runs, through the session's VUUCPLink. Owned (one reference) and
// used by the session's thread only; no lock.
// Errors: GConnectionFailedError, GTooManyErrorsError, GClosedByPeerError,
// GNotConnectedError, GTimeOutError, and the link's read and write errors.
#pragma once

// system
#include <cstdint>

// foundation
#include "foundation/ZTError.h"
#include "foundation/ZTLog.h"
#include "foundation/ZTObject.h"

class VUUCPLink;

extern const ZTConstantString GConnectionFailedError;  // "G-protocol connection failed"
extern const ZTConstantString GTooManyErrorsError;     // "G-protocol: too many errors"
extern const ZTConstantString GClosedByPeerError;      // "G-protocol: connection closed by peer"
extern const ZTConstantString GNotConnectedError;      // "G-protocol: not conncted yet"
extern const ZTConstantString GTimeOutError;           // "G-protocol: time-out"

class VUUCPProtocol : public ZTObject {
public:
    // How writeData ends the last, partly filled block: left open for more bytes, sent as a
    // short packet, or padded with zero bytes to a whole packet.
    enum pushType { pushNone = 0, pushShort = 1, pushPadded = 2 };

    explicit VUUCPProtocol(VUUCPLink& link);

    // "g" and "G" give the g protocol (one reference); any other letter none.
    static VUUCPProtocol* createProtocol(VUUCPLink& link, char letter);

    [[nodiscard]] virtual ZTError connect(bool flag) = 0;
    [[nodiscard]] virtual ZTError close(int timeout) = 0;
    [[nodiscard]] virtual ZTError abort() = 0;
    // Delivers one packet's payload into buffer; received: its length.
    [[nodiscard]] virtual ZTError readData(char* buffer, unsigned int size,
                                           unsigned int& received, int timeout) = 0;
    // Puts the bytes into output packets, sent by this and later operations.
    [[nodiscard]] virtual ZTError writeData(const void* bytes, unsigned int length, int timeout,
                                            pushType push) = 0;
    [[nodiscard]] virtual ZTError sendEOF() = 0;

    const ZTString* classID() const override;
    static const ZTConstantString ID;  // "VUUCPProtocol"

protected:
    // A protocol line, at most 199 characters, through the link's log (level 5, "prt: ").
    void log(const char* format, const auto&... values) const
    {
        logArgs(format, ZTLogArgPack(values...));
    }
    void logArgs(const char* format, ZTLogArgs args) const;

    VUUCPLink& link;
};

class VUUCPGProtocol : public VUUCPProtocol {
public:
    VUUCPGProtocol(VUUCPLink& link, bool bigLetter);

    [[nodiscard]] ZTError connect(bool flag) override;
    [[nodiscard]] ZTError close(int timeout) override;
    [[nodiscard]] ZTError abort() override;
    [[nodiscard]] ZTError readData(char* buffer, unsigned int size, unsigned int& received,
                                   int timeout) override;
    [[nodiscard]] ZTError writeData(const void* bytes, unsigned int length, int timeout,
                                    pushType push) override;
    [[nodiscard]] ZTError sendEOF() override;

    // The g protocol's block checksum (n >= 1).
    static uint16_t calculateCheckSumm(const unsigned char* bytes, unsigned int n);

    bool isConnected() const { return connected; }
    // Made for "G" rather than "g"; both behave alike with the sizes negotiated here.
    bool isBigLetter() const { return bigLetter; }
    int getWindow() const { return window; }
    unsigned int getSegmentSize() const { return segmentSize; }

    const ZTString* classID() const override;
    static const ZTConstantString ID;  // "VUUCPGProtocol"
    static constexpr unsigned char DLESym = 0x10;
    static constexpr uint16_t MAGIC = 0xAAAA;
    static constexpr unsigned int maxDataSize = 2048;

    // One output packet: its 6-byte header, then its data, so that both go out in one write;
    // length: the data bytes filled, the whole segment once the block is finished.
    struct gDataBlock {
        unsigned char packet[6 + maxDataSize];
        uint16_t checksum;
        uint32_t length;
    };

private:
    // Control packet kinds (the x bits).
    enum controlKind { kindClose = 1, kindRJ = 2, kindRR = 4, kindINITC = 5, kindINITB = 6,
                       kindINITA = 7 };

    void reset();
    [[nodiscard]] ZTError doProcessing();
    bool doSending();
    bool doReading();
    // refused: set when a header was refused (its RJ is due) on the way.
    bool readHeader(bool initMode, bool* refused = nullptr);
    bool processInputHeader(bool initMode);
    void ACKNAKReceived(bool positive, int y);
    void sendControl(int kind, int value);
    void protocolWrite(unsigned char* packet, unsigned char k, unsigned char control,
                       uint16_t dataChecksum, unsigned int dataLength, int timeout);
    void fillOutBuffer(const unsigned char*& bytes, unsigned int& length, pushType push);
    void prepareOutBlock(pushType push);
    bool outstanding() const { return ((outAck + 1) & 7) != outSend; }
    // Seconds since start by the link's clock.
    unsigned int since(unsigned int start) const;

    bool bigLetter;
    int sizeCode = 3;
    unsigned int segmentSize = 128;
    int window = 3;
    bool connected = false;
    bool peerClosed = false;
    bool closeSent = false;
    bool closeRequested = false;
    bool ackPending = false;
    bool nakPending = false;
    bool nakSent = false;
    unsigned int lastAckTime = 0;
    int32_t totalErrors = 0;
    int32_t consecutiveErrors = 0;
    ZTError storedError = nullptr;
    bool blockExpected = false;
    unsigned int blockLength = 0;
    unsigned char inHeader[6] = {};
    int outAck = 0;
    int outSend = 1;
    int outPut = 1;
    int receivedSeq = 0;
    unsigned char* readerBuffer = nullptr;
    unsigned int readerSize = 0;
    unsigned int readerDelivered = 0;
    bool readerDone = false;
    gDataBlock blocks[8];
};
