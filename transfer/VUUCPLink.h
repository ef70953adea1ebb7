// VUUCPLink: the byte level of one UUCP connection, as the login prompts, the Shere messages and
// the packet protocol read and write it: one input buffer filled from the connection and read
// by blocks (optionally from a sync byte on), writes with time-outs, the session's log and the
// clock the protocol's timers run on. The session puts its socket behind it; tests and fuzz
// targets put a fake connection and clock. Used by one thread at a time; no lock.
// Errors: LowLevelWriteError ("Low-Level write error"), StreamBufferOverflowError, the reads'.
#pragma once

// foundation
#include "foundation/ZTError.h"
#include "foundation/ZTLog.h"

extern const ZTConstantString LowLevelWriteError;  // "Low-Level write error"

class VUUCPLink {
public:
    VUUCPLink() = default;
    VUUCPLink(const VUUCPLink&) = delete;
    VUUCPLink& operator=(const VUUCPLink&) = delete;
    virtual ~VUUCPLink() = default;

    // Reads what arrives within timeout seconds (0: only what is there) behind the unread
    // input; a time-out is no error. A full buffer of unread input is StreamBufferOverflowError.
    [[nodiscard]] ZTError readLowLevel(int timeout);
    // Copies n unread bytes to buffer (true), traced in hexadecimal. With a sync byte (not 0)
    // the bytes before its first occurrence are dropped first (all of them when there is none).
    // Too few bytes: false, and with a sync byte what is left moves to the buffer's start.
    bool readBlock(unsigned char* buffer, unsigned int n, unsigned char sync);
    // Moves the read position back by n bytes, to the buffer's start at most.
    void rollBackReading(unsigned int n);
    [[nodiscard]] ZTError writeLowLevel(const void* bytes, unsigned int n, int timeout);
    // Forgets all input (a new connection).
    void resetInput() { fillLength = position = 0; }
    // A protocol line, logged at level 5 with the prefix "prt: ".
    void lowLog(const char* text);

    // The prompt readers. A line: its bytes up to a CR (also an empty line) or an LF after
    // other bytes (an LF at the start is skipped), in at most size - 1 bytes and NUL-ended; a
    // Shere message: the bytes after the next DLE up to a NUL, bytes before the DLE dropped,
    // in at most size - 1 bytes. Each must be whole within timeout seconds; null, the read
    // error, ZTSocketReadingTimeoutError, or StreamBufferOverflowError for one too long.
    [[nodiscard]] ZTError readLine(char* line, unsigned int size, unsigned int& length,
                                   int timeout);
    [[nodiscard]] ZTError readShereMessage(char* message, unsigned int size,
                                           unsigned int& length, int timeout);

    // GMT seconds; the protocol's time-outs and retransmission timer count by it.
    virtual unsigned int clock() const;

    void linkLog(int level, const char* format, const auto&... values) const
    {
        linkLogArgs(level, format, ZTLogArgPack(values...));
    }

    // Room for a window of the largest packets and the control packets between them.
    static constexpr unsigned int inputCapacity = 20480;

protected:
    // The connection: read once, waiting up to timeout seconds (ZTSocketReadingTimeoutError
    // when nothing came); write all bytes (false on failure, logged by the connection).
    [[nodiscard]] virtual ZTError linkRead(char* buffer, unsigned int size, int timeout,
                                           unsigned int& count) = 0;
    virtual bool linkWrite(const void* bytes, unsigned int n, int timeout) = 0;
    virtual void linkLogArgs(int level, const char* format, ZTLogArgs args) const = 0;

private:
    // The next unread byte, reading until the deadline (clock seconds) when none is buffered.
    [[nodiscard]] ZTError nextByte(unsigned int deadline, unsigned char& byte);
    [[nodiscard]] ZTError fill(int timeout);

    unsigned char input[inputCapacity];
    unsigned int fillLength = 0;
    unsigned int position = 0;
};
