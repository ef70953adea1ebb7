// system
#include <algorithm>
#include <atomic>
#include <cstring>

// foundation
#include "foundation/ZTArray.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTString.h"

// mailformats
#include "mailformats/TextProtocol.h"

// this folder
#include "domains/VDomain.h"
#include "domains/VDomainHash.h"

constinit const ZTConstantString VDomainHash::StoreError{"Failed to store in the account hash table"};
constinit const ZTConstantString VDomainHash::NameExistsError{"Name already exists in the hash table"};
constinit const ZTConstantString VDomainHash::NameMissingError{"Name does not exist in the hash table"};
constinit const ZTConstantString VDomainHash::AliasFormatError{"Alias data format error"};
constinit const ZTConstantString VDomainHash::NoSubfolderError{"Failed to find domain subfolder in hash"};
constinit const ZTConstantString VDomainHash::LimitError{"No more accounts can be created in this domain"};
constinit const ZTConstantString VDomainHash::SplitFilesError{
    "Account service file and account data are not in the same directory"};
constinit const ZTConstantString VDomainHash::IndexFormatError{"Index file format error"};

namespace {

// Kind k (1..) is the mailbox class k-1; the default class comes first.
const char* const builtInExtensions[] = {"mbox", nullptr};
std::atomic<const char* const*> installedExtensions{builtInExtensions};

}  // namespace

void VDomainHash::setMailboxExtensions(const char* const* extensions)
{
    installedExtensions = extensions != nullptr ? extensions : builtInExtensions;
}

int KindForExtension(const char* extension)
{
    if (extension == nullptr) return -1;
    if (std::strcmp(extension, "macnt") == 0) return VDomainHash::kindFolder;
    const char* const* mailboxExtensions = installedExtensions.load();
    for (int i = 0; mailboxExtensions[i] != nullptr; i++)
        if (std::strcmp(extension, mailboxExtensions[i]) == 0) return i + 1;
    return -1;
}

const char* ExtensionForKind(int kind)
{
    if (kind == VDomainHash::kindFolder) return "macnt";
    if (kind <= 0 || kind >= VDomainHash::kindPlaceholder) return nullptr;
    const char* const* mailboxExtensions = installedExtensions.load();
    for (int i = 0; mailboxExtensions[i] != nullptr; i++)
        if (i == kind - 1) return mailboxExtensions[i];
    return nullptr;
}

bool VDomainHash::isSubfolderForm(const char* subfolder)
{
    if (subfolder == nullptr) return false;
    if (*subfolder == 0) return true;
    const char* p = subfolder;
    for (int level = 0; level < 2; level++) {
        const char* end = std::strchr(p, '/');
        std::size_t n = end != nullptr ? std::size_t(end - p) : std::strlen(p);
        if (n < 5 || n > 6 || std::memcmp(p + n - 4, ".sub", 4) != 0) return false;
        for (std::size_t i = 0; i + 4 < n; i++) {
            unsigned char c = (unsigned char)p[i];
            if (c < 0x20 || c == 0x7F || c == '/' || c == '\\' || c == '"') return false;
        }
        // A letter pair that would make a hidden or parent name.
        if (p[0] == '.') return false;
        if (end == nullptr) return true;
        p = end + 1;
    }
    return false;
}

