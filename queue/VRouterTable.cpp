// The routing table: its text form, parsing into records, wildcard matching and rewriting.
// The active table is an immutable object shared through an atomic holder; every lookup
// keeps its own reference for the walk.

// system
#include <cstring>
#include <memory>
#include <string>
#include <strings.h>
#include <vector>

// foundation
#include "foundation/ZTData.h"
#include "foundation/ZTFileManager.h"
#include "foundation/ZTString.h"

// mailformats
#include "mailformats/RFC822Parser.h"

// kernel
#include "kernel/Server.h"

// this folder
#include "queue/VRouter.h"

constinit const ZTConstantString TableSyntaxError{"syntax error"};
constinit const ZTConstantString IllegalWildcardError{"illegal wildcard"};
constinit const ZTConstantString EqualSignMissingError{"'=' is missing"};

namespace {

struct RoutingRecord {
    enum Kind { domainRecord, aliasRecord, addressRecord } kind;
    int relay;
    std::string left;
    std::string right;
};

struct RoutingTable {
    std::vector<RoutingRecord> records;
};

std::atomic<std::shared_ptr<const RoutingTable>> activeTable{std::make_shared<const RoutingTable>()};
// Moves on after each new table. Loading the shared pointer takes its lock, and every route
// took it: each thread keeps the table it last used and loads again only when this moved.
std::atomic<unsigned long long> tableGeneration{1};

const RoutingTable& currentTable()
{
    thread_local std::shared_ptr<const RoutingTable> kept;
    thread_local unsigned long long keptGeneration = 0;
    unsigned long long generation = tableGeneration.load(std::memory_order_acquire);
    if (generation != keptGeneration || !kept) {
        kept = activeTable.load();
        keptGeneration = generation;
    }
    return *kept;
}

const char defaultTable[] =
    "<root>    = postmaster ; alias to route the mail addressed to 'root'\n"
    "localhost =            ; domain record to accept 'localhost' as the main domain\n"
    "mailhost  =            ; domain record to accept 'mailhost'  as the main domain\n"
    "<blacklist-admin*@blacklisted> = postmaster ; 'White Hole'\n";

bool isBlank(char c) { return c == ' ' || c == '\t'; }

const char* skipBlanks(const char* p, const char* end)
{
    while (p < end && isBlank(*p)) p++;
    return p;
}

bool prefixIs(const char* p, const char* end, const char* word)
{
    size_t n = std::strlen(word);
    return size_t(end - p) >= n && strncasecmp(p, word, n) == 0;
}

ZTError readSide(const char*& p, const char* end, std::string& out, bool allowEmpty)
{
    AddressBuffer buffer;
    if (!ReadAddressString(p, end, buffer, " =>;\x7f", allowEmpty)) return &TableSyntaxError;
    if (std::strlen(buffer) > 252) return &TableSyntaxError;
    out = buffer;
    return nullptr;
}

[[nodiscard]] ZTError parse(const char* text, const char* end, RoutingTable& table, const char*& p)
{
    p = text;
    // An editor's byte-order mark would make the first record's left side unreadable.
    if (end - p >= 3 && std::memcmp(p, "\xEF\xBB\xBF", 3) == 0) p += 3;
    for (;;) {
        p = skipBlanks(p, end);
        if (p >= end) return nullptr;
        if (*p != ';' && *p != '\n') {
            RoutingRecord record{RoutingRecord::domainRecord, 1, {}, {}};
            static const struct {
                const char* word;
                int mode;
            } prefixes[] = {{"RelayAll:", 2}, {"Relay:", 1}, {"R:", 1}, {"Norelay:", 0}, {"N:", 0}};
            for (const auto& prefix : prefixes) {
                if (prefixIs(p, end, prefix.word)) {
                    record.relay = prefix.mode;
                    p += std::strlen(prefix.word);
                    break;
                }
            }
            p = skipBlanks(p, end);
            if (p < end && *p == '<') {
                p++;
                ZT_TRY(readSide(p, end, record.left, false));
                p = skipBlanks(p, end);
                if (p >= end || *p != '>') return &TableSyntaxError;
                size_t at = record.left.find('@');
                if (at != std::string::npos && record.left.find('*', at) != std::string::npos)
                    return &IllegalWildcardError;
                record.kind = at != std::string::npos ? RoutingRecord::addressRecord
                                                      : RoutingRecord::aliasRecord;
                p++;
            } else {
                ZT_TRY(readSide(p, end, record.left, false));
            }
            p = skipBlanks(p, end);
            if (p >= end || *p != '=') return &EqualSignMissingError;
            p++;
            p = skipBlanks(p, end);
            ZT_TRY(readSide(p, end, record.right, record.kind == RoutingRecord::domainRecord));
            table.records.push_back(std::move(record));
        }
        p = skipBlanks(p, end);
        if (p < end && *p == ';')
            while (p < end && *p != '\n') p++;
        if (p >= end) return nullptr;
        if (*p != '\n') return &TableSyntaxError;
        p++;
    }
}

// True when text matches the pattern (only its first '*' is a wildcard); *star then holds
// what the '*' stood for.
bool matches(const char* text, const std::string& pattern, std::string* star)
{
    size_t t = std::strlen(text);
    size_t p = pattern.size();
    size_t s = pattern.find('*');
    if (s == std::string::npos) return t == p && strcasecmp(text, pattern.c_str()) == 0;
    if (t + 1 < p) return false;
    size_t tail = p - s - 1;
    if (strncasecmp(text, pattern.c_str(), s) != 0) return false;
    if (strncasecmp(text + t - tail, pattern.c_str() + s + 1, tail) != 0) return false;
    if (star != nullptr) star->assign(text + s, t - p + 1);
    return true;
}

// The right side with its first '*' replaced. Without a '*' on the left the star stands for
// nothing. False when the result does not fit: the right side as written would keep its '*',
// and a local part of "*" names every account of the domain.
bool substitute(const std::string& right, const std::string& star, char (*out)[255])
{
    size_t s = right.find('*');
    std::string result = right;
    if (s != std::string::npos) {
        if (right.size() - 1 + star.size() > AddressBufferChars) return false;
        result = right.substr(0, s) + star + right.substr(s + 1);
    }
    if (result.size() > AddressBufferChars) result.resize(AddressBufferChars);
    std::memcpy(*out, result.c_str(), result.size() + 1);
    return true;
}

// A record whose text does not fit routes nowhere: both parts are emptied.
bool unfit(char (*domain)[255], char (*user)[255])
{
    (*domain)[0] = (*user)[0] = 0;
    return true;
}

void grantRelay(const RoutingRecord& record, const char* user, bool* canRelay)
{
    if (canRelay == nullptr || *canRelay || record.relay == 0) return;
    if (record.relay == 2 || std::strchr(user, '%') == nullptr) *canRelay = true;
}

}  // namespace

