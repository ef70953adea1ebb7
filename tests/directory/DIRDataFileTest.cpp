// Record files: the bookkeeping types, the journal lines a change writes, opening (damaged and
// torn journals, the limits), merging with renumbering, and every set of files a stopped merge
// can leave, each opening to a whole state.

// system
#include <map>

#include <gtest/gtest.h>

// foundation
#include "foundation/ZTFileHandle.h"

// tests
#include "RecordFileSupport.h"
#include "tests/foundation/TempFolderTest.h"

namespace {

// Tests record files from the bottom up: first the offset and ID tables in memory, then whole file
// pairs in a temporary folder. The file tests either make changes through the object and compare
// the journal text, or write the files by hand and compare what opening makes of them. IDs run
// through the data lines first and on through the journal lines, whatever their kind, which is
// where the numbers in the expected texts come from. A merge goes through prepare, do and end, and
// changes may come between these steps.
TEST(DIRFileTypesTest, ArraysMappingsAndPairs)
{
    DIRFileIDArray empty;
    EXPECT_EQ(empty.fileSize(), 0u);
    EXPECT_EQ(empty.elemStart(0), 0u);
    EXPECT_THROW(empty.removeLast(), const char*);

    DIRFileIDArray words;
    // Elements store end offsets, and a start is the end of the element before. Ends 10, 25, 25
    // therefore give lengths 10, 15 and 0.
    for (uint32_t end : {10u, 25u, 25u}) words.add(MakeOffsetElem(end, recordAdded));
    EXPECT_EQ(words.elemLength(0), 10u);
    EXPECT_EQ(words.elemLength(1), 15u);
    EXPECT_EQ(words.elemLength(2), 0u);
    EXPECT_EQ(words.elemStart(1), 10u);
    EXPECT_EQ(words.elemStart(2), 25u);
    // Mode and offset share one word, so changing the mode must leave the end at 25.
    words.setElemMode(1, recordReplaced);
    EXPECT_EQ(words.elemMode(1), recordReplaced);
    EXPECT_EQ(words.elemEnd(1), 25u);
    EXPECT_EQ(words.removeLast(), 25u);
    DIRFileIDArray copy;
    copy = words;
    EXPECT_EQ(copy.size(), 2u);
    // The removed element was empty, so the size is still 25 with two elements left.
    EXPECT_EQ(copy.fileSize(), 25u);
    // The largest offset with this mode fills all 32 bits, so a larger offset would not fit beside
    // the mode.
    EXPECT_EQ(MakeOffsetElem(maxRecordOffset, recordUpdated), 0xFFFFFFFFu);

    DIRDataFileInfo pair;
    for (uint32_t end : {5u, 9u, 12u}) pair.addOriginal(MakeOffsetElem(end, recordAdded));
    for (uint32_t end : {20u, 31u}) pair.updates.add(MakeOffsetElem(end, recordAdded));
    // Pair IDs count the three originals first, so ID 4 is element 1 of the updates, with start
    // 20, end 31 and length 11.
    EXPECT_EQ(pair.size(), 5u);
    EXPECT_EQ(pair.updatesElemStart(4), pair.updates.elemStart(1));
    EXPECT_EQ(pair.updatesElemLength(4), 11u);
    EXPECT_EQ(pair.truncateUpdatesFile(), nullptr);

    DIRFileIDMapping mapping;
    mapping.createMappedID(5, 40);
    mapping.createMappedID(3, 41);
    // An original ID can be mapped once; a second create throws and leaves 40 in place, and
    // changing it takes changeMappedID, which returns the old value.
    EXPECT_THROW(mapping.createMappedID(5, 42), const char*);
    EXPECT_EQ(mapping.findMappedID(5), 40u);
    EXPECT_EQ(mapping.changeMappedID(5, 43), 40u);
    EXPECT_THROW(mapping.findMappedID(7), const char*);
    EXPECT_EQ(mapping.findOrigIDForMapped(43), 5u);
    // The reverse lookup gives the same answers with and without the reverse map. It must be built
    // from the current values: 40 was replaced by 43, so looking it up throws.
    mapping.openReverseMap();
    EXPECT_EQ(mapping.findOrigIDForMapped(41), 3u);
    EXPECT_THROW(mapping.findOrigIDForMapped(40), const char*);
    mapping.closeReverseMap();
    EXPECT_EQ(mapping.removeMappedID(3), 41u);
    EXPECT_THROW(mapping.removeMappedID(3), const char*);
    EXPECT_EQ(mapping.size(), 1u);
}

// Gives each test a new empty pair under the same base name. The two limits are static members
// that outlive a test, so TearDown puts them back even when an assertion ended the test early;
// otherwise a lowered limit would fail the tests that follow.
class RecordFileTest : public TempFolderTest {
protected:
    void SetUp() override
    {
        TempFolderTest::SetUp();
        base = path("records");
        ASSERT_EQ(DIRDataFile::createFile(ZBRef<ZTString>::adopt(new ZTString(base.c_str(), ZTObject::plainObject)).get()),
                  nullptr);
    }
    void TearDown() override
    {
        DIRDataFile::offsetLimit = maxRecordOffset;
        DIRDataFile::idLimit = 1000000000u;
        TempFolderTest::TearDown();
    }
    std::string file(const char* extension) const { return base + "." + extension; }

