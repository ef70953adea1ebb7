// The account file import (see the header).

// system
#include <cctype>
#include <climits>
#include <cstring>
#include <string_view>
#include <strings.h>
#include <unordered_set>

// foundation
#include "foundation/ZBRef.h"
#include "foundation/ZTAlloc.h"
#include "foundation/ZTArray.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTString.h"

// mailformats
#include "mailformats/RFC822Parser.h"

// kernel
#include "kernel/VSettings.h"

// directory
#include "directory/VCentralDirectory.h"

// domains
#include "domains/VDomainFile.h"

// this folder
#include "accounts/VAccount.h"
#include "accounts/VAccountAdminRules.h"
#include "accounts/VAccountImport.h"
#include "accounts/VMailboxClass.h"

namespace VAccountImport {

// Turns a tab-separated text into new accounts of a domain, all of them or none as far as the undo
// succeeds. Parse matches the heading line to columns, checks them against the administrator's
// rights, then reads each further line into a Line record; it touches no account. Import runs
// Parse first, checks every name and alias against the domain, creates the accounts in file order
// and stores all aliases in one call at the end. When a creation or the alias call fails, the
// accounts already made are removed. Position follows the work throughout, so on an error it tells
// the caller where reading or creating stopped.
constinit const ZTConstantString NotTextError{"Import file is not a text file"};
constinit const ZTConstantString NoLinesError{"Accounts file has no lines"};
constinit const ZTConstantString UnknownColumnError{"Unknown Column Name"};
constinit const ZTConstantString DuplicateColumnError{"Duplicate Column Name"};
constinit const ZTConstantString NoNameColumnError{"The 'Name' Column is absent"};
constinit const ZTConstantString FormatError{"Format error in accounts file"};
constinit const ZTConstantString AliasUnparsedError{"Address in the Aliases field cannot be parsed"};
constinit const ZTConstantString AliasDomainError{
    "Address in the Aliases field should not have a domain part"};
constinit const ZTConstantString ColumnNotAllowedError{"Column not allowed for this administrator"};
constinit const ZTConstantString FieldTooLongError{"Field too long in accounts file"};
constinit const ZTConstantString TooManyLinesError{"Accounts file has too many lines"};
constinit const ZTConstantString DuplicateNameError{"Name used twice in accounts file"};

namespace {

// Columns that need their own handling have their own kind; all others share "setting" and are
// told apart by the heading's key.
enum class Column { name, type, aliases, unixPassword, password, ignore, setting };

// Password columns carry a key as well, "Password", which the rights check uses; the key is also
// compared when looking for duplicate columns.
struct Heading {
    Column kind;
    std::string key;  // the settings key of a setting column
};

constexpr std::size_t maxHeading = 254;
// Applies to each alias by itself and to every other field but the name and ignored columns.
constexpr std::size_t maxField = 199;
constexpr std::size_t maxName = 254;
constexpr std::size_t maxPassword = 99;

// The lines of the text: each without its end; the last needs none. hadEnd: any line end seen.
std::vector<std::string_view> splitLines(std::string_view text, bool& hadEnd)
{
    // The views point into the caller's text, which must outlive them.
    std::vector<std::string_view> lines;
    hadEnd = false;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); i++) {
        if (text[i] != '\r' && text[i] != '\n') continue;
        hadEnd = true;
        lines.push_back(text.substr(start, i - start));
        // A CR followed by LF is one line end, and a lone CR or LF is one too. In "a\r\nb" the CR
        // closes "a", the LF is skipped and "b" starts at index 3; without the skip an empty line
        // would appear between them and end the account list early.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') i++;
        start = i + 1;
        // One heading and maxLines accounts are allowed. Stopping at one line more is enough for
        // Parse to see that there are too many, without splitting the rest of a huge text.
        if (lines.size() > std::size_t(maxLines) + 1) return lines;
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

std::vector<std::string_view> splitTabs(std::string_view line)
{
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    for (;;) {
        std::size_t tab = line.find('\t', start);
        // Empty fields are kept, so that a field's index always matches its heading's: "a\t\tb"
        // gives "a", "" and "b". An npos length takes the rest of the line.
        fields.push_back(line.substr(start, tab == std::string_view::npos ? tab : tab - start));
        if (tab == std::string_view::npos) return fields;
        start = tab + 1;
    }
}

std::string lowered(std::string_view s)
{
    std::string out(s);
    // The cast keeps bytes above 127 from reaching tolower as negative numbers, for which it is
    // undefined.
    for (char& c : out) c = char(std::tolower((unsigned char)c));
    return out;
}

std::string_view trimmed(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool same(std::string_view a, const char* b)
{
    // A view has no closing NUL, so the lengths are compared first and strncasecmp is held to that
    // length. It also keeps "Name" from matching "Names".
    return a.size() == std::strlen(b) && strncasecmp(a.data(), b, a.size()) == 0;
}

// The column a heading names; false when none does.
bool matchHeading(std::string_view text, const ZTArray* custom, Heading& out)
{
    // Searched before the setting keys, so that these names get their special kinds: "Password"
    // must not become an ordinary setting, and "Storage" is an alias for the key "MaxAccountSize".
    // Headings are compared untrimmed, so " Name" matches nothing here.
    static constexpr struct {
        const char* name;
        Column kind;
        const char* key;
    } fixed[] = {{"Name", Column::name, ""},
                 {"Type", Column::type, ""},
                 {"Aliases", Column::aliases, ""},
                 {"UnixPassword", Column::unixPassword, "Password"},
                 {"Password", Column::password, "Password"},
                 {"Storage", Column::setting, "MaxAccountSize"},
                 {"Ignore", Column::ignore, ""},
                 {"RealName", Column::setting, "RealName"}};
    for (const auto& f : fixed)
        if (same(text, f.name)) return out = {f.kind, f.key}, true;
    for (const char* const* key = VAccount::allSettingKeys; *key != nullptr; key++)
        if (same(text, *key)) return out = {Column::setting, *key}, true;
    for (int i = 0; custom != nullptr && i < custom->count(); i++)
        if (const char* name = custom->cStringAtIndex(i); name != nullptr && same(text, name))
            return out = {Column::setting, name}, true;
    return false;
}

bool columnAllowed(const Heading& heading, const ZTArray* rights)
{
    if (rights == nullptr) return true;
    // Name, type and ignored columns need no right. Aliases need the domain's own alias right, and
    // the rest follow the rule for setting keys: with only "BasicSettings" in the list, "RealName"
    // and both password columns pass while "Storage" is refused.
    switch (heading.kind) {
    case Column::name:
    case Column::type:
    case Column::ignore: return true;
    case Column::aliases: return rights->containsCStringNoCase(VDomain::keyCanCreateAliases.cString());
    default: return VAccountAdminRules::MaySetAccountKey(rights, heading.key.c_str());
    }
}

// Calls each with every non-empty trimmed piece of a comma-separated field; its first error
// ends the walk.
template <class Each>
ZTError eachPiece(std::string_view raw, Each each)
{
    std::size_t start = 0;
    for (;;) {
        std::size_t comma = raw.find(',', start);
        std::string_view piece =
            trimmed(raw.substr(start, comma == std::string_view::npos ? comma : comma - start));
        // Blank pieces are passed over, so "a, ,b" calls each twice, with "a" and "b".
        if (!piece.empty()) ZT_TRY(each(piece));
        if (comma == std::string_view::npos) return nullptr;
        start = comma + 1;
    }
}

ZTError readAliases(std::string_view raw, std::vector<std::string>& out)
{
    return eachPiece(raw, [&out](std::string_view piece) -> ZTError {
        if (piece.size() > maxField) return &FieldTooLongError;
        std::string text(piece);
        AddressBuffer local, domain;
        const char* end = ParseEmailAddress(text.c_str(), &local, &domain, nullptr, nullptr, false);
        // The parser must have used up the whole piece and found a local part; text left over
        // after an address is an error, not dropped.
        if (end == nullptr || *end != 0 || local[0] == 0) return &AliasUnparsedError;
        if (domain[0] != 0) return &AliasDomainError;
        // Lower case here, as for account names, lets Parse find an alias that repeats a name in
        // another case.
        std::string lower = lowered(local);
        ZT_TRY(VDomainFile::checkPathName(lower.c_str()));
        out.push_back(std::move(lower));
        return nullptr;
    });
}

// Service names separated by commas, or "All".
ZTError readAccessModes(std::string_view raw, VAccessMode& out)
{
    // "All" leaves the modes as they were constructed. Otherwise everything is switched off first,
    // so that only the services listed end up enabled.
    if (same(trimmed(raw), VAccessMode::allServicesText)) return nullptr;
    out.disableAll();
    return eachPiece(raw, [&out](std::string_view piece) -> ZTError {
        int service = VAccessMode::findKey(std::string(piece).c_str());
        // An unknown service name refuses the file instead of being skipped, which would leave the
        // account without a service it was meant to have.
        if (service < 0) return &FormatError;
        out.enable(static_cast<VAccessMode::service>(service));
        return nullptr;
    });
}

// A setting value read by the getter the account reads it with, and kept as the settings page
// writes it: stored as typed, a value that does not read would leave the account on its
// default (a "Storage" of "banana" is no limit at all).
ZTError readSettingValue(const std::string& key, std::string_view value, std::string& out)
{
    static const char* const booleanNames[] = {"NO", "YES", nullptr};
    ZBRef<ZTString> k = ZBRef<ZTString>::adopt(new ZTString(key.c_str(), ZTObject::plainObject));
    ZBRef<VSettings> held = ZBRef<VSettings>::adopt(new VSettings(ZTObject::plainObject));
    // A one-entry settings object serves as a converter: the typed text goes in under the key, the
    // matching getter reads it, the value read is written back, and its stored text is taken out
    // at the end.
    VSettings& one = *held;
    one.addString(std::string(value).c_str(), k.get());
    auto is = [&key](const ZTString& known) { return strcasecmp(key.c_str(), known.cString()) == 0; };
    int number = 0;
    const char* name = nullptr;
    const char* const* names = nullptr;
    if (is(VAccount::keyStorageLimit) || is(VAccount::keyWebSiteSizeLimit)) {
        // 64 bits, as the account pages take them: a quota past 2 GB is kept, not cut to 2 GB.
        int64_t size = 0;
        if (!one.getSize(&size, -1, INT64_MAX, k.get())) return &FormatError;
        one.addSize(size, k.get());
    } else if (is(VAccount::keyWebSiteFileLimit)) {
        // A negative or unreadable file count is refused; 0 is within the range.
        if (!one.getInt(&number, 0, INT_MAX, k.get())) return &FormatError;
        one.addInt(number, k.get());
    } else {
        if (is(VAccount::keyCanModifyRules)) names = VAccount::rulesAllowedModes;
        else if (is(VAccount::keyPasswordEncryption)) names = VAccount::passwordEncryptionModes;
        else if (is(VAccount::keyDefaultMailboxType)) names = VMailboxLocalClass::mailboxTypeNames;
        else
            for (const ZTString* flag : {&VAccount::keyCanModifyRPOP, &VAccount::keyCanModifyPassword,
                                         &VAccount::keyAcceptMailToAll, &VAccount::keyAddMailTrailer,
                                         &VAccount::keyAddWebBanner, &VAccount::keyAppPasswordEnabled,
                                         &VAccount::keySysPasswordEnabled, &VAccount::keyExtPasswordEnabled,
                                         &VAccount::keyRequireAPOP})
                if (is(*flag)) names = booleanNames;
        // No list of names means free text, such as a real name or a custom attribute, and it is
        // kept exactly as typed.
        if (names == nullptr) return out = std::string(value), nullptr;
        if (!one.getEnum(&name, names, k.get()) || name == nullptr) return &FormatError;
        // Writing back the name that getEnum found stores the spelling of the table and not that
        // of the file.
        one.addString(name, k.get());
    }
    out = one.cStringForKey(k.get());
    return nullptr;
}

// Reads one account line into a fresh record. While a field is being read, column holds its number
// from 1, so an error return points at it; it goes back to 0 once the line is done. Type, password
// and settings are stored only when their fields are filled.
ZTError readLine(const std::vector<Heading>& columns, std::string_view text, const char* defaultKind,
                 Line& line, int& column)
{
    line = Line{};
    line.kind = defaultKind;
    // A NUL would cut a name or value short where it is used as C text.
    if (text.find('\0') != std::string_view::npos) return &FormatError;
    std::vector<std::string_view> fields = splitTabs(text);
    bool named = false;
    for (std::size_t i = 0; i < columns.size(); i++) {
        column = int(i) + 1;
        const Heading& heading = columns[i];
        // A line shorter than the heading line is read as if the missing fields were empty; fields
        // beyond the last heading are not looked at.
        std::string_view raw = i < fields.size() ? fields[i] : std::string_view();
        std::string_view value = trimmed(raw);
        std::size_t limit = heading.kind == Column::name ? maxName : maxField;
        // Skipped before the length test, so an ignored column may hold text of any length.
        if (heading.kind == Column::ignore) continue;
        // The aliases field as a whole has no limit, since readAliases measures each piece. Other
        // fields are measured after trimming: 254 characters for a name, 199 for the rest.
        if (heading.kind != Column::aliases && value.size() > limit) return &FieldTooLongError;
        // An empty field leaves the default in place: no password, the default kind, no such
        // setting. Only the name is required.
        if (heading.kind != Column::name && value.empty()) continue;
        switch (heading.kind) {
        case Column::name: {
            if (value.empty()) return &FormatError;
            line.name = lowered(value);
            // Checked after lowering, on the very text that the account will be created with.
            ZT_TRY(VDomainFile::checkPathName(line.name.c_str()));
            named = true;
            break;
        }
        case Column::type: {
            const ZTString* extension = VAccount::extensionForAccountType(std::string(value).c_str());
            if (extension == nullptr) return &FormatError;
            line.kind = extension->cString();
            break;
        }
        case Column::password:
            if (value.size() > maxPassword) return &FieldTooLongError;
            line.hasPassword = true, line.password = std::string(value);
            break;
        case Column::unixPassword:
            // With the one-byte prefix added below, 98 characters become 99, the same upper limit
            // as maxPassword.
            if (value.size() < 3 || value.size() > 98) return &FormatError;
            line.hasPassword = true, line.password = "\x02" + std::string(value);
            break;
        case Column::aliases: ZT_TRY(readAliases(raw, line.aliases)); break;
        case Column::setting:
            // A text value would grant every service, whatever it names.
            if (same(heading.key, VAccount::keyAccessModes.cString())) {
                // The modes object comes into being only here, so Import can tell a line that
                // names services from one that leaves them alone.
                ZT_TRY(readAccessModes(value, line.accessModes.emplace()));
                break;
            }
            ZT_TRY(readSettingValue(heading.key, value, line.settings.emplace_back(heading.key, "").second));
            break;
        case Column::ignore: break;
        }
    }
    column = 0;
    // Parse refuses a heading line without a name column, and an empty name has already returned
    // an error, so this guards callers that pass other columns.
    return named ? nullptr : &FormatError;
}

}  // namespace

ZTError Parse(const char* text, std::size_t length, const char* defaultKind, const ZTArray* rights,
              std::vector<Line>& lines, Position& at)
{
    lines.clear();
    at = Position{};
    if (text == nullptr) return &NotTextError;
    std::string_view whole(text, length);
    // Editors that save UTF-8 often put a byte order mark before the first heading.
    if (whole.starts_with("\xEF\xBB\xBF")) whole.remove_prefix(3);
    bool hadEnd = false;
    std::vector<std::string_view> all = splitLines(whole, hadEnd);
    // A text without a single line end is refused even if it holds headings. Past this test at
    // least one line exists, so all[0] below is valid.
    if (!hadEnd) return &NoLinesError;
    at.line = 0;
    if (all.size() > std::size_t(maxLines) + 1) return &TooManyLinesError;
    ZBRef<ZTArray> custom = ZBRef<ZTArray>::adopt(VCentralDirectory::copyCustomAttributes());
    std::vector<Heading> columns;
    bool hasName = false;
    std::vector<std::string_view> headings = splitTabs(all[0]);
    for (std::size_t i = 0; i < headings.size(); i++) {
        at.column = int(i) + 1;
        Heading heading;
        if (headings[i].size() > maxHeading || !matchHeading(headings[i], custom.get(), heading))
            return &UnknownColumnError;
        // Kind and key must both match, so two setting columns clash only over the same key, as
        // "RealName" given twice does. "Ignore" may be repeated freely.
        for (const Heading& seen : columns)
            if (heading.kind != Column::ignore && seen.kind == heading.kind &&
                strcasecmp(seen.key.c_str(), heading.key.c_str()) == 0)
                return &DuplicateColumnError;
        // Rights are settled on the headings, so a forbidden column refuses the file even if all
        // its fields are empty.
        if (!columnAllowed(heading, rights)) return &ColumnNotAllowedError;
        hasName = hasName || heading.kind == Column::name;
        columns.push_back(heading);
    }
    at.column = 0;
    if (!hasName) return &NoNameColumnError;
    // Names and aliases share the domain's name space: a second use anywhere in the file would
    // fail only when the aliases are stored, after every account was made, at no line.
    std::unordered_set<std::string> used;
    // The first empty line ends the list, and whatever follows it is not read. A line of blanks is
    // not empty and fails for want of a name.
    for (std::size_t n = 1; n < all.size() && !all[n].empty(); n++) {
        at.line = int(n);
        Line line;
        ZT_TRY(readLine(columns, all[n], defaultKind, line, at.column));
        if (!used.insert(line.name).second) return &DuplicateNameError;
        for (const std::string& alias : line.aliases)
            if (!used.insert(alias).second) return &DuplicateNameError;
        lines.push_back(std::move(line));
    }
    at = Position{};
    return nullptr;
}

ZTError Import(VDomain* domain, const char* text, std::size_t length, const char* defaultKind,
               const ZTArray* rights, bool externalInbox, Position& at)
{
    std::vector<Line> lines;
    // A text with any error returns here, before the domain has been asked or changed.
    ZT_TRY(Parse(text, length, defaultKind, rights, lines, at));
    // Names and aliases are checked against the domain before the first account is made.
    for (std::size_t n = 0; n < lines.size(); n++) {
        at.line = int(n) + 1;
        ZT_TRY(VDomain::checkAccountName(lines[n].name.c_str()));
        char real[255];
        if (domain->accountOrAliasExists(lines[n].name.c_str(), &real)) return &VDomain::AccountExistsError;
        for (const std::string& alias : lines[n].aliases)
            if (domain->accountOrAliasExists(alias.c_str(), &real)) return &VDomain::AliasExistsError;
    }
    // Names of the accounts created by this call, the only ones the undo at the end may remove.
    std::vector<std::string> made;
    ZTError error = nullptr;
    // The error is tested before at.line moves on, so the position stays on the line whose account
    // could not be created.
    for (std::size_t n = 0; n < lines.size() && error == nullptr; n++) {
        at.line = int(n) + 1;
        const Line& line = lines[n];
        ZBRef<VSettings> settings = ZBRef<VSettings>::adopt(new VSettings(ZTObject::plainObject));
        for (const auto& [key, value] : line.settings) {
            ZBRef<ZTString> k = ZBRef<ZTString>::adopt(new ZTString(key.c_str(), ZTObject::plainObject));
            settings->addString(value.c_str(), k.get());
        }
        // Stored as a settings object under its key, not as text like the values above; without it
        // the key is left out.
        if (line.accessModes)
            settings->setObjectForKey(line.accessModes->getSettings().get(), &VAccount::keyAccessModes);
        // The encoder works on the settings it is given, so the password must be in them before it
        // runs, and it must run before createAccount receives them.
        if (line.hasPassword) {
            settings->addString(line.password.c_str(), &VAccount::keyAccountPassword);
            VAccount::encodeNewAccountPassword(settings.get(), domain);
        }
        error = domain->createAccount(line.name.c_str(), line.kind.c_str(), settings.get(), externalInbox);
        if (error == nullptr) made.push_back(line.name);
    }
    if (error == nullptr) {
        // One past the last account line, such as 4 for three accounts: the aliases are stored
        // together, so a failure here belongs to no single line.
        at.line = int(lines.size()) + 1;
        ZBRef<ZTDictionary> aliases = ZBRef<ZTDictionary>::adopt(new ZTDictionary(ZTObject::plainObject));
        for (const Line& line : lines) {
            // Accounts without aliases are left out of the dictionary, which maps an account name
            // to the list of its aliases.
            if (line.aliases.empty()) continue;
            ZBRef<ZTArray> list = ZBRef<ZTArray>::adopt(new ZTArray(int(line.aliases.size()), ZTObject::plainObject));
            for (const std::string& alias : line.aliases) list->addCString(alias.c_str());
            aliases->setObjectForKey(list.get(), line.name.c_str());
        }
        error = domain->setAliasesForMultipleAccounts(aliases.get());
    }
    if (error == nullptr) {
        at = Position{};
        return nullptr;
    }
    // Undone from the newest back. The result of a removal is dropped so that the caller gets the
    // error that stopped the import, with at still showing where.
    for (auto name = made.rbegin(); name != made.rend(); ++name) (void)domain->removeAccount(name->c_str());
    return error;
}

}  // namespace VAccountImport
