// The LOCAL module's pages: its settings (deliverers, quota, waits, envelope field, direct
// mailboxes, detailing, global aliases) and its monitors "LOCAL", "LOCALStore", "LOCALWait"
// and "LOCALHost".

// system
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

// foundation
#include "foundation/ZTAlloc.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTString.h"
#include "foundation/ZTTime.h"

// mailformats
#include "mailformats/RFC822Headers.h"

// kernel
#include "kernel/Server.h"
#include "kernel/VSettings.h"

// queue
#include "queue/VLocal.h"
#include "queue/VQueue.h"

// web
#include "web/VWebForms.h"
#include "web/VWebSettings.h"

// this folder
#include "webadmin/VMailPages.h"

namespace {

constinit const ZTConstantString keyQuotaEnabled{"QuotaEnabled"};

const int channelValues[] = {0, 1, 3, 5, 10, 25};
const int percentValues[] = {0, 50, 75, 80, 85, 90, 95, 97, 99, 100};
constexpr int maxWait = 2592000;

constexpr VHTMLLiteral aliasRow{"<TR><TD>^0^1</TD><TD>^2</TD></TR>\r\n^U"};
constexpr VHTMLLiteral storeRow{
    "<TR BGCOLOR=\"#EEEEEE\"><TD>^I</TD><TD>^S</TD><TD>^A</TD><TD>^Q</TD><TD>^Z</TD><TD>^T</TD></TR>\r\n^U"};

// A header field name (its trailing colon is cut first).
void readEnvelopeField(VSettingsForm& form)
{
    char* posted = form.getRequest()->getLongParameter(&keyEnvelopeField);
    if (posted == nullptr) return form.refuse(&ParameterErrorCode, &keyEnvelopeField);
    std::string name(posted);
    ZTFreeMem(&posted);
    TrimBlanks(name);
    if (!name.empty() && name.back() == ':') name.pop_back();
    form.values().addString(name.c_str(), &keyEnvelopeField);
    if (HasControlCharacters(name.c_str())) return form.refuse(&ControlCharactersError, &keyEnvelopeField);
    if (name.size() > 49 || !IsRFCFieldName(name.c_str())) return form.refuse(&ParameterErrorCode, &keyEnvelopeField);
}

// The alias rows: every "GlobalAliases" field names a row whose "A" (name) and "I" (value)
// fields are read; a row blank on either side is dropped. The new table replaces the old.
void readAliases(VSettingsForm& form)
{
    ZBRef<ZTDictionary> aliases = ZBRef<ZTDictionary>::adopt(new ZTDictionary(ZTObject::plainObject));
    for (int n = 0; form.getRequest()->hasParameter(&keyGlobalAliases, n); n++) {
        int row = 0;
        if (!form.getRequest()->getNumericParameter(&row, 0, 2147483647, &keyGlobalAliases, n)) return form.refuse(&ParameterErrorCode);
        char nameKey[24], valueKey[24];
        FormIndexedLetterKey(&nameKey, row, 'A');
        FormIndexedLetterKey(&valueKey, row, 'I');
        char name[255] = "", value[255] = "";
        if (form.getRequest()->getParameter(nullptr, 0, nameKey) > 254 || form.getRequest()->getParameter(nullptr, 0, valueKey) > 254)
            return form.refuse(&ParameterErrorCode);
        (void)form.getRequest()->getStringParameter(name, sizeof name, nameKey);
        (void)form.getRequest()->getStringParameter(value, sizeof value, valueKey);
        std::string aliasName = name, aliasValue = value;
        TrimBlanks(aliasName);
        TrimBlanks(aliasValue);
        if (HasControlCharacters(aliasName.c_str()) || HasControlCharacters(aliasValue.c_str()))
            return form.refuse(&ControlCharactersError);
        if (aliasName.empty() || aliasValue.empty()) continue;
        for (char& c : aliasName) c = char(std::tolower(static_cast<unsigned char>(c)));
        ZBRef<ZTString> text = ZBRef<ZTString>::adopt(new ZTString(aliasValue.c_str(), ZTObject::plainObject));
        aliases->setObjectForKey(text.get(), aliasName.c_str());
    }
    form.values().setObjectForKey(aliases.get(), &keyGlobalAliases);
}

void readForm(VSettingsForm& form)
{
    form.readLevel(&keyLogLevel);
    form.readNumber(&keyPercentFull, 0, 100);
    if (form.getRequest()->hasParameter(&keyQuotaEnabled)) form.readNumber(&keyPercentQuotaAlert, 0, 100);
    else form.values().addInt(-1, &keyPercentQuotaAlert);
    form.readTime(&keyWaitIfFull, 0, maxWait);
    form.readTime(&keyWaitIfDisabled, 0, maxWait);
    int direct = 0;
    if (form.getRequest()->getNumericParameter(&direct, 0, 1, &keyDirectMailboxes)) form.values().addBoolean(direct == 1, &keyDirectMailboxes);
    else form.refuse(&ParameterErrorCode, &keyDirectMailboxes);
    form.readEnum(&keyDetailing, VLocal::detailingModes);
    ReadFormText(form, &keyQuotaAlertText, 199, false);
    readEnvelopeField(form);
    readAliases(form);
    form.readNumber(&keyMaxChannels, 0, 50);
}

void fillAliases(VBMutableData& page, const VSettings* shown)
{
    ZTDictionary* aliases = shown->dictionaryForKey(&keyGlobalAliases);
    unsigned int count = aliases != nullptr ? aliases->count() : 0;
    for (unsigned int i = 0; i <= count; i++) {
        VBMutableData row(512), field(512);
        row.appendHTML(aliasRow);
        char nameKey[24], valueKey[24];
        row.substituteData(FormHTMLHiddenField(field, &keyGlobalAliases, int(i)), '0');
        const char* name = i < count ? aliases->keyAtIndex(i) : "";
        const char* value = i < count ? aliases->cStringAtIndex(i) : "";
        row.substituteData(CFormHTMLStringField(field, FormIndexedLetterKey(&nameKey, int(i), 'A'), name, false, 20, 254), '1');
        row.substituteData(CFormHTMLStringField(field, FormIndexedLetterKey(&valueKey, int(i), 'I'),
                                                value != nullptr ? value : "", false, 40, 254),
                           '2');
        page.substituteData(row, 'U');
    }
    page.substituteString(nullptr, 'U');
}

void fillSettings(VBMutableData& page, const VSettings* shown)
{
    VBMutableData field(4096);
    page.substituteData(FormHTMLLogMenu(field, ShownSettingInt(shown, &keyLogLevel, 0, 5, 3), &keyLogLevel), 'L');
    page.substituteData(FormHTMLMenu(field, &keyMaxChannels, channelValues, nullptr, 6,
                                     ShownSettingInt(shown, &keyMaxChannels, 0, 50, 1)),
                        'S');
    page.substituteData(FormHTMLMenu(field, &keyPercentFull, percentValues, nullptr, 10,
                                     ShownSettingInt(shown, &keyPercentFull, 0, 100, 100)),
                        'F');
    int alert = ShownSettingInt(shown, &keyPercentQuotaAlert, -1, 100, 95);
    page.substituteData(FormHTMLMenu(field, &keyPercentQuotaAlert, percentValues, nullptr, 10, alert < 0 ? 95 : alert), 'T');
    page.substituteData(FormHTMLCheckBox(field, &keyQuotaEnabled, alert >= 0), 't');
    page.substituteData(FormHTMLTimeMenu(field, &keyWaitIfFull, 0, maxWait, ShownSettingInt(shown, &keyWaitIfFull, 0, maxWait, 0, true)), 'f');
    page.substituteData(FormHTMLTimeMenu(field, &keyWaitIfDisabled, 0, maxWait,
                                         ShownSettingInt(shown, &keyWaitIfDisabled, 0, maxWait, 172800, true)),
                        'd');
    page.substituteData(FormHTMLStringField(field, &keyEnvelopeField, ShownSettingText(shown, &keyEnvelopeField).c_str(), false, 15, 49), 'I');
    bool direct = true;
    (void)shown->getBoolean(&direct, &keyDirectMailboxes);
    page.substituteData(FormHTMLEnabledMenu(field, &keyDirectMailboxes, direct), 'R');
    const char* detailing = VLocal::detailingDisabled;
    (void)shown->getEnum(&detailing, VLocal::detailingModes, &keyDetailing);
    page.substituteData(FormHTMLEnumMenu(field, &keyDetailing, VLocal::detailingModes, detailing), 'r');
    page.substituteData(FormHTMLStringField(field, &keyQuotaAlertText, ShownSettingText(shown, &keyQuotaAlertText).c_str(), false, 30, 199), 'Q');
    fillAliases(page, shown);
}

}  // namespace

