// Readable sources: the read contract of each kind, line reading with the source's own
// end-of-line (including lines longer than the buffer and split end-of-lines), portions, files
// and read errors.

// system
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

// foundation
#include "foundation/ZTData.h"
#include "foundation/ZTFileHandle.h"
#include "foundation/ZTFileManager.h"
#include "foundation/ZTReadableSource.h"
#include "foundation/ZTString.h"
#include "foundation/ZTUnixError.h"

namespace {

// All lines of a source, each as the bytes the reader returned.
std::vector<std::string> lines(const ZTReadableSource& source, unsigned int start = 0)
{
    // The reader hands out a pointer, so each line is copied before the next call reuses the same
    // buffer. One buffer and one position carry the reading state from call to call.
    std::vector<std::string> out;
    const char* lineEnd = nullptr;
    ZBMutableData buffer;
    unsigned int position = start;
    // Bounds the loop, so a reader that stopped advancing would give a wrong result and not a
    // hang.
    for (int guard = 0; guard < 100000; guard++) {
        const char* line = source.readLine(&lineEnd, buffer, &position);
        if (line == nullptr) break;
        out.emplace_back(line, static_cast<size_t>(lineEnd - line));
    }
    return out;
}

using Lines = std::vector<std::string>;

TEST(ZTReadableSource, LineReadingTable)
{
    struct Case {
        std::string text;
        const char* eol;
        Lines want;
    };
    // An end-of-line closes a line and starts no further one: "a\nb\n" and "a\nb" both give two
    // lines, and "\n\n" gives two empty ones. Under "\r\n" a lone CR is ordinary text, hence
    // "b\rc" stays whole.
    const Case cases[] = {
        {"a\nb\n", "\n", {"a", "b"}},
        {"a\nb", "\n", {"a", "b"}},
        {"", "\n", {}},
        {"\n\n", "\n", {"", ""}},
        {"a\r\nb\rc\r\n", "\r\n", {"a", "b\rc"}},
        {"a\r\n\r\n.\r\n", "\r\n", {"a", "", "."}},
        {"no end", "\r\n", {"no end"}},
    };
    for (const Case& c : cases) {
        ZTReadableMemory source(c.text.data(), static_cast<unsigned>(c.text.size()), c.eol);
        EXPECT_EQ(lines(source), c.want) << c.text;
    }
}

TEST(ZTReadableSource, LongLinesComeInPieces)
{
    // 40000 bytes without an end-of-line come back as 32767 + 7233. Nothing in the result marks
    // the first piece as unfinished, so a caller sees it as a line of its own.
    std::string text(40000, 'x');
    text += "\nx\n";
    ZTReadableMemory source(text.data(), static_cast<unsigned>(text.size()), "\n");
    Lines got = lines(source);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].size(), 32767u);
    EXPECT_EQ(got[1].size(), 7233u);
    EXPECT_EQ(got[2], "x");
}

TEST(ZTReadableSource, EndOfLineSplitAtTheRefillBoundary)
{
    // A CR at the last byte of a full buffer and its LF at the first byte after it.
    std::string text(32767, 'y');
    // The CR lands at offset 32767 and the LF at 32768. How the 32767 text bytes are divided
    // between the first two pieces is left open; only their sum and the absence of a CR are fixed.
    text += "\r\nnext\r\n";
    ZTReadableMemory source(text.data(), static_cast<unsigned>(text.size()), "\r\n");
    Lines got = lines(source);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].size() + got[1].size(), 32767u);  // the piece and its rest, no CR inside
    EXPECT_EQ(got[0].find('\r'), std::string::npos);
    EXPECT_EQ(got[1].find('\r'), std::string::npos);
    EXPECT_EQ(got[2], "next");
}

TEST(ZTReadableSource, PositionsAndStartOffset)
{
    std::string text = "one\ntwo\nthree\n";
    ZTReadableMemory source(text.data(), static_cast<unsigned>(text.size()), "\n");
    const char* lineEnd = nullptr;
    ZBMutableData buffer;
    unsigned int position = 0;
    const char* line = source.readLine(&lineEnd, buffer, &position);
    // linePosition is asked with the buffer and position that the same readLine call left behind,
    // before the next call moves them on. "one\n" takes 4 bytes, so the second line starts at 4,
    // and after "two\n" the third starts at 8.
    EXPECT_EQ(source.linePosition(line, buffer, position), 0u);
    line = source.readLine(&lineEnd, buffer, &position);
    EXPECT_EQ(source.linePosition(line, buffer, position), 4u);
    EXPECT_EQ(lines(source, 8), Lines{"three"});
}

