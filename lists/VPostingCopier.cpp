// The posting copier: the header filter of distributions and digests, the subject rewriter,
// and the body copy with the feed header and trailer.

// system
#include <strings.h>

#include <algorithm>
#include <cstring>

// foundation
#include "foundation/ZTData.h"
#include "foundation/ZTReadableSource.h"

// mailformats
#include "mailformats/MIMEHeaderDecoding.h"
#include "mailformats/MailUtils.h"
#include "mailformats/SubjectPrefixes.h"
#include "mailformats/UTF8Converter.h"
#include "mailformats/VMIME.h"

// queue
#include "queue/VTempFile.h"

// this folder
#include "lists/VPostingCopier.h"

namespace {

constexpr unsigned int copyPiece = 32768;
constexpr std::size_t fieldNameLimit = 49;

enum class FieldAction { keep, rename, drop, toCc, subject, mimeField };

ZTError copyRange(const ZTReadableSource& source, VTempFile* file, unsigned int from, unsigned int to)
{
    ZBMutableData piece(copyPiece);
    while (from < to) {
        unsigned int n = to - from < copyPiece ? to - from : copyPiece;
        ZT_TRY(source.read(0, piece, from, n));
        if (piece.length() == 0) break;
        ZT_TRY(file->writeBuffer(piece.bytes(), piece.length()));
        from += piece.length();
    }
    return nullptr;
}

// The header block: every byte up to and including the line feed of the empty line, or the
// whole source when it has none.
ZTError readHeaderBlock(const ZTReadableSource& source, std::string& out)
{
    ZBMutableData piece(copyPiece);
    unsigned int size = source.size();
    for (unsigned int at = 0; at < size;) {
        ZT_TRY(source.read(0, piece, at, copyPiece));
        if (piece.length() == 0) break;
        std::size_t searchFrom = out.empty() ? 0 : out.size() - 1;
        out.append(piece.bytes(), piece.length());
        at += piece.length();
        if (out[0] == '\n') {
            out.resize(1);
            return nullptr;
        }
        for (std::size_t lf = out.find('\n', searchFrom); lf != std::string::npos; lf = out.find('\n', lf + 1)) {
            std::size_t next = lf + 1;
            if (next < out.size() && out[next] == '\n') {
                out.resize(next + 1);
                return nullptr;
            }
            if (next + 1 < out.size() && out[next] == '\r' && out[next + 1] == '\n') {
                out.resize(next + 2);
                return nullptr;
            }
        }
    }
    return nullptr;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

FieldAction actionFor(const VPostingCopyRules& rules, const std::string& name, const MIMEBodyElem* structure)
{
    const char* n = name.c_str();
    if (strcasecmp(n, "Message-Id") == 0) return rules.feed ? FieldAction::rename : FieldAction::keep;
    if (strcasecmp(n, "From") == 0 || strcasecmp(n, "Date") == 0) return FieldAction::keep;
    if (strcasecmp(n, "Return-Receipt-To") == 0 || strcasecmp(n, "Disposition-Notification-To") == 0)
        return FieldAction::drop;
    if (strcasecmp(n, "To") == 0 || strcasecmp(n, "Cc") == 0) return FieldAction::toCc;
    if (strcasecmp(n, "Subject") == 0) return FieldAction::subject;
    if (strcasecmp(n, "MIME-Version") == 0) return FieldAction::drop;
    // A message in a MIME digest is a MIME message of its own: its fields come with MIME-Version.
    if (strcasecmp(n, "Content-Type") == 0) {
        if (!rules.feed) return rules.plainDigest ? FieldAction::drop : FieldAction::mimeField;
        bool plainASCII = structure != nullptr && structure->type == MIMETypeText &&
                          structure->subtype == MIMESubtypePlain &&
                          (structure->charset == nullptr || strcasecmp(structure->charset, "us-ascii") == 0);
        return plainASCII ? FieldAction::drop : FieldAction::mimeField;
    }
    if (strcasecmp(n, "Content-Transfer-Encoding") == 0) {
        if (!rules.feed) return rules.plainDigest ? FieldAction::drop : FieldAction::mimeField;
        // "8bit" stays: without it the copy's 8-bit text would claim the default, 7bit.
        bool plain = structure != nullptr && structure->encoding == MIMEEncoding7bit;
        return plain ? FieldAction::drop : FieldAction::mimeField;
    }
    if (rules.feed && rules.keepTrace) {
        if (strcasecmp(n, "Received") == 0 || strcasecmp(n, "X-Original-List-Id") == 0) return FieldAction::keep;
        if (strcasecmp(n, "List-Id") == 0) return FieldAction::rename;
    }
    std::string key = name.substr(0, fieldNameLimit);
    for (char& c : key) c = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    for (const std::string& kept : rules.supplFields) {
        if (kept != "*" && kept != key) continue;
        // Beside the list's own Sender and Reply-To the posting's would make a second field.
        bool second = key == "sender" || (key == "reply-to" && rules.listReplyTo);
        return rules.feed && second ? FieldAction::rename : FieldAction::keep;
    }
    return FieldAction::drop;
}

// The value of a field (after its colon), unfolded.
std::string unfoldedValue(const std::string& field)
{
    std::size_t colon = field.find(':');
    std::string value;
    for (std::size_t i = colon + 1; i < field.size(); i++) {
        char c = field[i];
        if (c == '\r' || c == '\n') continue;
        value += c;
    }
    std::size_t start = 0;
    while (start < value.size() && isBlank(value[start])) start++;
    std::size_t end = value.size();
    while (end > start && isBlank(value[end - 1])) end--;
    return value.substr(start, end - start);
}

bool hasHighByte(const std::string& text)
{
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 128) return true;
    return false;
}

bool sameCharset(const char* a, const char* b)
{
    const char* knownA = FindKnownCharset(a, unsigned(std::strlen(a)));
    return knownA != nullptr ? knownA == FindKnownCharset(b, unsigned(std::strlen(b))) : strcasecmp(a, b) == 0;
}

// The text in another charset, through UTF-8; unchanged when either charset has no table.
std::string convertedText(const std::string& text, const char* from, const char* to)
{
    if (!hasHighByte(text) || sameCharset(from, to) || !CharsetConvertsToUTF8(from) || !CharsetConvertsToUTF8(to))
        return text;
    ZBMutableData in(text.data(), text.size());
    ZBMutableData utf8;
    if (strcasecmp(from, "utf-8") == 0) utf8.setBytes(text.data(), unsigned(text.size()));
    else UTF8Converter::encode(in, from, utf8);
    if (strcasecmp(to, "utf-8") == 0) return std::string(utf8.bytes() != nullptr ? utf8.bytes() : "", utf8.length());
    ZBMutableData out;
    (void)UTF8Converter::decode(utf8, to, out);
    return std::string(out.bytes() != nullptr ? out.bytes() : "", out.length());
}

std::size_t encodedWordEnd(const std::string& text, std::size_t at);

// True when an encoded word of the text names a charset other than the list's: the list's
// decoder leaves it encoded, so a list prefix inside it would not be seen.
bool hasForeignWord(const std::string& text, const char* charset, bool knownOnly = false)
{
    const char* own = charset != nullptr ? FindKnownCharset(charset, unsigned(std::strlen(charset))) : nullptr;
    for (std::size_t at = text.find("=?"); at != std::string::npos; at = text.find("=?", at + 2)) {
        if (encodedWordEnd(text, at) == std::string::npos) continue;
        std::size_t question = text.find('?', at + 2);
        const char* named = FindKnownCharset(text.c_str() + at + 2, unsigned(question - at - 2));
        if ((named == nullptr && !knownOnly) || (named != nullptr && named != own)) return true;
    }
    return false;
}

// The text's encoded words in every charset, and its raw 8-bit bytes read in the fallback,
// as UTF-8.
std::string decodedToUTF8(const std::string& value, const char* fallback)
{
    ZBMutableData text(value.data(), unsigned(value.size()));
    const char* wanted = "utf-8";
    DecodeMIMEHeaderFieldWithUTF8(text, wanted, fallback);
    return std::string(text.bytes() != nullptr ? text.bytes() : "", text.length());
}

// The subject decoded whole to UTF-8, its prefixes handled as in the list's charset.
std::string subjectInUTF8(const VPostingCopyRules& rules, const std::string& value, unsigned int outSize,
                          bool keepReplyPrefix, bool addListPrefix)
{
    VPostingCopyRules wide = rules;
    wide.charset = "utf-8";
    wide.subjectPrefix = convertedText(rules.subjectPrefix, rules.charset, "utf-8");
    std::string text = decodedToUTF8(value, HasRawUTF8(value) ? "utf-8" : rules.charset);
    return decodeSubjectAndRemovePrefixes(wide, text.c_str(), unsigned(text.size()), outSize, keepReplyPrefix,
                                          addListPrefix);
}

ZTError writeSubject(const VPostingCopyRules& rules, VTempFile* file, const std::string& value)
{
    const char* charset = rules.charset;
    std::string subject;
    const bool utf8List = charset != nullptr && strcasecmp(charset, "utf-8") == 0;
    // Decoded to UTF-8 whole, and written so: the prefix is found and nothing is lost. A UTF-8
    // list reads a word of another known charset too: kept as it was, it would be written as
    // text inside the new word, and the reader would see it undecoded.
    if (utf8List ? hasForeignWord(value, charset, true)
                 : charset != nullptr && CharsetConvertsToUTF8(charset) &&
                       (hasForeignWord(value, charset) || HasRawUTF8(value))) {
        subject = subjectInUTF8(rules, value, 100, true, true);
        if (!utf8List) charset = "utf-8";
    } else {
        subject = decodeSubjectAndRemovePrefixes(rules, value.c_str(), unsigned(value.size()), 100, true, true);
    }
    subject = OneHeaderLine(subject);
    ZT_TRY(file->writeString("Subject: "));
    ZT_TRY(file->writeMIMEEncoded(subject.c_str(), charset));
    return file->writeEOL();
}

// The header of a part the list adds around a posting's parts; 8-bit text says so, as the
// 7bit default would be wrong.
ZTError writeTextPartHeader(const VPostingCopyRules& rules, VTempFile* file, const std::string& text)
{
    ZT_TRY(file->writeRFCContentType("text", "plain", rules.charset != nullptr));
    if (rules.charset != nullptr) {
        ZT_TRY(file->writeString("charset="));
        ZT_TRY(file->writeString(rules.charset));
        ZT_TRY(file->writeEOL());
    }
    if (hasHighByte(text)) ZT_TRY(file->writeRFCField("Content-Transfer-Encoding", "8bit", nullptr));
    return file->writeEOL();
}

// A base64 body that gets a trailer: the body without its padding, the last group completed
// with blanks, and the trailer in base64. A body whose padding does not end its groups, or
// that goes on after it, is copied unchanged and gets no trailer.
ZTError copyBase64WithTrailer(const std::string& trailer, const ZTReadableSource& source, VTempFile* file,
                              unsigned int from, unsigned int to)
{
    ZBMutableData piece(copyPiece);
    unsigned int alphabet = 0;
    unsigned int padAt = to;
    for (unsigned int at = from; at < to && padAt == to;) {
        unsigned int n = to - at < copyPiece ? to - at : copyPiece;
        ZT_TRY(source.read(0, piece, at, n));
        if (piece.length() == 0) break;
        unsigned int write = piece.length();
        for (unsigned int i = 0; i < piece.length(); i++) {
            unsigned char c = static_cast<unsigned char>(piece.bytes()[i]);
            if (c == '=') {
                padAt = at + i;
                write = i;
                break;
            }
            if (Base64DecodeTable[c] < Base64Stop) alphabet++;
        }
        ZT_TRY(file->writeBuffer(piece.bytes(), write));
        at += piece.length();
    }
    int pads = 0;
    bool clean = true;
    for (unsigned int at = padAt; at < to && clean;) {
        unsigned int n = to - at < copyPiece ? to - at : copyPiece;
        ZT_TRY(source.read(0, piece, at, n));
        if (piece.length() == 0) break;
        for (unsigned int i = 0; i < piece.length() && clean; i++) {
            char c = piece.bytes()[i];
            if (c == '=') pads++;
            else if (c != '\r' && c != '\n' && !isBlank(c)) clean = false;
        }
        at += piece.length();
    }
    const char* completion = nullptr;
    if (clean && pads == 0 && alphabet % 4 == 0) completion = "\n";
    else if (clean && pads == 1 && alphabet % 4 == 3) completion = "g\n";
    else if (clean && pads == 2 && alphabet % 4 == 2) completion = "kg\n";
    if (completion == nullptr) return copyRange(source, file, padAt, to);
    ZT_TRY(file->writeString(completion));
    ZT_TRY(file->writeString(Base64Lines("\n" + trailer + "\n").c_str()));
    return file->writeEOL();
}

// Whether the parts the tree holds reach the multipart's closing boundary (or the end of the
// text): past its part limit the tree leaves the later parts out, and a copy from the first part
// to the last it holds would drop them.
bool partsReachTheEnd(const ZTReadableSource& source, const MIMEBodyElem* lastPart, const char* boundary,
                      unsigned int size)
{
    if (lastPart->partEnd >= size) return true;
    // An empty last part ends where the boundary line starts, without the line end before it.
    const std::string eol = lastPart->partEnd > lastPart->partStart ? source.eolString() : "";
    const std::string closing = eol + "--" + boundary + "--";
    ZBMutableData piece;
    const unsigned int want = unsigned(std::min<std::size_t>(closing.size(), size - lastPart->partEnd));
    if (source.read(0, piece, lastPart->partEnd, want) != nullptr) return false;
    return piece.length() == closing.size() && std::memcmp(piece.bytes(), closing.data(), closing.size()) == 0;
}

// The end (after "?=") of the RFC 2047 word that starts at `at`, or npos when none starts there.
std::size_t encodedWordEnd(const std::string& text, std::size_t at)
{
    if (text.compare(at, 2, "=?") != 0) return std::string::npos;
    std::size_t i = at + 2;
    while (i < text.size() && text[i] != '?' && static_cast<unsigned char>(text[i]) > ' ') i++;
    if (i == at + 2 || i + 2 >= text.size() || text[i] != '?' || std::strchr("BbQq", text[i + 1]) == nullptr ||
        text[i + 2] != '?')
        return std::string::npos;
    for (i += 3; i < text.size() && text[i] != '?' && static_cast<unsigned char>(text[i]) > ' ';) i++;
    return i + 1 < text.size() && text[i] == '?' && text[i + 1] == '=' ? i + 2 : std::string::npos;
}

// The longest head of at most `limit` bytes that splits no RFC 2047 word (nor, in UTF-8, no
// character): a cut word would reach the subscribers as a run of base64.
std::size_t wholeWordsCut(const std::string& text, std::size_t limit, bool utf8)
{
    if (limit >= text.size()) return text.size();
    for (std::size_t i = 0; i + 1 < limit; i++) {
        std::size_t end = encodedWordEnd(text, i);
        if (end == std::string::npos) continue;
        if (end > limit) {
            while (i > 0 && isBlank(text[i - 1])) i--;
            return i;
        }
        i = end - 1;
    }
    return utf8 ? UTF8CharacterCut(text, limit) : limit;
}

bool isUTF8(const char* charset)
{
    return charset != nullptr && (strcasecmp(charset, "utf-8") == 0 || strcasecmp(charset, "utf8") == 0);
}

// Text for an HTML part as it was typed: its line breaks kept and its addresses in angle
// brackets shown, not taken for tags. The byte pairs of a shifted run (ISO-2022-JP from
// ESC $ to ESC (, ISO-2022-KR from SO to SI) may hold those bytes as halves of a character:
// they stay as they are, and a browser decodes them before it looks for tags.
std::string preformattedHTML(const std::string& text)
{
    std::string out = "<pre>";
    bool shifted = false;
    for (size_t i = 0; i < text.size(); i++) {
        const char c = text[i];
        if (c == '\x1b' && i + 1 < text.size() && text[i + 1] == '(') shifted = false;
        // ESC $ ) C only names ISO-2022-KR's set; SO shifts into it.
        else if (c == '\x1b' && i + 1 < text.size() && text[i + 1] == '$')
            shifted = i + 2 >= text.size() || text[i + 2] != ')';
        else if (c == '\x0e') shifted = true;
        else if (c == '\x0f') shifted = false;
        if (shifted || (c != '<' && c != '>' && c != '&')) out += c;
        else out += c == '<' ? "&lt;" : c == '>' ? "&gt;" : "&amp;";
    }
    return out + "</pre>";
}

// The feed header or trailer as it goes into a single text part: in the part's charset, as
// HTML in an HTML part, and quoted-printable when the part is.
std::string textForPart(const std::string& text, const VPostingCopyRules& rules, const MIMEBodyElem* part)
{
    std::string out = text;
    if (rules.charset != nullptr && part->charset != nullptr && strcasecmp(part->charset, "us-ascii") != 0)
        out = convertedText(out, rules.charset, part->charset);
    if (!out.empty() && part->subtype == MIMESubtypeHTML) out = preformattedHTML(out);
    return part->encoding == MIMEEncodingQuotedPrintable ? QuotedPrintableLines(out) : out;
}

}  // namespace

