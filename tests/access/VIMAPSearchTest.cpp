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

std::string unhex(const std::string& h)
{
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) out += char(std::stoi(h.substr(i, 2), nullptr, 16));
    return out;
}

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
    ASSERT_EQ(pclose(pipe), 0);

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
        fields >> hex >> expected;
        const std::string keys = unhex(hex);
        VIMAPTextReader reader(keys, uids);
        imapSearchList* list = parseSearchList(reader);
        ASSERT_NE(list, nullptr) << keys;
        EXPECT_TRUE(reader.atEnd()) << keys;
        std::string found;
        for (size_t i = 0; i < entries.size(); i++) {
            ZTReadableMemory source(texts[i].data(), unsigned(texts[i].size()), "\n");
            ZTReadableMemory* s = list->listNeedsMessage ? &source : nullptr;
            const std::string& text = texts[i];
            VIMAPSearchMessage m{s, [&] { return crlfSize(text); }, int(i), &entries[i], nullptr};
            if (SearchList(list, m)) found += (found.empty() ? "" : ",") + std::to_string(i);
        }
        EXPECT_EQ(found.empty() ? "-" : found, expected) << keys;
        disposeIMAPSearchList(list);
        queries++;
    }
    EXPECT_EQ(queries, 400);
}

// A source that counts its reads.
class CountingSource : public ZTReadableMemory {
public:
    using ZTReadableMemory::ZTReadableMemory;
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
        EXPECT_EQ(source.reads > 0, c.reads) << c.keys;
        // Without the message its keys fail, so NOT around them holds.
        m.source = nullptr;
        EXPECT_EQ(SearchList(list, m), std::string(c.keys).rfind("NOT", 0) == 0) << c.keys;
        disposeIMAPSearchList(list);
    }
}

}  // namespace
