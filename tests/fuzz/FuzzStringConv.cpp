// Number, size, time-span, date and address readers, the end-of-line finders and the log-line formatter on arbitrary bytes:
// none may read past the text or write past its buffer.

// system
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

// foundation
#include "foundation/ZTLog.h"
#include "foundation/ZTObject.h"
#include "foundation/ZTString.h"
#include "foundation/ZTStringConv.h"
#include "foundation/ZTTime.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ZBAutoreleasePool pool;
    std::string text(reinterpret_cast<const char*>(data), size);
    const char* c = text.c_str();
    volatile unsigned sink = unsigned(ZTStringToNum(c)) + unsigned(ZTStringToSize(c)) +
                             unsigned(ZTStringToTimeDelta(c));
    unsigned port = 0;
    sink = sink + (ZTStringToInetAddress(c) ^ ZTStringToInetAddressAndPort(c, &port));
    const char* cursor = c;
    sink = sink + ZTTextToInetAddress(&cursor);
    // A date that reads back must write out as the same moment.
    unsigned time = ZTStringToTime(c);
    if (time != 0) {
        char form[20];
        ZTTimeToString(time, form);
        if (ZTStringToTime(form) != time) __builtin_trap();
    }
    // The end-of-line finders on an exact-size copy, so a read past its end shows.
    char* exact = static_cast<char*>(std::malloc(size > 0 ? size : 1));
    if (size > 0) std::memcpy(exact, data, size);
    for (const char* eol : {"\n", "\r\n"}) {
        const char* found = ZTFindEOL(exact, exact + size, eol);
        if (found != nullptr && (found < exact || found >= exact + size)) __builtin_trap();
    }
    unsigned eolLength = 0;
    const char* soft = ZTFindEOLSoft(exact, exact + size, eolLength);
    if (soft < exact || soft + eolLength > exact + size) __builtin_trap();
    std::free(exact);
    (void)sink;
    ZTCompareStringsNoCase(c, "Content-Type");

    // The input as a format (its directives find no arguments) and as an escaped argument.
    char line[200];
    for (unsigned limit : {0u, 1u, 3u, 17u, 200u}) {
        char* end = ZTFormLogLine(c, ZTLogArgs(), line, limit);
        if (end > line + limit) __builtin_trap();
        end = ZTFormLogLineWith(line, limit, "%s|%S|%p|%P", c, c, unsigned(size), data,
                                unsigned(size), data);
        if (end > line + limit) __builtin_trap();
    }
    char quoted[24];
    char* end = ZTPutQuotedStringIntoBuffer(c, quoted, quoted + sizeof quoted);
    if (end > quoted + sizeof quoted) __builtin_trap();

    ZTString* s = ZTString::stringWithCString(c);
    s->stringByDeletingLastPathComponent();
    s->stringByDeletingPathExtension();
    s->stringWithPresentation(c);
    return 0;
}
