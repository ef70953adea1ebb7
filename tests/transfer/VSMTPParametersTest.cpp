// The ESMTP parameters and xtext: printable values only, the field limits, repeated and
// unknown keywords; and the SMTP module's routing hooks on their own.

// system
#include <gtest/gtest.h>

#include <cstring>
#include <string>

// mailformats
#include "mailformats/RFC822Parser.h"

// transfer
#include "transfer/VSMTP.h"
#include "transfer/VSMTPParameters.h"

namespace {

bool mail(const char* text, SMTPMailParameters& out)
{
    return SMTPParseMailParameters(text, text + std::strlen(text), out);
}

bool rcpt(const char* text, SMTPRecipientParameters& out)
{
    return SMTPParseRecipientParameters(text, text + std::strlen(text), out);
}

TEST(SMTPParameters, XTextDecodesOnlyToPrintableBytes)
{
    struct Case {
        const char* text;
        bool ok;
        const char* value;
    } cases[] = {
        {"plain", true, "plain"},
        {"a+2Bb+3Dc", true, "a+b=c"},
        {"lower+2b", true, "lower+"},
        {"line+0Abreak", false, ""},
        {"nul+00", false, ""},
        {"del+7F", false, ""},
        {"space+20", false, ""},
        {"high+FF", false, ""},
        {"short+2", false, ""},
        {"bad+G0", false, ""},
        {"", true, ""},
    };
    for (const Case& c : cases) {
        char out[64];
        EXPECT_EQ(readHexEncoded(c.text, c.text + std::strlen(c.text), out, sizeof out, nullptr), c.ok)
            << c.text;
        EXPECT_STREQ(out, c.value) << c.text;
    }
    // A value over the field is refused, never cut.
    std::string longValue(64, 'x');
    char out[64];
    EXPECT_FALSE(readHexEncoded(longValue.data(), longValue.data() + 64, out, sizeof out, nullptr));
    char encoded[32];
    EXPECT_EQ(SMTPEncodeXText("a+b=c\n", 6, encoded, sizeof encoded), 12u);
    EXPECT_STREQ(encoded, "a+2Bb+3Dc+0A");
}

TEST(SMTPParameters, MailParameters)
{
    SMTPMailParameters p;
    ASSERT_TRUE(mail(" RET=HDRS ENVID=id+2B1 SIZE=4096 AUTH=<> BODY=8BITMIME", p));
    EXPECT_EQ(p.returnOption, 0);
    EXPECT_STREQ(p.envelopeID, "id+1");
    EXPECT_EQ(p.declaredSize, 4096u);
    EXPECT_TRUE(p.nullAuth());
    ASSERT_TRUE(mail("size=99999999999 ret=full", p));
    EXPECT_EQ(p.declaredSize, 0xFFFFFFFFu);
    EXPECT_EQ(p.returnOption, 1);
    ASSERT_TRUE(mail("", p));
    EXPECT_EQ(p.returnOption, -1);
    EXPECT_FALSE(p.hasAuth);
    for (const char* bad : {"ENVID=a+0Ab", "AUTH=x+0D+0AP", "RET=NONE", "SIZE=", "SIZE=1k",
                            "X=1", "ENVID=a ENVID=b", "RET=FULL RET=HDRS", "ENVID",
                            "BODY=BINARYMIME"}) {
        EXPECT_FALSE(mail(bad, p)) << bad;
    }
    // An ENVID may hold 100 characters, all kept: reports and the next server must see it
    // unchanged. A longer one keeps its first 100; a bad byte past them still refuses.
    std::string longId(99, 'i');
    ASSERT_TRUE(mail(("ENVID=" + longId + "+2B SIZE=1").c_str(), p));
    EXPECT_EQ(std::string(p.envelopeID), longId + "+");
    EXPECT_EQ(p.declaredSize, 1u);
    ASSERT_TRUE(mail(("ENVID=" + longId + "+2Bxyz").c_str(), p));
    EXPECT_EQ(std::string(p.envelopeID), longId + "+");
    EXPECT_FALSE(mail(("ENVID=" + longId + "xy+0A").c_str(), p));
}

TEST(SMTPParameters, RecipientParameters)
{
    SMTPRecipientParameters p;
    ASSERT_TRUE(rcpt("", p));
    EXPECT_FALSE(p.success);
    EXPECT_TRUE(p.failure && p.delay);
    ASSERT_TRUE(rcpt("NOTIFY=SUCCESS,DELAY ORCPT=RFC822;a+40b.example", p));
    EXPECT_TRUE(p.success && p.delay);
    EXPECT_FALSE(p.failure);
    EXPECT_STREQ(p.originalRecipient, "a@b.example");
    ASSERT_TRUE(rcpt("notify=never", p));
    EXPECT_FALSE(p.success || p.failure || p.delay);
    // As long as a queue file's recipient line reads back, and no longer.
    const std::string longest = "x-type;" + std::string(AddressBufferChars - 1 - 7, 'a');
    ASSERT_TRUE(rcpt(("ORCPT=" + longest).c_str(), p));
    EXPECT_EQ(longest, p.originalRecipient);
    EXPECT_FALSE(rcpt(("ORCPT=" + longest + "a").c_str(), p));
    // A blank of a quoted local part is an address's own (a relaying server sends it so).
    ASSERT_TRUE(rcpt("ORCPT=rfc822;\"a+20b\"@c.example", p));
    EXPECT_STREQ(p.originalRecipient, "\"a b\"@c.example");
    for (const char* bad : {"NOTIFY=", "NOTIFY=SOMETIMES", "NOTIFY=SUCCESS,", "ORCPT=rfc822;a+0Ab",
                            "ORCPT=rfc822;+00", "NOTIFY=NEVER NOTIFY=DELAY", "SIZE=1",
                            "ORCPT=rfc822;a+20b@c.example", "ORCPT=rf\"c;a+20b@c.example",
                            "ORCPT=rfc822;\"a\"+20b@c.example"}) {
        EXPECT_FALSE(rcpt(bad, p)) << bad;
    }
}

TEST(SMTPRouting, PercentRuleTurnsTheLastPercentOutsideQuotes)
{
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"a%b", "a@b"},       {"a%b%c", "a%b@c"}, {"a%b@c", "a%b@c"},
        {"\"a%b\"", "\"a%b\""}, {"plain", "plain"}, {"a%\"b\"", "a%\"b\""},
    };
    for (const Case& c : cases) {
        char user[255];
        std::strcpy(user, c.in);
        VSMTP::ConvertPercentHack(user);
        EXPECT_STREQ(user, c.out) << c.in;
    }
}

}  // namespace
