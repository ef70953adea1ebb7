// Fuzzes the log monitor's reading of a request: the time texts, the filter fields taken from a
// query, the file-name check, and the filtering of log text. The input is the query and the
// log text both. Checks: the window always lies in the day (Till -1 or From..86400), a time
// shown reads back as itself, the kept lines are whole lines of the input in their order (a
// line ends at LF or NUL, or is a run too long for a line), and the walk ends at a line end.

// system
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

// foundation
#include "foundation/ZTData.h"

// web
#include "web/VWebSettings.h"

// webadmin
#include "webadmin/VLogFilter.h"

// tests
#include "tests/fuzz/FuzzCheck.h"

namespace {

class FuzzRequest : public VWebSettings {
public:
    const char* getUserName() const override { return "fuzz"; }
    unsigned int getRemoteAddress() const override { return 0; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ZBAutoreleasePool pool;
    const char* bytes = reinterpret_cast<const char*>(data);
    unsigned int length = unsigned(size);

    int time = ReadLogTime(bytes, length);
    check(time == -1 || (time >= 0 && time <= 99 * 3600 + 59 * 60 + 59));
    char shown[12];
    FormatLogTime(time, &shown);
    int back = ReadLogTime(shown, unsigned(std::strlen(shown)));
    check(back == time);

    FuzzRequest request;
    VLogViewFilter filter;
    if (request.setURLParams(bytes, length) == nullptr) filter.read(request);
    check(filter.from >= 0 && filter.from <= 86399);
    check(filter.till == -1 || (filter.till >= filter.from && filter.till <= 86400));
    check(filter.level >= 0 && filter.level <= 5);
    check(std::strlen(filter.text) < sizeof filter.text);

    std::string name(bytes, strnlen(bytes, length));
    if (IsLogFileName(name.c_str())) {
        check(name.find('/') == std::string::npos && name.find("..") == std::string::npos);
        check(name[0] != '.' && name.size() <= 99);
    }

    ZBMutableData out;
    bool done = false, lines = false;
    unsigned int walked = FilterLogLines(bytes, length, filter, out, done, lines);
    check(walked <= length);
    check(walked == 0 || walked == length || bytes[walked - 1] == '\n' || bytes[walked - 1] == 0);
    check(!lines || walked > 0 || done);
    // Every kept line is a whole line of the part walked (ended by LF, NUL or the end of the
    // walk), in order.
    std::string input(bytes, walked), kept(out.bytes() != nullptr ? out.bytes() : "", out.length());
    const std::string ends("\n\0", 2);
    size_t next = 0;
    for (size_t at = 0; at < kept.size();) {
        size_t end = kept.find('\n', at);
        check(end != std::string::npos);
        std::string line = kept.substr(at, end - at);
        for (;;) {
            check(next <= input.size());
            size_t stop = input.find_first_of(ends, next);
            if (stop == std::string::npos) stop = input.size();
            bool same = stop - next == line.size() && input.compare(next, line.size(), line) == 0;
            next = stop + 1;
            if (same) break;
            check(stop < input.size());
        }
        at = end + 1;
    }
    return 0;
}
