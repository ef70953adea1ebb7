// The one-pass MIME parser: reads the source in 32 KB pieces, gathers header fields with
// their continuation lines, tracks the open containers on a bounded stack and ends parts at
// their boundaries. Over-long lines are counted but never taken for boundaries or fields.

// system
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

// foundation
#include "foundation/ZTData.h"
#include "foundation/ZTReadableSource.h"
#include "foundation/ZTStringConv.h"

// this folder
#include "mailformats/MIMEFields.h"
#include "mailformats/MIMEHeaderDecoding.h"
#include "mailformats/MailUtils.h"
#include "mailformats/TextProtocol.h"
#include "mailformats/UTF8Converter.h"
#include "mailformats/Utils.h"
#include "mailformats/VMIME.h"

namespace {

constexpr unsigned pieceSize = 32768;

bool TakenAsIs(const char* charset)
{
    return ZTEqualStringsNoCase(charset, "utf-8") || ZTEqualStringsNoCase(charset, "us-ascii");
}

// Whether text of one charset can be read in another, through UTF-8.
bool Converts(const char* from, const char* to)
{
    return CharsetConvertsToUTF8(from) && (TakenAsIs(to) || UTF8Converter::hasTable(to));
}

// UTF-8 text in the charset; a character the charset lacks cannot be sought there anyway.
void FromUTF8(const ZBData& utf8, const char* charset, std::string& out)
{
    if (TakenAsIs(charset)) {
        out.assign(utf8.bytes() != nullptr ? utf8.bytes() : "", utf8.length());
        return;
    }
    ZBMutableData converted;
    (void)UTF8Converter::decode(utf8, charset, converted);
    out.assign(converted.bytes() != nullptr ? converted.bytes() : "", converted.length());
}

struct OpenContainer {
    MIMEBodyElem* node;
    MIMEBodyElem* lastChild;
    unsigned boundaryLength;
};

class MIMEParser {
public:
    // One search, or the groups of a set; searching stops when each has found its texts.
    struct Seeker {
        const char* charset;
        bool headersToo;
        TextFinder* single = nullptr;
        const TextSetFinder* set = nullptr;
        TextSetFinder::Scan scan;
        // The part whose last searched line runs on into the next one: the finder goes on there.
        const MIMEBodyElem* carryPart = nullptr;
        bool done = false;

        void restart()
        {
            if (single != nullptr) single->restart();
            else TextSetFinder::restart(scan);
        }
        void feed(const char* p, unsigned n) { done = single != nullptr ? single->feed(p, n) : set->feed(scan, p, n); }
    };

    MIMEParser(ZTReadableSource* source, MIMESearch* search)
        : source(source), eol(source->eolString()), eolLength(unsigned(std::strlen(eol)))
    {
        if (search == nullptr)
            return;
        const char* text = search->text != nullptr ? search->text : "";
        singleFinders.push_back(std::make_unique<TextFinder>(text, unsigned(std::strlen(text))));
        seekers.resize(1);
        seekers[0].charset = search->charset;
        seekers[0].headersToo = search->headersToo;
        seekers[0].single = singleFinders.back().get();
    }

    MIMEParser(ZTReadableSource* source, const std::vector<MIMESearchSet::Group>& groups)
        : source(source), eol(source->eolString()), eolLength(unsigned(std::strlen(eol))), seekers(groups.size())
    {
        for (size_t i = 0; i < groups.size(); ++i) {
            Seeker& k = seekers[i];
            const MIMESearchSet::Group& group = groups[i];
            k.charset = group.charset;
            k.headersToo = group.headersToo;
            if (group.searches.size() == 1) {
                singleFinders.push_back(
                    std::make_unique<TextFinder>(group.firstText.data(), unsigned(group.firstText.size())));
                k.single = singleFinders.back().get();
                continue;
            }
            k.set = &group.finder;
            k.set->start(k.scan);
            k.done = k.scan.left == 0;
        }
        found = allDone();
    }

    const Seeker& seeker(size_t i) const { return seekers[i]; }

    MIMEBodyElem* run();

private:
    struct Line {
        const char* start;
        const char* end; // at its line end, or at the end of the source
        unsigned physicalLines;
        uint32_t offset;       // source offset of the start
        uint32_t after;        // source offset after the line and its line end
        uint32_t fullLength;   // bytes of the whole line, also for an over-long one
        bool overLong;         // only the tail of the line is in the buffer
    };

