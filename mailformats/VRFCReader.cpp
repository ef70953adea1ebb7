// The dot-terminated message reader and the envelope-line placing of address lists.
//
// Line ends: CR LF and a bare LF both end a line (stored as one LF); a bare CR is text and is
// kept in the body, and ends the line in the header, where other readers would find a field
// after it. The message ends only at a "." line that is ended by CR LF and follows a CR LF (or
// opens the message): a "." line with a bare LF on either side is text, so that no other
// reading of the same bytes can find a different end (SMTP smuggling).

// system
#include <cstring>

// foundation
#include "foundation/ZTData.h"
#include "foundation/ZTReadableSource.h"
#include "foundation/ZTStringConv.h"
#include "foundation/ZTTime.h"

// this folder
#include "mailformats/MailDates.h"
#include "mailformats/RFC822Headers.h"
#include "mailformats/RFC822Parser.h"
#include "mailformats/TextProtocol.h"
#include "mailformats/Utils.h"
#include "mailformats/VRFCReader.h"

constinit const ZTConstantString MessageNoDotLineError{"message does not end with the dot-line"};
constinit const ZTConstantString MessageLineTooLongError{"message line is too long"};

const char* (*RFCReader::messageIDHost)() = nullptr;

namespace {

constexpr unsigned int initialBlock = 1024;
constexpr unsigned int blockStep = 2048;
constexpr unsigned int blockLimit = 102399;

class MessageReader {
public:
    MessageReader(RFCOutputProc output, void* context, bool dotTerminated, int messageNumber)
        : output(output), context(context), dotTerminated(dotTerminated),
          messageNumber(messageNumber)
    {
        buffer = static_cast<char*>(ZTAlloc(initialBlock));
        capacity = initialBlock;
    }
    ~MessageReader() { ZTFreeMem(&buffer); }
    MessageReader(const MessageReader&) = delete;
    MessageReader& operator=(const MessageReader&) = delete;

    [[nodiscard]] ZTError run(RFCInputProc input);

private:
    enum LineState { lineStart, midLine, dotDropped };

    [[nodiscard]] ZTError byte(char c);
    [[nodiscard]] ZTError bareCR() { return header && !discarding ? lineEnd(false) : byte('\r'); }
    [[nodiscard]] ZTError text(char c);
    [[nodiscard]] ZTError lineEnd(bool crlf);
    [[nodiscard]] ZTError endOfLine();
    [[nodiscard]] ZTError finishMessage();
    [[nodiscard]] ZTError completeHeader();
    [[nodiscard]] ZTError emit(bool isHeader)
    {
        ZTError error = length > 0 ? output(context, buffer, length, isHeader) : nullptr;
        length = 0;
        return error;
    }
    // False when the piece would pass the limit; the line end that finishing a message adds
    // to an unterminated last line is appended unlimited.
    bool append(char c, bool limited = true)
    {
        if (length == capacity) {
            if (limited && capacity + blockStep > blockLimit) return false;
            capacity += blockStep;
            ZTRealloc(&buffer, capacity);
        }
        buffer[length++] = c;
        return true;
    }
    void startDiscarding()
    {
        discarding = true;
        length = 0;
    }

