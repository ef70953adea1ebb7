// The session side of FETCH and SEARCH: the command-line reader over the session's line and
// literals, and the per-message steps that open the stored message.

// system
#include <memory>

// foundation
#include "foundation/ZBAutoreleasePool.h"

// accounts
#include "accounts/VMailbox.h"

// this folder
#include "access/VIMAPCommandReader.h"
#include "access/VIMAPFetchList.h"
#include "access/VIMAPFetchWriter.h"
#include "access/VIMAPInput.h"
#include "access/VIMAPSearch.h"
#include "access/VIMAPSyntax.h"

class VIMAPInput::SessionReader : public VIMAPCommandReader {
public:
    explicit SessionReader(VIMAPInput& session) : s(session) {}

    char peek() const override
    {
        return s.parsePosition < s.lineLength ? s.lineBuffer[s.parsePosition] : '\0';
    }
    char scanSpaces() override
    {
        s.scanSpaces();
        return peek();
    }
    bool checkSymbol(char c) override { return c != '\0' && s.checkSymbol(c); }
    bool checkKey(const char* word) override
    {
        s.scanSpaces();
        unsigned int n = VIMAPReaderText::matchKey(s.lineBuffer, s.lineLength, s.parsePosition, word, true);
        if (n == 0) return false;
        s.parsePosition += n;
        s.scanSpaces();
        return true;
    }
    bool checkKeyNoSpace(const char* word) override
    {
        unsigned int n = VIMAPReaderText::matchKey(s.lineBuffer, s.lineLength, s.parsePosition, word, false);
        s.parsePosition += n;
        return n != 0;
    }
    bool readNumber(unsigned int& value) override
    {
        s.scanSpaces();
        unsigned int n = VIMAPReaderText::scanNumber(s.lineBuffer, s.lineLength, s.parsePosition, value);
        s.parsePosition += n;
        return n != 0;
    }
    bool readAString(std::string& out) override
    {
        // A literal reads on into the next line.
        if (s.scanSpaces() == '{') lines++;
        return s.readAString(out);
    }
    unsigned int readIMAPDate() override
    {
        if (s.scanSpaces() == '{') lines++;
        return s.readIMAPDate(false);
    }
    bool readMessageSet(bool uid, std::vector<unsigned int>& selected) override
    {
        if (uids.empty() && s.view != nullptr) {
            uids.reserve(s.view->entries.size());
            for (const messageView& entry : s.view->entries)
                uids.push_back(unsigned(entry.uid.numericValue()));
        }
        s.scanSpaces();
        VACAPIMAPInput::Cursor c{s.lineBuffer, s.lineLength, s.parsePosition};
        bool ok = VIMAPSyntax::readMessageSet(c, uid, uids, selected);
        s.parsePosition = c.pos;
        return ok;
    }
    unsigned int position() const override { return s.parsePosition; }
    unsigned int lineNumber() const override { return lines; }
    std::string textSince(unsigned int from) const override
    {
        if (from > s.parsePosition) return std::string();
        return std::string(s.lineBuffer + from, s.parsePosition - from);
    }

private:
    VIMAPInput& s;
    unsigned int lines = 0;
    std::vector<unsigned int> uids;
};

fetchList* VIMAPInput::parseFetchList()
{
    SessionReader reader(*this);
    return ::parseFetchList(reader);
}

bool VIMAPInput::fetchData(fetchList* list, int index, messageView* entry, bool uidCommand)
{
    ZBAutoreleasePool pool;
    ZBMutableData response;
    bool setSeen = false, parsed = false;
    {
        // The message (and the mailbox's shared lock) is held only while the response is
        // composed, never while the socket may block.
        std::unique_ptr<ReadableMailboxMessage> message;
        if (list->needsMessage && selectedMailbox != nullptr && entry->state == 0)
            message = std::make_unique<ReadableMailboxMessage>(selectedMailbox, entry->uid);
        ReadableMailboxMessage* source = message.get();
        VIMAPFetchWriter writer(response, source, [source] { return source->getCRLFSize(); });
        setSeen = writer.fetchData(*list, index, *entry, uidCommand, readWrite);
        parsed = writer.parsedMessage();
    }
    if (parsed) parsedMessages++;
    fetchedMessages++;
    sendBuffered(response.bytes(), response.length());
    return setSeen;
}

imapSearchList* VIMAPInput::parseSearchList()
{
    SessionReader reader(*this);
    return ::parseSearchList(reader);
}

bool VIMAPInput::checkSearchList(imapSearchList* list, int index, messageView* entry, const char* charset)
{
    std::unique_ptr<ReadableMailboxMessage> message;
    if (list != nullptr && list->listNeedsMessage && selectedMailbox != nullptr && entry->state == 0)
        message = std::make_unique<ReadableMailboxMessage>(selectedMailbox, entry->uid);
    ReadableMailboxMessage* source = message.get();
    VIMAPSearchMessage m{source, [source] { return source->getCRLFSize(); }, index, entry, charset};
    return SearchList(list, m);
}