    bool inHeader() const { return current != nullptr && current->bodyStart == 0; }
    void processLine(const Line& line)
    {
        processLineOfPart(line);
        previousLineOffset = line.offset;
        previousLineEmpty = line.end == line.start && !line.overLong;
    }
    void processLineOfPart(const Line& line);
    int matchBoundary(const Line& line, bool& closing) const;
    bool isBoundaryLine(const char* start, const char* end) const
    {
        if (depth == 0 || end - start < 2 || start[0] != '-' || start[1] != '-')
            return false;
        Line line{start, end, 1, 0, 0, 0, false};
        bool closing;
        return matchBoundary(line, closing) >= 0;
    }
    void onBoundary(int k, bool closing, const Line& line);
    void endHeader(uint32_t after);
    void closeAtBoundary(MIMEBodyElem* node, uint32_t end, bool countedBoundary);
    void endNode(MIMEBodyElem* node, uint32_t end);
    void setDefaultType(MIMEBodyElem* node);
    bool charsetsDiffer(const Seeker& k) const;
    // The part's text in the search's charset (as it is when the two agree).
    const char* inSearchCharset(const Seeker& k, const char* p, unsigned& n);
    void testLine(Seeker& k, const char* p, unsigned length, const char* encoding, bool headerField);
    void testLineAll(const char* p, unsigned length, const char* encoding, bool headerField);
    // Whether searching is over; never without a search.
    bool allDone() const
    {
        if (seekers.empty())
            return false;
        for (const Seeker& k : seekers)
            if (!k.done)
                return false;
        return true;
    }

