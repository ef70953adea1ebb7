// The pages of a domain's small objects: one group, the forwarder table, and the alerts of a
// domain or of all domains. A group or forwarder submission is checked whole before it is
// stored; a refused one stores nothing and shows the fields as they were submitted.

// system
#include <climits>
#include <cstring>
#include <string>
#include <vector>

// foundation
#include "foundation/ZBRef.h"
#include "foundation/ZTAlloc.h"
#include "foundation/ZTArray.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTString.h"
#include "foundation/ZTStringConv.h"

// mailformats
#include "mailformats/MailDates.h"
#include "mailformats/RFC822Parser.h"
#include "mailformats/TabbedFields.h"

// accounts
#include "accounts/VAccount.h"

// domains
#include "domains/VDomain.h"
#include "domains/VDomainObjects.h"
#include "domains/VDomainLayer.h"

// web
#include "web/VHTTPAdminInput.h"
#include "web/VWebForms.h"
#include "web/VWebSettings.h"

// this folder
#include "webadmin/VDomainPages.h"

namespace {

constinit const ZTConstantString keyMembers{"Members"};
constinit const ZTConstantString keyPost{"Post"};
constinit const ZTConstantString keyText{"Text"};
constinit const ZTConstantString keyStamp{"Stamp"};

constexpr unsigned int maxObjectText = 255;
// The charset of the WebAdmin pages, whose typed texts come in it.
constexpr char pageCharset[] = "ISO-8859-1";
constexpr unsigned int maxAlertText = 299;
constexpr unsigned int maxStampText = 49;

constexpr VHTMLLiteral memberRow{"<TR><TD>^1</TD></TR>\r\n"};
constexpr VHTMLLiteral forwarderRow{
    "<TR^9><TD>^1<TT>^2</TT>^3</TD><TD><TT>^4</TT>^5</TD></TR>\r\n"};
constexpr VHTMLLiteral alertRow{"<TR><TD>^0</TD><TD NOWRAP>^1</TD><TD>^2</TD></TR>\r\n"};

// A field read whole and trimmed: false when absent; tooLong when over limit bytes (a value is
// refused then, never cut).
bool readField(const VWebSettings* request, const char* name, int n, unsigned int limit,
               std::string& out, bool& tooLong)
{
    tooLong = false;
    out.clear();
    ZTTempBuffer value(request->getLongParameter(name, n));
    if (value.isEmpty()) return false;
    RemoveSurroundingSpacesAndTabs(*value);
    out = *value;
    tooLong = out.size() > limit;
    return true;
}

bool isYes(const ZTDictionary& record, const ZTString& key)
{
    const char* value = record.cStringForKey(&key);
    return value != nullptr && (ZTEqualStringsNoCase(value, "YES") || ZTEqualStringsNoCase(value, "1"));
}

// A member as stored: the local part alone for this domain, else with its domain.
ZTError memberForm(const std::string& text, const char* domainName, std::string& out)
{
    AddressBuffer local, domain;
    const char* end = ParseEmailAddress(text.c_str(), &local, &domain, nullptr, nullptr, false);
    if (end == nullptr || *end != 0) return &IncorrectEMailAddressError;
    if (domain[0] != 0 && !ZTEqualStringsNoCase(domain, domainName) && !AddDomainToAddress(&local, domain))
        return &IncorrectEMailAddressError;
    out = local;
    return nullptr;
}

VMutableData* renameRemoveBlock(const VDomainPage& caller, VHTMLLiteral kind)
{
    VMutableData* block = caller.loadTemplate(tRenameRemovePage.cString(), nullptr);
    if (block != nullptr) block->substituteString(kind, 'N');
    return block;
}

// One row of the forwarder form: what the fields hold and what the page showed before.
struct ForwarderRow {
    std::string name, shownName, address, shownAddress;
    bool changed() const { return name != shownName || address != shownAddress; }
};

std::string lower(std::string text)
{
    for (char& c : text) c = char(ZTToLower(c));
    return text;
}

// The rows of a forwarder update, up to the first "Elem" that is missing or no number.
ZTError readForwarderRows(const VWebSettings* request, std::vector<ForwarderRow>& rows)
{
    int index = 0;
    for (int n = 0; request->getNumericParameter(&index, 0, INT_MAX, &keyElem, n); n++) {
        ForwarderRow row;
        char key[24];
        bool longName = false, longAddress = false, tooLong = false;
        (void)readField(request, FormIndexedLetterKey(&key, index, 'a'), 0, 254, row.name, tooLong);
        longName = longName || tooLong;
        (void)readField(request, FormIndexedLetterKey(&key, index, 'Z'), 0, 254, row.shownName, tooLong);
        longName = longName || tooLong;
        (void)readField(request, FormIndexedLetterKey(&key, index, 'f'), 0, 254, row.address, tooLong);
        longAddress = longAddress || tooLong;
        (void)readField(request, FormIndexedLetterKey(&key, index, 'Y'), 0, 254, row.shownAddress, tooLong);
        longAddress = longAddress || tooLong;
        if (longName) return &VDomain::BadForwarderNameError;
        if (longAddress) return &IncorrectEMailAddressError;
        row.name = lower(row.name);
        rows.push_back(std::move(row));
    }
    return nullptr;
}

// The table the rows ask for, checked as a whole before replaceForwarders stores it.
ZTError applyForwarderRows(VDomain& domain, const std::vector<ForwarderRow>& rows, bool& changed)
{
    ZBRef<ZTDictionary> before = ZBRef<ZTDictionary>::adopt(domain.objects().readForwarders());
    ZBRef<ZTDictionary> table = ZBRef<ZTDictionary>::adopt(new ZTDictionary(*before, ZTObject::plainObject));
    changed = false;
    for (const ForwarderRow& row : rows) {
        if (!row.changed()) continue;
        changed = true;
        if (row.shownName.empty()) continue;
        std::string old = lower(row.shownName);
        if (table->objectForKey(old.c_str()) == nullptr) return &VDomain::UnknownForwarderError;
        table->removeObjectForKey(old.c_str());
    }
    for (const ForwarderRow& row : rows) {
        // A row emptied of its name or address is removed, not made again.
        if (!row.changed() || row.name.empty() || row.address.empty()) continue;
        if (table->objectForKey(row.name.c_str()) != nullptr) return &VDomain::ForwarderExistsError;
        // A name that was a forwarder is no account or group; any other is checked as new.
        if (before->objectForKey(row.name.c_str()) == nullptr)
            ZT_TRY(domain.checkNewObjectName(row.name.c_str(), VDomain::unlockContent));
        table->setCStringForKey(row.address.c_str(), row.name.c_str());
    }
    if (!changed) return nullptr;
    ZT_TRY(domain.objects().replaceForwarders(table.get()));
    domain.synchronizeSettings();
    return nullptr;
}

void putForwarderRows(VMutableData& page, const std::vector<ForwarderRow>& rows, bool editable)
{
    VBMutableData all, row, field;
    int index = 0;
    for (const ForwarderRow& shown : rows) {
        row.setLength(0);
        row.appendHTML(forwarderRow);
        if (!shown.shownName.empty()) {
            row.substituteString(VHTMLLiteral(" id=\"^0\""), '9');
            row.substituteStringWithHTMLEscapes(shown.shownName.c_str(), '0');
        } else {
            row.substituteString(nullptr, '9');
        }
        if (editable) {
            char key[24];
            row.substituteData(FormHTMLHiddenField(field, &keyElem, index), '1');
            row.substituteData(CFormHTMLStringField(field, FormIndexedLetterKey(&key, index, 'a'),
                                                    shown.name.c_str(), false, 30, 100),
                               '2');
            row.substituteData(CFormHTMLHiddenField(field, FormIndexedLetterKey(&key, index, 'Z'),
                                                    shown.shownName.c_str()),
                               '3');
            row.substituteData(CFormHTMLStringField(field, FormIndexedLetterKey(&key, index, 'f'),
                                                    shown.address.c_str(), false, 50, 100),
                               '4');
            row.substituteData(CFormHTMLHiddenField(field, FormIndexedLetterKey(&key, index, 'Y'),
                                                    shown.shownAddress.c_str()),
                               '5');
        } else {
            row.substituteStringWithHTMLEscapes(shown.name.c_str(), '2');
            row.substituteStringWithHTMLEscapes(shown.address.c_str(), '4');
            for (char c : {'1', '3', '5'}) row.substituteString(nullptr, c);
        }
        all.appendFragment(row);
        index++;
    }
    if (index == 0) page.substituteString(tEmptyHTMLRow, 'V');
    else page.substituteData(all, 'V');
}

// Alert texts stand in IMAP and POP answers: no control characters and no quotes.
std::string cleanAlert(const std::string& text)
{
    std::string out;
    for (char c : text)
        if (static_cast<unsigned char>(c) >= ' ' && c != 127 && c != '"' && c != '\'') out += c;
    return out;
}

}  // namespace

