// Fuzzes the MIME structure parser (tree, search, part sources) and the header-word decoder.
// The first input byte picks the line end and the search mode; the rest is the message.

// system
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

// foundation
#include "foundation/ZTData.h"
#include "foundation/ZTObject.h"
#include "foundation/ZTReadableSource.h"

// mailformats
#include "mailformats/MIMEHeaderDecoding.h"
#include "mailformats/ReadableMIMEPortion.h"
#include "mailformats/UTF8Converter.h"
#include "mailformats/VMIME.h"

// tests
#include "tests/fuzz/FuzzCheck.h"

namespace {

// Siblings are taken by the loop and children by recursion, so depth counts nesting only; the root
// list is at depth 0.
void walk(const MIMEBodyElem* node, ZTReadableSource& source, int depth)
{
    check(depth <= MIMEMaxOpenContainers + 2);
    for (; node != nullptr; node = node->next) {
        check(node->partStart <= node->bodyStart);
        check(node->bodyStart <= node->partEnd);
        check(node->partEnd <= source.size());
        check(node->type != nullptr);
        // nLines counts the header lines too, so it can equal nHeaderLines but not fall below it.
        check(node->nHeaderLines >= 0 && node->nLines >= node->nHeaderLines);
        ReadableMIMEPortion portion(&source, const_cast<MIMEBodyElem*>(node));
        ZBMutableData data;
        // Asking for 64 bytes must succeed even when the part is shorter; the read then gives
        // fewer bytes.
        check(portion.read(0, data, 0, 64) == nullptr);
        check(data.length() <= portion.size());
        if (node->subParts != nullptr)
            walk(node->subParts, source, depth + 1);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The comma expression runs init once per process, on the first input, before any parsing.
    static bool ready = (UTF8Converter::init(), true);
    (void)ready;
    // Without a first byte there are no choices to read, and size - 1 would wrap around.
    if (size == 0)
        return 0;
    ZBAutoreleasePool pool;
    const char* eol = (data[0] & 1) ? "\r\n" : "\n";
    const char* text = reinterpret_cast<const char*>(data + 1);
    const unsigned length = unsigned(size - 1);
    ZTReadableMemory source(text, length, eol);

    MIMEBodyElem* tree = ParseMIMEMessage(&source, nullptr);
    // MIMESearchFound is a marker, not a node, so it must not reach walk or delete.
    check(tree != nullptr && tree != MIMESearchFound);
    walk(tree, source, 0);
    if (tree->subParts != nullptr)
        (void)tree->findSubPartByContentID("<a@b>", 5);
    delete tree;

    // A first byte of 0x0B gives CRLF, the non-ASCII word, false and "utf-8".
    MIMESearch search((data[0] & 2) ? "caf\xC3\xA9" : "abc", (data[0] & 4) != 0,
                      (data[0] & 8) ? "utf-8" : nullptr);
    MIMEBodyElem* result = ParseMIMEMessage(&source, &search);
    // A search gives no tree, so there is nothing to delete here.
    check(result == nullptr || result == MIMESearchFound);

    // The whole input as a header value, decoded both ways.
    std::vector<char> out(length + 1);
    const char* charset = nullptr;
    unsigned n = DecodeMIMEHeaderField(text, length, out.data(), charset);
    check(n <= length);
    ZBMutableData value(text, length);
    // The first decoding may have changed charset, so it is set again.
    charset = KnownCharsets[24];
    DecodeMIMEHeaderFieldWithUTF8(value, charset, "ISO-8859-1");
    return 0;
}
