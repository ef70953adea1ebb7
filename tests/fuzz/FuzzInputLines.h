// The input of a line-reading fuzz target cut into lines at LF, each without its CR, at most
// 200 of them, so one input cannot make a run of unbounded length.
#pragma once

// system
#include <cstddef>
#include <cstdint>
#include <string>

template <typename Line>
void ForEachInputLine(const uint8_t* data, size_t size, Line readLine)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    size_t start = 0;
    for (int lines = 0; start <= text.size() && lines < 200; lines++) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        readLine(line);
        start = end + 1;
    }
}