VMutableData* WebLocalSettings(VWebSettings* request, char*)
{
    ZBRef<VLocal> module = RunningModule<VLocal>("LOCAL");
    if (!module) return nullptr;
    ZBRef<VMutableData> page = ZBRef<VMutableData>::adopt(LoadSettingsTemplate("LOCAL"));
    if (!page) return nullptr;
    ZBRef<VSettings> current = ZBRef<VSettings>::adopt(module->getSettings());
    VSettingsForm form(request, page.get(), current.get());
    if (form.isUpdate()) readForm(form);
    ZBRef<VSettings> shown = ApplyModuleSettings(*module, form);
    fillSettings(*page, shown.get());
    SubstituteFormResult(form);
    return page.pass();
}

VMutableData* WebLocalMonitor(VWebSettings*, char*)
{
    return LoadMonitorTemplate("LOCAL");
}

VMutableData* VLocalPages::WebStoreMonitor(VWebSettings*, char*)
{
    ZBRef<VLocal> module = RunningModule<VLocal>("LOCAL");
    if (!module) return nullptr;
    ZBRef<VMutableData> page = ZBRef<VMutableData>::adopt(LoadMonitorTemplate("LOCALStore"));
    if (!page) return nullptr;
    std::vector<VLocal::DelivererShown> deliverers = module->showDeliverers();
    uint32_t now = ZTGMTNonExactTime();
    for (const VLocal::DelivererShown& deliverer : deliverers) {
        VBMutableData row(512);
        row.appendHTML(storeRow);
        row.substituteNumber(deliverer.number, 'I');
        row.substituteStringWithHTMLEscapes(deliverer.status, 'S');
        if (!deliverer.host.empty()) {
            row.substituteStringWithHTMLEscapes(deliverer.host.c_str(), 'A');
            row.substituteNumber(deliverer.batches, 'Q');
            row.substituteRoundSize(deliverer.size, 'Z');
            row.substituteShortTimeInterval(int(now - deliverer.statusTime), 'T');
        } else {
            for (char marker : {'A', 'Q', 'Z', 'T'}) row.substituteString(nullptr, marker);
        }
        page->substituteData(row, 'U');
    }
    page->substituteString(nullptr, 'U');
    page->substituteNumber(int(deliverers.size()), 'N');
    return page.pass();
}

VMutableData* VLocalPages::WebWaitMonitor(VWebSettings*, char*)
{
    ZBRef<VLocal> module = RunningModule<VLocal>("LOCAL");
    if (!module || module->hostsQueue() == nullptr) return nullptr;
    ZBRef<VMutableData> page = ZBRef<VMutableData>::adopt(LoadMonitorTemplate("LOCALWait"));
    if (!page) return nullptr;
    page->substituteString(nullptr, 'E');
    webWaitMonitor(*module->hostsQueue(), *page);
    return page.pass();
}

VMutableData* VLocalPages::WebHostMonitor(VWebSettings* request, char* path)
{
    ZBRef<VLocal> module = RunningModule<VLocal>("LOCAL");
    if (!module || module->hostsQueue() == nullptr) return nullptr;
    return HostMonitorPage(*module, *module->hostsQueue(), request, path, "LOCALHost");
}