std::string HeaderTextInCharset(const std::string& value, const char* charset)
{
    if (charset == nullptr || !CharsetConvertsToUTF8(charset)) {
        std::string out(value.size(), '\0');
        const char* expected = charset;
        out.resize(DecodeMIMEHeaderField(value.data(), unsigned(value.size()), out.data(), expected));
        return out;
    }
    return convertedText(decodedToUTF8(value, charset), "utf-8", charset);
}

std::string SubjectInCharset(const VPostingCopyRules& rules, const std::string& value, unsigned int outSize,
                             bool keepReplyPrefix, bool addListPrefix)
{
    if (rules.charset == nullptr || !CharsetConvertsToUTF8(rules.charset))
        return decodeSubjectAndRemovePrefixes(rules, value.c_str(), unsigned(value.size()), outSize, keepReplyPrefix,
                                              addListPrefix);
    std::string text = convertedText(subjectInUTF8(rules, value, outSize, keepReplyPrefix, addListPrefix), "utf-8",
                                     rules.charset);
    return text.substr(0, wholeWordsCut(text, outSize - 1, isUTF8(rules.charset)));
}

std::string OneHeaderLine(const std::string& text)
{
    std::string out(text);
    for (char& c : out)
        if (static_cast<unsigned char>(c) < ' ' || c == 0x7F) c = ' ';
    return out;
}

