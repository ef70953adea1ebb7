// The record key index: the entry encoding of a block as keys come and go, block fills and
// splits, prefix walks, and random operations (insert, remove, look-up, prefix walk, renumber
// with a merge table) against an ordered-map model.

// system
#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// directory
#include "directory/DIRIndex.h"

namespace {

// Checks DIRIndex from two sides: against hand-worked entry lists, block sizes and walks, and
// against an ordered map that receives the same random operations. The helpers turn the index's
// pointer-and-length interface into strings and vectors, so that whole results can be compared at
// once. Stored key bytes are decoded by a reader written here, which keeps the expected encoding
// independent of the index's own code. In the random test the model and the set of IDs in use must
// change in step with the index, since each later choice of key, ID or prefix draws on them.
struct Entry {
    uint32_t count, prefix, suffixLength;
    std::string suffix;
    bool operator==(const Entry& other) const
    {
        return count == other.count && prefix == other.prefix && suffixLength == other.suffixLength &&
               suffix == other.suffix;
    }
};

// GoogleTest finds this operator by argument type and prints entries through it when a comparison
// fails.
std::ostream& operator<<(std::ostream& out, const Entry& e)
{
    return out << "(" << e.count << "," << e.prefix << "," << e.suffixLength << ",\"" << e.suffix << "\")";
}

// The test's own reading of the encoding: one byte below 0x80, else 0x80 + n and n bytes.
uint32_t number(const uint8_t*& p)
{
    // Moves the caller's pointer past the number, so consecutive calls read consecutive fields.
    // There is no end check; p must stand at the start of a complete number.
    uint8_t first = *p++;
    if (first < 0x80) return first;
    uint32_t value = 0;
    // The bytes come highest first: 0x82 0x01 0x29 gives 0x01, then 0x01 << 8 | 0x29 = 297.
    for (int i = 0; i < first - 0x80; i++) value = value << 8 | *p++;
    return value;
}

// Decodes a block from its first byte to the last used one. Suffixes stay as stored, without the
// prefix put back, so a test sees how much each key shares with the one before it.
std::vector<Entry> entries(const DIRIndexBlock& block)
{
    std::vector<Entry> result;
    const uint8_t* p = block.keyBytes();
    const uint8_t* end = p + block.keyBytesUsed();
    while (p < end) {
        Entry e;
        // The three numbers must be read in separate statements in this order, because each call
        // moves p.
        e.count = number(p);
        e.prefix = number(p);
        e.suffixLength = number(p);
        e.suffix.assign(reinterpret_cast<const char*>(p), e.suffixLength);
        p += e.suffixLength;
        result.push_back(e);
    }
    return result;
}

// Returns false only where unique is set and the key is already there; the random test holds the
// index to exactly that.
bool insert(DIRIndex& index, const std::string& key, uint32_t id, bool unique = false)
{
    return index.insertRecord(key.data(), uint32_t(key.size()), id, unique);
}

void remove(DIRIndex& index, const std::string& key, uint32_t id)
{
    index.removeRecord(key.data(), uint32_t(key.size()), id);
}

// Copies the IDs out, so the result stays valid whatever the index does next. An empty vector
// stands for a key that is not found.
std::vector<uint32_t> idsOf(const DIRIndex& index, const std::string& key)
{
    const uint32_t* ids = nullptr;
    uint32_t count = 0;
    if (!index.findRecords(key.data(), uint32_t(key.size()), ids, count)) return {};
    return std::vector<uint32_t>(ids, ids + count);
}

// The steps of a walk: each step's IDs, and the keys it left in the buffer.
std::vector<std::vector<uint32_t>> walk(const DIRIndex& index, const std::string& prefix,
                                        uint32_t bufferSize = 512, std::vector<std::string>* lastKeys = nullptr)
{
    // The buffer is both input and output: it starts with the prefix and after each step holds the
    // last key delivered, from which the next call goes on. The prefix must fit in bufferSize, as
    // the copy does not check.
    std::vector<char> buffer(bufferSize);
    std::copy(prefix.begin(), prefix.end(), buffer.begin());
    uint32_t length = uint32_t(prefix.size());
    std::vector<std::vector<uint32_t>> steps;
    const uint32_t* ids = nullptr;
    uint32_t count = 0;
    // The prefix length is passed separately because length changes with each step while the
    // prefix to match stays the same.
    while (index.findNextRecords(buffer.data(), length, bufferSize, uint32_t(prefix.size()), ids, count)) {
        steps.emplace_back(ids, ids + count);
        if (lastKeys != nullptr) lastKeys->emplace_back(buffer.data(), length);
        // Ends a walk that does not advance, so that it shows up as a failed comparison and not as
        // a test that hangs.
        if (steps.size() > 100000) break;
    }
    return steps;
}

TEST(DIRIndexTest, BlockEntriesAreReencoded)
{
    ZBAutoreleasePool pool;
    DIRIndex index;
    insert(index, "abc", 1);
    insert(index, "abd", 2);
    ASSERT_EQ(index.count(), 1);
    // "abd" shares "ab" with "abc", so only "d" is stored, behind a prefix of 2.
    EXPECT_EQ(entries(*index.block(0)), (std::vector<Entry>{{1, 0, 3, "abc"}, {1, 2, 1, "d"}}));
    insert(index, "ab", 3);
    // A key put in front changes the entry after it: "abc" now leans on "ab" and keeps only "c".
    // The entry of "abd" stays as it is, because its predecessor is still "abc".
    EXPECT_EQ(entries(*index.block(0)), (std::vector<Entry>{{1, 0, 2, "ab"}, {1, 2, 1, "c"}, {1, 2, 1, "d"}}));
    remove(index, "ab", 3);
    // Removing the first key must give "abc" its whole text back, since nothing is left in front
    // of it to share.
    EXPECT_EQ(entries(*index.block(0)), (std::vector<Entry>{{1, 0, 3, "abc"}, {1, 2, 1, "d"}}));
    EXPECT_EQ(std::string(index.block(0)->pLastKey(), index.block(0)->lLastKey()), "abd");

    // More IDs for a key, ascending; the same one twice is a programming error.
    insert(index, "abc", 9);
    insert(index, "abc", 4);
    EXPECT_EQ(idsOf(index, "abc"), (std::vector<uint32_t>{1, 4, 9}));
    // Further IDs raise only the count; the key bytes are not repeated.
    EXPECT_EQ(entries(*index.block(0))[0], (Entry{3, 0, 3, "abc"}));
    EXPECT_THROW(insert(index, "abc", 4), const char*);
    // A unique insert into an existing key is refused with false, not with a throw, and leaves ID
    // 10 unused for the next line.
    EXPECT_FALSE(insert(index, "abc", 10, true));
    EXPECT_TRUE(insert(index, "abe", 10, true));
    // Removal throws both for an ID that an existing key does not hold and for keys that are not
    // in the index.
    EXPECT_THROW(remove(index, "abc", 5), const char*);
    EXPECT_THROW(remove(index, "abz", 1), const char*);
    EXPECT_THROW(remove(index, "zzz", 1), const char*);

    // Counts and lengths from 4 up take more bytes: 300 is 0x82 0x01 0x2C.
    const std::string longKey = "abd" + std::string(297, 'x');
    insert(index, longKey, 300);
    for (uint32_t id = 5; id < 8; id++) insert(index, "abe", id);
    std::vector<Entry> now = entries(*index.block(0));
    EXPECT_EQ(now[1], (Entry{1, 2, 1, "d"}));
    EXPECT_EQ(now[2], (Entry{1, 3, 297, std::string(297, 'x')}));
    // ID 10 from the unique insert plus 5, 6 and 7 make four. The prefix is 2 because the key in
    // front is now the long one, which shares just "ab".
    EXPECT_EQ(now[3], (Entry{4, 2, 1, "e"}));
    const uint8_t* raw = index.block(0)->keyBytes();
    // Finds the offset of the long suffix; the three bytes directly in front of it are its encoded
    // length.
    size_t at = std::search(raw, raw + index.block(0)->keyBytesUsed(), longKey.end() - 297, longKey.end()) - raw;
    ASSERT_GE(at, 3u);
    EXPECT_EQ(raw[at - 3], 0x82);  // 297 = 0x01 0x29
    EXPECT_EQ(raw[at - 2], 0x01);
    EXPECT_EQ(raw[at - 1], 0x29);
    remove(index, "abd", 2);
    // Without "abd" the long key follows "abc" and shares only "ab", so the "d" moves into its
    // suffix: 1 + 297 = 298.
    EXPECT_EQ(entries(*index.block(0))[1], (Entry{1, 2, 298, "d" + std::string(297, 'x')}));
    EXPECT_EQ(idsOf(index, longKey), (std::vector<uint32_t>{300}));
    remove(index, "abe", 10);
    EXPECT_EQ(idsOf(index, "abe"), (std::vector<uint32_t>{5, 6, 7}));
    EXPECT_EQ(std::string(index.block(0)->pLastKey(), index.block(0)->lLastKey()), "abe");
    // The key goes with its last ID, and the block's last key must then fall back to the one
    // before it.
    for (uint32_t id = 5; id < 8; id++) remove(index, "abe", id);
    EXPECT_EQ(std::string(index.block(0)->pLastKey(), index.block(0)->lLastKey()), longKey);

    // An empty key sorts first.
    insert(index, "", 0);
    EXPECT_EQ(entries(*index.block(0))[0], (Entry{1, 0, 0, ""}));
    EXPECT_EQ(idsOf(index, ""), (std::vector<uint32_t>{0}));
    ZBRef<ZTString> text = ZBRef<ZTString>::adopt(index.dump());
    EXPECT_EQ(std::string(text->cString()).find("***"), std::string::npos);
}

TEST(DIRIndexTest, BlocksFillAndSplit)
{
    // Expected block sizes after one-way filling. Ascending keys leave full blocks of 100 behind;
    // plain halving at 200 would give 100 and 150 for 250 keys. Descending keys all land in the
    // first block, which splits into 100 and 100 on reaching 200. With 301 keys this happens at
    // the 200th and the 300th, and the last key makes the first block 101.
    struct Case {
        const char* label;
        bool ascending;
        int keys;
        std::vector<uint32_t> sizes;
    } cases[] = {
        {"250 ascending", true, 250, {100, 100, 50}},
        {"100 ascending", true, 100, {100}},
        {"199 descending", false, 199, {199}},
        {"200 descending", false, 200, {100, 100}},
        {"301 descending", false, 301, {101, 100, 100}},
    };
    for (const Case& c : cases) {
        DIRIndex index;
        for (int i = 0; i < c.keys; i++) {
            int n = c.ascending ? i : c.keys - 1 - i;
            char key[16];
            // Zero padding makes byte order equal number order; without it "key10" would sort
            // before "key9".
            std::snprintf(key, sizeof key, "key%05d", n);
            insert(index, key, uint32_t(n));
        }
        std::vector<uint32_t> sizes;
        for (int b = 0; b < index.count(); b++) sizes.push_back(index.block(b)->getNKeys());
        EXPECT_EQ(sizes, c.sizes) << c.label;
        // Each block's last key is its greatest, and its first entry stands alone.
        for (int b = 0; b < index.count(); b++) {
            std::vector<Entry> e = entries(*index.block(b));
            // A prefix of 0 lets a block be decoded without the block before it, also after a
            // split.
            EXPECT_EQ(e.front().prefix, 0u) << c.label;
            std::string last(index.block(b)->pLastKey(), index.block(b)->lLastKey());
            // Looks up the keys at the block borders, where a wrong choice of block would miss
            // them.
            EXPECT_EQ(idsOf(index, last).size(), 1u) << c.label;
        }
        uint32_t blocks, keys, ids, keyAllocated, keyUsed, idAllocated, idUsed;
        index.getStatistics(blocks, keys, ids, keyAllocated, keyUsed, idAllocated, idUsed);
        EXPECT_EQ(keys, uint32_t(c.keys));
        EXPECT_EQ(ids, uint32_t(c.keys));
        // Storage grows in whole steps, 2048 bytes for keys and 64 IDs of 4 bytes for IDs, while
        // the used ID bytes count exactly 4 for each ID.
        EXPECT_EQ(keyAllocated % 2048, 0u);
        EXPECT_EQ(idAllocated % (64 * 4), 0u);
        EXPECT_EQ(idUsed, 4u * c.keys);
    }
}

TEST(DIRIndexTest, PrefixWalksAndRenumbering)
{
    DIRIndex index;
    uint32_t id = 0;
    for (const char* key : {"ab", "abc", "abd", "ac"}) insert(index, key, id++);
    std::vector<std::string> keys;
    // The prefix itself is not part of its walk: "ab" holds ID 0, which is missing here. One step
    // covers both keys and leaves the last of them, "abd", in the buffer.
    EXPECT_EQ(walk(index, "ab", 512, &keys), (std::vector<std::vector<uint32_t>>{{1, 2}}));
    EXPECT_EQ(keys, (std::vector<std::string>{"abd"}));
    EXPECT_TRUE(walk(index, "abd").empty());
    EXPECT_TRUE(walk(index, "b").empty());
    EXPECT_EQ(walk(index, "a"), (std::vector<std::vector<uint32_t>>{{0, 1, 2, 3}}));
    EXPECT_EQ(walk(index, ""), (std::vector<std::vector<uint32_t>>{{0, 1, 2, 3}}));
    // A key longer than the buffer ends the walk.
    insert(index, "abcdefgh", 9);
    // "abc" fits into 5 bytes, "abcdefgh" does not. The walk stops there and never gets to "abd"
    // with ID 2, which sorts behind it.
    EXPECT_EQ(walk(index, "ab", 5), (std::vector<std::vector<uint32_t>>{{1}}));

    // Keys over two blocks come in two steps.
    DIRIndex two;
    for (int i = 0; i < 150; i++) {
        char key[16];
        std::snprintf(key, sizeof key, "p%03d", i);
        insert(two, key, uint32_t(i));
    }
    // Ascending keys fill the first block with p000 to p099 and put p100 to p149 into the second.
    ASSERT_EQ(two.count(), 2);
    std::vector<std::vector<uint32_t>> steps = walk(two, "p");
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(steps[0].size(), 100u);
    EXPECT_EQ(steps[1].size(), 50u);
    // p090 to p099 end exactly at the block border; the walk must not add an empty step for the
    // next block.
    EXPECT_EQ(walk(two, "p09").size(), 1u);
    steps = walk(two, "p1");
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(steps[0].size(), 50u);

    // The table is indexed by old ID, and 0xFFFFFFFF marks an old ID without a new one. The five
    // IDs in use map to 9 - old, so 0 becomes 9 and 9 becomes 0.
    std::vector<uint32_t> table(10, 0xFFFFFFFFu);
    for (uint32_t old : {0u, 1u, 2u, 3u, 9u}) table[old] = 9 - old;
    index.renumberIDs(table.data(), uint32_t(table.size()));
    EXPECT_EQ(idsOf(index, "ab"), (std::vector<uint32_t>{9}));
    EXPECT_EQ(idsOf(index, "abcdefgh"), (std::vector<uint32_t>{0}));
    // The index now holds 9, 8, 7, 6 and 0. An ID in use without a new number must throw, and so
    // must one beyond the table's end, as with the size of 5 below.
    table[9] = 0xFFFFFFFFu;
    EXPECT_THROW(index.renumberIDs(table.data(), 10), const char*);
    EXPECT_THROW(index.renumberIDs(table.data(), 5), const char*);
}

// A model of the index: key -> its IDs.
using Model = std::map<std::string, std::set<uint32_t>>;

std::string randomKey(std::mt19937& random)
{
    // Few letters make equal keys and shared prefixes frequent. The bytes 0x01 and 0xFF check that
    // keys are ordered as unsigned bytes, as std::string orders them in the model.
    static const char alphabet[] = "ab:c\x01\xff";
    int length = int(random() % 9);
    std::string key;
    for (int i = 0; i < length; i++) key += alphabet[random() % 6];
    // One key in 40 gets a tail of 260 to 299 characters, whose length needs two bytes in the
    // encoding. At most 8 + 299 = 307 characters still fit the walk's default buffer of 512.
    if (random() % 40 == 0) key += std::string(260 + random() % 40, 'z');
    return key;
}

// Compares the whole index with the model. A failed ASSERT only leaves this function, so the
// caller has to ask HasFatalFailure before it goes on.
void checkAgainst(const DIRIndex& index, const Model& model, const char* when)
{
    uint32_t blocks, keys, ids, keyAllocated, keyUsed, idAllocated, idUsed;
    index.getStatistics(blocks, keys, ids, keyAllocated, keyUsed, idAllocated, idUsed);
    ASSERT_EQ(keys, model.size()) << when;
    for (int b = 0; b < index.count(); b++) {
        // Removals must not leave an empty block behind.
        ASSERT_GT(index.block(b)->getNKeys(), 0u) << when;
        ASSERT_LE(index.block(b)->getNKeys(), 200u) << when;
        if (b > 0) {
            ASSERT_LT(DIRCompareKeys(index.block(b - 1)->pLastKey(), index.block(b - 1)->lLastKey(),
                                     index.block(b)->pLastKey(), index.block(b)->lLastKey()),
                      0)
                << when;
        }
    }
    // Every key through a whole walk, in order, each with its IDs ascending.
    std::vector<uint32_t> walked;
    for (auto& step : walk(index, "")) walked.insert(walked.end(), step.begin(), step.end());
    std::vector<uint32_t> expected;
    // The walk starts after the empty key, so its IDs are left out here; the look-ups below cover
    // it.
    for (auto& [key, set] : model)
        if (!key.empty()) expected.insert(expected.end(), set.begin(), set.end());
    ASSERT_EQ(walked, expected) << when;
    for (auto& [key, set] : model)
        ASSERT_EQ(idsOf(index, key), std::vector<uint32_t>(set.begin(), set.end())) << when;
}

TEST(DIRIndexTest, RandomOperationsMatchAnOrderedMap)
{
    for (uint32_t seed : {1u, 2u, 3u, 20260101u}) {
        std::mt19937 random(seed);
        DIRIndex index;
        Model model;
        std::set<uint32_t> used;
        // Draws an ID that no key holds. It stays below 20000, the size of the renumbering table,
        // and the loop ends because at most 60 * 150 = 9000 IDs can be in use.
        auto freshID = [&] {
            uint32_t id;
            do id = random() % 20000;
            while (used.count(id));
            used.insert(id);
            return id;
        };
        for (int round = 0; round < 60; round++) {
            for (int op = 0; op < 150; op++) {
                // Of ten draws five insert, four remove and one walks a prefix. An empty model
                // forces an insert, which also keeps the modulo by its size below from dividing by
                // zero.
                unsigned kind = random() % 10;
                if (kind < 5 || model.empty()) {
                    std::string key = randomKey(random);
                    bool unique = random() % 3 == 0;
                    uint32_t id = freshID();
                    bool inserted = insert(index, key, id, unique);
                    bool exists = model.count(key) != 0;
                    ASSERT_EQ(inserted, !(unique && exists)) << "seed " << seed;
                    // A refused insert gives its ID back, so that used holds exactly the IDs in
                    // the index.
                    if (inserted) model[key].insert(id);
                    else used.erase(id);
                } else if (kind < 9) {
                    auto it = model.begin();
                    std::advance(it, random() % model.size());
                    auto idIt = it->second.begin();
                    std::advance(idIt, random() % it->second.size());
                    // Copied, because erasing it from the set below invalidates the iterator.
                    uint32_t id = *idIt;
                    remove(index, it->first, id);
                    used.erase(id);
                    it->second.erase(id);
                    if (it->second.empty()) model.erase(it);
                } else {
                    std::string prefix = randomKey(random).substr(0, random() % 3);
                    std::vector<uint32_t> walked, expected;
                    for (auto& step : walk(index, prefix)) walked.insert(walked.end(), step.begin(), step.end());
                    // Keys with a common prefix lie together in the map, beginning at lower_bound,
                    // so the loop can stop at the first one that differs.
                    for (auto it = model.lower_bound(prefix); it != model.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it)
                        if (it->first != prefix) expected.insert(expected.end(), it->second.begin(), it->second.end());
                    ASSERT_EQ(walked, expected) << "seed " << seed << " prefix " << prefix;
                }
            }
            if (round % 10 == 9) {
                // A merge's table: live IDs to a shuffled new numbering, the rest dropped.
                std::vector<uint32_t> fresh(used.begin(), used.end());
                // The new numbers are the same IDs in another order, so used remains right after
                // renumbering.
                std::shuffle(fresh.begin(), fresh.end(), random);
                std::vector<uint32_t> table(20000, 0xFFFFFFFFu);
                size_t next = 0;
                for (uint32_t old : used) table[old] = fresh[next++];
                index.renumberIDs(table.data(), uint32_t(table.size()));
                Model renumbered;
                // Rebuilding the sets sorts the new IDs; the index must likewise have put each
                // key's IDs back in ascending order.
                for (auto& [key, set] : model)
                    for (uint32_t old : set) renumbered[key].insert(table[old]);
                model.swap(renumbered);
            }
            checkAgainst(index, model, ("seed " + std::to_string(seed) + " round " + std::to_string(round)).c_str());
            if (HasFatalFailure()) return;
        }
        // Empties the index key by key from the front; in the end not even an empty block may
        // remain.
        while (!model.empty()) {
            auto it = model.begin();
            for (uint32_t id : it->second) remove(index, it->first, id);
            model.erase(it);
        }
        EXPECT_EQ(index.count(), 0) << "seed " << seed;
    }
}

}  // namespace
