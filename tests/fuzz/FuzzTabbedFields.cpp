// Fuzzes the TAB-separated field readers against a model: the line is split at its TABs up to
// the first NUL, CR or LF, and every reader must agree with that split (field starts, copies
// cut to any buffer size, the field count, blank trimming and the keyword table lookup).

// system
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// foundation
#include "foundation/ZTObject.h"

// mailformats
#include "mailformats/TabbedFields.h"

// tests
#include "tests/fuzz/FuzzCheck.h"

namespace {

std::vector<std::string> modelFields(const std::string& line)
{
    std::vector<std::string> fields(1);
    for (char c : line) {
        if (c == 0 || c == '\r' || c == '\n') break;
        if (c == '\t')
            fields.emplace_back();
        else
            fields.back() += c;
    }
    return fields;
}

// 1 plus the TABs before the first NUL or LF (a CR does not end the count).
int modelCount(const std::string& line)
{
    int count = 1;
    for (char c : line) {
        if (c == 0 || c == '\n') break;
        if (c == '\t') ++count;
    }
    return count;
}

std::string modelTrim(const std::string& text)
{
    size_t b = 0, e = text.size();
    while (b < e && (text[b] == ' ' || text[b] == '\t')) ++b;
    while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t')) --e;
    return text.substr(b, e - b);
}

std::string lower(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c + 32);
    return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ZBAutoreleasePool pool;
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::string line = input.substr(0, input.find('\0'));
    const std::vector<std::string> fields = modelFields(line);
    const int n = int(fields.size());

    check(CountTabbedFields(line.c_str()) == modelCount(line));
    check(CountTabbedFields(nullptr) == 0);
    check(FindConstTabbedField(nullptr, 0) == nullptr);
    // Each look-up walks the fields before it: the first ones and the last two keep a line
    // of many TABs linear.
    for (int i = 0; i <= n; i = i == 255 && n > 257 ? n - 1 : i + 1) {
        const char* field = FindConstTabbedField(line.c_str(), i);
        if (i == n) {
            check(field == nullptr);
            continue;
        }
        check(field != nullptr && std::strncmp(field, fields[size_t(i)].c_str(), fields[size_t(i)].size()) == 0);
        std::string copy = line;
        check(FindTabbedField(copy.data(), i) == copy.data() + (field - line.c_str()));
    }
    for (unsigned bufferSize : {0u, 1u, 2u, 5u, 64u, 4096u}) {
        for (int i = 0; i <= n && i < 64; ++i) {
            std::vector<char> buffer(bufferSize + 1, '#');
            bool found = ReadTabbedField(line.c_str(), i, buffer.data(), bufferSize);
            check(found == (i < n));
            check(buffer[bufferSize] == '#'); // nothing past the given size
            if (bufferSize == 0) continue;
            std::string expected = i < n ? fields[size_t(i)].substr(0, bufferSize - 1) : "";
            check(std::string(buffer.data()) == expected);
        }
    }

    std::string trimmed = line;
    bool left = RemoveSurroundingSpacesAndTabs(trimmed.data());
    std::string model = modelTrim(line);
    check(std::string(trimmed.c_str()) == model);
    check(left == !model.empty());

    // The fields as a keyword table: the key is found at the first field equal to it.
    std::vector<const char*> table;
    for (const std::string& f : fields) table.push_back(f.c_str());
    table.push_back(nullptr);
    for (int i = 0; i < n && i < 16; ++i) {
        int index = FindKeyInArray(fields[size_t(i)].c_str(), table.data());
        int expected = 0;
        while (lower(fields[size_t(expected)]) != lower(fields[size_t(i)])) ++expected;
        check(index == expected);
    }
    check(FindKeyInArray("\x01no such key\x02", table.data()) == -1 ||
          line.find("\x01no such key\x02") != std::string::npos);
    return 0;
}
