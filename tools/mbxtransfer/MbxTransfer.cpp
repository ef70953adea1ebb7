// The run of one transfer: connections, logins, delimiters, the source list and the logout.
// Mailbox copying is in MbxCopy.cpp, subscriptions in MbxSubscriptions.cpp.

// system
#include <cstdio>
#include <string>
#include <string_view>

// this folder
#include "tools/mbxtransfer/MbxCommand.h"
#include "tools/mbxtransfer/MbxResponse.h"
#include "tools/mbxtransfer/MbxText.h"
#include "tools/mbxtransfer/MbxTransfer.h"

MbxTransferState gTransfer;

namespace {

constexpr size_t delimiterLimit = 10;

const char* sideName(const MbxConnection& connection)
{
    return connection.isSource ? "Source IMAP" : "Destination IMAP";
}

void reportServer(const MbxConnection& connection, const MbxServer& server, const char* what,
                  const std::string& reason)
{
    uint32_t a = server.address;
    std::fprintf(stderr, " *** %s: %s %u.%u.%u.%u port %u: %s\n", sideName(connection), what,
                 a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF, unsigned(server.port),
                 reason.c_str());
}

// True when line is the greeting word followed by a blank or the line's end.
bool greetsWith(std::string_view line, std::string_view word)
{
    return BeginsWithNoCase(line, word)
        && (line.size() == word.size() || line[word.size()] == ' ');
}

// An IMAP server greets with OK, or with PREAUTH when the session is logged in already (no
// LOGIN then: it is no command of that state). Anything else (a busy server's BYE, or the SMTP
// or POP port typed by mistake) is told at once, and no password goes to it.
bool connectTo(MbxConnection& connection, const MbxServer& server, bool& preauthenticated)
{
    if (const char* error = ConnectToServer(connection, server.address, server.port)) {
        reportServer(connection, server, "failed to connect to", error);
        return false;
    }
    std::string& line = gTransfer.line;
    if (const char* error = ReadResponseLine(connection, line, lineLimit)) {
        reportServer(connection, server, "no IMAP greeting from", error);
        return false;
    }
    preauthenticated = greetsWith(line, "* PREAUTH");
    if (!preauthenticated && !greetsWith(line, "* OK")) {
        reportServer(connection, server, "no IMAP greeting from", Printable(line));
        return false;
    }
    return true;
}

bool logIn(MbxConnection& connection, const char* tag, const MbxServer& server)
{
    MbxCommand command(tag);
    command.text(" LOGIN ").string(server.user).text(" ").secretString(server.password);
    std::string& line = gTransfer.line;
    if (SendCommand(connection, command, line) == MbxSendOutcome::sent)
        ReadTaggedReply(connection, tag, line, lineLimit);
    if (BeginsWithNoCase(line, std::string(tag) + " OK"))
        return true;
    std::fprintf(stderr, " *** %s: %s\n", sideName(connection), Printable(line).c_str());
    return false;
}

// Reads a delimiter (or NIL) at pos; keeps it in delimiter unless it is NIL or unreadable.
void readDelimiter(MbxConnection& connection, size_t& pos, std::string& delimiter)
{
    std::string& line = gTransfer.line;
    size_t probe = pos;
    if (MatchKeyword(line, probe, "NIL")) {
        pos = probe;
        return;
    }
    std::string value;
    if (ReadIMAPString(connection, line, pos, value, nameLiteralLimit, false)
        == MbxStringRead::ok)
        delimiter = value.substr(0, delimiterLimit);
}

// False when the destination refused the LIST or answered it without a LIST response: without
// its delimiter every name would lose its hierarchy there, as if it had none (NIL).
bool learnDestinationDelimiter()
{
    MbxConnection& destination = gTransfer.destination;
    std::string& line = gTransfer.line;
    SendTextOrExit(destination, "b0 LIST \"\" \"\"\r\n", "b0 LIST \"\" \"\"");
    bool listed = false;
    for (;;) {
        ReadResponseLineOrExit(destination, line, lineLimit);
        if (EndsCommand(destination, line, "b0"))
            break;
        size_t pos = 0;
        if (MatchKeyword(line, pos, "*") && MatchKeyword(line, pos, "LIST")
            && pos < line.size() && line[pos] == '(') {
            SkipParenthesised(line, pos);
            readDelimiter(destination, pos, gTransfer.destinationDelimiter);
            listed = true;
        }
        SkipTrailingLiterals(destination, line, lineLimit);
    }
    if (!BeginsWithNoCase(line, "b0 OK")) {
        std::fprintf(stderr, " *** Destination IMAP: %s\n", Printable(line).c_str());
        return false;
    }
    if (!listed)
        std::fprintf(stderr, " *** Destination IMAP: LIST named no hierarchy delimiter: %s\n",
                     Printable(line).c_str());
    return listed;
}

// One "* LIST" line of the source: the flags, the delimiter and the name.
void takeListedMailbox()
{
    MbxConnection& source = gTransfer.source;
    std::string& line = gTransfer.line;
    size_t pos = 1;
    if (!MatchKeyword(line, pos, "LIST"))
        return;
    if (ReportCutLine(source, line)) { // the name read would be some other mailbox's
        ++gTransfer.mailboxesFailed;
        return;
    }
    const bool selectable = !ReadNoSelectFlag(line, pos);
    readDelimiter(source, pos, gTransfer.sourceDelimiter);
    SkipBlanks(line, pos);
    std::string name;
    if (ReadIMAPString(source, line, pos, name, nameLiteralLimit, true) != MbxStringRead::ok
        || ReportNameWithNul(name)) {
        ++gTransfer.mailboxesFailed;
        return;
    }
    if (selectable && !name.empty())
        gTransfer.mailboxes.push_back(std::move(name));
}

// False when the source refused the LIST: nothing can be copied then, and the run says so.
bool listSourceMailboxes()
{
    MbxConnection& source = gTransfer.source;
    std::string& line = gTransfer.line;
    MbxCommand command("a0");
    command.text(" LIST \"\" ");
    AddListPattern(command);
    if (SendCommand(source, command, line) == MbxSendOutcome::sent) {
        for (;;) {
            ReadResponseLineOrExit(source, line, lineLimit);
            if (EndsCommand(source, line, "a0"))
                break;
            if (!line.empty() && line[0] == '*')
                takeListedMailbox();
            SkipTrailingLiterals(source, line, lineLimit);
        }
    }
    if (!BeginsWithNoCase(line, "a0 OK")) {
        std::fprintf(stderr, " *** Source IMAP: %s\n", Printable(line).c_str());
        gTransfer.mailboxes.clear();
        return false;
    }
    if (TraceOn())
        for (const std::string& name : gTransfer.mailboxes)
            std::printf(" box(%s)\n", Printable(name).c_str());
    return true;
}

// LOGOUT, reading until the tagged reply or a read failure; failures here end nothing.
void logOut(MbxConnection& connection, const char* tag)
{
    std::string command = std::string(tag) + " LOGOUT";
    if (TraceOn())
        std::printf("%s>: %s\r\n", connection.isSource ? "src" : "dst", command.c_str());
    command += "\r\n";
    if (SendBytes(connection.socket, command.data(), command.size()))
        return;
    std::string line;
    for (int lines = 0; lines < 1000; ++lines)
        if (ReadResponseLine(connection, line, lineLimit) || IsTaggedReply(line, tag))
            return;
}

bool runTransfer()
{
    const MbxOptions& options = gTransfer.options;
    bool sourceReady = false, destinationReady = false;
    if (!connectTo(gTransfer.source, options.source, sourceReady)
        || !connectTo(gTransfer.destination, options.destination, destinationReady))
        return false;
    if ((!sourceReady && !logIn(gTransfer.source, "a0", options.source))
        || (!destinationReady && !logIn(gTransfer.destination, "b0", options.destination)))
        return false;
    // A refused LIST (a mistyped --list pattern, say) copies neither mailboxes nor the
    // subscriptions that go with them.
    bool listed = learnDestinationDelimiter() && listSourceMailboxes();
    if (listed)
        CopyMailboxes();
    bool subscriptionsListed = listed && CopySubscriptions();
    logOut(gTransfer.source, "a00");
    logOut(gTransfer.destination, "b00");
    return subscriptionsListed;
}

} // namespace

