// The log-line formatter and the console log.

// system
#include <atomic>
#include <cstring>
#include <syslog.h>
#include <unistd.h>

// foundation
#include "foundation/ZTLog.h"
#include "foundation/ZTStringConv.h"

namespace {

// Writes bytes of arguments, escaped, while room remains; an escape is cut where room ends.
class Output {
public:
    Output(char* p, char* end) : p(p), end(end) {}

    bool full() const { return p >= end; }
    char* position() const { return p; }
    std::size_t room() const { return std::size_t(end - p); }
    void raw(char c)
    {
        if (p < end) *p++ = c;
    }
    void raw(const char* text)
    {
        while (*text != '\0' && p < end) *p++ = *text++;
    }
    void escaped(char c)
    {
        unsigned char u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u <= 0x7E) return raw(c);
        raw('\\');
        switch (c) {
        case '\r': return raw('r');
        case '\n': return raw('n');
        case '\t': return raw('t');
        default: break;
        }
        raw(char('0' + u / 100));
        raw(char('0' + u / 10 % 10));
        raw(char('0' + u % 10));
    }
    void escaped(const char* text)
    {
        if (text == nullptr) return;
        while (*text != '\0' && p < end) escaped(*text++);
    }
    void escapedBytes(const unsigned char* bytes, uint64_t length)
    {
        if (bytes == nullptr) return;
        for (uint64_t i = 0; i < length && p < end; i++) escaped(char(bytes[i]));
    }
    void decimal(int64_t value)
    {
        char digits[24];
        int n = 0;
        uint64_t magnitude = value < 0 ? 0 - uint64_t(value) : uint64_t(value);
        do {
            digits[n++] = char('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude != 0);
        if (value < 0) raw('-');
        while (n > 0) raw(digits[--n]);
    }
    void decimalUnsigned(uint64_t value)
    {
        char digits[24];
        int n = 0;
        do {
            digits[n++] = char('0' + value % 10);
            value /= 10;
        } while (value != 0);
        while (n > 0) raw(digits[--n]);
    }
    // A space and two hexadecimal digits, whole or not at all.
    bool hexPair(unsigned char byte)
    {
        if (room() < 3) return false;
        *p++ = ' ';
        *p++ = ZTHexDigitsUpperCase[byte >> 4];
        *p++ = ZTHexDigitsUpperCase[byte & 0xF];
        return true;
    }

private:
    char* p;
    char* end;
};

// Reads one argument's value as the directive needs it.
int64_t asSigned(const ZTLogArg& arg)
{
    switch (arg.kind) {
    case ZTLogArg::Kind::sint: return arg.s;
    case ZTLogArg::Kind::uint: return int64_t(arg.u);
    case ZTLogArg::Kind::pointer: return int64_t(reinterpret_cast<uintptr_t>(arg.pointer));
    default: return 0;
    }
}

uint64_t asUnsigned(const ZTLogArg& arg)
{
    switch (arg.kind) {
    case ZTLogArg::Kind::sint: return uint64_t(arg.s);
    case ZTLogArg::Kind::uint: return arg.u;
    case ZTLogArg::Kind::pointer: return reinterpret_cast<uintptr_t>(arg.pointer);
    case ZTLogArg::Kind::object: return reinterpret_cast<uintptr_t>(arg.object);
    case ZTLogArg::Kind::text: return reinterpret_cast<uintptr_t>(arg.text);
    case ZTLogArg::Kind::ints: return reinterpret_cast<uintptr_t>(arg.ints);
    default: return 0;
    }
}

const char* asText(const ZTLogArg& arg)
{
    if (arg.kind == ZTLogArg::Kind::text) return arg.text;
    if (arg.kind == ZTLogArg::Kind::object && arg.object != nullptr) return arg.object->cString();
    return nullptr;
}

const void* asBytes(const ZTLogArg& arg)
{
    switch (arg.kind) {
    case ZTLogArg::Kind::text: return arg.text;
    case ZTLogArg::Kind::pointer: return arg.pointer;
    case ZTLogArg::Kind::ints: return arg.ints;
    case ZTLogArg::Kind::object: return arg.object ? arg.object->cString() : nullptr;
    default: return nullptr;
    }
}

const int* asInts(const ZTLogArg& arg)
{
    if (arg.kind == ZTLogArg::Kind::ints) return arg.ints;
    if (arg.kind == ZTLogArg::Kind::pointer) return static_cast<const int*>(arg.pointer);
    return nullptr;
}

}  // namespace

char* ZTFormLogLine(const char* format, ZTLogArgs args, char* buffer, unsigned size)
{
    Output out(buffer, buffer + size);
    const char* f = format;
    while (*f != '\0' && !out.full()) {
        char c = *f++;
        if (c != '%') {
            out.raw(c);
            continue;
        }
        char directive = *f;
        if (directive == '\0') {
            out.raw('?');
            break;
        }
        f++;
        switch (directive) {
        case '%': out.raw('%'); break;
        case 's':
        case '@': out.escaped(asText(args.next())); break;
        case 'S': {
            const char* text = asText(args.next());
            if (text == nullptr) break;
            out.raw('(');
            out.escaped(text);
            out.raw(')');
            break;
        }
        case 'c': out.escaped(char(asSigned(args.next()))); break;
        case 'd': out.decimal(asSigned(args.next())); break;
        case 'f':
            out.raw('[');
            out.decimal(asSigned(args.next()));
            out.raw(']');
            break;
        case 'i': {
            uint32_t address = uint32_t(asUnsigned(args.next()));
            out.raw('[');
            for (int part = 0; part < 4; part++) {
                if (part != 0) out.raw('.');
                out.decimalUnsigned((address >> (24 - 8 * part)) & 0xFF);
            }
            out.raw(']');
            break;
        }
        case 'E':
        case 'e':
            out.raw("Error Code=");
            out.decimal(asSigned(args.next()));
            break;
        case 'X':
            out.raw("Error Code=");
            out.escaped(asText(args.next()));
            break;
        case 'a': {
            uint64_t value = asUnsigned(args.next());
            int top = 7;
            while (top > 0 && ((value >> (8 * top)) & 0xFF) == 0) top--;
            for (int i = top; i >= 0; i--)
                if (!out.hexPair((value >> (8 * i)) & 0xFF)) break;
            break;
        }
        case 'P': {
            uint64_t length = asUnsigned(args.next());
            auto* bytes = static_cast<const unsigned char*>(asBytes(args.next()));
            if (bytes == nullptr) break;
            for (uint64_t i = 0; i < length && out.room() > 3; i++) out.hexPair(bytes[i]);
            break;
        }
        case 'p': {
            uint64_t length = asUnsigned(args.next());
            auto* bytes = static_cast<const unsigned char*>(asBytes(args.next()));
            out.escapedBytes(bytes, length);
            break;
        }
        case 'B': {
            uint64_t count = asUnsigned(args.next());
            const int* numbers = asInts(args.next());
            if (numbers == nullptr) break;
            for (uint64_t i = 0; i < count && !out.full(); i++) {
                if (i != 0) out.raw('.');
                out.decimal(numbers[i]);
            }
            break;
        }
        default: out.raw('?'); break;
        }
    }
    return out.position();
}

char* ZTFormLogLineV(const char* format, va_list arguments, char* buffer, unsigned size)
{
    // Convert the C arguments by the directives' documented types, then format typed.
    constexpr unsigned maxArgs = 64;
    ZTLogArg items[maxArgs];
    unsigned count = 0;
    va_list ap;
    va_copy(ap, arguments);
    for (const char* f = format; *f != '\0' && count + 2 <= maxArgs; f++) {
        if (*f != '%') continue;
        char d = *++f;
        if (d == '\0') break;
        switch (d) {
        case 'd': case 'f': case 'E': case 'e': case 'c':
            items[count++] = ZTLogArg(va_arg(ap, int));
            break;
        case 'i': items[count++] = ZTLogArg(va_arg(ap, unsigned)); break;
        case 'a': items[count++] = ZTLogArg(uint64_t(va_arg(ap, uintptr_t))); break;
        case 's': case 'S': items[count++] = ZTLogArg(va_arg(ap, const char*)); break;
        case '@': case 'X': items[count++] = ZTLogArg(va_arg(ap, const ZTString*)); break;
        case 'P': case 'p':
            items[count++] = ZTLogArg(va_arg(ap, unsigned));
            items[count++] = ZTLogArg(va_arg(ap, const void*));
            break;
        case 'B':
            items[count++] = ZTLogArg(va_arg(ap, unsigned));
            items[count++] = ZTLogArg(va_arg(ap, const int*));
            break;
        default: break;
        }
    }
    va_end(ap);
    return ZTFormLogLine(format, ZTLogArgs(items, count), buffer, size);
}

namespace {

std::atomic<ZTConsoleSink> consoleSink{nullptr};
std::atomic<bool> systemLogOpen{false};

}  // namespace

void ZTSetConsoleSink(ZTConsoleSink sink)
{
    consoleSink.store(sink);
}

void ZTLogArgsLine(const char* format, ZTLogArgs args)
{
    char line[ZTConsoleLineLimit + 1];
    char* end = ZTFormLogLine(format, args, line, ZTConsoleLineLimit);
    *end++ = '\n';
    ZTWriteToConsole(line, unsigned(end - line));
}

void ZTWriteToConsole(const char* text, unsigned length)
{
    if (ZTConsoleSink sink = consoleSink.load()) {
        sink(text, length);
        return;
    }
    if (!systemLogOpen.load(std::memory_order_relaxed)) {
        // Two threads may both open it at the same moment; that is harmless.
        openlog("PelandoriumVym", LOG_CONS | LOG_NDELAY, LOG_MAIL);
        systemLogOpen.store(true, std::memory_order_relaxed);
    }
    syslog(LOG_ALERT, "%.*s", int(length), text);
    ssize_t ignored = write(2, text, length);
    (void)ignored;
}

void ZTWriteConsoleLine(const char* text)
{
    std::size_t length = std::strlen(text);
    if (length > 0xFFFFFFFEu) length = 0xFFFFFFFEu;
    char* line = static_cast<char*>(ZTAlloc(length + 1));
    std::memcpy(line, text, length);
    line[length] = '\n';
    ZTWriteToConsole(line, unsigned(length + 1));
    ZTFreeMem(&line);
}

void ZTWriteToStdOut(const void* bytes, unsigned length)
{
    ssize_t ignored = write(1, bytes, length);
    (void)ignored;
}
