// Outgoing TCP connections: VClientStream (connect, write, read text lines through a 200-byte
// buffer, or counted bytes), VStreamProxy (a VClientStream that belongs to a pool and opens, suspends, resumes and
// closes its protocol) and VProxyDispatcher (a pool of idle, logged-in connections per port).
// A connection is used by one thread at a time; the pool's lock "VProxyDispatcher" guards its
// idle list and counter and is never held across a connect, a protocol step or a log call.
// Errors: ResponseLineTooLongError, BackendResponseTooLongError and the socket layer's errors.
#pragma once

// system
#include <atomic>
#include <vector>

// foundation
#include "foundation/ZBLock.h"
#include "foundation/ZBRef.h"
#include "foundation/ZTData.h"
#include "foundation/ZTError.h"
#include "foundation/ZTLog.h"
#include "foundation/ZTObject.h"

extern const ZTConstantString ResponseLineTooLongError;    // "server response line is too long"
extern const ZTConstantString BackendResponseTooLongError; // "backend server response is too long"

class VClientStream : public ZTObject {
public:
    static const ZTConstantString ID;
    static constexpr unsigned int readBufferSize = 200;
    // Largest line the data-buffer form of readTextResponse collects.
    static constexpr unsigned int maxResponseLength = 10485760;

    VClientStream();
    ~VClientStream() override;

    // Drops any open socket and connects to address (host order) and port, waiting at most
    // timeout seconds for the peer.
    [[nodiscard]] ZTError openConnection(unsigned int address, int port, int timeout = 60);
    void closeConnection();
    // Drops the connection with a reset, so that the peer's next write to it fails.
    void resetConnection();
    [[nodiscard]] ZTError writeData(const void* bytes, unsigned int length, int timeout);
    [[nodiscard]] ZTError writeData(const ZBData& data, int timeout);
    // The line readers wait timeout seconds for a line's first byte and as long again from it
    // for the rest of the line.
    // One line without CR and LF, NUL-terminated; a line needs at most size - 1 bytes, else
    // ResponseLineTooLongError (the rest stays unread).
    [[nodiscard]] ZTError readTextResponse(char* buffer, unsigned int size, int timeout);
    // One line without its final CR LF, followed by a NUL that the length counts.
    [[nodiscard]] ZTError readTextResponse(ZBMutableData& line, int timeout);
    // Exactly length bytes: what the line buffer already holds first, then the socket, each
    // socket read with the time-out (binary answers after or between text lines).
    [[nodiscard]] ZTError readCounted(void* bytes, unsigned int length, int timeout);
    // Whether an idle connection has something to read: unread bytes, or the peer's end or
    // error, which a connection kept between requests never should.
    bool hasIdleInput();
    unsigned int getLocalAddress();
    int getLocalPort();
    int getSocket() const { return socket; }
    const ZTString* classID() const override;

protected:
    [[nodiscard]] ZTError fillBuffer(int timeout);

    int socket = -1;
    char readBuffer[readBufferSize];
    unsigned int readFill = 0;
    unsigned int readPosition = 0;
};

class VProxyDispatcher;

class VStreamProxy : public VClientStream {
public:
    static const ZTConstantString ID;

    VStreamProxy(VProxyDispatcher* dispatcher, int number);
    ~VStreamProxy() override;

    // Called once connected: the protocol's greeting and login.
    [[nodiscard]] virtual ZTError openProtocol();
    // Ends the protocol politely before the connection is dropped.
    virtual void closeProtocol();
    // Before going idle into the pool; an error means the connection is not kept.
    [[nodiscard]] virtual ZTError suspendProtocol();
    // When taken from the pool again; an error means the connection is dead.
    [[nodiscard]] virtual ZTError resumeProtocol();

    // Gives the connection (and the caller's reference) back to its pool.
    void free();

    void log(int level, const char* format, const auto&... values) const
    {
        logArgs(level, format, ZTLogArgPack(values...));
    }
    void logArgs(int level, const char* format, ZTLogArgs args) const;

    // Sends data, then reads one response line into data.
    [[nodiscard]] ZTError sendAndReadResponse(ZBMutableData& data, int timeout);

    unsigned int getBackendAddress() const { return backendAddress; }
    int getConnectionNumber() const { return connectionNumber; }
    const ZTString* classID() const override;

protected:
    friend class VProxyDispatcher;

    // For line protocols with QUIT and NOOP: the polite end, and the resume after rested seconds
    // in the pool: dead when the peer closed its end (or sent anything) meanwhile, and probed
    // with NOOP after a rest of more than probeAfter seconds (an answer other than "2…" is dead).
    void quitLine(int timeout);
    [[nodiscard]] ZTError resumeLine(unsigned int rested, unsigned int probeAfter, int timeout, ZTError dead);

    VProxyDispatcher* dispatcher;
    int connectionNumber;
    bool binaryData = false;
    unsigned int backendAddress = 0;
};

class VProxyDispatcher : public ZTObject {
public:
    using Factory = VStreamProxy* (*)(VProxyDispatcher* dispatcher, int number);
    static const ZTConstantString ID;

    VProxyDispatcher(const char* name, Factory factory);
    ~VProxyDispatcher() override;

    // A new port drops every idle connection.
    void setPort(int port);
    int getPort() const { return port; }
    // Negative values are ignored; surplus idle connections are dropped from the end.
    void setMaxToKeep(int max);
    // Seconds a new connection may take to be accepted.
    void setConnectTimeout(int seconds) { connectTimeout = seconds; }
    void setLogLevel(int level) { logLevel = level; }
    int getLogLevel() const { return logLevel; }
    const char* getName() const { return name; }
    int idleCount();

    // A connection with its protocol open, preferring the most recently returned idle one to
    // the same address; the caller owns one reference and gives it back with free().
    VStreamProxy* getStream(unsigned int address, ZTError& error);
    void putStream(VStreamProxy* connection);
    const ZTString* classID() const override;

private:
    void dropIdle(unsigned int keep);
    // Records whether a new connection to the address and port failed; true when that changes
    // what is known of the target (its first failure, or the first success after failures).
    bool noteOutcome(unsigned int address, int port, bool failed);

    ZBLock lock{"VProxyDispatcher"};
    int counter = 0;
    // Settings may change while other threads take and give back connections.
    std::atomic<int> port{0};
    std::atomic<int> maxToKeep{5};
    std::atomic<int> connectTimeout{60};
    std::vector<ZBRef<VStreamProxy>> idle;
    // Targets (address and port) whose last new connection failed, under lock.
    std::vector<unsigned long long> failing;
    Factory factory;
    char* name;
    std::atomic<int> logLevel{2};
};
