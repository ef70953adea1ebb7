// VRule: testing conditions (header addresses, recipients, routes, header lines, size and
// the local clock) and the text and number comparisons they share.

// system
#include <strings.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

// foundation
#include "foundation/ZTArray.h"
#include "foundation/ZTData.h"
#include "foundation/ZTString.h"
#include "foundation/ZTTime.h"

// mailformats
#include "mailformats/MIMEHeaderDecoding.h"
#include "mailformats/MailDates.h"
#include "mailformats/MessageTextReader.h"
#include "mailformats/RFC822Headers.h"
#include "mailformats/WildcardMatch.h"

// this folder
#include "queue/VMessage.h"
#include "queue/VMessagePrivate.h"
#include "queue/VRule.h"

namespace {

bool Same(const char* text, const char* keyword) { return strcasecmp(text, keyword) == 0; }

const char* const headerAddressFields[] = {"From", "Sender", "Reply-To", "To", "Cc"};

bool MatchesWhole(const char* text, unsigned int length, const char* sample)
{
    return CheckTextAndSample(text, length, sample, false, true);
}

// "in" / "not in": is the text one of the comma-separated patterns? -1 when a pattern that a
// comma follows is 100 characters or longer (the test then fails).
int InList(const char* text, unsigned int length, const char* list)
{
    for (const char* cursor = list;;) {
        const char* comma = std::strchr(cursor, ',');
        size_t patternLength = comma != nullptr ? size_t(comma - cursor) : std::strlen(cursor);
        if (comma != nullptr && patternLength >= 100) return -1;
        std::string pattern(cursor, patternLength);
        if (MatchesWhole(text, length, pattern.c_str())) return 1;
        if (comma == nullptr) return 0;
        cursor = comma + 1;
    }
}

const char* ZTStringText(ZTObject* object)
{
    return object != nullptr && object->classID() == &ZTString::ID ? static_cast<ZTString*>(object)->cString() : nullptr;
}

// Header text as the rule's author reads it: RFC 2047 words decoded into UTF-8 (the charset
// the rule pages write); empty when the text holds no encoded word.
std::string DecodedWords(const char* text)
{
    if (text == nullptr || std::strstr(text, "=?") == nullptr) return {};
    ZBMutableData data;
    data.appendCString(text);
    const char* charset = "utf-8";
    DecodeMIMEHeaderFieldWithUTF8(data, charset, "utf-8");
    std::string decoded(data.bytes(), data.length());
    return decoded != text ? decoded : std::string();
}

unsigned int LocalNow()
{
    const unsigned int now = ZTGMTNonExactTime();
    return unsigned(int64_t(now) + ZTLocalTimeDeltaAt(now));
}

}  // namespace

bool VRule::cmpUnsignedNumbers(unsigned value, const char* op, unsigned reference)
{
    if (op == nullptr) return false;
    if (Same(op, opIs)) return value == reference;
    if (Same(op, opIsNot)) return value != reference;
    if (Same(op, opGreater)) return value > reference;
    if (Same(op, opLess)) return value < reference;
    return false;
}

bool VRule::checkVText(const char* text, unsigned length, const char* op, const char* sample)
{
    // A week-day condition passes its operation on even when it is not a string.
    if (op == nullptr) return false;
    if (text == nullptr) {
        text = "";
        length = 0;
    }
    if (sample == nullptr) sample = "";
    if (Same(op, opIs)) return MatchesWhole(text, length, sample);
    if (Same(op, opIsNot)) return !MatchesWhole(text, length, sample);
    if (Same(op, opIn)) return InList(text, length, sample) == 1;
    if (Same(op, opNotIn)) return sample[0] == 0 || InList(text, length, sample) == 0;
    return false;
}

bool VRule::checkText(const char* text, unsigned length, ZTObject* op, ZTObject* value)
{
    const char* opText = ZTStringText(op);
    if (opText == nullptr) return false;
    if (value != nullptr && ZTStringText(value) == nullptr) return false;
    return checkVText(text, length, opText, value != nullptr ? ZTStringText(value) : "");
}

