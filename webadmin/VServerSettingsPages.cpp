// The General, Strings, Rules and Rule pages, and the registration of every page of the
// server-wide settings and of the system log.

// system
#include <cstring>
#include <string>
#include <strings.h>

// foundation
#include "foundation/ZTArray.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTHost.h"
#include "foundation/ZTProcessInfo.h"
#include "foundation/ZTString.h"
#include "foundation/ZTTime.h"

// mailformats
#include "mailformats/MailDates.h"
#include "mailformats/TabbedFields.h"
#include "mailformats/Utils.h"

// kernel
#include "kernel/Server.h"
#include "kernel/VConcreteLog.h"
#include "kernel/VDNR.h"
#include "kernel/VGeneralSettings.h"
#include "kernel/VIPLists.h"

// domains
#include "domains/VDomain.h"
#include "domains/VDomainRegistry.h"

// web
#include "web/VHTTPAdminInput.h"
#include "web/VPrefixCaller.h"
#include "web/VRuleWeb.h"
#include "web/VWebForms.h"
#include "web/VWebSettings.h"

// this folder
#include "webadmin/VServerSettingsPages.h"
#include "webadmin/VSettingsForm.h"

namespace {

// This button is looked for apart from "Update", so the addresses can be read again without
// changing any setting.
constinit const ZTConstantString keyRefresh{"Refresh"};

// The log pages' filter is all a GET shows them.
const char* const logListView[] = {"Filter", nullptr};
// The list ends with a null entry; init hands it over when it registers the single-log page.
const char* const logView[] = {"Filter", "LogLevel", "From", "Till", nullptr};

// The caller takes ownership of the page and must check for null. The handlers below adopt it at
// once, so their early returns release it.
VMutableData* loadSettingsPage(const char* name)
{
    return LoadWebAdminFile(name, &HTMLSuffix, &SettingsWebFolder, nullptr);
}

// The values of the General page in force.
VSettings* generalSettings()
{
    // The caller owns the new object. WebGeneralSettings adopts it and the form works on its own
    // copy, so posted values don't reach the server before the apply step.
    auto* settings = new VSettings(ZTObject::plainObject);
    settings->addInt(theServerLogLevel.load(), &keyLogLevel);
    char name[255];
    GetClusterZoneInfo(&name);
    settings->addString(name, &keyDomainName);
    settings->addBoolean(CatchExceptions.load(), &keyCrashRecovery);
    return settings;
}

// The main domain's new name: trimmed, not empty, and either the present name in another case
// or a name no domain uses.
void readDomainName(VSettingsForm& form)
{
    // An accepted name goes into the form's values; a refused one is only recorded for redisplay,
    // and the values keep the name in force.
    const VWebSettings* request = form.getRequest();
    if (!form.isUpdate() || !request->hasParameter(&keyDomainName)) return;
    char name[256] = "";
    // The length is measured before the blanks are trimmed, so 250 characters with 6 surrounding
    // spaces count as 256 and are refused. The limit of 254 leaves room for the terminating zero
    // in the 255-byte buffers used for this name.
    bool tooLong = request->getParameter(nullptr, 0, keyDomainName.cString()) > 254;
    (void)request->getStringParameter(name, sizeof name, &keyDomainName);
    (void)RemoveSurroundingSpacesAndTabs(name);
    ZTError refusal = nullptr;
    char current[255];
    GetClusterZoneInfo(&current);
    if (tooLong || name[0] == 0 || std::strpbrk(name, "\r\n") != nullptr) {
        // CR and LF are refused along with an empty or overlong name. This test comes first, so
        // the uniqueness check sees only names that passed it.
        refusal = &ParameterErrorCode;
    } else if (strcasecmp(name, current) != 0) {
        // When only the case differs from the present name, this branch is skipped and no
        // uniqueness check is made. Otherwise a lower-case copy is checked, while the name keeps
        // its typed case for storing. Adding 32 maps 'A' (65) to 'a' (97); bytes outside A to Z
        // stay as they are.
        std::string lower = name;
        for (char& c : lower) c = char(c >= 'A' && c <= 'Z' ? c + 32 : c);
        refusal = VDomain::checkUniqueName(lower.c_str());
    }
    if (refusal == nullptr) {
        form.values().addString(name, &keyDomainName);
        return;
    }
    // The refusal stops the whole page from being applied, and the trimmed text is kept so that
    // showText displays it in place of the current name.
    form.refuse(refusal, &keyDomainName);
    form.keepPosted(&keyDomainName, name);
}

// Takes over the caller's reference to the string and releases it on return. A null string is
// accepted and passed on as null text for the marker.
void putAddresses(VMutableData* page, ZTMutableString* addresses, char marker)
{
    ZBRef<ZTMutableString> held = ZBRef<ZTMutableString>::adopt(addresses);
    page->substituteStringWithHTMLEscapes(held ? held->cString() : nullptr, marker);
}

}  // namespace

