// The account defaults of the server or of one domain, and a domain's account template (the
// settings, mailboxes, subscriptions and mailbox aliases a new account gets).

// system
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

// foundation
#include "foundation/ZBRef.h"
#include "foundation/ZTAlloc.h"
#include "foundation/ZTArray.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTData.h"
#include "foundation/ZTString.h"

// mailformats
#include "mailformats/TabbedFields.h"
#include "mailformats/UTF8Converter.h"

// kernel
#include "kernel/VSettings.h"

// domains
#include "domains/VDomainLocal.h"

// web
#include "web/VWebForms.h"
#include "web/VWebSettings.h"

// this folder
#include "webadmin/VAccountForms.h"
#include "webadmin/VAccountPages.h"
#include "webadmin/VDomainPages.h"

namespace {

// Serves two administrator pages that edit what new accounts start from: the account defaults and
// a domain's account template. Each handler loads a page and a shared main form, lets
// VAccountForms change a settings object and fill that form from the request, and stores the
// object only when Update was posted and nothing was refused. The template page adds lists of
// mailboxes, subscriptions and aliases, which helpers here read from repeated fields, convert
// between typed and stored names, and draw again with a blank row for additions.
constinit const ZTConstantString keyInitialMailboxes{"InitialMailboxes"};
constinit const ZTConstantString keyInitialSubscription{"InitialSubscription"};
constinit const ZTConstantString keyInitialMailboxAliases{"InitialMailboxAliases"};

// Counted in bytes of the stored form, so a name with non-ASCII letters reaches it with fewer
// typed characters.
constexpr unsigned int maxEntry = 255;

// The cast matters where char is signed: byte 0xE9 would compare as -23 and pass for ASCII. An
// empty text counts as ASCII.
bool plainASCII(const char* text)
{
    for (; *text != 0; text++)
        if (static_cast<unsigned char>(*text) >= 0x80) return false;
    return true;
}

// A typed mailbox name in its stored IMAP form; names in ASCII are taken as they are.
std::string storedMailboxName(const char* typed)
{
    // A name typed in its encoded form, such as "Entw&APw-rfe", is ASCII and so stays as it is
    // instead of being encoded twice.
    if (plainASCII(typed)) return typed;
    ZBMutableData stored;
    (void)UTF8Converter::UTF8ToMailboxName(VAccountForms::TypedAsUTF8(typed).c_str(), stored);
    return std::string(stored.bytes(), stored.length());
}

// A stored name as the page can show it, or as stored when the page's charset cannot.
std::string shownMailboxName(const std::string& stored)
{
    ZBMutableData utf8, shown;
    // Goes through UTF-8 to the page's charset: "Entw&APw-rfe" becomes "Entwürfe", with the single
    // byte 0xFC for the "ü". When either step fails the encoded name is shown; being ASCII, it
    // comes back through storedMailboxName unchanged when the form is posted.
    if (!UTF8Converter::mailboxNameToUTF8(stored.c_str(), utf8)) return stored;
    if (!UTF8Converter::decode(utf8, "windows-1252", shown)) return stored;
    return std::string(shown.bytes(), shown.length());
}

// The indexed values of the field, trimmed, as mailbox names; false when one is too long
// (refused, never cut).
bool readList(const VWebSettings* request, const ZTString* key, bool dropInbox, std::vector<std::string>& out)
{
    // Occurrences count from 0 and the first absent one ends the loop. A blank row still counts as
    // present, so it does not hide the rows after it.
    for (int n = 0; request->hasParameter(key, n); n++) {
        ZTTempBuffer value(request->getLongParameter(key, n));
        if (value.isEmpty()) continue;
        RemoveSurroundingSpacesAndTabs(*value);
        // Tested after trimming, so " inbox " is dropped too where dropInbox is set. Clearing a
        // row is how a name is removed from the list.
        if ((*value)[0] == 0 || (dropInbox && strcasecmp(*value, "INBOX") == 0)) continue;
        std::string name = storedMailboxName(*value);
        // Names read before the long one stay in out, so a caller must not use out after false.
        if (name.size() > maxEntry) return false;
        out.push_back(std::move(name));
    }
    return true;
}

// Reads the alias table: each hidden field holds a row index, and that index gives the keys of the
// row's two text fields. False when a stored name is longer than 256 bytes; out may then be partly
// filled.
bool readAliases(const VWebSettings* request, std::vector<std::pair<std::string, std::string>>& out)
{
    for (int n = 0; request->hasParameter(&keyInitialMailboxAliases, n); n++) {
        int index = -1;
        // A row whose index is not a number from 0 up is passed over, and the rows after it are
        // still read.
        if (!request->getNumericParameter(&index, 0, 2147483647, &keyInitialMailboxAliases, n)) continue;
        char aliasKey[24], mailboxKey[24];
        ZTTempBuffer alias(request->getLongParameter(FormIndexedLetterKey(&aliasKey, index, 'a')));
        ZTTempBuffer mailbox(request->getLongParameter(FormIndexedLetterKey(&mailboxKey, index, 'm')));
        if (alias.isEmpty() || mailbox.isEmpty()) continue;
        RemoveSurroundingSpacesAndTabs(*alias);
        RemoveSurroundingSpacesAndTabs(*mailbox);
        // A pair needs both sides, so clearing either the alias or the mailbox removes the row.
        if ((*alias)[0] == 0 || (*mailbox)[0] == 0) continue;
        std::string name = storedMailboxName(*alias), target = storedMailboxName(*mailbox);
        if (name.size() > 256 || target.size() > 256) return false;
        out.emplace_back(std::move(name), std::move(target));
    }
    return true;
}

// Draws one row for each name and puts them at marker c. All fields share one key, which is what
// lets readList fetch them by occurrence.
void putList(VMutableData* shown, const ZTString* key, const std::vector<std::string>& names, char c)
{
    VBMutableData rows, field;
    auto row = [&](const char* value) {
        VBMutableData one;
        one.appendHTML(VHTMLLiteral("<TR><TD>^L</TD></TR>\r\n"));
        one.substituteData(FormHTMLStringField(field, key, value, false, 20, 100), 'L');
        rows.appendFragment(one);
    };
    for (const std::string& name : names) row(shownMailboxName(name).c_str());
    // The blank last row takes a new name: two stored names give three rows. One name can be added
    // for each update.
    row("");
    shown->substituteData(rows, c);
}

// A missing key, or a value that is not an array, gives an empty list; null items are left out.
std::vector<std::string> storedList(const VSettings* settings, const ZTString* key)
{
    std::vector<std::string> out;
    auto* list = dynamic_cast<const ZTArray*>(settings->objectForKey(key));
    for (int i = 0; list != nullptr && i < list->count(); i++)
        if (const char* item = list->cStringAtIndex(i)) out.emplace_back(item);
    return out;
}

void storeList(VSettings* settings, const ZTString* key, const std::vector<std::string>& names)
{
    // An empty list is stored as no key at all, which storedList reads back as empty.
    if (names.empty()) {
        settings->removeObjectForKey(key);
        return;
    }
    ZBRef<ZTArray> list = ZBRef<ZTArray>::adopt(new ZTArray(int(names.size()), ZTObject::plainObject));
    for (const std::string& name : names) list->addCString(name.c_str());
    settings->setObjectForKey(list.get(), key);
}

}  // namespace