    ZTReadableSource* source;
    const char* eol;
    unsigned eolLength;
    MIMEBodyElem* root = nullptr;
    MIMEBodyElem* current = nullptr;
    OpenContainer stack[MIMEMaxOpenContainers];
    int depth = 0;
    int parts = 0;
    bool found = false;
    bool readFailed = false;
    uint32_t processedEnd = 0;
    // The line before the current one: a boundary takes its line end, so an empty body line
    // there is no line of the part.
    uint32_t previousLineOffset = 0;
    bool previousLineEmpty = false;
    std::vector<char> decoded; // a searched line after its content decoding
    std::string converted;     // and in the search's charset
    std::vector<std::unique_ptr<TextFinder>> singleFinders;
    std::vector<Seeker> seekers;
};

MIMEBodyElem* MIMEParser::run()
{
    root = new MIMEBodyElem;
    current = root;
    parts = 1;
    const uint32_t size = source->size();
    ZBMutableData buffer(pieceSize + 1);
    uint32_t pos = 0;
    bool inLongLine = false;
    uint32_t longLineStart = 0;
    bool finished = false;
    while (!finished && !found) {
        buffer.setLength(0);
        if (source->read(0, buffer, pos, pieceSize) != nullptr) {
            readFailed = true;
            break;
        }
        if (buffer.length() == 0)
            break;
        const unsigned length = buffer.length();
        // A NUL after the piece keeps the field-name checks inside the buffer.
        buffer.appendSymbol(0);
        buffer.setLength(length);
        const char* base = buffer.bytes();
        const char* end = base + length;
        const bool lastPiece = uint64_t(pos) + length >= size;
        uint32_t nextPos = pos + length;
        const char* p = base;
        while (p < end && !found) {
            const char* e = ZTFindEOL(p, end, eol);
            Line line{p, e, 1, pos + uint32_t(p - base), 0, 0, inLongLine};
            if (e == nullptr) {
                if (lastPiece) {
                    // The last line of the source has no line end: it still belongs to the text.
                    line.end = end;
                    line.after = pos + length;
                    line.fullLength = inLongLine ? line.after - longLineStart : unsigned(end - p);
                    processLine(line);
                    finished = true;
                } else if (p == base) {
                    // A piece without a line end: pass over it, keeping a byte that may begin
                    // a two-byte line end.
                    if (!inLongLine) {
                        inLongLine = true;
                        longLineStart = pos;
                    }
                    nextPos = pos + length - (eolLength - 1);
                } else {
                    nextPos = pos + uint32_t(p - base);
                }
                break;
            }
            if (!inLongLine && inHeader() && e != p && !isBoundaryLine(p, e)) {
                bool again = false;
                for (;;) {
                    const char* following = line.end + eolLength;
                    if (following >= end) {
                        again = !lastPiece && p != base;
                        break;
                    }
                    if (*following != ' ' && *following != '\t')
                        break;
                    const char* e2 = ZTFindEOL(following, end, eol);
                    if (e2 == nullptr) {
                        again = !lastPiece && p != base;
                        break;
                    }
                    line.end = e2;
                    ++line.physicalLines;
                }
                if (again) {
                    // Read the field again from its start, so its continuations can be seen.
                    nextPos = pos + uint32_t(p - base);
                    break;
                }
            }
            line.after = pos + uint32_t(line.end - base) + eolLength;
            line.fullLength = inLongLine ? uint32_t(pos + (line.end - base) - longLineStart)
                                         : uint32_t(line.end - p);
            if (inLongLine)
                line.offset = longLineStart;
            processLine(line);
            inLongLine = false;
            p = line.end + eolLength;
        }
        if (lastPiece && p >= end)
            finished = true;
        if (nextPos <= pos)
            break; // a source that does not keep its read contract
        pos = nextPos;
    }
    if (found) {
        delete root;
        return MIMESearchFound;
    }
    if (readFailed) {
        // A tree of the part read so far would pass for the whole message.
        delete root;
        return nullptr;
    }
    uint32_t x = processedEnd;
    if (current != nullptr) {
        endNode(current, x);
        current = nullptr;
    }
    while (depth > 0) {
        MIMEBodyElem* node = stack[--depth].node;
        node->closed = true;
        endNode(node, x);
    }
    if (!seekers.empty()) {
        delete root;
        return nullptr;
    }
    return root;
}

void MIMEParser::processLineOfPart(const Line& line)
{
    processedEnd = line.after;
    const unsigned n = line.physicalLines;
    for (int i = 0; i < depth; ++i)
        stack[i].node->nLines += n;
    const unsigned length = unsigned(line.end - line.start);
    if (depth > 0 && !line.overLong && length >= 2 && line.start[0] == '-' && line.start[1] == '-') {
        bool closing = false;
        int k = matchBoundary(line, closing);
        if (k >= 0) {
            onBoundary(k, closing, line);
            return;
        }
    }
    if (current == nullptr)
        return;
    current->nLines += n;
    if (current->bodyStart == 0) {
        current->nHeaderLines += n;
        if (length == 0 && !line.overLong) {
            endHeader(line.after);
        } else if (!line.overLong) {
            MIMEParseHeaderField(*current, line.start, line.end);
            testLineAll(line.start, length, nullptr, true);
        }
        return;
    }
    if (current->type != MIMETypeText)
        return;
    if (int32_t(line.fullLength) > current->maxLineLength)
        current->maxLineLength = int32_t(line.fullLength);
    testLineAll(line.start, length, current->encoding, false);
}

int MIMEParser::matchBoundary(const Line& line, bool& closing) const
{
    // The longest boundary that matches wins (an inner one that is a prefix of an outer one
    // must not end the outer part early); on equal lengths the innermost.
    const unsigned length = unsigned(line.end - line.start);
    int best = -1;
    for (int k = depth - 1; k >= 0; --k) {
        const OpenContainer& c = stack[k];
        if (c.node->closed || c.node->boundary == nullptr || c.node->type != MIMETypeMultipart)
            continue;
        if (length < 2 + c.boundaryLength ||
            std::memcmp(line.start + 2, c.node->boundary, c.boundaryLength) != 0)
            continue;
        const char* rest = line.start + 2 + c.boundaryLength;
        bool isClosing = line.end - rest >= 2 && rest[0] == '-' && rest[1] == '-';
        if (isClosing)
            rest += 2;
        // Transport padding: blanks may follow a delimiter. A digest takes nothing else after
        // it; other multiparts accept any rest of the line.
        while (rest < line.end && (*rest == ' ' || *rest == '\t'))
            ++rest;
        if (c.node->subtype == MIMESubtypeDigest && rest < line.end && *rest != '\r' && *rest != '\n')
            continue;
        if (best >= 0 && stack[best].boundaryLength >= c.boundaryLength)
            continue;
        closing = isClosing;
        best = k;
    }
    return best;
}

void MIMEParser::onBoundary(int k, bool closing, const Line& line)
{
    const uint32_t end = line.offset >= eolLength ? line.offset - eolLength : 0;
    if (current != nullptr) {
        closeAtBoundary(current, end, false);
        current = nullptr;
    }
    while (depth - 1 > k) {
        MIMEBodyElem* node = stack[--depth].node;
        node->closed = true;
        closeAtBoundary(node, end, true);
    }
    OpenContainer& c = stack[k];
    if (closing) {
        c.node->closed = true;
        return;
    }
    if (parts >= MIMEMaxParts)
        return; // the tree is full: the rest of this container is not described
    MIMEBodyElem* part = new MIMEBodyElem;
    ++parts;
    part->partStart = line.after;
    part->parent = c.node;
    if (c.lastChild != nullptr)
        c.lastChild->next = part;
    else
        c.node->subParts = part;
    c.lastChild = part;
    current = part;
}

void MIMEParser::setDefaultType(MIMEBodyElem* node)
{
    const MIMEBodyElem* parent = node->parent;
    if (parent != nullptr && parent->type == MIMETypeMultipart && parent->subtype == MIMESubtypeDigest) {
        node->type = MIMETypeMessage;
        node->subtype = MIMESubtypeRFC822;
    } else {
        node->type = MIMETypeText;
        node->subtype = MIMESubtypePlain;
    }
}

void MIMEParser::endHeader(uint32_t after)
{
    MIMEBodyElem* node = current;
    node->bodyStart = after;
    if (node->type == nullptr)
        setDefaultType(node);
    bool multipart = node->type == MIMETypeMultipart;
    bool message = node->type == MIMETypeMessage && node->subtype == MIMESubtypeRFC822;
    if ((multipart || message) && (depth >= MIMEMaxOpenContainers || parts >= MIMEMaxParts)) {
        node->type = MIMETypeText;
        multipart = message = false;
    }
    if (node->type == MIMETypeText && node->subtype == nullptr)
        node->subtype = MIMESubtypePlain;
    if (!multipart && !message)
        return;
    OpenContainer& c = stack[depth++];
    c.node = node;
    c.lastChild = nullptr;
    c.boundaryLength = node->boundary != nullptr ? unsigned(std::strlen(node->boundary)) : 0;
    current = nullptr;
    if (message) {
        MIMEBodyElem* embedded = new MIMEBodyElem;
        ++parts;
        embedded->partStart = after;
        embedded->parent = node;
        node->subParts = embedded;
        c.lastChild = embedded;
        current = embedded;
    }
}

// An open container has counted the boundary line among its own lines; it belongs to the
// outer container only.
void MIMEParser::closeAtBoundary(MIMEBodyElem* node, uint32_t end, bool countedBoundary)
{
    if (countedBoundary && node->nLines > 0)
        --node->nLines;
    // A partial last line still counts; an empty last body line loses its only byte, its
    // line end, to the boundary.
    if (previousLineEmpty && node->bodyStart != 0 && previousLineOffset >= node->bodyStart &&
        node->nLines > node->nHeaderLines)
        --node->nLines;
    endNode(node, end);
}

void MIMEParser::endNode(MIMEBodyElem* node, uint32_t end)
{
    if (end > node->partStart) {
        node->partEnd = end;
        // A boundary right after the empty line takes that line's end: the body is empty.
        if (node->bodyStart == 0 || node->bodyStart > end)
            node->bodyStart = end;
    } else {
        node->bodyStart = node->partEnd = node->partStart;
        node->nLines = node->nHeaderLines = 0;
    }
    if (node->type == nullptr)
        setDefaultType(node);
    if (node->type == MIMETypeText && node->subtype == nullptr)
        node->subtype = MIMESubtypePlain;
}

bool MIMEParser::charsetsDiffer(const Seeker& k) const
{
    return k.charset != nullptr && current->charset != nullptr && current->charset != k.charset &&
           !ZTEqualStringsNoCase(current->charset, k.charset);
}

void MIMEParser::testLineAll(const char* p, unsigned length, const char* encoding, bool headerField)
{
    for (Seeker& k : seekers)
        if (!k.done && (headerField ? k.headersToo : !charsetsDiffer(k) || Converts(current->charset, k.charset)))
            testLine(k, p, length, encoding, headerField);
    found = allDone();
}

void MIMEParser::testLine(Seeker& k, const char* p, unsigned length, const char* encoding, bool headerField)
{
    // Decoding never lengthens the text, so the whole line or field is searched.
    if (headerField) {
        // Unfolded, as the header keys read a field: the line ends of its continuations go.
        decoded.resize(length + 1);
        unsigned n = 0;
        for (unsigned i = 0; i < length; ++i)
            if (p[i] != '\r' && p[i] != '\n')
                decoded[n++] = p[i];
        k.restart();
        // A plain ASCII field without a word is searched as it is: only words and 8-bit text
        // need reading in the search's charset.
        const bool plain = std::memchr(decoded.data(), '?', n) == nullptr &&
                           std::none_of(decoded.data(), decoded.data() + n,
                                        [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
        if (!plain && k.charset != nullptr && Converts("utf-8", k.charset)) {
            // Words of every charset, and raw 8-bit text, read as the search text is written.
            ZBMutableData field;
            field.appendBytes(decoded.data(), n);
            const char* utf8 = "utf-8";
            DecodeMIMEHeaderFieldWithUTF8(field, utf8, "utf-8");
            FromUTF8(field, k.charset, converted);
            k.feed(converted.data(), unsigned(converted.size()));
            return;
        }
        if (std::memchr(decoded.data(), '?', n) != nullptr) {
            const char* charset = k.charset;
            n = DecodeMIMEHeaderFieldInPlace(decoded.data(), n, charset);
        }
        k.feed(decoded.data(), n);
        return;
    } else if (encoding == MIMEEncodingQuotedPrintable || encoding == MIMEEncodingBase64) {
        // A soft line break, and the wrap of base64 lines, does not break the text: the finder
        // goes on from the line before rather than searching its tail again with each line.
        const bool base64 = encoding == MIMEEncodingBase64;
        if (k.carryPart != current) k.restart();
        unsigned used = length;
        while (!base64 && used > 0 && (p[used - 1] == ' ' || p[used - 1] == '\t'))
            --used;
        const bool soft = base64 || (used > 0 && p[used - 1] == '=');
        if (!base64)
            used = soft ? used - 1 : length;
        decoded.resize(used + 1);
        unsigned n = base64 ? DecodeBase64(p, used, decoded.data(), used + 1)
                            : DecodeQuotedPrintable(p, used, decoded.data(), used + 1);
        const char* text = inSearchCharset(k, decoded.data(), n);
        k.feed(text, n);
        k.carryPart = soft ? current : nullptr;
        return;
    } else if (encoding == MIMEEncodingUUEncode) {
        return;
    }
    k.restart();
    const char* text = inSearchCharset(k, p, length);
    k.feed(text, length);
}

const char* MIMEParser::inSearchCharset(const Seeker& k, const char* p, unsigned& n)
{
    if (!charsetsDiffer(k)) return p;
    ZBData in(p, n);
    if (TakenAsIs(current->charset)) {
        FromUTF8(in, k.charset, converted);
    } else {
        ZBMutableData utf8;
        UTF8Converter::encode(in, current->charset, utf8);
        FromUTF8(utf8, k.charset, converted);
    }
    n = unsigned(converted.size());
    return converted.data();
}

} // namespace

MIMEBodyElem* ParseMIMEMessage(ZTReadableSource* source, MIMESearch* search)
{
    if (source == nullptr)
        return nullptr;
    MIMEParser parser(source, search);
    return parser.run();
}

unsigned int MIMESearchSet::add(const MIMESearch& search)
{
    Group* group = nullptr;
    for (Group& g : groups)
        if (g.charset == search.charset && g.headersToo == search.headersToo)
            group = &g;
    if (group == nullptr) {
        groups.emplace_back();
        group = &groups.back();
        group->charset = search.charset;
        group->headersToo = search.headersToo;
    }
    const char* text = search.text != nullptr ? search.text : "";
    group->finder.add(text, unsigned(std::strlen(text)));
    if (group->searches.empty())
        group->firstText = text;
    group->searches.push_back(total);
    return total++;
}

void MIMESearchSet::finish()
{
    for (Group& g : groups)
        g.finder.build();
}

void MIMESearchSet::run(ZTReadableSource* source, std::vector<uint8_t>& found) const
{
    found.assign(total, 0);
    if (source == nullptr || total == 0)
        return;
    MIMEParser parser(source, groups);
    MIMEBodyElem* result = parser.run();
    if (result != MIMESearchFound)
        delete result;
    for (size_t i = 0; i < groups.size(); ++i) {
        const auto& k = parser.seeker(i);
        for (size_t t = 0; t < groups[i].searches.size(); ++t)
            found[groups[i].searches[t]] = k.single != nullptr ? k.done : k.scan.found[t];
    }
}
