// The settings page of one domain and the page of the server-wide domain defaults, both from
// the template "DomainSettings". A submission is read and checked whole before anything is
// stored: a refused one stores nothing and shows the fields as they were submitted.

// system
#include <climits>
#include <cstring>
#include <pwd.h>
#include <string>
#include <unistd.h>
#include <utility>

// foundation
#include "foundation/ZBRef.h"
#include "foundation/ZTAlloc.h"
#include "foundation/ZTArray.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTString.h"
#include "foundation/ZTStringConv.h"

// mailformats
#include "mailformats/TabbedFields.h"

// kernel
#include "kernel/VSettings.h"

// accounts
#include "accounts/VAccount.h"

// domains
#include "domains/VDomainAliases.h"
#include "domains/VDomainDirectoryRecords.h"
#include "domains/VDomainLocal.h"
#include "domains/VDomainSettings.h"

// web
#include "web/VDefaultedSettings.h"
#include "web/VHTTPAdminInput.h"
#include "web/VWebForms.h"
#include "web/VWebSettings.h"

// this folder
#include "webadmin/VDomainPages.h"

namespace {

constinit const ZTConstantString keyFlushWebUser{"FlushWebUser"};
constinit const ZTConstantString keyDeleteDir{"DeleteDir"};
constinit const ZTConstantString keyInsertDir{"InsertDir"};

constexpr VHTMLLiteral aliasRow{"<TR><TD>^L</TD></TR>\r\n"};

// The checks the storage of mail makes when it uses these values, made before they are kept:
// an external INBOX only under an absolute folder, no program run as the super-user. field
// names the one refused.
ZTError checkStorageSettings(const VSettings& settings, const ZTString*& field)
{
    field = &VDomain::keyExternalLocation;
    const ZTString* location = settings.stringForKey(&VDomain::keyExternalLocation);
    if (location != nullptr && location->length() != 0) {
        std::string text = location->cString();
        if (text[0] != '/' || text.size() > 255 || (text + "/").find("/../") != std::string::npos)
            return &ParameterErrorCode;
    }
    field = &VDomain::keyOSUserName;
    const ZTString* user = settings.stringForKey(&VDomain::keyOSUserName);
    if (user != nullptr && std::strpbrk(user->cString(), "*^") == nullptr) {
        struct passwd entry, *found = nullptr;
        char buffer[4096];
        if (getpwnam_r(user->cString(), &entry, buffer, sizeof buffer, &found) == 0 &&
            found != nullptr && found->pw_uid == 0)
            return &ParameterErrorCode;
    }
    field = nullptr;
    return nullptr;
}

// "IPAddresses": dotted quads, bracketed or not, separated by blanks, tabs or one comma. False
// when text is left that is not an address (the addresses before it are kept).
bool readAddresses(const char* text, ZTArray& out)
{
    const char* p = text;
    for (;;) {
        while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') p++;
        if (*p == 0) return true;
        unsigned int address = ZTTextToInetAddress(&p);
        if (address == 0) return false;
        char shown[24];
        ZTInetAddressToString(address, shown, sizeof shown);
        out.addCString(shown);
        while (*p == ' ' || *p == '\t') p++;
        if (*p == ',') p++;
    }
}

// The text of the long setting on the page: a text area when editable, else the text.
void putText(VMutableData& page, const VDomainPage& caller, const ZTString* key,
             const VSettings& settings, char marker)
{
    const ZTString* text = settings.stringForKey(key);
    if (text == nullptr && VDomainSettings::defaultDomainSettings != nullptr)
        text = VDomainSettings::defaultDomainSettings->stringForKey(key);
    VBMutableData field;
    if (caller.may(*key))
        page.substituteData(FormHTMLTextArea(field, key, text != nullptr ? text->cString() : "",
                                             text != nullptr ? text->length() : 0, 4, 50, true),
                            marker);
    else
        page.substituteStringWithHTMLEscapes(text != nullptr ? text->cString() : "", marker);
}

// Every posted "AliasName", trimmed, the empty ones left out.
ZBRef<ZTArray> postedAliases(const VWebSettings* request)
{
    ZBRef<ZTArray> aliases = ZBRef<ZTArray>::adopt(new ZTArray(8, ZTObject::plainObject));
    for (int n = 0; request->hasParameter(&keyAliasName, n); n++) {
        ZTTempBuffer value(request->getLongParameter(&keyAliasName, n));
        if (value.isEmpty()) continue;
        if (RemoveSurroundingSpacesAndTabs(*value)) aliases->addCString(*value);
    }
    return aliases;
}

// The fifteen settings both pages share: stored from the form on an update, then shown. The
// system user of the domain's programs is a Master administrator's, as on the command port:
// to anyone else it is shown as text and its posted value is left alone. field: the one refused.
ZTError modifyAndDisplay(VWebSettings* request, VSettings* settings, const VSettings* defaults,
                         VMutableData* page, ZTArray* rights, const ZTString*& field)
{
    field = nullptr;
    VDefaultedSettings form(request, page, rights, settings, defaults);
    ZBRef<ZTArray> none = ZBRef<ZTArray>::adopt(new ZTArray(0, ZTObject::plainObject));
    bool master = request->holdsServerRight(VAccount::keyMasterRights);
    VDefaultedSettings programUser(request, page, master ? rights : none.get(), settings, defaults);
    bool update = request->hasParameter(&keyUpdate);
    if (update) {
        form.updateInt(&VDomain::keyAccountsLimit);
        form.updateInt(&VDomain::keyListsLimit);
        form.updateInt(&VDomain::keyRPOPLimit);
        form.updateSize(&VDomain::keyStorageLimit);
        form.updateEnum(&VDomain::keyExternalLockType, VDomain::externalLockTypes);
        form.updateString(&VDomain::keyExternalLocation);
        programUser.updateString(&VDomain::keyOSUserName);
        form.updateEnum(&VDomain::keyCentralDirectory, VDomain::directoryModes);
        form.updateBoolean(&VDomain::keyAutoSignup);
        form.updateEnum(&VDomain::keyActionForAll, VDomain::actionsForAll);
        form.updateEnum(&VDomain::keyActionForUnknown, VDomain::actionsForUnknown);
        form.updateEnum(&VDomain::keyFolderingMethod, VDomain::folderingMethods);
        form.updateBoolean(&VDomain::keyUseFolderIndex);
        form.updateBoolean(&VDomain::keyWebUserCache);
        form.updateString(&VDomain::keyRerouteAddress);
    }
    form.displaySize(&VDomain::keyStorageLimit, 'Z');
    form.displayInt(&VDomain::keyAccountsLimit, 'W');
    form.displayInt(&VDomain::keyListsLimit, 'Q');
    form.displayInt(&VDomain::keyRPOPLimit, 'Y');
    form.displayBoolean(&VDomain::keyAutoSignup, 'O');
    form.displayBoolean(&VDomain::keyWebUserCache, 'H');
    form.displayEnum(&VDomain::keyCentralDirectory, 'E', VDomain::directoryModes);
    form.displayEnum(&VDomain::keyFolderingMethod, 'F', VDomain::folderingMethods);
    form.displayBoolean(&VDomain::keyUseFolderIndex, 'X');
    form.displayEnum(&VDomain::keyActionForAll, 'j', VDomain::actionsForAll);
    form.displayEnum(&VDomain::keyActionForUnknown, 'J', VDomain::actionsForUnknown);
    form.displayString(&VDomain::keyRerouteAddress, 'R', 30);
    form.displayString(&VDomain::keyExternalLocation, 'K', 30);
    programUser.displayString(&VDomain::keyOSUserName, 'f', 30);
    form.displayEnum(&VDomain::keyExternalLockType, 'k', VDomain::externalLockTypes);
    if (!update) return nullptr;
    if ((field = form.refusedKey()) != nullptr) return &ParameterErrorCode;
    ZT_TRY(checkStorageSettings(*settings, field));
    return &UpdatedResultCode;
}

// The server administrator's part of a domain's update: IP mode and addresses, log levels.
// A value the domain does not hold and the page showed as its default stays unset, so that a
// save as served pins nothing (under "--LogAll" the menus show the forced level 5).
bool readServerPart(VWebSettings* request, VDomain& domain, VSettings& settings,
                    const ZTString*& field)
{
    bool ok = true;
    auto refuse = [&](const ZTString* key) {
        if (ok) field = key;
        ok = false;
    };
    const char* mode = VDomain::ipManual;
    if (!request->getEnumParameter(&mode, VDomain::ipModes, &VDomain::keyIPMode)) refuse(&VDomain::keyIPMode);
    const char* inherited = domain.isMainDomain() ? VDomain::ipAllAvailable : VDomain::ipManual;
    if (mode != inherited || settings.stringForKey(&VDomain::keyIPMode) != nullptr)
        settings.addString(mode, &VDomain::keyIPMode);
    if (mode == VDomain::ipManual) {
        ZTTempBuffer text(request->getLongParameter(&VDomain::keyIPAddresses));
        if (!text.isEmpty()) {
            ZBRef<ZTArray> addresses = ZBRef<ZTArray>::adopt(new ZTArray(4, ZTObject::plainObject));
            if (!readAddresses(*text, *addresses)) refuse(&VDomain::keyIPAddresses);
            if (addresses->count() != 0 || settings.objectForKey(&VDomain::keyIPAddresses) != nullptr)
                settings.setObjectForKey(addresses.get(), &VDomain::keyIPAddresses);
        }
    } else {
        settings.removeObjectForKey(&VDomain::keyIPAddresses);
    }
    const std::pair<const ZTString*, int> levels[] = {
        {&VDomain::keyAccountsLogLevel, domain.getAccountsLogLevel()},
        {&VDomain::keyMailboxesLogLevel, domain.getMailboxesLogLevel()}};
    for (const auto& [key, shown] : levels) {
        int level = 0;
        if (request->getLogParameter(&level, key)) {
            if (level != shown || settings.objectForKey(key) != nullptr) settings.addInt(level, key);
        } else if (request->hasParameter(key)) {
            refuse(key);
        }
    }
    return ok;
}

// "TrailerText" and "WebBanner" for a caller who may change them: absent is a refusal, empty
// removes the domain's own text.
bool readTexts(VWebSettings* request, const VDomainPage& caller, VSettings& settings,
               const ZTString*& field)
{
    bool ok = true;
    for (const ZTString* key : {&VDomain::keyTrailerText, &VDomain::keyWebBannerText}) {
        if (!caller.may(*key)) continue;
        ZTTempBuffer text(request->getLongParameter(key));
        if (text.isEmpty()) {
            if (ok) field = key;
            ok = false;
        }
        else if ((*text)[0] == 0) settings.removeObjectForKey(key);
        else settings.addString(*text, key);
    }
    return ok;
}

// The IP part shown to a server administrator: the mode menu, the stored addresses when set by
// hand (a refused text as it was posted), and the addresses that lead to the domain now.
void putAddresses(VMutableData& page, VDomain& domain, const VSettings& settings, const char* posted)
{
    VBMutableData field;
    const char* mode = domain.settings().getIPMode();
    (void)settings.getEnum(&mode, VDomain::ipModes, &VDomain::keyIPMode);
    page.substituteData(FormHTMLEnumMenu(field, &VDomain::keyIPMode, VDomain::ipModes, mode), 'I');
    if (mode == VDomain::ipManual) {
        page.substituteString(VHTMLLiteral("^I (^i)"), 'i');
        std::string joined;
        const ZTArray* stored = settings.arrayForKey(&VDomain::keyIPAddresses);
        for (int n = 0; stored != nullptr && n < stored->count(); n++) {
            const char* text = stored->cStringAtIndex(n);
            if (text == nullptr) continue;
            if (!joined.empty()) joined += ",";
            joined += text;
        }
        if (posted != nullptr) joined = posted;
        page.substituteData(FormHTMLStringField(field, &VDomain::keyIPAddresses, joined.c_str(),
                                                false, 40, 100),
                            'I');
    }
    ZBRef<ZTMutableString> actual = ZBRef<ZTMutableString>::adopt(domain.addresses().stringWithIPAddresses());
    page.substituteStringWithHTMLEscapes(actual ? actual->cString() : "", 'i');
}

void putLogLevels(VMutableData& page, VDomain& domain, const VSettings& settings)
{
    VBMutableData field;
    int accounts = domain.getAccountsLogLevel(), mailboxes = domain.getMailboxesLogLevel();
    (void)settings.getInt(&accounts, 0, 5, &VDomain::keyAccountsLogLevel);
    (void)settings.getInt(&mailboxes, 0, 5, &VDomain::keyMailboxesLogLevel);
    page.substituteData(FormHTMLLogMenu(field, accounts, &VDomain::keyAccountsLogLevel), 'L');
    page.substituteData(FormHTMLLogMenu(field, mailboxes, &VDomain::keyMailboxesLogLevel), 'l');
}

void putAliases(VMutableData& page, const VDomainPage& caller, const ZTArray* aliases)
{
    VBMutableData rows, row, field;
    int n = aliases != nullptr ? aliases->count() : 0;
    // A server administrator gets one more, empty, row for a new alias.
    for (int i = 0; i < n + (caller.isDomainAdministrator() ? 0 : 1); i++) {
        const char* alias = i < n ? aliases->cStringAtIndex(i) : "";
        row.setLength(0);
        row.appendHTML(aliasRow);
        if (caller.isDomainAdministrator())
            row.substituteStringWithHTMLEscapes(alias, 'L');
        else
            row.substituteData(FormHTMLStringField(field, &keyAliasName, alias, false, 50, 100), 'L');
        rows.appendFragment(row);
    }
    page.substituteData(rows, 'V');
}

void putCounters(VMutableData& page, VDomain& domain)
{
    ZTError error = nullptr;
    ZBRef<ZTDictionary> info = ZBRef<ZTDictionary>::adopt(domain.getDomainInfo(error));
    if (!info) {
        for (char c : {'w', 'z', 'q', 'y'}) page.substituteString(VHTMLLiteral("???"), c);
        return;
    }
    page.substituteStringWithHTMLEscapes(info->cStringForKey(&VDomain::keyInfoAccounts), 'w');
    page.substituteRoundSize(0, 'z');
    page.substituteStringWithHTMLEscapes(info->cStringForKey(&VDomain::keyInfoLists), 'q');
    page.substituteStringWithHTMLEscapes(info->cStringForKey(&VDomain::keyInfoRPOPs), 'y');
}

// Stores the settings and the aliases of a checked submission; a refusal puts the settings
// that were in force back, so nothing of the submission stays.
ZTError store(VDomain& domain, VSettings* settings, const VSettings* before, ZTArray* aliases)
{
    ZTError error = domain.setSettings(settings);
    if (error == nullptr && aliases != nullptr) error = VDomainAliases::setDomainAliases(domain, aliases);
    if (error != nullptr && before != nullptr) {
        ZBRef<VSettings> again = ZBRef<VSettings>::adopt(new VSettings(*before));
        if (ZTError restored = domain.setSettings(again.get()))
            domain.log(1, "failed to put the previous settings back. %X", restored);
    }
    return error;
}

}  // namespace

