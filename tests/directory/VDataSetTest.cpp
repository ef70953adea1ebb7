// Data sets of the dictionary kind: conditions evaluated on entries, ACAP-style stores, sharing
// of open sets, creation and removal, sub data sets.

// system
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// foundation
#include "foundation/ZTArray.h"
#include "foundation/ZTFileManager.h"
#include "foundation/ZTLock.h"

// directory
#include "directory/VDataSearch.h"
#include "directory/VDataSetDict.h"

// this folder
#include "DataTestSupport.h"

// tests
#include "tests/TestFiles.h"

using S = VDataSearch;

namespace {

// Loads this text as a set file before each fixture test and runs scans, stores, sharing and sub
// sets against it. The fixture opens the set once and keeps it in a member that the helpers use:
// one scans under shared access, one stores inside an update, one reads an attribute as text.
// Tests run their steps in order on that state, so a later expectation often depends on an earlier
// store. The last two tests need no set and check time stamps only.
const char fixtureText[] =
    "{\"\" = {dataset.acl = (a);};"
    " alice = {uid = alice; cn = Abc; list = (x); modtime = 20200101000000;};"
    " bob = {uid = bob; cn = abc; modtime = 20200102000000;};"
    " carol = {cn = abcd;};"
    " x = text;}";

using testfiles::readFile;

class DataSetTest : public DataFolderTest {
protected:
    void SetUp() override
    {
        DataFolderTest::SetUp();
        // The size leaves out the terminating zero of the literal, so the file holds just the
        // text.
        ASSERT_EQ(ZTFileManager::rewrite(path("set.dst").c_str(), fixtureText, sizeof fixtureText - 1,
                                         writeInPlace),
                  nullptr);
        ZTError error = nullptr;
        set = VDataSetFileClass::openSet(pathOf("set").get(), error);
        ASSERT_EQ(error, nullptr);
        ASSERT_NE(set, nullptr);
    }
    void TearDown() override
    {
        // A test that closes the set itself must put null here, or it would be closed a second
        // time. The close comes before the base class takes down the folder.
        if (set != nullptr) set->close();
        DataFolderTest::TearDown();
    }

    // The names of the entries a scan with the tree visits (the tree is deleted).
    std::string scan(VDataSearch* tree, VDataSet* target = nullptr)
    {
        // Takes over the tree for the whole call, so it outlives the scanner that works with it.
        Tree owner(tree);
        VDataSet* scanned = target != nullptr ? target : set;
        ZTError error = nullptr;
        // The lock spans the whole life of the scanner and is given back only after the scanner is
        // deleted.
        scanned->Slock();
        VDataSetScanner* scanner = scanned->startScan(tree, error);
        std::string names;
        while (scanner->findNextEntry() == nullptr) names += std::string("[") + scanner->getEntryName() + "]";
        // Asking again after the end must give the end code again. Results are compared by
        // address, not by text.
        EXPECT_EQ(scanner->findNextEntry(), &VDataSetScanner::EndOfSetResultCode);
        delete scanner;
        scanned->Sunlock();
        return names;
    }

    ZTError store(const char* name, const char* attributes, bool create = false,
                  const char* unchangedSince = nullptr)
    {
        set->beginUpdate();
        // The result is kept rather than asserted, so that the update is ended for a refused store
        // as well and the caller can check the refusal.
        ZTError error = set->updateEntry(name, acap(attributes).get(), create, unchangedSince);
        EXPECT_EQ(set->endUpdate(), nullptr);
        return error;
    }

    std::string attribute(const char* entry, const char* name)
    {
        ZTError error = nullptr;
        ZBRef<ZTObject> value = ZBRef<ZTObject>::adopt(set->getEntryAttribute(entry, name, error));
        // A failed read shows as "error: " and its text, while an attribute that is not there
        // gives an empty string, so tests can tell the two apart.
        return error != nullptr ? std::string("error: ") + error->cString() : compact(value.get());
    }

