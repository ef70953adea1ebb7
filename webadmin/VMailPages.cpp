// The mail modules' pages: their registration and the helpers they share.

// system
#include <cstring>

// foundation
#include "foundation/ZTAlloc.h"
#include "foundation/ZTArray.h"
#include "foundation/ZTString.h"

// kernel
#include "kernel/Server.h"
#include "kernel/VListener.h"
#include "kernel/VSettings.h"

// web
#include "web/VHTTPAdminInput.h"
#include "web/VPrefixCaller.h"
#include "web/VWebForms.h"
#include "web/VWebSettings.h"

// this folder
#include "webadmin/VMailPages.h"
#include "webadmin/VWebAdminPages.h"

// Connects the mail modules' pages to the web layer and gives their handlers shared tools for
// templates, busy sessions, error texts and settings forms. Two tables drive the registration:
// init adds their rows to the monitor and settings registries, and retire takes them out again.
// For a settings page, posted fields are first read into the form's values, then the form goes to
// ApplyModuleSettings, and the page is filled from the settings it returns. Reading has to come
// first, since a refusal recorded there decides whether the form is applied.
constinit const ZTConstantString ControlCharactersError{"control characters are not allowed"};

namespace {

// What a GET of these pages may carry (everything else changes something and is posted).
const char* const queueView[] = {"Filter", nullptr};
const char* const routerView[] = {"Test", "TestAddress", "TestType", nullptr};

// One page to register, with its fields in the order the registry's add takes them. A view is a
// list of parameter names ended by a null.
struct Entry {
    VPrefixCaller::Handler handler;
    const char* prefix;
    finalPrefix final;
    const char* const* view;
};

// LOCAL, PIPE and SMTP are prefixes in settingsPages too; they don't clash because each table goes
// to its own registry. The host pages take folderPrefix, as the host follows the prefix in their
// path.
const Entry monitorPages[] = {
    {webMessageList, "Queue", wholePrefix, queueView},
    {webMessageMonitor, "Message", folderPrefix, nullptr},
    {WebLocalMonitor, "LOCAL", wholePrefix, nullptr},
    {VLocalPages::WebStoreMonitor, "LOCALStore", wholePrefix, nullptr},
    {VLocalPages::WebWaitMonitor, "LOCALWait", wholePrefix, nullptr},
    {VLocalPages::WebHostMonitor, "LOCALHost", folderPrefix, nullptr},
    {WebPIPEMonitor, "PIPE", wholePrefix, nullptr},
    {VPIPEPages::WebHostMonitor, "PIPEHost", folderPrefix, nullptr},
    {WebSMTPMonitor, "SMTP", wholePrefix, nullptr},
    {VSMTPPages::WebReadMonitor, "SMTPRead", wholePrefix, nullptr},
    {VSMTPPages::WebSendMonitor, "SMTPSend", wholePrefix, nullptr},
    {VSMTPPages::WebWaitMonitor, "SMTPWait", wholePrefix, nullptr},
    {VSMTPPages::WebHostMonitor, "SMTPHost", folderPrefix, nullptr},
    {WebIMAPMonitor, "IMAP", wholePrefix, nullptr},
    {WebPOPMonitor, "POP", wholePrefix, nullptr},
    {WebACAPMonitor, "ACAP", wholePrefix, nullptr},
};

const Entry settingsPages[] = {
    {WebRouterSettings, "Router", wholePrefix, routerView},
    {WebLocalSettings, "LOCAL", wholePrefix, nullptr},
    {WebPIPESettings, "PIPE", wholePrefix, nullptr},
    {WebSMTPSettings, "SMTP", wholePrefix, nullptr},
    {WebTCPScheduleSettings, "TCPSchedule", wholePrefix, nullptr},
};

}  // namespace

void VMailPages::init()
{
    // A registry that is null is skipped, so the other one still gets its pages.
    for (const Entry& entry : monitorPages)
        if (WebMonitorProcessors != nullptr)
            WebMonitorProcessors->add(entry.handler, entry.prefix, entry.final, entry.view);
    for (const Entry& entry : settingsPages)
        if (WebSettingsProcessors != nullptr)
            WebSettingsProcessors->add(entry.handler, entry.prefix, entry.final, entry.view);
}

void VMailPages::retire()
{
    // Rows are removed by handler, not by prefix. Each handler stands in one row of its table, so
    // one call here answers one add in init.
    for (const Entry& entry : monitorPages)
        if (WebMonitorProcessors != nullptr) WebMonitorProcessors->remove(entry.handler);
    for (const Entry& entry : settingsPages)
        if (WebSettingsProcessors != nullptr) WebSettingsProcessors->remove(entry.handler);
}

VMutableData* LoadMonitorTemplate(const char* name)
{
    return LoadWebAdminFile(name, &HTMLSuffix, &MonitorsWebFolder, nullptr);
}

VMutableData* LoadSettingsTemplate(const char* name)
{
    return LoadWebAdminFile(name, &HTMLSuffix, &SettingsWebFolder, nullptr);
}

VMutableData* LoadListenerMonitor(VListener& listener, const char* name)
{
    VMutableData* page = LoadMonitorTemplate(name);
    if (page == nullptr) return nullptr;
    ZTError error = listener.getLastError();
    // Also called without an error, so that the marker gives way to nothing instead of staying in
    // the page.
    page->substituteStringWithHTMLEscapes(error != nullptr ? error->cString() : nullptr, 'E');
    return page;
}

// Getting the list also locks the pool, so keep the holder's life short. The list is used only
// under that lock and is not released here.
VBusySessions::VBusySessions(VListener& listener) : listener(listener), sessions(listener.lockAndGetBusyStreams())
{
}

