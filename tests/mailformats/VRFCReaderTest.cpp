// The dot-terminated reader, the wire encoders and the envelope placing: pieces and added
// fields, the end of a message (no smuggling), line limits, round trips of awkward messages,
// and errors of sources and writers.

// system
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

// foundation
#include "foundation/ZTData.h"
#include "foundation/ZTFileHandle.h"
#include "foundation/ZTReadableSource.h"

// mailformats
#include "mailformats/RFCTextEncoder.h"
#include "mailformats/VRFCReader.h"

namespace {

struct Piece {
    std::string bytes;
    bool header;
};

// Input in chunks of a given size; records every piece.
struct Session {
    Session(std::string wire, size_t chunk) : wire(std::move(wire)), chunk(chunk) {}
    std::string wire;
    size_t chunk;
    size_t offset = 0;
    std::string current;
    unsigned int index = 0;
    std::vector<Piece> pieces;
    int failOutputAt = -1;

    std::string stored() const
    {
        std::string all;
        for (const Piece& p : pieces) all += p.bytes;
        return all;
    }
};

constinit const ZTConstantString TestWriteError{"test write failed"};

ZTError input(void* context, const char** bytes, unsigned int* count, unsigned int** index)
{
    Session* s = static_cast<Session*>(context);
    if (s->index >= s->current.size()) {
        s->current = s->wire.substr(s->offset, s->chunk);
        s->offset += s->current.size();
        s->index = 0;
    }
    *bytes = s->current.data();
    *count = unsigned(s->current.size());
    *index = &s->index;
    return nullptr;
}

ZTError output(void* context, const char* bytes, unsigned int count, bool header)
{
    Session* s = static_cast<Session*>(context);
    if (int(s->pieces.size()) == s->failOutputAt) return &TestWriteError;
    s->pieces.push_back({std::string(bytes, count), header});
    return nullptr;
}

struct Result {
    ZTError error;
    Session session;
};

Result readWire(const std::string& wire, bool dotTerminated = true, size_t chunk = 4096)
{
    Result r{nullptr, Session{wire, chunk}};
    r.error = RFCReader::read(input, output, &r.session, dotTerminated, 42);
    return r;
}

std::string encode(const std::string& stored, int lines = -1, size_t piece = 4096, bool crEndsLine = false)
{
    RFCTextEncoder encoder(lines, crEndsLine);
    ZBMutableData out;
    for (size_t i = 0; i < stored.size(); i += piece)
        if (encoder.encode(stored.data() + i, unsigned(std::min(piece, stored.size() - i)), out)) break;
    encoder.finish(out);
    return std::string(out.bytes(), out.length());
}

const char* const fields = "Date: x\nMessage-Id: y\n";

TEST(VRFCReader, PiecesAndAddedFields)
{
    RFCReader::messageIDHost = [] { return "main.example"; };
    Result r = readWire("\r\nbody\r\n.\r\n");
    ASSERT_EQ(r.error, nullptr);
    ASSERT_EQ(r.session.pieces.size(), 4u);
    EXPECT_EQ(r.session.pieces[0].bytes.substr(0, 6), "Date: ");
    EXPECT_TRUE(r.session.pieces[0].header);
    EXPECT_EQ(r.session.pieces[1].bytes, "Message-ID: <auto-000000000042@main.example>\n");
    EXPECT_EQ(r.session.pieces[2].bytes, "\n");
    EXPECT_FALSE(r.session.pieces[2].header);
    EXPECT_EQ(r.session.pieces[3].bytes, "body\n");
    RFCReader::messageIDHost = nullptr;

    r = readWire("Subject: a\r\n b\r\nDate : 1\r\nMessage-ID: m\r\n\r\nx\r\n.\r\n");
    ASSERT_EQ(r.error, nullptr);
    ASSERT_EQ(r.session.pieces.size(), 5u);
    EXPECT_EQ(r.session.pieces[0].bytes, "Subject: a\n b\n");
    EXPECT_EQ(r.session.stored(), "Subject: a\n b\nDate : 1\nMessage-ID: m\n\nx\n");

    // Only the fields of those names count: others that begin alike get both added.
    r = readWire("Dated: 1\r\nDate-Received: 2\r\nMessage-IDs: 3\r\n\r\nx\r\n.\r\n");
    ASSERT_EQ(r.error, nullptr);
    ASSERT_EQ(r.session.pieces.size(), 7u);
    EXPECT_EQ(r.session.pieces[3].bytes.substr(0, 6), "Date: ");
    EXPECT_EQ(r.session.pieces[4].bytes, "Message-ID: <auto-000000000042@localhost>\n");

    // A header line without a colon ends the header and is the first body line.
    r = readWire("Date: d\r\nMessage-ID: m\r\nno colon here\r\nmore\r\n.\r\n");
    EXPECT_EQ(r.session.stored(), "Date: d\nMessage-ID: m\n\nno colon here\nmore\n");
    EXPECT_FALSE(r.session.pieces[3].header);

    // The dot line ends the message inside the header too.
    r = readWire("Subject: s\r\n.\r\n");
    ASSERT_EQ(r.error, nullptr);
    ASSERT_EQ(r.session.pieces.size(), 4u);
    EXPECT_EQ(r.session.pieces[0].bytes, "Subject: s\n");
    EXPECT_EQ(r.session.pieces[3].bytes, "\n");
}

TEST(VRFCReader, DotStuffingAndTheEnd)
{
    struct Case {
        const char *wire, *stored;
        bool dotTerminated;
    } cases[] = {
        {"..x\r\n.\r\n", "..x\n.\n", false}, // not dot-terminated: unchanged, no end
        {"..x\r\n.\r\n", ".x\n", true},
        {"...\r\n.\r\n", "..\n", true},
        {"a\r\n.\r\nafter\r\n.\r\n", "a\n", true},
        // A "." line with a bare LF on either side is text, never the end.
        {"a\n.\nb\r\n.\r\n", "a\n.\nb\n", true},
        {"a\r\n.\nb\r\n.\r\n", "a\n.\nb\n", true},
        {"a\n.\r\nb\r\n.\r\n", "a\n.\nb\n", true},
        {"a\r\n.\rb\r\n.\r\n", "a\n\rb\n", true},
        // Bare CRs are kept in the body; CR LF and LF are line ends.
        {"a\rb\r\n\r\r\n.\r\n", "a\rb\n\r\n", true},
        {"no final line end", "no final line end\n", false},
        {"x\r", "x\r\n", false},
    };
    for (const Case& c : cases) {
        const std::string wire = std::string(fields) + "\r\n" + c.wire;
        for (size_t chunk : {size_t(1), size_t(2), size_t(4096)}) {
            Result r = readWire(wire, c.dotTerminated, chunk);
            ASSERT_EQ(r.error, nullptr) << c.wire;
            EXPECT_EQ(r.session.stored(), std::string(fields) + "\n" + c.stored) << c.wire << " chunk " << chunk;
        }
    }
    Result r = readWire(std::string(fields) + "\r\nsmuggled\n.\nMAIL FROM:<x>\n", true);
    EXPECT_EQ(r.error, &MessageNoDotLineError);
    r = readWire("Subject: x\r\n", true);
    EXPECT_EQ(r.error, &MessageNoDotLineError);
}

// A bare CR in the header ends its line, so the fields are those every other reader finds:
// the text after it is a field of its own, a continuation, or the first body line.
TEST(VRFCReader, BareCRInTheHeaderEndsTheLine)
{
    struct Case {
        const char *wire, *stored;
    } cases[] = {
        {"Subject: hi\rBcc: evil@x\r\n\r\nbody\r\n.\r\n", "Subject: hi\nBcc: evil@x\n\nbody\n"},
        {"Subject: a\r b\r\n\r\nbody\r\n.\r\n", "Subject: a\n b\n\nbody\n"},
        {"Subject: a\rno colon\r\n.\r\n", "Subject: a\n\nno colon\n"},
        {"Subject: a\r\rbody\rstays\r\n.\r\n", "Subject: a\n\nbody\rstays\n"},
        // A dot after a bare CR is no end of the message.
        {"Subject: a\r.\r\nB: c\r\n\r\nx\r\n.\r\n", "Subject: a\n\n.\nB: c\n\nx\n"},
    };
    for (const Case& c : cases) {
        const std::string wire = std::string("Date: x\r\nMessage-Id: y\r\n") + c.wire;
        for (size_t chunk : {size_t(1), size_t(4096)}) {
            Result r = readWire(wire, true, chunk);
            ASSERT_EQ(r.error, nullptr) << c.wire;
            EXPECT_EQ(r.session.stored(), std::string(fields) + c.stored) << c.wire << " chunk " << chunk;
        }
    }
}

TEST(VRFCReader, LongLinesAreConsumedAndReported)
{
    const std::string longest(RFCReader::maxLineLength - 1, 'a');
    Result r = readWire(std::string(fields) + "\r\n" + longest + "\r\n.\r\n");
    ASSERT_EQ(r.error, nullptr);
    EXPECT_EQ(r.session.pieces.back().bytes, longest + "\n");

    // One byte more: the rest of the message is consumed, nothing of it is left for commands.
    Session s{std::string(fields) + "\r\nfirst\r\n" + longest + "a\r\nQUIT\r\n.\r\nNOOP\r\n", 1000};
    EXPECT_EQ(RFCReader::read(input, output, &s, true, 1), &MessageLineTooLongError);
    EXPECT_EQ(s.stored(), std::string(fields) + "\nfirst\n");
    std::string rest = s.current.substr(s.index) + s.wire.substr(s.offset);
    EXPECT_EQ(rest, "NOOP\r\n");

    // A header field with its continuation lines counts as one piece.
    std::string field = "Subject: " + std::string(30000, 'x') + "\r\n";
    for (int i = 0; i < 3; i++) field += " " + std::string(30000, 'y') + "\r\n";
    r = readWire(field + "\r\nb\r\n.\r\n");
    EXPECT_EQ(r.error, &MessageLineTooLongError);
    // A long line in the header is refused as in the body; one within the limit is kept.
    r = readWire("Subject: " + std::string(RFCReader::maxLineLength, 'x') + "\r\n\r\nb\r\n.\r\n");
    EXPECT_EQ(r.error, &MessageLineTooLongError);
    r = readWire("X: " + std::string(RFCReader::maxLineLength - 4, 'x') + "\r\n\r\nb\r\n.\r\n");
    EXPECT_EQ(r.error, nullptr);
}

TEST(VRFCReader, OutputErrorsStopTheReader)
{
    for (int failAt = 0; failAt < 5; ++failAt) {
        Session s{"Subject: s\r\n\r\nbody\r\n.\r\n", 4096};
        s.failOutputAt = failAt;
        EXPECT_EQ(RFCReader::read(input, output, &s, true, 1), &TestWriteError) << failAt;
    }
    // Also at the end of input that is not dot-terminated.
    Session s{"Subject: s", 4096};
    s.failOutputAt = 0;
    EXPECT_EQ(RFCReader::read(input, output, &s, false, 1), &TestWriteError);
}

TEST(VRFCReader, EncoderRules)
{
    EXPECT_EQ(encode(".a\n..b\nc.\n"), "..a\r\n...b\r\nc.\r\n.\r\n");
    EXPECT_EQ(encode("no end"), "no end\r\n.\r\n");
    EXPECT_EQ(encode("h: 1\n\nb1\nb2\n", 0), "h: 1\r\n\r\n.\r\n");
    EXPECT_EQ(encode("h: 1\n\nb1\nb2\n", 1), "h: 1\r\n\r\nb1\r\n.\r\n");
    EXPECT_EQ(encode("h: 1\n\nb1\nb2\n", -1), "h: 1\r\n\r\nb1\r\nb2\r\n.\r\n");
    // Pieces cut anywhere, even between a line end and a leading dot.
    EXPECT_EQ(encode("a\n.b\n\n.\n", -1, 1), "a\r\n..b\r\n\r\n..\r\n.\r\n");

    // With CRs as line ends no bare CR goes out: a stored CR LF is one line end, a dot behind
    // a CR is doubled, and a CR counts as a line for the limit, in pieces cut anywhere.
    struct CRCase {
        const char* stored;
        int lines;
        const char* wire;
    };
    for (const CRCase& c : {CRCase{"a\rb\n", -1, "a\r\nb\r\n.\r\n"},
                          CRCase{"a\r\nb\r\n", -1, "a\r\nb\r\n.\r\n"},
                          CRCase{"h: 1\n\nx\r.\r\r\nRETR 1\n", -1, "h: 1\r\n\r\nx\r\n..\r\n\r\nRETR 1\r\n.\r\n"},
                          CRCase{"h: 1\n\r\nb1\rb2\n", 1, "h: 1\r\n\r\nb1\r\n.\r\n"},
                          CRCase{"h: 1\n\nb1\r\nb2\n", 1, "h: 1\r\n\r\nb1\r\n.\r\n"},
                          CRCase{"end\r", -1, "end\r\n.\r\n"}}) {
        for (size_t piece : {size_t(1), size_t(2), size_t(4096)})
            EXPECT_EQ(encode(c.stored, c.lines, piece, true), c.wire) << c.stored << " piece " << piece;
    }

    const std::string text = "h: 1\n\n.b1\nb2\n";
    auto fileOutput = [&](int* counter, unsigned int size) {
        std::string out;
        unsigned int position = 0;
        char lineStart = 1;
        bool headerPassed = false;
        char buffer[64];
        while (unsigned n = EncodeFileOutput(text.data(), &position, unsigned(text.size()), buffer,
                                             size, &lineStart, &headerPassed, counter))
            out.append(buffer, n);
        return out;
    };
    int counter = 1;
    EXPECT_EQ(fileOutput(&counter, 64), "h: 1\r\n\r\n");
    counter = 0;
    EXPECT_EQ(fileOutput(&counter, 64), "");
    counter = 2;
    EXPECT_EQ(fileOutput(&counter, 3), "h: 1\r\n\r\n..b1\r\n");
    EXPECT_EQ(fileOutput(nullptr, 2), "h: 1\r\n\r\n..b1\r\nb2\r\n");
    // Stored CR LF line ends count as lines, the blank one ending the header.
    const std::string crlf = "h: 1\r\n\r\nb1\r\nb2\r\n";
    for (int lines : {1, 2}) {
        std::string out;
        unsigned int position = 0;
        char lineStart = 1;
        bool headerPassed = false;
        char buffer[64];
        int left = lines;
        while (unsigned n = EncodeFileOutput(crlf.data(), &position, unsigned(crlf.size()), buffer,
                                             sizeof buffer, &lineStart, &headerPassed, &left))
            out.append(buffer, n);
        EXPECT_EQ(out, lines == 1 ? "h: 1\r\n\r\n" : "h: 1\r\n\r\nb1\r\n");
    }

    // The SMTP text sends no bare CR: each goes as a line end, a stored CR LF as one, and a dot
    // behind a CR is doubled; the stored text arrives in blocks cut anywhere.
    struct Case {
        const char* stored;
        const char* wire;
    };
    for (const Case& c : {Case{"a\rb\n", "a\r\nb\r\n"}, Case{"a\r\nb\r\n", "a\r\nb\r\n"},
                          Case{"x\r.\rMAIL FROM:<y@z>\n", "x\r\n..\r\nMAIL FROM:<y@z>\r\n"},
                          Case{"\r\n\r\n.\n", "\r\n\r\n..\r\n"}, Case{"end\r", "end\r\n"}}) {
        const std::string stored = c.stored;
        for (size_t block : {size_t(1), size_t(2), stored.size()}) {
            std::string out;
            char lineStart = 1;
            char buffer[4];
            for (size_t at = 0; at < stored.size(); at += block) {
                unsigned int position = 0;
                unsigned int length = unsigned(std::min(block, stored.size() - at));
                while (unsigned n = EncodeFileOutput(stored.data() + at, &position, length, buffer, sizeof buffer,
                                                     &lineStart, nullptr, nullptr))
                    out.append(buffer, n);
            }
            EXPECT_EQ(out, c.wire) << "block " << block;
            EXPECT_NE(lineStart, 0) << "ends at a line start";
        }
    }

    // NULs that start a line are held until its first other byte: a dot there stuffs the
    // line, so that a receiver dropping NULs finds no lone dot; the wire reads back as stored.
    using namespace std::string_literals;
    const std::pair<std::string, std::string> nulCases[] = {
        {"\0.\n"s, ".\0.\r\n"s},        {"\0\0.x\n"s, ".\0\0.x\r\n"s},
        {"\0\n.\n"s, "\0\r\n..\r\n"s},  {"a\0.\n"s, "a\0.\r\n"s},
        {"\r\0.\n"s, "\r\n.\0.\r\n"s},  {"\0\r\n\0\0"s, "\0\r\n"s},
        {"..\0\n"s, "...\0\r\n"s},      {"\0\0\0\0\0\0\0\0\0\0.\n"s, ".\0\0\0\0\0\0\0\0\0\0.\r\n"s},
        {"\0\0\0\n"s, "\0\0\0\r\n"s},
    };
    for (const auto& [stored, wire] : nulCases) {
        for (size_t block : {size_t(1), size_t(3), stored.size()}) {
            std::string out;
            char lineStart = 1;
            unsigned int held = 0;
            // One byte past the size given stays untouched: the NULs can fill the room.
            char buffer[5] = {0, 0, 0, 0, '#'};
            for (size_t at = 0; at < stored.size(); at += block) {
                unsigned int position = 0;
                unsigned int length = unsigned(std::min(block, stored.size() - at));
                while (unsigned n = EncodeFileOutput(stored.data() + at, &position, length, buffer, 4,
                                                     &lineStart, nullptr, nullptr, &held)) {
                    ASSERT_LE(n, 4u);
                    ASSERT_EQ(buffer[4], '#');
                    out.append(buffer, n);
                }
                EXPECT_EQ(position, length);
            }
            EXPECT_EQ(out, wire) << "block " << block;
            // Only NULs after the last line end are left for the caller.
            EXPECT_EQ(held, stored.back() == 0 ? 2u : 0u);
            // The growing encoder holds them the same way, and writes those left at the end.
            const std::string ended = stored.back() == 0 ? wire + std::string(2, '\0') + "\r\n" : wire;
            EXPECT_EQ(encode(stored, -1, block, true), ended + ".\r\n") << "block " << block;
            // A CR goes as a line end, so only texts without one come back byte for byte.
            if (stored.back() != 0 && stored.find('\r') == std::string::npos) {
                Result r = readWire("Date: x\r\nMessage-Id: y\r\n\r\n" + out + ".\r\n");
                EXPECT_EQ(r.session.stored(), std::string(fields) + "\n" + stored) << "block " << block;
            }
        }
    }
}

// Stored messages survive encoding for the wire and reading back.
TEST(VRFCReader, DotStuffingRoundTrip)
{
    std::string big = std::string(fields) + "\n";
    while (big.size() < 8 * 1024 * 1024) big += ".line starting with a dot\n.\n..\nplain text line\n";
    const std::string messages[] = {
        std::string(fields) + "\nbody\n",
        std::string(fields) + "\n.\n",
        std::string(fields) + "\n..\n.\n...\n.x\n",
        std::string(fields) + "\n.",
        std::string(fields) + "\nno final line end",
        std::string(fields) + "\n\n\n\n",
        std::string(fields) + "\nbare\rCR\r\n\rat start\n",
        std::string(fields) + "Subject: folded\n .dot\n\n.\n",
        big,
    };
    for (const std::string& stored : messages) {
        std::string expected = stored.back() == '\n' ? stored : stored + "\n";
        for (size_t piece : {size_t(7), size_t(4096)}) {
            if (stored.size() > 100000 && piece == 7) continue;
            Result r = readWire(encode(stored, -1, piece), true, piece * 3);
            ASSERT_EQ(r.error, nullptr) << stored.substr(0, 60);
            EXPECT_TRUE(r.session.stored() == expected) << stored.substr(0, 60);
        }
    }
}

// Wire text with bare line ends reads the same once it has been stored and sent again.
TEST(VRFCReader, BareLineEndsRoundTrip)
{
    const std::string wires[] = {
        "Subject: bare\n\nline\n.\nstill text\n..\r\n.\r\n",
        "Subject: cr\r\n\r\na\rb\r\n\r.\r\n.\r\n",
        "\n\n.\n\r\n.\r\n",
    };
    for (const std::string& wire : wires) {
        Result first = readWire(wire);
        ASSERT_EQ(first.error, nullptr) << wire;
        Result second = readWire(encode(first.session.stored()));
        ASSERT_EQ(second.error, nullptr) << wire;
        EXPECT_EQ(second.session.stored(), first.session.stored()) << wire;
    }
}

// Writes to a string, or fails after a number of writes.
struct Peer {
    std::string received;
    int writesLeft = 1 << 30;
};

ZTError peerWrite(void* context, const char* bytes, unsigned int count)
{
    Peer* peer = static_cast<Peer*>(context);
    if (peer->writesLeft-- <= 0) return &TestWriteError;
    peer->received.append(bytes, count);
    return nullptr;
}

// A source whose reads fail from an offset on.
class FailingSource : public ZTReadableMemory {
public:
    FailingSource(const std::string& text, unsigned int failFrom)
        : ZTReadableMemory(text.data(), unsigned(text.size()), "\n"), failFrom(failFrom)
    {
    }
    ZTError read(unsigned int bufferOffset, ZBMutableData& data, unsigned int sourceOffset,
                 unsigned int maxLength) const override
    {
        if (sourceOffset >= failFrom) return &ZTEndOfFileError;
        return ZTReadableMemory::read(bufferOffset, data, sourceOffset, maxLength);
    }

private:
    unsigned int failFrom;
};

TEST(VRFCReader, WritingOutReportsEveryError)
{
    std::string stored = std::string(fields) + "\n";
    for (int i = 0; i < 5000; ++i) stored += ".line " + std::to_string(i) + "\n";
    ZTReadableMemory source(stored.data(), unsigned(stored.size()), "\n");
    Peer peer;
    ASSERT_EQ(WriteWireMessage(source, -1, peerWrite, &peer), nullptr);
    EXPECT_EQ(peer.received, encode(stored));

    Peer limited;
    ASSERT_EQ(WriteWireMessage(source, 2, peerWrite, &limited), nullptr);
    EXPECT_EQ(limited.received, std::string("Date: x\r\nMessage-Id: y\r\n\r\n..line 0\r\n..line 1\r\n.\r\n"));

    FailingSource failing(stored, 8192);
    Peer cut;
    EXPECT_EQ(WriteWireMessage(failing, -1, peerWrite, &cut), &ZTEndOfFileError);
    EXPECT_EQ(cut.received.find("\r\n.\r\n"), std::string::npos); // no dot line after a cut

    Peer broken;
    broken.writesLeft = 2;
    EXPECT_EQ(WriteWireMessage(source, -1, peerWrite, &broken), &TestWriteError);

    // The reader over a source returns its read error, never a short message.
    std::string wire = encode(stored);
    FailingSource wireSource(wire, 32768);
    RFCSourceInput in(wireSource);
    Session sink{"", 0};
    EXPECT_EQ(RFCReader::read(in, output, &sink, true, 1), &ZTEndOfFileError);
    ZTReadableMemory whole(wire.data(), unsigned(wire.size()), "\n");
    RFCSourceInput wholeInput(whole);
    Session all{"", 0};
    ASSERT_EQ(RFCReader::read(wholeInput, output, &all, true, 1), nullptr);
    EXPECT_EQ(all.stored(), stored);
    RFCMemoryInput memory(wire.data(), unsigned(wire.size()));
    Session fromMemory{"", 0};
    ASSERT_EQ(RFCReader::read(memory, output, &fromMemory, true, 1), nullptr);
    EXPECT_EQ(fromMemory.stored(), stored);
}

// Stand-ins for the queue file, which records its envelope lines, and its recipient options.
struct TestOptions {
    int notify = 0;
};

struct EnvelopeFile {
    std::vector<std::string> lines;
    int failAfter = 1 << 30;
    template <typename Options>
    ZTError writeEnvelope(bool recipient, const char* address, const Options*, const char*)
    {
        if (int(lines.size()) >= failAfter) return &TestWriteError;
        lines.push_back(std::string(recipient ? "R " : "P ") + address);
        return nullptr;
    }
};

struct KnownAddresses {
    std::vector<std::string> items;
    bool containsCString(const char* text) const
    {
        for (const std::string& item : items)
            if (item == text) return true;
        return false;
    }
};

bool placeReturnPath(const std::string& text, EnvelopeFile& file)
{
    return RFCReader::placeReturnPathLine<EnvelopeFile, TestOptions>(text.data(),
                                                                     text.data() + text.size(), &file);
}

TEST(VRFCReader, EnvelopeLines)
{
    EnvelopeFile file;
    std::string text = " <>";
    EXPECT_TRUE(placeReturnPath(text, file));
    text = "\n John <j@h>\n";
    EXPECT_TRUE(placeReturnPath(text, file));
    text = "j@";
    EXPECT_FALSE(placeReturnPath(text, file));
    ASSERT_EQ(file.lines.size(), 2u);
    EXPECT_EQ(file.lines[0], "P <>");
    EXPECT_EQ(file.lines[1], "P <j@h>");

    const addressOptions* options = nullptr; // passed through untouched
    KnownAddresses known;
    const std::string list = "a@x, b@y,\n c (folded\n comment) @x, local";
    const char* cursor = list.data();
    EnvelopeFile filtered;
    EXPECT_EQ(RFCReader::placeRouteAddresses(&cursor, list.data() + list.size(), &filtered, "X",
                                             options, &known),
              3);
    EXPECT_EQ(filtered.lines, (std::vector<std::string>{"R <a@x>", "R <c@x>", "R <local@X>"}));
    EXPECT_EQ(cursor, list.data() + list.size());

    known.items = {"<a@x>"};
    cursor = list.data();
    EnvelopeFile unknownOnly;
    EXPECT_EQ(RFCReader::placeRouteAddresses(&cursor, list.data() + list.size(), &unknownOnly,
                                             nullptr, options, &known),
              3);
    EXPECT_EQ(unknownOnly.lines, (std::vector<std::string>{"R <b@y>", "R <c@x>", "R <local>"}));

    // A failed write stops the list and is reported.
    cursor = list.data();
    EnvelopeFile failing;
    failing.failAfter = 1;
    ZTError error = nullptr;
    EXPECT_EQ(RFCReader::placeRouteAddresses(&cursor, list.data() + list.size(), &failing, nullptr,
                                             options, &known, &error),
              1);
    EXPECT_EQ(error, &TestWriteError);

    // The rest after an address that does not parse is ignored.
    const std::string broken = "a@x, (b@y, c@z";
    cursor = broken.data();
    EnvelopeFile partial;
    EXPECT_EQ(RFCReader::placeRouteAddresses(&cursor, broken.data() + broken.size(), &partial,
                                             nullptr, options, &known),
              0); // a@x is known
    EXPECT_EQ(cursor, broken.data() + 4);
}

} // namespace
