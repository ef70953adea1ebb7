// Real messages (fixtures/corpus: Python's own email test data, and a few messages written
// here with the forms mailers send) read by the server's parsers and by Python's email
// package (policy=default, fixtures/corpus_describe.py): MIME trees with their boundaries,
// charsets and file names, decoded subjects, From/To/Cc addresses and dates must agree, but
// for the differences listed and argued in `deliberate` below.

// system
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

// gtest
#include <gtest/gtest.h>

// foundation
#include "foundation/ZTData.h"
#include "foundation/ZTObject.h"
#include "foundation/ZTReadableSource.h"

// mailformats
#include "mailformats/MIMEHeaderDecoding.h"
#include "mailformats/MailDates.h"
#include "mailformats/MessageTextReader.h"
#include "mailformats/RFC822Headers.h"
#include "mailformats/RFC822Parser.h"
#include "mailformats/UTF8Converter.h"
#include "mailformats/VMIME.h"

// tests
#include "tests/TestFiles.h"

namespace {

namespace fs = std::filesystem;

// Turns each corpus message into a list of text lines twice, once with the server's parsers in
// describe() and once by running a Python script, and requires the two lists to be equal. A line
// is a key, a tab and a value, and the order is fixed: parts, subject, from, to, cc, date. Before
// comparing, the rows of deliberate edit the lists where the readings are meant to differ. A row
// that changes nothing fails the test, so the table cannot keep outdated exceptions.
const fs::path corpus = fs::path(PELUM_TEST_DIR) / "fixtures" / "corpus";

// Keeps every value on one line, since the lists are split at LF and use a tab after the key. The
// backslash is escaped as well, so that a real line feed and a typed backslash with an n stay
// different.
std::string clean(const std::string& value)
{
    std::string out;
    for (char c : value) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else
            out += c;
    }
    return out;
}

// Null becomes "-", while an empty string stays empty, so the two can be told apart. Lowering
// touches only A to Z and leaves the bytes of UTF-8 text alone.
std::string orDash(const char* s, bool lower = false)
{
    if (s == nullptr)
        return "-";
    std::string out = clean(s);
    if (lower)
        for (char& c : out)
            if (c >= 'A' && c <= 'Z')
                c = char(c + 32);
    return out;
}

// Writes a node before its children and the children in delimiter order, so the depth number and
// the line order together give the shape of the tree.
void describeParts(const MIMEBodyElem* node, int depth, std::vector<std::string>& out)
{
    std::string type = orDash(node->type, true) + "/" + orDash(node->subtype, true);
    // Compares pointers, not text, so it relies on the parser storing the shared constant for this
    // type. A boundary on any other type is written as "-".
    bool multipart = node->type == MIMETypeMultipart;
    out.push_back("part\t" + std::to_string(depth) + " " + type +
                  " b=" + (multipart ? orDash(node->boundary) : "-") +
                  " c=" + orDash(node->charset, true) + " f=" + orDash(node->fileName));
    for (const MIMEBodyElem* part = node->subParts; part != nullptr; part = part->next)
        describeParts(part, depth + 1, out);
}

// The first value of a field in the unfolded header block, or null.
bool fieldValue(const ZBMutableData& headers, const char* name, std::string& value)
{
    // The value is copied by its length, as the field is a stretch inside the header block. A
    // field that is present but empty still returns true.
    unsigned int length = 0;
    const char* p = FindRFCField(&headers, name, 0, &length);
    if (p == nullptr)
        return false;
    value.assign(p, length);
    if (!value.empty() && value.back() == '\r')
        value.pop_back(); // a CR LF message: the header reader splits at LF
    return true;
}

