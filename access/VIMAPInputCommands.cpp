// The authenticated-state mailbox commands: CREATE, DELETE, RENAME, LIST, LSUB, SUBSCRIBE,
// UNSUBSCRIBE, STATUS, APPEND and NAMESPACE, over the installed mail store.

// system
#include <algorithm>
#include <cstring>
#include <set>
#include <strings.h>
#include <vector>

// foundation
#include "foundation/ZTTime.h"

// mailformats
#include "mailformats/UTF8Converter.h"

// accounts
#include "accounts/VAccountMailboxes.h"

// queue
#include "queue/VTempFile.h"

// this folder
#include "access/VIMAPInput.h"

constinit const ZTConstantString NoMailStoreError{"mailboxes are not available"};

bool VIMAPMailStore::matches(const char* pattern, const char* name, char delimiter)
{
    // A table over pattern and name positions: hostile patterns with many wildcards cost
    // length times length, never an exponential back-track.
    size_t np = std::strlen(pattern), nn = std::strlen(name);
    std::vector<char> row(nn + 1, 0), next(nn + 1, 0);
    row[0] = 1;
    for (size_t i = 0; i < np; i++) {
        char p = pattern[i];
        std::fill(next.begin(), next.end(), 0);
        if (p == '*' || p == '%') {
            // One sweep: a wildcard carries each live position on ("%" up to a delimiter).
            bool live = false;
            for (size_t j = 0; j <= nn; j++) {
                live = live || row[j];
                next[j] = live;
                if (p == '%' && j < nn && name[j] == delimiter) live = false;
            }
        } else {
            for (size_t j = 0; j < nn; j++) next[j + 1] = row[j] && name[j] == p;
        }
        row.swap(next);
    }
    return row[nn] != 0;
}

namespace {

// The store, or null after answering that there is none.
VIMAPMailStore* storeOrNo(VIMAPInput& session, const char* tag)
{
    VIMAPMailStore* store = VIMAPMailStore::installed();
    if (store == nullptr) session.reportFailure(tag, &NoMailStoreError);
    return store;
}

// Each "&" of a new name must open modified UTF-7 that decodes, up to its "-": a client that
// lists a name it cannot decode can neither show it nor send it back. Raw 8-bit names stay
// allowed, as before.
bool decodableName(const std::string& name)
{
    for (size_t at = name.find('&'); at != std::string::npos; at = name.find('&', at)) {
        const size_t end = name.find('-', at + 1);
        if (end == std::string::npos) return false;
        const std::string section = name.substr(at, end + 1 - at);
        ZBMutableData decoded;
        // An undecodable section comes back as it stands.
        UTF8Converter::mailboxNameToUTF8(section.c_str(), decoded);
        if (decoded.length() == section.size() && std::memcmp(decoded.bytes(), section.data(), section.size()) == 0)
            return false;
        at = end + 1;
    }
    return true;
}

}  // namespace

void VIMAPInput::runOnMailboxName(const char* tag, ZTError (VIMAPMailStore::*step)(VLoginAccount&, const char*))
{
    std::string name;
    // Text after the name is no part of it: "DELETE Work*" must not remove "Work".
    if (!readAString(name) || scanSpaces() != 0) return sendResponse(tBAD, tag, tSyntaxError);
    if (!checkLogin(tag)) return;
    VIMAPMailStore* store = storeOrNo(*this, tag);
    if (store == nullptr) return;
    if (step == &VIMAPMailStore::create && !decodableName(name))
        return reportOutcome(tag, &VAccount::BadMailboxNameError);
    ZTError error = (store->*step)(*account, name.c_str());
    if (step == &VIMAPMailStore::create) return reportNewNameOutcome(tag, error);
    reportOutcome(tag, error);
}

