// The SMTP settings page: the module's relaying and foreign-server part, the delivery part
// (channels, retry times, wake-ups, ATRN, held and secured hosts) and the receiving part
// (limits, checks, the listener's channels). Read and stored all or nothing.

// system
#include <string>
#include <vector>

// foundation
#include "foundation/ZTAlloc.h"
#include "foundation/ZTArray.h"
#include "foundation/ZTString.h"

// kernel
#include "kernel/Server.h"
#include "kernel/VListener.h"
#include "kernel/VSettings.h"

// transfer
#include "transfer/VSMTP.h"
#include "transfer/VSMTPInput.h"
#include "transfer/VSMTPOutput.h"

// web
#include "web/VWebForms.h"
#include "web/VWebSettings.h"

// this folder
#include "webadmin/VMailPages.h"
#include "webadmin/VWebAdminPages.h"

namespace {

// The module's part.
// Delivery.
constinit const ZTConstantString keyRemoveATRNPassword{"RemoveATRNPassword"};
// Receiving.

constinit const ZTConstantString HostNameError{"a host name holds characters other than printable ASCII"};

const int outputChannelValues[] = {0, 5, 10, 25, 50, 100, 250, 500, 1000, 2500};
const int perHostValues[] = {1, 2, 3, 4, 5, 7, 10, 25};
const int recipientsValues[] = {1, 3, 5, 10, 25, 50, 100, 250, 1000};

bool settingFlag(const VSettings* settings, const ZTString* key, bool fallback)
{
    bool value = fallback;
    (void)settings->getBoolean(&value, key);
    return value;
}

// A host-name text area: words split at blanks, line ends and commas, each printable ASCII;
// an empty text removes the list (an empty array).
void readHostList(VSettingsForm& form, const ZTString* key)
{
    char* posted = form.getRequest()->getLongParameter(key);
    if (posted == nullptr) return form.refuse(&ParameterErrorCode, key);
    std::string text(posted);
    ZTFreeMem(&posted);
    ZBRef<ZTArray> names = ZBRef<ZTArray>::adopt(new ZTArray(4, ZTObject::plainObject));
    bool printable = true;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find_first_of(" \t\r\n,", at);
        if (end == std::string::npos) end = text.size();
        std::string word = text.substr(at, end - at);
        at = end + 1;
        if (word.empty()) continue;
        for (char c : word)
            if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) printable = false;
        names->addCString(word.c_str());
    }
    // Shown as posted either way; a refused form applies nothing.
    form.values().setObjectForKey(names.get(), key);
    if (!printable) form.refuse(&HostNameError, key);
}

// Names joined by ",", a line break before a name that would take the line past 50.
std::string hostListText(const VSettings* settings, const ZTString* key)
{
    std::string text;
    ZTArray* names = nullptr;
    if (!settings->getArray(&names, key) || names == nullptr) return text;
    size_t line = 0;
    for (int i = 0; i < names->count(); i++) {
        const char* name = names->cStringAtIndex(i);
        if (name == nullptr) continue;
        std::string piece = text.empty() ? std::string(name) : std::string(",") + name;
        if (!text.empty() && line + piece.size() > 50) {
            text += ",\n";
            piece = name;
            line = 0;
        }
        text += piece;
        line += piece.size();
    }
    return text;
}

void readATRNPassword(VSettingsForm& form)
{
    if (form.getRequest()->hasParameter(&keyRemoveATRNPassword)) {
        form.values().addString("", &keyATRNPassword);
        return;
    }
    char* posted = form.getRequest()->getLongParameter(&keyATRNPassword);
    if (posted == nullptr) return;
    std::string password(posted);
    std::fill(posted, posted + password.size(), '\0');
    ZTFreeMem(&posted);
    // An empty field keeps the stored password.
    if (password.empty()) return;
    if (HasControlCharacters(password.c_str())) form.refuse(&ControlCharactersError);
    else if (password.size() > 99) form.refuse(&ParameterErrorCode);
    else form.values().addString(password.c_str(), &keyATRNPassword);
    std::fill(password.begin(), password.end(), '\0');
}

