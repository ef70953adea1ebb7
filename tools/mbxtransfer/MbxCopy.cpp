// Creating the destination mailboxes and copying their messages by FETCH and APPEND.
// Each command is read up to its own tagged reply: when a mailbox is given up part way (an
// APPEND refused, a message too large, a response line too long), the rest of the FETCH
// responses are still read and dropped, so the next mailbox starts in step.

// system
#include <algorithm>
#include <climits>
#include <cstdio>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>

// this folder
#include "tools/mbxtransfer/MbxCommand.h"
#include "tools/mbxtransfer/MbxResponse.h"
#include "tools/mbxtransfer/MbxText.h"
#include "tools/mbxtransfer/MbxTransfer.h"

namespace {

// What one FETCH response carried.
struct FetchedMessage {
    long long number = 0;
    std::string flags;    // ready for APPEND
    std::string date;     // quoted, followed by one blank; or empty
    std::string bytes;
    bool hasFlags = false;
    bool hasDate = false;
    bool hasMessage = false;
    bool tooLarge = false;
    bool lineCut = false;  // a response line over the limit: its flags or message are not sure
};

// True when the item word at pos matches and stands alone ("RFC822" but not "RFC822.SIZE").
bool matchItem(std::string_view line, size_t& pos, std::string_view item)
{
    size_t probe = pos;
    if (!BeginsWithNoCase(line.substr(probe), item))
        return false;
    probe += item.size();
    if (probe < line.size() && line[probe] != ' ' && line[probe] != '\t')
        return false;
    pos = probe;
    SkipBlanks(line, pos);
    return true;
}

void readFlags(std::string_view line, size_t& pos, FetchedMessage& message)
{
    if (pos >= line.size() || line[pos] != '(')
        return;
    size_t start = pos + 1;
    size_t end = SkipParenthesised(line, pos);
    message.flags = AppendableFlags(line.substr(start, end - start));
    message.hasFlags = true;
}

void readDate(std::string_view line, size_t& pos, FetchedMessage& message)
{
    if (pos >= line.size() || line[pos] != '"')
        return;
    size_t close = line.find('"', pos + 1);
    size_t end = close == std::string_view::npos ? line.size() : close;
    std::string_view date = line.substr(pos + 1, end - pos - 1);
    if (close != std::string_view::npos && date.size() >= 2 && PlainDateText(date)) {
        message.date = "\"" + std::string(date) + "\" ";
        message.hasDate = true;
    }
    pos = close == std::string_view::npos ? end : close + 1;
}

// Parses one "* n FETCH (...)" response; literals continue it on the following lines.
void parseFetch(FetchedMessage& message)
{
    MbxConnection& source = gTransfer.source;
    std::string& line = gTransfer.line;
    size_t pos = 1;
    message.number = ReadNumber(line, pos);
    if (!MatchKeyword(line, pos, "FETCH") || pos >= line.size() || line[pos] != '(')
        return;
    ++pos; // past "("
    for (;;) {
        if (ReportCutLine(source, line)) {
            message.lineCut = true;
            return;
        }
        SkipBlanks(line, pos);
        if (pos >= line.size() || line[pos] == ')')
            return;
        if (matchItem(line, pos, "FLAGS")) {
            readFlags(line, pos, message);
        } else if (matchItem(line, pos, "INTERNALDATE")) {
            readDate(line, pos, message);
        } else if (matchItem(line, pos, "BODY[]") || matchItem(line, pos, "RFC822")) {
            size_t probe = pos;
            if (MatchKeyword(line, probe, "NIL")) {
                pos = probe;
                continue;
            }
            MbxStringRead read = ReadIMAPString(source, line, pos, message.bytes,
                                                messageLiteralLimit, false);
            if (read == MbxStringRead::tooLarge) {
                message.tooLarge = true;
                return;
            }
            message.hasMessage = true;
        } else {
            SkipItemOfNoInterest(line, pos);
        }
    }
}

// Appends one message; false when the rest of the mailbox must be given up.
bool appendMessage(const std::string& translated, const FetchedMessage& message)
{
    MbxConnection& destination = gTransfer.destination;
    MbxCommand command("bAPP");
    command.text(" APPEND ").string(translated);
    command.text(" (" + message.flags + ") " + message.date).message(message.bytes);
    std::string reply;
    switch (SendCommand(destination, command, reply)) {
    case MbxSendOutcome::refused:
        std::fprintf(stderr, " *** Destination: expected '+', got: %s\n",
                     Printable(reply).c_str());
        return false;
    case MbxSendOutcome::messageFailed:
        std::fprintf(stderr, " *** Destination: append error %s\n", reply.c_str());
        return false;
    case MbxSendOutcome::sent:
        break;
    }
    ReadTaggedReply(destination, "bAPP", reply, shortLineLimit);
    if (!BeginsWithNoCase(reply, "bAPP OK")) {
        std::fprintf(stderr, " *** Destination: %s\n", Printable(reply).c_str());
        return false;
    }
    ++gTransfer.messagesCopied;
    return true;
}

// A server may send a message's items in several FETCH responses (RFC 3501, 7.4.2): what one
// without the text gave is kept for the message's text, before it or just after it.
struct FetchItems {
    std::string flags, date;
    bool hasFlags = false, hasDate = false;
};

void takeItems(FetchedMessage& message, const FetchItems& items)
{
    if (items.hasFlags) {
        message.flags = items.flags;
        message.hasFlags = true;
    }
    if (items.hasDate) {
        message.date = items.date;
        message.hasDate = true;
    }
}

FetchItems itemsOf(const FetchedMessage& message)
{
    return {message.flags, message.date, message.hasFlags, message.hasDate};
}

void takeItems(FetchItems& items, const FetchedMessage& message)
{
    if (message.hasFlags) {
        items.flags = message.flags;
        items.hasFlags = true;
    }
    if (message.hasDate) {
        items.date = message.date;
        items.hasDate = true;
    }
}

// The most that items waiting for their messages may take; past it, more are not kept.
constexpr size_t maxEarlierBytes = 64 << 20;

// Adds n messages (none when n < 1) to those not copied. A server's EXISTS is its own word: the
// count saturates rather than wrap.
void countMessagesLeft(long long n)
{
    if (n < 1)
        return;
    long long missing = std::min<long long>(n, INT_MAX);
    gTransfer.messagesFailed =
        static_cast<int>(std::min<long long>(gTransfer.messagesFailed + missing, INT_MAX));
}

} // namespace

