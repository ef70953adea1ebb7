// VDataBaseTextScanner: walking the record lines of a text data base, reading and searching
// their fields, deleting and rewriting the current line.

// system
#include <cstring>

// foundation
#include "foundation/ZTArray.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTPropertyList.h"
#include "foundation/ZTString.h"
#include "foundation/ZTStringConv.h"

// mailformats
#include "mailformats/TabbedFields.h"

// kernel
#include "kernel/Server.h"

// this folder
#include "directory/VDataBaseText.h"
#include "directory/VDataSearch.h"

namespace {

// Keeps one cursor, recordOffset and recordLength, over the base's text in memory, with hasCurrent
// telling whether it marks a matched line. findNextRecord moves the cursor line by line until
// checkSearch accepts one, and the field readers and the changing methods work on that line, so
// they need a successful findNextRecord first. getField builds objects from a field, while
// getTextSearchField yields plain text for comparing. Changes go through the base's update, after
// which recordLength is adjusted so that the next step lands on the following line.
bool isStructuredStart(char c) { return c == '(' || c == '{' || c == '<' || c == '['; }

}  // namespace

// The header counts as the line before the first record. With the header "uid, cn, mail" (12 bytes
// with its tabs and LF) the first findNextRecord goes from 0 to 0 + 12.
VDataBaseTextScanner::VDataBaseTextScanner(VDataBaseText* base, VDataSearch* search)
    : base(base), search(search), recordOffset(0), recordLength(base->firstRecordOffset())
{
}

const char* VDataBaseTextScanner::lineEnd() const
{
    // Points at the LF itself, so it serves as the exclusive end of the line's text.
    return base->text().bytes() + recordOffset + recordLength - 1;
}

const char* VDataBaseTextScanner::fieldStart(int index) const
{
    // An index of -1, the answer for an unknown name, ends here as null too.
    if (!hasCurrent || index < 0) return nullptr;
    // The line ends in an LF, so the field search stops inside it.
    return FindConstTabbedField(base->text().bytes() + recordOffset, index);
}

void VDataBaseTextScanner::trimField(const char*& start, const char*& end)
{
    while (*start == ' ') start++;
    // An empty field starts on its tab or LF, so end stays equal to start and the backward trim
    // stops at once.
    end = start;
    while (*end != '\t' && *end != '\n') end++;
    while (end > start && end[-1] == ' ') end--;
}

ZTError VDataBaseTextScanner::findNextRecord()
{
    hasCurrent = false;
    const ZBMutableData& text = base->text();
    // Steps over the line last handled: its new length after an update, 0 after a delete.
    recordOffset += recordLength;
    for (;;) {
        // Zeroed before both error returns, so calling again after the end or after a missing LF
        // stays at the same offset and gives the same answer.
        recordLength = 0;
        if (recordOffset >= text.length()) return &EndOfTableResultCode;
        const char* start = text.bytes() + recordOffset;
        const char* lf = static_cast<const char*>(
            std::memchr(start, '\n', std::size_t(text.length() - recordOffset)));
        if (lf == nullptr) return &NoEOLError;
        // The length includes the LF: a line starting at 12 with its LF at 31 has length 20, and
        // the next one starts at 32.
        recordLength = unsigned(lf - start) + 1;
        // Set before the search is tested, because fieldStart answers null without a current line
        // and field tests would find no text.
        hasCurrent = true;
        if (checkSearch(search)) return nullptr;
        hasCurrent = false;
        recordOffset += recordLength;
    }
}

ZTError VDataBaseTextScanner::deleteRecord()
{
    if (!hasCurrent) return &NotInitedError;
    base->update(nullptr, 0, recordOffset, recordLength);
    hasCurrent = false;
    // The following line has moved up to recordOffset, so a length of 0 makes the next
    // findNextRecord examine it instead of skipping it.
    recordLength = 0;
    return nullptr;
}

// The line must bring its own LF, or it would run together with the next record.
ZTError VDataBaseTextScanner::updateCurrentLine(const ZBData& line)
{
    if (!hasCurrent) return &NotInitedError;
    base->update(line.bytes(), line.length(), recordOffset, recordLength);
    // A 20-byte line at 12 replaced by 25 bytes makes the next search start at 37, just behind the
    // new text.
    recordLength = line.length();
    return nullptr;
}