void readForm(VSettingsForm& form)
{
    form.readLevel(&keyLogLevel);
    ReadFormText(form, &keyForeignServer, 254, true);
    const char* foreign = form.text(&keyForeignServer);
    if (form.getRequest()->hasParameter(&keyForeignServer) && foreign != nullptr && !VSMTP::isValidForeignServer(foreign))
        form.refuse(&ParameterErrorCode, &keyForeignServer);
    form.readCheckBox(&keyUseForeignServer);
    // The box says that strangers may relay: a form without it keeps relaying closed.
    form.readCheckBox(&keyRelayStrangers);
    form.readCheckBox(&keyReleaseClients);
    form.readCheckBox(&keyRelayToBackedUp);

    form.readTime(&keyMaxAttemptsTime, 0, 1209600);
    form.readTime(&keyChangeDelayAfter, 0, 1209600);
    form.readTime(&keyDelayFailedTime, 0, 259200);
    form.readTime(&keyAltDelayFailedTime, 0, 259200);
    form.readNumber(&keyChannelsPerHost, 1, 50);
    form.readTime(&keyStartParallel, 15, 3600);
    // Absent or out of range, the pool keeps its size.
    int pool = 0;
    if (form.getRequest()->getNumericParameter(&pool, 0, 2500, &keyMaxOutputChannels)) form.values().addInt(pool, &keyMaxOutputChannels);
    form.readTime(&keyWakeupInterval, 60, 604800);
    form.readCheckBox(&keySendWakeups);
    form.readCheckBox(&keyUseATRN);
    ReadFormText(form, &keyBackupServer, 254, true);
    ReadFormText(form, &keyATRNLoginName, 99, false);
    readATRNPassword(form);
    readHostList(form, &keyHoldHosts);
    readHostList(form, &keySecureHosts);

    form.readNumber(&keyRecipientsLimit, -1, 2147483647);
    form.readSize(&keyInputSizeLimit, -1, 2147483647);
    form.readEnum(&keyVerifyReturnPath, VSMTPInput::whomNames);
    form.readEnum(&keyAdvertizeAUTH, VSMTPInput::whomNames);
    ReadFormChannels(form);
}