    RFCOutputProc output;
    void* context;
    const bool dotTerminated;
    const int messageNumber;
    char* buffer;
    unsigned int capacity;
    unsigned int length = 0;
    // Bytes of the current line so far, its LF not counted.
    unsigned int lineBytes = 0;
    LineState state = lineStart;
    bool header = true;
    bool dateSeen = false;
    bool messageIDSeen = false;
    bool headerCompleted = false;
    bool pendingCR = false;
    // The line before ended in CR LF; the start of the message counts as such.
    bool afterCRLF = true;
    // A line was too long: the rest of the message is consumed and dropped.
    bool discarding = false;
    bool ended = false;
};

ZTError MessageReader::run(RFCInputProc input)
{
    for (;;) {
        const char* bytes = nullptr;
        unsigned int count = 0;
        unsigned int* index = nullptr;
        ZT_TRY(input(context, &bytes, &count, &index));
        if (count == 0 || index == nullptr) {
            if (dotTerminated) return discarding ? &MessageLineTooLongError : &MessageNoDotLineError;
            if (pendingCR) {
                pendingCR = false;
                ZT_TRY(bareCR());
            }
            if (discarding) return &MessageLineTooLongError;
            return finishMessage();
        }
        while (*index < count) {
            const char c = bytes[(*index)++];
            if (pendingCR) {
                pendingCR = false;
                if (c == '\n') {
                    ZT_TRY(lineEnd(true));
                    if (ended) return discarding ? &MessageLineTooLongError : nullptr;
                    continue;
                }
                ZT_TRY(bareCR());
            }
            if (c == '\r') pendingCR = true;
            else if (c == '\n') ZT_TRY(lineEnd(false));
            else ZT_TRY(byte(c));
        }
    }
}

ZTError MessageReader::byte(char c)
{
    if (state == lineStart && c == '.' && dotTerminated) {
        state = dotDropped;
        return nullptr;
    }
    return text(c);
}

ZTError MessageReader::text(char c)
{
    if (discarding) {
        state = midLine;
        return nullptr;
    }
    // A line that starts with neither blank ends the pending header field.
    if (state != midLine && header && c != ' ' && c != '\t' && length > 0) ZT_TRY(emit(true));
    state = midLine;
    if (++lineBytes >= RFCReader::maxLineLength || !append(c)) startDiscarding();
    return nullptr;
}

ZTError MessageReader::lineEnd(bool crlf)
{
    if (state == dotDropped) {
        if (crlf && afterCRLF) {
            ended = true;
            return discarding ? nullptr : finishMessage();
        }
        // A "." line next to a bare LF is text: its dot stays.
        ZT_TRY(text('.'));
    }
    afterCRLF = crlf;
    lineBytes = 0;
    if (discarding) {
        state = lineStart;
        return nullptr;
    }
    if (state != midLine && header && length > 0) ZT_TRY(emit(true));
    state = lineStart;
    if (!append('\n')) {
        startDiscarding();
        return nullptr;
    }
    return endOfLine();
}

// A complete line (with its LF) is in the buffer.
ZTError MessageReader::endOfLine()
{
    if (header) {
        if (length > 1 && std::memchr(buffer, ':', length) != nullptr) {
            // The field stays in the buffer so that continuation lines join it. Only the field
            // of that name counts: a "Dated:" or "Date-Received:" is no Date. The buffer ends in
            // its LF, where the name comparison stops at the latest.
            const char* name = buffer;
            if (CheckRFCKey(&name, tRFCDate)) dateSeen = true;
            name = buffer;
            if (CheckRFCKey(&name, tRFCMessageID)) messageIDSeen = true;
            return nullptr;
        }
        // A blank line, or one without a colon, ends the header. The completion writes the
        // separator, so a blank line goes; any other line becomes the first body line.
        if (length == 1) length = 0;
        ZT_TRY(completeHeader());
    }
    return emit(false);
}

ZTError MessageReader::finishMessage()
{
    if (state == midLine) { // the last line has no LF
        append('\n', false);
        ZT_TRY(endOfLine());
    }
    if (header) {
        ZT_TRY(emit(true));
        ZT_TRY(completeHeader());
    }
    return nullptr;
}

ZTError MessageReader::completeHeader()
{
    header = false;
    if (headerCompleted) return nullptr;
    headerCompleted = true;
    // Room for "Message-ID: <auto-" with a domain name of a full address buffer.
    char line[320];
    if (!dateSeen) {
        char* end = ComposeDateHeader(ZTGMTNonExactTime(), line, sizeof(line));
        ZT_TRY(output(context, line, unsigned(end - line), true));
    }
    if (!messageIDSeen) {
        const char* host = RFCReader::messageIDHost != nullptr ? RFCReader::messageIDHost() : nullptr;
        if (host == nullptr || *host == 0) host = "localhost";
        char* end = ComposeMessageIDHeader(unsigned(messageNumber), host, line, sizeof(line));
        ZT_TRY(output(context, line, unsigned(end - line), true));
    }
    return output(context, "\n", 1, false);
}

// Context of the RFCReaderInput form of read.
struct SplitContext {
    RFCReaderInput& input;
    RFCOutputProc output;
    void* outputContext;
};

[[nodiscard]] ZTError splitInput(void* context, const char** bytes, unsigned int* count,
                                 unsigned int** index)
{
    return static_cast<SplitContext*>(context)->input.fill(bytes, count, index);
}

[[nodiscard]] ZTError splitOutput(void* context, const char* bytes, unsigned int count,
                                  bool header)
{
    SplitContext* split = static_cast<SplitContext*>(context);
    return split->output(split->outputContext, bytes, count, header);
}

// A NUL-terminated copy of text..end with CR and LF as spaces, so that folded fields read as
// one line; offsets are the same as in the original.
class UnfoldedText {
public:
    UnfoldedText(const char* text, const char* end)
    {
        size_t n = size_t(end - text);
        copy = static_cast<char*>(ZTAlloc(n + 1));
        for (size_t i = 0; i < n; ++i) copy[i] = (text[i] == '\r' || text[i] == '\n') ? ' ' : text[i];
        // A NUL inside ends the text as it would for the parser.
        copy[n] = 0;
    }
    ~UnfoldedText() { ZTFreeMem(&copy); }
    UnfoldedText(const UnfoldedText&) = delete;
    UnfoldedText& operator=(const UnfoldedText&) = delete;
    const char* text() const { return copy; }

private:
    char* copy;
};

inline bool isGap(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

} // namespace

ZTError RFCReader::read(RFCInputProc input, RFCOutputProc output, void* context,
                        bool dotTerminated, int messageNumber)
{
    MessageReader reader(output, context, dotTerminated, messageNumber);
    return reader.run(input);
}

ZTError RFCReader::read(RFCReaderInput& input, RFCOutputProc output, void* outputContext,
                        bool dotTerminated, int messageNumber)
{
    SplitContext split{input, output, outputContext};
    MessageReader reader(splitOutput, &split, dotTerminated, messageNumber);
    return reader.run(splitInput);
}

bool RFCReader::placeReturnPathLine(const char* text, const char* end, RFCEnvelopeProc write,
                                    void* file)
{
    AddressBuffer address;
    while (text != nullptr && text < end && isGap(*text)) ++text;
    if (text == nullptr || (end - text >= 2 && text[0] == '<' && text[1] == '>')) {
        std::strcpy(address, tEmptyReturnPath);
    } else {
        UnfoldedText unfolded(text, end);
        AddressBuffer local, domain;
        if (ParseEmailAddress(unfolded.text(), &local, &domain, nullptr, nullptr, false) == nullptr)
            return false;
        if (!ComposeParsedAddress(&address, true, domain, local)) return false;
    }
    return write(file, false, address, nullptr) == nullptr;
}

int RFCReader::placeRouteAddresses(const char** cursor, const char* end, RFCEnvelopeProc write,
                                   void* file, const char* domainFilter,
                                   const addressOptions* options, RFCKnownProc isKnown,
                                   const void* known, ZTError* writeError)
{
    if (writeError != nullptr) *writeError = nullptr;
    const char* const start = *cursor;
    UnfoldedText unfolded(start, end);
    const char* p = unfolded.text();
    const char* const copyEnd = p + (end - start);
    int written = 0;
    for (;;) {
        const char* q = p;
        while (q < copyEnd && isGap(*q)) ++q;
        if (q >= copyEnd || *q == 0) break;

        AddressBuffer local, domain, address;
        const char* after = ParseEmailAddress(p, &local, &domain, nullptr, nullptr, true);
        if (after == nullptr) break;
        bool composed = false;
        if (domainFilter == nullptr || domain[0] == 0 || ZTEqualStringsNoCase(domain, domainFilter)) {
            const char* used = domain[0] != 0 ? domain : domainFilter;
            composed = ComposeParsedAddress(&address, true, used, local);
        }
        p = after;
        *cursor = start + (p - unfolded.text());
        if (composed && (isKnown == nullptr || known == nullptr || !isKnown(known, address))) {
            ZTError error = write(file, true, address, options);
            if (error != nullptr) {
                if (writeError != nullptr) *writeError = error;
                break;
            }
            ++written;
        }
        while (p < copyEnd && (*p == ' ' || *p == '\t')) ++p;
        if (p < copyEnd && *p == ',') ++p;
        *cursor = start + (p - unfolded.text());
    }
    return written;
}

ZTError RFCReaderInput::proc(void* context, const char** bytes, unsigned int* count,
                             unsigned int** index)
{
    return static_cast<RFCReaderInput*>(context)->fill(bytes, count, index);
}

ZTError RFCMemoryInput::fill(const char** out, unsigned int* count, unsigned int** index)
{
    *out = bytes;
    *count = readIndex < length ? length : 0;
    *index = &readIndex;
    return nullptr;
}

RFCSourceInput::RFCSourceInput(const ZTReadableSource& source)
    : source(source), buffer(new ZBMutableData(chunkSize))
{
}

RFCSourceInput::~RFCSourceInput() { delete buffer; }

ZTError RFCSourceInput::fill(const char** bytes, unsigned int* count, unsigned int** index)
{
    *index = &readIndex;
    if (readIndex >= buffer->length()) {
        readIndex = 0;
        buffer->setLength(0);
        if (offset < source.size()) {
            ZT_TRY(source.read(0, *buffer, offset, chunkSize));
            offset += buffer->length();
        }
    }
    *bytes = buffer->bytes();
    *count = buffer->length();
    return nullptr;
}
