// Text data bases: conditions evaluated on records, the file format, header errors, changes with
// commit and rollback, opening and creating through the store registry, and a committing
// process killed at random moments.

// system
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>

#include <gtest/gtest.h>

// foundation
#include "foundation/ZTArray.h"
#include "foundation/ZTFileManager.h"

// directory
#include "directory/VDataBaseText.h"
#include "directory/VDataSearch.h"

// this folder
#include "DataTestSupport.h"

// tests
#include "tests/TestFiles.h"

using S = VDataSearch;

namespace {

// Longer than 100 characters and with a tab near the end, so a comparison that stops early or
// mishandles the escaped tab gives a wrong answer in the cases below.
const std::string longValue = std::string(150, 'x') + "\tEND";
// Columns are split by tabs, and each record covers a different state of a field: dave has an
// empty cn, eve's line stops after uid so the rest is absent, alice's list is an array, and the
// path of "long" is text that does not read as a value.
const std::string fixtureText = "uid\tcn\tpath\tlist\n"
                                "alice\tAbc\ta/b\t(x, y)\n"
                                "bob\tabc\ta/b/c\t\n"
                                "carol\t\"hello\\tworld\"\ta/b/c/d\n"
                                "dave\t\ta/bc\n"
                                "long\t\"" + std::string(150, 'x') + "\\tEND\"\t<a>\n"
                                "eve\n";

using testfiles::readFile;

// Returns void because ASSERT_EQ needs it. A failure ends only this helper, and the caller goes
// on.
void writeFile(const std::string& path, const std::string& text)
{
    ASSERT_EQ(ZTFileManager::rewrite(path.c_str(), text.data(), unsigned(text.size()), writeInPlace),
              nullptr);
}

// Tests work on t.tdb in the test folder through base. Direct use of a scanner is bracketed by
// Slock and Sunlock, and changes by beginUpdate and commit or rollback.
class TextBaseTest : public DataFolderTest {
protected:
    void TearDown() override
    {
        if (base != nullptr) base->close();
        DataFolderTest::TearDown();
    }

    // Returns the base without storing it, so header errors can be tried while the fixture's own
    // base stays null.
    VDataBase* open(const std::string& text, ZTError& error)
    {
        writeFile(path("t.tdb"), text);
        return VDataBase::openBase(pathOf("t").get(), error);
    }
    // Replaces base without closing the old one, so a test closes it before loading another table.
    void openFixture(const std::string& text = fixtureText)
    {
        ZTError error = nullptr;
        base = open(text, error);
        ASSERT_EQ(error, nullptr);
        ASSERT_NE(base, nullptr);
    }

    // The first field of every record the tree matches, and how the scan ended.
    std::string scan(VDataSearch* tree)
    {
        // Takes the tree over and keeps it until the scan has ended, so a tree passed here must
        // not be used again.
        Tree owner(tree);
        ZTError error = nullptr;
        // The shared lock is held from before the scan starts until the scanner is deleted.
        base->Slock();
        VDataBaseScanner* scanner = base->startScan(tree, nullptr, error);
        std::string names;
        while ((error = scanner->findNextRecord()) == nullptr) {
            ZBRef<ZTObject> first = ZBRef<ZTObject>::adopt(scanner->getField("uid"));
            names += "[" + compact(first.get()) + "]";
        }
        // A scan that ends in an error adds "!" and the error text after the names found so far,
        // so one string shows both the partial result and the failure.
        if (error != &VDataBaseScanner::EndOfTableResultCode) names += std::string("!") + error->cString();
        delete scanner;
        base->Sunlock();
        return names;
    }

    VDataBase* base = nullptr;
};

}  // namespace

