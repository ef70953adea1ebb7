// Copying the subscriptions: each name the source lists in its LSUB responses (for the list
// pattern, when the run has one) is decoded, translated and subscribed on the destination as a
// proper IMAP string.

// system
#include <cstdio>
#include <string>

// this folder
#include "tools/mbxtransfer/MbxCommand.h"
#include "tools/mbxtransfer/MbxResponse.h"
#include "tools/mbxtransfer/MbxText.h"
#include "tools/mbxtransfer/MbxTransfer.h"

namespace {

// The name of one "* LSUB (flags) delimiter name" line; false when there is none.
bool subscribedName(std::string& name)
{
    MbxConnection& source = gTransfer.source;
    std::string& line = gTransfer.line;
    size_t pos = 1;
    if (!MatchKeyword(line, pos, "LSUB"))
        return false;
    if (ReportCutLine(source, line)) { // the name read would be some other mailbox's
        ++gTransfer.subscriptionsFailed;
        return false;
    }
    const bool noSelect = ReadNoSelectFlag(line, pos);
    std::string delimiter;
    size_t probe = pos;
    if (MatchKeyword(line, probe, "NIL"))
        pos = probe;
    else if (ReadIMAPString(source, line, pos, delimiter, nameLiteralLimit, false)
             != MbxStringRead::ok)
        return false;
    SkipBlanks(line, pos);
    if (ReadIMAPString(source, line, pos, name, nameLiteralLimit, true) != MbxStringRead::ok
        || name.empty())
        return false;
    if (ReportNameWithNul(name)) {
        ++gTransfer.subscriptionsFailed;
        return false;
    }
    // Under a "%" pattern a server names the unsubscribed parent of a subscribed mailbox,
    // flagged \Noselect; it is no subscription of the account's.
    return !noSelect || gTransfer.options.listPattern.find('%') == std::string::npos;
}

void subscribe(const std::string& translated)
{
    MbxConnection& destination = gTransfer.destination;
    MbxCommand command("bSUB");
    command.text(" SUBSCRIBE ").string(translated);
    std::string reply;
    if (SendCommand(destination, command, reply) == MbxSendOutcome::sent)
        ReadTaggedReply(destination, "bSUB", reply, shortLineLimit);
    if (BeginsWithNoCase(reply, "bSUB OK")) {
        ++gTransfer.mailboxesSubscribed;
    } else {
        std::fprintf(stderr, " *** Destination IMAP: (%s) %s\n", Printable(translated).c_str(),
                     Printable(reply).c_str());
        ++gTransfer.subscriptionsFailed;
    }
}

} // namespace

bool CopySubscriptions()
{
    MbxConnection& source = gTransfer.source;
    std::string& line = gTransfer.line;
    // A run limited to some mailboxes takes their subscriptions only: the others would name
    // mailboxes the destination does not get.
    MbxCommand command("aLSUB");
    command.text(" LSUB \"\" ");
    if (gTransfer.options.listPattern == MbxOptions().listPattern)
        command.text("*");
    else
        AddListPattern(command);
    if (SendCommand(source, command, line) == MbxSendOutcome::sent) {
        for (;;) {
            ReadResponseLineOrExit(source, line, lineLimit);
            if (EndsCommand(source, line, "aLSUB"))
                break;
            std::string name;
            if (!line.empty() && line[0] == '*' && subscribedName(name))
                subscribe(TranslateMailboxName(name, gTransfer.sourceDelimiter,
                                               gTransfer.destinationDelimiter));
            SkipTrailingLiterals(source, line, lineLimit);
        }
    }
    if (!BeginsWithNoCase(line, "aLSUB OK")) {
        std::fprintf(stderr, " *** Source IMAP: %s\n", Printable(line).c_str());
        return false;
    }
    if (TraceOn())
        std::printf("subscribing complete\n");
    return true;
}
