// The blocks of a delivery-status content, read in one pass over its lines.

// system
#include <strings.h>

#include <cstring>

// this folder
#include "lists/VDeliveryStatus.h"

namespace {

bool isBlank(std::string_view line) { return line.empty() || line == "\r"; }

// The value of the field when the line names it ("Name", blanks, ":", blanks), else null.
std::string_view FieldValue(std::string_view line, std::string_view name)
{
    if (line.size() < name.size() || strncasecmp(line.data(), name.data(), name.size()) != 0) return {};
    std::size_t at = name.size();
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) at++;
    if (at >= line.size() || line[at] != ':') return {};
    at++;
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) at++;
    std::size_t end = line.size();
    while (end > at && (line[end - 1] == ' ' || line[end - 1] == '\t' || line[end - 1] == '\r')) end--;
    // Never null for a field that is there, even when its value is empty.
    return std::string_view(line.data() + at, end - at);
}

void Note(std::string_view& field, std::string_view line, std::string_view name)
{
    if (field.data() != nullptr) return;
    std::string_view value = FieldValue(line, name);
    if (value.data() != nullptr) field = value;
}

}  // namespace

void ForEachRecipientBlock(const char* text, std::size_t length,
                           const std::function<void(const DeliveryStatusBlock&)>& visit)
{
    if (text == nullptr) return;
    const char* end = text + length;
    bool first = true, inBlock = false;
    DeliveryStatusBlock block;
    for (const char* p = text; p < end;) {
        const char* lf = static_cast<const char*>(std::memchr(p, '\n', std::size_t(end - p)));
        const char* stop = lf != nullptr ? lf : end;
        std::string_view line(p, std::size_t(stop - p));
        p = lf != nullptr ? lf + 1 : end;
        if (isBlank(line)) {
            // The first block ends at the first empty line, even when it has no line at all.
            if (inBlock && !first) visit(block);
            first = false;
            inBlock = false;
            block = DeliveryStatusBlock();
            continue;
        }
        inBlock = true;
        if (first) continue;
        Note(block.originalRecipient, line, "Original-Recipient");
        Note(block.finalRecipient, line, "Final-Recipient");
        Note(block.action, line, "Action");
        Note(block.status, line, "Status");
    }
    if (inBlock && !first) visit(block);
}
