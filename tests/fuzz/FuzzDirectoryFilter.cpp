// Fuzzes the directory filter-text reader: it never reads past the text's end, every node it
// builds points into the text (or holds its own decoded value), and a tree whose log form holds no escape reads back from that
// form to the same tree (the form is the reader's own syntax then). The attribute names of a
// tree are collected without a repeat.

// system
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// foundation
#include "foundation/ZTArray.h"
#include "foundation/ZTData.h"
#include "foundation/ZTString.h"

// directory
#include "directory/VDirectorySearch.h"

// tests
#include "tests/fuzz/FuzzCheck.h"

namespace {

std::string dump(const VDirectorySearch* node)
{
    ZBMutableData out;
    node->dumpAsText(out);
    return std::string(out.bytes() != nullptr ? out.bytes() : "", out.length());
}

// Every name and value lies inside [begin, end); values that start with a blank would lose it
// in a re-read (the reader skips blanks after "="), so they rule the round trip out.
void walk(const VDirectorySearch* node, const char* begin, const char* end, bool& roundTrips, int depth)
{
    // Checked per node: an empty "(&)" at the deepest level has no operands one level down.
    for (; node != nullptr; node = node->getNext()) {
        check(depth <= VDirectorySearch::maxDepth);
        VDirectorySearch::opCode code = node->getOperation();
        if (code == VDirectorySearch::searchAnd || code == VDirectorySearch::searchOr ||
            code == VDirectorySearch::searchNot) {
            check(node->getPName() == nullptr);
            if (code == VDirectorySearch::searchNot)
                check(node->getChildren() != nullptr && node->getChildren()->getNext() == nullptr);
            walk(node->getChildren(), begin, end, roundTrips, depth + 1);
            continue;
        }
        check(code >= VDirectorySearch::searchPresent && code <= VDirectorySearch::lastCode);
        check(node->getPName() >= begin && node->getPName() + node->getLName() <= end);
        if (code != VDirectorySearch::searchPresent) {
            // A value is in the text, or the node's own copy of an escaped one.
            bool inText = node->getPData() >= begin && node->getPData() + node->getLData() <= end;
            check(inText || std::memchr(begin, '\\', size_t(end - begin)) != nullptr);
            if (node->getLData() > 0 && (node->getPData()[0] == ' ' || node->getPData()[0] == '\t'))
                roundTrips = false;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ZBAutoreleasePool pool;
    // An exact-size copy: the reader must stop at its NUL.
    std::vector<char> text(data, data + size);
    text.push_back(0);
    const char* end = text.data() + std::strlen(text.data());
    const char* cursor = text.data();
    VDirectorySearchPtr tree(VDirectorySearch::readFromString(cursor));
    check(cursor >= text.data() && cursor <= end);
    if (!tree) return 0;

    bool roundTrips = true;
    walk(tree.get(), text.data(), end, roundTrips, 1);
    std::string form = dump(tree.get());
    ZBArray names;
    tree->addSearchAttributeNames(names);
    for (int i = 0; i < names.count(); i++)
        for (int j = 0; j < i; j++) check(!names.stringAtIndex(i)->isEqualToStringNoCase(names.stringAtIndex(j)));

    if (roundTrips && form.find('\\') == std::string::npos) {
        const char* again = form.c_str();
        VDirectorySearchPtr reread(VDirectorySearch::readFromString(again));
        check(bool(reread));
        check(*again == 0);
        check(dump(reread.get()) == form);
    }
    return 0;
}
