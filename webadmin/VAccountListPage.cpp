// A domain's account list: accounts, groups and forwarders in one table with a filter and a
// limit, account creation by kind, group creation and the account-file import.

// system
#include <algorithm>
#include <cctype>
#include <climits>
#include <iterator>
#include <cstring>
#include <map>
#include <string>
#include <strings.h>

// foundation
#include "foundation/ZBRef.h"
#include "foundation/ZTAlloc.h"
#include "foundation/ZTArray.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTString.h"

// mailformats
#include "mailformats/TabbedFields.h"

// accounts
#include "accounts/VAccount.h"
#include "accounts/VAccountAdminRules.h"
#include "accounts/VAccountImport.h"
#include "accounts/VMailboxClass.h"

// domains
#include "domains/VDomain.h"
#include "domains/VDomainObjects.h"

// web
#include "web/VHTTPAdminInput.h"
#include "web/VWebForms.h"
#include "web/VWebSettings.h"

// this folder
#include "webadmin/VAccountPages.h"
#include "webadmin/VDomainPages.h"

namespace {

constinit const ZTConstantString keyNewType{"NewType"};
constinit const ZTConstantString keyDetails{"Details"};
constinit const ZTConstantString keyShowAccounts{"ShowAccounts"};
constinit const ZTConstantString keyShowGroups{"ShowGroups"};
constinit const ZTConstantString keyShowForwarders{"ShowForwarders"};
constinit const ZTConstantString keyBatch{"Batch"};
constinit const ZTConstantString keyNewGroupName{"NewGroupName"};
constinit const ZTConstantString keyCreateGroup{"CreateGroup"};
constinit const ZTConstantString keyExternalLocation{"ExternalLocation"};

constexpr unsigned int maxName = 49;

constexpr VHTMLLiteral groupRow{
    "<TR><TD><A HREF=\"Group/^a.html\">^1</A></TD><TD>GROUP</TD><TD Align=Right><I>^2</I></TD>"
    "<TD colspan=2>&nbsp;</TD></TR>\r\n"};
constexpr VHTMLLiteral forwarderRow{
    "<TR><TD><A HREF=\"Forwarders.html#^a\">^1</A></TD><TD>FORWARDER</TD>"
    "<TD Align=CENTER colspan=3>^2</TD></TR>\r\n"};
constexpr VHTMLLiteral accountRow{
    "<TR><TD><A HREF=\"Account/^a/AccountSettings.html\">^1</A></TD><TD>^2</TD>"
    "<TD Align=Right>^3</TD><TD Align=Right>^4</TD><TD Align=Right>^5</TD></TR>\r\n"};
constexpr VHTMLLiteral unknownRow{"<TR><TD>^1</TD><TD colspan=4>?\?\?\?\?</TD></TR>\r\n"};

bool passes(const char* name, const char* filter)
{
    return filter[0] == 0 || strcasestr(name, filter) != nullptr;
}

// A name field read whole and trimmed; tooLong when over maxName bytes (refused, never cut).
bool readName(const VWebSettings* request, const ZTString* key, std::string& out, bool& tooLong)
{
    out.clear();
    tooLong = false;
    ZTTempBuffer value(request->getLongParameter(key));
    if (value.isEmpty()) return false;
    RemoveSurroundingSpacesAndTabs(*value);
    out = *value;
    tooLong = out.size() > maxName;
    return true;
}

struct Entry {
    enum Kind { account, group, forwarder } kind;
    std::string value;  // extension, or forwarding address
    int members = 0;
};

ZTError createAccount(const VDomainPage& page, const char* extension, bool externalInbox,
                      std::string& created)
{
    bool tooLong = false;
    (void)readName(page.request, &keyNewName, created, tooLong);
    if (tooLong || created.empty()) return &VDomain::BadAccountNameError;
    return page.domain->createAccount(created.c_str(), extension, nullptr, externalInbox);
}

ZTError importAccountListFile(const VDomainPage& page, const char* extension, bool externalInbox,
                   VAccountImport::Position& at)
{
    ZBMutableData text;
    if (!page.request->readLongBinaryParameter(text, keyImport.cString())) return &VAccountImport::NotTextError;
    return VAccountImport::Import(page.domain, reinterpret_cast<const char*>(text.bytes()), text.length(),
                                  extension, page.rights, externalInbox, at);
}

}  // namespace