// Without a domain the page edits the server-wide defaults, with one that domain's own. The
// returned page belongs to the caller; null when the domain is not a VDomainFile or a page
// template fails to load.
VMutableData* VAccountPages::webDefaultAccountSettings(const VDomainPage& page)
{
    auto* domain = dynamic_cast<VDomainFile*>(page.domain);
    if (page.domain != nullptr && domain == nullptr) return nullptr;
    ZBRef<VMutableData> loaded = ZBRef<VMutableData>::adopt(page.loadTemplate("AccountDefaults"));
    if (!loaded) return nullptr;
    VMutableData* shown = loaded.get();
    shown->deleteHTMLportion('G', domain != nullptr);
    shown->deleteHTMLportion('p', domain == nullptr);
    shown->deleteHTMLportion('P', page.rights != nullptr);
    ZBRef<VSettings> copy = ZBRef<VSettings>::adopt(domain != nullptr ? domain->settings().readAccountDefaults()
                                                                      : VDomainLocal::readAllAccountsDefaults());
    // The form code needs an object to fill, so missing defaults start as empty settings.
    if (!copy) copy = ZBRef<VSettings>::adopt(new VSettings(ZTObject::plainObject));
    // Only a domain has a level above it, so the server-wide defaults are handed to the form for a
    // domain page and null for the server page.
    ZBRef<VSettings> shownDefaults;
    if (domain != nullptr) shownDefaults = ZBRef<VSettings>::adopt(VDomainLocal::readAllAccountsDefaults());
    ZBRef<VMutableData> main = ZBRef<VMutableData>::adopt(page.loadTemplate("AccountMain"));
    if (!main) return nullptr;
    main->deleteHTMLportion('l', true);
    main->deleteHTMLportion('L', true);
    main->deleteHTMLportion('o', false);
    // Runs on a plain view as well, since it also fills the form. It changes only the copy in
    // memory; nothing is kept until the set call below. It must come before main is placed into
    // the page.
    const ZTString* refused = VAccountForms::modifyAndDisplayMainSettings(page.request, copy.get(),
                                                                          shownDefaults.get(), main.get(), page.rights);
    shown->substituteData(*main, 'y');
    ZTError result = nullptr;
    // A refused value stops the whole update, so the accepted fields beside it are not stored
    // either.
    if (page.request->hasParameter(&keyUpdate) && refused != nullptr) {
        result = &ParameterErrorCode;
    } else if (page.request->hasParameter(&keyUpdate)) {
        result = domain != nullptr ? domain->setAccountDefaults(copy.get())
                                   : VDomainLocal::setAllAccountsDefaults(copy.get());
        if (result == nullptr) result = &UpdatedResultCode;
    }
    char domainName[255] = "";
    if (page.domain != nullptr) page.domainName(&domainName);
    shown->substituteString(VHTMLLiteral("*"), 'a');
    shown->substituteStringWithHTMLEscapes(domainName, 'D');
    shown->substituteHTMLRefusal(result, refused != nullptr ? refused->cString() : nullptr);
    return loaded.pass();
}

