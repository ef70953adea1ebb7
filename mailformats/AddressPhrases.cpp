// Display names, group labels and comments of addresses turned into encoded words.

// system
#include <algorithm>

// this folder
#include "mailformats/AddressPhrases.h"
#include "mailformats/MailUtils.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
// A field read from a message may be folded over lines.
bool IsFolding(char c) { return IsBlank(c) || c == '\r' || c == '\n'; }

// Splits text before each blank into pieces (a piece keeps its leading blanks).
void SplitAtBlanks(std::vector<std::string>& pieces, std::string_view text)
{
    size_t start = 0;
    for (size_t i = 1; i < text.size(); i++) {
        if (IsBlank(text[i]) && !IsBlank(text[i - 1])) {
            pieces.emplace_back(text.substr(start, i - start));
            start = i;
        }
    }
    if (start < text.size()) pieces.emplace_back(text.substr(start));
}

// A phrase (a display name, a group's label) holding 8-bit or shifted text: its leading blanks,
// then the name unquoted as encoded words. reserve: bytes glued to the words after.
void AppendEncodedPhrase(std::vector<std::string>& pieces, std::string_view phrase, const char* charset,
                         size_t firstWord = 75, size_t reserve = 0)
{
    size_t b = 0, e = phrase.size();
    while (b < e && IsBlank(phrase[b])) b++;
    while (e > b && IsBlank(phrase[e - 1])) e--;
    std::string_view inner = phrase.substr(b, e - b);
    if (inner.size() >= 2 && inner.front() == '"' && inner.back() == '"') inner = inner.substr(1, inner.size() - 2);
    const std::string name = Unescaped(inner);
    std::vector<std::string> coded;
    AppendEncodedWords(coded, name, charset, true, firstWord, reserve);
    // One blank before the words, as a fold leaves no room for more on a line holding a word.
    if (b > 0) pieces.emplace_back(phrase.substr(0, 1));
    for (size_t k = 0; k < coded.size(); k++) pieces.push_back((k == 0 ? "" : " ") + coded[k]);
}

// With a charset, every comment of an address holding 8-bit or shifted text becomes encoded words.
// firstWord: the room for a comment's first word when nothing but blanks comes before it.
std::string EncodeComments(std::string_view text, const char* charset, size_t firstWord = 75)
{
    if (charset == nullptr || !NeedsEncodedWords(text)) return std::string(text);
    std::string out;
    AddressListScan scan;
    size_t open = std::string_view::npos;
    for (size_t i = 0; i < text.size(); i++) {
        const bool outside = scan.comment == 0;
        scan.take(text[i]);
        if (outside && scan.comment > 0) {
            open = i;
        } else if (open != std::string_view::npos && scan.comment == 0) {
            std::string_view inner = text.substr(open + 1, i - open - 1);
            if (NeedsEncodedWords(inner)) {
                // The text glued to the comment without a blank shares a piece with its words:
                // each word keeps room for both brackets and that text (a "," or ";" at least).
                const size_t runStart = out.find_last_of(" \t") + 1;
                const size_t after = std::min(text.find_first_of(" \t", i + 1), text.size()) - i - 1;
                const size_t glued = std::max<size_t>(out.size() - runStart + after, 1);
                const size_t reserve = std::min<size_t>(2 + glued, 40);
                const bool lineStart = out.find_first_not_of(" \t") >= runStart;
                std::vector<std::string> coded;
                AppendEncodedWords(coded, Unescaped(inner), charset, true, lineStart ? firstWord : 75, reserve);
                out += '(';
                for (size_t k = 0; k < coded.size(); k++) out += (k == 0 ? "" : " ") + coded[k];
                out += ')';
            } else {
                out.append(text.substr(open, i - open + 1));
            }
            open = std::string_view::npos;
        } else if (open == std::string_view::npos) {
            out += text[i];
        }
    }
    if (open != std::string_view::npos) out.append(text.substr(open));
    return out;
}

// The last '<' that opens an address outside quotes, comments and shifted text, or npos.
size_t AngleStart(std::string_view item)
{
    size_t found = std::string_view::npos;
    AddressListScan scan;
    for (size_t i = 0; i < item.size(); i++) {
        if (scan.atTopLevel() && item[i] == '<') found = i;
        scan.take(item[i]);
    }
    return found;
}

// The colon that ends a group's label at the start of an address list item, or npos.
size_t GroupLabelEnd(std::string_view item)
{
    AddressListScan scan;
    for (size_t i = 0; i < item.size(); i++) {
        if (scan.atTopLevel() && item[i] == '<') return std::string_view::npos;
        if (scan.atTopLevel() && item[i] == ':') return i;
        scan.take(item[i]);
    }
    return std::string_view::npos;
}

