// SEARCH and STORE on the logged-in account's data sets, and the resolution of dataset names.

// system
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

// foundation
#include "foundation/ZBOpened.h"
#include "foundation/ZBRef.h"
#include "foundation/ZBSharedHold.h"
#include "foundation/ZTArray.h"
#include "foundation/ZTData.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTString.h"
#include "foundation/ZTStringConv.h"

// directory
#include "directory/VDataSet.h"

// accounts
#include "accounts/VAccount.h"
#include "accounts/VAccountLocal.h"

// this folder
#include "access/VACAPInput.h"
#include "access/VDataSetName.h"

namespace {

// A data set's update section for one scope; end() stores the changes and says how that went.
class SetUpdate {
public:
    explicit SetUpdate(VDataSet& set) : set(set) { set.beginUpdate(); }
    ~SetUpdate()
    {
        if (open) (void)set.endUpdate();
    }
    SetUpdate(const SetUpdate&) = delete;
    SetUpdate& operator=(const SetUpdate&) = delete;
    [[nodiscard]] ZTError end()
    {
        open = false;
        return set.endUpdate();
    }

private:
    VDataSet& set;
    bool open = true;
};

// One entry a scan found: its name and its returned attributes as they are written, each
// distinct one once (a RETURN list may name one attribute many times).
struct FoundEntry {
    std::string name;
    std::vector<std::unique_ptr<ZBMutableData>> values;
};

// The distinct attributes of a RETURN list, and per listed one the index of its value.
struct ReturnedOrder {
    std::vector<std::string> distinct;
    std::vector<size_t> order;
    explicit ReturnedOrder(const std::vector<std::string>& returns)
    {
        // A map, not a walk of the distinct ones: a long list of distinct names would cost the
        // square of its length.
        std::unordered_map<std::string, size_t> index;
        for (const std::string& attribute : returns) {
            auto [at, added] = index.try_emplace(attribute, distinct.size());
            if (added) distinct.push_back(attribute);
            order.push_back(at->second);
        }
    }
};

void appendReturned(ZBMutableData& out, VDataSetScanner& scanner, const std::string& attribute)
{
    out.appendSymbol(' ');
    if (attribute.empty() || attribute.back() != '*') {
        // "#" names are the set's own (where a sub-set lives, access lists), never the entry's.
        if (!attribute.empty() && attribute[0] == '#') {
            out.appendCString("NIL");
            return;
        }
        ZBRef<ZTObject> value = ZBRef<ZTObject>::adopt(scanner.getAttribute(attribute.c_str()));
        VACAPSyntax::appendValue(out, value.get());
        return;
    }
    std::string prefix = attribute.substr(0, attribute.size() - 1);
    ZBRef<ZTDictionary> matching = ZBRef<ZTDictionary>::adopt(scanner.getAttributesByPattern(prefix.c_str()));
    out.appendSymbol('(');
    for (unsigned int i = 0; matching && i < matching->count(); i++) {
        if (i > 0) out.appendSymbol(' ');
        out.appendSymbol('(');
        VACAPSyntax::appendString(out, matching->keyAtIndex(i), std::strlen(matching->keyAtIndex(i)));
        out.appendSymbol(' ');
        VACAPSyntax::appendValue(out, matching->objectAtIndex(i));
        out.appendSymbol(')');
    }
    out.appendSymbol(')');
}

// Read under the set's shared access: not inside its update section.
bool hasEntry(VDataSet& set, const std::string& name)
{
    ZTError error = nullptr;
    ZBRef<ZTDictionary> found = ZBRef<ZTDictionary>::adopt(set.getEntryAttributes(name.c_str(), nullptr, error));
    return found.get() != nullptr;
}

bool isPlainComponent(const std::string& name) { return !name.empty() && name != "." && name != ".."; }

// What the data set would refuse of a store into an entry it makes now: a name it cannot take,
// or a time the new entry is already later than.
ZTError refusedAsNewEntry(const std::string& entry, const std::optional<std::string>& unchangedSince)
{
    if (VDataSet::isBadEntryName(entry.c_str())) return &VDataSet::BadEntryNameError;
    if (!unchangedSince) return nullptr;
    char now[VDataSet::timeStampSize];
    VDataSet::generateTimeStamp(now, sizeof now);
    return std::strcmp(now, unchangedSince->c_str()) > 0 ? &VDataSet::EntryHasBeenModifiedError : nullptr;
}

}  // namespace

