// The access rights page of one account, in a domain and in the Master realm. The rights of a
// main-domain account (where the server rights live) change only for a "Master" holder, so a
// "UserAccounts" holder can never raise itself or anyone to "Master".

// system
#include <cstring>
#include <string>

// foundation
#include "foundation/ZBOpened.h"
#include "foundation/ZBRef.h"
#include "foundation/ZTArray.h"
#include "foundation/ZTString.h"

// mailformats
#include "mailformats/Utils.h"

// accounts
#include "accounts/VAccount.h"
#include "accounts/VAccountMailboxes.h"

// domains
#include "domains/VDomain.h"

// web
#include "web/VWebForms.h"
#include "web/VWebSettings.h"

// this folder
#include "webadmin/VDomainPages.h"

// Shows and stores the rights list of one account. Both ways in end in webAccountRights: a
// domain's dispatcher calls it directly, while webMasterAccountRights first opens the domain named
// in the path. An update is turned into a list by postedRights and stored before the page is
// filled, and the page then reads the rights back, so it shows what the domain holds rather than
// what was posted. The name tables drive both the reading and the display, so a name added to one
// is accepted and shown without other changes.
const char* const DomainSettingRightNames[] = {
    "AutoSignup",      "TrailerText",   "WebBanner",          "Foldering",        "FolderIndex",
    "MailToAllAction", "MailToUnknown", "MailRerouteAddress", "CentralDirectory", "CertificateType",
    nullptr};
// The closing null ends the loops in postedRights and putRows, so it must stay last. Each name is
// also the name of its check box in the form.
const char* const DomainObjectRightNames[] = {
    "CanCreateAccounts", "CanCreateGroups",   "CanCreateForwarders", "CanCreateLists",
    "CanCreateAliases",  "CanCreateWebPages", "CanPostAlerts",       "CanAccessMailboxes", nullptr};

namespace {

// The list the check boxes of an update ask for.
ZBRef<ZTArray> postedRights(const VWebSettings* request, bool mainDomain)
{
    // Builds a new list from nothing, so a right whose box is not ticked is absent from the result
    // and is lost when the list replaces the old one.
    ZBRef<ZTArray> list = ZBRef<ZTArray>::adopt(new ZTArray(16, ZTObject::plainObject));
    // The detailed rights count only together with the single-domain right; without it, ticked
    // boxes such as "AutoSignup" are ignored.
    if (request->hasParameter(VAccount::keySingleDomainRights)) {
        list->addCString(VAccount::keySingleDomainRights);
        for (const char* const* table : {DomainSettingRightNames, VAccount::allSettingKeysWithBasic,
                                         DomainObjectRightNames})
            for (const char* const* right = table; *right != nullptr; right++)
                if (request->hasParameter(*right)) list->addCString(*right);
    }
    // For any other domain the server rights are ignored even when posted, so they cannot enter
    // such an account's list.
    if (mainDomain) {
        // The all-domains right replaces the domain rights gathered above. This must come before
        // the server rights are added, or clearing the list would drop them too: boxes for
        // single-domain, "AutoSignup", all-domains and monitoring leave all-domains and
        // monitoring.
        if (request->hasParameter(VAccount::keyAllDomainsRights)) {
            list->removeAllObjects();
            list->addCString(VAccount::keyAllDomainsRights);
        }
        for (const char* right : {VAccount::keyServerSettingsRights, VAccount::keyMonitoringRights,
                                  VAccount::keyDirectoryRights})
            if (request->hasParameter(right)) list->addCString(right);
        // Master comes last because it stands alone: whatever else was ticked, the list then holds
        // this one right.
        if (request->hasParameter(VAccount::keyMasterRights)) {
            list->removeAllObjects();
            list->addCString(VAccount::keyMasterRights);
        }
    }
    return list;
}

// A check box named after the right for an editor, else "+" or "-".
void putControl(VBMutableData& out, const char* right, bool held, bool editable, char marker)
{
    VBMutableData box;
    if (editable) out.substituteData(CFormHTMLCheckBox(box, right, held), marker);
    else out.substituteString(held ? VHTMLLiteral("<B>+</B>") : VHTMLLiteral("<B>-</B>"), marker);
}

void putRows(VMutableData& page, const char* const* table, const ZTArray& held, bool editable,
             char marker)
{
    VBMutableData rows, row;
    for (const char* const* right = table; *right != nullptr; right++) {
        // The same row buffer serves every right, so it is emptied before the template is appended
        // again.
        row.setLength(0);
        row.appendHTML("<TR><TD>^0 ^1</TD></TR>\r\n");
        putControl(row, *right, held.containsCString(*right), editable, '0');
        row.substituteStringWithHTMLEscapes(*right, '1');
        rows.appendFragment(row);
    }
    page.substituteData(rows, marker);
}

}  // namespace

