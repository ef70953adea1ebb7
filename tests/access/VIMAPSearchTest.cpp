// SEARCH criteria against a Python model of a mailbox (search_model.py): 40 messages with
// random flags, dates, header fields and bodies (plain, base64, quoted-printable, multipart),
// and 400 random key lists, each with the messages the model selects. Plus the evaluation
// order: keys that read the message are not evaluated once a cheap key has failed.

// system
#include <gtest/gtest.h>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

// foundation
#include "foundation/ZTReadableSource.h"

// this folder
#include "access/VIMAPCommandReader.h"
#include "access/VIMAPSearch.h"

namespace {

// Turns each pair of hex digits into one byte, so "4d" gives "M". A single digit left at the end
// is ignored, and a pair that does not start with a hex digit makes std::stoi throw.
std::string unhex(const std::string& h)
{
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) out += char(std::stoi(h.substr(i, 2), nullptr, 16));
    return out;
}

// Adds one byte for each line feed, the size the text has once its bare line feeds become CRLF:
// "a\nb\n" is 4 bytes with 2 lines, so 6.
unsigned int crlfSize(const std::string& text)
{
    size_t lines = 0;
    for (char c : text) lines += c == '\n';
    return unsigned(text.size() + lines);
}

TEST(VIMAPSearch, AgainstPythonModel)
{
    const std::string command = "python3 " + std::string(PELUM_TEST_DIR) + "/search_model.py 29";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[65536];
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    // A script that exits with an error fails the test here, before its partial output could be
    // taken for wrong search results.
    ASSERT_EQ(pclose(pipe), 0);

    // The three vectors are filled together, so one index means the same message in each. That
    // index is also the message number passed to the search and the one printed in the results.
    std::vector<messageView> entries;
    std::vector<std::string> texts;
    std::vector<unsigned int> uids;
    std::istringstream lines(output);
    std::string line;
    int queries = 0;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string kind;
        fields >> kind;
        // Message lines have to come before the key lists, because each list is evaluated at once
        // against the messages collected so far.
        if (kind == "M") {
            unsigned int uid = 0, flags = 0, date = 0;
            std::string hex;
            fields >> uid >> flags >> date >> hex;
            messageView e;
            e.uid = VMailboxMessageID(int32_t(uid));
            e.flags = messageFlags(flags);
            e.date = date;
            entries.push_back(e);
            texts.push_back(unhex(hex));
            uids.push_back(uid);
            continue;
        }
        std::string hex, expected;
        // The keys travel as hex so that spaces and other bytes survive the word-wise reading. The
        // expected answer is a comma-separated list of indexes from zero, such as "0,3", or "-"
        // when nothing matches.
        fields >> hex >> expected;
        const std::string keys = unhex(hex);
        VIMAPTextReader reader(keys, uids);
        imapSearchList* list = parseSearchList(reader);
        ASSERT_NE(list, nullptr) << keys;
        EXPECT_TRUE(reader.atEnd()) << keys;
        // Each text key parsing the message on its own, then all of them in one pass.
        for (bool gathered : {false, true}) {
            // Both rounds use the same parsed list, so the round without preparation has to come
            // first.
            if (gathered) prepareSearchTexts(list, nullptr);
            std::string found;
            for (size_t i = 0; i < entries.size(); i++) {
                ZTReadableMemory source(texts[i].data(), unsigned(texts[i].size()), "\n");
                // A list that claims it does not need the message gets none. If the parser set
                // that flag wrongly, its text keys would fail and the result would differ from the
                // model.
                ZTReadableMemory* s = list->listNeedsMessage ? &source : nullptr;
                const std::string& text = texts[i];
                // The size is passed as a callback, so the text is counted only if the callback is
                // called. It refers to text, which has to live until SearchList returns.
                VIMAPSearchMessage m{s, [&] { return crlfSize(text); }, int(i), &entries[i], nullptr};
                if (SearchList(list, m)) found += (found.empty() ? "" : ",") + std::to_string(i);
            }
            EXPECT_EQ(found.empty() ? "-" : found, expected) << keys << (gathered ? " (one pass)" : "");
        }
        disposeIMAPSearchList(list);
        queries++;
    }
    // Guards against output that is cut short or empty, with which the loop would otherwise pass
    // without checking much.
    EXPECT_EQ(queries, 400);
}

