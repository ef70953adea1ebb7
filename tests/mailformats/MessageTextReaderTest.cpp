// Message text and header readers: line-end conversion, header skipping, windows, unfolding,
// long lines, read errors; and subject prefixes.

// system
#include <string>

// gtest
#include <gtest/gtest.h>

// foundation
#include "foundation/ZTData.h"
#include "foundation/ZTFileHandle.h"
#include "foundation/ZTReadableSource.h"

// mailformats
#include "mailformats/MessageTextReader.h"
#include "mailformats/SubjectPrefixes.h"

namespace {

// Errors are pointers, with null for success, and the tests compare the address. They therefore
// see that this very error was passed on and not some other one.
constinit const ZTConstantString TestReadError{"test read error"};

// A memory source whose reads fail from a given offset on.
class FailingSource : public ZTReadableMemory {
public:
    FailingSource(const std::string& text, unsigned failFrom)
        : ZTReadableMemory(text.data(), unsigned(text.size()), "\n"), failFrom(failFrom)
    {
    }
    ZTError read(unsigned int bufferOffset, ZBMutableData& data, unsigned int sourceOffset,
                 unsigned int maxLength) const override
    {
        // The whole requested range counts: a read that ends exactly at failFrom succeeds, and one
        // that reaches a byte beyond it fails without delivering the part before.
        if (sourceOffset + maxLength > failFrom)
            return &TestReadError;
        return ZTReadableMemory::read(bufferOffset, data, sourceOffset, maxLength);
    }
    unsigned failFrom;
};

std::string text(const ZBMutableData& data)
{
    // Empty data may have no bytes pointer, and std::string must not be given a null one.
    return std::string(data.bytes() ? data.bytes() : "", data.length());
}

const std::string message = "Subject: a\n b\nFrom: x\n\nline one\nline two\n";

TEST(MessageTextReader, ConvertsLineEnds)
{
    ZTReadableMemory source(message.data(), unsigned(message.size()), "\n");
    ZBMutableData out;
    EXPECT_EQ(ReadMessageText(out, &source, true, "\r\n", nullptr, nullptr), nullptr);
    EXPECT_EQ(text(out), "line one\r\nline two\r\n");
    // The same `out` is used again: a call replaces its content and does not append to it.
    EXPECT_EQ(ReadMessageText(out, &source, false, "\r\n", nullptr, nullptr), nullptr);
    EXPECT_EQ(text(out), "Subject: a\r\n b\r\nFrom: x\r\n\r\nline one\r\nline two\r\n");

    std::string noEnd = "a\n\nlast";
    ZTReadableMemory cut(noEnd.data(), unsigned(noEnd.size()), "\n");
    // The last line has no line end in the source, and none is added.
    EXPECT_EQ(ReadMessageText(out, &cut, true, "\r\n", nullptr, nullptr), nullptr);
    EXPECT_EQ(text(out), "last");

    // No source means an empty text and no error; the "last" of the previous call is gone.
    EXPECT_EQ(ReadMessageText(out, nullptr, false, "\r\n", nullptr, nullptr), nullptr);
    EXPECT_EQ(out.length(), 0u);
}

TEST(MessageTextReader, Windows)
{
    ZTReadableMemory source(message.data(), unsigned(message.size()), "\n");
    ZBMutableData out;
    unsigned skip = 10, limit = 5;
    // Skip and limit count bytes of the converted text, where a line end is two bytes. Ten bytes
    // are "Subject: a", and the next five are CR, LF, blank, "b" and CR, so a window may cut a
    // line end in half.
    EXPECT_EQ(ReadMessageText(out, &source, false, "\r\n", &skip, &limit), nullptr);
    EXPECT_EQ(text(out), std::string("Subject: a\r\n b\r\n").substr(10, 5));
    // Both counters are counted down by what was used, so a caller can pass them on to a following
    // text.
    EXPECT_EQ(skip, 0u);
    EXPECT_EQ(limit, 0u);

    // The source's own line end: raw bytes, counters untouched.
    skip = 9;
    limit = 4;
    EXPECT_EQ(ReadMessageText(out, &source, false, "\n", &skip, &limit), nullptr);
    EXPECT_EQ(text(out), message.substr(9, 4));
    EXPECT_EQ(skip, 9u);
    EXPECT_EQ(limit, 4u);
    // A skip beyond the end gives an empty text and is no error.
    skip = unsigned(message.size()) + 1;
    EXPECT_EQ(ReadMessageText(out, &source, false, "\n", &skip, nullptr), nullptr);
    EXPECT_EQ(out.length(), 0u);

    // A limit beyond the text leaves what is left of it.
    limit = 1000;
    EXPECT_EQ(ReadMessageText(out, &source, true, "\r\n", nullptr, &limit), nullptr);
    EXPECT_EQ(text(out), "line one\r\nline two\r\n");
    // Two lines of eight letters, each with two bytes of line end, use up 20 of the limit.
    EXPECT_EQ(limit, 1000u - 20u);
}

TEST(MessageTextReader, LongLinesAndSplitLineEnds)
{
    // A CR LF source whose CR ends a piece: the pair is still one line end.
    std::string crlf = std::string(32767, 'a') + "\r\nb\r\n";
    // The letters and the CR make 32768 bytes, exactly one piece, so the LF is the first byte of
    // the next.
    ZTReadableMemory source(crlf.data(), unsigned(crlf.size()), "\r\n");
    ZBMutableData out;
    EXPECT_EQ(ReadMessageText(out, &source, false, "\n", nullptr, nullptr), nullptr);
    EXPECT_EQ(text(out), std::string(32767, 'a') + "\nb\n");

    std::string longLine = "H: v\n\n" + std::string(70000, 'x') + "\ny\n";
    ZTReadableMemory lf(longLine.data(), unsigned(longLine.size()), "\n");
    // 70000 letters span more than two pieces, and no line end may appear where one piece meets
    // the next.
    EXPECT_EQ(ReadMessageText(out, &lf, true, "\r\n", nullptr, nullptr), nullptr);
    EXPECT_EQ(text(out), std::string(70000, 'x') + "\r\ny\r\n");
}

TEST(MessageTextReader, OverLongHeaderLineIsNoEmptyLine)
{
    // The line end of a header line of exactly one piece starts the next piece; it ends that
    // line and is not the empty line that ends the header.
    std::string longLine = "X-Long: " + std::string(32768 - 8, 'h') + "\nTo: a\n\nbody\n";
    ZTReadableMemory source(longLine.data(), unsigned(longLine.size()), "\n");
    ZBMutableData out;
    EXPECT_EQ(ReadMessageText(out, &source, true, "\r\n", nullptr, nullptr), nullptr);
    EXPECT_EQ(text(out), "body\r\n");
    // The headers show the same from the other side: the long line gets a single line end, and
    // "To:" still belongs to the header.
    EXPECT_EQ(ReadMessageHeaders(out, &source, 0, rawHeaders, "\r\n"), nullptr);
    EXPECT_EQ(text(out), longLine.substr(0, 32768) + "\r\nTo: a\r\n\r\n");
}

TEST(MessageTextReader, ReadErrorsAreReported)
{
    std::string big = "H: v\n\n" + std::string(40000, 'z') + "\n";
    // The text has 40007 bytes. The first piece of 32768 can be read and the second one fails, so
    // the error comes when part of the text has already been collected.
    FailingSource source(big, 33000);
    ZBMutableData out;
    EXPECT_EQ(ReadMessageText(out, &source, true, "\r\n", nullptr, nullptr), &TestReadError);
    // The part read before the error is thrown away, so a caller cannot take it for a whole
    // message.
    EXPECT_EQ(out.length(), 0u);
    // Here the line end is the source's own, so the bytes are copied without conversion; the error
    // must come through on this path too.
    EXPECT_EQ(ReadMessageText(out, &source, false, "\n", nullptr, nullptr), &TestReadError);
    FailingSource early(message, 5);
    EXPECT_EQ(ReadMessageHeaders(out, &early, 0, rawHeaders, "\r\n"), &TestReadError);
    EXPECT_EQ(out.length(), 0u);
}

TEST(MessageTextReader, PiecesGoOnFromANewSourceAsOneRead)
{
    // Stopped after every line and resumed on another source of the same bytes, the pieces
    // join to what one read gives, for each window and line end.
    const std::string lines = message + std::string(40000, 'w') + "\n\nlast";
    struct Case {
        bool skipHeader;
        const char* eol;
        unsigned skip, limit;
    } cases[] = {{false, "\r\n", 0, MessageTextPieces::noLimit}, {true, "\r\n", 0, MessageTextPieces::noLimit},
                 {false, "\r\n", 11, 40010},   {true, "\r\n", 3, 5},
                 {false, "\n", 7, 33000},        {false, "\n", 0, MessageTextPieces::noLimit},
                 {true, "\r\n", 100000, 10}};
    for (const Case& c : cases) {
        ZBMutableData whole;
        unsigned skip = c.skip, limit = c.limit;
        ZTReadableMemory first(lines.data(), unsigned(lines.size()), "\n");
        // ReadMessageText wants a null pointer for no limit, while the pieces take the value
        // noLimit.
        ASSERT_EQ(ReadMessageText(whole, &first, c.skipHeader, c.eol, &skip,
                                  c.limit == MessageTextPieces::noLimit ? nullptr : &limit),
                  nullptr);
        MessageTextPieces pieces(c.skipHeader, c.eol, c.skip, c.limit);
        std::string joined;
        int runs = 0;
        // The bound of 100 keeps the test from hanging should the pieces never be done.
        while (!pieces.done() && runs < 100) {
            ZTReadableMemory again(lines.data(), unsigned(lines.size()), "\n");
            // The second callback asks whether to stop, and here it always says yes, so a run ends
            // early. The position is kept in `pieces`, which lets the next run go on with a source
            // that knows nothing of the last one.
            ASSERT_EQ(pieces.run(
                          again, [&](const char* b, unsigned n) { joined.append(b, n); },
                          [] { return true; }),
                      nullptr);
            runs++;
        }
        EXPECT_TRUE(pieces.done());
        EXPECT_EQ(joined, text(whole)) << c.skipHeader << c.eol << c.skip << " " << c.limit;
        // Windows with a limit below 100 may be finished in one run; the others must have been
        // interrupted at least once, or resuming was not tested.
        EXPECT_GT(runs, c.limit < 100 ? 0 : 1) << c.skip;
    }
    FailingSource failing(lines, 33000);
    MessageTextPieces pieces(false, "\r\n", 0, MessageTextPieces::noLimit);
    // Never asking to stop lets a single run reach the failing offset.
    EXPECT_EQ(pieces.run(failing, [](const char*, unsigned) {}, [] { return false; }), &TestReadError);
    // A failed run does not count as the end of the text.
    EXPECT_FALSE(pieces.done());
}

TEST(MessageTextReader, Headers)
{
    ZTReadableMemory source(message.data(), unsigned(message.size()), "\n");
    ZBMutableData out;
    EXPECT_EQ(ReadMessageHeaders(out, &source, 0, rawHeaders, "\r\n"), nullptr);
    EXPECT_EQ(text(out), "Subject: a\r\n b\r\nFrom: x\r\n\r\n");
    // Unfolding drops the line end but keeps the blank that began the next line: "a" and " b"
    // become "a b".
    EXPECT_EQ(ReadMessageHeaders(out, &source, 0, unfoldedHeaders, "\r\n"), nullptr);
    EXPECT_EQ(text(out), "Subject: a b\r\nFrom: x\r\n\r\n");
    // This mode goes on past the header into the body, which is not unfolded, and closes the
    // result with one more line end.
    EXPECT_EQ(ReadMessageHeaders(out, &source, 0, unfoldedText, "\n"), nullptr);
    EXPECT_EQ(text(out), "Subject: a b\nFrom: x\n\nline one\nline two\n\n");
    // Offset 14 is where "From:" begins, just after the folded subject.
    EXPECT_EQ(ReadMessageHeaders(out, &source, 14, rawHeaders, "\r"), nullptr);
    EXPECT_EQ(text(out), "From: x\r\r");

    std::string unterminated = "To: a\nCc: b";
    ZTReadableMemory cut(unterminated.data(), unsigned(unterminated.size()), "\n");
    // The source ends within the header. Its last line gets a line end, but the empty line that
    // ends a header is not made up.
    EXPECT_EQ(ReadMessageHeaders(out, &cut, 0, rawHeaders, "\r\n"), nullptr);
    EXPECT_EQ(text(out), "To: a\r\nCc: b\r\n");
    EXPECT_EQ(ReadMessageHeaders(out, nullptr, 0, rawHeaders, "\r\n"), nullptr);
    EXPECT_EQ(out.length(), 0u);
}

TEST(SubjectPrefixes, Strip)
{
    const char* prefix = nullptr;
    // The prefixes are stripped until none is left, whatever their kind, but the one reported is
    // the first found, here "Re:". It is compared by address, as one of the shared constants.
    EXPECT_STREQ(RemoveSubjectPrefixes("Re: RE> Fwd: Hello", false, &prefix), "Hello");
    EXPECT_EQ(prefix, SubjectReplyPrefix);
    // Set back to null, so the next check cannot pass on the value of the previous call.
    prefix = nullptr;
    // With true only reply prefixes are removed, and stripping stops at "Fwd:". Letter case and
    // the blanks between prefixes do not matter.
    EXPECT_STREQ(RemoveSubjectPrefixes("  re:RE>  Fwd: Hello", true, &prefix), "Fwd: Hello");
    EXPECT_EQ(prefix, SubjectReplyPrefix);
    prefix = nullptr;
    EXPECT_STREQ(RemoveSubjectPrefixes("fwd> re: x", false, &prefix), "x");
    EXPECT_EQ(prefix, SubjectForwardPrefixAngle);
    // A word that merely begins with "Re" is left alone, since a prefix needs its ":" or ">". The
    // caller may pass null if it does not want to know the prefix.
    EXPECT_STREQ(RemoveSubjectPrefixes("Reply", false, nullptr), "Reply");
    EXPECT_EQ(RemoveSubjectPrefixes(nullptr, false, nullptr), nullptr);
}

} // namespace
