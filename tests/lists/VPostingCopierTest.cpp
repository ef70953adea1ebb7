// The subject of a list copy: a subject longer than the room is cut where no encoded word and
// no UTF-8 character is split, with the list prefix in front.

// system
#include <string>

// gtest
#include <gtest/gtest.h>

// lists
#include "lists/VPostingCopier.h"

namespace {

// "Вопрос о настройке почтов" and "ого сервера", as a mailer folds a longer subject.
const std::string firstWord = "=?utf-8?b?0JLQvtC/0YDQvtGBINC+INC90LDRgdGC0YDQvtC50LrQtSDQv9C+0YfRgtC+0LI=?=";
const std::string secondWord = "=?utf-8?b?0L7Qs9C+INGB0LXRgNCy0LXRgNCw?=";

std::string repeated(const std::string& piece, int n)
{
    std::string out;
    for (int i = 0; i < n; i++) out += piece;
    return out;
}

TEST(PostingSubject, ALongSubjectIsCutBetweenWholeWordsAndCharacters)
{
    struct Case {
        const char* charset;
        std::string subject;
        std::string expected;
    };
    const Case cases[] = {
        // Words in another charset stay encoded: the one that does not fit goes whole.
        {"iso-8859-1", firstWord + " " + secondWord, "[l] " + firstWord},
        {"utf-8", firstWord + " " + secondWord, "[l] Вопрос о настройке почтового сервера"},
        // One word longer than the room decodes to text that is cut, not dropped.
        {"utf-8", "=?utf-8?b?" + repeated("w6nDqcOp", 20) + "?=", "[l] " + repeated("é", 47)},
        // The prefix pushes decoded UTF-8 past the room: the cut keeps whole characters.
        {"utf-8", repeated("é", 49), "[l] " + repeated("é", 47)},
        {"iso-8859-1", repeated("x", 140), "[l] " + repeated("x", 95)},
        {"utf-8", "short", "[l] short"},
    };
    for (const Case& c : cases) {
        VPostingCopyRules rules;
        rules.charset = c.charset;
        rules.subjectPrefix = "[l] ";
        std::string out = decodeSubjectAndRemovePrefixes(rules, c.subject.data(), unsigned(c.subject.size()), 100,
                                                         true, true);
        EXPECT_EQ(out, c.expected) << c.charset << " " << c.subject;
        EXPECT_LE(out.size(), 99u);
    }
}

TEST(PostingSubject, TheListPrefixIsNeverDoubled)
{
    struct Case {
        bool prefixMode;
        const char* subject;
        const char* expected;
    };
    const Case cases[] = {
        {false, "Re: [l] Re: hi", "[l] Re: hi"},
        {false, "Re: [l] Re: [l] hi", "[l] Re: hi"},
        {false, "[l] [l] hi", "[l] hi"},
        {false, "Re: [l]", "[l] Re: "},
        {false, "[l]hi", "[l] [l]hi"},
        {true, "Re: [l] Re: [l] Re: hi", "Re: [l] hi"},
    };
    for (const Case& c : cases) {
        VPostingCopyRules rules;
        rules.charset = "utf-8";
        rules.subjectPrefix = "[l] ";
        rules.prefixMode = c.prefixMode;
        std::string subject = c.subject;
        EXPECT_EQ(decodeSubjectAndRemovePrefixes(rules, subject.data(), unsigned(subject.size()), 100, true, true),
                  c.expected)
            << c.subject;
    }
}

}  // namespace
