// Fuzzes condition trees decoded from the input: their text form, and their evaluation on
// data-set entries and text data-base records. A filtered scan must visit exactly the entries
// (records) that an unfiltered scan finds matching, so the key-range narrowing of data-set scans
// never drops or adds one, and NOT must invert every result.

// system
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// foundation
#include "foundation/ZTFileManager.h"
#include "foundation/ZTString.h"

// directory
#include "directory/VDataBase.h"
#include "directory/VDataSearch.h"
#include "directory/VDataSet.h"

namespace {

// Picked by a byte modulo 8. "missing" is a column or key in neither table below, and "ENTRY"
// differs from "entry" only in case.
const char* const fieldNames[] = {"entry", "ENTRY", "cn", "uid", "path", "list", "missing", ""};

// Nine entries, among them an empty name, names that share the prefix "a" but go on with "/", "."
// or another letter, and bb, whose value is plain text instead of a dictionary.
const char dataSetText[] =
    "{\"\" = {cn = top;}; a = {cn = Abc; uid = a; path = \"a/b\";}; \"a/b\" = {cn = abc;};"
    " \"a/b/c\" = {cn = abcd; list = (x);}; \"a/bc\" = {uid = \"\";}; \"a.b\" = {cn = \"a\\tb\";};"
    " b = {cn = \"\"; uid = b;}; bb = text; \"\\195\\169\" = {cn = x;};}";
// A header line and six records. The empty line counts as one of them, which the total of 6 in the
// fuzz target relies on.
const char dataBaseText[] =
    "entry\tcn\tuid\tpath\tlist\n"
    "a\tAbc\ta\ta/b\t(x)\n"
    "a/b\tabc\t\ta/b/c\n"
    "\"a/b/c\"\t\"ab\\tcd\"\t-\ta/bc\t<x>\n"
    "b\t \t b \ta\n"
    "\n"
    "\"\\195\\169\"\t\"x\\101y\\\"\"\n";

std::string folder;
VDataSet* dataSet = nullptr;
VDataBase* dataBase = nullptr;

// The set and the base are closed before the folder that holds their files is removed.
void cleanUp()
{
    if (dataSet != nullptr) dataSet->close();
    if (dataBase != nullptr) dataBase->close();
    VDataSetFileClass::retireAll();
    (void)ZTFileManager::removeDirectoryAtPath(folder.c_str(), true);
}

void setUpOnce()
{
    // Both tables are opened by the first input and stay open for all later ones; an open dataSet
    // marks the work as done.
    if (dataSet != nullptr) return;
    char pattern[] = "/tmp/fuzz-datasearch-XXXXXX";
    if (mkdtemp(pattern) == nullptr) std::abort();
    folder = pattern;
    VDataSetFileClass::initAll();
    ZBAutoreleasePool pool;
    std::string setFile = folder + "/set.dst", baseFile = folder + "/base.tdb";
    // The "- 1" keeps the literal's closing NUL out of the file.
    if (ZTFileManager::rewrite(setFile.c_str(), dataSetText, sizeof dataSetText - 1, writeInPlace) != nullptr ||
        ZTFileManager::rewrite(baseFile.c_str(), dataBaseText, sizeof dataBaseText - 1, writeInPlace) != nullptr)
        std::abort();
    ZTError error = nullptr;
    dataSet = VDataSetFileClass::openSet(ZTString::stringWithCString((folder + "/set").c_str()), error);
    dataBase = VDataBase::openBase(ZTString::stringWithCString((folder + "/base").c_str()), error);
    if (dataSet == nullptr || dataBase == nullptr) std::abort();
    // Registered after the folder string was constructed, so at exit cleanUp runs before that
    // string is destroyed.
    std::atexit(cleanUp);
}

struct Reader {
    const uint8_t* p;
    const uint8_t* end;
    // Past the end it yields 0, so a truncated input still decodes, and always to the same tree.
    unsigned int byte() { return p < end ? *p++ : 0; }
};

// Builds one node from the next bytes and recurses for its children. Nesting is bounded twice:
// exhausted input gives an opAll leaf, and a node at depth 8 gets opNone children without reading
// further.
VDataSearch* decode(Reader& in, int depth)
{
    if (in.p >= in.end) return new VDataSearch(VDataSearch::opAll);
    unsigned int code = in.byte() % 17;
    if (code >= VDataSearch::opAnd && code <= VDataSearch::opNot) {
        VDataSearch* node = new VDataSearch(VDataSearch::opCode(code));
        // opNot gets zero or one child, the other codes in this range zero to three, so operators
        // without operands are tried too.
        unsigned int children = code == VDataSearch::opNot ? in.byte() % 2 : in.byte() % 4;
        for (unsigned int i = 0; i < children; i++)
            node->addChild(depth < 8 ? decode(in, depth + 1) : new VDataSearch(VDataSearch::opNone));
        return node;
    }
    if (code < VDataSearch::opEqual || code > VDataSearch::opStartsWithDepth)
        return new VDataSearch(VDataSearch::opCode(code));
    ZBAutoreleasePool pool;
    ZTString* field = ZTString::stringWithCString(fieldNames[in.byte() % 8]);
    // 0 to 7 is a value length, while 8 means no value: a byte of 17 gives 17 % 9 = 8, the loop
    // reads nothing and block stays null.
    unsigned int length = in.byte() % 9;
    std::string value;
    for (unsigned int i = 0; i < length && length < 8; i++) value += char(in.byte());
    // The depth argument runs from -2 to 2; a byte of 7 gives 7 % 5 - 2 = 0.
    if (code == VDataSearch::opStartsWithDepth)
        return VDataSearch::searchForFieldStart(field, value.c_str(), int(in.byte() % 5) - 2);
    char* block = nullptr;
    if (length < 8) {
        block = static_cast<char*>(ZTAlloc(value.size() + 1));
        std::memcpy(block, value.data(), value.size());
        block[value.size()] = 0;
    }
    VDataSearch* node = new VDataSearchWithString(VDataSearch::opCode(code), block);
    // Values may hold NUL bytes: the length says how many bytes count.
    node->operandLength = uint32_t(block != nullptr ? value.size() : 0);
    node->setFieldName(field);
    return node;
}

// With filtered set, the scanner itself selects by the tree and negate is ignored. Otherwise every
// entry is visited and checkSearch decides, negate keeping those that do not match. Names are kept
// in scan order, so comparing two results compares order as well.
std::vector<std::string> setMatches(VDataSearch* tree, bool filtered, bool negate)
{
    std::vector<std::string> names;
    ZTError error = nullptr;
    dataSet->Slock();
    VDataSetScanner* scanner = dataSet->startScan(filtered ? tree : nullptr, error);
    for (int i = 0; i < 100 && scanner->findNextEntry() == nullptr; i++)
        if (filtered || scanner->checkSearch(tree) != negate) names.push_back(scanner->getEntryName());
    // The scanner is deleted while the shared lock is still held.
    delete scanner;
    dataSet->Sunlock();
    return names;
}

std::vector<int> baseMatches(VDataSearch* tree, bool filtered, bool negate)
{
    std::vector<int> rows;
    ZTError error = nullptr;
    dataBase->Slock();
    VDataBaseScanner* scanner = dataBase->startScan(filtered ? tree : nullptr, nullptr, error);
    for (int row = 0; row < 100; row++) {
        // A filtered scan counts only the records it returns: if records 1 and 4 match, the
        // unfiltered result is {1, 4} but the filtered one {0, 1}.
        ZTError step = scanner->findNextRecord();
        if (step != nullptr) break;
        if (filtered || scanner->checkSearch(tree) != negate) rows.push_back(row);
    }
    delete scanner;
    dataBase->Sunlock();
    return rows;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    setUpOnce();
    ZBAutoreleasePool pool;
    Reader in{data, data + size};
    VDataSearch* tree = decode(in, 0);
    std::string text = tree->description()->cString();
    // The first form was copied into text, so this compares two separate renderings of the same
    // tree.
    if (text != tree->description()->cString()) std::abort();

    if (setMatches(tree, true, false) != setMatches(tree, false, false)) std::abort();
    VDataSearch* negation = new VDataSearch(VDataSearch::opNot);
    // The tree now hangs under negation but is still used by itself below, so only the root is
    // deleted, at the very end.
    negation->addChild(tree);
    if (setMatches(negation, true, false) != setMatches(tree, false, true)) std::abort();

    // Record rows are numbered by the unfiltered scan, so only compare the filtered scan of a
    // tree whose rows all exist; the negation check runs over every row.
    std::vector<int> all = baseMatches(tree, false, false);
    std::vector<int> none = baseMatches(tree, false, true);
    // Each record falls into exactly one of the two lists, so a sum other than 6 means a scan lost
    // or repeated one, or a match changed between scans.
    if (all.size() + none.size() != 6) std::abort();
    if (baseMatches(tree, true, false).size() != all.size()) std::abort();
    if (baseMatches(negation, false, false) != none) std::abort();
    delete negation;
    return 0;
}