bool VRouter::routeViaTable(char (*domain)[255], char (*user)[255], bool* canRelay, bool* aliased)
{
    // The thread's own reference: a table replaced meanwhile stays alive until the walk ends.
    const RoutingTable& table = currentTable();
    std::string star;
    for (const RoutingRecord& record : table.records) {
        if ((*domain)[0] == 0) {
            if (record.kind != RoutingRecord::aliasRecord || !matches(*user, record.left, &star)) continue;
            if (!substitute(record.right, star, user)) return unfit(domain, user);
            if (canRelay != nullptr) *canRelay = record.relay != 0;
            if (aliased != nullptr) *aliased = true;
            log(4, "aliased to (%s)", *user);
            return true;
        }
        if (record.kind == RoutingRecord::domainRecord) {
            if (!matches(*domain, record.left, &star)) continue;
            if (!substitute(record.right, star, domain)) return unfit(domain, user);
            grantRelay(record, *user, canRelay);
            log(4, "redirected to (%s)", *domain);
            return true;
        }
        if (record.kind == RoutingRecord::addressRecord) {
            size_t at = record.left.find('@');
            if (strcasecmp(record.left.c_str() + at + 1, *domain) != 0) continue;
            if (!matches(*user, record.left.substr(0, at), &star)) continue;
            if (!substitute(record.right, star, user)) return unfit(domain, user);
            grantRelay(record, *user, canRelay);
            (*domain)[0] = 0;
            if (aliased != nullptr) *aliased = true;
            log(4, "mapped to (%s)", *user);
            return true;
        }
    }
    return false;
}

ZTError VRouter::setRulesText(const char* text, unsigned int length, unsigned int* errorPosition)
{
    auto table = std::make_shared<RoutingTable>();
    const char* stopped = text;
    if (ZTError error = parse(text, text + length, *table, stopped)) {
        if (errorPosition != nullptr) *errorPosition = unsigned(stopped - text);
        return error;
    }
    activeTable.store(std::move(table));
    tableGeneration.fetch_add(1, std::memory_order_release);
    return nullptr;
}

ZTError VRouter::storeRulesText(const char* text, unsigned int length)
{
    ZBAutoreleasePool pool;
    return ZTFileManager::rewrite(SettingsFilePath("Router", &DataExtension)->cString(), text,
                                  length, writeAtomically);
}

ZTData* VRouter::readRulesText()
{
    ZBAutoreleasePool pool;
    const char* path = SettingsFilePath("Router", &DataExtension)->cString();
    if (!ZTFileManager::fileExistsAtPath(path))
        return new ZTData(defaultTable, sizeof defaultTable - 1, ZTObject::plainObject);
    ZTError error = nullptr;
    ZTData* data = ZTData::readContentsOfFile(path, error, ZTObject::plainObject);
    if (data == nullptr) {
        log(0, "failed to read Router data: %X", error);
        return new ZTData(nullptr, 0, ZTObject::plainObject);
    }
    return data;
}

unsigned long long VRouter::tableVersion() { return tableGeneration.load(std::memory_order_acquire); }
