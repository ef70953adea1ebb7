// Fuzzes the subscribers file loader: any bytes load into whole lines ending in LF alone (a last
// line without its line feed is completed only when it holds all eight fields, else dropped),
// every line can be found by its address, the first of equal addresses wins, and reading any
// field of any line, however short, damaged or long, stays inside the text.

// system
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

// foundation
#include "foundation/ZTObject.h"

// lists
#include "lists/VSubscriberLine.h"
#include "lists/VSubscribersFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ZBAutoreleasePool pool;
    std::string input(reinterpret_cast<const char*>(data), size);
    VSubscribersFile file;
    VSubscribersFile::Repair repair = file.adoptText(input);
    const std::string& text = file.text();
    if (!text.empty() && text.back() != '\n') std::abort();
    if (repair == VSubscribersFile::repairNone && text != input) std::abort();
    // CR LF line ends are rewritten wherever they are; the tail is repaired only when cut short.
    bool crlf = input.find("\r\n") != std::string::npos;
    if (((repair & VSubscribersFile::repairLineEnds) != 0) != crlf) std::abort();
    if ((repair & ~VSubscribersFile::repairLineEnds) != 0 && (input.empty() || input.back() == '\n')) std::abort();
    int lines = 0;
    for (std::size_t start = 0; start < text.size(); lines++) {
        std::size_t lf = text.find('\n', start);
        std::string line = text.substr(start, lf - start);
        if ((repair & VSubscribersFile::repairTerminated) != 0 && lf + 1 == text.size() &&
            !VSubscribersFile::lineIsWhole(line.data(), line.size()))
            std::abort();
        std::string address = line.substr(0, line.find('\t'));
        // A NUL ends a C address early; such a line is reachable only by its full bytes.
        if (address.find('\0') == std::string::npos) {
            char* found = file.find(address.c_str());
            if (found == nullptr || file.offsetOf(found) > start) std::abort();
        }
        for (int field = 0; field < 9; field++) {
            (void)GetSubscriberNumber(text.c_str() + start, field);
            (void)GetSubscriberTime(text.c_str() + start, field);
            char buffer[32];
            (void)ReadSubscriberField(text.c_str() + start, field, buffer, sizeof buffer);
        }
        (void)SubscriberModeWord(line.size() > 0 ? text.c_str() + start : nullptr);
        start = lf + 1;
    }
    if (lines != file.lineCount()) std::abort();
    return 0;
}
