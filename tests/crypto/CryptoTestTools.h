// Helpers of the cryptography tests: a temporary folder, files, hex text and running the
// openssl command line as an independent oracle.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

// crypto
#include "crypto/CRYRSA.h"

// tests
#include "tests/TestPeers.h"

namespace cryptotest {

// A folder of this process's own, removed when the program ends.
inline std::string tempDir()
{
    struct Folder {
        std::string path;
        Folder()
        {
            char pattern[] = "/tmp/crypto-test-XXXXXX";
            const char* made = mkdtemp(pattern);
            path = made != nullptr ? made : "";
        }
        ~Folder()
        {
            std::error_code ignored;
            if (!path.empty()) std::filesystem::remove_all(path, ignored);
        }
    };
    static Folder folder;
    return folder.path;
}

inline std::string path(const std::string& name) { return tempDir() + "/" + name; }

inline void writeFile(const std::string& file, const std::vector<unsigned char>& bytes)
{
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), (std::streamsize)bytes.size());
}

inline std::vector<unsigned char> readFile(const std::string& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::vector<unsigned char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

using testpeers::run;

// One generated key per size for the whole program (generation takes its time).
inline CRYRSA& generatedKey(unsigned int bits)
{
    static std::map<unsigned int, std::unique_ptr<CRYRSA>> keys;
    auto& key = keys[bits];
    if (!key) {
        key = std::make_unique<CRYRSA>();
        key->generate(bits, 65537);
    }
    return *key;
}

inline std::string hex(const unsigned char* bytes, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

inline std::vector<unsigned char> unhex(const std::string& text)
{
    std::vector<unsigned char> out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) out.push_back((unsigned char)std::stoi(text.substr(i, 2), nullptr, 16));
    return out;
}

inline std::vector<unsigned char> randomBytes(size_t n, unsigned seed)
{
    std::mt19937 generator(seed);
    std::vector<unsigned char> out(n);
    for (auto& b : out) b = (unsigned char)generator();
    return out;
}

} // namespace cryptotest