// All fields are read and checked before the first one is applied. The display part then runs for
// plain views, refused updates and accepted updates alike, taking its fields from the form's
// values.
VMutableData* WebGeneralSettings(VWebSettings* request, char*)
{
    ZBRef<VMutableData> page = ZBRef<VMutableData>::adopt(loadSettingsPage("General"));
    if (!page) return nullptr;
    // This snapshot must outlive only the form's constructor, which copies it.
    ZBRef<VSettings> current = ZBRef<VSettings>::adopt(generalSettings());
    VSettingsForm form(request, page.get(), current.get());
    form.readLevel(&keyLogLevel);
    readDomainName(form);
    form.readEnabled(&keyCrashRecovery);
    const ZTString* result = nullptr;
    if (form.shouldApply()) {
        // While everything is logged the level is left alone, as in readLevel, which ignores the
        // posted level in that state.
        if (!LogEverything) theServerLogLevel = form.number(&keyLogLevel, 3);
        // The old name is copied before it is replaced. The comparison is case-sensitive, so going
        // from example.com to Example.com counts as a rename although readDomainName treats the
        // two as the same name.
        char before[255];
        GetClusterZoneInfo(&before);
        const char* name = form.text(&keyDomainName);
        bool renamed = std::strcmp(before, name) != 0;
        if (renamed) SetClusterZoneInfo(name);
        CatchExceptions = form.flag(&keyCrashRecovery, true);
        // The new flag is handed to the process layer as well, so the choice takes effect now and
        // not just in the stored settings.
        ZTProcessInfo::catchExceptions(CatchExceptions);
        result = &UpdatedResultCode;
        // The values above are set before this call, and its error replaces the success code on
        // the page.
        if (ZTError error = VGeneralSettings::updateServerSettings()) result = error;
        else ServerLog(2, "User %s has updated the General settings", request->getUserName());
        // This comes after SetClusterZoneInfo, so the domain is renamed when the new name is
        // already in place. It depends on the rename alone, not on the result of the call above.
        if (renamed) VDomain::renameMainDomain();
    }
    // A refresh needs no "Update" and happens even if the update was refused. It must come before
    // the putAddresses calls below, or the page would list the addresses from before the refresh.
    if (request->hasParameter(&keyRefresh)) {
        VIPLists::readLocalAddresses();
        VDomainRegistry::refreshAllIPAddresses();
        VDNR::readAddresses();
    }
    char date[64];
    // One clock reading serves both the time and its zone offset, so the two agree even around a
    // change of the local offset.
    const unsigned int now = ZTGMTNonExactTime();
    // The end limit leaves the last byte of the buffer free for the terminating zero. A null
    // return gives an empty date.
    char* end = PutRFCDateInBuffer(now, ZTLocalTimeDeltaAt(now), date, date + sizeof date - 1);
    *(end != nullptr ? end : date) = 0;
    page->substituteStringWithHTMLEscapes(date, 'T');
    page->substituteStringWithHTMLEscapes(OperatingSystemName, 'O');
    page->substituteStringWithHTMLEscapes(ServerVersion, 'V');
    ZTHost* host = ZTHost::currentHost();
    const ZTString* processor = host != nullptr ? host->processorTypeName() : nullptr;
    // The machine's own name beside the family, and the width this program runs with.
    std::string machine = processor != nullptr ? processor->cString() : "???";
    if (host != nullptr && host->machineName()[0] != 0) machine += std::string(" ") + host->machineName();
    page->substituteStringWithHTMLEscapes(machine.c_str(), 'H');
    // A pointer of 8 bytes gives 64 here, one of 4 bytes gives 32.
    page->substituteNumber(int(sizeof(void*) * 8), 'h');
    putAddresses(page.get(), VDomainRegistry::stringWithLocalAddresses(), 'I');
    putAddresses(page.get(), VDNR::stringWithDNSAddresses(), 'i');
    // The field takes at most 254 characters, the same limit that readDomainName enforces on what
    // is posted.
    form.showText(&keyDomainName, 'D', 30, 254);
    form.showLevel(&keyLogLevel, 'L');
    form.showEnabled(&keyCrashRecovery, 'X');
    form.showResult(result);
    return page.pass();
}

