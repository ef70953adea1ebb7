// The "Obscure" page: the accounts' update switch and the sections of the queue files, the
// resolver, the SNMP agent, the secure layer, the queue, the dequeuer, the enqueuer and the
// external authenticator, all kept in Main.settings.

// system
#include <algorithm>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// foundation
#include "foundation/ZTString.h"

// kernel
#include "kernel/Server.h"
#include "kernel/VDNR.h"
#include "kernel/VExternalPrograms.h"
#include "kernel/VGeneralSettings.h"
#include "kernel/VSNMP.h"
#include "kernel/VStream.h"
#include "kernel/VTLS.h"

// accounts
#include "accounts/VAccountLocal.h"

// queue
#include "queue/VMessage.h"
#include "queue/VTempFile.h"

// web
#include "web/VHTTPAdminInput.h"
#include "web/VWebForms.h"
#include "web/VWebSettings.h"

// this folder
#include "webadmin/VMailPages.h"
#include "webadmin/VServerSettingsPages.h"
#include "webadmin/VSettingsForm.h"

// Builds the page that shows and changes the settings of several server subsystems at once. Each
// request starts from a dictionary filled by the owners of those settings; posted fields are read
// over it and checked, and a form that may be applied goes to the owners' setters and is then
// stored. After that the dictionary is filled again, so the page shows what the owners took;
// otherwise it shows the form's own values. The external authenticator has stricter rules than the
// rest: who may change it depends on the Master right, and its command line is checked against the
// file system.
constinit const ZTConstantString ExternalProgramMasterError{
    "only an administrator with the Master right may change the external authenticator"};
constinit const ZTConstantString ExternalProgramPathError{
    "the external authenticator must be named by its absolute path"};
constinit const ZTConstantString ExternalProgramMissingError{
    "the external authenticator is not an executable file"};
constinit const ZTConstantString ExternalProgramWritableError{
    "the external authenticator may be changed by other users"};

