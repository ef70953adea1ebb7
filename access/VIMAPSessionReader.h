// VIMAPInput::SessionReader: the IMAP command reader over the session's own command line,
// where a literal reads on into the next line: the argument parsers of FETCH, SEARCH, STORE,
// COPY, UID and EXPUNGE read through it. Lives for one command on the session's thread.
// Errors: none; readers answer false / 0 on malformed input.
#pragma once

// system
#include <cstdint>
#include <string>
#include <vector>

// this folder
#include "access/VIMAPCommandReader.h"
#include "access/VIMAPInput.h"
#include "access/VIMAPSyntax.h"

// Answers the reader interface from the session's own line: a read starts at the line's current
// position and moves it, so calls must follow the order of the command's arguments. Keys, strings
// and days go to the session's methods, numbers to VIMAPReaderText, sets and flags to VIMAPSyntax
// through a temporary cursor. The object holds just a reference to the session, which must outlive
// it, and a count of literals met.
class VIMAPInput::SessionReader : public VIMAPCommandReader {
public:
    explicit SessionReader(VIMAPInput& session) : s(session) {}

    char peek() const override
    {
        return s.inputLine.rest()[0];
    }
    char scanSpaces() override
    {
        s.scanSpaces();
        return peek();
    }
    bool checkSymbol(char c) override { return c != '\0' && s.checkSymbol(c); }
    bool checkKey(const char* word) override { return s.checkKey(word); }
    bool checkKeyNoSpace(const char* word) override
    {
        unsigned int n = VIMAPReaderText::matchKey(s.inputLine.text(), s.inputLine.length(),
                                                   s.inputLine.position(), word, false);
        s.inputLine.advance(n);
        return n != 0;
    }
    bool readNumber(unsigned int& value) override
    {
        s.scanSpaces();
        unsigned int n = VIMAPReaderText::scanNumber(s.inputLine.text(), s.inputLine.length(),
                                                     s.inputLine.position(), value);
        // With no number there n is 0 and the position stays, but the blanks skipped above remain
        // consumed.
        s.inputLine.advance(n);
        return n != 0;
    }
    bool readAString(std::string& out) override
    {
        // A literal reads on into the next line.
        if (s.scanSpaces() == '{') lines++;
        return s.readAString(out);
    }
    bool readIMAPDay(long long& day) override
    {
        if (s.scanSpaces() == '{') lines++;
        return s.readIMAPDay(day);
    }
    bool readMessageSet(bool uid, std::vector<unsigned int>& selected) override
    {
        std::vector<VIMAPMessageRange> ranges;
        bool ok = readMessageRanges(uid, ranges);
        // Filled even when ok is false: "2,x" over UIDs 10, 20, 30 leaves {0, 20, 0} and answers
        // false, so the result must be checked first.
        selected.assign(s.viewSize(), 0);
        for (const VIMAPMessageRange& r : ranges)
            for (size_t i = r.from; i < r.to; i++) selected[i] = s.viewUID(i);
        return ok;
    }
    bool readMessageRanges(bool uid, std::vector<VIMAPMessageRange>& ranges) override
    {
        s.scanSpaces();
        VACAPIMAPInput::Cursor c{s.inputLine.text(), s.inputLine.length(), s.inputLine.position()};
        const VIMAPInput& session = s;
        bool ok = VIMAPSyntax::readMessageRanges(c, uid, s.viewSize(),
                                                 [&session](size_t i) { return session.viewUID(i); }, ranges);
        // The cursor moves its own copy of the position, so it is written back, on failure too.
        s.inputLine.setPosition(c.pos);
        return ok;
    }
    bool readFlagSet(uint32_t& flags) override
    {
        VACAPIMAPInput::Cursor c{s.inputLine.text(), s.inputLine.length(), s.inputLine.position()};
        bool ok = VIMAPSyntax::readFlagSet(c, flags);
        s.inputLine.setPosition(c.pos);
        return ok;
    }
    unsigned int position() const override { return s.inputLine.position(); }
    unsigned int lineNumber() const override { return lines; }
    std::string textSince(unsigned int from) const override
    {
        // A literal may have put a shorter line in place since from was taken; without this test
        // the unsigned subtraction below would wrap.
        if (from > s.inputLine.position()) return std::string();
        return std::string(s.inputLine.text() + from, s.inputLine.position() - from);
    }

private:
    VIMAPInput& s;
    // Goes up when an argument opens with '{', even if reading it then fails. A position taken
    // under another count may belong to an earlier line.
    unsigned int lines = 0;
};