TEST(ZTReadableSource, ReadContractOfMemoryAndPortion)
{
    std::string text = "0123456789abcde";  // 15 bytes
    ZTReadableMemory memory(text.data(), 15, "\n");
    ZBMutableData data;
    data.appendCString("XY");
    // The first argument is how many bytes already in data are kept. Here "XY" stays and the 5
    // bytes from offset 10 follow it; asking for 100 is no error when fewer are left.
    EXPECT_EQ(memory.read(2, data, 10, 100), nullptr);
    EXPECT_EQ(std::string(data.bytes(), data.length()), "XYabcde");
    // An offset equal to the size succeeds with nothing read, and keeping 0 bytes empties data.
    // One further, at 16, is the end-of-file error and leaves data as it was.
    EXPECT_EQ(memory.read(0, data, 15, 10), nullptr);
    EXPECT_EQ(data.length(), 0u);
    data.appendCString("keep");
    EXPECT_EQ(memory.read(0, data, 16, 10), &ZTFileHandle::EOFReadError);
    EXPECT_EQ(std::string(data.bytes(), data.length()), "keep");

    // The bounds are start and exclusive end, and the size comes from them alone: 20 - 10 = 10,
    // although memory has only 5 bytes from there. The read then yields those 5, while offset 11
    // fails because it exceeds the portion's own size.
    ZTReadablePortion portion(&memory, 10, 20);
    EXPECT_EQ(portion.size(), 10u);
    EXPECT_STREQ(portion.eolString(), "\n");
    EXPECT_EQ(portion.read(0, data, 0, 100), nullptr);
    EXPECT_EQ(std::string(data.bytes(), data.length()), "abcde");
    EXPECT_EQ(portion.read(0, data, 11, 1), &ZTFileHandle::EOFReadError);

    ZTReadablePortion inner(&memory, 3, 9);
    EXPECT_EQ(lines(inner), Lines{"345678"});
    // Reading at exactly the end gives an empty object, which the caller must release; one byte
    // past it gives null.
    ZTMutableData* copy = inner.readMutable(inner.size(), 10);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->length(), 0u);
    copy->release();
    EXPECT_EQ(inner.readMutable(7, 1), nullptr);
    EXPECT_STREQ(inner.classID()->cString(), "ZTReadablePortion");
    EXPECT_STREQ(memory.classID()->cString(), "ZTReadableMemory");
}

TEST(ZTReadableSource, FileSourceFollowsTheFile)
{
    // mkdtemp writes the chosen name into this array, so it must be writable, and the clean-up at
    // the end uses the same array.
    char pattern[] = "/tmp/zt-rs-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    std::string path = std::string(pattern) + "/message";
    // 8 + 11 + 1 + 4 = 24 bytes, which puts "body" at offset 20, where the later read starts.
    ASSERT_EQ(ZTFileManager::rewrite(path.c_str(), "From: a\nSubject: b\n\nbody", 24, writeAtomically), nullptr);
    ZTError error = nullptr;
    ZTFileHandle* handle = ZTFileHandle::fileHandleForUpdatingAtPath(path.c_str(), error, ZTObject::plainObject);
    ASSERT_NE(handle, nullptr);
    {
        ZTReadableFileSource source(handle);
        handle->release();  // the source keeps its own reference
        EXPECT_EQ(source.size(), 24u);
        EXPECT_STREQ(source.eolString(), "\n");
        EXPECT_EQ(lines(source), (Lines{"From: a", "Subject: b", "", "body"}));
        // The raw handle is still usable here only because source holds a reference until the end
        // of this block. Six bytes at offset 24 make the file 30 long, so offset 31 below lies
        // past the end.
        EXPECT_EQ(handle->writeData(24, "\nmore\n", 6), nullptr);  // the size is taken anew
        EXPECT_EQ(lines(source, 20), (Lines{"body", "more"}));
        ZBMutableData data;
        EXPECT_EQ(source.read(0, data, 31, 1), &ZTFileHandle::EOFReadError);
    }
    {
        // A handle that cannot read: the error comes back from read, readMutable gives null
        // and line reading ends as at the end of the source.
        ZTFileHandle* writeOnly = ZTFileHandle::fileHandleForWritingAtPath(path.c_str(), error, ZTObject::plainObject);
        ASSERT_NE(writeOnly, nullptr);
        ZTReadableFileSource source(writeOnly);
        writeOnly->release();
        ZBMutableData data;
        EXPECT_EQ(source.read(0, data, 0, 5), ZTUnixError(EBADF));
        EXPECT_EQ(source.readMutable(0, 5), nullptr);
        EXPECT_EQ(lines(source), Lines{});
    }
    std::system((std::string("rm -rf ") + pattern).c_str());
}

} // namespace