VDataSet* VACAPInput::openDataSet(VDataSetName& name, ZTError& error, bool create)
{
    error = nullptr;
    if (name.kind != VDataSetName::locationMine || account == nullptr) {
        error = &UnsupportedLocationError;
        return nullptr;
    }
    VAccount* owner = dynamic_cast<VAccount*>(account);
    VAccountLocal* local = owner != nullptr ? owner->localAccount() : nullptr;
    if (local == nullptr) {
        error = &VDataSet::DataSetNotFoundError;
        return nullptr;
    }
    ZBOpened<VDataSet> set(local->openRootDataSet(error, create));
    for (size_t i = 0; set && i < name.path.size(); i++) {
        // Other users of the data (the WebUser "Prefs" store) name their sets with capitals,
        // and SEARCH lists them so: a set of the name as written is that set, and the name
        // takes its form, so that the full names written of its entries lead back to it.
        const std::string* typed = i < name.typedPath.size() ? &name.typedPath[i] : nullptr;
        if (typed != nullptr && *typed != name.path[i]) {
            ZTError missing = nullptr;
            VDataSet* exact = set->openSubSet(typed->c_str(), missing, false);
            if (exact != nullptr) {
                set = ZBOpened<VDataSet>(exact);
                name.path[i] = *typed;
                continue;
            }
        }
        set = ZBOpened<VDataSet>(set->openSubSet(name.path[i].c_str(), error, create));
    }
    return set.release();
}

bool VACAPInput::processSearch(const char* tag)
{
    status = "searching";
    VACAPSyntax::SearchRequest request;
    VACAPCommandReader reader = commandReader();
    if (ZTError error = VACAPSyntax::readSearch(reader, request)) {
        answer(tag, error, true);
        return true;
    }
    ZBRef<ZTArray> returns = ZBRef<ZTArray>::adopt(new ZTArray(int(request.returns.size()), ZTObject::plainObject));
    for (const std::string& attribute : request.returns)
        returns->addObjectNoRetain(new ZTString(attribute.c_str(), ZTObject::plainObject));
    log(2, "search for %s", returns->description()->cString());
    // Taken before the scan: a store that lands while the entries are read gets a later
    // stamp, so a client that goes on from this MODTIME cannot miss it.
    char stamp[VDataSet::timeStampSize];
    VDataSet::generateTimeStamp(stamp, sizeof stamp);
    ZTError error = nullptr;
    ZBOpened<VDataSet> set(openDataSet(*request.dataSet, error, false));
    if (set) {
        VDataSetName name = *request.dataSet;
        error = doSearch(tag, *set, name, request, request.depth, 0);
    }
    set = nullptr;
    if (error != nullptr && (!request.makesContext || replyFor(error, true) != Reply::completed)) {
        answer(tag, error, true);
        return true;
    }
    if (error == nullptr) {
        sendBuffered(tag);
        sendBuffered(" MODTIME \"");
        sendBuffered(stamp);
        sendBuffered("\"\r\n");
    }
    // The entries stand, but an OK would tell the client its context exists and will notify.
    if (request.makesContext)
        sendResponse(tNO, tag, "contexts are not kept");
    else
        sendResponse(tOK, tag, tCompleted);
    return true;
}

bool VACAPInput::doFreeContext(const char* tag) { return refuseContext(tag, false); }

// UPDATECONTEXT may name several contexts.
bool VACAPInput::doUpdateContext(const char* tag) { return refuseContext(tag, true); }

bool VACAPInput::refuseContext(const char* tag, bool several)
{
    if (!readArguments(tag, 1, true, several)) return true;
    // SEARCH never keeps a context, so no name can be one.
    sendResponse(tNO, tag, "no such context");
    return true;
}

ZTError VACAPInput::doSearch(const char* tag, VDataSet& set, VDataSetName& name,
                             const VACAPSyntax::SearchRequest& request, int depth, int level)
{
    // The entries are read under the set's shared access and written after it is given up,
    // so that a slow client never holds up the account's other users of the set, and a sub-set
    // is opened without holding its parent (the access is not re-entrant once a writer waits).
    std::vector<std::unique_ptr<FoundEntry>> found;
    const ReturnedOrder returned(request.returns);
    {
        ZBSharedHold<VDataSet> reading(set);
        ZTError error = nullptr;
        std::unique_ptr<VDataSetScanner> scanner(set.startScan(request.criteria.get(), error));
        if (!scanner) return error;
        while (!aborted.load()) {
            ZTError next = scanner->findNextEntry();
            if (next == &VDataSetScanner::EndOfSetResultCode) break;
            if (next != nullptr) return next;
            auto entry = std::make_unique<FoundEntry>();
            entry->name = scanner->getEntryName();
            for (const std::string& attribute : returned.distinct) {
                entry->values.push_back(std::make_unique<ZBMutableData>());
                appendReturned(*entry->values.back(), *scanner, attribute);
            }
            found.push_back(std::move(entry));
        }
    }
    bool fullNames = request.depth >= 0;
    for (const std::unique_ptr<FoundEntry>& entry : found) {
        if (writeFailed || aborted.load()) break;
        ZBMutableData line(256);
        line.appendCString(tag);
        line.appendCString(" ENTRY ");
        VACAPSyntax::appendString(line, fullNames ? name.fullEntryName(entry->name.c_str()) : entry->name);
        sendBuffered(line.bytes(), (unsigned int)line.length());
        for (size_t at : returned.order)
            sendBuffered(entry->values[at]->bytes(), (unsigned int)entry->values[at]->length());
        sendBuffered("\r\n");
        // DEPTH 0 is the whole hierarchy below the set.
        if ((depth != 0 && depth < 2) || level + 1 >= maxDepth) continue;
        ZTError error = nullptr;
        ZBOpened<VDataSet> sub(set.openSubSet(entry->name.c_str(), error, false));
        if (!sub) continue;
        name.path.push_back(entry->name);
        // A sub-set that cannot be scanned leaves its entries out.
        (void)doSearch(tag, *sub, name, request, depth == 0 ? 0 : depth - 1, level + 1);
        name.path.pop_back();
    }
    return nullptr;
}