// An empty opAnd accepts all records and an empty opOr none, as usual for empty conditions, while
// an opNot without a child matches nothing. Ordering tests and unknown codes such as 15 are false
// rather than errors, so an opNot around code 15 matches every record.
TEST_F(TextBaseTest, ConditionTableOnRecords)
{
    // Equality respects case and compares decoded values: a real tab finds carol, the quoted form
    // from the file does not. Starts, contains and ends ignore case, so "AB" finds both Abc and
    // abc. Equality with null matches a field that holds no text, be it absent, unreadable or an
    // array, which is why only bob, with an empty list, is left out and why opExists on list finds
    // only him.
    openFixture();
    // The depth limits how many levels below "a/b" still match: 0 takes only a/b itself, 1 also
    // a/b/c, and -1 sets no limit. With -1 the test is a plain prefix comparison that also lets
    // dave's a/bc through, though that is not below a/b. Unlike opStartsWith, it respects case.
    struct Case {
        VDataSearch* tree;
        const char* names;
    } cases[] = {
        {nullptr, "[alice][bob][carol][dave][long][eve]"},
        {node(S::opAll), "[alice][bob][carol][dave][long][eve]"},
        {node(S::opNone), ""},
        {node(S::opAnd), "[alice][bob][carol][dave][long][eve]"},
        {node(S::opOr), ""},
        {node(S::opNot), ""},
        {test(S::opEqual, "cn", "abc"), "[bob]"},
        {test(S::opEqual, "cn", "Abc"), "[alice]"},
        {test(S::opEqual, "cn", ""), "[dave]"},
        {test(S::opEqual, "cn", nullptr), "[eve]"},
        {test(S::opEqual, "list", nullptr), "[alice][carol][dave][long][eve]"},
        {test(S::opEqual, "missing", nullptr), "[alice][bob][carol][dave][long][eve]"},
        {test(S::opEqual, "cn", "hello\tworld"), "[carol]"},
        {test(S::opEqual, "cn", "\"hello\\tworld\""), ""},
        {test(S::opEqual, "cn", longValue.c_str()), "[long]"},
        {test(S::opEqual, "cn", longValue.substr(0, 100).c_str()), ""},
        {test(S::opStartsWith, "cn", "AB"), "[alice][bob]"},
        {test(S::opStartsWith, "cn", "abcd"), ""},
        {test(S::opContains, "cn", ""), "[alice][bob][carol][dave][long]"},
        {test(S::opContains, "cn", "LO\tW"), "[carol]"},
        {test(S::opContains, "cn", "xEND"), ""},
        {test(S::opContains, "cn", "x\tEND"), "[long]"},
        {test(S::opEndsWith, "cn", "BC"), "[alice][bob]"},
        {test(S::opExists, "list", nullptr), "[bob]"},
        {test(S::opExists, "path", nullptr), "[alice][bob][carol][dave]"},
        {test(S::opStartsWithDepth, "path", "a/b", 1), "[alice][bob]"},
        {test(S::opStartsWithDepth, "path", "a/b", 0), "[alice]"},
        {test(S::opStartsWithDepth, "path", "a/b", -1), "[alice][bob][carol][dave]"},
        {test(S::opStartsWithDepth, "path", "A/b", -1), ""},
        {test(S::opGreater, "cn", "a"), ""},
        {test(S::opLess, "cn", "z"), ""},
        {test(S::opGreaterOrEqual, "cn", "a"), ""},
        {test(S::opEqualOrLess, "cn", "z"), ""},
        {node(S::opCode(15)), ""},
        {node(S::opNot, {node(S::opCode(15))}), "[alice][bob][carol][dave][long][eve]"},
        {node(S::opOr, {test(S::opEqual, "uid", "eve"), test(S::opEqual, "cn", "abc")}), "[bob][eve]"},
        {node(S::opAnd, {test(S::opStartsWith, "cn", "a"), node(S::opNot, {test(S::opEqual, "uid", "bob")})}),
         "[alice]"},
    };
    for (const Case& c : cases) {
        // The description is taken first because scan() frees the tree.
        std::string text = c.tree != nullptr ? c.tree->description()->cString() : "null";
        EXPECT_EQ(scan(c.tree), c.names) << text;
    }
}