std::vector<std::string> describe(const std::string& text)
{
    std::vector<std::string> out;
    // One CR LF anywhere selects CR LF for the whole message.
    const char* eol = text.find("\r\n") != std::string::npos ? "\r\n" : "\n";
    ZTReadableMemory source(text.data(), unsigned(text.size()), eol);
    std::unique_ptr<MIMEBodyElem> tree(ParseMIMEMessage(&source, nullptr));
    if (tree == nullptr)
        return {"no tree"};
    describeParts(tree.get(), 0, out);

    ZBMutableData headers;
    // A result other than null means failure here, the reverse of ParseMIMEMessage above.
    if (ReadMessageHeaders(headers, &source, 0, unfoldedHeaders, "\n") != nullptr)
        return {"no header"};
    std::string value;
    if (fieldValue(headers, tRFCSubject, value)) {
        ZBMutableData data;
        data.setBytes(value.data(), value.size());
        // Charset is also an input: naming the UTF-8 entry beforehand asks for output in UTF-8,
        // with each word converted from its own charset.
        const char* charset = KnownCharsets[24];
        DecodeMIMEHeaderFieldWithUTF8(data, charset, nullptr);
        out.push_back("subject\t" + clean(std::string(data.bytes() ? data.bytes() : "", data.length())));
    }
    for (const char* name : {tRFCFrom, tRFCTo, tRFCCc}) {
        if (!fieldValue(headers, name, value))
            continue;
        std::string key = name;
        // The cast matters because tolower is undefined for negative values, which a plain char
        // may hold.
        for (char& c : key)
            c = char(std::tolower((unsigned char)c));
        const char* p = value.c_str();
        // p points into value, so value must not change during the loop. The limit of 100 ends the
        // loop even if the parser returned a position without advancing.
        for (int i = 0; i < 100 && *p != 0; ++i) {
            AddressBuffer address;
            // Null ends the field without a line, which is why "MAILER DAEMON <>" yields nothing
            // here and needs a row in deliberate.
            const char* next = ParseEmailAddress(p, &address, nullptr, nullptr, nullptr, true);
            if (next == nullptr)
                break;
            out.push_back(key + "\t" + (address[0] != 0 ? clean(address) : "<>"));
            p = next;
            // Runs of commas and blanks are skipped together, so empty list elements produce no
            // lines.
            while (*p == ',' || *p == ' ' || *p == '\t')
                ++p;
        }
    }
    if (fieldValue(headers, tRFCDate, value))
        out.push_back("date\t" + std::to_string(ReadRFCDateFromBuffer(value.c_str(), 0)));
    return out;
}

// Python's description of every message, by file name.
std::map<std::string, std::vector<std::string>> pythonDescriptions(const std::vector<fs::path>& files)
{
    std::string command = "python3 " + (fs::path(PELUM_TEST_DIR) / "fixtures" / "corpus_describe.py").string();
    for (const fs::path& file : files)
        command += " " + file.string();
    std::map<std::string, std::vector<std::string>> result;
    FILE* pipe = popen(command.c_str(), "r");
    // The empty map does not pass unnoticed: the test compares its size with the number of files.
    if (pipe == nullptr)
        return result;
    std::string text;
    char buffer[4096];
    size_t n;
    // Reads until the pipe is empty before pclose waits for the script; a script still writing to
    // a full pipe could otherwise not finish normally.
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        text.append(buffer, n);
    pclose(pipe);
    std::istringstream lines(text);
    std::string line;
    std::vector<std::string>* current = nullptr;
    while (std::getline(lines, line)) {
        // The header line creates the map entry, so a message without any lines still counts. The
        // pointer stays valid as more entries are added, because std::map does not move its
        // elements.
        if (line.rfind("== ", 0) == 0)
            current = &result[line.substr(3)];
        else if (current != nullptr)
            current->push_back(line);
    }
    return result;
}

using testfiles::readFile;

// Where the two readings differ on purpose. With `ours` set, Python's line is replaced by it;
// with `ours` null, lines beginning with `python` are left out on both sides.
struct Deliberate {
    const char* file;
    // Must equal the whole line when ours is set, but is only a prefix when ours is null.
    const char* python;
    // May hold several lines separated by LF: the unquoted boundary row puts three part lines in
    // place of one.
    const char* ours;
    const char* why;
};

