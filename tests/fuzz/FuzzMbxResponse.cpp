// Fuzzes mbxtransfer's reading of response lines: strings (quoted or bare) at every position,
// tagged replies, keywords and parenthesised lists; internal dates and the key of a message on
// the destination, which CRs must not change. A value that can travel quoted must read back equal from the
// quoted form the tool sends. Lines that end in a literal marker have it cut off: a literal is
// read from the connection, and a connection that ends exits the tool by design.

// system
#include <cstdint>
#include <cstdlib>
#include <string>

// mbxtransfer
#include "tools/mbxtransfer/MbxConnection.h"
#include "tools/mbxtransfer/MbxPresent.h"
#include "tools/mbxtransfer/MbxResponse.h"
#include "tools/mbxtransfer/MbxText.h"

// tests
#include "tests/fuzz/FuzzInputLines.h"

namespace {

void readLine(std::string line)
{
    while (!line.empty() && line.back() == '}') line.pop_back();
    MbxConnection unused;
    for (bool toLineEnd : {false, true}) {
        for (size_t start = 0; start <= line.size() && start < 64; start++) {
            std::string copy = line;
            size_t pos = start;
            std::string value;
            MbxStringRead read = ReadIMAPString(unused, copy, pos, value, nameLiteralLimit,
                                                toLineEnd);
            if (read != MbxStringRead::ok || pos > copy.size() || copy != line) std::abort();
        }
    }
    (void)IsTaggedReply(line, "a0");
    size_t pos = 0;
    (void)MatchKeyword(line, pos, "LIST");
    if (pos > line.size()) std::abort();
    if (Printable(line).find('\r') != std::string::npos) std::abort();
    // A list ends at a ")" of its own, never past the line; what it held is fit for APPEND.
    size_t open = line.find('(');
    for (int lists = 0; open != std::string::npos && lists < 64; lists++) {
        size_t at = open;
        size_t close = SkipParenthesised(line, at);
        if (at > line.size() || close > line.size() || close < open
            || (close < line.size() && line[close] != ')'))
            std::abort();
        std::string_view held = std::string_view(line).substr(open + 1, close - open - 1);
        if (AppendableFlags(held).find_first_of("()\"{\r\n") != std::string::npos) std::abort();
        open = line.find('(', open + 1);
    }

    long long instant = 0;
    (void)InternalDateInstant(line, instant);
    std::string withoutCR;
    for (char c : line)
        if (c != '\r') withoutCR += c;
    if (PresentMessageKey(line, line) != PresentMessageKey(line, withoutCR)) std::abort();

    if (FitsQuotedString(line)) {
        std::string quoted = QuotedString(line);
        size_t at = 0;
        std::string back;
        if (ReadIMAPString(unused, quoted, at, back, nameLiteralLimit, false) != MbxStringRead::ok ||
            back != line)
            std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ForEachInputLine(data, size, readLine);
    return 0;
}