TEST_F(TextBaseTest, HeadersAndFieldReads)
{
    ZTError error = nullptr;
    // Refused are an empty or blank column name in any position, a header without its line end,
    // and an empty file.
    for (const char* bad : {"a\t\tb\n", "a\t\n", "\nx\n", "ab", "", " \tb\n"}) {
        EXPECT_EQ(open(bad, error), nullptr) << bad;
        EXPECT_EQ(error, &HeaderFormatError) << bad;
    }
    openFixture(" a \t b\r\n1\t2\r\n");
    // Spaces around a name are trimmed but a carriage return is not, so the last column of a CRLF
    // file is named "b\r". The first column is the key.
    EXPECT_EQ(compact(base->getAllFields()), "(a,\"b\\r\")");
    EXPECT_EQ(compact(base->getKeyFields()), "(a)");
    base->close();

    openFixture("a\tb\n");
    // A header alone is a valid table with no records.
    EXPECT_EQ(scan(nullptr), "");
    base->close();

    openFixture(fixtureText);
    base->Slock();
    VDataBaseScanner* scanner = base->startScan(nullptr, nullptr, error);
    // Before the first findNextRecord there is no current record: reading gives null and deleting
    // gives its own error.
    EXPECT_EQ(scanner->getField("uid"), nullptr);
    EXPECT_EQ(scanner->deleteRecord(), &VDataBaseScanner::NotInitedError);
    ASSERT_EQ(scanner->findNextRecord(), nullptr);
    ZBRef<ZTObject> list = ZBRef<ZTObject>::adopt(scanner->getField("list"));
    EXPECT_EQ(compact(list.get()), "(x,y)");
    ZBRef<ZTDictionary> all = ZBRef<ZTDictionary>::adopt(scanner->getAllFields());
    EXPECT_EQ(compact(all.get()), "{cn=Abc;list=(x,y);path=\"a/b\";uid=alice;}");
    // Four steps lead from alice past bob, carol and dave to "long".
    for (int i = 0; i < 4; i++) ASSERT_EQ(scanner->findNextRecord(), nullptr);
    EXPECT_EQ(scanner->getField("list"), VDataBase::NullObject);  // "<a>" does not read
    ASSERT_EQ(scanner->findNextRecord(), nullptr);
    // A known column that the line does not reach reads as NullObject and is left out of
    // getAllFields; a name that is no column gives a null pointer.
    EXPECT_EQ(scanner->getField("cn"), VDataBase::NullObject);
    all = ZBRef<ZTDictionary>::adopt(scanner->getAllFields());
    EXPECT_EQ(compact(all.get()), "{uid=eve;}");
    EXPECT_EQ(scanner->getField("nothing"), nullptr);
    EXPECT_EQ(scanner->findNextRecord(), &VDataBaseScanner::EndOfTableResultCode);
    // The end is stable, so asking again neither restarts the scan nor fails differently.
    EXPECT_EQ(scanner->findNextRecord(), &VDataBaseScanner::EndOfTableResultCode);
    delete scanner;
    base->Sunlock();
    base->close();

    openFixture("k\na\nb\nc");
    // The two records with line ends are delivered before the error for "c". The brackets are
    // empty because this table has no uid column, so only their number tells.
    EXPECT_EQ(scan(nullptr), "[][]!the last database record has no EOL separator");
    base->Slock();
    Tree none(test(S::opEqual, "k", "zzz"));
    scanner = base->startScan(none.get(), nullptr, error);
    // The missing line end is reported even if no record matches, instead of a normal end of
    // table, and it is reported again on the next call.
    EXPECT_EQ(scanner->findNextRecord(), &NoEOLError);
    EXPECT_EQ(scanner->findNextRecord(), &NoEOLError);
    delete scanner;
    base->Sunlock();
    // A record added after that hand-written line stays a line of its own.
    base->beginUpdate();
    EXPECT_EQ(base->insertRecord(dict("{k = d;}").get()), nullptr);
    EXPECT_EQ(base->commit(), nullptr);
    EXPECT_EQ(readFile(path("t.tdb")), "k\na\nb\nc\nd\n");
    // The added line end also makes "c" a proper record, so the scan now finds four and ends
    // normally.
    EXPECT_EQ(scan(nullptr), "[][][][]");
}

