// The log-line formatter ZTFormLogLine and the console log: ZTLog formats a short line and
// writes it to the operating system's log (identity "PelandoriumVym", mail facility) and to
// standard error; ZTWriteToStdOut echoes raw bytes. Reentrant, no lock; whole writes interleave.
// Arguments are typed (ZTLogArg), so pointers and 64-bit values keep their full width.
// Directives: %% %s %@ %S %c %d %f %i %E %e %X %a %P %p %B; others give "?".
#pragma once

// system
#include <cstdarg>
#include <cstdint>
#include <type_traits>

// foundation
#include "foundation/ZTString.h"

// One formatter argument of any supported type.
class ZTLogArg {
public:
    enum class Kind : uint8_t { none, sint, uint, text, object, pointer, ints };

    constexpr ZTLogArg() : kind(Kind::none), u(0) {}
    template <typename T, std::enable_if_t<std::is_integral_v<T> && std::is_signed_v<T>, int> = 0>
    constexpr ZTLogArg(T value) : kind(Kind::sint), s(static_cast<int64_t>(value))
    {
    }
    template <typename T,
              std::enable_if_t<std::is_integral_v<T> && !std::is_signed_v<T>, int> = 0>
    constexpr ZTLogArg(T value) : kind(Kind::uint), u(static_cast<uint64_t>(value))
    {
    }
    template <typename T, std::enable_if_t<std::is_enum_v<T>, int> = 0>
    constexpr ZTLogArg(T value) : kind(Kind::sint), s(static_cast<int64_t>(value))
    {
    }
    constexpr ZTLogArg(const char* value) : kind(Kind::text), text(value) {}
    constexpr ZTLogArg(char* value) : kind(Kind::text), text(value) {}
    constexpr ZTLogArg(std::nullptr_t) : kind(Kind::pointer), pointer(nullptr) {}
    constexpr ZTLogArg(const int* value) : kind(Kind::ints), ints(value) {}
    constexpr ZTLogArg(int* value) : kind(Kind::ints), ints(value) {}
    // Strings and error objects.
    template <typename T, std::enable_if_t<std::is_base_of_v<ZTString, T>, int> = 0>
    constexpr ZTLogArg(const T* value) : kind(Kind::object), object(value)
    {
    }
    template <typename T, std::enable_if_t<std::is_base_of_v<ZTString, T>, int> = 0>
    constexpr ZTLogArg(const T& value) : kind(Kind::object), object(&value)
    {
    }
    // Any other pointer (an object's address for %a).
    template <typename T, std::enable_if_t<!std::is_base_of_v<ZTString, T> &&
                                               !std::is_same_v<std::remove_cv_t<T>, char> &&
                                               !std::is_same_v<std::remove_cv_t<T>, int>,
                                           int> = 0>
    constexpr ZTLogArg(const T* value) : kind(Kind::pointer), pointer(value)
    {
    }

    Kind kind;
    union {
        int64_t s;
        uint64_t u;
        const char* text;
        const ZTString* object;
        const void* pointer;
        const int* ints;
    };
};

// The arguments of one format, consumed in order; a missing argument reads as none.
class ZTLogArgs {
public:
    constexpr ZTLogArgs() = default;
    constexpr ZTLogArgs(const ZTLogArg* items, unsigned count) : items(items), count(count) {}
    const ZTLogArg& next()
    {
        static constexpr ZTLogArg none;
        return used < count ? items[used++] : none;
    }

private:
    const ZTLogArg* items = nullptr;
    unsigned count = 0;
    unsigned used = 0;
};

// The converted arguments of one call. The one form of every typed log call in the tree is
// the temporary, alive to the end of the call it is passed to:
//     void log(int level, const char* format, const auto&... values) const
//     {
//         if (level <= getLogLevel()) logArgs(level, format, ZTLogArgPack(values...));
//     }
template <typename... A>
class ZTLogArgPack {
public:
    explicit ZTLogArgPack(const A&... values) : items{ZTLogArg(values)..., ZTLogArg()} {}
    ZTLogArgs args() const { return ZTLogArgs(items, sizeof...(A)); }
    operator ZTLogArgs() const { return args(); }

private:
    ZTLogArg items[sizeof...(A) + 1];
};

// Formats into the buffer, never more than size bytes and no NUL; returns the end of the text.
char* ZTFormLogLine(const char* format, ZTLogArgs args, char* buffer, unsigned size);
char* ZTFormLogLineWith(char* buffer, unsigned size, const char* format, const auto&... values)
{
    return ZTFormLogLine(format, ZTLogArgPack(values...), buffer, size);
}

// C variadic form: %d %f %E %e %c take int; %i, the lengths of %P %p and the count of %B take
// unsigned; %a takes a pointer-sized value (a pointer or uintptr_t); %s %S const char*;
// %@ %X const ZTString*; %P %p const void*; %B const int*.
char* ZTFormLogLineV(const char* format, va_list arguments, char* buffer, unsigned size);

// Console line limit (text bytes before the LF).
constexpr unsigned ZTConsoleLineLimit = 98;

void ZTLogArgsLine(const char* format, ZTLogArgs args);
void ZTLog(const char* format, const auto&... values)
{
    ZTLogArgsLine(format, ZTLogArgPack(values...));
}
// Writes the text to the operating system's log (never as a format) and to standard error.
void ZTWriteToConsole(const char* text, unsigned length);
void ZTWriteToStdOut(const void* bytes, unsigned length);
// One console line of any length holding the text as it stands (no format, no escaping) and
// an LF, in a single write: used for object descriptions in dumps.
void ZTWriteConsoleLine(const char* text);
// Test hook: when set, console lines go to it instead of the system log and standard error.
using ZTConsoleSink = void (*)(const char* text, unsigned length);
void ZTSetConsoleSink(ZTConsoleSink sink);
