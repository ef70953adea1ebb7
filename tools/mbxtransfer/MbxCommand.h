// One IMAP command as the transfer tool sends it. Values from the command line or from the
// source server never go in raw: string() writes a quoted string when the value allows one
// and a literal otherwise, so no value can end the command early or start another. A
// command with literals is sent in pieces, each waiting for the server's "+" continuation.
// Secrets (passwords) are left out of the trace and of error messages.
#pragma once

// system
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// this folder
#include "tools/mbxtransfer/MbxConnection.h"

class MbxCommand {
public:
    // One piece of the command: text, then either a literal or the end of the command.
    struct Piece {
        std::string wire;
        std::string trace;
        bool hasLiteral = false;
        bool secret = false;
        bool external = false;       // the literal bytes live with the caller (a message)
        std::string ownedLiteral;    // the literal bytes of a value
        std::string_view literal;    // the literal bytes of a message
    };

    explicit MbxCommand(std::string_view tag);

    // Protocol text written by the tool itself.
    MbxCommand& text(std::string_view text);
    // A value as an IMAP string (quoted or literal).
    MbxCommand& string(std::string_view value);
    // The same, kept out of the trace.
    MbxCommand& secretString(std::string_view value);
    // Message bytes as a literal; bytes must outlive the send. Not traced.
    MbxCommand& message(std::string_view bytes);

    // The pieces, the last one closed (no literal after it).
    const std::vector<Piece>& pieces() const { return pieces_; }
    // What the trace shows of the whole command, secrets and literal bytes left out.
    std::string traceText() const;

private:
    void addLiteral(std::string_view bytes, bool secret, bool external);

    std::vector<Piece> pieces_;
};

enum class MbxSendOutcome {
    sent,           // every piece went out; the caller reads the tagged reply
    refused,        // the server answered a literal with something other than "+": reply
    messageFailed,  // sending the message bytes failed: reply holds the error text
};

// Sends the command. Socket failures on command text end the program (SendTextOrExit).
MbxSendOutcome SendCommand(MbxConnection& connection, const MbxCommand& command,
                           std::string& reply);
