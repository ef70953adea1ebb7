// The PIPE module's pages: its settings (deliverers, the submission folder's poll interval,
// the programs' time-out, and, for a Master administrator only, the program folder and the
// account the programs run as), the deliverer monitor "PIPE" and the one-host page "PIPEHost".

// system
#include <pwd.h>
#include <sys/stat.h>

#include <string>
#include <vector>

// foundation
#include "foundation/ZTAlloc.h"
#include "foundation/ZTString.h"
#include "foundation/ZTTime.h"

// kernel
#include "kernel/Server.h"
#include "kernel/VSettings.h"

// accounts
#include "accounts/VAccount.h"

// queue
#include "queue/VPIPE.h"

// web
#include "web/VWebForms.h"
#include "web/VWebSettings.h"

// this folder
#include "webadmin/VMailPages.h"

namespace {

constinit const ZTConstantString MasterOnlyError{
    "only an administrator with the Master right may change AppDirectory and ProgramUser"};
constinit const ZTConstantString AppDirectoryError{
    "AppDirectory must be the absolute path of an existing folder that others cannot write to"};
constinit const ZTConstantString ProgramUserError{"ProgramUser must name an existing account other than root"};

const int channelValues[] = {0, 1, 3, 5, 10, 25, 50};

constexpr VHTMLLiteral busyRow{
    "<TR><TD>^S</TD><TD NOWRAP><A HREF=\"PIPEHost/^h.html\">^H</A></TD><TD>^Q</TD><TD>^I</TD><TD>^J</TD>"
    "<TD><A HREF=\"Message/^F.html\">^F</A></TD><TD>^Z</TD><TD NOWRAP>^P</TD></TR>\r\n^U"};
constexpr VHTMLLiteral idleRow{
    "<TR><TD>^S</TD><TD NOWRAP>&nbsp;</TD><TD></TD><TD>^I</TD><TD></TD><TD></TD><TD></TD><TD></TD></TR>\r\n^U"};

std::string settingText(const VSettings* settings, const ZTString* key)
{
    char buffer[256] = "";
    (void)settings->getString(buffer, sizeof buffer, key);
    return buffer;
}

// A posted text (null when absent), cut of blanks around it.
bool postedText(const VWebSettings* request, const ZTString* key, std::string& text)
{
    char* posted = request->getLongParameter(key);
    if (posted == nullptr) return false;
    text = posted;
    ZTFreeMem(&posted);
    TrimBlanks(text);
    return true;
}

// Any "@pipe" recipient runs the folder's programs: it must be the server's own to change.
bool isSafeFolder(const std::string& folder)
{
    struct stat status;
    if (folder.empty() || folder[0] != '/' || folder.size() > 255) return false;
    if (stat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return false;
    return (status.st_mode & S_IWOTH) == 0;
}

bool isSafeUser(const std::string& name)
{
    if (name.empty() || name.size() > 255) return false;
    struct passwd entry, *found = nullptr;
    char buffer[4096];
    return getpwnam_r(name.c_str(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
           found->pw_uid != 0;
}

void readPrograms(VSettingsForm& form, bool master)
{
    std::string folder, user;
    bool hasFolder = postedText(form.getRequest(), &keyAppDirectory, folder);
    bool hasUser = postedText(form.getRequest(), &VPIPE::keyProgramUser, user);
    if (!master) {
        // Others see the two read-only; posting another value is refused.
        if ((hasFolder && folder != settingText(&form.values(), &keyAppDirectory)) ||
            (hasUser && user != settingText(&form.values(), &VPIPE::keyProgramUser)))
            form.refuse(&MasterOnlyError);
        return;
    }
    // A refused value stays in its field to be corrected.
    if (hasUser) form.keepPosted(&VPIPE::keyProgramUser, user.c_str());
    if (hasFolder) {
        form.keepPosted(&keyAppDirectory, folder.c_str());
        if (HasControlCharacters(folder.c_str())) return form.refuse(&ControlCharactersError, &keyAppDirectory);
        // Empty: no program folder, so no address goes to PIPE.
        if (!folder.empty() && !isSafeFolder(folder)) return form.refuse(&AppDirectoryError);
        form.values().addString(folder.c_str(), &keyAppDirectory);
    }
    if (hasUser) {
        if (HasControlCharacters(user.c_str())) return form.refuse(&ControlCharactersError, &VPIPE::keyProgramUser);
        if (!isSafeUser(user)) return form.refuse(&ProgramUserError);
        form.values().addString(user.c_str(), &VPIPE::keyProgramUser);
    }
}

void fillSettings(VSettingsForm& form, VBMutableData& page, const VSettings* shown, bool master)
{
    VBMutableData field(4096);
    int level = 3, channels = 1, poll = 15, timeout = 120;
    (void)shown->getInt(&level, 0, 5, &keyLogLevel);
    (void)shown->getInt(&channels, 0, 50, &keyMaxChannels);
    (void)shown->getTimeDelta(&poll, 1, 86400, &keyPollInterval);
    (void)shown->getTimeDelta(&timeout, 1, 43200, &keyExecTimeOut);
    page.substituteData(FormHTMLLogMenu(field, level, &keyLogLevel), 'L');
    page.substituteData(FormHTMLMenu(field, &keyMaxChannels, channelValues, nullptr, 7, channels), 'S');
    page.substituteData(FormHTMLTimeMenu(field, &keyPollInterval, 1, 86400, poll), 'T');
    page.substituteData(FormHTMLTimeMenu(field, &keyExecTimeOut, 1, 43200, timeout), 'I');
    std::string folder = settingText(shown, &keyAppDirectory);
    std::string user = settingText(shown, &VPIPE::keyProgramUser);
    if (master) {
        // The values in force, or as posted once the form was refused.
        form.showText(&keyAppDirectory, 'R', 25, 255);
        form.showText(&VPIPE::keyProgramUser, 'U', 15, 255);
    } else {
        page.substituteStringWithHTMLEscapes(folder.c_str(), 'R');
        page.substituteStringWithHTMLEscapes(user.c_str(), 'U');
    }
}

}  // namespace

VMutableData* WebPIPESettings(VWebSettings* request, char*)
{
    ZBRef<VPIPE> module = RunningModule<VPIPE>("PIPE");
    if (!module) return nullptr;
    ZBRef<VMutableData> page = ZBRef<VMutableData>::adopt(LoadSettingsTemplate("PIPE"));
    if (!page) return nullptr;
    bool master = request->holdsServerRight(VAccount::keyMasterRights);
    ZBRef<VSettings> current = ZBRef<VSettings>::adopt(module->getSettings());
    VSettingsForm form(request, page.get(), current.get());
    if (form.isUpdate()) {
        form.readLevel(&keyLogLevel);
        form.readTime(&keyPollInterval, 1, 86400);
        form.readTime(&keyExecTimeOut, 1, 43200);
        readPrograms(form, master);
        form.readNumber(&keyMaxChannels, 0, 50);
    }
    ZBRef<VSettings> shown = ApplyModuleSettings(*module, form);
    fillSettings(form, *page, shown.get(), master);
    SubstituteFormResult(form);
    return page.pass();
}

VMutableData* WebPIPEMonitor(VWebSettings*, char*)
{
    ZBRef<VPIPE> module = RunningModule<VPIPE>("PIPE");
    if (!module) return nullptr;
    ZBRef<VMutableData> page = ZBRef<VMutableData>::adopt(LoadMonitorTemplate("PIPE"));
    if (!page) return nullptr;
    std::vector<VPIPE::DelivererShown> deliverers = module->showDeliverers();
    uint32_t now = ZTGMTNonExactTime();
    for (const VPIPE::DelivererShown& deliverer : deliverers) {
        VBMutableData row(1024);
        row.appendHTML(deliverer.running ? busyRow : idleRow);
        row.substituteStringWithHTMLEscapes(deliverer.status, 'S');
        row.substituteShortTimeInterval(int(now - deliverer.statusTime), 'I');
        if (deliverer.running) {
            // The host and the command line are a sender's text.
            row.substituteStringWithURLEscapes(deliverer.host.c_str(), 'h');
            row.substituteStringWithHTMLEscapes(deliverer.host.c_str(), 'H');
            row.substituteNumber(deliverer.batches, 'Q');
            row.substituteStringWithHTMLEscapes(deliverer.commandLine.c_str(), 'J');
            row.substituteNumber(int(deliverer.message), 'F');
            row.substituteRoundSize(deliverer.size, 'Z');
            row.substituteStringWithHTMLEscapes(deliverer.returnPath.c_str(), 'P');
        }
        page->substituteData(row, 'U');
    }
    page->substituteString(nullptr, 'U');
    page->substituteNumber(int(deliverers.size()), 'N');
    return page.pass();
}

VMutableData* VPIPEPages::WebHostMonitor(VWebSettings* request, char* path)
{
    ZBRef<VPIPE> module = RunningModule<VPIPE>("PIPE");
    if (!module || module->getHostsQueue() == nullptr) return nullptr;
    return HostMonitorPage(*module, *module->getHostsQueue(), request, path, "PIPEHost");
}