namespace {

// The null ends the list. Reading and showing share it, so each choice offered is one the reader
// knows.
const char* const dequeuerRejectModes[] = {"headers by default", "body by default",
                                           "always headers", "always body", nullptr};
// The resolver's limit starts at 1: a menu entry the reader refuses would refuse the page.
constexpr int dnrRequestValues[] = {1, 3, 5, 10, 15, 25, 50, 100, 250, 500};
// Keep these within the 1 to 50 that readSections accepts, for the same reason as above.
constexpr int dequeuerProcessorValues[] = {1, 2, 3, 5, 10, 25, 50};
// The largest signed 32-bit number: the TLS lifetime is in effect limited only from below, at 15
// seconds.
constexpr int maxSeconds = 2147483647;
// The charset of the WebAdmin pages, whose typed texts come in it.
constexpr char pageCharset[] = "ISO-8859-1";

template <typename T, int N>
constexpr int count(const T (&)[N])
{
    // The size comes from the array's type, so a plain pointer does not compile. In a list ended
    // by a null, the null would be counted too.
    return N;
}

// The settings of every section in force, as Main.settings keeps them.
VSettings* currentSettings()
{
    // The caller owns the new object. Each owner adds its own keys, so a section left out here
    // would reach the form without its values in force.
    auto* settings = new VSettings(ZTObject::plainObject);
    settings->addBoolean(VAccountLocal::accountInfoConservativeUpdate.load(), &keySaveInfoUpdates);
    VTempFile::getSettings(settings);
    VDNR::getSettings(settings);
    VSNMP::getSettings(settings);
    VStream::getSecureSettings(settings);
    VMessage::getQueueSettings(settings);
    VMessage::getDequeuerSettings(settings);
    VMessage::getEnqueuerSettings(settings);
    VExternalAuthenticator::getSettings(settings);
    return settings;
}

// The community is never shown, so an empty field keeps the one in force. Managers send it in
// UTF-8; the page posts windows-1252, and a letter it lacks as "&#N;".
void readCommunity(VSettingsForm& form)
{
    if (!form.isUpdate()) return;
    char* posted = form.getRequest()->getLongParameter(&keySNMPPassword);
    if (posted == nullptr) return;
    // Converted before the length test, so the limit counts UTF-8 bytes: 25 letters "é" make 50
    // bytes and are refused.
    std::string community = TypedAsUTF8(posted, pageCharset);
    std::memset(posted, 0, std::strlen(posted));
    ZTFreeMem(&posted);
    if (community.empty()) return;
    // The agent keeps 49 bytes.
    if (community.size() > 49 || HasControlCharacters(community.c_str()))
        form.refuse(&ParameterErrorCode, &keySNMPPassword);
    else
        form.values().addString(community.c_str(), &keySNMPPassword);
    std::fill(community.begin(), community.end(), '\0');
}

// The ranges here, in showSections and in the owners' setters must agree. A menu offering more
// than is read would get the whole form refused, and applySections ignores the setters' results,
// so a narrower setter would go unnoticed.
void readSections(VSettingsForm& form)
{
    form.readCheckBox(&keySaveInfoUpdates);
    form.readLevel(&keyTempFilesLogLevel);
    form.readEnabled(&keyTempFilesReuse);
    form.readNumber(&keyDNRMaxRequests, 1, 10000);
    form.readLevel(&keyDNRLogLevel);
    form.readLevel(&keySNMPLogLevel);
    readCommunity(form);
    form.readNumber(&keySNMPPortNumber, 0, 65535);
    form.readLevel(&keyTLSLogLevel);
    form.readTime(&keyTLSTimeToLive, 15, maxSeconds);
    form.readLevel(&keyQueueLogLevel);
    form.readLevel(&keyDequeuerLogLevel);
    // 43200 seconds are 12 hours.
    form.readTime(&keyDequeuerWaitTime, 0, 43200);
    form.readEnum(&keyDequeuerReject, dequeuerRejectModes);
    form.readNumber(&keyDequeuerProcessors, 1, 50);
    form.readLevel(&keyEnqueuerLogLevel);
    form.readLevel(&keyExternalAuthenticatorLog);
}

// The program and its switch start a process as the server's user: only a Master
// administrator changes them; anyone else's form carries them read-only.
void readExternalAuthenticator(VSettingsForm& form, bool master)
{
    if (!form.isUpdate()) return;
    const VWebSettings* request = form.getRequest();
    if (!master) {
        bool use = false;
        (void)request->getBooleanParameter(&use, &keyUseExternalAuthenticator);
        char* given = request->getLongParameter(&keyExternalAuthenticator);
        // The form still holds the values in force here, so these are compared with what was
        // posted. An absent name is no change, and neither is an absent switch, even when the
        // program is in use: the page gives these users no such fields to post. Switching it on,
        // or sending another name, refuses the form.
        bool changed = (use && !form.flag(&keyUseExternalAuthenticator)) ||
                       (given != nullptr && std::strcmp(given, form.text(&keyExternalAuthenticator)) != 0);
        ZTFreeMem(&given);
        if (changed) form.refuse(&ExternalProgramMasterError);
        // Nothing posted was put into the values, so the program and switch in force stay there,
        // and applySections sees no change.
        return;
    }
    form.readCheckBox(&keyUseExternalAuthenticator);
    form.readText(&keyExternalAuthenticator, 199);
    const char* commandLine = form.text(&keyExternalAuthenticator);
    // An empty name is allowed and skips the check. Any other name is checked at each post by a
    // Master, even if unchanged, so a program removed since then refuses the whole form until the
    // name is corrected or cleared. A null result is passed on as well and means no refusal.
    if (commandLine[0] != 0) form.refuse(CheckExternalProgram(commandLine));
}

void applySections(VSettingsForm& form)
{
    VSettings* values = &form.values();
    VAccountLocal::accountInfoConservativeUpdate = form.flag(&keySaveInfoUpdates, true);
    // The values were checked against the same ranges, so every setter takes them whole.
    (void)VTempFile::setSettings(values);
    (void)VDNR::setSettings(values);
    (void)VSNMP::setSettings(values);
    (void)VStream::setSecureSettings(values);
    (void)VMessage::setQueueSettings(values);
    (void)VMessage::setDequeuerSettings(values);
    (void)VMessage::setEnqueuerSettings(values);
    // The program is restarted only when it or its switch changed.
    ZBRef<VSettings> before = ZBRef<VSettings>::adopt(new VSettings(ZTObject::plainObject));
    // Has to be read before setSettings below, or the new values would be compared with
    // themselves.
    VExternalAuthenticator::getSettings(before.get());
    // Both the switch and the command line must match. A name missing from the settings counts as
    // empty, since strcmp cannot take null.
    bool same = form.flag(&keyUseExternalAuthenticator) ==
                    (VExternalAuthenticator::useIt.load()) &&
                std::strcmp(form.text(&keyExternalAuthenticator),
                            before->cStringForKey(&keyExternalAuthenticator) != nullptr
                                ? before->cStringForKey(&keyExternalAuthenticator)
                                : "") == 0;
    if (same) {
        // With the program unchanged only its log level is set, which needs no restart;
        // LogEverything leaves the level as it is.
        if (!LogEverything)
            VExternalAuthenticator::logLevel = form.number(&keyExternalAuthenticatorLog, 2);
    } else {
        (void)VExternalAuthenticator::setSettings(values);
    }
}

void showSections(VSettingsForm& form, bool master)
{
    VMutableData* page = form.getPage();
    form.showCheckBox(&keySaveInfoUpdates, 'I');
    form.showLevel(&keyTempFilesLogLevel, 'T');
    form.showEnabled(&keyTempFilesReuse, 't');
    form.showLevel(&keyDNRLogLevel, 'R');
    form.showMenu(&keyDNRMaxRequests, dnrRequestValues, count(dnrRequestValues), 'C');
    form.showLevel(&keySNMPLogLevel, 'N');
    form.showText(&keySNMPPortNumber, 'n', 5, 5);
    VBMutableData field(512);
    // The field is always sent empty, so the page does not reveal the community; 49 matches the
    // limit in readCommunity.
    page->substituteData(FormHTMLStringField(field, &keySNMPPassword, "", true, 12, 49), 'O');
    form.showLevel(&keyTLSLogLevel, 'Z');
    form.showTime(&keyTLSTimeToLive, 15, maxSeconds, 'z');
    form.showLevel(&keyQueueLogLevel, 'Q');
    form.showMenu(&keyDequeuerProcessors, dequeuerProcessorValues, count(dequeuerProcessorValues), 'K');
    form.showTime(&keyDequeuerWaitTime, 0, 43200, 'W');
    form.showLevel(&keyDequeuerLogLevel, 'D');
    form.showEnum(&keyDequeuerReject, dequeuerRejectModes, 'J');
    form.showLevel(&keyEnqueuerLogLevel, 'E');
    form.showLevel(&keyExternalAuthenticatorLog, 'a');
    // Both branches fill the same two markers, but only a Master gets input fields. The others get
    // plain text, so the form they post normally carries neither parameter.
    if (master) {
        form.showCheckBox(&keyUseExternalAuthenticator, 'h');
        form.showText(&keyExternalAuthenticator, 'H', 30, 199);
    } else {
        page->substituteString(form.flag(&keyUseExternalAuthenticator) ? VHTMLLiteral("on") : "off", 'h');
        VBMutableData shown(256);
        shown.appendHTML("<TT>");
        // The command line is free text and may hold "<" or "&", so it is escaped, while the tags
        // around it are added as HTML.
        shown.appendStringWithHTMLEscapes(form.text(&keyExternalAuthenticator));
        shown.appendHTML("</TT>");
        page->substituteData(shown, 'H');
    }
    // The status is shown only while the program is in use; otherwise the marker gets null.
    ZTError status = VExternalAuthenticator::getStatus();
    page->substituteStringWithHTMLEscapes(
        VExternalAuthenticator::useIt.load() && status != nullptr ? status->cString() : nullptr, 'A');
}

}  // namespace