    std::string base;
    ZBAutoreleasePool pool;
};

// Follows one file through its journal text. An insert writes its own new ID, while an update or
// delete writes the ID of the record it changes and still uses up an ID for its line. So after one
// insert, one update and one delete the next ID is 3.
TEST_F(RecordFileTest, ChangesWriteOneJournalLineEach)
{
    OpenedRecords opened = openRecords(base);
    ASSERT_EQ(opened.error, nullptr);
    DIRDataFile& records = *opened.file;
    EXPECT_EQ(records.nextID(), 0u);
    // Starts at a value the insert cannot give, so the check for 0 shows that the ID was set.
    uint32_t id = 99;
    ASSERT_EQ(records.insertRecord(line("first\n"), id), nullptr);
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(fileText(file("updates")), "A000000000:first\n");
    ASSERT_EQ(records.updateRecord(0, line("second\n")), nullptr);
    ZBMutableData buffer;
    ASSERT_EQ(records.readRecord(0, buffer), nullptr);
    EXPECT_EQ(std::string(buffer.bytes(), buffer.length()), "second\n");
    ASSERT_EQ(records.deleteRecord(0), nullptr);
    EXPECT_EQ(fileText(file("updates")), "A000000000:first\nU000000000:second\nD000000000:\n");
    EXPECT_EQ(records.nextID(), 3u);
    uint32_t next = 0;
    EXPECT_FALSE(records.getNextRecordID(next));
    // Changing a record that is not live is a caller's mistake and throws, unlike limits and bad
    // text, which come back as errors. Record 0 has been deleted and ID 7 was never given out.
    EXPECT_THROW((void)records.updateRecord(0, line("x\n")), const char*);
    EXPECT_THROW((void)records.deleteRecord(7), const char*);
    EXPECT_EQ(records.waitForUpdates(records.changePoint()), nullptr);

    // A record is one line with its line feed at the end and nowhere else, because the files are
    // split at line feeds.
    for (const char* bad : {"", "no line feed", "two\nlines\n"})
        EXPECT_EQ(records.insertRecord(line(bad), id), &DIRDataFile::RecordFormatError) << bad;
    // The three lines take 17, 18 and 12 bytes, 47 in all, so the refused records wrote nothing.
    EXPECT_EQ(fileText(file("updates")).size(), 47u);

    // The limits are checked before anything is written.
    ASSERT_EQ(records.insertRecord(line("kept\n"), id), nullptr);
    // The journal holds 63 bytes here, which makes the limit 79. The refused line would need 11
    // bytes of header and 9 of text and end at 83.
    DIRDataFile::offsetLimit = records.updatesFileSize() + 16;
    EXPECT_EQ(records.insertRecord(line("too long\n"), id), &DIRDataFile::FileSizeLimitError);
    // With the limit equal to the next ID, 4, an insert is refused but an update of record 3 still
    // goes through. With the limit at 3 the update is refused as well.
    DIRDataFile::idLimit = records.nextID();
    EXPECT_EQ(records.insertRecord(line("k\n"), id), &DIRDataFile::RecordIDLimitError);
    EXPECT_EQ(records.updateRecord(3, line("k\n")), nullptr);
    DIRDataFile::idLimit = 3;
    EXPECT_EQ(records.updateRecord(3, line("k\n")), &DIRDataFile::RecordIDLimitError);
    DIRDataFile::idLimit = 1000000000u;
    EXPECT_EQ(fileText(file("updates")), "A000000000:first\nU000000000:second\nD000000000:\nA000000003:kept\nU000000003:k\n");

    // The offset limit of 79 still applies to this opening; the journal has 76 bytes and passes.
    opened = openRecords(base);
    ASSERT_EQ(opened.error, nullptr);
    auto live = liveRecords(*opened.file);
    ASSERT_EQ(live.size(), 1u);
    // The record keeps the ID of its insert. The update line took ID 4, but that is not a record's
    // ID.
    EXPECT_EQ(live[0], std::make_pair(3u, std::string("k\n")));
}

TEST_F(RecordFileTest, OpeningRejectsDamagedFiles)
{
    struct Case {
        const char* label;
        std::string data;
        std::string updates;
        ZTError error;
        uint32_t line;
        std::string updatesAfter;  // the journal after opening (cut when torn)
    } cases[] = {
        {"whole", "a\nb\n", "A000000002:c\nU000000000:d\nD000000001:\n", nullptr, 0, "same"},
        {"A naming a later ID", "a\nb\nc\n", "A000000003:d\nA000000005:e\n", &DIRDataFile::UpdatesFormatError, 2, "same"},
        {"U of a deleted record", "a\n", "D000000000:\nU000000000:x\n", &DIRDataFile::UpdatesFormatError, 2, "same"},
        {"D of a missing record", "a\n", "D000000004:\n", &DIRDataFile::UpdatesFormatError, 1, "same"},
        {"U of a U line", "a\n", "U000000000:x\nU000000001:y\n", &DIRDataFile::UpdatesFormatError, 2, "same"},
        {"D twice", "a\n", "D000000000:\nD000000000:\n", &DIRDataFile::UpdatesFormatError, 2, "same"},
        {"short line", "", "A00000:\n", &DIRDataFile::UpdatesFormatError, 1, "same"},
        {"no colon", "", "A000000000-x\n", &DIRDataFile::UpdatesFormatError, 1, "same"},
        {"letter", "", "X000000000:x\n", &DIRDataFile::UpdatesFormatError, 1, "same"},
        {"digits", "", "A00000000a:x\n", &DIRDataFile::UpdatesFormatError, 1, "same"},
        {"torn last line", "a\n", "A000000001:b\nU000000000:c", nullptr, 0, "A000000001:b\n"},
        {"torn header", "a\n", "A000000001:b\nA0000", nullptr, 0, "A000000001:b\n"},
        {"only a torn line", "", "A000000000:never acknowledged", nullptr, 0, ""},
        {"data without its line feed", "a\nb", "", &ZTFileHandle::FailedToReadError, 2, "same"},
    };
    for (const Case& c : cases) {
        // Both files are written anew for each case, since opening a torn journal shortens it.
        writeText(file("data"), c.data);
        writeText(file("updates"), c.updates);
        OpenedRecords opened = openRecords(base);
        EXPECT_EQ(opened.error, c.error) << c.label;
        EXPECT_EQ(opened.line, c.line) << c.label;
        EXPECT_EQ(fileText(file("updates")), c.updatesAfter == "same" ? c.updates : c.updatesAfter) << c.label;
    }
    writeText(file("data"), "a\nb\n");
    writeText(file("updates"), "A000000002:c\nU000000000:d\nD000000001:\n");
    OpenedRecords opened = openRecords(base);
    auto live = liveRecords(*opened.file);
    ASSERT_EQ(live.size(), 2u);
    EXPECT_EQ(live[0], std::make_pair(0u, std::string("d\n")));
    EXPECT_EQ(live[1], std::make_pair(2u, std::string("c\n")));

    // Files past the offset limit are refused before they are read.
    ASSERT_EQ(truncate(file("updates").c_str(), 1u << 30), 0);
    // The bytes added by truncate are zeros and hold no line feed, so this error comes from the
    // length and not from a badly formed line.
    opened = openRecords(base);
    EXPECT_EQ(opened.error, &DIRDataFile::FileSizeLimitError);
    // The journal is emptied so that only the data file is over the limit.
    writeText(file("updates"), "");
    ASSERT_EQ(truncate(file("data").c_str(), 1u << 30), 0);
    EXPECT_EQ(openRecords(base).error, &DIRDataFile::FileSizeLimitError);
}

// The callback sees each line before it is applied: a "U" still reads the previous contents.
TEST_F(RecordFileTest, ScanCallbackSeesEveryLineFirst)
{
    writeText(file("data"), "a\nb\n");
    writeText(file("updates"), "A000000002:c\nU000000000:d\nD000000001:\n");
    // Passed to the callback as its context. The file pointer must be set before open is called,
    // because the callback reads records while open is still scanning.
    struct Seen {
        DIRDataFile* file;
        std::vector<std::string> lines;
    } seen;
    // The operation is 0 for a data line or an insert, 1 for an update and -1 for a delete, which
    // comes with a null start. The text ends before the line feed, while readRecord includes it,
    // hence the length less one below.
    auto callback = [](void* context, int operation, uint32_t id, const char* start, const char* end) -> ZTError {
        Seen& s = *static_cast<Seen*>(context);
        std::string text = std::to_string(operation) + ":" + std::to_string(id) + ":" +
                           (start != nullptr ? std::string(start, end) : "-");
        if (operation != 0) {
            ZBMutableData before;
            if (s.file->readRecord(id, before) == nullptr) text += ":was " + std::string(before.bytes(), before.length() - 1);
        }
        s.lines.push_back(text);
        return id == 99 ? &DIRDataFile::UpdatesFormatError : nullptr;
    };
    ZBRef<DIRDataFile> records = ZBRef<DIRDataFile>::adopt(new DIRDataFile());
    seen.file = records.get();
    uint32_t lineNumber = 0;
    ASSERT_EQ(records->open(ZTString::stringWithCString(base.c_str()), lineNumber, callback, &seen), nullptr);
    // The third line inserts c with ID 2. The update of record 0 then brings d while the file
    // still reads a, and the delete of record 1 still finds b.
    EXPECT_EQ(seen.lines, (std::vector<std::string>{"0:0:a", "0:1:b", "0:2:c", "1:0:d:was a", "-1:1:-:was b"}));
}

TEST_F(RecordFileTest, MergeKeepsLiveRecordsAndRenumbers)
{
    writeText(file("data"), "a\nb\nc\nd\n");
    writeText(file("updates"), "U000000001:b2\nA000000005:e\nD000000002:\nA000000007:f\nD000000007:\n");
    OpenedRecords opened = openRecords(base);
    ASSERT_EQ(opened.error, nullptr);
    DIRDataFile& records = *opened.file;

    ASSERT_EQ(records.prepareMergeUpdates(), nullptr);
    // One merge at a time: a second plan throws while the first is pending.
    EXPECT_THROW((void)records.prepareMergeUpdates(), const char*);
    // Changes between the steps go to both journals.
    uint32_t id = 0;
    ASSERT_EQ(records.insertRecord(line("g\n"), id), nullptr);
    EXPECT_EQ(id, 9u);
    ASSERT_EQ(records.updateRecord(0, line("a2\n")), nullptr);
    ASSERT_EQ(records.doMergeUpdates(), nullptr);
    // These two changes come after the copy, so the new data file already holds d; the deletion
    // reaches the new pair only through its journal.
    ASSERT_EQ(records.updateRecord(id, line("g2\n")), nullptr);
    ASSERT_EQ(records.deleteRecord(3), nullptr);
    uint32_t* table = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(records.endMergeUpdates(table, count), nullptr);
    // The table belongs to the caller, so it is copied before it is freed.
    std::vector<uint32_t> ids(table, table + count);
    ZTFreeMem(&table);

    // Old data lines in their order, then the journal's live records; b moves behind.
    EXPECT_EQ(fileText(file("data")), "a\nd\nb2\ne\n");
    // Marks IDs that name no record after the merge. Old 1 becomes 2 because b2 now follows d, and
    // old 4 is gone because it was only the update line. Lines written between the steps follow
    // the four data lines, so 9 to 12 become 4 to 7.
    constexpr uint32_t gone = droppedRecordID;
    // Old IDs 0..8 from the plan, 9..12 made between the steps.
    EXPECT_EQ(ids, (std::vector<uint32_t>{0, 2, gone, 1, gone, 3, gone, gone, gone, 4, 5, 6, 7}));
    // The second journal already names records by their new IDs: g went from 9 to 4 and d from 3
    // to 1. The data file keeps a as it was planned, and a2 comes from this journal.
    EXPECT_EQ(fileText(file("updates")), "A000000004:g\nU000000000:a2\nU000000004:g2\nD000000001:\n");
    EXPECT_FALSE(fileExists(file("newupd")) || fileExists(file("newdata")) || fileExists(file("tmp")) ||
                 fileExists(file("olddata")) || fileExists(file("oldupd")));
    auto live = liveRecords(records);
    ASSERT_EQ(live.size(), 4u);
    EXPECT_EQ(live[0], std::make_pair(0u, std::string("a2\n")));
    EXPECT_EQ(live[1], std::make_pair(2u, std::string("b2\n")));
    EXPECT_EQ(live[2], std::make_pair(3u, std::string("e\n")));
    EXPECT_EQ(live[3], std::make_pair(4u, std::string("g2\n")));
    std::multiset<std::string> before = contentsOf(records);
    opened = openRecords(base);
    ASSERT_EQ(opened.error, nullptr);
    EXPECT_EQ(contentsOf(*opened.file), before);

    // An abandoned merge leaves the current pair as it was.
    ASSERT_EQ(opened.file->prepareMergeUpdates(), nullptr);
    ASSERT_EQ(opened.file->doMergeUpdates(), nullptr);
    // Written to both journals while the merge is pending, so dropping the new files must not lose
    // it.
    ASSERT_EQ(opened.file->insertRecord(line("h\n"), id), nullptr);
    opened.file->clearMergeData();
    EXPECT_FALSE(fileExists(file("newupd")) || fileExists(file("newdata")));
    before.insert("h\n");
    EXPECT_EQ(contentsOf(*opened.file), before);
    // Clearing also ends the pending state, so a new merge can be prepared on the same object.
    ASSERT_EQ(mergeRecords(*opened.file), nullptr);
    EXPECT_EQ(contentsOf(*openRecords(base).file), before);
}

TEST_F(RecordFileTest, LongJournalLinesMerge)
{
    OpenedRecords opened = openRecords(base);
    // One line of 3 MiB and its line feed. The data file is empty before the merge, so both
    // records have to be copied out of the journal, without their 11 byte headers.
    std::string big(3 * 1048576, 'x');
    big += "\n";
    uint32_t id = 0;
    ASSERT_EQ(opened.file->insertRecord(line("small\n"), id), nullptr);
    ASSERT_EQ(opened.file->insertRecord(line(big), id), nullptr);
    ASSERT_EQ(mergeRecords(*opened.file), nullptr);
    EXPECT_EQ(fileText(file("data")), "small\n" + big);
}

// Every set of files a merge can leave behind, torn where a crash can tear, opens to a whole
// state: the pair before the merge or the one it was making.
TEST_F(RecordFileTest, LeftOverFileSetsOpenWhole)
{
    OpenedRecords opened = openRecords(base);
    DIRDataFile& records = *opened.file;
    uint32_t id = 0;
    // The twelve records are merged into the data file first, so the merge under test has both
    // data lines and journal lines to work on.
    for (int i = 0; i < 12; i++) ASSERT_EQ(records.insertRecord(line("r" + std::to_string(i) + "\n"), id), nullptr);
    ASSERT_EQ(mergeRecords(records), nullptr);
    for (uint32_t i : {1u, 4u, 7u}) ASSERT_EQ(records.updateRecord(i, line("u" + std::to_string(i) + "\n")), nullptr);
    ASSERT_EQ(records.deleteRecord(2), nullptr);
    ASSERT_EQ(records.insertRecord(line("n12\n"), id), nullptr);
    // The pair as a stop before any change of the merge would leave it: r0 to r11 with three
    // updated, one deleted and n12 added.
    const std::string oldData = fileText(file("data")), oldUpdates = fileText(file("updates"));
    const std::multiset<std::string> oldState = contentsOf(records);

    ASSERT_EQ(records.prepareMergeUpdates(), nullptr);
    ASSERT_EQ(records.updateRecord(5, line("late5\n")), nullptr);
    ASSERT_EQ(records.insertRecord(line("late\n"), id), nullptr);
    ASSERT_EQ(records.doMergeUpdates(), nullptr);
    // Changed after the copy, so both journals hold a line that the new data file does not
    // reflect.
    ASSERT_EQ(records.deleteRecord(0), nullptr);
    // Taken while the merge is still pending, because clearMergeData removes the new files.
    const std::string current = fileText(file("updates")), newData = fileText(file("newdata")),
                      newUpdates = fileText(file("newupd"));
    const std::multiset<std::string> state = contentsOf(records);
    records.clearMergeData();
    // Lets go of the open file before the rows below replace the files under it; the records
    // reference is not used again.
    opened.file = nullptr;
    ASSERT_NE(newUpdates, "");

    // The torn text has no line feed, as when a write stopped halfway. The other text is no valid
    // journal and matches no record, so reading it in place of a real file would show as an error
    // or as wrong contents.
    const std::string torn = "U000000003:half a li";
    const std::string garbage = "olden\ntimes\n";
    // Each row is the text of the files present at one stage. Since changes made during a merge go
    // to both journals, the old data with the current journal and the new data with the new
    // journal give the same records, and a row only has to say whether those changes had been made
    // yet. Where a torn tail is added, opening has to drop it and keep the complete lines before
    // it.
    struct Row {
        const char* label;
        std::map<std::string, std::string> files;
        bool old;  // opens to the state before the merge's changes
    } rows[] = {
        {"no merge", {{"data", oldData}, {"updates", oldUpdates}}, true},
        {"no merge, torn journal", {{"data", oldData}, {"updates", oldUpdates + torn}}, true},
        {"prepared", {{"data", oldData}, {"updates", oldUpdates}, {"newupd", ""}}, true},
        {"copying", {{"data", oldData}, {"updates", current}, {"newupd", newUpdates}, {"tmp", newData.substr(0, 7)}}, false},
        {"copying, torn journals", {{"data", oldData}, {"updates", current + torn}, {"newupd", newUpdates + torn}, {"tmp", newData}}, false},
        {"copied", {{"data", oldData}, {"updates", current}, {"newupd", newUpdates}, {"newdata", newData}}, false},
        {"copied, torn journals", {{"data", oldData}, {"updates", current + torn}, {"newupd", newUpdates + torn}, {"newdata", newData}}, false},
        {"copied, stale set-aside pair", {{"data", oldData}, {"updates", current}, {"newupd", newUpdates}, {"newdata", newData}, {"olddata", garbage}, {"oldupd", garbage}}, false},
        {"journal set aside", {{"data", oldData}, {"oldupd", current}, {"newupd", newUpdates}, {"newdata", newData}}, false},
        {"both set aside", {{"olddata", oldData}, {"oldupd", current}, {"newupd", newUpdates}, {"newdata", newData}}, false},
        {"data placed", {{"olddata", oldData}, {"oldupd", current}, {"newupd", newUpdates + torn}, {"data", newData}}, false},
        {"journal placed", {{"olddata", oldData}, {"oldupd", current}, {"updates", newUpdates}, {"data", newData}}, false},
        {"done", {{"data", newData}, {"updates", newUpdates}}, false},
        {"done, stale set-aside pair", {{"data", newData}, {"updates", newUpdates}, {"olddata", garbage}, {"oldupd", garbage}}, false},
        {"abandoned before the copy ended", {{"data", oldData}, {"updates", current}, {"newupd", newUpdates}}, false},
        {"abandoned, new data removed first", {{"data", oldData}, {"updates", current}, {"newdata", newData}}, false},
    };
    for (const Row& row : rows) {
        // Clears the seven names a merge can use, so that nothing from the row before can take
        // part in this one.
        for (const char* extension : {"data", "updates", "tmp", "newupd", "newdata", "olddata", "oldupd"})
            (void)ZTFileManager::removeFileAtPathIfExists(file(extension).c_str());
        for (const auto& [extension, text] : row.files) writeText(file(extension.c_str()), text);
        opened = openRecords(base);
        ASSERT_EQ(opened.error, nullptr) << row.label;
        // Compares texts and not IDs, because the old and the new pair number the same records
        // differently.
        EXPECT_EQ(contentsOf(*opened.file), row.old ? oldState : state) << row.label;
        for (const char* extension : {"tmp", "newupd", "newdata"})
            EXPECT_FALSE(fileExists(file(extension))) << row.label << " left " << extension;
        // The set works on: a change and a merge, and it opens to the same again.
        std::multiset<std::string> expected = contentsOf(*opened.file);
        ASSERT_EQ(opened.file->insertRecord(line("after\n"), id), nullptr) << row.label;
        // A full merge after recovery uses the temporary names again, so a leftover that gets in
        // its way would show here.
        ASSERT_EQ(mergeRecords(*opened.file), nullptr) << row.label;
        expected.insert("after\n");
        opened = openRecords(base);
        ASSERT_EQ(opened.error, nullptr) << row.label;
        EXPECT_EQ(contentsOf(*opened.file), expected) << row.label;
    }
}

// Creating, renaming and deleting work on the pair by its base name, without an open file object.
// Creating over an existing pair fails, and so do renaming and deleting a pair that is no longer
// there.
TEST_F(RecordFileTest, FileSetIsMadeMovedAndRemoved)
{
    ZBRef<ZTString> base2 = ZBRef<ZTString>::adopt(new ZTString(path("moved").c_str(), ZTObject::plainObject));
    ZBRef<ZTString> first = ZBRef<ZTString>::adopt(new ZTString(base.c_str(), ZTObject::plainObject));
    EXPECT_NE(DIRDataFile::createFile(first.get()), nullptr);  // "data" exists already
    // Stands for a leftover of a merge. It stays at the old name through the rename and the
    // delete.
    writeText(file("newupd"), "x");
    ASSERT_EQ(DIRDataFile::renameFile(first.get(), base2.get()), nullptr);
    EXPECT_TRUE(fileExists(path("moved.data")) && fileExists(path("moved.updates")));
    EXPECT_FALSE(fileExists(file("data")));
    EXPECT_TRUE(fileExists(file("newupd")));  // only the pair moves
    EXPECT_NE(DIRDataFile::renameFile(first.get(), base2.get()), nullptr);
    ASSERT_EQ(DIRDataFile::deleteFile(base2.get()), nullptr);
    EXPECT_FALSE(fileExists(path("moved.data")) || fileExists(path("moved.updates")));
    EXPECT_NE(DIRDataFile::deleteFile(base2.get()), nullptr);
    // The name is free again, so this succeeds, and it removes the leftover journal so that no
    // later opening finds it beside the new pair.
    ASSERT_EQ(DIRDataFile::createFile(first.get()), nullptr);
    EXPECT_FALSE(fileExists(file("newupd")));
}

}  // namespace
