// Fuzzes the header writer of composed messages: the input is To, Cc, Bcc and Subject split at
// 0xFF bytes, the first byte choosing the charset. Checks: every address field (and the To list
// as sent, its addresses given a domain) is written or refused, and what is written is a header
// block whose every line is a field or a continuation, none longer than 998 bytes, with no CR
// and no NUL.

// system
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

// webuser
#include "webuser/VWebComposeText.h"

// tests
#include "tests/fuzz/FuzzCheck.h"

namespace {

void checkBlock(const std::string& block, size_t fields)
{
    check(block.empty() || block.back() == '\n');
    size_t seen = 0;
    size_t start = 0;
    while (start < block.size()) {
        size_t end = block.find('\n', start);
        check(end != std::string::npos);
        std::string_view line(block.data() + start, end - start);
        check(line.size() <= VWebComposeText::lineLimit);
        check(line.find('\r') == std::string_view::npos && line.find('\0') == std::string_view::npos);
        if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
            check(seen > 0);
        } else {
            size_t colon = line.find(':');
            check(colon != std::string_view::npos && colon > 0);
            for (size_t i = 0; i < colon; i++) check(line[i] > 32 && line[i] < 127);
            seen++;
        }
        start = end + 1;
    }
    check(seen == fields);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    static const char* const charsets[] = {nullptr, "utf-8", "iso-8859-1", "big5", "shift_jis", "us-ascii"};
    const char* charset = charsets[data[0] % 6];
    std::vector<std::string> parts(1);
    for (size_t i = 1; i < size; i++) {
        if (data[i] == 0xFF && parts.size() < 4) {
            parts.emplace_back();
        } else {
            parts.back() += char(data[i]);
        }
    }
    parts.resize(4);
    std::string block;
    size_t fields = 0;
    static const char* const names[] = {"To", "Cc", "Bcc"};
    for (int i = 0; i < 3; i++) {
        std::string one;
        ZTError error = VWebComposeText::AppendAddressField(one, names[i], parts[size_t(i)], charset);
        if (error != nullptr) {
            check(one.empty());
            continue;
        }
        checkBlock(one, 1);
        block += one;
        fields++;
    }
    VWebComposeText::AppendTextField(block, "Subject", parts[3], charset);
    checkBlock(block, fields + 1);
    // The list as sent, every address with a domain, is a field like the typed one.
    std::string sent;
    if (VWebComposeText::AppendAddressField(sent, "To", VWebComposeText::QualifyAddresses(parts[0], "x.test"), charset) ==
        nullptr)
        checkBlock(sent, 1);
    return 0;
}