TEST_F(TextBaseTest, ValuesRoundTripThroughTheFile)
{
    openFixture("a\tb\tc\n");
    base->beginUpdate();
    // A tab inside a value has to be escaped because a bare one would start the next column. The
    // empty c is written as "" to keep it apart from a field left out.
    EXPECT_EQ(base->insertRecord(dict("{a = \"x\\ty\"; b = \"-lead\"; c = \"\";}").get()), nullptr);
    EXPECT_EQ(base->insertRecord(dict("{a = \"line\\ebreak\"; b = (p, \"q r\"); c = {k = v;};}").get()), nullptr);
    // Fields a and c are missing here, so nothing is written on either side of the tabs.
    EXPECT_EQ(base->insertRecord(dict("{b = plain@host.x;}").get()), nullptr);
    EXPECT_EQ(base->commit(), nullptr);
    EXPECT_EQ(readFile(path("t.tdb")),
              "a\tb\tc\n\"x\\ty\"\t\"-lead\"\t\"\"\n\"line\\ebreak\"\t(p,\"q r\")\t{k=v;}\n\tplain@host.x\t\n");
    base->close();

    ZTError error = nullptr;
    // Reopened so that the rows below come from the file and not from memory.
    base = VDataBase::openBase(pathOf("t").get(), error);
    ASSERT_NE(base, nullptr);
    base->Slock();
    VDataBaseScanner* scanner = base->startScan(nullptr, nullptr, error);
    std::string rows;
    while (scanner->findNextRecord() == nullptr) {
        ZBRef<ZTDictionary> all = ZBRef<ZTDictionary>::adopt(scanner->getAllFields());
        rows += compact(all.get()) + "\n";
    }
    delete scanner;
    base->Sunlock();
    // The fields left out of the third record come back as empty text: their tabs are there, so
    // they are not absent as eve's are in the fixture.
    EXPECT_EQ(rows, "{a=\"x\\ty\";b=\"-lead\";c=\"\";}\n"
                    "{a=\"line\\ebreak\";b=(p,\"q r\");c={k=v;};}\n"
                    "{a=\"\";b=plain@host.x;c=\"\";}\n");
}

