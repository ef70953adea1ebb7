// Envelope lines: fixed columns up to the address, so that the dequeuer can rewrite the state
// and time of a recipient in place.

// system
#include <cstring>

// foundation
#include "foundation/ZTTime.h"

// mailformats
#include "mailformats/RFC822Parser.h"

// this folder
#include "queue/Envelope.h"

const char EnvelopeStateLetters[] = "WDTIEe";

namespace {

void putDigits(char* at, unsigned int value, int width)
{
    for (int i = width - 1; i >= 0; i--) {
        at[i] = char('0' + value % 10);
        value /= 10;
    }
}

// DD-MM-YYYY HH:MM:SS, UTC.
void putStamp(char* at, uint32_t time)
{
    short rec[8] = {};
    ZTDateToRec(time, rec);
    // rec: day and month from 0, year, seconds, minutes, hours, weekday, day of year.
    putDigits(at, unsigned(rec[0] + 1), 2);
    at[2] = '-';
    putDigits(at + 3, unsigned(rec[1] + 1), 2);
    at[5] = '-';
    putDigits(at + 6, unsigned(rec[2]), 4);
    at[10] = ' ';
    putDigits(at + 11, unsigned(rec[5]), 2);
    at[13] = ':';
    putDigits(at + 14, unsigned(rec[4]), 2);
    at[16] = ':';
    putDigits(at + 17, unsigned(rec[3]), 2);
}

void putPrefix(char* buffer, char kind, int state, uint32_t time)
{
    buffer[0] = kind;
    buffer[1] = ' ';
    buffer[2] = (state >= 0 && state <= 5) ? EnvelopeStateLetters[state] : 'W';
    buffer[3] = ' ';
    putStamp(buffer + 4, time);
    buffer[23] = ' ';
    std::memcpy(buffer + 24, "0000 ____ ", 10);
}

bool readNumber(const char* text, int count, int* value)
{
    int result = 0;
    for (int i = 0; i < count; i++) {
        if (text[i] < '0' || text[i] > '9') return false;
        result = result * 10 + (text[i] - '0');
    }
    *value = result;
    return true;
}

}  // namespace

bool EnvelopeTextIsUnsafe(const char* text)
{
    return text != nullptr && std::strpbrk(text, "\r\n") != nullptr;
}

unsigned int FormTextEnvelope(char* buffer, unsigned int size, char kind, int state,
                              const char* address, const addressOptions* options,
                              const char* originalAddress)
{
    static const addressOptions defaults;
    if (options == nullptr) options = &defaults;
    if (address == nullptr) address = "";
    // A line end inside a field would let it add envelope lines of its own.
    if (EnvelopeTextIsUnsafe(address) || EnvelopeTextIsUnsafe(originalAddress)) return 0;
    bool brackets = address[0] != '<';
    size_t addressLength = std::strlen(address);
    size_t originalLength =
        (originalAddress != nullptr && originalAddress[0] != 0) ? std::strlen(originalAddress) : 0;
    size_t length = EnvelopeAddressColumn + addressLength + (brackets ? 2 : 0) +
                    (originalLength != 0 ? originalLength + 1 : 0) + 1;
    if (length > size) return 0;
    putPrefix(buffer, kind, state, ZTGMTNonExactTime());
    buffer[34] = options->success ? 'D' : '_';
    buffer[35] = options->failure ? 'F' : '_';
    buffer[36] = options->delay ? 'Y' : '_';
    buffer[37] = options->relay ? 'R' : '_';
    buffer[38] = ' ';
    char* p = buffer + EnvelopeAddressColumn;
    if (brackets) *p++ = '<';
    std::memcpy(p, address, addressLength);
    p += addressLength;
    if (brackets) *p++ = '>';
    if (originalLength != 0) {
        *p++ = ' ';
        std::memcpy(p, originalAddress, originalLength);
        p += originalLength;
    }
    // Written only when the scan reads the line and the same address back: a line it could not
    // read (a field too long for its buffer, a control byte) would send the message to the bad
    // files, an address cut short (at a blank outside quotes, a control byte) deliver it
    // elsewhere. An original address read back shorter only shows so in reports.
    *p = 0;
    char readKind;
    uint32_t readTime;
    int readState, readCount;
    AddressBuffer readAddress, readOriginal;
    addressOptions readOptions;
    if (!ReadTextEnvelope(buffer, &readKind, &readTime, &readState, &readCount, &readAddress,
                          &readOptions, &readOriginal) ||
        std::strncmp(readAddress + (brackets ? 1 : 0), address, addressLength) != 0 ||
        std::strlen(readAddress) != addressLength + (brackets ? 2 : 0))
        return 0;
    *p++ = '\n';
    return unsigned(p - buffer);
}

unsigned int FormUpdatedEnvelope(char* buffer, unsigned int size, int state, uint32_t time)
{
    if (size < EnvelopeUpdatedLength + 1) return 0;
    putPrefix(buffer, 'R', state, time);
    return EnvelopeUpdatedLength;
}

bool ReadTextEnvelope(const char* line, char* kind, uint32_t* time, int* state, int* number,
                      char (*address)[255], addressOptions* options,
                      char (*originalAddress)[255])
{
    size_t length = std::strlen(line);
    if (length < 40) return false;
    for (int column : {1, 3, 23, 28, 33, 38})
        if (line[column] != ' ') return false;
    *kind = line[0];
    const char* letter = std::strchr(EnvelopeStateLetters, line[2]);
    if (letter == nullptr || line[2] == 0) return false;
    *state = int(letter - EnvelopeStateLetters);
    options->success = line[34] != '_';
    options->failure = line[35] != '_';
    options->delay = line[36] != '_';
    options->relay = line[37] != '_';
    int day, month, year, hours, minutes, seconds;
    if (line[6] != '-' || line[9] != '-' || line[17] != ':' || line[20] != ':' ||
        line[14] != ' ')
        return false;
    if (!readNumber(line + 4, 2, &day) || !readNumber(line + 7, 2, &month) ||
        !readNumber(line + 10, 4, &year) || !readNumber(line + 15, 2, &hours) ||
        !readNumber(line + 18, 2, &minutes) || !readNumber(line + 21, 2, &seconds))
        return false;
    if (month < 1 || month > 12) return false;
    if (day < 1) return false;
    short rec[8] = {short(day - 1), short(month - 1), short(year), short(seconds),
                    short(minutes), short(hours), 0, 0};
    unsigned int converted = 0;
    if (!ZTRecToDate(rec, &converted)) return false;
    *time = converted;
    if (!readNumber(line + 24, 4, number)) return false;
    const char* cursor = line + EnvelopeAddressColumn;
    const char* end = line + length;
    if (!ReadAddressString(cursor, end, *address, " ", false)) return false;
    if (originalAddress == nullptr) return true;
    (*originalAddress)[0] = 0;
    if (cursor == end) return true;
    if (*cursor != ' ') return false;
    while (cursor < end && *cursor == ' ') cursor++;
    return ReadAddressString(cursor, end, *originalAddress, " ", false);
}