VMutableData* VDomainPages::webGroupProcessor(const VDomainPage& caller, const char* groupName)
{
    VDomain& domain = *caller.domain;
    VWebSettings* request = caller.request;
    bool allowed = caller.may(VDomain::keyCanCreateGroups);
    if (allowed && request->hasParameter(&keyRemove)) {
        ZTError error = domain.removeGroup(groupName);
        domain.synchronizeSettings();
        if (error == nullptr)
            return FormHTMLJumpPage("Group Removed", "../^N.html",
                                    VDomainPages::tAccountListPage, nullptr, nullptr, 0);
        return FormHTMLJumpPage("Failed to remove ^N: ^D", "^P.html", groupName, error->cString(),
                                groupName, 7);
    }
    if (allowed && request->hasParameter(&keyRename)) {
        ZTTempBuffer newName(request->getLongParameter(&keyNewName));
        if (!newName.isEmpty()) {
            ZTError error = domain.renameGroup(groupName, *newName);
            domain.synchronizeSettings();
            if (error == nullptr)
                return FormHTMLJumpPage("Renamed into ^N...", "^N.html", *newName, nullptr, nullptr, 0);
            return FormHTMLJumpPage("Failed to rename into ^N: ^D", "^P.html", *newName,
                                    error->cString(), groupName, 7);
        }
    }
    ZBRef<VMutableData> loaded =
        ZBRef<VMutableData>::adopt(caller.loadTemplate(VDomainPages::tGroupSettingsPage));
    if (!loaded) return nullptr;
    ZBRef<ZTDictionary> record = ZBRef<ZTDictionary>::adopt(domain.objects().readGroup(groupName));
    if (!record) return nullptr;
    VMutableData& page = *loaded;
    ZBRef<VMutableData> block;
    if (allowed) block = ZBRef<VMutableData>::adopt(renameRemoveBlock(caller, VHTMLLiteral("Group")));
    if (block) page.substituteData(*block, 'Y');
    else page.substituteString(nullptr, 'Y');

    const ZTString* flags[] = {&VDomain::keyGroupSetReplyTo, &VDomain::keyGroupFinalDelivery,
                               &VDomain::keyGroupExpandGroups, &VDomain::keyGroupRemoveToAndCc};
    const char flagMarkers[] = {'R', 'F', 'E', 'T'};
    ZTError result = nullptr;
    std::vector<std::string> shownMembers;
    bool submitted = request->hasParameter(&keyUpdate);
    char domainName[255];
    caller.domainName(&domainName);
    if (submitted) {
        ZBRef<ZTDictionary> updated = ZBRef<ZTDictionary>::adopt(new ZTDictionary(*record, ZTObject::plainObject));
        for (const ZTString* key : flags) {
            bool on = false;
            (void)request->getBooleanParameter(&on, key);
            updated->setCStringForKey(on ? "YES" : "NO", key);
        }
        std::string text;
        bool tooLong = false;
        const char* storedName = record->cStringForKey(&VAccount::keyRealName);
        if (readField(request, VAccount::keyRealName.cString(), 0, UINT_MAX, text, tooLong))
            text = PostedKeepingCharset(text.c_str(), pageCharset, IsUTF8Text(storedName));
        else
            result = &ParameterErrorCode;
        // A longer name set in the domain's file and posted back as shown stays.
        const bool unchanged = storedName != nullptr && text == storedName;
        if (result == nullptr && !unchanged && text.size() > maxObjectText) result = &ParameterErrorCode;
        else if (result == nullptr && !unchanged) updated->setCStringForKey(text.c_str(), &VAccount::keyRealName);
        ZBRef<ZTArray> members = ZBRef<ZTArray>::adopt(new ZTArray(8, ZTObject::plainObject));
        for (int n = 0; request->hasParameter(&keyMembers, n); n++) {
            if (!readField(request, keyMembers.cString(), n, maxObjectText, text, tooLong) || text.empty())
                continue;
            shownMembers.push_back(text);
            std::string member;
            ZTError error = tooLong ? &IncorrectEMailAddressError : memberForm(text, domainName, member);
            if (error != nullptr && result == nullptr) result = error;
            if (error == nullptr && !members->containsCStringNoCase(member.c_str()))
                members->addCString(member.c_str());
        }
        updated->setObjectForKey(members.get(), &VDomain::keyGroupMembers);
        if (result == nullptr) {
            result = domain.setGroup(groupName, updated.get());
            domain.synchronizeSettings();
        }
        if (result == nullptr) {
            result = &UpdatedResultCode;
            record = ZBRef<ZTDictionary>::adopt(domain.objects().readGroup(groupName));
            if (!record) return nullptr;
            submitted = false;  // shown as stored, not after the rows as submitted
            shownMembers.clear();
        } else {
            record = updated;  // the fields as submitted
        }
    }
    VBMutableData field;
    for (int i = 0; i < 4; i++)
        page.substituteData(FormHTMLCheckBox(field, flags[i], isYes(*record, *flags[i])), flagMarkers[i]);
    const char* realName = record->cStringForKey(&VAccount::keyRealName);
    page.substituteData(CFormHTMLStoredStringField(field, VAccount::keyRealName.cString(), realName, pageCharset, 40, 255),
                        'N');
    const ZTArray* stored = record->arrayForKey(&VDomain::keyGroupMembers);
    if (!submitted)
        for (int n = 0; stored != nullptr && n < stored->count(); n++)
            if (const char* member = stored->cStringAtIndex(n)) shownMembers.push_back(member);
    if (stored == nullptr && !submitted) {
        page.substituteString(tEmptyHTMLRow, 'V');
    } else {
        VBMutableData rows, row;
        shownMembers.push_back("");
        for (const std::string& member : shownMembers) {
            row.setLength(0);
            row.appendHTML(memberRow);
            row.substituteData(FormHTMLStringField(field, &keyMembers, member.c_str(), false, 30, 100), '1');
            rows.appendFragment(row);
        }
        page.substituteData(rows, 'V');
    }
    page.substituteHTMLResultCode(result);
    page.substituteStringWithHTMLEscapes(groupName, 'A');
    page.substituteStringWithHTMLEscapes(domainName, 'D');
    return loaded.pass();
}