TEST(VIMAPSearch, OnePassAnswersAsEachTextKey)
{
    // Many text keys in NOT, OR and groups, beside header keys, with and without a charset.
    const std::string texts[] = {
        "Subject: =?utf-8?q?caf=C3=A9?= noir\nFrom: Ann <ann@example.com>\n"
        "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain; charset=utf-8\n"
        "Content-Transfer-Encoding: quoted-printable\n\nle caf=C3=A9 est br=\nun\n--b\n"
        "Content-Type: text/plain; charset=iso-8859-1\nContent-Transfer-Encoding: base64\n\n"
        "cmVkIHdpbmU=\n--b--\n",
        "Subject: plain\n\nbrun red wine\n",
    };
    // One list repeats the same BODY key, so the gathered pass has to answer duplicates too, not
    // just distinct keys.
    const char* keyLists[] = {
        "TEXT caf\xC3\xA9 BODY brun",
        "OR BODY caf\xC3\xA9 BODY \"red wine\"",
        "NOT (TEXT noir BODY noir) FROM ann",
        "OR (BODY zzz) NOT TEXT plain",
        "BODY brun BODY brun NOT BODY \"\" TEXT \"\"",
        "(OR TEXT wine SUBJECT plain) (NOT OR BODY red HEADER From Ann)",
    };
    // The cast gives both elements the type const char*; a braced list of nullptr and a string
    // literal would have no common type to deduce.
    for (const char* charset : {(const char*)nullptr, "utf-8"})
        for (const char* keys : keyLists) {
            VIMAPTextReader reader(keys, {1, 2});
            imapSearchList* list = parseSearchList(reader);
            ASSERT_NE(list, nullptr) << keys;
            // Filled in the first round, one answer for each message in order, and read back by
            // index in the second. The test thus demands agreement between the two ways and not
            // particular answers.
            std::vector<bool> each;
            for (bool gathered : {false, true}) {
                // The list is prepared with the same charset that each message is searched with
                // below.
                if (gathered) prepareSearchTexts(list, charset);
                for (size_t i = 0; i < std::size(texts); i++) {
                    ZTReadableMemory source(texts[i].data(), unsigned(texts[i].size()), "\n");
                    messageView entry;
                    VIMAPSearchMessage m{&source, [&] { return crlfSize(texts[i]); }, int(i), &entry, charset};
                    if (!gathered) each.push_back(SearchList(list, m));
                    else EXPECT_EQ(SearchList(list, m), each[i]) << keys << " " << i << " " << (charset ? charset : "-");
                }
            }
            disposeIMAPSearchList(list);
        }
}

TEST(VIMAPSearch, HeaderKeysOverManyFieldsOfOneName)
{
    // 100,000 fields of one name: each HEADER key looks at every one of them, in order.
    std::string text;
    // Each value is its own position, so 99999 stands only in the last of these fields and 54321
    // in just one further up, while "absent" can be ruled out only after all of them.
    for (int i = 0; i < 100000; i++) text += "X-Pad: " + std::to_string(i) + "\n";
    text += "Subject: end\n\nbody\n";
    const struct {
        const char* keys;
        bool match;
    } cases[] = {
        {"HEADER X-Pad 99999", true},
        {"HEADER X-Pad 0 HEADER X-Pad 54321", true},
        {"HEADER X-Pad absent", false},
        {"OR HEADER X-Pad absent HEADER Subject end", true},
    };
    for (const auto& c : cases) {
        VIMAPTextReader reader(c.keys, {1, 2});
        imapSearchList* list = parseSearchList(reader);
        ASSERT_NE(list, nullptr) << c.keys;
        ZTReadableMemory source(text.data(), unsigned(text.size()), "\n");
        messageView entry;
        VIMAPSearchMessage m{&source, [&] { return crlfSize(text); }, 0, &entry, nullptr};
        EXPECT_EQ(SearchList(list, m), c.match) << c.keys;
        disposeIMAPSearchList(list);
    }
}

// A source that counts its reads.
class CountingSource : public ZTReadableMemory {
public:
    using ZTReadableMemory::ZTReadableMemory;
    // Counts the call and leaves the work to the base class, so the search sees the same bytes as
    // from a plain memory source.
    ZTError read(unsigned int bufferOffset, ZBMutableData& data, unsigned int sourceOffset,
                 unsigned int maxLength) const override
    {
        reads++;
        return ZTReadableMemory::read(bufferOffset, data, sourceOffset, maxLength);
    }
    mutable int reads = 0;
};

TEST(VIMAPSearch, CheapKeysFirstAndUnreadableMessages)
{
    const std::string text = "From: ann@example.com\nSubject: x\n\nbody\n";
    // The member reads says whether the source may be touched at all. In the first case FROM is
    // written before SEEN, yet the unset flag has to settle the answer with no read; in the second
    // the flag is set, so FROM must be looked up.
    struct Case {
        const char* keys;
        uint32_t flags;
        bool match, reads;
    } cases[] = {
        {"FROM ann SEEN", 0, false, false},
        {"FROM ann SEEN", 1u << flagSeen, true, true},
        {"OR FROM bob SUBJECT x", 0, true, true},
        {"NOT (FROM ann)", 0, false, true},
    };
    for (const Case& c : cases) {
        VIMAPTextReader reader(c.keys, {1});
        imapSearchList* list = parseSearchList(reader);
        ASSERT_NE(list, nullptr);
        CountingSource source(text.data(), unsigned(text.size()), "\n");
        messageView entry;
        entry.flags = messageFlags(c.flags);
        VIMAPSearchMessage m{&source, [&] { return crlfSize(text); }, 0, &entry, nullptr};
        EXPECT_EQ(SearchList(list, m), c.match) << c.keys;
        // Checked before the source is taken away, and only as zero or more than zero, so the
        // number of reads a key needs may change freely.
        EXPECT_EQ(source.reads > 0, c.reads) << c.keys;
        // Without the message its keys fail, so NOT around them holds.
        m.source = nullptr;
        // The rfind call tests whether the keys begin with NOT, which is true for the last case
        // alone. In the second case SEEN still holds, but FROM fails without a message and so does
        // the whole list.
        EXPECT_EQ(SearchList(list, m), std::string(c.keys).rfind("NOT", 0) == 0) << c.keys;
        disposeIMAPSearchList(list);
    }
}

}  // namespace