// Unlocks even when the list was null, one unlock for each construction; a copy would unlock
// twice, which is why copying is deleted.
VBusySessions::~VBusySessions() { listener.unlockStreams(); }

int VBusySessions::count() const { return sessions != nullptr ? sessions->count() : 0; }

ZTObject* VBusySessions::object(int index) const
{
    return sessions != nullptr ? sessions->objectAtIndex(index) : nullptr;
}

bool HasControlCharacters(const char* text)
{
    // Without the cast, where char is signed, a byte such as 0xE9 would be -23, below 0x20, and
    // accented letters would be refused. Tabs and line breaks do count as control characters.
    for (; *text != 0; text++)
        if (static_cast<unsigned char>(*text) < 0x20 || *text == 0x7F) return true;
    return false;
}

void SubstituteErrorText(VBMutableData& page, const std::string& text, char marker)
{
    std::string shown;
    // The length is tested before each step, so a "^0" met at 58 characters still adds three and
    // makes 61; the resize below cuts that back to 59. A "^" before another character, or at the
    // very end, is copied as it is.
    for (size_t i = 0; i < text.size() && shown.size() < 59; i++) {
        if (text[i] == '^' && i + 1 < text.size() && (text[i + 1] == '0' || text[i + 1] == '1')) {
            if (text[i + 1] == '0') shown += "<?>";
            i++;
            continue;
        }
        shown += text[i];
    }
    if (shown.size() > 59) shown.resize(59);
    // Escaping comes after the cut, so the limit counts unescaped bytes and no HTML entity is cut
    // in half.
    page.substituteStringWithHTMLEscapes(shown.data(), unsigned(shown.size()), marker);
}

void TrimBlanks(std::string& text)
{
    size_t start = text.find_first_not_of(" \t");
    if (start == std::string::npos) {
        text.clear();
        return;
    }
    // For "  a b " the first kept index is 2 and the last is 4, so 4 - 2 + 1 = 3 characters
    // remain: "a b".
    text = text.substr(start, text.find_last_not_of(" \t") - start + 1);
}

// The settings forms.

void ReadFormText(VSettingsForm& form, const ZTString* key, unsigned int maxLength, bool trim)
{
    if (!form.isUpdate()) return;
    // The buffer returned is the caller's to free, hence the copy into a string. Null means the
    // field was not posted, and the value already in the form stays.
    char* posted = form.getRequest()->getLongParameter(key);
    if (posted == nullptr) return;
    std::string text(posted);
    ZTFreeMem(&posted);
    // Trimmed before the tests: outer blanks don't count against maxLength, and an outer tab is
    // cut instead of being refused as a control character.
    if (trim) TrimBlanks(text);
    form.values().addString(text.c_str(), key);
    if (HasControlCharacters(text.c_str())) return form.refuse(&ControlCharactersError, key);
    if (text.size() > maxLength) return form.refuse(&ParameterErrorCode, key);
}

ZBRef<VSettings> ApplyModuleSettings(VModule& module, VSettingsForm& form)
{
    if (form.shouldApply()) {
        if (!module.setSettings(&form.values())) form.refuse(&ParameterErrorCode);
        if (ZTError stored = module.updateSettings(form.getRequest()->getUserName())) form.refuse(stored);
        if (form.refusal() == nullptr) return ZBRef<VSettings>::adopt(module.getSettings());
    }
    // The form still holds its values, so this takes a further reference, while adopt above takes
    // over the one getSettings returned.
    return ZBRef<VSettings>(&form.values());
}

void ReadFormChannels(VSettingsForm& form)
{
    int channels = 0;
    if (!form.getRequest()->getNumericParameter(&channels, 0, VListener::maxChannelLimit, &VListener::keyMaxInputChannels))
        return form.refuse(&ParameterErrorCode, &VListener::keyMaxInputChannels);
    VSettings* listener = nullptr;
    ZBRef<VSettings> copy;
    // The Listener settings are copied before the change: their other keys survive, and the object
    // the form's values hold is not altered in place.
    if (form.values().getSubOptions(&listener, &VListener::keyListener) && listener != nullptr)
        copy = ZBRef<VSettings>::adopt(new VSettings(*listener));
    else
        copy = ZBRef<VSettings>::adopt(new VSettings(ZTObject::plainObject));
    copy->addInt(channels, &VListener::keyMaxInputChannels);
    form.values().setObjectForKey(copy.get(), &VListener::keyListener);
}

void ShowFormChannels(VBMutableData& page, const VSettings* shown, char marker)
{
    VSettings* listener = nullptr;
    int channels = 0;
    if (shown->getSubOptions(&listener, &VListener::keyListener) && listener != nullptr)
        (void)listener->getInt(&channels, 0, VListener::maxChannelLimit, &VListener::keyMaxInputChannels);
    VBMutableData field(1024);
    page.substituteData(ListenerChannelsMenu(field, &VListener::keyMaxInputChannels, channels), marker);
}

int ShownSettingInt(const VSettings* settings, const ZTString* key, int min, int max, int fallback,
                    bool time)
{
    // The getters' results are ignored, so this relies on them leaving the value alone when they
    // fail.
    int value = fallback;
    if (time) (void)settings->getTimeDelta(&value, min, max, key);
    else (void)settings->getInt(&value, min, max, key);
    return value;
}

std::string ShownSettingText(const VSettings* settings, const ZTString* key)
{
    const char* text = settings->cStringForKey(key);
    return text != nullptr ? text : "";
}

void SubstituteFormResult(VSettingsForm& form)
{
    form.showResult(form.isUpdate() ? &UpdatedResultCode : nullptr);
}