void VIMAPInput::reportNewNameOutcome(const char* tag, ZTError error)
{
    VIMAPMailStore* store = VIMAPMailStore::installed();
    // Clients that copy mailboxes tell "exists" from a failure by this code (RFC 5530).
    if (error != nullptr && store != nullptr && error == store->alreadyExists())
        return sendResponse(tNO, tag, (std::string("[ALREADYEXISTS] ") + error->cString()).c_str());
    reportOutcome(tag, error);
}

void VIMAPInput::doCreate(const char* tag)
{
    status = "creating mailbox";
    runOnMailboxName(tag, &VIMAPMailStore::create);
}

void VIMAPInput::doDelete(const char* tag)
{
    status = "deleting mailbox";
    runOnMailboxName(tag, &VIMAPMailStore::remove);
}

void VIMAPInput::doRename(const char* tag)
{
    status = "renaming mailbox";
    std::string from, to;
    if (!readAString(from) || !readAString(to) || scanSpaces() != 0) return sendResponse(tBAD, tag, tSyntaxError);
    if (!checkLogin(tag)) return;
    VIMAPMailStore* store = storeOrNo(*this, tag);
    if (store == nullptr) return;
    if (!decodableName(to)) return reportOutcome(tag, &VAccount::BadMailboxNameError);
    ZTError error = store->rename(*account, from.c_str(), to.c_str());
    reportNewNameOutcome(tag, error);
}

void VIMAPInput::reportFoundMailboxes(const char* command, const char* prefix,
                                      const std::vector<VIMAPMailStore::Entry>& found, char delimiter)
{
    for (const VIMAPMailStore::Entry& entry : found) {
        sendBuffered("* ");
        sendBuffered(command);
        sendBuffered(" (");
        sendBuffered(entry.kind == VIMAPMailStore::Entry::marked     ? "\\Marked"
                     : entry.kind == VIMAPMailStore::Entry::unmarked ? "\\UnMarked"
                                                                     : "\\Noselect");
        sendBuffered(") ");
        if (delimiter == 0) {
            sendBuffered("NIL ");
        } else {
            char text[5] = {'"', delimiter, '"', ' ', 0};
            sendBuffered(text);
        }
        std::string name = prefix != nullptr ? std::string(prefix) + entry.name : entry.name;
        ZBMutableData text;
        if (prefix != nullptr)
            addQuotedOrLiteral(&text, name.c_str());
        else
            addAString(&text, name.c_str(), 0);
        sendBuffered(text.bytes(), (unsigned int)text.length());
        sendBuffered("\r\n");
    }
}

ZTError VIMAPInput::listMailboxes(const char* pattern, const char* reference)
{
    std::string ref = reference;
    if (*pattern == 0) {
        size_t slash = ref.find('/');
        std::string root = slash != std::string::npos ? ref.substr(0, slash)
                           : (!ref.empty() && ref[0] == '~') ? ref
                                                             : std::string();
        // The hierarchy's root is no mailbox.
        sendBuffered("* LIST (\\Noselect) \"/\" ");
        sendQuotedOrLiteral(root.c_str());
        sendBuffered("\r\n");
        return nullptr;
    }
    if (ref.size() + 1 + std::strlen(pattern) >= 256) return nullptr;
    std::string joined = ref;
    if (!ref.empty() && ref.back() != '/' && ref.back() != '~') joined += '/';
    joined += pattern;
    if (strcasecmp(joined.c_str(), "~/") == 0) {
        sendBuffered("* LIST (\\Noselect) \"/\" ~/\r\n");
        return nullptr;
    }
    if (joined[0] == '~') {
        size_t slash = joined.find('/');
        std::string owner = joined.substr(0, slash);
        if (owner.find_first_of("*%") != std::string::npos) return nullptr;
        if (slash == std::string::npos) {
            sendBuffered("* LIST () \"/\" ");
            sendQuotedOrLiteral(joined.c_str());
            sendBuffered("\r\n");
            return nullptr;
        }
    }
    VIMAPMailStore* store = VIMAPMailStore::installed();
    if (store == nullptr) return &NoMailStoreError;
    std::vector<VIMAPMailStore::Entry> found;
    ZT_TRY(store->list(*account, joined.c_str(), found));
    reportFoundMailboxes("LIST", nullptr, found, '/');
    return nullptr;
}

