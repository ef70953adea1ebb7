// Fuzzes the wildcard matchers against a dynamic-programming model of the samples ("*" any
// run, "%" any run without "/", the single-byte form with its own wildcard byte), checks that
// counted text and strings agree, and that CanMatchInferiors never denies an inferior name
// that does match. Input: a flag byte, then the sample, a NUL, then the text.

// system
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

// foundation
#include "foundation/ZTObject.h"

// mailformats
#include "mailformats/WildcardMatch.h"

// tests
#include "tests/fuzz/FuzzCheck.h"

namespace {

char fold(char c, bool noCase)
{
    return noCase && c >= 'A' && c <= 'Z' ? char(c + 32) : c;
}

// match[i][j]: the text from i matches the sample from j.
bool model(const std::string& text, const std::string& sample, char star, bool percent, bool noCase)
{
    const size_t n = text.size(), m = sample.size();
    std::vector<std::vector<char>> match(n + 1, std::vector<char>(m + 1, 0));
    match[n][m] = 1;
    for (size_t j = m; j-- > 0;) {
        for (size_t i = n + 1; i-- > 0;) {
            char s = sample[j];
            if (s == star)
                match[i][j] = match[i][j + 1] || (i < n && match[i + 1][j]);
            else if (percent && s == '%')
                match[i][j] = match[i][j + 1] || (i < n && text[i] != '/' && match[i + 1][j]);
            else
                match[i][j] = i < n && fold(text[i], noCase) == fold(s, noCase) && match[i + 1][j + 1];
        }
    }
    return match[0][0] != 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0 || size > 512) return 0; // the model is quadratic
    ZBAutoreleasePool pool;
    const bool percent = data[0] & 1, noCase = data[0] & 2;
    const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    const size_t split = rest.find('\0');
    const std::string sample = rest.substr(0, split);
    std::string text = split == std::string::npos ? std::string() : rest.substr(split + 1);

    // Counted text may hold NULs; a string stops at the first.
    bool counted = CheckTextAndSample(text.data(), unsigned(text.size()), sample.c_str(), percent, noCase);
    check(counted == model(text, sample, '*', percent, noCase));
    const std::string asString = text.substr(0, text.find('\0'));
    check(CheckAgainstSample(asString.c_str(), sample.c_str(), percent, noCase) ==
          model(asString, sample, '*', percent, noCase));
    check(CheckAgainstSample(asString.c_str(), nullptr, percent, noCase));

    const char wild = char(data[0] >> 2 ? data[0] >> 2 : '?');
    check(CheckAgainstWildSample(asString.c_str(), sample.c_str(), wild) ==
          model(asString, sample, wild, false, false));

    // Inferiors: a name with its separator, then tails the sample itself suggests.
    const std::string name = asString.substr(0, asString.find_last_of('/') + 1);
    if (!name.empty()) {
        bool can = CanMatchInferiors(name.c_str(), sample.c_str());
        for (size_t j = 0; j <= sample.size() && !can; ++j) {
            std::string tail;
            for (char c : sample.substr(j))
                if (c != '*' && c != '%') tail += c;
            if (tail.empty()) tail.push_back('x');
            if (tail[0] == '/') continue;
            std::string inferior = name;
            inferior.append(tail);
            check(!CheckAgainstSample(inferior.c_str(), sample.c_str(), true, false));
        }
    }
    return 0;
}
