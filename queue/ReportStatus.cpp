// A report's status code from its outcome and reason.

// system
#include <cctype>
#include <cstring>

// accounts
#include "accounts/VAccount.h"

// this folder
#include "queue/ReportStatus.h"

namespace {

// One to three digits at text, not followed by another digit: their count, else 0.
size_t digitRun(const char* text)
{
    size_t n = 0;
    while (n < 3 && std::isdigit(static_cast<unsigned char>(text[n]))) n++;
    return n > 0 && !std::isdigit(static_cast<unsigned char>(text[n])) ? n : 0;
}

// The remote reply a relay's report text quotes: the text after its first line end and blank.
const char* quotedReply(const char* reason)
{
    const char* at = std::strstr(reason, "\n ");
    return at != nullptr ? at + 2 : nullptr;
}

}  // namespace

std::string EnhancedCodeOfReply(const char* reply)
{
    if (reply == nullptr) return {};
    for (int i = 0; i < 3; i++)
        if (!std::isdigit(static_cast<unsigned char>(reply[i]))) return {};
    if (reply[3] != ' ' && reply[3] != '-') return {};
    const char* code = reply + 4;
    // The class must be the reply's own (a "550 4.2.2" says nothing sure of either).
    if (code[0] != reply[0] || (code[0] != '2' && code[0] != '4' && code[0] != '5') || code[1] != '.') return {};
    size_t subject = digitRun(code + 2);
    if (subject == 0 || code[2 + subject] != '.') return {};
    size_t detail = digitRun(code + 3 + subject);
    size_t end = 3 + subject + detail;
    if (detail == 0 || (code[end] != 0 && code[end] != ' ')) return {};
    return std::string(code, end);
}

std::string ReportStatusFor(VDeliveryOutcome outcome, const char* reason, bool fromRelay)
{
    switch (outcome) {
    case VDeliveryOutcome::Delivered: return "2.0.0";
    case VDeliveryOutcome::Relayed: return "2.1.0";
    case VDeliveryOutcome::Delayed: return "4.0.0";
    case VDeliveryOutcome::Failed:
    case VDeliveryOutcome::Expired: break;
    }
    if (reason != nullptr) {
        if (std::strcmp(reason, VAccount::AccountNotFoundError.cString()) == 0) return "5.1.1";
        // Full for longer than the queue waits for it: the mailbox is the cause, not the clock.
        if (std::strcmp(reason, VAccount::AccountIsFullError.cString()) == 0) return "5.2.2";
    }
    // Too long in the queue: a final failure, so a permanent status (delivery time expired).
    if (outcome == VDeliveryOutcome::Expired) return "5.4.7";
    const char* reply = fromRelay && reason != nullptr ? quotedReply(reason) : nullptr;
    if (reply == nullptr || reply[0] != '5') {
        // A recipient given up on after temporary refusals failed for want of time.
        return reply != nullptr && reply[0] == '4' ? "5.4.7" : "5.0.0";
    }
    std::string enhanced = EnhancedCodeOfReply(reply);
    return enhanced.empty() ? "5.0.0" : enhanced;
}
