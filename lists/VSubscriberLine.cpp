// Field forms of subscriber lines.

// system
#include <cstdio>
#include <cstring>

// foundation
#include "foundation/ZTTime.h"

// mailformats
#include "mailformats/AddressListSyntax.h"
#include "mailformats/RFC822Parser.h"
#include "mailformats/TabbedFields.h"

// crypto
#include "crypto/CRYRandom.h"

// kernel
#include "kernel/VModule.h"

// queue
#include "queue/VRouter.h"

// this folder
#include "lists/VMailList.h"
#include "lists/VSubscriberLine.h"

// Converts between values and the text fields of a subscriber line, and tests addresses before
// they are used. The mode, number, time and confirmation ID writers give texts of constant width,
// which lets a field be replaced inside a line without moving what follows. The readers return
// null, 0 or false when there is no line or the field is not there.
std::string SubscriberModeCode(const char* modeWord)
{
    std::string code = "____";
    if (modeWord != nullptr && modeWord[0] != 0) code[0] = modeWord[0];
    return code;
}

// Only the first letter counts, in either case, so "f___" and "Feed" find the same word. The
// result points into the operations table and is not the caller's to free.
const char* SubscriberModeWord(const char* field)
{
    if (field == nullptr) return nullptr;
    char first = field[0];
    if (first >= 'A' && first <= 'Z') first = char(first - 'A' + 'a');
    for (int i = 0; VMailList::allOperations[i] != nullptr; i++)
        if (VMailList::allOperations[i][0] == first) return VMailList::allOperations[i];
    return nullptr;
}

void NewConfirmationID(char (&out)[11])
{
    // Unbiased digits: bytes of 250 and above are drawn again.
    int n = 0;
    // Each digit owns 25 of the 250 accepted byte values; taking 250 to 255 too would favour 0 to
    // 5. One draw may leave too few usable bytes, hence the loop.
    while (n < 10) {
        unsigned char bytes[16];
        CRYRandom::fillWithRandomData(bytes, sizeof bytes);
        for (unsigned char b : bytes)
            if (n < 10 && b < 250) out[n++] = char('0' + b % 10);
    }
    out[10] = 0;
}

std::string SubscriberNumberString(int value)
{
    // The remainder holds the width at 7 characters, at the price of the high digits: 12345678
    // becomes "2345678" and -1234567 becomes "-234567". Negating as long long also covers the
    // smallest int.
    char buffer[16];
    if (value >= 0) std::snprintf(buffer, sizeof buffer, "%07u", unsigned(value) % 10000000u);
    else std::snprintf(buffer, sizeof buffer, "-%06u", unsigned(-(long long)value % 1000000));
    return buffer;
}

int GetSubscriberNumber(const char* line, int field)
{
    char buffer[16];
    if (line == nullptr || !ReadTabbedField(line, field, buffer, sizeof buffer)) return 0;
    // Text that does not start with a number gives 0, and larger values are clamped to plus or
    // minus 2147483647.
    long long value = std::strtoll(buffer, nullptr, 10);
    if (value > 2147483647) return 2147483647;
    if (value < -2147483647) return -2147483647;
    return int(value);
}

std::string SubscriberTimeString(unsigned int time)
{
    char buffer[20];
    ZTTimeToString(time, buffer);
    return buffer;
}

unsigned int GetSubscriberTime(const char* line, int field)
{
    char buffer[24];
    if (line == nullptr || !ReadTabbedField(line, field, buffer, sizeof buffer)) return 0;
    return ZTStringToTime(buffer);
}

bool ReadSubscriberField(const char* line, int field, char* buffer, unsigned int size)
{
    return line != nullptr && ReadTabbedField(line, field, buffer, size);
}

bool SubscriberAddressIsSafe(const char* address)
{
    if (address == nullptr) return false;
    // Looking at no more than 254 bytes is enough to tell that an address is too long.
    std::size_t n = strnlen(address, 254);
    if (n == 0 || n > 253) return false;
    for (std::size_t i = 0; i < n; i++) {
        unsigned char c = static_cast<unsigned char>(address[i]);
        if (c <= ' ' || c == 0x7F) return false;
    }
    return true;
}

ZTError CheckSubscriberAddress(char (&out)[255], const char* address)
{
    // The output is an empty string after each failure.
    out[0] = 0;
    if (!SubscriberAddressIsSafe(address)) return &IncorrectEMailAddressError;
    char host[255] = "";
    char user[255] = "";
    VModule* module = nullptr;
    // Routing serves only as a test here: the host and user it yields are dropped, and the address
    // is kept as it was given. The length test above is what makes the copy fit.
    ZTError routed = VRouter::routeAddress(address, &host, &user, module, nullptr);
    if (VRouter::isRouterError(routed) || module == nullptr) return &VMailList::UnroutableSubscriberError;
    std::strcpy(out, address);
    return nullptr;
}

bool ReadWholeSubscriberAddress(const char* text, AddressBuffer* address, AddressBuffer* comment)
{
    // The buffers may already be filled when the answer is false, so only the result tells whether
    // to use them.
    const char* end = ParseEmailAddress(text, address, nullptr, comment, nullptr, false);
    if (end == nullptr) return false;
    while (*end == ' ' || *end == '\t') end++;
    return *end == 0 && FindAddressListFault(text) == std::string_view::npos;
}