// Builds the whole new line in a separate buffer, as the old fields are still read from the base's
// text until updateCurrentLine replaces it. For each column the order is addValues, replaceValues,
// removeFields, then the old text.
ZTError VDataBaseTextScanner::updateRecord(const ZBDictionary* replaceValues,
                                           const ZBDictionary* addValues,
                                           const ZBArray* removeFields)
{
    if (!hasCurrent) return &NotInitedError;
    const ZTArray* fields = base->getAllFields();
    ZBMutableData line(recordLength);
    for (int i = 0; fields != nullptr && i < fields->count(); i++) {
        // The tab is written before any decision about the value, so a removed or absent field
        // leaves an empty column and later fields keep their positions.
        if (i > 0) line.appendSymbol('\t');
        const char* name = fields->cStringAtIndex(i);
        ZTObject* value = addValues != nullptr ? addValues->objectForKey(name) : nullptr;
        if (value == nullptr && replaceValues != nullptr) value = replaceValues->objectForKey(name);
        if (value != nullptr) {
            VDataBaseText::appendValue(line, value);
            continue;
        }
        if (removeFields != nullptr && removeFields->containsCString(name)) continue;
        const char* start = fieldStart(i);
        if (start == nullptr) continue;
        const char* end = nullptr;
        trimField(start, end);
        // The old text is copied as it stands, quotes and escapes included, without being decoded
        // and encoded again.
        line.appendBytes(start, std::size_t(end - start));
    }
    line.appendSymbol('\n');
    return updateCurrentLine(line);
}

// Null means no current line or no such column; NullObject means the line is too short for the
// column or its value can't be parsed. Otherwise the caller owns the result, as getAllFields does
// by adopting it.
ZTObject* VDataBaseTextScanner::getField(int index)
{
    const ZTArray* fields = base->getAllFields();
    if (!hasCurrent || index < 0 || fields == nullptr || index >= fields->count()) return nullptr;
    const char* start = fieldStart(index);
    if (start == nullptr) return VDataBase::NullObject;
    if (isStructuredStart(*start) || *start == '"') {
        const char* cursor = start;
        ZTError error = nullptr;
        // Parsing is bounded by the line's end, so an unclosed value can't run into the next
        // record.
        ZTObject* value = ZTPropertyList::readFromText(cursor, lineEnd(), error, ZTObject::plainObject);
        if (value != nullptr) return value;
        ServerLog(0, "Text Database: field %d: %X", index, error);
        return VDataBase::NullObject;
    }
    const char* end = nullptr;
    trimField(start, end);
    return new ZTString(ZTCopyCString(start, std::size_t(end - start)), ZTObject::plainObject,
                        adoptBytes);
}

ZTObject* VDataBaseTextScanner::getField(const char* name)
{
    return getField(base->fieldIndexFor(name));
}

ZTDictionary* VDataBaseTextScanner::getAllFields()
{
    if (!hasCurrent) return nullptr;
    const ZTArray* fields = base->getAllFields();
    ZTDictionary* result = new ZTDictionary(ZTObject::plainObject);
    for (int i = 0; fields != nullptr && i < fields->count(); i++) {
        ZBRef<ZTObject> value = ZBRef<ZTObject>::adopt(getField(i));
        // Columns the line lacks and values that failed to parse are left out; an empty field is
        // kept as an empty string.
        if (value && value.get() != VDataBase::NullObject)
            result->setObjectForKey(value.get(), fields->cStringAtIndex(i));
    }
    return result;
}

// The result points into the base's text or into searchBuffer, so use it before the base changes
// or another quoted field is decoded.
const char* VDataBaseTextScanner::getTextSearchField(VDataSearch* node, unsigned int& length)
{
    // A missing field is cached as -1, which differs from fieldIndexUnknown, so its name is looked
    // up once too. The cached column belongs to this base's header.
    if (node->fieldIndex == VDataSearch::fieldIndexUnknown)
        node->fieldIndex =
            node->fieldName != nullptr ? base->fieldIndexFor(node->fieldName->cString()) : -1;
    const char* start = fieldStart(node->fieldIndex);
    if (start == nullptr || isStructuredStart(*start)) return nullptr;
    const char* end = nullptr;
    trimField(start, end);
    length = unsigned(end - start);
    if (length <= 1 || *start != '"') return start;
    // Decoded whole, however long the value.
    searchBuffer.setLength(0);
    const char* p = start + 1;
    // Decoding stops at the first unescaped quote.
    while (p < end && *p != '"') {
        if (*p != '\\') {
            searchBuffer.appendSymbol(*p++);
            continue;
        }
        if (p + 1 >= end) break;
        char c = p[1];
        // Both n and e decode to LF.
        if (c == 'r' || c == 'n' || c == 't' || c == 'e') {
            searchBuffer.appendSymbol(c == 'r' ? '\r' : c == 't' ? '\t' : '\n');
            p += 2;
        } else if (ZTIsDigit(c) && p + 3 < end) {
            searchBuffer.appendSymbol(char((c - '0') * 100 + (p[2] - '0') * 10 + (p[3] - '0')));
            p += 4;
        } else {
            searchBuffer.appendSymbol(c);
            p += 2;
        }
    }
    length = searchBuffer.length();
    // A value decoded to nothing still has text.
    return searchBuffer.bytes() != nullptr ? searchBuffer.bytes() : "";
}