bool VRule::checkString(const char* text, ZTObject* op, ZTObject* value)
{
    if (text == nullptr) text = "";
    return checkText(text, unsigned(std::strlen(text)), op, value);
}

bool VRule::checkHeaderText(const char* text, ZTObject* op, ZTObject* value, const char* whole)
{
    bool asWritten = checkString(text, op, value);
    std::string decoded = DecodedWords(whole != nullptr ? whole : text);
    if (decoded.empty()) return asWritten;
    // Either form may match; a negative operator must hold for both.
    const char* opText = ZTStringText(op);
    bool negative = opText != nullptr && (Same(opText, opIsNot) || Same(opText, opNotIn));
    bool asRead = checkString(decoded.c_str(), op, value);
    return negative ? asWritten && asRead : asWritten || asRead;
}

bool VRule::checkStringWithoutAngles(const char* address, ZTObject* op, ZTObject* value)
{
    if (address == nullptr) address = "";
    size_t length = std::strlen(address);
    if (length > 2 && address[0] == '<' && address[length - 1] == '>')
        return checkText(address + 1, unsigned(length - 2), op, value);
    return checkText(address, unsigned(length), op, value);
}

unsigned int VRule::readSize(const char* value)
{
    if (value == nullptr) return 0;
    if (value[0] == 'u' || value[0] == 'U') return 4294967295u;
    char* end = nullptr;
    long long number = std::strtoll(value, &end, 10);
    if (end == value) return 0;
    long long scale = *end == 'K' || *end == 'k' ? 1024 : *end == 'M' || *end == 'm' ? 1048576 : 1;
    // A number too large to scale is as large as any; one too small, as the reader's smallest.
    if (number > LLONG_MAX / scale) return 4294967295u;
    number = number < LLONG_MIN / scale ? LLONG_MIN : number * scale;
    if (number < 0) return unsigned(int(number));
    return number > 4294967295ll ? 4294967295u : unsigned(number);
}

bool VRule::checkSize(unsigned size, const char* op, const char* value)
{
    return cmpUnsignedNumbers(size, op, readSize(value));
}

bool VRule::readTimeOfDay(const char* value, unsigned int& seconds)
{
    if (value == nullptr) return false;
    char* end = nullptr;
    long hour = std::strtol(value, &end, 10);
    if (end == value) return false;
    unsigned int time = unsigned(((hour % 24) + 24) % 24) * 3600;
    if (*end == ':') {
        const char* start = end + 1;
        long minutes = std::strtol(start, &end, 10);
        time += unsigned(((minutes % 60) + 60) % 60) * 60;
        if (*end == ':') {
            start = end + 1;
            long secs = std::strtol(start, &end, 10);
            time += unsigned(((secs % 60) + 60) % 60);
        }
    }
    if ((*end == 'A' || *end == 'a') && time >= 43200) time -= 43200;
    else if ((*end == 'P' || *end == 'p') && time < 43200) time += 43200;
    seconds = time;
    return true;
}

bool VRule::checkTimeOfDayAt(unsigned int localSeconds, const char* op, const char* value)
{
    unsigned int reference = 0;
    if (!readTimeOfDay(value, reference)) return false;
    return cmpUnsignedNumbers(localSeconds % 86400, op, reference);
}

bool VRule::checkTimeOfDay(const char* op, const char* value) { return checkTimeOfDayAt(LocalNow(), op, value); }

bool VRule::checkDayOfWeekAt(unsigned int day, const char* op, const char* value)
{
    if (value == nullptr) return false;
    std::string text = std::isdigit(static_cast<unsigned char>(value[0])) ? std::to_string(day) : DayOfWeekName(day);
    return checkVText(text.c_str(), unsigned(text.size()), op, value);
}

bool VRule::checkDayOfWeek(const char* op, const char* value)
{
    return checkDayOfWeekAt((LocalNow() / 86400 + 4) % 7, op, value);
}