namespace {

// What the account list page was asked: the creation forms' choices and the list's filter.
struct AccountListRequest {
    bool mayCreate = false;
    bool mayGroup = false;
    char external[50] = "";  // the domain's external INBOX location
    bool externalInbox = false;
    const char* const* kinds = nullptr;  // the account types
    int kind = 0;
    const ZTString* extension = nullptr;  // of the chosen type
    int limit = 100;
    bool details = false, showAccounts = true, showGroups = true, showForwarders = true;
    char filter[50] = "";
};

AccountListRequest ReadAccountListRequest(const VDomainPage& page)
{
    VWebSettings* request = page.request;
    AccountListRequest asked;
    asked.mayCreate = page.may(VDomain::keyCanCreateAccounts);
    asked.mayGroup = page.may(VDomain::keyCanCreateGroups);
    page.domain->settings().getStringSetting(asked.external, sizeof asked.external, &keyExternalLocation);
    (void)request->getBooleanParameter(&asked.externalInbox, &VAccount::keyExternalINBOX);
    if (asked.external[0] == 0) asked.externalInbox = false;
    asked.kinds = VMailboxLocalClass::accountTypeNames;
    int nKinds = 0;
    while (asked.kinds != nullptr && asked.kinds[nKinds] != nullptr) nKinds++;
    (void)request->getNumericParameter(&asked.kind, 0, nKinds > 0 ? nKinds - 1 : 0, &keyNewType);
    asked.extension = nKinds > 0 ? VAccount::extensionForAccountType(asked.kinds[asked.kind]) : nullptr;

    if (request->hasParameter(&keyFilter)) {
        std::string text;
        bool tooLong = false;
        (void)readName(request, &keyFilter, text, tooLong);
        // Cut, not dropped: a filter ignored would list every account as a match.
        text.resize(std::min(text.size(), std::size_t(maxName)));
        std::strcpy(asked.filter, text.c_str());
        asked.details = asked.showAccounts = asked.showGroups = asked.showForwarders = false;
        (void)request->getBooleanParameter(&asked.details, &keyDetails);
        (void)request->getBooleanParameter(&asked.showAccounts, &keyShowAccounts);
        (void)request->getBooleanParameter(&asked.showGroups, &keyShowGroups);
        (void)request->getBooleanParameter(&asked.showForwarders, &keyShowForwarders);
    }
    (void)request->getNumericParameter(&asked.limit, 10, INT_MAX, &keyLimit);
    return asked;
}

// An account, an import or a group the request creates: the jump page after a creation, else
// null with result set.
VMutableData* CreateFromRequest(const VDomainPage& page, const AccountListRequest& asked, ZTError& result,
                                VAccountImport::Position& at)
{
    VWebSettings* request = page.request;
    if (asked.mayCreate && asked.extension != nullptr && request->hasParameter(&keyCreate)) {
        std::string name;
        result = createAccount(page, asked.extension->cString(), asked.externalInbox, name);
        for (char& c : name) c = char(std::tolower((unsigned char)c));
        if (result == nullptr)
            return FormHTMLJumpPage("Account ^N created", "^D/^N/^P.html", name.c_str(), "Account",
                                    VDomainPages::tAccountSettingsPage, 0);
    } else if (asked.mayCreate && asked.extension != nullptr && request->hasParameter(&keyBatch)) {
        result = importAccountListFile(page, asked.extension->cString(), asked.externalInbox, at);
        if (result == nullptr) result = &CreatedResultCode;
    }
    if (asked.mayGroup && result == nullptr && request->hasParameter(&keyCreateGroup)) {
        std::string name;
        bool tooLong = false;
        if (readName(request, &keyNewGroupName, name, tooLong) && !name.empty()) {
            for (char& c : name) c = char(std::tolower((unsigned char)c));
            result = tooLong ? &VDomain::BadAccountNameError : page.domain->createGroup(name.c_str(), nullptr);
            if (result == nullptr) {
                page.domain->synchronizeSettings();
                return FormHTMLJumpPage("Group ^N created", "^D/^N.html", name.c_str(), "Group", nullptr, 0);
            }
        }
    }
    return nullptr;
}

// The creation forms, the filter field and the result line.
void RenderForms(VMutableData& shown, const VWebSettings* request, const AccountListRequest& asked,
                 ZTError result, const VAccountImport::Position& at)
{
    VBMutableData field;
    // A name posted here created nothing (a creation jumps away): it stays to be corrected.
    std::string typedName, typedGroup;
    bool tooLong = false;
    (void)readName(request, &keyNewName, typedName, tooLong);
    (void)readName(request, &keyNewGroupName, typedGroup, tooLong);
    if (asked.mayCreate) {
        shown.deleteHTMLportion('c', false);
        shown.deleteHTMLportion('k', asked.external[0] == 0);
        shown.substituteStringWithHTMLEscapes(asked.external, 'o');
        shown.substituteData(FormHTMLCheckBox(field, &VAccount::keyExternalINBOX, asked.externalInbox), 'K');
        VBMutableData menu;
        shown.substituteData(
            FormHTMLEnumMenu(menu, &keyNewType, asked.kinds, asked.kinds != nullptr ? asked.kinds[asked.kind] : ""),
            'Y');
        shown.substituteData(FormHTMLStringField(field, &keyNewName, typedName.c_str(), false, 30, maxName), 'N');
    } else {
        shown.deleteHTMLportion('c', true);
    }
    if (asked.mayGroup) {
        shown.deleteHTMLportion('g', false);
        shown.substituteData(FormHTMLStringField(field, &keyNewGroupName, typedGroup.c_str(), false, 30, maxName), 'G');
    } else {
        shown.deleteHTMLportion('g', true);
    }
    shown.substituteData(FormHTMLStringField(field, &keyFilter, asked.filter, false, 30, maxName), 'F');
    if (result != nullptr && at.line >= 0 && result != &CreatedResultCode) {
        shown.substituteString(at.column > 0 ? VHTMLLiteral("^M Line ^0 Column ^9") : VHTMLLiteral("^M Line ^0"), 'M');
        shown.substituteNumber(at.line + 1, '0');
        shown.substituteNumber(at.column, '9');
    }
    shown.substituteHTMLResultCode(result);
}

// One table in name order; a later kind replaces an entry of the same name.
struct AccountTable {
    std::map<std::string, Entry> entries;
    int accountTotal = 0, groupTotal = 0, forwarderTotal = 0;
};

AccountTable ReadAccountTable(const VDomainPage& page, const AccountListRequest& asked)
{
    AccountTable table;
    const char* filter = asked.filter;
    if (asked.showAccounts) {
        ZBRef<ZTDictionary> accounts =
            ZBRef<ZTDictionary>::adopt(page.domain->listAccounts(filter, asked.limit, &table.accountTotal));
        for (unsigned int i = 0; accounts && i < accounts->count(); i++) {
            const char* ext = accounts->cStringAtIndex(i);
            table.entries[accounts->keyAtIndex(i)] = Entry{Entry::account, ext != nullptr ? ext : "", 0};
        }
    }
    if (asked.showGroups) {
        ZBRef<ZTDictionary> groups = ZBRef<ZTDictionary>::adopt(page.domain->objects().readGroups());
        table.groupTotal = groups ? int(groups->count()) : 0;
        for (unsigned int i = 0; groups && i < groups->count(); i++) {
            if (!passes(groups->keyAtIndex(i), filter)) continue;
            auto* group = dynamic_cast<ZTDictionary*>(groups->objectAtIndex(i));
            auto* members = group != nullptr ? dynamic_cast<ZTArray*>(group->objectForKey("Members")) : nullptr;
            table.entries[groups->keyAtIndex(i)] = Entry{Entry::group, "", members != nullptr ? members->count() : 0};
        }
    }
    if (asked.showForwarders) {
        ZBRef<ZTDictionary> forwarders = ZBRef<ZTDictionary>::adopt(page.domain->objects().readForwarders());
        table.forwarderTotal = forwarders ? int(forwarders->count()) : 0;
        for (unsigned int i = 0; forwarders && i < forwarders->count(); i++) {
            if (!passes(forwarders->keyAtIndex(i), filter)) continue;
            const char* to = forwarders->cStringAtIndex(i);
            table.entries[forwarders->keyAtIndex(i)] =
                Entry{Entry::forwarder, std::string(to != nullptr ? to : "").substr(0, 78), 0};
        }
    }
    while (table.entries.size() > std::size_t(asked.limit)) table.entries.erase(std::prev(table.entries.end()));
    return table;
}

// One row; rows counts it under its kind (account, group, forwarder).
void RenderEntry(VBMutableData& rows, const VDomainPage& page, const std::string& name, const Entry& entry,
                 bool details, int counted[3])
{
    VBMutableData row;
    switch (entry.kind) {
    case Entry::group:
        row.appendHTML(groupRow);
        row.substituteNumber(entry.members, '2');
        counted[1]++;
        break;
    case Entry::forwarder:
        row.appendHTML(forwarderRow);
        row.substituteStringWithHTMLEscapes(entry.value.c_str(), '2');
        counted[2]++;
        break;
    case Entry::account: {
        ZBRef<ZTString> ext = ZBRef<ZTString>::adopt(new ZTString(entry.value.c_str(), ZTObject::plainObject));
        const ZTString* type = VAccount::typeForAccountExtension(ext.get());
        if (type == nullptr) {
            row.appendHTML(unknownRow);
            break;
        }
        row.appendHTML(accountRow);
        row.substituteStringWithHTMLEscapes(type, '2');
        VAccountAdminRules::Figures figures;
        if (details && VAccountAdminRules::ReadAccountFigures(page.domain, name.c_str(), figures, false) == nullptr) {
            if (figures.storageUsed >= 0) row.substituteRoundSize(figures.storageUsed, '3');
            row.substituteShortDate(figures.lastLogin, '4', VHTMLLiteral("Not Yet"));
            row.substituteStringWithHTMLEscapes(figures.lastAddress.c_str(), '5');
        }
        for (char c : {'3', '4', '5'}) row.substituteString(nullptr, c);
        counted[0]++;
        break;
    }
    }
    row.substituteStringWithURLEscapes(name.c_str(), 'a');
    row.substituteStringWithHTMLEscapes(name.c_str(), '1');
    rows.appendFragment(row);
}

// The rows, the list's own check boxes and the "(shown of total)" counts.
void RenderTable(VMutableData& shown, const VDomainPage& page, const AccountListRequest& asked,
                 const AccountTable& table)
{
    int counted[3] = {0, 0, 0};
    VBMutableData rows;
    for (const auto& [name, entry] : table.entries) RenderEntry(rows, page, name, entry, asked.details, counted);
    if (table.entries.empty()) shown.substituteString(tEmptyHTMLRow, 'U');
    else shown.substituteData(rows, 'U');
    VBMutableData field;
    shown.substituteData(FormHTMLLimitMenu(field, &keyLimit, asked.limit), 'I');
    shown.substituteData(FormHTMLCheckBox(field, &keyShowAccounts, asked.showAccounts), 'T');
    shown.substituteData(FormHTMLCheckBox(field, &keyShowGroups, asked.showGroups), 'J');
    shown.substituteData(FormHTMLCheckBox(field, &keyShowForwarders, asked.showForwarders), 'R');
    shown.substituteData(FormHTMLCheckBox(field, &keyDetails, asked.details), 'E');
    struct { bool on; int rows, total; char c; } counts[] = {
        {asked.showAccounts, counted[0], table.accountTotal, 't'},
        {asked.showGroups, counted[1], table.groupTotal, 'j'},
        {asked.showForwarders, counted[2], table.forwarderTotal, 'r'}};
    for (const auto& count : counts) {
        if (!count.on) {
            shown.substituteString(nullptr, count.c);
            continue;
        }
        shown.substituteString(VHTMLLiteral("(^0 of ^1)"), count.c);
        shown.substituteNumber(count.rows, '0');
        shown.substituteNumber(count.total, '1');
    }
}

}  // namespace

VMutableData* VAccountPages::webAccountList(const VDomainPage& page)
{
    const AccountListRequest asked = ReadAccountListRequest(page);
    ZTError result = nullptr;
    VAccountImport::Position at;
    if (VMutableData* jump = CreateFromRequest(page, asked, result, at)) return jump;

    ZBRef<VMutableData> loaded = ZBRef<VMutableData>::adopt(page.loadTemplate(VDomainPages::tAccountListPage));
    if (!loaded) return nullptr;
    RenderForms(*loaded, page.request, asked, result, at);
    const AccountTable table = ReadAccountTable(page, asked);
    RenderTable(*loaded, page, asked, table);
    char domainName[255];
    page.domainName(&domainName);
    loaded->substituteStringWithHTMLEscapes(domainName, 'D');
    return loaded.pass();
}