TEST_F(TextBaseTest, ChangesCommitAndRollBack)
{
    openFixture("k\tv\n1\ta\n2\ta\n3\tb\n4\ta\n");
    int count = -1;
    base->beginUpdate();
    Tree matchA(test(S::opEqual, "v", "a"));
    EXPECT_EQ(base->deleteRecords(matchA.get(), count), nullptr);
    EXPECT_EQ(count, 3);  // records 1 and 2 follow each other: both go
    base->rollback();
    EXPECT_EQ(scan(nullptr), "[][][][]");  // four records; no uid column
    EXPECT_EQ(readFile(path("t.tdb")), "k\tv\n1\ta\n2\ta\n3\tb\n4\ta\n");

    // The inode shows whether commit put a new file in place; comparing the text could not, as it
    // would be the same either way.
    struct stat before {};
    ASSERT_EQ(::stat(path("t.tdb").c_str(), &before), 0);
    base->beginUpdate();
    EXPECT_EQ(base->commit(), nullptr);  // nothing changed: nothing written
    struct stat after {};
    ASSERT_EQ(::stat(path("t.tdb").c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);

    base->beginUpdate();
    Tree match3(test(S::opEqual, "k", "3"));
    // Record 3 gets both a replacing and an adding value for v; the third update below then
    // empties the field.
    EXPECT_EQ(base->updateRecords(match3.get(), dict("{v = replaced;}").get(), dict("{v = added;}").get(),
                                  nullptr, count, nullptr),
              nullptr);
    EXPECT_EQ(count, 1);
    Tree match9(test(S::opEqual, "k", "9"));
    // No record has k = 9, so the last argument is inserted and the changes are applied to it: v
    // starts as "inserted", becomes "replaced", and "added" is dropped because v already has a
    // value. The count stays 0, as it counts matches only.
    EXPECT_EQ(base->updateRecords(match9.get(), dict("{v = replaced;}").get(), dict("{v = added;}").get(),
                                  nullptr, count, dict("{k = 9; v = inserted;}").get()),
              nullptr);
    EXPECT_EQ(count, 0);
    // Record 3 matches, so its v is removed and the record with k = 10 is not inserted.
    EXPECT_EQ(base->updateRecords(match3.get(), nullptr, nullptr, list("(v)").get(),
                                  count, dict("{k = 10;}").get()),
              nullptr);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(base->commit(), nullptr);
    EXPECT_EQ(readFile(path("t.tdb")), "k\tv\n1\ta\n2\ta\n3\t\n4\ta\n9\treplaced\n");

    // A commit that cannot replace the file reports it and leaves memory as the file.
    ASSERT_EQ(ZTFileManager::moveFile(path("t.tdb").c_str(), path("saved").c_str()), nullptr);
    // A directory under the table's name makes the replacement at commit fail.
    ASSERT_EQ(ZTFileManager::createDirectoryAtPath(path("t.tdb").c_str()), nullptr);
    base->beginUpdate();
    EXPECT_EQ(base->insertRecord(dict("{k = 11;}").get()), nullptr);
    EXPECT_NE(base->commit(), nullptr);
    Tree match11(test(S::opEqual, "k", "11"));
    base->Slock();
    ZTError error = nullptr;
    VDataBaseScanner* scanner = base->startScan(match11.get(), nullptr, error);
    // The record with k = 11 was in memory before the failed commit; that it is gone shows that
    // the change was undone.
    EXPECT_EQ(scanner->findNextRecord(), &VDataBaseScanner::EndOfTableResultCode);
    delete scanner;
    base->Sunlock();

    Tree match4(test(S::opEqual, "k", "4"));
    // Unlike a scanner, getFirstRecord is called here without taking the lock first.
    ZBRef<ZTDictionary> first = ZBRef<ZTDictionary>::adopt(base->getFirstRecord(match4.get(), error, nullptr));
    EXPECT_EQ(compact(first.get()), "{k=4;v=a;}");
    first = ZBRef<ZTDictionary>::adopt(base->getFirstRecord(match11.get(), error, nullptr));
    EXPECT_EQ(first.get(), nullptr);
    // Finding no record is reported as the end of the table, while getNextRecord below returns
    // null with no error in that case.
    EXPECT_EQ(error, &VDataBaseScanner::EndOfTableResultCode);

    base->Slock();
    scanner = base->startScan(match4.get(), nullptr, error);
    // Values come in the order of the names asked for, not of the columns, and the unknown x still
    // takes its place as NullObject.
    ZBRef<ZTArray> values = ZBRef<ZTArray>::adopt(scanner->getNextRecord(list("(v, k, x)").get(), error));
    EXPECT_EQ(error, nullptr);
    ASSERT_TRUE(values);
    EXPECT_EQ(values->objectAtIndex(2), VDataBase::NullObject);
    EXPECT_EQ(scanner->getNextRecord(list("(v)").get(), error), nullptr);
    EXPECT_EQ(error, nullptr);
    delete scanner;
    base->Sunlock();
}

TEST_F(TextBaseTest, OpeningAndCreatingByPath)
{
    ZTError error = nullptr;
    EXPECT_EQ(VDataBase::openBase(pathOf("none").get(), error), nullptr);
    EXPECT_EQ(error, &VDataBase::NotFoundError);
    EXPECT_EQ(VDataBase::dataBaseManager(pathOf("none").get()), nullptr);

    // The column names end with a null pointer, which must not be left out. A new table is written
    // at once, as its header alone.
    base = VDataBase::openOrCreateBase(error, pathOf("aliases").get(), str("sample").get(),
                                       str("mapto").get(), nullptr);
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(readFile(path("aliases.tdb")), "sample\tmapto\n");
    EXPECT_EQ(VDataBase::dataBaseManager(pathOf("aliases").get()), &VDataBase::TextManager);
    base->close();
    // For an existing file the names passed in are ignored and its own header counts, so "other"
    // does not appear.
    base = VDataBase::openOrCreateBase(error, pathOf("aliases").get(), str("other").get(), nullptr);
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(compact(base->getAllFields()), "(sample,mapto)");

    ZBRef<ZTString> file = str(path("aliases.tdb"));
    // Creating over an existing table fails and leaves its content untouched.
    EXPECT_NE(VDataBaseText::createBase(file.get(), list("(a)").get(), nullptr),
              nullptr);
    EXPECT_EQ(readFile(path("aliases.tdb")), "sample\tmapto\n");
    ZBRef<ZTString> other = str(path("x.tdb"));
    EXPECT_EQ(VDataBaseText::createBase(other.get(), list("()").get(), nullptr),
              &NoFieldsError);
    // A type list needs one entry for each field, each of them "string": one type for two fields
    // is refused just as "integer" is.
    EXPECT_EQ(VDataBaseText::createBase(other.get(), list("(a, b)").get(),
                                        list("(string)").get()),
              &NonTextFieldError);
    EXPECT_EQ(VDataBaseText::createBase(other.get(), list("(a)").get(),
                                        list("(integer)").get()),
              &NonTextFieldError);
    EXPECT_EQ(VDataBaseText::createBase(other.get(), list("(a)").get(),
                                        list("(string)").get()),
              nullptr);
    EXPECT_EQ(VDataBaseText::deleteBase(other.get()), nullptr);
    EXPECT_FALSE(ZTFileManager::fileExistsAtPath(path("x.tdb").c_str()));
}

// A process committing in a loop is killed at random moments: the file always holds one
// committed table whole (the header alone before the first commit).
TEST_F(TextBaseTest, KilledCommitterLeavesAWholeTable)
{
    ZTError error = nullptr;
    base = VDataBase::openOrCreateBase(error, pathOf("t").get(), str("gen").get(), str("n").get(), nullptr);
    ASSERT_NE(base, nullptr);
    // Closed before the forks so that the children do not inherit an open base; each opens its
    // own.
    base->close();
    base = nullptr;
    // The fixed seed repeats the same delays on every run, though the point where a kill lands
    // still varies.
    std::mt19937 random(42);
    for (int round = 0; round < 20; round++) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        // The child never gets back into the test code: it loops until killed, or leaves through
        // _exit, which skips the exit handlers inherited from the test process. The codes 2 to 4
        // tell which step failed.
        if (child == 0) {
            ZTError childError = nullptr;
            VDataBase* writer = VDataBase::openBase(pathOf("t").get(), childError);
            if (writer == nullptr) _exit(2);
            for (int gen = 1;; gen++) {
                // A pool for each round frees temporary objects, which would otherwise pile up in
                // the endless loop.
                ZBAutoreleasePool pool;
                int count = 0;
                writer->beginUpdate();
                // A null tree matches all records, so each generation replaces the table
                // completely.
                if (writer->deleteRecords(nullptr, count) != nullptr) _exit(3);
                // The size follows from the generation, from 1 to 50 records: generation 49 writes
                // 50 and generation 50 writes 1. The parent can thus tell a complete table from
                // the file alone.
                for (int i = 0; i < gen % 50 + 1; i++) {
                    ZBDictionary values;
                    values.setCStringForKey(std::to_string(gen).c_str(), "gen");
                    // The padding of 0 to 60 characters varies the line lengths.
                    values.setCStringForKey((std::to_string(i) + std::string(i % 7 * 10, 'p')).c_str(), "n");
                    (void)writer->insertRecord(&values);
                }
                if (writer->commit() != nullptr) _exit(4);
            }
        }
        // Waits between 1 and 31 milliseconds, so kills can land before the first commit as well
        // as during later ones.
        usleep(useconds_t(1000 + random() % 30000));
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // A child that left by itself had an error, and its exit code is then in the status shown.
        ASSERT_TRUE(WIFSIGNALED(status)) << status;

        std::string text = readFile(path("t.tdb"));
        // The header "gen\tn\n" is 6 characters long, and the walk over the records starts right
        // after it.
        ASSERT_EQ(text.substr(0, 6), "gen\tn\n");
        ASSERT_EQ(text.back(), '\n');
        std::string gen;
        int records = 0;
        for (size_t at = 6; at < text.size(); records++) {
            size_t lf = text.find('\n', at);
            std::string line = text.substr(at, lf - at);
            std::string lineGen = line.substr(0, line.find('\t'));
            // The first record sets the generation and the others must agree, so a mix of two
            // commits is noticed.
            if (gen.empty()) gen = lineGen;
            ASSERT_EQ(lineGen, gen) << round;
            // The value begins with the record's index, followed by padding, so only that many
            // characters are compared. This also proves the order and that none is missing in
            // between.
            ASSERT_EQ(line.substr(line.find('\t') + 1, std::to_string(records).size()),
                      std::to_string(records));
            at = lf + 1;
        }
        // An empty gen means that only the header is there. Otherwise the count has to fit the
        // generation, which catches a table cut off cleanly between two lines.
        if (!gen.empty()) {
            ASSERT_EQ(records, std::stoi(gen) % 50 + 1) << round;
        }
    }
}