    VDataSet* set = nullptr;
};

}  // namespace

// Entry "x" is text rather than a dictionary, so no scan visits it, and "[]" stands for the entry
// with the empty name. Strings compare by character code: "Abc" < "abc" < "abcd", so less than
// "abc" finds alice alone. With no operands, AND holds while OR and NOT do not. Equal to null
// matches entries lacking a single value, which takes in alice's "list" only by leaving her out.
// Start, contain, end and exists tests match nothing here, so NOT around one matches every entry.
TEST_F(DataSetTest, ConditionTableOnEntries)
{
    struct Case {
        VDataSearch* tree;
        const char* names;
    } cases[] = {
        {nullptr, "[][alice][bob][carol]"},
        {node(S::opNone), ""},
        {node(S::opAll), "[][alice][bob][carol]"},
        {node(S::opAnd), "[][alice][bob][carol]"},
        {node(S::opOr), ""},
        {node(S::opNot), ""},
        {test(S::opEqual, "cn", "abc"), "[bob]"},
        {test(S::opEqual, "cn", "Abc"), "[alice]"},
        {test(S::opLess, "cn", "abc"), "[alice]"},
        {test(S::opGreater, "cn", "abc"), "[carol]"},
        {test(S::opGreaterOrEqual, "cn", "abc"), "[bob][carol]"},
        {test(S::opEqualOrLess, "cn", "abc"), "[alice][bob]"},
        {test(S::opLess, "cn", "abcd"), "[alice][bob]"},
        {test(S::opEqual, "uid", nullptr), "[][carol]"},
        {test(S::opGreater, "uid", nullptr), ""},
        {test(S::opEqual, "missing", "x"), ""},
        // A multi-value satisfies a test that one of its values satisfies.
        {test(S::opEqual, "list", "x"), "[alice]"},
        {test(S::opGreater, "list", "x"), ""},
        {test(S::opEqual, "list", nullptr), "[][bob][carol]"},
        {test(S::opStartsWith, "cn", "a"), ""},
        {test(S::opContains, "cn", "b"), ""},
        {test(S::opEndsWith, "cn", "c"), ""},
        {test(S::opExists, "cn", nullptr), ""},
        {test(S::opStartsWithDepth, "entry", "a", -1), ""},
        {node(S::opNot, {test(S::opExists, "cn", nullptr)}), "[][alice][bob][carol]"},
        {node(S::opCode(15)), ""},
        {node(S::opNot, {node(S::opCode(99))}), "[][alice][bob][carol]"},
        {node(S::opOr, {test(S::opEqual, "uid", "bob"), test(S::opEqual, "uid", "alice")}),
         "[alice][bob]"},
        {node(S::opAnd, {test(S::opEqual, "cn", "abc"), node(S::opNot, {test(S::opEqual, "uid", "bob")})}),
         ""},
        {test(S::opEqual, "entry", "bob"), "[bob]"},
        {test(S::opEqual, "ENTRY", "carol"), "[carol]"},
        {test(S::opEqual, "entry", "b"), ""},
        {test(S::opEqual, "entry", "x"), ""},
        {test(S::opGreater, "entry", "b"), "[bob][carol]"},
        {node(S::opAnd, {test(S::opEqual, "uid", "bob"), test(S::opEqual, "entry", "bob")}), "[bob]"},
        {node(S::opAnd, {test(S::opEqual, "entry", "alice"), test(S::opEqual, "cn", "abc")}), ""},
    };
    for (const Case& c : cases) {
        // The text is taken first because the scan deletes the tree.
        std::string text = c.tree != nullptr ? c.tree->description()->cString() : "null";
        EXPECT_EQ(scan(c.tree), c.names) << text;
    }
}

