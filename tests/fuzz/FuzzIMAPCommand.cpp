// Fuzzes the IMAP command-line readers: tag, atoms, quoted strings, literal announcements,
// message sets, flag lists and STATUS items, tried in turn along the line. Every string read
// is written back (quoted, bare or as a literal, as a reply would) and must read back the
// same; sets select only UIDs of the view, the same text twice the same way; literal text
// keeps one LF per line end and no CR; no reader moves its cursor past the line.

// system
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

// foundation
#include "foundation/ZBAutoreleasePool.h"

// access
#include "access/VIMAPSyntax.h"

// tests
#include "tests/fuzz/FuzzCheck.h"

namespace {

using Cursor = VACAPIMAPInput::Cursor;

// An atom or string written as a reply writes it, read back with the reader of its form.
void roundTrip(const std::string& value)
{
    if (value.find_first_of("\r\n") != std::string::npos || value.find('\0') != std::string::npos) return;
    ZBMutableData written;
    VACAPIMAPInput::addAString(&written, value.c_str(), 0);
    std::string text(written.bytes(), written.length());
    // No atom or quoted string holds an 8-bit byte: such a value goes as a literal.
    if (VACAPIMAPInput::needsLiteral(value.c_str())) {
        check(text == "{" + std::to_string(value.size()) + "}\r\n" + value);
        return;
    }
    Cursor c{text.c_str(), unsigned(text.size())};
    std::string back;
    bool ok = VACAPIMAPInput::shouldBeQuoted(value.c_str()) ? VACAPIMAPInput::scanQuoted(c, back)
                                                            : VACAPIMAPInput::scanAtom(c, nullptr, back);
    check(ok && back == value && c.pos == text.size());
}

// Line ends of the model: CR LF, CR and LF each count once.
size_t lineEnds(const std::string& text)
{
    size_t n = 0;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '\r') {
            n++;
            if (i + 1 < text.size() && text[i + 1] == '\n') i++;
        } else if (text[i] == '\n') {
            n++;
        }
    }
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 20000) return 0;
    ZBAutoreleasePool pool;
    const std::string input(reinterpret_cast<const char*>(data), size);

    std::string converted;
    bool cr = false;
    // Two pieces, to cross a CR LF split between buffers.
    size_t half = size / 2;
    VACAPIMAPInput::convertLineEnds(input.data(), unsigned(half), converted, cr);
    VACAPIMAPInput::convertLineEnds(input.data() + half, unsigned(size - half), converted, cr);
    check(converted.find('\r') == std::string::npos);
    size_t lfs = 0;
    for (char ch : converted) lfs += ch == '\n';
    check(lfs == lineEnds(input));

    // The command line is the input up to its first line end, as the session reads it.
    std::string line = input.substr(0, input.find_first_of("\r\n"));
    Cursor c{line.c_str(), unsigned(line.size())};
    char tag[VACAPIMAPInput::maxTagLength + 1];
    (void)VACAPIMAPInput::scanTag(c, tag);
    check(std::string(tag).size() <= VACAPIMAPInput::maxTagLength && c.pos <= c.length);

    const std::vector<unsigned int> uids = {2, 3, 5, 8, 13, 21};
    for (int steps = 0; steps < 4096 && c.pos < c.length; steps++) {
        unsigned int start = c.pos;
        std::string value;
        Cursor t = c;
        if (VACAPIMAPInput::scanQuoted(t, value)) {
            roundTrip(value);
            c = t;
        } else if (t = c, VACAPIMAPInput::scanAtom(t, VACAPIMAPInput::listDelimiters, value)) {
            roundTrip(value);
            Cursor s = c, again = c;
            std::vector<unsigned int> first, second;
            bool uid = (value.size() & 1) != 0;
            bool ok1 = VIMAPSyntax::readMessageSet(s, uid, uids, first);
            bool ok2 = VIMAPSyntax::readMessageSet(again, uid, uids, second);
            check(ok1 == ok2 && first == second && s.pos == again.pos && s.pos <= s.length);
            check(first.size() == uids.size());
            for (size_t i = 0; i < first.size(); i++) check(first[i] == 0 || first[i] == uids[i]);
            // The ranges behind it: ascending, apart, within the view, choosing the same.
            Cursor r = c;
            std::vector<VIMAPMessageRange> ranges;
            bool ok3 = VIMAPSyntax::readMessageRanges(r, uid, uids.size(), [&uids](size_t i) { return uids[i]; }, ranges);
            check(ok3 == ok1 && r.pos == s.pos);
            std::vector<unsigned int> expanded(uids.size(), 0);
            for (size_t k = 0; k < ranges.size(); k++) {
                check(ranges[k].from < ranges[k].to && ranges[k].to <= uids.size());
                check(k == 0 || ranges[k - 1].to < ranges[k].from);
                for (size_t i = ranges[k].from; i < ranges[k].to; i++) expanded[i] = uids[i];
            }
            check(expanded == first);
            c = t;
        } else {
            Cursor f = c;
            uint32_t flags = 0;
            if (VIMAPSyntax::readFlagSet(f, flags)) {
                const uint32_t known = IMAPFlagBit(IMAPFlagSeen) | IMAPFlagBit(IMAPFlagAnswered) |
                                       IMAPFlagBit(IMAPFlagDeleted) | IMAPFlagBit(IMAPFlagDraft) |
                                       IMAPFlagBit(IMAPFlagFlagged);
                check((flags & ~known) == 0);
                std::string item = VIMAPSyntax::fetchFlags(flags, false, false, false);
                std::string list = item.substr(6);  // "(...)" after "FLAGS "
                Cursor back{list.c_str(), unsigned(list.size())};
                uint32_t reread = 0;
                check(VIMAPSyntax::readFlagSet(back, reread) && reread == flags);
            }
            Cursor s = c;
            std::string status;
            (void)VIMAPSyntax::composeStatusResponse(s, VIMAPStatusCounts{6, 1, 22, 77, 3}, status);
            Cursor l = c;
            unsigned long long count = 0;
            bool sync = true;
            if (VACAPIMAPInput::scanLiteralHead(l, count, sync)) check(l.pos == l.length);
            check(f.pos <= f.length && s.pos <= s.length && l.pos <= l.length);
            c.pos++;
        }
        check(c.pos <= c.length && (c.pos > start || c.pos == c.length));
        c.skipBlanks();
    }
    return 0;
}