bool VRule::headerLinesMatch(const ZBData* lines, const char* pattern)
{
    if (pattern == nullptr || lines == nullptr) return false;
    // Header lines are ASCII: a pattern with other text can only mean the decoded words.
    bool typedWords = false;
    for (const char* p = pattern; *p != 0; p++)
        if (static_cast<unsigned char>(*p) >= 0x80) typedWords = true;
    const char* cursor = lines->bytes();
    const char* end = cursor + lines->length();
    while (cursor < end) {
        const char* lineEnd = cursor;
        while (lineEnd < end && *lineEnd != '\r' && *lineEnd != '\n') lineEnd++;
        if (lineEnd == cursor) return false;
        if (MatchesWhole(cursor, unsigned(lineEnd - cursor), pattern)) return true;
        if (typedWords) {
            std::string decoded = DecodedWords(std::string(cursor, lineEnd).c_str());
            if (!decoded.empty() && MatchesWhole(decoded.data(), unsigned(decoded.size()), pattern)) return true;
        }
        cursor = lineEnd;
        if (cursor < end && *cursor == '\r') cursor++;
        if (cursor < end && *cursor == '\n') cursor++;
    }
    return false;
}

const ZBMutableData* VRule::readMessageHeader()
{
    if (messageHeader == nullptr) {
        messageHeader = new ZBMutableData(4096);
        ReadableQueueMessage source(message);
        if (ReadMessageHeaders(*messageHeader, &source, 0, unfoldedHeaders, "\n") != nullptr)
            messageHeader->setLength(0);
    }
    return messageHeader;
}

bool VRule::checkSubject(ZTObject* op, ZTObject* value)
{
    const char* subject = message->getSubject();
    if (subject == nullptr || std::strlen(subject) < VMessage::subjectLimit || std::strstr(subject, "=?") == nullptr)
        return checkHeaderText(subject, op, value);
    // The kept subject can end inside an encoded word, and long non-ASCII subjects always
    // do: their words are read from the whole field, the last one as the scan keeps it.
    const ZBMutableData* header = readMessageHeader();
    std::string whole;
    unsigned int length = 0;
    for (int index = 0;; index++) {
        const char* field = FindRFCField(header, "Subject", index, &length);
        if (field == nullptr) break;
        whole.assign(field, length);
    }
    return checkHeaderText(subject, op, value, whole.empty() ? nullptr : whole.c_str());
}

bool VRule::scanRoutes(ZTObject* op, ZTObject* value, bool any)
{
    for (tempRoute* route = routes; route != nullptr; route = route->next)
        for (VTempBatch* batch = route->batches; batch != nullptr; batch = batch->next)
            for (VAddress* address = batch->first; address != nullptr; address = address->nextInBatch) {
                if (checkString(address->getAddress(), op, value) == any) return any;
                if (address == batch->last) break;
            }
    return !any;
}

bool VRule::scanRecipients(ZTObject* op, ZTObject* value, bool any)
{
    auto test = [&](VAddress* address) {
        const char* original = address->getOriginalAddress();
        return checkStringWithoutAngles(original != nullptr ? original : address->getAddress(), op, value);
    };
    for (VAddress* address = addresses; address != nullptr; address = address->nextInBatch) {
        if (test(address) == any) return any;
        if (address == lastAddress) break;
    }
    for (tempRoute* route = routes; route != nullptr; route = route->next)
        for (VTempBatch* batch = route->batches; batch != nullptr; batch = batch->next)
            for (VAddress* address = batch->first; address != nullptr; address = address->nextInBatch) {
                if (test(address) == any) return any;
                if (address == batch->last) break;
            }
    return !any;
}

bool VRule::checkConditions(ZTArray* conditions, const char* ruleName)
{
    if (conditions == nullptr) {
        log(1, "rule(%s) conditions element is not an array", ruleName);
        return false;
    }
    bool holds = true;
    for (int n = 0; holds && n < conditions->count(); n++) {
        ZTArray* condition = conditions->arrayAtIndex(n);
        if (condition == nullptr || condition->count() < 2) {
            log(1, "rule(%s) condition #%d is not an array", ruleName, n);
            holds = false;
        } else if (condition->cStringAtIndex(0) == nullptr) {
            log(1, "rule(%s) condition operation #%d is not a string", ruleName, n);
            holds = false;
        } else {
            holds = checkOne(condition, n, ruleName);
        }
    }
    return holds;
}