void AddListPattern(MbxCommand& command)
{
    // The pattern is IMAP syntax of the user's own ("\"*\"" by default) and goes as given,
    // unless it holds a line end, which would cut the command: then it goes as a string.
    const std::string& pattern = gTransfer.options.listPattern;
    if (pattern.find_first_of("\r\n") == std::string::npos)
        command.text(pattern);
    else
        command.string(pattern);
}

int TransferAccount(const MbxOptions& options)
{
    gTransfer.options = options;
    gTransfer.source.isSource = true;
    gTransfer.destination.isSource = false;
    SetTrace(options.verbose);
    if (options.verbose)
        std::printf("Copying from %s on %s to %s on %s\n", options.source.user.c_str(),
                    options.source.addressText.c_str(), options.destination.user.c_str(),
                    options.destination.addressText.c_str());
    bool completed = runTransfer();
    std::printf(" %d messages copied, %d mailboxes created, %d mailboxes subscribed\n",
                gTransfer.messagesCopied, gTransfer.mailboxesCreated,
                gTransfer.mailboxesSubscribed);
    if (gTransfer.messagesPresent > 0)
        std::printf(" %d messages on the destination already, not copied again\n",
                    gTransfer.messagesPresent);
    bool failures = gTransfer.mailboxesFailed > 0 || gTransfer.messagesFailed > 0
        || gTransfer.subscriptionsFailed > 0;
    if (failures)
        std::printf(" not copied: %d mailboxes, %d messages, %d subscriptions\n",
                    gTransfer.mailboxesFailed, gTransfer.messagesFailed,
                    gTransfer.subscriptionsFailed);
    std::fflush(stdout);
    CloseConnection(gTransfer.source);
    CloseConnection(gTransfer.destination);
    return completed && !failures ? 0 : 1;
}