std::string VDomainHash::lower(const char* name)
{
    std::string s(name);
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

unsigned int VDomainHash::subfolderIndex(const std::string& subfolder)
{
    for (std::size_t i = 0; i < subfolders.size(); i++)
        if (subfolders[i] == subfolder) return unsigned(i);
    subfolders.push_back(subfolder);
    return unsigned(subfolders.size() - 1);
}

bool VDomainHash::hasSubfolder(const std::string& subfolder) const
{
    for (const std::string& s : subfolders)
        if (s == subfolder) return true;
    return false;
}

ZTError VDomainHash::addAccountToHash(const char* name, int kind, const std::string& subfolder, int limit)
{
    if (name == nullptr || *name == 0 || std::strlen(name) > maxNameLength) return &StoreError;
    if (kind < 0 || kind == kindAlias) return &StoreError;
    if (!hasSubfolder(subfolder)) return &NoSubfolderError;
    std::string key = lower(name);
    uint32_t folder = subfolderIndex(subfolder);
    auto found = entries.find(key);
    if (found != entries.end()) {
        Entry& e = found->second;
        if (kind != kindPlaceholder && e.kind != kindPlaceholder) return &NameExistsError;
        if (e.kind == kindAlias) return &NameExistsError;
        if (e.folder != folder) return &SplitFilesError;
        if (kind != kindPlaceholder) e.kind = uint8_t(kind);
        return nullptr;
    }
    if (limit >= 0 && accounts >= unsigned(limit)) return &LimitError;
    entries.emplace(std::move(key), Entry{uint8_t(kind), folder, {}});
    accounts++;
    return nullptr;
}

ZTError VDomainHash::renameAccountInHash(const char* oldName, const char* newName,
                                         const std::string& newSubfolder, bool* aliasesMoved)
{
    if (aliasesMoved != nullptr) *aliasesMoved = false;
    std::string oldKey = lower(oldName);
    auto found = entries.find(oldKey);
    if (found == entries.end() || found->second.kind == kindAlias) return &NameMissingError;
    if (!hasSubfolder(newSubfolder)) return &NoSubfolderError;
    if (newName == nullptr || *newName == 0 || std::strlen(newName) > maxNameLength) return &StoreError;
    std::string newKey = lower(newName);
    if (entries.count(newKey) != 0) return &NameExistsError;
    Entry moved{found->second.kind, subfolderIndex(newSubfolder), {}};
    entries.erase(found);
    entries.emplace(newKey, std::move(moved));
    auto list = aliases.find(oldKey);
    if (list != aliases.end()) {
        std::vector<std::string> names = std::move(list->second);
        aliases.erase(list);
        for (const std::string& a : names) entries[a].account = newKey;
        if (aliasesMoved != nullptr) *aliasesMoved = !names.empty();
        aliases.emplace(newKey, std::move(names));
    }
    return nullptr;
}

ZTError VDomainHash::removeAccountFromHash(const char* name, bool* aliasesRemoved)
{
    ZT_TRY(setAccountAliasesInHash(nullptr, name, aliasesRemoved));
    auto found = entries.find(lower(name));
    entries.erase(found);
    accounts--;
    return nullptr;
}

ZTError VDomainHash::setAccountAliasesInHash(ZTArray* list, const char* name, bool* aliasesRemoved)
{
    if (aliasesRemoved != nullptr) *aliasesRemoved = false;
    std::string key = lower(name);
    auto found = entries.find(key);
    if (found == entries.end() || found->second.kind == kindAlias) return &NameMissingError;
    auto old = aliases.find(key);
    if (old != aliases.end()) {
        for (const std::string& a : old->second) entries.erase(a);
        if (aliasesRemoved != nullptr) *aliasesRemoved = !old->second.empty();
        aliases.erase(old);
    }
    if (list == nullptr) return nullptr;
    if (!ZTArray::inClass(list)) return &AliasFormatError;
    ZTError first = nullptr;
    std::vector<std::string> stored;
    for (int i = list->count() - 1; i >= 0; i--) {
        ZTString* alias = list->stringAtIndex(i);
        ZTError error = nullptr;
        if (alias == nullptr) error = &AliasFormatError;
        else if ((error = VDomain::checkAccountName(alias->cString())) == nullptr) {
            std::string aliasKey = lower(alias->cString());
            if (entries.count(aliasKey) != 0) error = &NameExistsError;
            else {
                entries.emplace(aliasKey, Entry{kindAlias, 0, key});
                stored.push_back(aliasKey);
            }
        }
        if (error != nullptr) {
            list->removeObjectAtIndex(i);
            if (first == nullptr) first = error;
        }
    }
    if (!stored.empty()) aliases.emplace(key, std::move(stored));
    return first;
}

void VDomainHash::convertPlaceholders()
{
    for (auto& [name, e] : entries)
        if (e.kind == kindPlaceholder) e.kind = 1;
}

bool VDomainHash::findAccountFile(const char* name, std::string& path, const char** extension) const
{
    if (name == nullptr || std::strlen(name) > maxNameLength) return false;
    auto found = entries.find(lower(name));
    if (found == entries.end() || found->second.kind >= kindPlaceholder) return false;
    const char* ext = ExtensionForKind(found->second.kind);
    if (ext == nullptr) return false;
    const std::string& folder = subfolders[found->second.folder];
    path = folder.empty() ? found->first : folder + "/" + found->first;
    if (extension != nullptr) *extension = ext;
    return true;
}

bool VDomainHash::accountOrAliasExistsByHash(const char* name, char (*realName)[255]) const
{
    if (name == nullptr || std::strlen(name) > maxNameLength) return false;
    auto found = entries.find(lower(name));
    if (found == entries.end()) return false;
    const std::string& real = found->second.kind == kindAlias ? found->second.account : found->first;
    if (found->second.kind == kindAlias && realName == nullptr) return false;
    if (realName != nullptr) {
        std::size_t n = real.copy(*realName, 254);
        (*realName)[n] = 0;
    }
    return true;
}

const char* VDomainHash::anyAccountName() const
{
    for (const auto& [name, e] : entries)
        if (e.kind != kindAlias) return name.c_str();
    return nullptr;
}

ZTDictionary* VDomainHash::listAccountsByHash(const char* filter, int limit) const
{
    ZTDictionary* result = new ZTDictionary(ZTObject::plainObject);
    if (limit <= 0) return result;
    // The table's order says nothing to a reader: a limited list keeps the first names.
    std::vector<std::pair<const std::string*, const char*>> passed;
    for (const auto& [name, e] : entries) {
        if (e.kind == kindAlias) continue;
        const char* ext = ExtensionForKind(e.kind);
        if (ext != nullptr && MatchFilter(name.c_str(), filter)) passed.emplace_back(&name, ext);
    }
    auto end = passed.end();
    if (passed.size() > std::size_t(limit)) {
        end = passed.begin() + limit;
        std::nth_element(passed.begin(), end - 1, passed.end(),
                         [](const auto& a, const auto& b) { return *a.first < *b.first; });
    }
    for (auto at = passed.begin(); at != end; ++at) result->setCStringForKey(at->second, at->first->c_str());
    return result;
}

ZTArray* VDomainHash::getAccountAliasesFromHash(const char* name) const
{
    ZTArray* result = new ZTArray(10, ZTObject::plainObject);
    auto found = aliases.find(lower(name));
    if (found != aliases.end())
        for (const std::string& a : found->second) result->addCString(a.c_str());
    result->sortStrings();
    return result;
}

ZTDictionary* VDomainHash::readAllAliasesFromHash() const
{
    ZTDictionary* result = new ZTDictionary(ZTObject::plainObject);
    for (const auto& [account, names] : aliases) {
        if (names.empty()) continue;
        ZBRef<ZTArray> list = ZBRef<ZTArray>::adopt(new ZTArray(int(names.size()), ZTObject::plainObject));
        for (const std::string& a : names) list->addCString(a.c_str());
        result->setObjectForKey(list.get(), account.c_str());
    }
    return result;
}

std::string VDomainHash::indexText() const
{
    std::string out;
    out.reserve(102400);
    for (const auto& [name, e] : entries) {
        const char* ext = e.kind < kindPlaceholder ? ExtensionForKind(e.kind) : nullptr;
        if (ext == nullptr) continue;
        out += name;
        out += '\t';
        out += ext;
        out += "\t\"";
        for (char c : subfolders[e.folder]) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += "\"\n";
    }
    return out;
}

void VDomainHash::clear()
{
    entries.clear();
    aliases.clear();
    subfolders.assign(1, std::string());
    accounts = 0;
}

bool VDomainHash::loadIndexText(const char* text, std::size_t length, int& badLine)
{
    clear();
    const char* p = text;
    const char* end = text + length;
    int line = 0;
    while (p < end) {
        line++;
        const char* eol = static_cast<const char*>(std::memchr(p, '\n', std::size_t(end - p)));
        if (eol == nullptr) eol = end;  // a last line cut short is still read, then checked
        std::string row(p, std::size_t(eol - p));
        p = eol + 1;
        std::size_t tab1 = row.find('\t');
        std::size_t tab2 = tab1 == std::string::npos ? tab1 : row.find('\t', tab1 + 1);
        // The writer never puts a NUL in a line; one here would hide the rest of a name or
        // subfolder from the checks below, which read C strings.
        bool ok = row.find('\0') == std::string::npos && tab1 != std::string::npos && tab1 <= maxNameLength && tab2 != std::string::npos &&
                  tab2 - tab1 - 1 <= 19 && row.size() >= tab2 + 3 && row[tab2 + 1] == '"' &&
                  row.back() == '"';
        std::string name, folder;
        int kind = -1;
        if (ok) {
            name = lower(row.substr(0, tab1).c_str());
            kind = KindForExtension(row.substr(tab1 + 1, tab2 - tab1 - 1).c_str());
            for (std::size_t i = tab2 + 2; ok && i + 1 < row.size(); i++) {
                char c = row[i];
                if (c == '\\' && i + 2 < row.size()) c = row[++i];
                else if (c == '"' || c == '\\') ok = false;
                folder += c;
            }
            ok = ok && folder.size() <= 999 && kind >= 0 &&
                 VDomain::checkAccountName(name.c_str()) == nullptr &&
                 isSubfolderForm(folder.c_str());
        }
        if (ok) {
            (void)subfolderIndex(folder);
            ok = addAccountToHash(name.c_str(), kind, folder, -1) == nullptr;
        }
        if (!ok) {
            clear();
            badLine = line;
            return false;
        }
    }
    return true;
}
