// Fuzzes the rules engine on what an account's owner or an administrator writes. With a first
// byte below 128: the condition values (sizes, times of day, week days, text samples and
// lists, header-line patterns) against the texts a message brings, given as text, sample and
// value separated by NUL bytes (the byte picks the day). Checks: a size is the number scaled
// and held within 32 bits, a time lies within the day, each operator and its negation
// disagree, "in" with one pattern is "is", header lines match by their lines before the first
// empty one. Otherwise the rest is a rule set in property-list text, run against a message in
// memory (sets naming an action that leaves the process, or the header-field test, which reads
// the queued file, are skipped). Checks: a sorted set is
// in priority order, the result is null, a discard, a rejection or a text of the set, and the
// added header lines are whole lines with no empty one among them.

// system
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// foundation
#include "foundation/ZBAutoreleasePool.h"
#include "foundation/ZBRef.h"
#include "foundation/ZTArray.h"
#include "foundation/ZTData.h"
#include "foundation/ZTString.h"

// mailformats
#include "mailformats/MailDates.h"

// accounts
#include "accounts/VMailbox.h"

// queue
#include "queue/VMessage.h"
#include "queue/VRule.h"

// tests
#include "tests/fuzz/FuzzCheck.h"

namespace {

std::vector<std::string> split(const std::string& input, size_t parts)
{
    std::vector<std::string> fields;
    size_t start = 0;
    while (fields.size() + 1 < parts) {
        size_t nul = input.find('\0', start);
        if (nul == std::string::npos) break;
        fields.push_back(input.substr(start, nul - start));
        start = nul + 1;
    }
    fields.push_back(input.substr(start));
    fields.resize(parts);
    return fields;
}

// The size a value names: blanks, a sign, decimal digits and a K or M directly after them,
// held within 32 bits (above 4294967295 is 4294967295). Negative sizes are not modelled.
bool modelSize(const std::string& value, unsigned int& size)
{
    if (!value.empty() && (value[0] == 'u' || value[0] == 'U')) {
        size = 4294967295u;
        return true;
    }
    size_t at = 0;
    while (at < value.size() && std::isspace(static_cast<unsigned char>(value[at]))) at++;
    if (at < value.size() && value[at] == '+') at++;
    else if (at < value.size() && value[at] == '-') return false;
    if (at >= value.size() || !std::isdigit(static_cast<unsigned char>(value[at]))) {
        size = 0;
        return true;
    }
    unsigned long long number = 0;
    for (; at < value.size() && std::isdigit(static_cast<unsigned char>(value[at])); at++)
        if (number < (1ull << 40)) number = number * 10 + unsigned(value[at] - '0');
    if (at < value.size() && (value[at] == 'K' || value[at] == 'k')) number *= 1024;
    else if (at < value.size() && (value[at] == 'M' || value[at] == 'm')) number *= 1048576;
    size = number > 4294967295ull ? 4294967295u : unsigned(number);
    return true;
}

bool isText(const char* text, const char* op, const char* sample)
{
    return VRule::checkVText(text, unsigned(std::strlen(text)), op, sample);
}

bool linesMatch(const std::string& lines, const char* pattern)
{
    ZBMutableData data;
    data.appendBytes(lines.data(), lines.size());
    return VRule::headerLinesMatch(&data, pattern);
}

class QuietRules : public VRule {
public:
    using VRule::VRule;
    void logArgs(int, const char*, ZTLogArgs) override {}
};

// Actions that store, send, run a program or reach the network, and the test that reads the
// queued file (there is none).
bool leavesProcess(const char* op)
{
    for (const char* name : {VRule::tHeaderField, VRule::storeInMailboxOp, VRule::redirectOp, VRule::forwardOp, VRule::mirrorOp,
                             VRule::replyOp, VRule::replyToAllOp, VRule::reactOp, VRule::executeOp, VRule::notifyOp})
        if (strcasecmp(op, name) == 0) return true;
    return false;
}

bool namesOutsideAction(const ZTObject* object)
{
    if (object == nullptr) return false;
    if (ZTString::inClass(object)) return leavesProcess(static_cast<const ZTString*>(object)->cString());
    if (!ZTArray::inClass(object)) return false;
    const auto* array = static_cast<const ZTArray*>(object);
    for (int i = 0; i < array->count(); i++)
        if (namesOutsideAction(array->objectAtIndex(i))) return true;
    return false;
}

bool holdsString(const ZTObject* object, const ZTString* string)
{
    if (object == string) return true;
    if (object == nullptr || !ZTArray::inClass(object)) return false;
    const auto* array = static_cast<const ZTArray*>(object);
    for (int i = 0; i < array->count(); i++)
        if (holdsString(array->objectAtIndex(i), string)) return true;
    return false;
}

void ruleSet(const std::string& text)
{
    const char* cursor = text.c_str();
    ZTError error = nullptr;
    ZBRef<ZTArray> rules = ZBRef<ZTArray>::adopt(ZTArray::readFromCString(&cursor, error, ZTObject::plainObject));
    if (!rules || namesOutsideAction(rules.get())) return;

    ZBRef<ZTArray> sorted = ZBRef<ZTArray>::adopt(new ZTArray(*rules, ZTObject::plainObject));
    VRule::sort(sorted.get());
    check(VRule::inPriorityOrder(sorted.get()));
    check(sorted->count() == rules->count());

    VMessage* message = new VMessage(VMessageID(30001), 12000);
    message->setReturnPath("<joe@example.org>");
    message->addInactiveAddress("joe@example.org", "From", "Joe Bloggs");
    message->addInactiveAddress("ann@example.com", "To", nullptr);
    {
        ZBMutableData headers;
        messageFlags flags;
        QuietRules processor(nullptr, nullptr, message, nullptr, &flags, &headers);
        VRule::Result result = processor.applyRules(rules.get());
        check(result == nullptr || result == &VRule::DiscardMessageResultCode || result == &VRule::MessageRejectedError ||
              holdsString(rules.get(), result));
        const std::string added(headers.bytes(), headers.length());
        check(added.empty() || (added.front() != '\n' && added.back() == '\n'));
        check(added.find('\r') == std::string::npos && added.find("\n\n") == std::string::npos);
    }
    message->release();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    ZBAutoreleasePool pool;
    if (data[0] >= 128) {
        ruleSet(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
        return 0;
    }
    const unsigned int day = data[0] % 7;
    const std::vector<std::string> fields = split(std::string(reinterpret_cast<const char*>(data + 1), size - 1), 3);
    const std::string& text = fields[0];
    const std::string& sample = fields[1];
    const std::string value = fields[2].c_str();

    unsigned int expected = 0;
    unsigned int read = VRule::readSize(value.c_str());
    if (modelSize(value, expected)) check(read == expected);
    check(VRule::checkSize(read, VRule::opIs, value.c_str()));

    unsigned int seconds = 86400;
    if (VRule::readTimeOfDay(value.c_str(), seconds)) {
        check(seconds < 86400);
        check(VRule::checkTimeOfDayAt(seconds, VRule::opIs, value.c_str()));
        check(!VRule::checkTimeOfDayAt(seconds + 86400, VRule::opGreater, value.c_str()));
    } else {
        check(seconds == 86400);
        check(!VRule::checkTimeOfDayAt(0, VRule::opIs, value.c_str()));
    }

    // The text tests, on the text and on its first line as a header field's value.
    const char* t = text.c_str();
    const char* s = sample.c_str();
    check(isText(t, VRule::opIs, s) != isText(t, VRule::opIsNot, s));
    check(isText(t, "IS NOT", s) == isText(t, VRule::opIsNot, s));
    check(!isText(t, "matches", s));
    if (sample.find(',') == std::string::npos) check(isText(t, VRule::opIn, s) == isText(t, VRule::opIs, s));
    bool longPattern = false;
    for (size_t at = 0, comma; (comma = sample.find(',', at)) != std::string::npos; at = comma + 1)
        longPattern = longPattern || comma - at >= 100;
    if (!longPattern && !sample.empty())
        check(isText(t, VRule::opIn, s) != isText(t, VRule::opNotIn, s));
    if (sample.empty()) check(isText(t, VRule::opNotIn, s));

    ZTString* op = ZTString::stringWithCString(VRule::opIs);
    ZTString* negated = ZTString::stringWithCString(VRule::opIsNot);
    ZTString* pattern = ZTString::stringWithCString(s);
    check(VRule::checkHeaderText(t, op, pattern) != VRule::checkHeaderText(t, negated, pattern));
    check(VRule::checkString(t, op, pattern) == isText(t, VRule::opIs, s));
    if (text.size() > 2 && text.front() == '<' && text.back() == '>')
        check(VRule::checkStringWithoutAngles(t, op, pattern) == isText(text.substr(1, text.size() - 2).c_str(), VRule::opIs, s));

    const char* name = DayOfWeekName(day);
    check(VRule::checkDayOfWeekAt(day, VRule::opIs, name));
    const std::string number = std::to_string(day);
    check(VRule::checkDayOfWeekAt(day, VRule::opIn, (number + ",x").c_str()));
    check(VRule::checkDayOfWeekAt(day, VRule::opIs, s) != VRule::checkDayOfWeekAt(day, VRule::opIsNot, s));

    // A line matches alone, and what follows an empty line is not read; a pattern with 8-bit
    // text also matches the line's encoded words decoded.
    const std::string first = text.substr(0, text.find_first_of("\r\n"));
    const bool eightBit = std::any_of(sample.begin(), sample.end(), [](char c) { return (c & 0x80) != 0; });
    const bool firstMatches = !first.empty() && (eightBit ? VRule::checkHeaderText(first.c_str(), op, pattern)
                                                          : isText(first.c_str(), VRule::opIs, s));
    check(linesMatch(first, s) == firstMatches);
    check(linesMatch(first + "\r\n\r\n" + text, s) == firstMatches);
    return 0;
}