TEST_F(DataSetTest, StoresRenameDeleteAndCreateEntries)
{
    // A NIL name deletes the entry, and the "cn" given along with it is not kept.
    EXPECT_EQ(store("alice", "{entry = NIL; cn = new;}"), nullptr);
    EXPECT_EQ(attribute("alice", "cn"), "error: End of DataSet");

    // Another name in "entry" renames the entry, and the other attributes of the same store go to
    // it under the new name.
    EXPECT_EQ(store("bob", "{entry = robert; cn = Rob;}"), nullptr);
    EXPECT_EQ(attribute("robert", "cn"), "Rob");
    EXPECT_EQ(attribute("robert", "entry"), "robert");
    // The name is taken, so nothing of the store may be applied: both entries keep their old "cn".
    EXPECT_EQ(store("robert", "{entry = carol; cn = X;}"), &VDataSet::DuplicateEntryNameError);
    EXPECT_EQ(attribute("robert", "cn"), "Rob");
    EXPECT_EQ(attribute("carol", "cn"), "abcd");
    EXPECT_EQ(store("robert", "{entry = \"a/b\";}"), &VDataSet::BadEntryNameError);
    EXPECT_EQ(store("robert", "{entry = DEFAULT;}"), &VDataSet::BadEntryNameError);
    EXPECT_EQ(store("robert", "{entry = (a);}"), &VDataSet::BadEntryNameError);

    EXPECT_EQ(store("", "{entry = y;}"), &VDataSet::EmptyEntryChangeError);
    // The access list must be an array of plain strings; a single string and a nested array are
    // both refused.
    EXPECT_EQ(store("", "{dataset.acl = a;}"), &VDataSet::BadACLDataError);
    EXPECT_EQ(store("", "{dataset.acl = (a, (b));}"), &VDataSet::BadACLDataError);
    EXPECT_EQ(store("", "{dataset.acl = (a, b);}"), nullptr);

    EXPECT_EQ(store("dave", "{cn = d;}"), &VDataSet::EntryNotFoundError);
    // The create flag does not get round the name check.
    EXPECT_EQ(store("da~ve", "{cn = d;}", true), &VDataSet::BadEntryNameError);
    // The "modtime" passed in is replaced by the set's own stamp, as the reads below show.
    EXPECT_EQ(store("dave", "{cn = d; modtime = 19990101000000;}", true), nullptr);
    EXPECT_EQ(attribute("dave", "cn"), "d");
    EXPECT_NE(attribute("dave", "modtime"), "19990101000000");
    EXPECT_EQ(attribute("dave", "modtime").size(), VDataSet::timeStampSize - 1);

    // DEFAULT is refused as an entry name but is stored as ordinary text in other attributes.
    EXPECT_EQ(store("dave", "{cn = DEFAULT; uid = x;}"), nullptr);
    EXPECT_EQ(store("dave", "{uid = NIL;}"), nullptr);
    EXPECT_EQ(attribute("dave", "cn"), "DEFAULT");
    EXPECT_EQ(attribute("dave", "uid"), "");
    EXPECT_EQ(scan(test(S::opEqual, "entry", "x")), "");
    EXPECT_EQ(store("x", "{cn = d;}"), &NonDictionaryEntryError);
    EXPECT_EQ(store("x", "{cn = d;}", true), &NonDictionaryEntryError);
}

TEST_F(DataSetTest, FailedStoresLeaveNothingBehind)
{
    // Created for the store, then refused by the time check: the new entry goes again.
    EXPECT_EQ(store("eve", "{cn = e;}", true, "19700101000000"), &VDataSet::EntryHasBeenModifiedError);
    // An existing entry answers "entry" with its own name, so this error proves that the entry is
    // gone.
    EXPECT_EQ(attribute("eve", "entry"), "error: End of DataSet");
    // Bob's stamp is 20200102000000, later than the limit, so the store is refused. The same limit
    // equal to his stamp is accepted further down.
    EXPECT_EQ(store("bob", "{cn = z;}", false, "20200101000000"), &VDataSet::EntryHasBeenModifiedError);
    EXPECT_EQ(store("bob", "{entry = bobby;}", false, "20200101000000"),
              &VDataSet::EntryHasBeenModifiedError);
    EXPECT_EQ(attribute("bob", "cn"), "abc");
    EXPECT_EQ(store("bob", "{cn = z;}", false, "20200102000000"), nullptr);
    EXPECT_EQ(store("carol", "{cn = z;}", false, "19700101000000"), nullptr);  // no modtime yet
}