std::string Base64Lines(const std::string& bytes)
{
    std::string out;
    char group[80];
    for (std::size_t at = 0; at < bytes.size(); at += 57) {
        unsigned int n = unsigned(bytes.size() - at < 57 ? bytes.size() - at : 57);
        unsigned int written = EncodeBase64(bytes.data() + at, n, group, sizeof group);
        if (!out.empty()) out += '\n';
        out.append(group, written);
    }
    return out;
}

std::string decodeSubjectAndRemovePrefixes(const VPostingCopyRules& rules, const char* subject, unsigned int length,
                                           unsigned int outSize, bool keepReplyPrefix, bool addListPrefix)
{
    if (outSize == 0) return std::string();
    const bool utf8 = isUTF8(rules.charset);
    // Decoded whole and cut after: a word longer than the room would otherwise go whole.
    std::string raw(subject, length);
    std::string decoded(raw.size(), '\0');
    const char* charset = rules.charset;
    decoded.resize(DecodeMIMEHeaderField(raw.data(), unsigned(raw.size()), decoded.data(), charset));
    std::string prefix = rules.subjectPrefix.substr(0, 39);
    const char* first = nullptr;
    const char* rest = RemoveSubjectPrefixes(decoded.c_str(), true, &first);
    // Every list prefix among the reply prefixes goes, so a subject that was once prefixed
    // twice heals; the prefix's own trailing blank may have been lost at the subject's end.
    std::string core = prefix.substr(0, prefix.find_last_not_of(" \t") + 1);
    auto startsWithPrefix = [&](const char* text) {
        if (core.empty() || std::strncmp(text, core.c_str(), core.size()) != 0) return false;
        char next = text[core.size()];
        return core.size() == prefix.size() || next == 0 || isBlank(next);
    };
    while (startsWithPrefix(rest)) rest = RemoveSubjectPrefixes(rest + core.size(), true, &first);
    std::string reply;
    if (keepReplyPrefix && first != nullptr) reply = std::string(first).substr(0, 9) + " ";
    std::string listPrefix = addListPrefix ? prefix : std::string();
    std::string head = rules.prefixMode ? reply + listPrefix : listPrefix + reply;
    std::string out = head + rest;
    out.resize(wholeWordsCut(out, outSize - 1, utf8));
    return out;
}