// The defaults decide which strings exist, and the custom dictionary holds just the overridden
// ones. An update builds a complete new custom set from the form, so a string whose row is not
// posted as custom falls back to its default.
VMutableData* WebStringsSettings(VWebSettings* request, char*)
{
    ZBRef<VMutableData> page = ZBRef<VMutableData>::adopt(loadSettingsPage("Strings"));
    if (!page || DefaultServerStrings == nullptr) return nullptr;
    ZBRef<ZTDictionary> custom = ZBRef<ZTDictionary>::adopt(VGeneralSettings::getServerStrings());
    ZTError result = nullptr;
    bool update = request->hasParameter(&keyUpdate);
    if (update) {
        // The new set starts empty and is not merged with the one in force; that is how switching
        // a row back to the default removes its override.
        ZBRef<ZTDictionary> posted = ZBRef<ZTDictionary>::adopt(new ZTDictionary(ZTObject::plainObject));
        ZTError refusal = nullptr;
        char key[24];
        for (int n = 0;; n++) {
            int i = 0;
            // Each row posts its index in a hidden "String" field. The loop takes these in turn
            // and ends at the first one that is missing or not a valid number.
            if (!request->getNumericParameter(&i, 0, 2147483647, "String", n)) break;
            char name[100];
            // The name travels with the row, so the entry is found by name and not by its position
            // in the defaults. Row 3, for instance, pairs its name, choice and text through the
            // index 3.
            if (!request->getStringParameter(name, sizeof name, FormIndexedLetterKey(&key, i, 'n'))) continue;
            bool own = false;
            (void)request->getBooleanParameter(&own, FormIndexedLetterKey(&key, i, 'r'));
            // A row set to the default adds nothing to the new set, and its text field is not
            // checked.
            if (!own) continue;
            char* text = request->getLongParameter(FormIndexedLetterKey(&key, i, 's'));
            if (text == nullptr) continue;
            // A server string goes into protocol replies, which are ASCII: one line of
            // printable ASCII.
            bool bad = std::strlen(text) > 199;
            for (const char* c = text; *c != 0; c++)
                if (static_cast<unsigned char>(*c) < 32 || static_cast<unsigned char>(*c) > 126) bad = true;
            // The loop goes on after a refusal, and the bad text is still put in the set below, so
            // the page can show every row as it was submitted.
            if (bad && refusal == nullptr) refusal = &ParameterErrorCode;
            // Names without a default are dropped, so a request can't add new keys to the stored
            // set.
            if (DefaultServerStrings->objectForKey(name) != nullptr) {
                ZBRef<ZTString> value = ZBRef<ZTString>::adopt(new ZTString(text, ZTObject::plainObject));
                posted->setObjectForKey(value.get(), name);
            }
            ZTFreeMem(&text);
        }
        // A single bad text keeps the whole set from being stored.
        if (refusal != nullptr) {
            result = refusal;
        } else {
            result = VGeneralSettings::setServerStrings(posted.get());
            if (result == nullptr) result = &UpdatedResultCode;
            ServerLog(2, "User %s has updated the Server Strings", request->getUserName());
        }
        // Shown as posted when refused, as now in force otherwise.
        custom = posted;
    }
    // Both buffers are reused throughout. Each helper builds its control in the same field buffer,
    // so a control must be substituted into the row before the next one is built.
    VBMutableData row(1024), field(1024);
    char key[24];
    for (unsigned int i = 0; i < DefaultServerStrings->count(); i++) {
        const char* name = DefaultServerStrings->keyAtIndex(i);
        const char* text = custom->cStringForKey(name);
        row.setLength(0);
        // Each row ends with a fresh ^U, which is where the next row goes; this keeps the rows in
        // order.
        row.appendHTML("<TR><TD>^0^1^2</TD><TD>^3^4<BR>^5^6</TD></TR>\r\n^U");
        row.substituteStringWithHTMLEscapes(name, '0');
        row.substituteData(CFormHTMLHiddenField(field, "String", int(i)), '1');
        row.substituteData(CFormHTMLHiddenField(field, FormIndexedLetterKey(&key, int(i), 'n'), name), '2');
        row.substituteData(CFormHTMLRadioButton(field, FormIndexedLetterKey(&key, int(i), 'r'), 1, text != nullptr), '3');
        // The key still holds the 'r' name written by the line above. Both radio buttons must
        // share it to form one group, so this line has to stay before the 's' key overwrites the
        // buffer.
        row.substituteData(CFormHTMLRadioButton(field, key, 0, text == nullptr), '5');
        row.substituteData(CFormHTMLStringField(field, FormIndexedLetterKey(&key, int(i), 's'),
                                                text != nullptr ? text : "", false, 50, 199),
                           '4');
        row.substituteStringWithHTMLEscapes(DefaultServerStrings->cStringForKey(name), '6');
        page->substituteData(row, 'U');
    }
    // Removes the ^U left by the last row, or the page's own when there are no rows.
    page->substituteString(nullptr, 'U');
    page->substituteHTMLResultCode(result);
    return page.pass();
}