TEST_F(DataSetTest, StoredValuesAreCopies)
{
    ZBRef<ZTMutableString> text = ZBRef<ZTMutableString>::adopt(new ZTMutableString("one", ZTObject::plainObject));
    ZBRef<ZTArray> list = ZBRef<ZTArray>::adopt(new ZTArray(1, ZTObject::plainObject));
    list->addObject(text.get());
    ZBDictionary attributes;
    // The same string object goes in directly and inside the array, so the later change would show
    // up in both attributes if references were kept.
    attributes.setObjectForKey(text.get(), "cn");
    attributes.setObjectForKey(list.get(), "list");
    set->beginUpdate();
    EXPECT_EQ(set->updateEntry("bob", &attributes, false, nullptr), nullptr);
    EXPECT_EQ(set->endUpdate(), nullptr);
    text->appendCString("-changed");
    list->addCString("more");
    EXPECT_EQ(attribute("bob", "cn"), "one");
    EXPECT_EQ(attribute("bob", "list"), "(one)");
}

TEST_F(DataSetTest, ReadersOfOneEntry)
{
    ZTError error = nullptr;
    unsigned int time = 0;
    ZBRef<ZTObject> value = ZBRef<ZTObject>::adopt(set->getEntryAttribute("alice", "cn", error, &time));
    EXPECT_EQ(compact(value.get()), "Abc");
    // Alice's "modtime" of 20200101000000, read as GMT, is this many seconds after the start of
    // 1970.
    EXPECT_EQ(time, 1577836800u);
    ZBRef<ZTArray> names = ZBRef<ZTArray>::adopt(new ZTArray(3, ZTObject::plainObject));
    names->addCString("cn");
    names->addCString("missing");
    names->addCString("entry");
    ZBRef<ZTDictionary> some = ZBRef<ZTDictionary>::adopt(set->getEntryAttributes("bob", names.get(), error));
    // A name without a value is left out of the result, while "entry" is supplied from the entry's
    // name although the file has no such attribute.
    EXPECT_EQ(compact(some.get()), "{cn=abc;entry=bob;}");
    ZBRef<ZTDictionary> missing = ZBRef<ZTDictionary>::adopt(set->getEntryAttributes("zed", names.get(), error));
    EXPECT_EQ(missing.get(), nullptr);
    EXPECT_EQ(error, &VDataSetScanner::EndOfSetResultCode);
}

