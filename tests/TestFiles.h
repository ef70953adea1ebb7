// A file's whole content, as a test compares it with what it expects (empty when the file
// cannot be read, so a missing file fails the comparison rather than the test's set-up).
#pragma once

// system
#include <fstream>
#include <sstream>
#include <string>

namespace testfiles {

inline std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

}  // namespace testfiles
