// Fuzz target of the address parser, the date readers and the dot-terminated reader. The first
// byte picks the part; the rest is its input. Properties checked besides memory safety: parsed
// addresses fit their buffers and group ends lie in the text, dates read back from what we
// write, and a message read from the wire reads the same after encoding it for the wire again.

// system
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

// foundation
#include "foundation/ZTData.h"
#include "foundation/ZTObject.h"

// mailformats
#include "mailformats/MailDates.h"
#include "mailformats/RFC822Parser.h"
#include "mailformats/RFCTextEncoder.h"
#include "mailformats/VRFCReader.h"

// tests
#include "tests/fuzz/FuzzCheck.h"

namespace {

void fuzzAddresses(const std::string& text)
{
    AddressBuffer local, domain, comment, composed;
    const char* error = nullptr;
    for (bool listMode : {false, true}) {
        const char* p = text.c_str();
        for (int i = 0; i < 64 && p != nullptr && *p != 0; ++i) {
            const char* next = ParseEmailAddress(p, &local, &domain, &comment, &error, listMode);
            if (next == nullptr) {
                check(error != nullptr && error >= p && error <= text.c_str() + text.size());
                break;
            }
            check(next > p && next <= text.c_str() + text.size());
            check(std::strlen(local) <= AddressBufferChars && std::strlen(domain) <= AddressBufferChars);
            check(std::strlen(comment) <= AddressBufferChars);
            ComposeParsedAddress(&composed, true, domain, local);
            check(std::strlen(composed) <= AddressBufferChars);
            p = *next == ',' ? next + 1 : next;
        }
    }
    ParseEmailAddress(text.c_str(), &local, nullptr, nullptr, nullptr, false);
    // A group's label and end stay inside the text.
    const char* end = text.c_str() + std::strlen(text.c_str());
    AddressBuffer label;
    if (const char* members = ReadAddressGroupLabel(text.c_str(), &label)) {
        check(members > text.c_str() && members <= end && std::strlen(label) <= AddressBufferChars);
        const char* close = FindAddressGroupEnd(members);
        check(close >= members && close <= end);
    }
    const char* cursor = text.c_str();
    ReadAddressString(cursor, cursor + text.size(), composed, " ,", false);
}

void fuzzDates(const std::string& text)
{
    for (int zone : {0, 7200, -36000, NoTimeZone}) {
        unsigned int time = ReadRFCDateFromBuffer(text.c_str(), zone);
        if (time == 0 || time > 3155759999u) continue; // a zone can carry it past 2069
        char buffer[64];
        char* end = PutRFCDateInBuffer(time, 0, buffer, buffer + sizeof(buffer) - 1);
        *end = 0;
        check(ReadRFCDateFromBuffer(buffer, 0) == time);
    }
    // The day written is a day's start, as far from the instant read as its zone and time
    // of day (a zone is below 100 hours).
    if (unsigned int day = ReadRFCDayFromBuffer(text.c_str())) {
        check(day % 86400 == 0);
        const long long time = ReadRFCDateFromBuffer(text.c_str(), 0);
        check(time == 0 || (time + 100 * 3600LL >= day && time <= day + 124 * 3600LL));
    }
    ReadUUCPDateFromBuffer(text.c_str());
    ReadIMAPDateFromBuffer(text.c_str());
    ReadACAPDateFromBuffer(text.c_str());
}

struct Wire {
    Wire(const std::string* bytes, size_t chunk) : bytes(bytes), chunk(chunk) {}
    const std::string* bytes;
    size_t chunk;
    size_t offset = 0;
    std::string current;
    unsigned int index = 0;
    std::string stored;
};

ZTError input(void* context, const char** bytes, unsigned int* count, unsigned int** index)
{
    Wire* w = static_cast<Wire*>(context);
    if (w->index >= w->current.size()) {
        w->current = w->bytes->substr(w->offset, w->chunk);
        w->offset += w->current.size();
        w->index = 0;
    }
    *bytes = w->current.data();
    *count = unsigned(w->current.size());
    *index = &w->index;
    return nullptr;
}

ZTError output(void* context, const char* bytes, unsigned int count, bool)
{
    static_cast<Wire*>(context)->stored.append(bytes, count);
    return nullptr;
}

void fuzzReader(const std::string& text, bool dotTerminated, size_t chunk)
{
    Wire first{&text, chunk};
    ZTError error = RFCReader::read(input, output, &first, dotTerminated, 7);
    if (error != nullptr || !dotTerminated) return;
    RFCTextEncoder encoder(-1);
    ZBMutableData wire;
    encoder.encode(first.stored.data(), unsigned(first.stored.size()), wire);
    encoder.finish(wire);
    const std::string again(wire.bytes(), wire.length());
    Wire second{&again, chunk + 1};
    check(RFCReader::read(input, output, &second, true, 7) == nullptr);
    check(second.stored == first.stored);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    ZBAutoreleasePool pool;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 4) {
    case 0:
        fuzzAddresses(text);
        break;
    case 1:
        fuzzDates(text);
        break;
    case 2:
    case 3:
        fuzzReader(text, data[0] % 4 == 2, 1 + data[0] / 4 % 16);
        break;
    }
    return 0;
}