VMutableData* VDomainPages::webSettings(const VDomainPage& caller)
{
    VDomain& domain = *caller.domain;
    VWebSettings* request = caller.request;
    char name[255];
    caller.domainName(&name);
    bool renameRemove = !domain.isMainDomain() && !caller.isDomainAdministrator() && caller.domainsRealm;
    if (renameRemove && request->hasParameter(&keyRemove))
        return FormHTMLJumpPage("Removing the ^D domain...",
                                VDomainPages::tDomainRemoveHTMLPage, nullptr, name,
                                nullptr, 0);
    ZBRef<VMutableData> loaded =
        ZBRef<VMutableData>::adopt(caller.loadTemplate(VDomainPages::tDomainSettingsPage));
    if (!loaded) return nullptr;
    VMutableData& page = *loaded;
    page.deleteHTMLportion('P', caller.isDomainAdministrator());
    page.deleteHTMLportion('p', false);
    page.deleteHTMLportion('g', true);
    bool directory = caller.may(VDomain::keyCentralDirectory);
    page.deleteHTMLportion('c', !directory);
    ZBRef<VMutableData> block;
    if (renameRemove)
        block = ZBRef<VMutableData>::adopt(caller.loadTemplate(tRenameRemovePage.cString(), nullptr));
    if (block) {
        block->substituteString(VHTMLLiteral("Domain"), 'N');
        page.substituteData(*block, 'S');
    } else {
        page.substituteString(nullptr, 'S');
    }
    page.substituteStringWithHTMLEscapes(name, 'D');
    if (request->hasParameter(&keyFlushWebUser)) domain.flushWebUserCache();

    ZBRef<VSettings> before = ZBRef<VSettings>::adopt(domain.settings().readSettings());
    ZBRef<VSettings> settings = ZBRef<VSettings>::adopt(domain.settings().readSettings());
    // The domain's records in the central directory: taken out, or put in for every account.
    // Either is the whole submission: the settings posted with it are not saved.
    ZTError directoryResult = nullptr;
    if (directory && request->hasParameter(&keyDeleteDir)) {
        directoryResult = domain.directoryRecords().deleteDomainObjectsFromDirectory();
        if (directoryResult == nullptr) directoryResult = &DeletedResultCode;
    } else if (directory && request->hasParameter(&keyInsertDir)) {
        ZBRef<ZTDictionary> accounts = ZBRef<ZTDictionary>::adopt(domain.listAccounts(nullptr, INT_MAX, nullptr));
        if (accounts) {
            directoryResult = domain.directoryRecords().insertDomainObjectsIntoDirectory(accounts.get());
            if (directoryResult == nullptr) directoryResult = &CreatedResultCode;
        }
    }
    const ZTString* refused = nullptr;
    ZTError result = modifyAndDisplay(request, settings.get(), VDomainSettings::defaultDomainSettings,
                                      &page, caller.rights, refused);
    if (directoryResult != nullptr) result = directoryResult;
    ZBRef<ZTArray> aliases;
    if (request->hasParameter(&keyUpdate) && !caller.isDomainAdministrator() &&
        request->hasParameter(&keyAliasName))
        aliases = postedAliases(request);
    if (result == &UpdatedResultCode) {
        bool ok = true;
        if (!caller.isDomainAdministrator()) ok = readServerPart(request, domain, *settings, refused);
        VDefaultedSettings(request, &page, caller.rights, settings.get(), VDomainSettings::defaultDomainSettings)
            .updateAccessMode(&VDomain::keyAccessModes);
        const ZTString* text = nullptr;
        ok = readTexts(request, caller, *settings, text) && ok;
        if (refused == nullptr) refused = text;
        if (!ok) result = &ParameterErrorCode;
        else if (aliases) result = VDomainAliases::checkDomainAliases(domain, aliases.get());
        else result = nullptr;
        if (result == nullptr) result = store(domain, settings.get(), before.get(), aliases.get());
        if (result == nullptr) {
            result = &UpdatedResultCode;
            aliases = nullptr;  // shown as stored
        }
    }
    VDefaultedSettings(request, &page, caller.rights, settings.get(), VDomainSettings::defaultDomainSettings)
        .displayAccessMode(&VDomain::keyAccessModes, 'B');
    if (!caller.isDomainAdministrator()) {
        putLogLevels(page, domain, *settings);
        ZTTempBuffer posted(refused == &VDomain::keyIPAddresses
                                ? request->getLongParameter(&VDomain::keyIPAddresses) : nullptr);
        putAddresses(page, domain, *settings, posted.isEmpty() ? nullptr : *posted);
    }
    putText(page, caller, &VDomain::keyTrailerText, *settings, 'T');
    putText(page, caller, &VDomain::keyWebBannerText, *settings, 't');
    if (!aliases) aliases = ZBRef<ZTArray>::adopt(VDomainAliases::getDomainAliases(domain));
    putAliases(page, caller, aliases.get());
    putCounters(page, domain);
    page.substituteHTMLRefusal(result, result == &ParameterErrorCode && refused != nullptr ? refused->cString() : nullptr);
    return loaded.pass();
}

VMutableData* VDomainPages::webDomainDefaultSettings(VWebSettings* request)
{
    ZBRef<VMutableData> loaded =
        ZBRef<VMutableData>::adopt(LoadWebAdminFile(VDomainPages::tDomainSettingsPage,
                                                    &HTMLSuffix, &AccountsWebFolder, nullptr));
    if (!loaded) return nullptr;
    VMutableData& page = *loaded;
    page.deleteHTMLportion('P', false);
    page.deleteHTMLportion('p', true);
    page.deleteHTMLportion('g', false);
    page.substituteString(nullptr, 'S');
    page.substituteString(VHTMLLiteral("<I>Default</I>"), 'D');
    ZBRef<VSettings> settings = ZBRef<VSettings>::adopt(VDomainLocal::readDomainDefaults());
    const ZTString* refused = nullptr;
    ZTError result = modifyAndDisplay(request, settings.get(), nullptr, &page, nullptr, refused);
    if (result == &UpdatedResultCode) {
        result = VDomainLocal::setDomainDefaults(settings.get());
        if (result == nullptr) result = &UpdatedResultCode;
    }
    page.substituteHTMLRefusal(result, refused != nullptr ? refused->cString() : nullptr);
    return loaded.pass();
}