TEST_F(DataSetTest, OpenSetsAreSharedByExactPath)
{
    ZTError error = nullptr;
    VDataSet* again = VDataSetFileClass::openSet(pathOf("set").get(), error);
    // A second open of the same path gives the same object and only raises its use count.
    EXPECT_EQ(again, set);
    EXPECT_EQ(set->usage(), 2);
    // Changes by one user are seen by the other; the file is not read again.
    ASSERT_EQ(ZTFileManager::rewrite(path("set.dst").c_str(), "{}", 2, writeAtomically), nullptr);
    EXPECT_EQ(scan(test(S::opEqual, "entry", "bob"), again), "[bob]");
    again->close();
    // The path differs in letter case only, and that is enough for it not to match the open set.
    EXPECT_EQ(VDataSetFileClass::openSet(pathOf("SET").get(), error), nullptr);
    EXPECT_EQ(error, &VDataSet::DataSetNotFoundError);

    EXPECT_EQ(VDataSetFileClass::removeSet(pathOf("set").get(), false), &VDataSet::DataSetInUseError);
    EXPECT_EQ(VDataSetFileClass::renameSet(pathOf("set").get(), pathOf("other").get(), false),
              &VDataSet::DataSetInUseError);
    set->beginUpdate();
    // The file holds just "{}" at this point. The store writes the whole set from memory, which is
    // why alice, not touched here, is found after the rename and reopen.
    EXPECT_EQ(set->updateEntry("bob", dict("{cn = stored;}").get(), false, nullptr), nullptr);
    EXPECT_EQ(set->endUpdate(), nullptr);
    set->close();
    set = nullptr;
    // The last close must drop the shared link, since renaming and removing are refused while the
    // set is in use.
    EXPECT_EQ(VDataSetFileLink::openCount(), 0);

    EXPECT_EQ(VDataSetFileClass::renameSet(pathOf("set").get(), pathOf("other").get(), false), nullptr);
    set = VDataSetFileClass::openSet(pathOf("other").get(), error);
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(attribute("bob", "cn"), "stored");
    EXPECT_EQ(attribute("alice", "cn"), "Abc");
    set->close();
    set = nullptr;
    EXPECT_EQ(VDataSetFileClass::removeSet(pathOf("other").get(), false), nullptr);
    EXPECT_EQ(VDataSetFileClass::removeSet(pathOf("other").get(), false), &VDataSet::DataSetNotFoundError);
    // With the last argument true, a set that is already gone is not an error.
    EXPECT_EQ(VDataSetFileClass::removeSet(pathOf("other").get(), true), nullptr);
}

TEST_F(DataSetTest, CreatingASetNeverTouchesAnExistingFile)
{
    EXPECT_EQ(VDataSetFileClass::createSet(pathOf("set").get()), &DictFileExistsError);
    EXPECT_EQ(readFile(path("set.dst")), fixtureText);
    EXPECT_EQ(VDataSetFileClass::createSet(pathOf("fresh").get()), nullptr);
    EXPECT_EQ(VDataSetFileClass::createSet(pathOf("fresh").get()), &DictFileExistsError);
    ZTError error = nullptr;
    VDataSet* fresh = VDataSetFileClass::openSet(pathOf("fresh").get(), error);
    ASSERT_NE(fresh, nullptr);
    // A new set has no entries at all, not even the one with the empty name.
    EXPECT_EQ(scan(nullptr, fresh), "");
    fresh->close();
    ZBRef<ZTArray> files = ZBRef<ZTArray>::adopt(
        ZTFileManager::readContentsOfDirectory(folder.c_str(), ZTObject::plainObject));
    // Just the fixture's file and the fresh one: the refused creations leave nothing extra in the
    // folder.
    EXPECT_EQ(files->count(), 2);

    // The text breaks off after the equals sign, so the open must fail with an error instead of
    // giving a partly read set.
    ASSERT_EQ(ZTFileManager::rewrite(path("broken.dst").c_str(), "{a = ", 5, writeInPlace), nullptr);
    EXPECT_EQ(VDataSetFileClass::openSet(pathOf("broken").get(), error), nullptr);
    EXPECT_NE(error, nullptr);
}