bool VRule::checkOne(ZTArray* condition, int n, const char* ruleName)
{
    const char* keyword = condition->cStringAtIndex(0);
    ZTObject* op = condition->objectAtIndex(1);
    ZTObject* value = condition->objectAtIndex(2);
    const char* opText = ZTStringText(op);
    const char* valueText = ZTStringText(value);
    bool result = false;
    bool known = true;
    const char* field = nullptr;
    for (const char* name : headerAddressFields)
        if (Same(keyword, name)) field = name;
    if (field != nullptr) {
        for (const inactiveAddress* a = message->getInactive(); a != nullptr && !result; a = a->next)
            if (Same(a->field, field)) result = checkString(a->address, op, value);
    } else if (Same(keyword, "Return-Path")) {
        const char* path = message->getReturnPath();
        result = checkStringWithoutAngles(path != nullptr && path[0] != 0 ? path : "<>", op, value);
    } else if (Same(keyword, tRuleToOrCc) || Same(keyword, tRuleEachToOrCc)) {
        bool any = Same(keyword, tRuleToOrCc);
        result = !any;
        for (const inactiveAddress* a = message->getInactive(); a != nullptr; a = a->next) {
            if (!Same(a->field, "To") && !Same(a->field, "Cc")) continue;
            if (checkString(a->address, op, value) == any) {
                result = any;
                break;
            }
        }
    } else if (Same(keyword, tRuleAnyRoute) || Same(keyword, tRuleEachRoute)) {
        result = scanRoutes(op, value, Same(keyword, tRuleAnyRoute));
    } else if (Same(keyword, tRuleAnyRecipient) || Same(keyword, tRuleEachRecipient)) {
        result = scanRecipients(op, value, Same(keyword, tRuleAnyRecipient));
    } else if (Same(keyword, "Subject")) {
        result = checkSubject(op, value);
    } else if (Same(keyword, "Message-Id")) {
        result = checkString(message->getMessageIdentifier(), op, value);
    } else if (Same(keyword, tRuleFromName)) {
        const inactiveAddress* from = message->findInactive("From", 0);
        result = checkHeaderText(from != nullptr ? from->comment : nullptr, op, value);
    } else if (Same(keyword, tRuleSize)) {
        result = checkSize(message->getSize(), opText, valueText);
    } else if (Same(keyword, tNotAutoGenerated)) {
        const char* path = message->getReturnPath();
        result = !message->autoGenerated && path != nullptr && path[0] != 0 && std::strcmp(path, "<>") != 0;
    } else if (Same(keyword, tHeaderField)) {
        result = headerLinesMatch(addedHeaders, valueText);
        if (!result && valueText != nullptr) {
            result = headerLinesMatch(readMessageHeader(), valueText);
        }
        if (opText != nullptr && Same(opText, opIsNot)) result = !result;
    } else if (Same(keyword, tTimeOfDay)) {
        result = checkTimeOfDay(opText, valueText);
    } else if (Same(keyword, tDateTime)) {
        unsigned int date = valueText != nullptr ? ReadRFCDateFromBuffer(valueText, ZTLocalTimeDelta()) : 0;
        if (date == 0) {
            log(3, "rule(%s) condition #%d(%s): incorrect date format: %s", ruleName, n, keyword,
                valueText != nullptr ? valueText : "");
            result = false;
        } else {
            result = cmpUnsignedNumbers(ZTGMTNonExactTime(), opText, date);
        }
    } else if (Same(keyword, tWeekDay)) {
        result = checkDayOfWeek(opText, valueText);
    } else {
        known = false;
        log(1, "rule(%s) unknown condition #%d: %s", ruleName, n, keyword);
    }
    if (known && !result) log(5, "rule(%s) condition #%d(%s) is false", ruleName, n, keyword);
    return result;
}
