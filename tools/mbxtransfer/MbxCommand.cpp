// Command building and sending; see MbxCommand.h.

// system
#include <cstdio>
#include <cstdlib>

// this folder
#include "tools/mbxtransfer/MbxCommand.h"
#include "tools/mbxtransfer/MbxResponse.h"
#include "tools/mbxtransfer/MbxText.h"

// Collects a command as a list of pieces, then sends it piece by piece. The builder methods append
// to the last piece, which stays open; a literal closes it and opens the next, so the last piece
// never has a literal. SendCommand relies on that: each literal waits for a "+" line, and the
// piece without one ends the command.
MbxCommand::MbxCommand(std::string_view tag)
{
    pieces_.emplace_back();
    text(tag);
}

MbxCommand& MbxCommand::text(std::string_view text)
{
    pieces_.back().wire += text;
    pieces_.back().trace += text;
    return *this;
}

MbxCommand& MbxCommand::string(std::string_view value)
{
    if (FitsQuotedString(value))
        return text(QuotedString(value));
    addLiteral(value, false, false);
    return *this;
}

MbxCommand& MbxCommand::secretString(std::string_view value)
{
    // A quoted secret goes into wire alone, so the trace has a gap where it stood.
    if (FitsQuotedString(value)) {
        pieces_.back().wire += QuotedString(value);
        return *this;
    }
    addLiteral(value, true, false);
    return *this;
}

MbxCommand& MbxCommand::message(std::string_view bytes)
{
    addLiteral(bytes, false, true);
    return *this;
}

void MbxCommand::addLiteral(std::string_view bytes, bool secret, bool external)
{
    Piece& piece = pieces_.back();
    // The marker counts bytes: "hello" gives {5}. SendCommand adds the CR LF that must follow it.
    std::string marker = "{" + std::to_string(bytes.size()) + "}";
    piece.wire += marker;
    if (!secret)
        piece.trace += marker;
    piece.hasLiteral = true;
    piece.secret = secret;
    piece.external = external;
    // A message is only viewed, which saves a copy; a value is copied, so its caller may drop it
    // before the send.
    if (external)
        piece.literal = bytes;
    else
        piece.ownedLiteral = bytes;
    // Must come last: growing the vector can leave the piece reference dangling.
    pieces_.emplace_back();
}

std::string MbxCommand::traceText() const
{
    std::string all;
    for (const Piece& piece : pieces_)
        all += piece.trace;
    return all;
}

MbxSendOutcome SendCommand(MbxConnection& connection, const MbxCommand& command,
                           std::string& reply)
{
    for (const MbxCommand::Piece& piece : command.pieces()) {
        // After a closing literal the last piece can be empty; its bare CR LF still ends the
        // command.
        std::string wire = piece.wire + "\r\n";
        SendTextOrExit(connection, wire, piece.trace);
        if (!piece.hasLiteral)
            break;
        // Untagged lines may come before the continuation; anything else is the refusal.
        for (;;) {
            ReadResponseLineOrExit(connection, reply, shortLineLimit);
            if (reply.empty() || reply[0] != '*')
                break;
            SkipTrailingLiterals(connection, reply, shortLineLimit);
        }
        // reply keeps the refusing line for the caller; the literal and the later pieces stay
        // unsent.
        if (reply.empty() || reply[0] != '+')
            return MbxSendOutcome::refused;
        const std::string_view bytes =
            piece.external ? piece.literal : std::string_view(piece.ownedLiteral);
        if (const char* error = SendBytes(connection.socket, bytes.data(), bytes.size())) {
            if (piece.external) {
                reply = error;
                return MbxSendOutcome::messageFailed;
            }
            std::fprintf(stderr, " *** %s: send error: %s for %s\r\n",
                         connection.isSource ? "Source" : "Destination", error,
                         Printable(command.traceText()).c_str());
            std::exit(1);
        }
    }
    return MbxSendOutcome::sent;
}
