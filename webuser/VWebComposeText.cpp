// Header fields, quoting and wrapping of composed messages.

// system
#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

// foundation
#include "foundation/ZTStringConv.h"

// mailformats
#include "mailformats/AddressPhrases.h"
#include "mailformats/FileSuffixes.h"
#include "mailformats/MailUtils.h"
#include "mailformats/VMIME.h"

// this folder
#include "webuser/VWebComposeText.h"

namespace VWebComposeText {

constinit const ZTConstantString HeaderLineBreakError{"address fields cannot hold line breaks"};
constinit const ZTConstantString HeaderTooLongError{"an address is too long for a header line"};

namespace {

// A run of text that is never cut (longer ones are encoded, or refused in addresses).
constexpr unsigned int longestPlainRun = 900;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Where each character of a line starts, then the line's end: widths count characters as the
// user sees them, and in UTF-8 one takes up to four bytes.
std::vector<size_t> CharacterStarts(std::string_view line, bool utf8)
{
    std::vector<size_t> starts;
    starts.reserve(line.size() + 1);
    for (size_t i = 0; i < line.size(); i++)
        if (i == 0 || !utf8 || (static_cast<unsigned char>(line[i]) & 0xC0) != 0x80) starts.push_back(i);
    starts.push_back(line.size());
    return starts;
}

}  // namespace

void AppendTextField(std::string& out, const char* name, std::string_view value, const char* charset)
{
    std::string text(value);
    for (char& c : text)
        if (c == '\r' || c == '\n' || c == 0) c = ' ';
    const char* encoding = charset != nullptr ? charset : HasEightBitText(text) ? "unknown-8bit" : "us-ascii";
    // Words: each with the blanks before it; a word must be encoded when it holds 8-bit text
    // (with a charset) or is too long for a line, and neighbouring encoded words go together
    // with the blanks between them so that the blanks survive decoding.
    struct Word {
        size_t blanks, start, end;
        bool encode;
    };
    std::vector<Word> words;
    for (size_t i = 0; i < text.size();) {
        size_t blanks = i;
        while (i < text.size() && IsBlank(text[i])) i++;
        size_t start = i;
        while (i < text.size() && !IsBlank(text[i])) i++;
        std::string_view word(text.data() + start, i - start);
        const bool encode = (charset != nullptr && NeedsEncodedWords(word)) || word.size() > longestPlainRun ||
                            word.find("=?") != std::string_view::npos;
        words.push_back({blanks, start, i, encode});
    }
    std::vector<std::string> pieces;
    for (size_t w = 0; w < words.size();) {
        const Word& word = words[w];
        std::string_view blanks(text.data() + word.blanks, word.start - word.blanks);
        if (!word.encode) {
            std::string piece(blanks);
            piece.append(text, word.start, word.end - word.start);
            if (piece.size() > longestPlainRun) piece = " " + piece.substr(blanks.size());
            if (!piece.empty()) pieces.push_back(std::move(piece));
            w++;
            continue;
        }
        size_t last = w;
        while (last + 1 < words.size() && words[last + 1].encode) last++;
        std::string_view run(text.data() + word.start, words[last].end - word.start);
        std::vector<std::string> coded;
        AppendEncodedWords(coded, run, encoding, false, w == 0 ? FirstWordRoom(name) : 75);
        for (size_t k = 0; k < coded.size(); k++) pieces.push_back(k == 0 && w == 0 ? coded[k] : " " + coded[k]);
        w = last + 1;
    }
    // Leading blanks of a first piece would make a line of blanks alone; they are dropped.
    if (!pieces.empty()) {
        size_t b = 0;
        while (b < pieces[0].size() && IsBlank(pieces[0][b])) b++;
        pieces[0].erase(0, b);
        if (pieces[0].empty()) pieces.erase(pieces.begin());
    }
    AppendFoldedField(out, name, pieces);
}

ZTError AppendAddressField(std::string& out, const char* name, std::string_view value, const char* charset)
{
    for (char c : value)
        if (c == '\r' || c == '\n' || c == 0) return &HeaderLineBreakError;
    // Addresses at the commas between them (outside quotes, comments and angle brackets).
    std::vector<std::string_view> items;
    {
        AddressListScan scan;
        size_t start = 0;
        for (size_t i = 0; i < value.size(); i++) {
            if (scan.atTopLevel() && value[i] == ',') {
                items.push_back(value.substr(start, i + 1 - start));
                start = i + 1;
            } else {
                scan.take(value[i]);
            }
        }
        items.push_back(value.substr(start));
    }
    std::vector<std::string> pieces;
    for (size_t n = 0; n < items.size(); n++) {
        std::string_view item = items[n];
        if (n > 0 && !item.empty() && !IsBlank(item[0])) pieces.emplace_back(" ");
        AppendAddressPieces(pieces, item, charset, n == 0 ? FirstWordRoom(name) : 75);
    }
    // Pieces that are only blanks join the next; a run that cannot be folded must fit a line.
    std::vector<std::string> joined;
    std::string pending;
    for (std::string& piece : pieces) {
        pending += piece;
        size_t b = 0;
        while (b < pending.size() && IsBlank(pending[b])) b++;
        if (b == pending.size()) continue;
        if (pending.size() > longestPlainRun) return &HeaderTooLongError;
        joined.push_back(std::move(pending));
        pending.clear();
    }
    if (!joined.empty()) {
        size_t b = 0;
        while (b < joined[0].size() && IsBlank(joined[0][b])) b++;
        joined[0].erase(0, b);
    }
    AppendFoldedField(out, name, joined);
    return nullptr;
}

std::string QuoteText(std::string_view body, std::string_view prefix, int mailerWidth, bool utf8)
{
    int width = mailerWidth - int(CharacterStarts(prefix, utf8).size() - 1);
    if (width < 0) width = 0;
    if (width < 40) width = 40;
    const size_t w = size_t(width);
    std::string out;
    ZTForEachLine(body, [&](std::string_view line, std::string_view) {
        const std::vector<size_t> at = CharacterStarts(line, utf8);
        const size_t n = at.size() - 1;
        size_t pos = 0;
        bool cutToEnd = false;
        while (n - pos >= w) {
            size_t cut = std::string_view::npos;
            for (size_t i = std::min(pos + w, n - 1) + 1; i-- > pos + w / 2;) {
                if (IsBlank(line[at[i]])) {
                    cut = i;
                    break;
                }
            }
            if (cut == std::string_view::npos) {
                cut = pos + w;
                while (cut < n && !IsBlank(line[at[cut]])) cut++;
            }
            size_t pieceEnd = cut, next = cut;
            while (pieceEnd > pos && IsBlank(line[at[pieceEnd - 1]])) pieceEnd--;
            while (next < n && IsBlank(line[at[next]])) next++;
            out.append(prefix);
            out.append(line.substr(at[pos], at[pieceEnd] - at[pos]));
            pos = next;
            if (pos == n) {
                cutToEnd = true;
                break;
            }
            out += '\n';
        }
        if (!cutToEnd) {
            out.append(prefix);
            out.append(line.substr(at[pos]));
        }
        out += '\n';
    });
    return out;
}

std::string WrapText(std::string_view body, int width, bool utf8)
{
    if (width <= 0) return std::string(body);
    const size_t w = size_t(width);
    std::string out;
    ZTForEachLine(body, [&](std::string_view line, std::string_view eol) {
        const std::vector<size_t> at = CharacterStarts(line, utf8);
        const size_t n = at.size() - 1;
        size_t pos = 0;
        while (n - pos > w) {
            size_t cut = std::string_view::npos;
            for (size_t i = pos + w; i > pos + w / 2; i--) {
                if (IsBlank(line[at[i]])) {
                    cut = i;
                    break;
                }
            }
            if (cut == std::string_view::npos) {
                cut = pos + w;
                while (cut < n && !IsBlank(line[at[cut]])) cut++;
                if (cut >= n) break;
            }
            size_t runStart = cut, runEnd = cut;
            while (runStart > pos && IsBlank(line[at[runStart - 1]])) runStart--;
            while (runEnd < n && IsBlank(line[at[runEnd]])) runEnd++;
            if (runEnd >= n) break;
            out.append(line.substr(at[pos], at[runStart] - at[pos]));
            out += '\n';
            pos = runEnd;
        }
        out.append(line.substr(at[pos]));
        out.append(eol);
    });
    return out;
}

bool HasOverlongLine(std::string_view text)
{
    bool found = false;
    ZTForEachLine(text, [&found](std::string_view line, std::string_view) {
        found = found || line.size() > lineLimit;
    });
    return found;
}

namespace {

// The end of the RFC 2047 word at i, or i when none starts there.
size_t EncodedWordEnd(std::string_view text, size_t i)
{
    if (text.compare(i, 2, "=?") != 0) return i;
    size_t at = i + 2;
    for (int marks = 0; marks < 2; marks++) {
        at = text.find('?', at);
        if (at == std::string_view::npos) return i;
        at++;
    }
    const size_t end = text.find("?=", at);
    return end == std::string_view::npos ? i : end + 2;
}

// One address of a list: the phrase before its "<" decoded, and quoted when its text would
// read as more than a name.
std::string DecodeAddress(std::string_view item, size_t angle,
                          const std::function<std::string(const std::string&)>& decode)
{
    if (angle == std::string_view::npos) return decode(std::string(item));
    std::string_view phrase = item.substr(0, angle);
    if (phrase.find("=?") == std::string_view::npos) return decode(std::string(item));
    // A group's label before its first member: the list keeps its form.
    for (size_t i = 0; i < phrase.size(); i++) {
        if (const size_t end = EncodedWordEnd(phrase, i); end != i) i = end - 1;
        else if (phrase[i] == '"') i = std::min(phrase.find('"', i + 1), phrase.size());
        else if (phrase[i] == ':') return decode(std::string(item));
    }
    std::string name = decode(std::string(phrase));
    for (char& c : name)
        if (c == '\r' || c == '\n' || c == 0) c = ' ';
    size_t first = name.find_first_not_of(" \t"), last = name.find_last_not_of(" \t");
    name = first == std::string::npos ? std::string() : name.substr(first, last - first + 1);
    bool plain = name.find_first_of("()<>[]:;@\\,.\"") == std::string::npos;
    if (!plain && name.size() >= 2 && name.front() == '"' && name.back() == '"') {
        // Words inside a quoted string, decoded there: the string still holds the name.
        plain = true;
        for (size_t i = 1; i + 1 < name.size(); i++) {
            if (name[i] == '\\') {
                if (++i + 1 == name.size()) plain = false;
            } else if (name[i] == '"') {
                plain = false;
            }
        }
    }
    std::string out(phrase.substr(0, phrase.find_first_not_of(" \t")));
    if (plain) {
        out += name;
    } else {
        out += '"';
        for (char c : name) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
    }
    if (!name.empty()) out += ' ';
    return out + decode(std::string(item.substr(angle)));
}

}  // namespace

std::string DecodeAddressList(std::string_view list, const std::function<std::string(const std::string&)>& decode)
{
    std::string out;
    AddressListScan scan;
    size_t start = 0, opened = std::string_view::npos;
    for (size_t i = 0; i <= list.size(); i++) {
        if (i == list.size() || (scan.atTopLevel() && list[i] == ',')) {
            const size_t lt = opened != std::string_view::npos ? opened - start : std::string_view::npos;
            out += DecodeAddress(list.substr(start, i - start), lt, decode);
            if (i < list.size()) out += ',';
            start = i + 1;
            opened = std::string_view::npos;
            continue;
        }
        if (scan.atTopLevel() && EncodedWordEnd(list, i) != i) {
            // A word's text may hold a comma that the decoder takes as text.
            i = EncodedWordEnd(list, i) - 1;
            continue;
        }
        if (scan.atTopLevel() && list[i] == '<' && opened == std::string_view::npos) opened = i;
        scan.take(list[i]);
    }
    return out;
}

std::string DispositionParameter(std::string_view fileName, const char* charset)
{
    std::string given(fileName);
    std::string name = SkipPathComponents(given.c_str());
    std::string clean;
    // The escape and shift bytes of an ISO-2022 name stay: they go percent-encoded.
    for (char c : name)
        if ((static_cast<unsigned char>(c) >= 32 || c == '\x1B' || c == '\x0E' || c == '\x0F') && c != 127 &&
            std::strchr("\\/:", c) == nullptr)
            clean += c;
    if (clean.empty()) clean = "attachment";
    // A quote is the user's too; percent-encoded it needs no quoted-pair readers may miss.
    const bool encoded = NeedsEncodedWords(clean) || clean.find('"') != std::string::npos;
    if (!encoded) {
        const std::string whole = "filename=\"" + clean + "\"";
        if (dispositionPrefix + whole.size() <= foldLength) return whole;
        // Too long for one line: RFC 2231 pieces, one a line.
        std::string out;
        for (size_t at = 0, n = 0; at < clean.size(); n++) {
            const std::string head = "filename*" + std::to_string(n) + "=\"";
            const size_t used = (n == 0 ? dispositionPrefix : 1) + head.size() + 2;
            const size_t take = std::min(clean.size() - at, size_t(foldLength) - used);
            if (n > 0) out += ";\n ";
            out += head + clean.substr(at, take) + "\"";
            at += take;
        }
        return out;
    }
    static const char hex[] = "0123456789ABCDEF";
    const char* named = charset != nullptr ? charset : "utf-8";
    auto code = [](std::string_view bytes) {
        std::string coded;
        for (const char b : bytes) {
            const unsigned char c = static_cast<unsigned char>(b);
            if ((std::isalnum(c) && c < 0x80) || std::strchr("!#$&+-.^_`|~", c) != nullptr) {
                coded += char(c);
            } else {
                coded += '%';
                coded += hex[c >> 4];
                coded += hex[c & 15];
            }
        }
        return coded;
    };
    const std::string label = std::string(named) + "''";
    const std::vector<std::string> whole = CodedPieces(clean, named, std::string::npos, std::string::npos, code);
    if (dispositionPrefix + 10 + label.size() + whole[0].size() <= foldLength) return "filename*=" + label + whole[0];
    // Too long for one line: RFC 2231 pieces, one a line, each of whole characters (readers
    // decode every piece on its own), the shifts of ISO-2022 text closed in each.
    const size_t later = foldLength - 1 - std::strlen("filename*10*=") - 1;
    const size_t first = foldLength - dispositionPrefix - std::strlen("filename*0*=") - 1 - label.size();
    std::string out;
    size_t n = 0;
    for (const std::string& piece : CodedPieces(clean, named, first, later, code)) {
        if (n > 0) out += ";\n ";
        out += "filename*" + std::to_string(n) + "*=" + (n == 0 ? label : std::string()) + piece;
        n++;
    }
    return out;
}

std::string WithoutShifts(std::string_view text, const char* charset, const char*& shown)
{
    shown = charset;
    const bool japanese = charset != nullptr && ZTEqualStringsNoCase(charset, "ISO-2022-JP");
    const bool korean = charset != nullptr && ZTEqualStringsNoCase(charset, "ISO-2022-KR");
    if (!japanese && !korean) return std::string(text);
    shown = japanese ? "EUC-JP" : "EUC-KR";
    enum class Set { ascii, pairs, pairs0212, katakana } set = Set::ascii;
    auto in = [&](size_t at) { return at < text.size() ? static_cast<unsigned char>(text[at]) : 0u; };
    auto printable = [](unsigned int b) { return b >= 0x21 && b <= 0x7E; };
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); i++) {
        const unsigned int b = in(i);
        if (b == 0x1B) {
            // The designations of RFC 1468 and the JIS X 0212 and katakana sets mailers add;
            // KS C 5601's designation (RFC 1557) only names what SO shifts to.
            const std::string_view rest = text.substr(i + 1, 3);
            if (japanese && (rest.substr(0, 2) == "(B" || rest.substr(0, 2) == "(J")) set = Set::ascii;
            else if (japanese && rest.substr(0, 2) == "(I") set = Set::katakana;
            else if (japanese && (rest.substr(0, 2) == "$B" || rest.substr(0, 2) == "$@")) set = Set::pairs;
            else if (japanese && rest == "$(D") set = Set::pairs0212;
            else if (korean && rest == "$)C") {
                i += 3;
                continue;
            } else {
                out += '?';
                continue;
            }
            i += set == Set::pairs0212 ? 3 : 2;
            continue;
        }
        if (korean && (b == 0x0E || b == 0x0F)) {
            set = b == 0x0E ? Set::pairs : Set::ascii;
            continue;
        }
        if (b == '\r' || b == '\n') set = Set::ascii;
        if ((set == Set::pairs || set == Set::pairs0212) && printable(b) && printable(in(i + 1))) {
            if (set == Set::pairs0212) out += char(0x8F);
            out += char(b | 0x80);
            out += char(in(++i) | 0x80);
        } else if (set == Set::katakana && b >= 0x21 && b <= 0x5F) {
            out += char(0x8E);
            out += char(b | 0x80);
        } else {
            // Seven-bit text: an eighth bit would start a character of the page's charset.
            out += b < 0x80 ? char(b) : '?';
        }
    }
    return out;
}

}  // namespace VWebComposeText