void CopyMailbox(const std::string& name, const std::string& translated,
                 MbxPresentMessages* present)
{
    MbxConnection& source = gTransfer.source;
    std::string& line = gTransfer.line;
    MbxCommand select("aSEL");
    select.text(" SELECT ").string(name);
    long long exists = -1; // not said
    if (SendCommand(source, select, line) == MbxSendOutcome::sent) {
        for (;;) {
            ReadResponseLineOrExit(source, line, lineLimit);
            if (EndsCommand(source, line, "aSEL"))
                break;
            size_t pos = 1;
            if (!line.empty() && line[0] == '*') {
                long long count = ReadNumber(line, pos);
                if (MatchKeyword(line, pos, "EXISTS"))
                    exists = count;
            }
            SkipTrailingLiterals(source, line, lineLimit);
        }
    }
    if (!BeginsWithNoCase(line, "aSEL OK")) {
        std::fprintf(stderr, " *** Source: %s\n", Printable(line).c_str());
        ++gTransfer.mailboxesFailed;
        return;
    }
    // BODY.PEEK[] is the IMAP4rev1 form of RFC822.PEEK, which current servers refuse; both
    // leave \Seen alone and return the whole message.
    SendTextOrExit(source, "a0 FETCH 1:* (FLAGS INTERNALDATE BODY.PEEK[])\r\n",
                   "a0 FETCH 1:* (FLAGS INTERNALDATE BODY.PEEK[])");
    bool givenUp = false;
    long long copied = 0;
    long long copiedOfExisting = 0; // of the messages SELECT counted
    // A server that sends a message again, or one numbered 0, must not double it on the
    // destination.
    std::unordered_set<long long> appended;
    // Items that came without their message's text, and the message held back until the
    // next response shows whether more of its items follow.
    std::unordered_map<long long, FetchItems> earlier;
    size_t earlierBytes = 0;
    FetchedMessage held;
    auto appendHeld = [&] {
        if (!held.hasMessage)
            return;
        held.hasMessage = false;
        // An earlier run's copy counts as this one's.
        const std::string_view date = held.hasDate
            ? std::string_view(held.date).substr(1, held.date.size() - 3) : std::string_view();
        const bool there = present && TakePresentMessage(*present, date, held.bytes);
        if (there)
            ++gTransfer.messagesPresent;
        if (there || appendMessage(translated, held)) {
            ++copied;
            if (held.number <= exists)
                ++copiedOfExisting;
            AnswerProgressed(source);
        } else {
            // The rest of the mailbox is not copied either.
            givenUp = true;
            ++gTransfer.mailboxesFailed;
        }
    };
    for (;;) {
        ReadResponseLineOrExit(source, line, lineLimit);
        if (EndsCommand(source, line, "a0"))
            break;
        if (!givenUp && !line.empty() && line[0] == '*') {
            // The held message is whole once a response about another one begins, and goes
            // before that one's text is read: one message text is held at a time.
            size_t pos = 1;
            long long number = ReadNumber(line, pos);
            if (held.hasMessage && held.number != number && MatchKeyword(line, pos, "FETCH"))
                appendHeld();
        }
        if (!givenUp && !line.empty() && line[0] == '*') {
            FetchedMessage message;
            parseFetch(message);
            if (message.hasMessage
                && (message.number < 1 || !appended.insert(message.number).second))
                message.hasMessage = false;
            if (message.tooLarge || message.lineCut) {
                appendHeld();
                if (!givenUp) {
                    // The rest of the mailbox is not copied either.
                    givenUp = true;
                    ++gTransfer.mailboxesFailed;
                }
            } else if (message.hasMessage) {
                if (auto found = earlier.find(message.number); found != earlier.end()) {
                    FetchItems own = itemsOf(message);
                    takeItems(message, found->second);
                    takeItems(message, own);
                    earlier.erase(found);
                }
                held = std::move(message);
            } else if (message.number >= 1 && (message.hasFlags || message.hasDate)) {
                if (held.hasMessage && held.number == message.number) {
                    takeItems(held, itemsOf(message));
                } else if (!appended.count(message.number) && earlierBytes < maxEarlierBytes) {
                    FetchItems& items = earlier[message.number];
                    takeItems(items, message);
                    earlierBytes += 64 + items.flags.size() + items.date.size();
                }
            }
        }
        SkipTrailingLiterals(source, line, lineLimit);
    }
    if (!givenUp)
        appendHeld();
    if (givenUp) {
        // The message that failed and every one after it.
        countMessagesLeft(std::max(exists - copied, 1LL));
        return;
    }
    // A refused FETCH of a mailbox that holds messages left them behind. An empty mailbox may
    // see "1:*" refused as a set naming no message.
    if (!BeginsWithNoCase(line, "a0 OK") && exists != 0) {
        std::fprintf(stderr, " *** Source: %s\n", Printable(line).c_str());
        ++gTransfer.mailboxesFailed;
        countMessagesLeft(exists - copied);
        return;
    }
    // A FETCH that ended well may still have left messages out: a text sent as NIL, an
    // answer without one, or none at all for some numbers. Those are not copied either.
    if (copiedOfExisting < exists) {
        std::fprintf(stderr, " *** Source: (%s) the FETCH sent %lld of %lld messages\n",
                     Printable(name).c_str(), copiedOfExisting, exists);
        ++gTransfer.mailboxesFailed;
        countMessagesLeft(exists - copiedOfExisting);
        return;
    }
    if (TraceOn())
        std::printf("%s FETCH complete\n", Printable(name).c_str());
}

