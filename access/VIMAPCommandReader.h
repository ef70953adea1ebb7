// VIMAPCommandReader: the token readers the argument parsers of FETCH, SEARCH, STORE, COPY,
// UID and EXPUNGE use, over the session's command line (VIMAPInput::SessionReader, where a
// literal reads on into the next line) or over a plain text
// (VIMAPTextReader, for tests and fuzzing, where a literal's bytes follow "{n}" CR LF inline).
// One parser uses a reader at a time; no lock. Readers answer false / 0 on malformed input.
#pragma once

// system
#include <cstdint>
#include <string>
#include <vector>

// this folder
#include "access/VIMAPSyntax.h"

class VIMAPCommandReader {
public:
    virtual ~VIMAPCommandReader() = default;

    // The next byte without skipping anything; NUL at the end of the line.
    virtual char peek() const = 0;
    // Skips blanks; the next byte (NUL at the end).
    virtual char scanSpaces() = 0;
    // Skips blanks and consumes c when it is next.
    virtual bool checkSymbol(char c) = 0;
    // The word without regard to case; refused when it ends in a letter or digit and one
    // follows; consumes it and the blanks after it.
    virtual bool checkKey(const char* word) = 0;
    // The word at the cursor (no blanks skipped) without regard to case, no boundary test,
    // nothing after it consumed.
    virtual bool checkKeyNoSpace(const char* word) = 0;
    // Decimal digits after blanks; false when there are none or they pass 2^32-1.
    virtual bool readNumber(unsigned int& value) = 0;
    virtual bool readAString(std::string& out) = 0;
    // An astring in IMAP date form as its day's number from 1 Jan 1970; false when missing or
    // malformed.
    virtual bool readIMAPDay(long long& day) = 0;
    // A sequence or UID set; selected gets, per view position, a non-zero slot where chosen.
    virtual bool readMessageSet(bool uid, std::vector<unsigned int>& selected) = 0;
    // The same set as ascending, disjoint ranges of view positions.
    virtual bool readMessageRanges(bool uid, std::vector<VIMAPMessageRange>& ranges) = 0;
    // A flag or a parenthesized flag list after blanks, as the flag bits of VIMAPSyntax.
    virtual bool readFlagSet(uint32_t& flags) = 0;

    // The cursor on the current line and the number of lines read so far (a literal moves on
    // to a new line), so a parser can copy text it has passed.
    virtual unsigned int position() const = 0;
    virtual unsigned int lineNumber() const = 0;
    // Bytes [from, position()) of the current line.
    virtual std::string textSince(unsigned int from) const = 0;
};

// Over one text: a literal "{n}" or "{n+}" at the end of a line segment is followed by CR LF
// and n bytes, after which the command goes on. The view's UIDs serve message sets.
class VIMAPTextReader : public VIMAPCommandReader {
public:
    explicit VIMAPTextReader(std::string text, std::vector<unsigned int> uids = {});

    char peek() const override;
    char scanSpaces() override;
    bool checkSymbol(char c) override;
    bool checkKey(const char* word) override;
    bool checkKeyNoSpace(const char* word) override;
    bool readNumber(unsigned int& value) override;
    bool readAString(std::string& out) override;
    bool readIMAPDay(long long& day) override;
    bool readMessageSet(bool uid, std::vector<unsigned int>& selected) override;
    bool readMessageRanges(bool uid, std::vector<VIMAPMessageRange>& ranges) override;
    bool readFlagSet(uint32_t& flags) override;
    unsigned int position() const override { return pos; }
    unsigned int lineNumber() const override { return lines; }
    std::string textSince(unsigned int from) const override;
    bool atEnd() const { return pos >= text.size(); }

private:
    std::string text;
    std::vector<unsigned int> uids;
    unsigned int pos = 0;
    unsigned int lines = 0;
};

// Shared by both readers.
namespace VIMAPReaderText {
// checkKey's match at line[pos..length); the bytes matched, 0 when refused.
unsigned int matchKey(const char* line, unsigned int length, unsigned int pos, const char* word,
                      bool boundary);
// Digits at line[pos..length) and the count read; 0 for a value past 2^32-1, nothing read.
unsigned int scanNumber(const char* line, unsigned int length, unsigned int pos,
                        unsigned int& value);
}  // namespace VIMAPReaderText