ZTError CheckExternalProgram(const char* commandLine)
{
    // Only the first word is checked, the rest being arguments: for "/opt/auth -v" the file tested
    // is "/opt/auth".
    const char* cursor = commandLine;
    while (*cursor == ' ' || *cursor == '\t') cursor++;
    ZTError error = nullptr;
    ZBRef<ZTString> word = ZBRef<ZTString>::adopt(
        ZTString::readParameterFromCString(&cursor, error, ZTObject::plainObject));
    // No readable word and a relative path give the same error.
    if (!word || word->cString()[0] != '/') return &ExternalProgramPathError;
    struct stat status;
    // The order matters: status holds nothing usable until stat has succeeded. stat follows
    // symbolic links, so the type and mode are those of the target, and a directory fails even if
    // it has execute permission.
    if (::stat(word->cString(), &status) != 0 || !S_ISREG(status.st_mode) ||
        ::access(word->cString(), X_OK) != 0)
        return &ExternalProgramMissingError;
    // Write permission for the group or for others refuses the file: mode 0755 passes, 0775 does
    // not.
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) return &ExternalProgramWritableError;
    return nullptr;
}

VMutableData* WebObscureSettings(VWebSettings* request, char* path)
{
    ZBRef<VMutableData> loaded =
        ZBRef<VMutableData>::adopt(LoadWebAdminFile("Obscure", &HTMLSuffix, &SettingsWebFolder, nullptr));
    if (!loaded) return nullptr;
    (void)path;
    // Filled anew for each request, so a field that was not posted keeps the value in force.
    ZBRef<VSettings> current = ZBRef<VSettings>::adopt(currentSettings());
    VSettingsForm form(request, loaded.get(), current.get());
    bool master = request->holdsServerRight(VAccount::keyMasterRights);
    readSections(form);
    readExternalAuthenticator(form, master);
    const ZTString* result = nullptr;
    if (form.shouldApply()) {
        // Applied first and stored second: if storing fails, the owners already run with the new
        // values, and the page shows the error in place of the "Updated" result.
        applySections(form);
        result = &UpdatedResultCode;
        if (ZTError error = VGeneralSettings::updateServerSettings()) result = error;
        else ServerLog(2, "User %s has updated the General settings", request->getUserName());
        // What the owners hold now, as they took it.
        current = ZBRef<VSettings>::adopt(currentSettings());
        // A second form over the refreshed settings fills the fields, while the first one still
        // shows the result below, as it holds any refusal.
        VSettingsForm shown(request, loaded.get(), current.get());
        showSections(shown, master);
    } else {
        showSections(form, master);
    }
    form.showResult(result);
    // Hands the page over to the caller; on an earlier exit the reference would release it.
    return loaded.pass();
}
