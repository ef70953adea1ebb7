// Messages already on the destination; see MbxPresent.h.

// system
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

// this folder
#include "tools/mbxtransfer/MbxCommand.h"
#include "tools/mbxtransfer/MbxPresent.h"
#include "tools/mbxtransfer/MbxResponse.h"
#include "tools/mbxtransfer/MbxText.h"
#include "tools/mbxtransfer/MbxTransfer.h"

namespace {

// The largest header section read from the destination; a longer one is not matched, so its
// message is copied again rather than taken for one it might not be.
constexpr uint64_t headerLiteralLimit = 1 << 20;

// The header section up to and including its blank line, CRs left out: a server may hand back
// bare LFs as CR LF or the other way round.
std::string headerSection(std::string_view bytes)
{
    std::string header;
    for (char c : bytes) {
        if (c == '\r')
            continue;
        // Longer than any header section read from the destination: it matches none there.
        if (header.size() > headerLiteralLimit)
            break;
        header += c;
        // A message may begin with the blank line: its header section is empty.
        if (c == '\n' && (header.size() == 1 || header[header.size() - 2] == '\n'))
            break;
    }
    return header;
}

// The size a server gives as RFC822.SIZE: every line end counted as CR LF.
uint64_t sizeWithCRLF(std::string_view bytes)
{
    uint64_t size = 0;
    for (char c : bytes)
        size += c == '\r' ? 0 : c == '\n' ? 2 : 1;
    return size;
}

// One "* n FETCH (INTERNALDATE "..." BODY[HEADER] ...)" response of the destination.
void takeFetchResponse(std::string& line, MbxPresentMessages& present)
{
    MbxConnection& destination = gTransfer.destination;
    size_t pos = 1;
    ReadNumber(line, pos);
    if (!MatchKeyword(line, pos, "FETCH") || pos >= line.size() || line[pos] != '(')
        return;
    ++pos;
    std::string date, header;
    long long size = -1;
    bool hasHeader = false, usable = true;
    while (pos < line.size() && line[pos] != ')') {
        if (MatchKeyword(line, pos, "RFC822.SIZE")) {
            size = ReadNumber(line, pos);
        } else if (MatchKeyword(line, pos, "INTERNALDATE")) {
            if (ReadIMAPString(destination, line, pos, date, nameLiteralLimit, false)
                != MbxStringRead::ok)
                usable = false;
        } else if (MatchKeyword(line, pos, "BODY[HEADER]")) {
            if (ReadIMAPString(destination, line, pos, header, headerLiteralLimit, false,
                               lineLimit) != MbxStringRead::ok)
                usable = false;
            hasHeader = true;
        } else {
            SkipItemOfNoInterest(line, pos);
        }
    }
    if (usable && hasHeader && size >= 0)
        ++present.counts[PresentMessageKey(date, header, uint64_t(size))];
}

// Sends a command without literals to the destination and reads it up to its tagged reply,
// handing every untagged line to take; true when the reply is OK.
template <typename Take>
bool destinationCommand(const MbxCommand& command, std::string_view tag, std::string& line,
                        Take take)
{
    MbxConnection& destination = gTransfer.destination;
    if (SendCommand(destination, command, line) != MbxSendOutcome::sent)
        return false;
    for (;;) {
        ReadResponseLineOrExit(destination, line, lineLimit);
        if (EndsCommand(destination, line, tag))
            break;
        if (!line.empty() && line[0] == '*')
            take(line);
        SkipTrailingLiterals(destination, line, lineLimit);
    }
    return BeginsWithNoCase(line, std::string(tag) + " OK");
}

} // namespace

bool DestinationHasMailbox(const std::string& translated)
{
    MbxConnection& destination = gTransfer.destination;
    std::string line;
    bool found = false;
    MbxCommand list("bLST");
    list.text(" LIST \"\" ").string(translated);
    bool listed = destinationCommand(list, "bLST", line, [&](std::string& untagged) {
        size_t pos = 1;
        if (!MatchKeyword(untagged, pos, "LIST") || destination.lineCut)
            return;
        const bool noSelect = ReadNoSelectFlag(untagged, pos);
        std::string delimiter, name;
        size_t probe = pos;
        if (MatchKeyword(untagged, probe, "NIL"))
            pos = probe;
        else if (ReadIMAPString(destination, untagged, pos, delimiter, nameLiteralLimit, false)
                 != MbxStringRead::ok)
            return;
        SkipBlanks(untagged, pos);
        if (ReadIMAPString(destination, untagged, pos, name, nameLiteralLimit, true)
                == MbxStringRead::ok
            && name == translated && !noSelect)
            found = true;
    });
    return listed && found;
}

std::string PresentMessageKey(std::string_view date, std::string_view bytes)
{
    return PresentMessageKey(date, bytes, sizeWithCRLF(bytes));
}

std::string PresentMessageKey(std::string_view date, std::string_view bytes, uint64_t size)
{
    long long instant = 0;
    std::string key = InternalDateInstant(date, instant) ? std::to_string(instant)
                                                         : std::string(date);
    const std::string header = headerSection(bytes);
    key += ' ';
    key += std::to_string(size);
    key += ' ';
    key += std::to_string(header.size());
    key += ' ';
    key += std::to_string(std::hash<std::string>{}(header));
    return key;
}

bool ReadPresentMessages(const std::string& translated, MbxPresentMessages& present)
{
    std::string line;
    long long exists = 0;
    MbxCommand examine("bSEL");
    examine.text(" EXAMINE ").string(translated);
    bool examined = destinationCommand(examine, "bSEL", line, [&](const std::string& untagged) {
        size_t pos = 1;
        long long count = ReadNumber(untagged, pos);
        if (MatchKeyword(untagged, pos, "EXISTS"))
            exists = count;
    });
    bool read = examined;
    if (examined && exists > 0) {
        MbxCommand fetch("bFET");
        fetch.text(" FETCH 1:* (INTERNALDATE RFC822.SIZE BODY.PEEK[HEADER])");
        read = destinationCommand(fetch, "bFET", line, [&](std::string& untagged) {
            takeFetchResponse(untagged, present);
        });
    }
    if (!read)
        std::fprintf(stderr, " *** Destination IMAP: (%s) messages there not read: %s\n",
                     Printable(translated).c_str(), Printable(line).c_str());
    if (examined) {
        MbxCommand close("bCLO");
        close.text(" CLOSE");
        std::string reply;
        destinationCommand(close, "bCLO", reply, [](const std::string&) {});
    }
    return read;
}

bool TakePresentMessage(MbxPresentMessages& present, std::string_view date,
                        std::string_view bytes)
{
    if (present.counts.empty())
        return false;
    auto found = present.counts.find(PresentMessageKey(date, bytes));
    if (found == present.counts.end())
        return false;
    if (--found->second == 0)
        present.counts.erase(found);
    return true;
}
