// VUUCPChannel: one connection to the UUCP listener: the login prompts (three rounds), the
// Shere exchange in which both sides name themselves and the peer picks g or G, the protocol
// start and an optional hang-up ("H" answered with "HY"). Nothing is transferred: any other
// message after the start ends the session, and nothing the peer sends becomes a path, a
// program argument or a file. It keeps its worker for the whole connection (no awaitCommand).
// The node it logged in as stays retained and busy until clean-up. Errors: UnknownNameError.
#pragma once

// foundation
#include "foundation/ZBRef.h"

// kernel
#include "kernel/VStream.h"

// this folder
#include "transfer/VUUCP.h"
#include "transfer/VUUCPGProtocol.h"
#include "transfer/VUUCPLink.h"

class VUUCPChannel : public VStream {
public:
    VUUCPChannel();

    static VStream* generator();
    void processInput() override;
    void cleanup() override;
    const ZTString* classID() const override;

    // A NUL-ended command message through the protocol (padded to whole packets); false when
    // it could not be handed over (logged).
    bool sendMessage(const char* text, unsigned int length);
    // The next command message, up to its NUL, into the message buffer; false on failure.
    bool readMessage();

    // The S message names the node: "S", the name, then its end or a blank and options.
    static bool ShereNameMatches(const char* message, unsigned int length, const char* name);
    // The letter of a U message: -1 when it is none, 0 when it names no protocol offered.
    static int UMessageLetter(const char* message, unsigned int length);

    static const ZTConstantString ID;                // "VUUCPChannel"
    static const ZTConstantString UnknownNameError;  // "unknown uucp name"
    static constexpr int loginRounds = 3;
    static constexpr unsigned int messageCapacity = 4096;
    // Both failed logins (unknown name, wrong password) wait this long before the next prompt.
    static constexpr int failedLoginDelay = 2000;

private:
    // The connection as the protocol sees it: this session's socket, log and clock.
    class Link : public VUUCPLink {
    public:
        explicit Link(VUUCPChannel& session) : session(session) {}

    protected:
        [[nodiscard]] ZTError linkRead(char* buffer, unsigned int size, int timeout,
                                       unsigned int& count) override;
        bool linkWrite(const void* bytes, unsigned int n, int timeout) override;
        void linkLogArgs(int level, const char* format, ZTLogArgs args) const override;

    private:
        VUUCPChannel& session;
    };

    bool incomingLogin();
    bool incomingShere();
    bool readLoginResponse(char* line, unsigned int size, bool isPassword);
    bool readShereResponse();
    void logLine(int level, const char* format, ZTLogArgs args) const;

    Link link{*this};
    ZBRef<VUUCPHost> node;
    ZBRef<VUUCPProtocol> protocol;
    char protocolLetter = 0;
    char message[messageCapacity] = {};
    unsigned int messageLength = 0;
};