ZTError CopyPosting(const VPostingCopyRules& rules, const ZTReadableSource& source, VTempFile* file,
                    const MIMEBodyElem* structure)
{
    std::string header;
    ZT_TRY(readHeaderBlock(source, header));
    unsigned int size = source.size();
    std::string ccValues;
    bool mimeVersionWritten = false;
    std::size_t bodyAt = header.size();  // where the copy of the rest starts
    bool stopped = false;                // a line that is no header field ended the filter
    bool emptyLineSeen = false;
    bool contentTypeKept = false, transferEncodingKept = false;
    for (std::size_t i = 0; i < header.size();) {
        std::size_t lf = header.find('\n', i);
        std::size_t end = lf == std::string::npos ? header.size() : lf + 1;
        if (end - i == 1 || (end - i == 2 && header[i] == '\r')) {
            bodyAt = i;
            emptyLineSeen = true;
            break;
        }
        // The field with its continuation lines.
        while (end < header.size() && isBlank(header[end])) {
            std::size_t next = header.find('\n', end);
            end = next == std::string::npos ? header.size() : next + 1;
        }
        std::string field = header.substr(i, end - i);
        std::size_t colon = field.find(':');
        std::size_t firstLineEnd = field.find('\n');
        if (isBlank(field[0]) || colon == std::string::npos || (firstLineEnd != std::string::npos && colon > firstLineEnd)) {
            bodyAt = i;
            stopped = true;
            break;
        }
        std::string name = field.substr(0, colon);
        while (!name.empty() && isBlank(name.back())) name.pop_back();
        bool copied = false;
        switch (actionFor(rules, name, structure)) {
        case FieldAction::keep:
            copied = true;
            break;
        case FieldAction::rename:
            ZT_TRY(file->writeString("X-Original-"));
            copied = true;
            break;
        case FieldAction::drop:
            break;
        case FieldAction::toCc:
            if (!ccValues.empty()) ccValues += ",";
            ccValues += unfoldedValue(field);
            break;
        case FieldAction::subject:
            ZT_TRY(writeSubject(rules, file, unfoldedValue(field)));
            break;
        case FieldAction::mimeField:
            if (strcasecmp(name.c_str(), "Content-Type") == 0) contentTypeKept = true;
            else transferEncodingKept = true;
            if (!mimeVersionWritten) ZT_TRY(file->writeRFCField("MIME-Version", "1.0", nullptr));
            mimeVersionWritten = true;
            copied = true;
            break;
        }
        if (copied) ZT_TRY(file->writeBuffer(field.data(), unsigned(field.size())));
        if (copied && field.back() != '\n') ZT_TRY(file->writeEOL());
        i = end;
    }
    if (rules.keepToAndCc && rules.writeCc && !ccValues.empty()) ZT_TRY(rules.writeCc(ccValues, file));
    if (stopped || !emptyLineSeen) return copyRange(source, file, unsigned(bodyAt), size);

    std::string h = rules.feed ? rules.header : std::string();
    std::string t = rules.feed ? rules.trailer : std::string();
    if (structure != nullptr && rules.feed && structure->type == MIMETypeText && structure->subParts == nullptr) {
        bool base64 = structure->encoding == MIMEEncodingBase64;
        if ((h.size() | t.size()) != 0) {
            h = textForPart(h, rules, structure);
            t = textForPart(t, rules, structure);
        }
        if (!contentTypeKept && rules.charset != nullptr && (hasHighByte(h) || hasHighByte(t))) {
            // A plain ASCII posting that gets 8-bit text: labelled with the list's charset.
            if (!mimeVersionWritten) ZT_TRY(file->writeRFCField("MIME-Version", "1.0", nullptr));
            ZT_TRY(file->writeRFCField("Content-Type", (std::string("text/plain; charset=") + rules.charset).c_str(),
                                       nullptr));
            if (!transferEncodingKept) ZT_TRY(file->writeRFCField("Content-Transfer-Encoding", "8bit", nullptr));
        }
        if (!h.empty()) {
            ZT_TRY(file->writeEOL());
            if (base64) {
                // Blanks before a line end fill the last group, so the posting's text starts on
                // a line of its own.
                std::string padded = h;
                while ((padded.size() + 1) % 3 != 0) padded += ' ';
                padded += '\n';
                ZT_TRY(file->writeString(Base64Lines(padded).c_str()));
            } else {
                ZT_TRY(file->writeBuffer(h.data(), unsigned(h.size())));
            }
        }
        if (base64 && !t.empty()) return copyBase64WithTrailer(t, source, file, unsigned(bodyAt), size);
        ZT_TRY(copyRange(source, file, unsigned(bodyAt), size));
        if (t.empty()) return nullptr;
        ZT_TRY(file->writeEOL());
        ZT_TRY(file->writeBuffer(t.data(), unsigned(t.size())));
        return file->writeEOL();
    }
    const MIMEBodyElem* firstPart = structure != nullptr ? structure->subParts : nullptr;
    const MIMEBodyElem* lastPart = firstPart;
    while (lastPart != nullptr && lastPart->next != nullptr) lastPart = lastPart->next;
    bool mixed = structure != nullptr && rules.feed && structure->type == MIMETypeMultipart &&
                 structure->subtype == MIMESubtypeMixed && structure->boundary != nullptr &&
                 structure->boundary[0] != 0 && firstPart != nullptr && bodyAt <= firstPart->partStart &&
                 firstPart->partStart <= lastPart->partEnd && lastPart->partEnd <= size;
    mixed = mixed && partsReachTheEnd(source, lastPart, structure->boundary, size);
    if (!mixed) return copyRange(source, file, unsigned(bodyAt), size);
    const char* boundary = structure->boundary;
    // 8-bit parts inside make the whole 8bit, where its default, 7bit, would be wrong.
    if (!transferEncodingKept && (hasHighByte(h) || hasHighByte(t)))
        ZT_TRY(file->writeRFCField("Content-Transfer-Encoding", "8bit", nullptr));
    ZT_TRY(file->writeMIMEBoundary(VTempFile::boundaryOpen, boundary));
    if (!h.empty()) {
        ZT_TRY(writeTextPartHeader(rules, file, h));
        ZT_TRY(file->writeBuffer(h.data(), unsigned(h.size())));
        ZT_TRY(file->writeMIMEBoundary(VTempFile::boundaryOpen, boundary));
    }
    ZT_TRY(copyRange(source, file, firstPart->partStart, lastPart->partEnd));
    if (!t.empty()) {
        ZT_TRY(file->writeMIMEBoundary(VTempFile::boundaryOpen, boundary));
        ZT_TRY(writeTextPartHeader(rules, file, t));
        ZT_TRY(file->writeBuffer(t.data(), unsigned(t.size())));
    }
    return file->writeMIMEBoundary(VTempFile::boundaryClose, boundary);
}