VMutableData* VDomainPages::webForwarders(const VDomainPage& caller)
{
    VDomain& domain = *caller.domain;
    ZBRef<VMutableData> loaded = ZBRef<VMutableData>::adopt(caller.loadTemplate("Forwarders"));
    if (!loaded) return nullptr;
    VMutableData& page = *loaded;
    bool allowed = caller.may(VDomain::keyCanCreateForwarders);
    ZTError result = nullptr;
    std::vector<ForwarderRow> rows;
    bool refused = false;
    if (allowed && caller.request->hasParameter(&keyUpdate)) {
        bool changed = false;
        result = readForwarderRows(caller.request, rows);
        if (result == nullptr) result = applyForwarderRows(domain, rows, changed);
        refused = result != nullptr;
        if (!refused && changed) result = &UpdatedResultCode;
    }
    if (!refused) {
        rows.clear();
        ZBRef<ZTDictionary> table = ZBRef<ZTDictionary>::adopt(domain.objects().readForwarders());
        for (unsigned int i = 0; i < table->count(); i++) {
            const char* address = table->cStringAtIndex(i);
            ForwarderRow row;
            row.name = row.shownName = table->keyAtIndex(i);
            row.address = row.shownAddress = address != nullptr ? address : "";
            rows.push_back(std::move(row));
        }
    }
    // A new forwarder goes into one more, empty, row.
    if (allowed && (rows.empty() || !rows.back().name.empty() || !rows.back().shownName.empty()))
        rows.push_back(ForwarderRow());
    putForwarderRows(page, rows, allowed);
    page.deleteHTMLportion('C', !allowed);
    char domainName[255];
    caller.domainName(&domainName);
    page.substituteStringWithHTMLEscapes(domainName, 'D');
    page.substituteHTMLResultCode(result);
    return loaded.pass();
}

