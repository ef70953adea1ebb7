// The SMTP client's command lines and reply sorting, without a connection.

// system
#include <gtest/gtest.h>

#include <cstring>
#include <string>

// transfer
#include "transfer/VSMTPOutStream.h"

namespace {

std::string line(const char* verb, const char* argument, bool bracket, const optionElem* options)
{
    char buffer[VSMTPOutStream::lineCapacity + VSMTPOutStream::lineReserve];
    unsigned int n = VSMTPOutStream::formCommand(buffer, verb, argument, bracket, options);
    return std::string(buffer, n);
}

}  // namespace

TEST(VSMTPOutStream, SortsReplies)
{
    struct Case {
        int code, low, high;
        SMTPReplyClass loose, strict;
    } cases[] = {
        {250, 250, 259, SMTPReplyClass::success, SMTPReplyClass::success},
        {259, 250, 259, SMTPReplyClass::success, SMTPReplyClass::success},
        {451, 250, 259, SMTPReplyClass::temporary, SMTPReplyClass::temporary},
        {550, 250, 259, SMTPReplyClass::permanent, SMTPReplyClass::permanent},
        // Outside every expected range: the return path is refused for good, a text is not.
        {354, 250, 259, SMTPReplyClass::permanent, SMTPReplyClass::temporary},
        {0, 250, 259, SMTPReplyClass::permanent, SMTPReplyClass::temporary},
        {220, 220, 229, SMTPReplyClass::success, SMTPReplyClass::success},
        {454, 220, 229, SMTPReplyClass::temporary, SMTPReplyClass::temporary},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VSMTPOutStream::sortReply(c.code, c.low, c.high), c.loose) << c.code;
        EXPECT_EQ(VSMTPOutStream::sortReplyStrict(c.code, c.low, c.high), c.strict) << c.code;
    }
    EXPECT_EQ(VSMTPOutStream::replyCode("250-SIZE"), 250);
    EXPECT_EQ(VSMTPOutStream::replyCode("hello"), 0);
}

TEST(VSMTPOutStream, FormsCommandLines)
{
    EXPECT_EQ(line("MAIL FROM:", "<>", true, nullptr), "MAIL FROM:<>\r\n");
    EXPECT_EQ(line("MAIL FROM:", "<a@b.example>", true, nullptr), "MAIL FROM:<a@b.example>\r\n");
    EXPECT_EQ(line("RCPT TO:", "a@b.example", true, nullptr), "RCPT TO:<a@b.example>\r\n");
    EXPECT_EQ(line("EHLO", "main.example", false, nullptr), "EHLO main.example\r\n");
    EXPECT_EQ(line("QUIT", nullptr, false, nullptr), "QUIT\r\n");

    const char* notices[] = {"FAILURE", "DELAY", nullptr};
    optionElem rcpt[] = {{"NOTIFY", optionElem::textList, notices, 0},
                         {"ORCPT", optionElem::originalRecipient, "a+b=c@d.example", 0},
                         {nullptr, 0, nullptr, 0}};
    EXPECT_EQ(line("RCPT TO:", "x@d.example", true, rcpt),
              "RCPT TO:<x@d.example> NOTIFY=FAILURE,DELAY ORCPT=rfc822;a+2Bb+3Dc@d.example\r\n");
    optionElem typed[] = {{"NOTIFY", optionElem::text, "NEVER", 0},
                          {"ORCPT", optionElem::originalRecipient, "rfc822;x@d.example", 0},
                          {nullptr, 0, nullptr, 0}};
    EXPECT_EQ(line("RCPT TO:", "x@d.example", true, typed),
              "RCPT TO:<x@d.example> NOTIFY=NEVER ORCPT=rfc822;x@d.example\r\n");
    // Sizes beyond 32 bits are written whole.
    optionElem mail[] = {{"RET", optionElem::text, "HDRS", 0},
                         {"SIZE", optionElem::integer, nullptr, 5000000000ull * 26 / 25},
                         {"BODY", optionElem::plain, nullptr, 0},
                         {"X", 9, nullptr, 0},
                         {nullptr, 0, nullptr, 0}};
    EXPECT_EQ(line("MAIL FROM:", "<>", true, mail), "MAIL FROM:<> RET=HDRS SIZE=5200000000 BODY X=???\r\n");
}

TEST(VSMTPOutStream, OverLongPartsNeverBreakTheLine)
{
    std::string huge(5000, 'a');
    std::string cut = line("RCPT TO:", huge.c_str(), true, nullptr);
    EXPECT_LE(cut.size(), VSMTPOutStream::lineCapacity);
    EXPECT_EQ(cut.substr(cut.size() - 3), ">\r\n");
    EXPECT_EQ(cut.find('\r'), cut.size() - 2);
    // A parameter that does not fit is left out whole, never cut inside an escape.
    std::string value(2000, '+');
    optionElem options[] = {{"ORCPT", optionElem::originalRecipient, value.c_str(), 0}, {nullptr, 0, nullptr, 0}};
    std::string address(3000, 'b');
    std::string withParameter = line("RCPT TO:", address.c_str(), true, options);
    EXPECT_EQ(withParameter.find("ORCPT"), std::string::npos);
    EXPECT_EQ(withParameter.substr(withParameter.size() - 3), ">\r\n");
}

TEST(VSMTPOutStream, ReadsTheSizeLimitOfAnEhloLine)
{
    struct Case {
        const char* line;
        uint64_t limit;
    } cases[] = {
        {"250-SIZE 35882577", 35882577},
        {"250 size 0", 0},
        {"250-SIZE", 0},
        {"250-SIZE 8000000000", 8000000000ull},
        // Too long to be a size: taken as no limit rather than a wrapped small one.
        {"250-SIZE 99999999999999999999999", 0},
        {"250-SIZE\t1000", 0},
    };
    for (const Case& c : cases) {
        SMTPOffers offers;
        bool more = false;
        (void)VSMTPOutStream::readReplyLine(c.line, unsigned(std::strlen(c.line)), more, &offers);
        EXPECT_TRUE(offers.size) << c.line;
        EXPECT_EQ(offers.sizeLimit, c.limit) << c.line;
    }
}
