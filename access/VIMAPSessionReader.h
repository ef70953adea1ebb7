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

class VIMAPInput::SessionReader : public VIMAPCommandReader {
public:
    explicit SessionReader(VIMAPInput& session) : s(session) {}

    char peek() const override
    {
        return s.parsePosition < s.lineLength ? s.lineBuffer[s.parsePosition] : '\0';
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
        unsigned int n = VIMAPReaderText::matchKey(s.lineBuffer, s.lineLength, s.parsePosition, word, false);
        s.parsePosition += n;
        return n != 0;
    }
    bool readNumber(unsigned int& value) override
    {
        s.scanSpaces();
        unsigned int n = VIMAPReaderText::scanNumber(s.lineBuffer, s.lineLength, s.parsePosition, value);
        s.parsePosition += n;
        return n != 0;
    }
    bool readAString(std::string& out) override
    {
        // A literal reads on into the next line.
        if (s.scanSpaces() == '{') lines++;
        return s.readAString(out);
    }
    unsigned int readIMAPDate() override
    {
        if (s.scanSpaces() == '{') lines++;
        return s.readIMAPDate(false);
    }
    bool readMessageSet(bool uid, std::vector<unsigned int>& selected) override
    {
        if (uids.empty()) uids = s.viewUIDs();
        s.scanSpaces();
        VACAPIMAPInput::Cursor c{s.lineBuffer, s.lineLength, s.parsePosition};
        bool ok = VIMAPSyntax::readMessageSet(c, uid, uids, selected);
        s.parsePosition = c.pos;
        return ok;
    }
    bool readFlagSet(uint32_t& flags) override
    {
        VACAPIMAPInput::Cursor c{s.lineBuffer, s.lineLength, s.parsePosition};
        bool ok = VIMAPSyntax::readFlagSet(c, flags);
        s.parsePosition = c.pos;
        return ok;
    }
    unsigned int position() const override { return s.parsePosition; }
    unsigned int lineNumber() const override { return lines; }
    std::string textSince(unsigned int from) const override
    {
        if (from > s.parsePosition) return std::string();
        return std::string(s.lineBuffer + from, s.parsePosition - from);
    }

private:
    VIMAPInput& s;
    unsigned int lines = 0;
    std::vector<unsigned int> uids;
};