void VIMAPInput::doList(const char* tag)
{
    status = "listing mailboxes";
    if (!checkLogin(tag)) return;
    std::string reference, pattern;
    // An empty reference or pattern is written "", which the string readers accept.
    if (!readAString(reference) || !readListString(pattern) || scanSpaces() != 0)
        return sendResponse(tBAD, tag, tSyntaxError);
    ZTError error = listMailboxes(pattern.c_str(), reference.c_str());
    reportOutcome(tag, error);
}

void VIMAPInput::doLsub(const char* tag)
{
    status = "Listing subscriptions";
    if (!checkLogin(tag)) return;
    std::string reference, pattern;
    if (!readAString(reference) || !readListString(pattern) || scanSpaces() != 0)
        return sendResponse(tBAD, tag, tSyntaxError);
    if (!reference.empty()) {
        if (reference.back() == '/') reference.pop_back();
        pattern = reference + "/" + pattern;
    }
    // Subscriptions keep INBOX in upper case; the client may write it in any.
    VAccountMailboxes::cannonizeInboxName(pattern.data());
    VIMAPMailStore* store = storeOrNo(*this, tag);
    if (store == nullptr) return;
    std::vector<VIMAPMailStore::Entry> entries;
    if (ZTError error = store->subscribed(*account, entries); error != nullptr)
        return reportFailure(tag, error);
    std::vector<VIMAPMailStore::Entry> found;
    std::set<std::string> listed;
    auto add = [&](const std::string& name, VIMAPMailStore::Entry::Kind kind) {
        if (listed.insert(name).second) found.push_back({name, kind});
    };
    std::set<std::string> subscribed;
    for (const VIMAPMailStore::Entry& entry : entries) subscribed.insert(entry.name);
    for (const VIMAPMailStore::Entry& entry : entries) {
        const std::string& name = entry.name;
        if (VIMAPMailStore::matches(pattern.c_str(), name.c_str(), '/')) {
            add(name, entry.kind);
            continue;
        }
        // A "%" that stops above a subscribed name lists the parent it stops at, \Noselect
        // unless that parent is subscribed itself.
        for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
            std::string parent = name.substr(0, slash);
            if (!subscribed.count(parent) && VIMAPMailStore::matches(pattern.c_str(), parent.c_str(), '/'))
                add(parent, VIMAPMailStore::Entry::folder);
        }
    }
    reportFoundMailboxes("LSUB", nullptr, found, '/');
    sendResponse(tOK, tag, tCompleted);
}

void VIMAPInput::doSubscribe(const char* tag, bool subscribe)
{
    if (!checkLogin(tag)) return;
    std::string name;
    if (!readAString(name) || scanSpaces() != 0) return sendResponse(tBAD, tag, tSyntaxError);
    VIMAPMailStore* store = storeOrNo(*this, tag);
    if (store == nullptr) return;
    std::vector<std::string> names;
    ZTError error = store->getSubscription(*account, names);
    if (error == nullptr) {
        auto at = std::find(names.begin(), names.end(), name);
        bool change = subscribe ? at == names.end() : at != names.end();
        if (change) {
            if (subscribe)
                names.push_back(name);
            else
                names.erase(at);
            error = store->updateSubscription(*account, names);
        }
    }
    if (error != nullptr) return reportFailure(tag, error);
    sendResponse(tOK, tag, subscribe ? "subscribed" : "unsubscribed");
}

