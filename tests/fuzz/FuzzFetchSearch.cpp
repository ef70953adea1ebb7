// Fuzzes the FETCH attribute-list and SEARCH key parsers on one command line (a literal may
// follow "{n}" CR LF). A parsed section, written back as the response echoes it, parses to the
// same section; the first node of every search chain tells whether any of its keys reads the
// message; the tree is then evaluated against a message made of the input, and where kept
// header facts may answer it, they answer as the message does; then it is freed.

// system
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

// foundation
#include "foundation/ZBAutoreleasePool.h"
#include "foundation/ZTReadableSource.h"

// mailformats
#include "mailformats/MessageTextReader.h"

// access
#include "access/VIMAPCommandReader.h"
#include "access/VIMAPFetchList.h"
#include "access/VIMAPFetchWriter.h"
#include "access/VIMAPMessageFacts.h"
#include "access/VIMAPSearch.h"

// tests
#include "tests/fuzz/FuzzCheck.h"

namespace {

bool sameSection(const fetchSection& a, const fetchSection& b)
{
    return a.text == b.text && a.parts == b.parts && a.textKind == b.textKind && a.partial == b.partial &&
           a.start == b.start && a.length == b.length && a.names == b.names;
}

void checkChain(const imapSearchList* list)
{
    bool any = false;
    for (const imapSearchList* n = list; n != nullptr; n = n->next) {
        any = any || n->needsMessage;
        if (n->first != nullptr) checkChain(n->first);
        if (n->second != nullptr) checkChain(n->second);
    }
    check(list == nullptr || list->listNeedsMessage == any);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 20000) return 0;
    ZBAutoreleasePool pool;
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::vector<unsigned int> uids = {3, 5, 9};

    VIMAPTextReader fetchReader(input, uids);
    if (fetchList* list = parseFetchList(fetchReader)) {
        for (const fetchItem& item : list->items) {
            if (item.kind != fetchBodySection) continue;
            std::string echo = "BODY" + item.section.text;
            if (item.section.partial)
                echo += "<" + std::to_string(item.section.start) + "." + std::to_string(item.section.length) + ">";
            VIMAPTextReader again(echo);
            fetchList* back = parseFetchList(again);
            check(back != nullptr && back->items.size() == 1 && again.atEnd());
            check(sameSection(back->items[0].section, item.section));
            disposeFetchList(back);
        }
        // The response over a message made of the input itself.
        ZTReadableMemory message(input.data(), unsigned(input.size()), "\n");
        ZBMutableData out;
        VIMAPFetchWriter writer(out, &message, [&] { return unsigned(input.size()); });
        messageView entry;
        (void)writer.fetchData(*list, 0, entry, true, true);
        check(out.length() >= 14);
        disposeFetchList(list);
    }

    VIMAPTextReader searchReader(input, uids);
    if (imapSearchList* list = parseSearchList(searchReader)) {
        checkChain(list);
        ZTReadableMemory message(input.data(), unsigned(input.size()), "\n");
        messageView entry;
        std::unique_ptr<VIMAPMessageFacts> facts;
        ZBMutableData header;
        if (SearchListAnsweredByFacts(list) &&
            ReadMessageHeaders(header, &message, 0, unfoldedHeaders, "\n") == nullptr)
            facts.reset(VIMAPMessageFacts::make(header, 1, unsigned(input.size())));
        for (int index = 0; index < 3; index++) {
            VIMAPSearchMessage m{&message, [&] { return unsigned(input.size()); }, index, &entry, nullptr};
            bool withSource = SearchList(list, m);
            if (facts != nullptr && facts->hasHeader()) {
                VIMAPSearchMessage known{nullptr, [&] { return facts->crlfSize(); }, index, &entry, nullptr,
                                         nullptr, 0, facts.get()};
                check(SearchList(list, known) == withSource);
            }
            m.source = nullptr;
            (void)SearchList(list, m);
        }
        disposeIMAPSearchList(list);
    }
    return 0;
}