// Resolves the name, applies an update if one was posted and allowed, then fills the template from
// the stored rights. Returns null when there is no domain, no such account or alias, or no
// template.
VMutableData* VDomainPages::webAccountRights(const VDomainPage& caller, const char* accountName)
{
    // Any kind of domain: a shared one on a cluster member keeps the rights on its controller.
    VDomain* domain = caller.domain;
    char realName[255];
    // An alias is resolved into realName, and from here on only that name is used, so the rights
    // are read and stored under the account itself.
    if (domain == nullptr || !domain->accountOrAliasExists(accountName, &realName)) return nullptr;
    bool mainDomain = domain->isMainDomain();
    // Administrators of all domains edit; on the main domain only a "Master" holder does.
    bool editable = !caller.isDomainAdministrator() && (!mainDomain || CallerHoldsMaster(caller.request));
    ZTError result = nullptr;
    // An update posted by a domain administrator is passed over without a message; that caller
    // gets the read-only page.
    if (!caller.isDomainAdministrator() && caller.request->hasParameter(&keyUpdate)) {
        // Reached by an administrator of all domains without Master on a main-domain account: the
        // page shows the refusal and the rights stay unchanged.
        if (!editable) {
            result = &VAccountMailboxes::SystemAccessDeniedError;
        } else {
            ZBRef<ZTArray> list = postedRights(caller.request, mainDomain);
            // Checked again: another administrator may have removed the account meanwhile.
            result = domain->setExistingAccountRights(realName, list.get());
            if (result == nullptr) result = &UpdatedResultCode;
        }
    }
    ZBRef<VMutableData> loaded =
        ZBRef<VMutableData>::adopt(caller.loadTemplate(VDomainPages::tAccountRightsPage));
    if (!loaded) return nullptr;
    VMutableData& page = *loaded;
    ZBRef<ZTArray> held = ZBRef<ZTArray>::adopt(domain->getAccessRights(realName));
    // An account without a rights list gets an empty one, so the lookups below need no null check
    // and every right shows as not held.
    if (!held) held = ZBRef<ZTArray>::adopt(new ZTArray(1, ZTObject::plainObject));
    char domainName[255];
    caller.domainName(&domainName);
    page.substituteStringWithHTMLEscapes(realName, 'N');
    page.substituteStringWithHTMLEscapes(domainName, 'D');
    // The server rights part of the template is kept for main-domain accounts only, matching the
    // block that fills its markers.
    page.deleteHTMLportion('G', !mainDomain);

    bool showDomainRights = true;
    if (mainDomain) {
        const struct {
            const char* right;
            char marker;
        } serverRights[] = {{VAccount::keyMasterRights, 'R'}, {VAccount::keyAllDomainsRights, 'T'},
                            {VAccount::keyServerSettingsRights, 'S'}, {VAccount::keyMonitoringRights, 'O'},
                            {VAccount::keyDirectoryRights, 'C'}};
        for (const auto& entry : serverRights)
            putControl(page, entry.right, held->containsCString(entry.right), editable, entry.marker);
        // Either right makes the detailed domain rights pointless, so they are hidden even if the
        // list also holds the single-domain right.
        if (held->containsCString(VAccount::keyMasterRights) ||
            held->containsCString(VAccount::keyAllDomainsRights))
            showDomainRights = false;
    }
    bool domainRight = held->containsCString(VAccount::keySingleDomainRights);
    putControl(page, VAccount::keySingleDomainRights, domainRight, editable, 'I');
    // The detailed rows need the single-domain right in the stored list. After ticking it for the
    // first time, they appear once that update has been saved.
    showDomainRights = showDomainRights && domainRight;
    page.deleteHTMLportion('g', !showDomainRights);
    // Exactly one of the two portions survives: "e" for a caller who may edit, "E" for one who may
    // only look.
    page.deleteHTMLportion('e', !editable);
    page.deleteHTMLportion('E', editable);
    if (showDomainRights) {
        putRows(page, DomainSettingRightNames, *held, editable, 'U');
        putRows(page, VAccount::allSettingKeysWithBasic, *held, editable, 'u');
        putRows(page, DomainObjectRightNames, *held, editable, 'V');
    }
    page.substituteHTMLResultCode(result);
    return loaded.pass();
}

// Takes "AccountRights/example.com/john" apart into the domain "example.com" and the account
// "john". A path without the realm or without the second slash gives no page.
VMutableData* VDomainPages::webMasterAccountRights(VWebSettings* request, char* path)
{
    if (!DoesBeginWithRealm(path, VDomainPages::tAccountRightsPage)) return nullptr;
    char* slash = std::strchr(path, '/');
    if (slash == nullptr) return nullptr;
    std::string domainName(path, size_t(slash - path));
    ZTError error = nullptr;
    ZBOpened<VDomain> domain(VDomain::openDomain(domainName.c_str(), error));
    if (!domain) return nullptr;
    // The rights stay null, so the caller counts as an administrator of all domains; for a
    // main-domain account webAccountRights still asks for Master.
    VDomainPage page;
    page.domain = domain.get();
    page.request = request;
    return VDomainPages::webAccountRights(page, slash + 1);
}