// A prefix of just "part" and a tab removes every part line, so for msg_15.txt and msg_39.txt only
// the subject, addresses and date are compared. Rows for one file apply in table order, each to
// what the earlier ones left.
const Deliberate deliberate[] = {
    {"msg_15.txt", "part\t", nullptr,
     "A multipart inside a multipart with the same boundary: Python gives the outer one every "
     "delimiter and loses the last part (an image); here the innermost open container takes "
     "them until its close delimiter, which keeps every part."},
    {"msg_39.txt", "part\t", nullptr, "The same: three alternatives reuse their parent's boundary."},
    {"msg_16.txt", "part\t2 text/plain b=- c=- f=-", nullptr,
     "message/delivery-status is one leaf here (IMAP shows it as one body); Python splits its "
     "field groups into parts."},
    {"msg_43.txt", "part\t2 text/plain b=- c=- f=-", nullptr, "The same."},
    {"msg_36.txt", "part\t3 text/plain b=- c=- f=-", nullptr,
     "message/external-body is a leaf here: its body is only the phantom header of the "
     "external data, not a message of this one."},
    {"msg_37.txt", "part\t1 text/plain b=- c=- f=-", nullptr,
     "Two delimiters in a row enclose an empty part (empty header, empty body), which is kept "
     "so that part numbers follow the delimiters; Python drops it."},
    {"msg_43.txt", "from\t<>", nullptr,
     "\"MAILER DAEMON <>\" names no address; the address parser refuses it, Python gives \"<>\"."},
    {"own_folded_boundary.eml", "part\t1 text/plain (plain text) b=- c=utf-8 f=-",
     "part\t1 text/plain b=- c=utf-8 f=-",
     "A comment after the subtype is no part of it (RFC 2045 5.1); Python keeps it in the type."},
    {"own_folded_boundary.eml", "date\t0", "date\t1015358589",
     "A comment between the hour and its colon is allowed (RFC 5322 3.3); Python cannot read "
     "the date at all."},
    {"own_unquoted_values.eml", "part\t0 multipart/mixed b=---- c=- f=-",
     "part\t0 multipart/mixed b=----=_Part_1_2.3 c=- f=-\n"
     "part\t1 text/plain b=- c=iso-8859-1 f=ci\xC3\xABle.txt\n"
     "part\t1 text/html b=- c=us-ascii f=-",
     "An unquoted boundary holding \"=\" (illegal, but common) is read to the end of the value; "
     "Python cuts it at the \"=\", so it finds no delimiter and no parts."},
};

// Starting rfind at 0 allows a match only at the beginning, so the rest of the line is not
// searched.
bool startsWith(const std::string& line, const char* prefix)
{
    return line.rfind(prefix, 0) == 0;
}

TEST(MailCorpus, AgreesWithPythonEmail)
{
    UTF8Converter::init();
    ZBAutoreleasePool pool;
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(corpus))
        if (entry.path().extension() == ".txt" || entry.path().extension() == ".eml")
            files.push_back(entry.path());
    // Directory order is unspecified; sorting makes runs and their failure output repeatable.
    std::sort(files.begin(), files.end());
    // Without a lower limit, an empty corpus directory would pass with nothing compared.
    ASSERT_GE(files.size(), 40u);
    auto python = pythonDescriptions(files);
    ASSERT_EQ(python.size(), files.size());
    std::set<const Deliberate*> used;
    for (const fs::path& file : files) {
        const std::string name = file.filename().string();
        std::vector<std::string> ours = describe(readFile(file));
        std::vector<std::string> theirs = python[name];
        for (const Deliberate& d : deliberate) {
            if (name != d.file)
                continue;
            if (d.ours == nullptr) {
                auto matches = [&](const std::string& line) { return startsWith(line, d.python); };
                // The sum makes both erasures run; with || the second would be skipped once the
                // first had removed a line.
                if (std::erase_if(theirs, matches) + std::erase_if(ours, matches) > 0)
                    used.insert(&d);
                continue;
            }
            std::vector<std::string> replaced;
            for (const std::string& line : theirs) {
                if (line != d.python) {
                    replaced.push_back(line);
                    continue;
                }
                // Split into single lines so that a later row for the same file can still match
                // one of them.
                std::istringstream lines(d.ours);
                for (std::string part; std::getline(lines, part);)
                    replaced.push_back(part);
                used.insert(&d);
            }
            theirs.swap(replaced);
        }
        // Joined into one text each, so a failure shows both complete descriptions and a
        // difference in order counts too.
        std::string oursText, theirsText;
        for (const std::string& line : ours)
            oursText += line + "\n";
        for (const std::string& line : theirs)
            theirsText += line + "\n";
        EXPECT_EQ(oursText, theirsText) << name;
    }
    for (const Deliberate& d : deliberate)
        EXPECT_TRUE(used.count(&d)) << "difference no longer seen: " << d.file << " " << d.python;
    UTF8Converter::retire();
}

} // namespace