bool VACAPInput::doStore(const char* tag)
{
    status = "storing";
    // One reader for the whole command: its literals share one limit, which also bounds what
    // the lists hold here.
    VACAPCommandReader reader = commandReader();
    // Every list is read and checked before any is stored, so a list refused by a check that
    // needs no stored data leaves none applied (RFC 2244 stores a STORE whole or not at all);
    // a refusal of the store itself (NOCREATE, UNCHANGEDSINCE, a write) comes at its turn.
    std::vector<std::unique_ptr<VACAPSyntax::StoreList>> lists;
    do {
        auto list = std::make_unique<VACAPSyntax::StoreList>();
        ZTError error = VACAPSyntax::parseStoreAttributes(reader, *list);
        if (error == nullptr) error = prepareStore(*list);
        if (error != nullptr) {
            answer(tag, error, false, &list->writtenPath);
            return true;
        }
        lists.push_back(std::move(list));
    } while (!reader.atEnd());
    for (const auto& list : lists) {
        if (ZTError error = storeAttributes(*list)) {
            answer(tag, error, false, &list->writtenPath);
            return true;
        }
    }
    sendResponse(tOK, tag, tCompleted);
    return true;
}

ZTError VACAPInput::prepareStore(VACAPSyntax::StoreList& list)
{
    VDataSetName& name = *list.entryPath;
    if (!name.entry) return &NoEntryNameError;
    // A rename's new name is kept like every entry name, in lower case.
    ZTObject* renamed = list.attributes.objectForKey(&VDataSet::keyEntry);
    if (renamed != nullptr && ZTString::inClass(renamed) && renamed != &NILMetaData &&
        renamed != &DEFAULTMetaData) {
        std::string newName = static_cast<ZTString*>(renamed)->cString();
        for (char& c : newName) c = ZTToLower(c);
        if (!isPlainComponent(newName)) return &VDataSet::BadEntryNameError;
        ZBRef<ZTString> lower = ZBRef<ZTString>::adopt(new ZTString(newName.c_str(), ZTObject::plainObject));
        list.attributes.setObjectForKey(lower.get(), &VDataSet::keyEntry);
    }
    // No set here inherits values: DEFAULT, back to the inherited value, leaves none, as NIL
    // does, where the data set would keep the word as a value the client never wrote.
    for (unsigned int i = 0; i < list.attributes.count(); i++)
        if (list.attributes.objectAtIndex(i) == &DEFAULTMetaData &&
            !ZTEqualStringsNoCase(list.attributes.keyAtIndex(i), VDataSet::keyEntry.cString()))
            list.attributes.setObjectAtIndex(const_cast<ZTConstantString*>(&NILMetaData), i);
    return VDataSet::checkEntryStore(name.entry->c_str(), &list.attributes);
}

ZTError VACAPInput::storeAttributes(VACAPSyntax::StoreList& list)
{
    VDataSetName& name = *list.entryPath;
    // A rename or a deletion needs the entry, so it never creates the sets on its way.
    bool changesName = list.attributes.objectForKey(&VDataSet::keyEntry) != nullptr;
    ZTError error = nullptr;
    ZBOpened<VDataSet> set(openDataSet(name, error, false));
    if (!set && error == &VDataSet::DataSetNotFoundError && list.create && !changesName) {
        // The sets on the way are made only for a store that its new entry takes: a refused
        // STORE leaves nothing behind.
        if (ZTError refused = refusedAsNewEntry(*name.entry, list.unchangedSince)) return refused;
        set = ZBOpened<VDataSet>(openDataSet(name, error, true));
    }
    if (!set) return error;
    // Other users of the set keep names with capitals (the WebUser address book names its
    // entries "E..."): a name that exists only as the client wrote it is that entry.
    std::string entry = *name.entry;
    if (name.typedEntry && *name.typedEntry != entry && !hasEntry(*set, entry) && hasEntry(*set, *name.typedEntry))
        entry = *name.typedEntry;
    SetUpdate update(*set);
    // prepareStore ran the store's checks on these attributes before any list was stored.
    error = set->updateCheckedEntry(entry.c_str(), &list.attributes, list.create,
                                    list.unchangedSince ? list.unchangedSince->c_str() : nullptr);
    ZTError stored = update.end();
    return error != nullptr ? error : stored;
}
