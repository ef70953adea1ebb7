// Fuzzes the UUCP session's readers of what a caller sends before the protocol starts, through
// a memory link: the login lines and the Shere messages agree with a plain model of them (a
// line ends at a CR, or at an LF after other bytes; a message is what follows a DLE up to a
// NUL), nothing passes the buffer, and the S and U message checks agree with their rules.

// system
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

// foundation
#include "foundation/ZBAutoreleasePool.h"
#include "foundation/ZTSockets.h"

// transfer
#include "tests/transfer/UUCPTestLinks.h"
#include "transfer/VUUCPChannel.h"

// tests
#include "tests/fuzz/FuzzCheck.h"

namespace {

// The lines a reader of lines with a buffer of size bytes gives, until the input ends or one
// is too long.
std::vector<std::string> modelLines(const std::string& input, size_t size)
{
    std::vector<std::string> lines;
    std::string line;
    for (char c : input) {
        if (c == '\r' || (c == '\n' && !line.empty())) {
            lines.push_back(line);
            line.clear();
            continue;
        }
        if (c == '\n') continue;
        if (line.size() + 1 >= size) return lines;
        line += c;
    }
    return lines;
}

std::vector<std::string> modelMessages(const std::string& input, size_t size)
{
    std::vector<std::string> messages;
    size_t at = 0;
    for (;;) {
        size_t dle = input.find('\x10', at);
        if (dle == std::string::npos) return messages;
        size_t end = input.find('\0', dle + 1);
        if (end == std::string::npos) return messages;
        std::string message = input.substr(dle + 1, end - dle - 1);
        if (message.size() >= size) return messages;
        messages.push_back(message);
        at = end + 1;
    }
}

bool modelNameMatches(const std::string& message, const std::string& name)
{
    if (message.compare(0, 1, "S") != 0 || message.compare(1, name.size(), name) != 0) return false;
    return message.size() == name.size() + 1 || message[name.size() + 1] == ' ';
}

template <typename Read>
std::vector<std::string> readAll(const std::string& input, unsigned int size, Read read)
{
    MemoryLink link;
    link.give(input);
    std::vector<std::string> got;
    std::string buffer(size + 8, '\x7f');
    for (;;) {
        unsigned int length = 0;
        if (read(link, buffer.data(), size, length) != nullptr) break;
        check(length < size && buffer[length] == '\0');
        check(buffer[size] == '\x7f');  // nothing past the buffer
        got.emplace_back(buffer.data(), length);
    }
    return got;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ZBAutoreleasePool pool;
    std::string input(reinterpret_cast<const char*>(data), size);
    unsigned int bufferSize = 2 + (size > 0 ? data[0] % 40 : 0);

    auto lines = readAll(input, bufferSize, [](MemoryLink& link, char* b, unsigned n, unsigned& l) {
        return link.readLine(b, n, l, 15);
    });
    check(lines == modelLines(input, bufferSize));
    for (const std::string& line : lines)
        check(line.find('\r') == std::string::npos && line.find('\n') == std::string::npos);

    auto messages = readAll(input, bufferSize, [](MemoryLink& link, char* b, unsigned n, unsigned& l) {
        return link.readShereMessage(b, n, l, 20);
    });
    auto expected = modelMessages(input, bufferSize);
    check(messages.size() == expected.size());
    for (size_t i = 0; i < messages.size(); i++) {
        check(messages[i] == expected[i]);
        const std::string& m = messages[i];
        check(VUUCPChannel::ShereNameMatches(m.data(), unsigned(m.size()), "nodeone") ==
              modelNameMatches(m, "nodeone"));
        int letter = VUUCPChannel::UMessageLetter(m.data(), unsigned(m.size()));
        if (m.size() < 2 || m[0] != 'U') check(letter == -1);
        else check(letter == ((m[1] == 'g' || m[1] == 'G') ? m[1] : 0));
    }
    return 0;
}