namespace {

// The rule pages' charset; the rules hold their texts in UTF-8.
constexpr char rulesPageCharset[] = "ISO-8859-1";

// The server-wide rule set through the rule pages; a new set is stored as a whole.
ZTError storeServerRules(ZTError result, ZTArray* changed)
{
    // Takes over the changed set, and null means that nothing changed, so the result passes
    // through untouched. A store error outranks the result handed in; a null result becomes the
    // "updated" code after a successful store.
    ZBRef<ZTArray> rules = ZBRef<ZTArray>::adopt(changed);
    if (!rules) return result;
    if (ZTError error = VGeneralSettings::setServerRules(rules.get())) return error;
    return result != nullptr ? result : &UpdatedResultCode;
}

}  // namespace

VMutableData* WebServerRules(VWebSettings* request, char*)
{
    ZBRef<VMutableData> page = ZBRef<VMutableData>::adopt(loadSettingsPage("Rules"));
    if (!page) return nullptr;
    ZBRef<ZTArray> rules = VGeneralSettings::getServerRules();
    ZTArray* changed = nullptr;
    ZTError result = VRuleWeb::webRules(true, rules.get(), changed, nullptr, false, "Rule/^0.html",
                                        request, page.get(), rulesPageCharset);
    // Noted before storeServerRules takes over the reference, since the pointer must not be relied
    // on afterwards.
    bool stored = changed != nullptr;
    result = storeServerRules(result, changed);
    // Both the "updated" and the "created" code count as success; another non-null result after a
    // change is logged as a failure.
    if (stored && result != nullptr && result != &UpdatedResultCode && result != &CreatedResultCode)
        ServerLog(1, "failed to store the Server-Wide Rules. %X", result);
    else if (stored) ServerLog(2, "User %s has updated the Server-Wide Rules", request->getUserName());
    page->substituteHTMLResultCode(result);
    return page.pass();
}

VMutableData* WebServerRule(VWebSettings* request, char* path)
{
    if (!DoesBeginWithPathComponent(path, "Rule")) return nullptr;
    ZBRef<VMutableData> page = ZBRef<VMutableData>::adopt(loadSettingsPage("Rule"));
    // The escapes are removed in place, after the prefix test, so that a rule linked as My%20Rule
    // is looked up as "My Rule".
    if (!page || !RemoveURLEscapes(path)) return nullptr;
    ZBRef<ZTArray> rules = VGeneralSettings::getServerRules();
    ZTArray* changed = nullptr;
    ZTError result = VRuleWeb::webRule(true, rules.get(), changed, path, nullptr, request, page.get(),
                                       rulesPageCharset);
    bool stored = changed != nullptr;
    result = storeServerRules(result, changed);
    if (stored && result == &UpdatedResultCode)
        ServerLog(2, "User %s has updated the Server-Wide Rules", request->getUserName());
    page->substituteHTMLResultCode(result);
    return page.pass();
}

void VServerSettingsPages::init()
{
    // A registry that does not exist is skipped, so its pages are simply not registered. Pages
    // that take a further path after their name use folderPrefix, the others wholePrefix.
    if (VPrefixCaller* settings = WebSettingsProcessors) {
        settings->add(WebGeneralSettings, "General", wholePrefix);
        settings->add(WebObscureSettings, "Obscure", wholePrefix);
        settings->add(WebAccessSettings, "Access", wholePrefix);
        settings->add(WebStringsSettings, "Strings", wholePrefix);
        settings->add(WebServerRules, "Rules", wholePrefix);
        settings->add(WebServerRule, "Rule", folderPrefix);
        settings->add(WebListenerSettings, "Listener", folderPrefix);
        settings->add(WebIPListsSettings, "IPAddresses", wholePrefix);
    }
    // The cast gives null when there is no log or it is of another kind, and the log pages are
    // then left out. Their handlers receive this object as their first argument.
    auto* log = dynamic_cast<VConcreteLog*>(SystemLog.load(std::memory_order_acquire));
    if (VPrefixCaller* monitors = WebMonitorProcessors; monitors != nullptr && log != nullptr) {
        monitors->add(WebLogOne, log, "Log", folderPrefix, logView);
        monitors->add(WebLogList, log, "LogList", wholePrefix, logListView);
    }
}

void VServerSettingsPages::retire()
{
    if (VPrefixCaller* monitors = WebMonitorProcessors) {
        monitors->remove(WebLogList);
        monitors->remove(WebLogOne);
    }
    if (VPrefixCaller* settings = WebSettingsProcessors) {
        // The list mirrors init in reverse order. A page added there needs an entry here too, or
        // its handler stays registered after retire.
        for (VPrefixCaller::Handler handler :
             {WebIPListsSettings, WebListenerSettings, WebServerRule, WebServerRules,
              WebStringsSettings, WebAccessSettings, WebObscureSettings, WebGeneralSettings})
            settings->remove(handler);
    }
}
