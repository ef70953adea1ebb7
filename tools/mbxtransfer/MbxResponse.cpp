// Response reading; see MbxResponse.h.

// system
#include <cstdio>
#include <cstdlib>
#include <new>
#include <span>

// this folder
#include "tools/mbxtransfer/MbxResponse.h"
#include "tools/mbxtransfer/MbxText.h"

namespace {

// A literal marker "{n}" that starts at pos and closes the line.
bool literalAt(std::string_view line, size_t pos, uint64_t& n)
{
    // LiteralAtEnd looks at the end of the line alone, so a true result does not yet mean that the
    // marker it found is the one at pos.
    if (pos >= line.size() || line[pos] != '{' || !LiteralAtEnd(line, n))
        return false;
    // In "{x{5}" with pos at 0 both ends fit, yet the marker belongs to the second brace;
    // requiring digits all the way from pos to the closing brace turns that down.
    for (size_t i = pos + 1; i + 1 < line.size(); ++i)
        if (line[i] < '0' || line[i] > '9')
            return false;
    return true;
}

void reportTooLarge(uint64_t n)
{
    // Within 16 of the maximum, n + 16 would wrap round to a small number, so the maximum itself
    // is printed. A length that LiteralAtEnd saturated lands here too.
    if (n > literalLengthOverflow - 16)
        std::fprintf(stderr, " *** Error: unable to allocate %llu bytes",
                     static_cast<unsigned long long>(literalLengthOverflow));
    else
        std::fprintf(stderr, " *** Error: unable to allocate %llu bytes",
                     static_cast<unsigned long long>(n + 16));
}

} // namespace

MbxStringRead ReadIMAPString(MbxConnection& connection, std::string& line, size_t& pos,
                             std::string& value, uint64_t limit, bool toLineEnd,
                             size_t maxChars)
{
    value.clear();
    uint64_t n = 0;
    if (literalAt(line, pos, n)) {
        bool stored = false;
        if (n <= limit) {
            try {
                value.resize(static_cast<size_t>(n));
                stored = true;
            } catch (const std::bad_alloc&) {
                value = std::string();
            }
        }
        // Both branches take the n announced bytes off the connection before the next line is
        // read; otherwise the literal's content would be parsed as response lines.
        if (stored) {
            ReadLiteral(connection, value.data(), value.size());
        } else {
            reportTooLarge(n);
            DiscardLiteralOrExit(connection, n);
        }
        // The rest of the response follows the literal on a new line, which replaces the old text.
        // Positions and views a caller kept into line are stale from here on.
        ReadResponseLineOrExit(connection, line, maxChars);
        pos = 0;
        return stored ? MbxStringRead::ok : MbxStringRead::tooLarge;
    }
    if (pos < line.size() && line[pos] == '"') {
        for (++pos; pos < line.size() && line[pos] != '"'; ++pos) {
            if (line[pos] == '\\' && pos + 1 < line.size())
                ++pos;
            value += line[pos];
        }
        // A quoted string without a closing quote runs to the end of the line and still counts as
        // ok, with pos at line.size().
        if (pos < line.size())
            ++pos;
        return MbxStringRead::ok;
    }
    size_t end = pos;
    if (toLineEnd)
        end = line.size();
    else
        while (end < line.size() && line[end] != ' ' && line[end] != '\t' && line[end] != ')')
            ++end;
    // pos may equal line.size(), which gives an empty value, but must not exceed it: assign throws
    // std::out_of_range then.
    value.assign(line, pos, end - pos);
    pos = end;
    return MbxStringRead::ok;
}

void SkipTrailingLiterals(MbxConnection& connection, std::string& line, size_t maxChars)
{
    uint64_t n = 0;
    // The line that follows a dropped literal can end with a marker of its own, so the test is
    // repeated on each new line.
    while (LiteralAtEnd(line, n)) {
        DiscardLiteralOrExit(connection, n);
        ReadResponseLineOrExit(connection, line, maxChars);
    }
}

bool ReportCutLine(const MbxConnection& connection, std::string_view line)
{
    if (!connection.lineCut)
        return false;
    std::fprintf(stderr, " *** %s: response line too long: %s\n",
                 connection.isSource ? "Source" : "Destination",
                 Printable(line.substr(0, 80)).c_str());
    return true;
}

bool ReportNameWithNul(std::string_view name)
{
    if (name.find('\0') == std::string_view::npos)
        return false;
    std::fprintf(stderr, " *** Source IMAP: (%s) a name holding NUL cannot be copied\n",
                 Printable(name).c_str());
    return true;
}

bool IsTaggedReply(std::string_view line, std::string_view tag)
{
    // The blank after the tag keeps "a0" from matching "a00 OK". The size test comes first so that
    // line[tag.size()] is inside the line.
    return line.size() > tag.size() && line.compare(0, tag.size(), tag) == 0
        && line[tag.size()] == ' ';
}

bool EndsCommand(const MbxConnection& connection, std::string_view line, std::string_view tag)
{
    // The awaited tag is also in the tables below, so it has to be accepted before they are
    // searched; the other way round, each proper reply would end the program.
    if (IsTaggedReply(line, tag))
        return true;
    static constexpr std::string_view sourceTags[] = {"a0", "aSEL", "aLSUB", "a00"};
    static constexpr std::string_view destinationTags[] = {"b0", "bCREATE", "bLST", "bSEL", "bFET",
                                                           "bCLO", "bAPP", "bSUB", "b00"};
    const std::span<const std::string_view> tags = connection.isSource
        ? std::span<const std::string_view>(sourceTags)
        : std::span<const std::string_view>(destinationTags);
    for (std::string_view other : tags) {
        if (IsTaggedReply(line, other)) {
            std::fprintf(stderr, " *** %s IMAP: reply to no command in progress: %s\n",
                         connection.isSource ? "Source" : "Destination",
                         Printable(line).c_str());
            std::exit(1);
        }
    }
    return false;
}

void ReadTaggedReply(MbxConnection& connection, std::string_view tag, std::string& line,
                     size_t maxChars)
{
    for (;;) {
        ReadResponseLineOrExit(connection, line, maxChars);
        if (EndsCommand(connection, line, tag))
            return;
        // Literal content can hold a line that looks like the tagged reply. Dropping it here keeps
        // the next pass from taking such text for the end of the command.
        SkipTrailingLiterals(connection, line, maxChars);
    }
}