TEST_F(DataSetTest, SubSetsLiveInTheirEntryAndBlockItsRemoval)
{
    ZTError error = nullptr;
    // The entry exists but has no sub set, and without the create flag none is made.
    EXPECT_EQ(set->openSubSet("bob", error, false), nullptr);
    EXPECT_EQ(error, &VDataSet::DataSetNotFoundError);
    // A text entry cannot hold a sub set, even when creation is allowed.
    EXPECT_EQ(set->openSubSet("x", error, true), nullptr);
    EXPECT_EQ(error, &NonDictionaryEntryError);

    VDataSet* book = set->openSubSet("book", error, true);
    ASSERT_NE(book, nullptr);
    // An open sub set counts as one use of its parent. Opening it again below shares the object
    // and leaves the parent's count at 2.
    EXPECT_EQ(set->usage(), 2);
    VDataSet* same = set->openSubSet("book", error, false);
    EXPECT_EQ(same, book);
    EXPECT_EQ(set->usage(), 2);
    same->close();

    book->beginUpdate();
    EXPECT_EQ(book->updateEntry("friend", dict("{mail = \"f@x\";}").get(), true, nullptr), nullptr);
    EXPECT_EQ(book->endUpdate(), nullptr);
    VDataSet* nested = book->openSubSet("friend", error, true);
    ASSERT_NE(nested, nullptr);

    set->beginUpdate();
    // Deleting the entry, renaming it and removing its "#subset" attribute would each take the
    // data from under the open sub set, so all three are refused.
    EXPECT_EQ(set->updateEntry("book", acap("{entry = NIL;}").get(), false, nullptr),
              &VDataSet::DataSetInUseError);
    EXPECT_EQ(set->updateEntry("book", dict("{entry = book2;}").get(), false, nullptr),
              &VDataSet::DataSetInUseError);
    EXPECT_EQ(set->updateEntry("book", acap("{\"#subset\" = NIL;}").get(), false, nullptr),
              &VDataSet::DataSetInUseError);
    // Opening without create works inside an update of the same set.
    VDataSet* during = set->openSubSet("book", error, false);
    EXPECT_EQ(during, book);
    if (during != nullptr) during->close();
    EXPECT_EQ(set->endUpdate(), nullptr);
    nested->close();
    book->close();
    // The last close of the sub set gives back its use of the parent.
    EXPECT_EQ(set->usage(), 1);

    // The friend's mail was stored through the sub set but is found in the parent's file, as the
    // sub set has no file of its own.
    std::string text = readFile(path("set.dst"));
    EXPECT_NE(text.find("f@x"), std::string::npos) << text;
    // The "#" attributes stay out of pattern reads.
    ZBRef<ZTDictionary> all = ZBRef<ZTDictionary>::adopt(set->getEntryAttributesByPattern("book", "", error));
    EXPECT_EQ(compact(all.get()), "{}");

    set->beginUpdate();
    // With the sub set closed the same deletion succeeds, and the nested data leaves the file with
    // the entry.
    EXPECT_EQ(set->updateEntry("book", acap("{entry = NIL;}").get(), false, nullptr), nullptr);
    EXPECT_EQ(set->endUpdate(), nullptr);
    EXPECT_EQ(readFile(path("set.dst")).find("f@x"), std::string::npos);
}

TEST(VDataSet, TimeStampsFillWhatFits)
{
    char small[9];
    char full[15];
    VDataSet::generateTimeStamp(small, sizeof small);
    VDataSet::generateTimeStamp(full, sizeof full);
    // One byte goes to the terminating zero, so 9 bytes hold the 8-digit date and 15 hold date and
    // time.
    EXPECT_EQ(std::string(small).size(), 8u);
    EXPECT_EQ(std::string(full).size(), 14u);
    EXPECT_EQ(std::string(full).substr(0, 8), small);
}

TEST(VDataSet, TimeStampsOnlyIncrease)
{
    // Many in one second, as a burst of stores makes them: each sorts after the one before,
    // and after a 14-digit stamp of the same second.
    char previous[VDataSet::timeStampSize];
    VDataSet::generateTimeStamp(previous, sizeof previous);
    // A string sorts after its own shorter beginning, so a full stamp comes after its first 14
    // digits.
    EXPECT_GT(std::strcmp(previous, std::string(previous, 14).c_str()), 0);
    for (int i = 0; i < 5000; i++) {
        char next[VDataSet::timeStampSize];
        VDataSet::generateTimeStamp(next, sizeof next);
        ASSERT_GT(std::strcmp(next, previous), 0) << next << " after " << previous;
        // Copies the whole buffer with its terminating zero, so each stamp is compared with the
        // one just before it.
        std::memcpy(previous, next, sizeof next);
    }
}