// Only a VDomainFile has a template here; other domains, and the server as a whole, get null.
VMutableData* VAccountPages::webTemplateAccountSettings(const VDomainPage& page)
{
    auto* domain = dynamic_cast<VDomainFile*>(page.domain);
    if (domain == nullptr) return nullptr;
    const VWebSettings* request = page.request;
    ZBRef<VMutableData> loaded = ZBRef<VMutableData>::adopt(page.loadTemplate("AccountTemplate"));
    if (!loaded) return nullptr;
    VMutableData* shown = loaded.get();
    // Kept apart because a failed read leaves empty settings to show. It becomes the result
    // further down, which blocks the update, so an unread template is not overwritten with blanks.
    ZTError readError = nullptr;
    ZBRef<VSettings> settings = ZBRef<VSettings>::adopt(domain->readAccountTemplate(readError));
    if (!settings) settings = ZBRef<VSettings>::adopt(new VSettings(ZTObject::plainObject));
    ZBRef<VSettings> defaults = ZBRef<VSettings>::adopt(VAccountForms::EffectiveDefaults(domain));
    ZBRef<VMutableData> main = ZBRef<VMutableData>::adopt(page.loadTemplate("AccountMain"));
    if (!main) return nullptr;
    main->deleteHTMLportion('l', false);
    main->deleteHTMLportion('o', false);
    main->deleteHTMLportion('L', true);
    const ZTString* refused = VAccountForms::modifyAndDisplayMainSettings(request, settings.get(), defaults.get(),
                                                                          main.get(), page.rights);
    ZTError result = VAccountForms::modifyAndDisplayBasicSettings(request, settings.get(), defaults.get(),
                                                                  main.get(), page.rights);
    // The basic settings were processed after the refusal and returned their own result; this puts
    // the refusal in its place so that the update below is not entered.
    if (refused != nullptr && request->hasParameter(&keyUpdate)) result = &ParameterErrorCode;
    shown->substituteData(*main, 'y');
    if (result == nullptr) result = readError;

    // The stored lists are what the page shows unless an update passes all its checks. After a
    // refusal the typed lists are therefore gone and the stored ones appear again.
    std::vector<std::string> mailboxes = storedList(settings.get(), &keyInitialMailboxes);
    std::vector<std::string> subscription = storedList(settings.get(), &keyInitialSubscription);
    std::vector<std::pair<std::string, std::string>> aliases;
    if (auto* stored = dynamic_cast<const ZTDictionary*>(settings->objectForKey(&keyInitialMailboxAliases)))
        for (unsigned int i = 0; i < stored->count(); i++)
            if (const char* to = stored->cStringAtIndex(i)) aliases.emplace_back(stored->keyAtIndex(i), to);

    if (request->hasParameter(&keyUpdate) && result == nullptr) {
        std::vector<std::string> newMailboxes, newSubscription;
        std::vector<std::pair<std::string, std::string>> newAliases;
        // INBOX is dropped from the mailboxes but kept among the subscriptions. All three lists
        // are read into fresh vectors first, so a refusal in the last one leaves the settings'
        // lists untouched.
        if (!readList(request, &keyInitialMailboxes, true, newMailboxes) ||
            !readList(request, &keyInitialSubscription, false, newSubscription) || !readAliases(request, newAliases)) {
            result = &ParameterErrorCode;
        } else {
            // Taken over before storing, so if the store fails the page still shows what was
            // typed, beside the error.
            mailboxes = newMailboxes, subscription = newSubscription, aliases = newAliases;
            storeList(settings.get(), &keyInitialMailboxes, mailboxes);
            storeList(settings.get(), &keyInitialSubscription, subscription);
            if (aliases.empty()) {
                settings->removeObjectForKey(&keyInitialMailboxAliases);
            } else {
                ZBRef<ZTDictionary> map = ZBRef<ZTDictionary>::adopt(new ZTDictionary(ZTObject::plainObject));
                for (const auto& [alias, mailbox] : aliases) {
                    ZBRef<ZTString> to = ZBRef<ZTString>::adopt(new ZTString(mailbox.c_str(), ZTObject::plainObject));
                    map->setObjectForKey(to.get(), alias.c_str());
                }
                settings->setObjectForKey(map.get(), &keyInitialMailboxAliases);
            }
            // Writes everything at once: the main and basic settings were already changed in this
            // same object by the form calls above.
            result = domain->setAccountTemplate(settings.get());
            if (result == nullptr) result = &UpdatedResultCode;
        }
    }
    putList(shown, &keyInitialMailboxes, mailboxes, 'V');
    putList(shown, &keyInitialSubscription, subscription, 'W');
    VBMutableData rows, field;
    // Runs one past the end for a blank row: two aliases give rows 0 and 1 and an empty row 2. The
    // hidden index and the letters 'a' and 'm' must match what readAliases asks for.
    for (std::size_t i = 0; i <= aliases.size(); i++) {
        char aliasKey[24], mailboxKey[24];
        const std::string alias = i < aliases.size() ? shownMailboxName(aliases[i].first) : "";
        const std::string mailbox = i < aliases.size() ? shownMailboxName(aliases[i].second) : "";
        rows.appendHTML(VHTMLLiteral("<TR><TD>"));
        rows.appendFragment(FormHTMLHiddenField(field, &keyInitialMailboxAliases, int(i)));
        // The field buffer is reused by the next call, so each field is appended before another is
        // made.
        rows.appendFragment(CFormHTMLStringField(field, FormIndexedLetterKey(&aliasKey, int(i), 'a'), alias.c_str(), false, 15, 256));
        rows.appendHTML(VHTMLLiteral("</TD><TD>"));
        rows.appendFragment(CFormHTMLStringField(field, FormIndexedLetterKey(&mailboxKey, int(i), 'm'), mailbox.c_str(), false, 30, 256));
        rows.appendHTML(VHTMLLiteral("</TD></TR>\r\n"));
    }
    shown->substituteData(rows, 'v');
    char domainName[255];
    page.domainName(&domainName);
    shown->substituteString(VHTMLLiteral("*"), 'a');
    shown->substituteStringWithHTMLEscapes(domainName, 'D');
    // The text of a refusal is passed only with the parameter error, so another failure is not
    // explained by it. A list refused for its length has no text of its own.
    shown->substituteHTMLRefusal(result, result == &ParameterErrorCode && refused != nullptr ? refused->cString() : nullptr);
    return loaded.pass();
}