VMutableData* VDomainPages::webAlerts(const VDomainPage& caller)
{
    VWebSettings* request = caller.request;
    VDomain* domain = caller.domain;
    bool mayPost = caller.may(VDomain::keyCanPostAlerts);
    ZTError result = nullptr;
    if (mayPost && request->hasParameter(&keyPost)) {
        std::string text;
        bool tooLong = false;
        if (readField(request, keyText.cString(), 0, maxAlertText, text, tooLong)) {
            text = PostedKeepingCharset(cleanAlert(text).c_str(), pageCharset, false);
            if (tooLong || text.size() > maxAlertText) result = &ParameterErrorCode;
            else if (text.empty()) {
            } else if (domain == nullptr) VDomainLayer::addAllDomainsAlert(text.c_str());
            else result = domain->objects().addAlert(text.c_str());
        }
    }
    if (mayPost && request->hasParameter(&keyRemove)) {
        char stamp[maxStampText + 1];
        for (int n = 0; request->getStringParameter(stamp, sizeof stamp, &keyStamp, n); n++) {
            unsigned int time = ReadACAPDateFromBuffer(stamp);
            if (time == 0) continue;
            if (domain == nullptr) VDomainLayer::removeAllDomainsAlert(time);
            else if (ZTError error = domain->objects().removeAlert(time)) result = error;
        }
    }
    ZBRef<VMutableData> loaded = ZBRef<VMutableData>::adopt(caller.loadTemplate("Alerts"));
    if (!loaded) return nullptr;
    VMutableData& page = *loaded;
    VDomain* walked = domain != nullptr ? domain : VDomain::mainDomain();
    VBMutableData rows, row, field;
    int written = 0;
    unsigned int since = 0;
    bool fromDomain = false;
    char text[4096];
    while (walked != nullptr && walked->objects().getAlert(since, &fromDomain, text, sizeof text)) {
        if (domain == nullptr && fromDomain) continue;
        row.setLength(0);
        row.appendHTML(alertRow);
        if (mayPost && (domain == nullptr || fromDomain)) {
            char date[20];
            *PutACAPDateInBuffer(since, date, date + sizeof date - 1) = 0;
            row.substituteData(FormHTMLCheckBox(field, &keyStamp, date, false), '0');
        } else {
            row.substituteString(VHTMLLiteral("&nbsp;"), '0');
        }
        if (fromDomain && domain != nullptr) row.substituteString(VHTMLLiteral("<B>^1</B>"), '1');
        row.substituteShortDate(since, '1', VHTMLLiteral("&nbsp;"));
        row.substituteData(HTMLStoredText(field, text, pageCharset), '2');
        rows.appendFragment(row);
        written++;
    }
    if (written == 0) page.substituteString(tEmptyHTMLRow, 'U');
    else page.substituteData(rows, 'U');
    page.deleteHTMLportion('p', !mayPost);
    page.deleteHTMLportion('G', domain == nullptr);
    page.deleteHTMLportion('g', domain != nullptr);
    if (mayPost) page.substituteData(FormHTMLStringField(field, &keyText, "", false, 30, 299), 'I');
    char domainName[255];
    caller.domainName(&domainName);
    page.substituteStringWithHTMLEscapes(domain != nullptr ? domainName : "Server", 'D');
    page.substituteHTMLResultCode(result);
    return loaded.pass();
}