void fillForm(VBMutableData& page, const VSettings* shown)
{
    VBMutableData field(8192);
    page.substituteData(FormHTMLLogMenu(field, ShownSettingInt(shown, &keyLogLevel, 0, 5, 3), &keyLogLevel), 'L');
    page.substituteData(FormHTMLStringField(field, &keyForeignServer, ShownSettingText(shown, &keyForeignServer).c_str(), false, 20, 254), 'F');
    bool foreign = settingFlag(shown, &keyUseForeignServer, false);
    page.substituteData(FormHTMLRadioButton(field, &keyUseForeignServer, 0, !foreign), 'D');
    page.substituteData(FormHTMLRadioButton(field, &keyUseForeignServer, 1, foreign), 'V');
    page.substituteData(FormHTMLCheckBox(field, &keyRelayStrangers, settingFlag(shown, &keyRelayStrangers, false)), 'Y');
    page.substituteData(FormHTMLCheckBox(field, &keyReleaseClients, settingFlag(shown, &keyReleaseClients, true)), 'Z');
    page.substituteData(FormHTMLCheckBox(field, &keyRelayToBackedUp, settingFlag(shown, &keyRelayToBackedUp, false)), 'X');

    page.substituteData(FormHTMLMenu(field, &keyMaxOutputChannels, outputChannelValues, nullptr, 10,
                                     ShownSettingInt(shown, &keyMaxOutputChannels, 0, 2500, 50)),
                        'S');
    page.substituteData(FormHTMLMenu(field, &keyChannelsPerHost, perHostValues, nullptr, 8,
                                     ShownSettingInt(shown, &keyChannelsPerHost, 1, 50, 1)),
                        'H');
    struct Time {
        const ZTString* key;
        int min, max, menuMin, fallback;
        char marker;
    };
    const Time times[] = {
        {&keyMaxAttemptsTime, 0, 1209600, 60, 432000, 'R'}, {&keyChangeDelayAfter, 0, 1209600, 60, 0, 'r'},
        {&keyDelayFailedTime, 0, 259200, 0, 600, 'E'},      {&keyAltDelayFailedTime, 0, 259200, 0, 3600, 'e'},
        {&keyStartParallel, 15, 3600, 15, 300, 'A'},        {&keyWakeupInterval, 60, 604800, 60, 3600, 'U'},
    };
    for (const Time& time : times)
        page.substituteData(FormHTMLTimeMenu(field, time.key, time.menuMin, time.max,
                                             ShownSettingInt(shown, time.key, time.min, time.max, time.fallback, true)),
                            time.marker);
    page.substituteData(FormHTMLCheckBox(field, &keySendWakeups, settingFlag(shown, &keySendWakeups, false)), 'W');
    page.substituteData(FormHTMLCheckBox(field, &keyUseATRN, settingFlag(shown, &keyUseATRN, false)), 'w');
    page.substituteData(FormHTMLStringField(field, &keyBackupServer, ShownSettingText(shown, &keyBackupServer).c_str(), false, 20, 254), 'K');
    page.substituteData(FormHTMLStringField(field, &keyATRNLoginName, ShownSettingText(shown, &keyATRNLoginName).c_str(), false, 20, 99), 'C');
    // Never the stored password.
    page.substituteData(FormHTMLStringField(field, &keyATRNPassword, "", true, 20, 99), 'c');
    page.substituteData(FormHTMLCheckBox(field, &keyRemoveATRNPassword, false), 'p');
    for (auto [key, marker] : {std::pair{&keyHoldHosts, 'O'}, std::pair{&keySecureHosts, 'o'}}) {
        std::string text = hostListText(shown, key);
        page.substituteData(FormHTMLTextArea(field, key, text.data(), unsigned(text.size()), 3, 50, true), marker);
    }

    page.substituteData(FormHTMLMenu(field, &keyRecipientsLimit, recipientsValues, nullptr, 9,
                                     ShownSettingInt(shown, &keyRecipientsLimit, -1, 2147483647, 0), "unlimited"),
                        'i');
    int size = -1;
    (void)shown->getSize(&size, -1, 2147483647, &keyInputSizeLimit);
    page.substituteData(FormHTMLSizeMenu(field, &keyInputSizeLimit, size), 'I');
    for (auto [key, marker] : {std::pair{&keyVerifyReturnPath, 'P'}, std::pair{&keyAdvertizeAUTH, 'G'}}) {
        const char* whom = VSMTPInput::whomNames[0];
        (void)shown->getEnum(&whom, VSMTPInput::whomNames, key);
        page.substituteData(FormHTMLEnumMenu(field, key, VSMTPInput::whomNames, whom), marker);
    }
    ShowFormChannels(page, shown, 'T');
}

}  // namespace

VMutableData* WebSMTPSettings(VWebSettings* request, char*)
{
    ZBRef<VSMTP> module = RunningModule<VSMTP>("SMTP");
    if (!module) return nullptr;
    ZBRef<VMutableData> page = ZBRef<VMutableData>::adopt(LoadSettingsTemplate("SMTP"));
    if (!page) return nullptr;
    ZBRef<VSettings> current = ZBRef<VSettings>::adopt(module->getSettings());
    VSettingsForm form(request, page.get(), current.get());
    if (form.isUpdate()) readForm(form);
    ZBRef<VSettings> shown = ApplyModuleSettings(*module, form);
    fillForm(*page, shown.get());
    SubstituteFormResult(form);
    return page.pass();
}