void CopyMailboxes()
{
    MbxConnection& destination = gTransfer.destination;
    // Destination name -> the source mailbox copied into it. Two source names can become one
    // on the destination ("a.b" and "a/b" from "/" to ".", or any two that differ only in
    // delimiters when the destination has none): the second would be merged into the first.
    std::map<std::string, std::string> copiedInto;
    for (const std::string& name : gTransfer.mailboxes) {
        std::string translated = TranslateMailboxName(name, gTransfer.sourceDelimiter,
                                                      gTransfer.destinationDelimiter);
        auto [earlier, isNew] = copiedInto.try_emplace(
            SameWordNoCase(translated, "INBOX") ? std::string("INBOX") : translated, name);
        if (!isNew) {
            if (earlier->second != name) { // a name listed twice is copied once
                std::fprintf(stderr, " *** Destination IMAP: (%s) holds the copy of %s: %s not "
                             "copied\n", Printable(translated).c_str(),
                             Printable(earlier->second).c_str(), Printable(name).c_str());
                ++gTransfer.mailboxesFailed;
            }
            continue;
        }
        bool fresh = false;
        if (!SameWordNoCase(name, "INBOX")) {
            MbxCommand create("bCREATE");
            create.text(" CREATE ").string(translated);
            std::string reply;
            if (SendCommand(destination, create, reply) == MbxSendOutcome::sent)
                ReadTaggedReply(destination, "bCREATE", reply, shortLineLimit);
            // A mailbox an earlier run made is there to be filled, not a failure. Not every
            // server gives the reason a code: a refusal is looked up in the listing.
            const bool created = BeginsWithNoCase(reply, "bCREATE OK");
            const bool exists = !created
                && (BeginsWithNoCase(reply, "bCREATE NO [ALREADYEXISTS]")
                    || (BeginsWithNoCase(reply, "bCREATE NO")
                        && DestinationHasMailbox(translated)));
            if (!exists && !created) {
                std::fprintf(stderr, " *** Destination IMAP: (%s) %s\n",
                             Printable(translated).c_str(), Printable(reply).c_str());
                ++gTransfer.mailboxesFailed;
                continue;
            }
            fresh = created;
            if (fresh) ++gTransfer.mailboxesCreated;
        }
        // A mailbox that was there (INBOX always is) may hold an earlier run's copies.
        MbxPresentMessages present;
        if (!fresh && !ReadPresentMessages(translated, present)) {
            ++gTransfer.mailboxesFailed;
            continue;
        }
        CopyMailbox(name, translated, fresh ? nullptr : &present);
    }
}