// One address of a list (a group's label and end included) with "@" and domain put after a
// local part that has none.
std::string QualifyAddress(std::string_view item, std::string_view domain)
{
    AddressListScan scan;
    size_t open = std::string_view::npos, close = std::string_view::npos, last = std::string_view::npos;
    bool hasDomain = false, ended = false;
    for (size_t i = 0; i < item.size() && !ended; i++) {
        const char c = item[i];
        const bool top = scan.atTopLevel();
        const bool comment = scan.comment > 0 || (c == '(' && !scan.quoted && !scan.escaped);
        if (top && c == ';') {
            ended = true;  // a group's end
        } else if (top && c == ':' && open == std::string_view::npos) {
            last = std::string_view::npos;  // the group's label
            hasDomain = false;
        } else if (top && c == '<' && open == std::string_view::npos) {
            open = i;
            hasDomain = false;
        } else if (open != std::string_view::npos) {
            if (close == std::string_view::npos && c == '>' && scan.angle == 1 && !scan.quoted && scan.comment == 0)
                close = i;
            else if (close == std::string_view::npos && c == '@' && !scan.quoted && !scan.escaped && scan.comment == 0)
                hasDomain = true;
        } else if (!comment && !(top && IsFolding(c))) {
            if (c == '@' && !scan.quoted && !scan.escaped) hasDomain = true;
            last = i;
        }
        scan.take(c);
    }
    size_t at = std::string_view::npos;
    if (open != std::string_view::npos) {
        if (close != std::string_view::npos && !hasDomain &&
            item.substr(open + 1, close - open - 1).find_first_not_of(" \t") != std::string_view::npos)
            at = close;
    } else if (last != std::string_view::npos && !hasDomain) {
        at = last + 1;
    }
    if (at == std::string_view::npos) return std::string(item);
    return std::string(item.substr(0, at)) + "@" + std::string(domain) + std::string(item.substr(at));
}

}  // namespace

void AddressListScan::take(char c)
{
    if (designation == 1) {
        // ESC ( x returns to a one-byte set; ESC $ goes on to name a two-byte one.
        designation = c == '$' ? 2 : 0;
        if (designation == 0) shifted = false;
        return;
    }
    if (designation == 2) {
        // ESC $ ) x only designates what SO shifts to.
        designation = 0;
        shifted = c != ')';
        return;
    }
    if (c == '\x1B') {
        designation = 1;
        return;
    }
    if (c == '\x0E' || c == '\x0F') {
        shifted = c == '\x0E';
        return;
    }
    if (shifted) return;
    if (escaped) {
        escaped = false;
    } else if (c == '\\') {
        escaped = true;
    } else if (quoted) {
        quoted = c != '"';
    } else if (c == '"') {
        quoted = true;
    } else if (c == '(') {
        comment++;
    } else if (c == ')' && comment > 0) {
        comment--;
    } else if (comment == 0 && c == '<') {
        angle++;
    } else if (comment == 0 && c == '>' && angle > 0) {
        angle--;
    }
}

bool HasEightBitText(std::string_view text)
{
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return true;
    return false;
}

std::string Unescaped(std::string_view text)
{
    std::string out;
    AddressListScan scan;
    for (size_t i = 0; i < text.size(); i++) {
        const bool escape = text[i] == '\\' && !scan.escaped && !scan.inText() && i + 1 < text.size();
        scan.take(text[i]);
        if (!escape) out += text[i];
    }
    return out;
}

bool NeedsEncodedWords(std::string_view text)
{
    return HasEightBitText(text) || text.find_first_of("\x1B\x0E\x0F") != std::string_view::npos;
}

void AppendAddressPieces(std::vector<std::string>& pieces, std::string_view item, const char* charset, size_t firstWord)
{
    // A group's label is a phrase of its own, before the first member.
    if (const size_t colon = GroupLabelEnd(item); charset != nullptr && colon != std::string_view::npos) {
        if (NeedsEncodedWords(item.substr(0, colon))) {
            // The colon goes on the last word: every word keeps a byte for it.
            AppendEncodedPhrase(pieces, item.substr(0, colon), charset, firstWord, 1);
            pieces.back() += ':';
        } else {
            SplitAtBlanks(pieces, item.substr(0, colon + 1));
        }
        item = item.substr(colon + 1);
        firstWord = 75;
        // Every piece after the first starts with the blank a fold may go before.
        if (!item.empty() && !IsBlank(item[0])) pieces.emplace_back(" ");
    }
    const size_t angle = AngleStart(item);
    std::string_view phrase = angle != std::string_view::npos ? item.substr(0, angle) : std::string_view();
    if (charset != nullptr && angle != std::string_view::npos && NeedsEncodedWords(phrase)) {
        // The display name, unquoted, as encoded words; the address stays as typed.
        AppendEncodedPhrase(pieces, phrase, charset, firstWord);
        SplitAtBlanks(pieces, " " + EncodeComments(item.substr(angle), charset));
    } else {
        SplitAtBlanks(pieces, EncodeComments(item, charset, firstWord));
    }
}

std::string QualifyAddresses(std::string_view list, std::string_view domain)
{
    std::string out;
    AddressListScan scan;
    size_t start = 0;
    for (size_t i = 0; i <= list.size(); i++) {
        if (i == list.size() || (scan.atTopLevel() && list[i] == ',')) {
            out += QualifyAddress(list.substr(start, i - start), domain);
            if (i < list.size()) out += ',';
            start = i + 1;
        } else {
            scan.take(list[i]);
        }
    }
    return out;
}
