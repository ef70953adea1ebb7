// A recursive-descent reader of RFC 5322's address-list that only says where it stops. Each
// member is tried as a bare addr-spec first, then as a display name with an angle address or
// a group, so no member is read more than three times; groups do not nest, comments nest
// without recursion, and nothing is allocated.

// system
#include <cstring>

// this folder
#include "mailformats/AddressListSyntax.h"
#include "mailformats/AddressPhrases.h"

namespace {

constexpr std::size_t none = std::string_view::npos;

bool isBlank(unsigned char c) { return c == ' ' || c == '\t'; }
// VCHAR, and every 8-bit byte (UTF-8 words, or a form's own charset before it is encoded).
bool isVisible(unsigned char c) { return (c > 32 && c < 127) || c >= 0x80; }

bool isAText(unsigned char c)
{
    if (c >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return c != 0 && std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr;
}

class Reader {
public:
    explicit Reader(std::string_view text) : text(text) {}

    std::size_t faultAt(std::size_t otherwise) const { return fault != none ? fault : otherwise; }
    bool atEnd() const { return at >= text.size(); }
    unsigned char next() const { return atEnd() ? 0 : static_cast<unsigned char>(text[at]); }
    std::size_t position() const { return at; }
    void step() { at++; }

    // [CFWS]: blanks and (nested) comments; false for a comment that never closes or holds a
    // control byte.
    bool skipCFWS()
    {
        while (!atEnd()) {
            if (isBlank(next())) {
                at++;
                continue;
            }
            if (next() != '(') return true;
            unsigned int depth = 0;
            do {
                if (atEnd()) return failed(at);
                const unsigned char c = next();
                if (c == '\\') {
                    if (!quotedPair()) return false;
                    continue;
                }
                if (c == '(') depth++;
                else if (c == ')') depth--;
                else if (!isVisible(c) && !isBlank(c)) return failed(at);
                at++;
            } while (depth > 0);
        }
        return true;
    }

    // One member of the list, left before the "," or the end that follows it (top level), or
    // before the "," or ";" inside a group.
    bool member(bool topLevel)
    {
        const std::size_t start = at;
        if (addrSpec() && endsMember(topLevel)) return true;
        at = start;
        const bool named = phrase();
        const std::size_t afterName = at;
        if (angleAddr() && endsMember(topLevel)) return true;
        at = afterName;
        if (topLevel && named && next() == ':') {
            at++;
            if (groupList()) return true;
        }
        at = start;
        return failed(start);
    }

private:
    bool failed(std::size_t where)
    {
        if (fault == none || where > fault) fault = where;
        return false;
    }

    // Returns to start after a failed reading; always false.
    bool back(std::size_t start)
    {
        at = start;
        return false;
    }

    bool quotedPair()
    {
        at++;
        if (atEnd() || (!isVisible(next()) && !isBlank(next()))) return failed(at);
        at++;
        return true;
    }

    bool endsMember(bool topLevel)
    {
        if (topLevel ? (atEnd() || next() == ',') : (next() == ',' || next() == ';')) return true;
        return failed(at);
    }

    bool atom()
    {
        const std::size_t start = at;
        while (!atEnd() && isAText(next())) at++;
        return at > start;
    }

    bool quotedString()
    {
        if (next() != '"') return false;
        const std::size_t start = at;
        at++;
        while (!atEnd() && next() != '"') {
            if (next() == '\\') {
                if (!quotedPair()) return back(start);
            } else if (!isVisible(next()) && !isBlank(next())) {
                failed(at);
                return back(start);
            } else {
                at++;
            }
        }
        if (atEnd()) {
            failed(at);
            return back(start);
        }
        at++;
        return true;
    }

    // [CFWS] (atom / quoted-string) [CFWS]
    bool word()
    {
        const std::size_t start = at;
        if (skipCFWS() && (atom() || quotedString()) && skipCFWS()) return true;
        at = start;
        return false;
    }

    // obs-phrase: a word, then words, dots and CFWS; false (nothing read) without a first word.
    bool phrase()
    {
        if (!word()) return false;
        while (word() || next() == '.') {
            if (next() == '.') at++;
        }
        return true;
    }

    // obs-local-part: word *("." word)
    bool localPart()
    {
        const std::size_t start = at;
        if (!word()) return false;
        while (next() == '.') {
            at++;
            if (!word()) return failed(at) || back(start);
        }
        return true;
    }

    // [CFWS] (domain-literal / atom *("." atom)) [CFWS]
    bool domain()
    {
        const std::size_t start = at;
        if (!skipCFWS()) return back(start);
        if (next() == '[') {
            at++;
            while (!atEnd() && next() != ']') {
                if (next() == '\\') {
                    if (!quotedPair()) return back(start);
                } else if (next() == '[' || (!isVisible(next()) && !isBlank(next()))) {
                    failed(at);
                    return back(start);
                } else {
                    at++;
                }
            }
            if (atEnd()) return failed(at) || back(start);
            at++;
            if (!skipCFWS()) return back(start);
            return true;
        }
        if (!atom()) return failed(at) || back(start);
        if (!skipCFWS()) return back(start);
        while (next() == '.') {
            at++;
            if (!skipCFWS() || !atom()) return failed(at) || back(start);
            if (!skipCFWS()) return back(start);
        }
        return true;
    }

    // local-part ["@" domain]: without the domain the sender's own completes it.
    bool addrSpec()
    {
        const std::size_t start = at;
        if (!localPart()) return false;
        if (next() != '@') return true;
        at++;
        if (!domain()) return back(start);
        return true;
    }

    // [CFWS] "<" [obs-route] addr-spec ">" [CFWS]; obs-route: *(CFWS / ",") "@" domain
    // *("," [CFWS] ["@" domain]) ":"
    bool angleAddr()
    {
        const std::size_t start = at;
        if (!skipCFWS() || next() != '<') return back(start);
        at++;
        const std::size_t inside = at;
        while (skipCFWS() && next() == ',') at++;
        if (next() == '@') {
            do {
                if (next() == '@') {
                    at++;
                    if (!domain()) return back(start);
                }
                if (next() != ',') break;
                at++;
                if (!skipCFWS()) return back(start);
            } while (true);
            if (next() != ':') return failed(at) || back(start);
            at++;
        } else {
            at = inside;
        }
        if (!addrSpec() || next() != '>') return failed(at) || back(start);
        at++;
        if (!skipCFWS()) return back(start);
        return true;
    }

    // After "name:": [members and empty ones] ";" [CFWS]
    bool groupList()
    {
        while (true) {
            if (!skipCFWS()) return false;
            if (next() == ';') {
                at++;
                return skipCFWS() && endsMember(true);
            }
            if (next() == ',') {
                at++;
                continue;
            }
            if (atEnd() || !member(false)) return failed(at);
        }
    }

    std::string_view text;
    std::size_t at = 0;
    std::size_t fault = none;  // the furthest position where a reading failed
};

}  // namespace

std::string ShiftedTextMasked(std::string_view text)
{
    // The address readers' own scan tells where shifted text runs.
    std::string out(text);
    AddressListScan scan;
    for (std::size_t i = 0; i < out.size(); i++) {
        const bool inside = scan.inText();
        scan.take(out[i]);
        if (inside || scan.inText() || out[i] == '\x0F') out[i] = char(0x80);
    }
    return out;
}

std::size_t FindAddressListFault(std::string_view given)
{
    const bool seven = given.find_first_of("\x1B\x0E\x0F") != std::string_view::npos;
    const std::string masked = seven ? ShiftedTextMasked(given) : std::string();
    const std::string_view text = seven ? std::string_view(masked) : given;
    Reader reader(text);
    while (true) {
        if (!reader.skipCFWS()) return reader.faultAt(reader.position());
        if (reader.atEnd()) return none;
        if (reader.next() == ',') {
            reader.step();
            continue;
        }
        if (!reader.member(true)) return reader.faultAt(reader.position());
    }
}

bool IsDotAtom(std::string_view text, bool routeMarks)
{
    if (text.empty() || text.front() == '.' || text.back() == '.' || text.find("..") != none) return false;
    for (unsigned char c : text) {
        if (c == '.') continue;
        if (c >= 0x80 || !isAText(c) || (!routeMarks && (c == '%' || c == '!'))) return false;
    }
    return true;
}
