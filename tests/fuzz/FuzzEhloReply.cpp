// Fuzzes the reader of SMTP delivery's reply lines and of what an EHLO reply offers. Every
// line of the input (after a flags byte) is read and compared with a plain model: the code,
// the "-" that announces more lines, the text offset inside the line, and the one offer its
// first word names. Then a reply formed from the flags byte, with the input's lines that offer
// nothing between its offer lines, must read back as exactly those offers, the last line alone
// without "-".

// system
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// foundation
#include "foundation/ZBAutoreleasePool.h"

// transfer
#include "transfer/VSMTPOutStream.h"

// tests
#include "tests/fuzz/FuzzCheck.h"

namespace {

std::string lower(const std::string& text)
{
    std::string out = text;
    for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// key is the word at at: the same letters in any case, not run on into a longer word.
bool wordAt(const std::string& folded, size_t at, const char* key)
{
    size_t n = std::strlen(key);
    if (folded.compare(at, n, key) != 0) return false;
    return at + n == folded.size() || !std::isalnum(static_cast<unsigned char>(folded[at + n]));
}

struct Model {
    bool more = false;
    size_t text = 0;
    SMTPOffers offers;
};

Model model(const std::string& line)
{
    Model m;
    size_t digits = 0;
    while (digits < line.size() && digits < 9 && line[digits] >= '0' && line[digits] <= '9') digits++;
    m.more = digits < line.size() && line[digits] == '-';
    m.text = digits < line.size() ? digits + 1 : digits;
    std::string folded = lower(line);
    size_t at = folded.find_first_not_of(' ', m.text);
    if (at == std::string::npos) return m;
    if (wordAt(folded, at, "dsn")) m.offers.dsn = true;
    else if (wordAt(folded, at, "size")) m.offers.size = true;
    else if (wordAt(folded, at, "starttls") || wordAt(folded, at, "tls")) m.offers.startTLS = true;
    else if (wordAt(folded, at, "8bitmime")) m.offers.eightBitMIME = true;
    else if (wordAt(folded, at, "auth")) {
        m.offers.auth = true;
        m.offers.cram = folded.find("cram-md5", at + 4) != std::string::npos;
    }
    return m;
}

bool same(const SMTPOffers& a, const SMTPOffers& b)
{
    return a.dsn == b.dsn && a.size == b.size && a.startTLS == b.startTLS && a.auth == b.auth && a.cram == b.cram &&
           a.eightBitMIME == b.eightBitMIME;
}

bool none(const SMTPOffers& o)
{
    return !o.dsn && !o.size && !o.startTLS && !o.auth && !o.cram && !o.eightBitMIME;
}

// Reads one line as the client does (a NUL after it, as in the session's line buffer).
SMTPOffers read(const std::string& line, bool& more, unsigned int& text)
{
    std::string copy = line;
    SMTPOffers offers;
    text = VSMTPOutStream::readReplyLine(copy.c_str(), unsigned(copy.size()), more, &offers);
    return offers;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ZBAutoreleasePool pool;
    if (size == 0 || size > 100000) return 0;
    uint8_t flags = data[0];
    std::vector<std::string> lines(1);
    for (size_t i = 1; i < size; i++) {
        if (data[i] == '\n') lines.emplace_back();
        else if (data[i] != '\r') lines.back() += char(data[i]);
    }

    std::vector<std::string> neutral;
    for (const std::string& line : lines) {
        bool more = false;
        unsigned int text = 0;
        SMTPOffers got = read(line, more, text);
        Model expected = model(line);
        check(more == expected.more && text == expected.text && same(got, expected.offers));
        check(text <= line.size());
        bool plainMore = false;
        check(VSMTPOutStream::readReplyLine(line.c_str(), unsigned(line.size()), plainMore, nullptr) == text);
        check(plainMore == more);
        unsigned int ignored = 0;
        if (none(read("250-" + line, plainMore, ignored))) neutral.push_back(line);
    }

    // A reply the way servers write one, in the case the flags pick.
    SMTPOffers wanted;
    wanted.dsn = flags & 1;
    wanted.size = flags & 2;
    wanted.startTLS = flags & 4;
    wanted.auth = flags & 8;
    wanted.cram = wanted.auth && (flags & 16);
    wanted.eightBitMIME = flags & 128;
    bool upper = flags & 32;
    auto cased = [upper](std::string text) { return upper ? text : lower(text); };
    std::vector<std::string> words;
    if (wanted.dsn) words.push_back(cased("DSN"));
    if (wanted.size) words.push_back(cased("SIZE 31457280"));
    if (wanted.startTLS) words.push_back(cased(flags & 64 ? "TLS" : "STARTTLS"));
    if (wanted.eightBitMIME) words.push_back(cased("8BITMIME"));
    if (wanted.auth) words.push_back(cased(wanted.cram ? "AUTH LOGIN CRAM-MD5 PLAIN" : "AUTH LOGIN PLAIN"));
    std::vector<std::string> reply{"relay.example greets you"};
    for (size_t i = 0; i < words.size(); i++) {
        if (i < neutral.size()) reply.push_back(neutral[i]);
        reply.push_back(words[i]);
    }
    reply.push_back("HELP");
    SMTPOffers offers;
    for (size_t i = 0; i < reply.size(); i++) {
        std::string line = std::string(i + 1 < reply.size() ? "250-" : "250 ") + reply[i];
        bool more = false;
        unsigned int text = VSMTPOutStream::readReplyLine(line.c_str(), unsigned(line.size()), more, &offers);
        check(text == 4 && more == (i + 1 < reply.size()));
    }
    check(same(offers, wanted));
    return 0;
}