void VIMAPInput::doStatus(const char* tag)
{
    status = "checking Mailbox Status";
    if (!checkLogin(tag)) return;
    std::string name;
    if (!readAString(name)) return sendResponse(tBAD, tag, tSyntaxError);
    statusMailboxes++;
    VIMAPMailStore* store = storeOrNo(*this, tag);
    if (store == nullptr) return;
    VIMAPStatusCounts counts;
    if (ZTError error = store->status(*account, name.c_str(), counts); error != nullptr)
        return reportFailure(tag, error);
    // The reply grows with the name: nothing is cut.
    std::string items;
    items.reserve(96);
    Cursor c{inputLine.text(), inputLine.length(), inputLine.position()};
    if (!VIMAPSyntax::composeStatusResponse(c, counts, items)) return sendResponse(tBAD, tag, tSyntaxError);
    inputLine.setPosition(c.pos);
    if (scanSpaces() != 0) return sendResponse(tBAD, tag, tSyntaxError);
    sendBuffered("* STATUS ");
    sendQuotedOrLiteral(name.c_str());
    sendBuffered(items.data(), unsigned(items.size()));
    sendBuffered("\r\n");
    sendResponse(tOK, tag, tCompleted);
}

void VIMAPInput::doAppend(const char* tag)
{
    status = "Appending a message";
    if (!checkLogin(tag)) return;
    std::string name;
    if (!readAString(name)) return sendResponse(tBAD, tag, tSyntaxError);
    uint32_t flags = 0;
    if (scanSpaces() == '(') {
        Cursor c{inputLine.text(), inputLine.length(), inputLine.position()};
        if (!VIMAPSyntax::readFlagSet(c, flags)) return sendResponse(tBAD, tag, tSyntaxError);
        inputLine.setPosition(c.pos);
    }
    unsigned int date = ZTGMTTime();
    if (scanSpaces() == '"') {
        if (!readIMAPDate(true, date)) return sendResponse(tBAD, tag, tSyntaxError);
    }
    unsigned int length = 0;
    ZTError stored = nullptr;
    // Line ends are stored as LF, so at least half the announced bytes are kept: a quota that
    // cannot take that many refuses the message before the client sends it.
    std::unique_ptr<VIMAPMailStore::AppendHold> held;
    VTempFileHolder file = readLongLiteral(&length, stored, [&](unsigned long long n) -> ZTError {
        VIMAPMailStore* store = VIMAPMailStore::installed();
        return store != nullptr ? store->admitAppend(*account, name.c_str(), (n + 1) / 2, held) : nullptr;
    });
    if (file == nullptr) {
        if (stored != nullptr) reportFailure(tag, stored);
        else if (!writeFailed) sendResponse(tBAD, tag, tSyntaxError);
        return;
    }
    // Words after the message are no part of this command: nothing is stored for it.
    if (scanSpaces() != 0) return sendResponse(tBAD, tag, tSyntaxError);
    // A stop that comes before the message is stored leaves it to the client's next try; one
    // that comes later waits for the answer.
    AbortHold hold(*this);
    if (!hold.held()) return;
    VIMAPMailStore* store = storeOrNo(*this, tag);
    if (store != nullptr) {
        flags |= IMAPFlagBit(IMAPFlagRecent);
        unsigned int validity = 0, uid = 0;
        ZTError error = store->append(*account, name.c_str(), *file, flags, date, validity, uid);
        if (error != nullptr) {
            reportMailboxFailure(tag, error);
        } else {
            appendedMessages++;
            // A client appending to its own selected mailbox sees the new EXISTS first.
            reportMailboxUpdates(true);
            std::string text = "[APPENDUID " + std::to_string(validity) + " " + std::to_string(uid) +
                               "] appended";
            sendResponse(tOK, tag, text.c_str());
        }
    }
}

void VIMAPInput::doNamespace(const char* tag)
{
    if (!checkLogin(tag)) return;
    sendResponse("NAMESPACE ((\"\" \"/\")) ((\"~\" \"/\")) ((\"~public/\" \"/\"))", nullptr, nullptr);
    sendResponse(tOK, tag, tCompleted);
}
