// Fuzzes the reader of a delivery-status content against a model written apart: the content is
// cut into lines and blocks at empty lines, the first block skipped, and of each later block
// the first line naming each field gives its value. Every value lies inside the input, holds
// no line end and ends in no blank or CR.

// system
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

// lists
#include "lists/VDeliveryStatus.h"

namespace {

std::string lower(std::string_view text)
{
    std::string out(text);
    for (char& c : out) c = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return out;
}

// The model's value of a field in one line, or nothing ("" and false).
bool modelField(const std::string& line, const char* name, std::string& value)
{
    std::string key = lower(name);
    if (lower(line.substr(0, key.size())) != key) return false;
    std::size_t at = line.find_first_not_of(" \t", key.size());
    if (at == std::string::npos || line[at] != ':') return false;
    at = line.find_first_not_of(" \t", at + 1);
    value = at == std::string::npos ? "" : line.substr(at);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r')) value.pop_back();
    return true;
}

struct ModelBlock {
    std::string fields[4];
    bool present[4] = {false, false, false, false};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* text = reinterpret_cast<const char*>(data);
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < size;) {
        std::size_t lf = std::string_view(text, size).find('\n', start);
        std::size_t end = lf == std::string_view::npos ? size : lf;
        lines.emplace_back(text + start, end - start);
        start = lf == std::string_view::npos ? size : lf + 1;
    }
    static const char* const names[4] = {"Original-Recipient", "Final-Recipient", "Action", "Status"};
    std::vector<ModelBlock> expected;
    bool first = true, open = false;
    for (const std::string& line : lines) {
        if (line.empty() || line == "\r") {
            first = false;
            open = false;
            continue;
        }
        if (first) continue;
        if (!open) expected.emplace_back();
        open = true;
        for (int f = 0; f < 4; f++) {
            std::string value;
            if (!expected.back().present[f] && modelField(line, names[f], value)) {
                expected.back().fields[f] = value;
                expected.back().present[f] = true;
            }
        }
    }

    std::size_t seen = 0;
    ForEachRecipientBlock(text, size, [&](const DeliveryStatusBlock& block) {
        if (seen >= expected.size()) std::abort();
        const std::string_view got[4] = {block.originalRecipient, block.finalRecipient, block.action, block.status};
        for (int f = 0; f < 4; f++) {
            if ((got[f].data() != nullptr) != expected[seen].present[f]) std::abort();
            if (got[f].data() == nullptr) continue;
            if (got[f].data() < text || got[f].data() + got[f].size() > text + size) std::abort();
            if (got[f] != expected[seen].fields[f]) std::abort();
        }
        seen++;
    });
    if (seen != expected.size()) std::abort();
    return 0;
}
