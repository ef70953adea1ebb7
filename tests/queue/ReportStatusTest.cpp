// A report's status code: the remote's enhanced code where its reply carries one that agrees
// with the reply, the class of the outcome otherwise, and the local causes it names.

// system
#include <gtest/gtest.h>
#include <string>

// accounts
#include "accounts/VAccount.h"

// queue
#include "queue/ReportStatus.h"

namespace {

TEST(ReportStatusTest, ReadsTheEnhancedCodeOnlyWhereItAgreesWithTheReply)
{
    struct Case {
        const char* reply;
        const char* code;
    } cases[] = {
        {"550 5.1.1 no such user", "5.1.1"},
        {"550-5.7.1 first line", "5.7.1"},
        {"552 5.3.4", "5.3.4"},
        {"554 5.123.456 long parts", "5.123.456"},
        {"451 4.2.1 busy", "4.2.1"},
        {"550 no such user", ""},
        {"550 4.2.2 class disagrees", ""},
        {"550 5.1.1234 detail too long", ""},
        {"550 5.1 half a code", ""},
        {"550 5..1 empty subject", ""},
        {"550 5.1.1x glued", ""},
        {"550 3.1.1 no such class", ""},
        {"55 5.1.1 short reply code", ""},
        {"550\t5.1.1 tab", ""},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(EnhancedCodeOfReply(c.reply), c.code) << c.reply;
    EXPECT_EQ(EnhancedCodeOfReply(nullptr), "");
}

TEST(ReportStatusTest, GivesEachOutcomeAStatusOfItsClass)
{
    using O = VDeliveryOutcome;
    const std::string notFound = VAccount::AccountNotFoundError.cString();
    const std::string full = VAccount::AccountIsFullError.cString();
    struct Case {
        O outcome;
        const char* reason;
        bool fromRelay;
        const char* status;
    } cases[] = {
        {O::Delivered, "delivered", false, "2.0.0"},
        {O::Relayed, "relayed via x.example", true, "2.1.0"},
        {O::Failed, "host x.example says:\n 550 5.1.1 no such user", true, "5.1.1"},
        {O::Failed, "message body rejected by x.example:\n 554 5.6.0 content refused", true, "5.6.0"},
        {O::Failed, "host x.example says:\n 550 no such user", true, "5.0.0"},
        {O::Failed, "host x.example says:\n 550 4.2.2 contradictory", true, "5.0.0"},
        // Given up after temporary refusals: failed, so never a 4.x.x.
        {O::Failed, "host x.example says:\n 452 4.2.2 mailbox full", true, "5.4.7"},
        {O::Expired, "x.example:451 4.2.1 busy", true, "5.4.7"},
        // A program's or a rule's text is not a remote reply, whatever it looks like.
        {O::Failed, "refused:\n 550 5.1.1 looks like a reply", false, "5.0.0"},
        {O::Failed, "x.example: the domain accepts no mail", true, "5.0.0"},
        {O::Failed, nullptr, false, "5.0.0"},
        {O::Failed, notFound.c_str(), false, "5.1.1"},
        {O::Failed, full.c_str(), false, "5.2.2"},
        {O::Expired, full.c_str(), false, "5.2.2"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ReportStatusFor(c.outcome, c.reason, c.fromRelay), c.status) << (c.reason ? c.reason : "(none)");
}

}  // namespace
