// The WebAdmin pages of the mail modules (queue and message monitors, Router, LOCAL, PIPE,
// SMTP, the outgoing schedule, the IMAP, POP and ACAP monitors), registered by VMailPages::init,
// and what they share: loading their templates, finding their module, the host-queue monitors
// with Release and Reject, and taking a settings form all or nothing. The owners' data is read
// through their snapshots (each copied under the owner's locks); pages keep no state.
// Errors: ControlCharactersError (shown at "^M").
#pragma once

// system
#include <string>

// foundation
#include "foundation/ZBRef.h"
#include "foundation/ZTError.h"

// kernel
#include "kernel/VModule.h"

// this folder
#include "webadmin/VSettingsForm.h"

class ZTArray;
class ZTString;
class VBMutableData;
class VListener;
class VHostsQueue;
class VMutableData;
class VSettings;
class VWebSettings;

extern const ZTConstantString ControlCharactersError;  // "control characters are not allowed"

class VMailPages {
public:
    // The web layer's start-up step, after the WebAdmin core; the retire before its retire.
    static void init();
    static void retire();
};

// The page handlers (registered by init; each returns a new page, or null without its
// template or for a path that is not its own).
VMutableData* webMessageList(VWebSettings* request, char* path);
VMutableData* webMessageMonitor(VWebSettings* request, char* path);
VMutableData* WebRouterSettings(VWebSettings* request, char* path);
VMutableData* WebLocalSettings(VWebSettings* request, char* path);
VMutableData* WebLocalMonitor(VWebSettings* request, char* path);
VMutableData* WebPIPESettings(VWebSettings* request, char* path);
VMutableData* WebPIPEMonitor(VWebSettings* request, char* path);
VMutableData* WebSMTPSettings(VWebSettings* request, char* path);
VMutableData* WebSMTPMonitor(VWebSettings* request, char* path);
// The monitors of each module's sessions and host queue, grouped by the module they show.
namespace VLocalPages {
VMutableData* WebStoreMonitor(VWebSettings* request, char* path);
VMutableData* WebWaitMonitor(VWebSettings* request, char* path);
VMutableData* WebHostMonitor(VWebSettings* request, char* path);
}  // namespace VLocalPages
namespace VPIPEPages {
VMutableData* WebHostMonitor(VWebSettings* request, char* path);
}  // namespace VPIPEPages
namespace VSMTPPages {
VMutableData* WebReadMonitor(VWebSettings* request, char* path);
VMutableData* WebSendMonitor(VWebSettings* request, char* path);
VMutableData* WebWaitMonitor(VWebSettings* request, char* path);
VMutableData* WebHostMonitor(VWebSettings* request, char* path);
}  // namespace VSMTPPages
VMutableData* WebTCPScheduleSettings(VWebSettings* request, char* path);
VMutableData* WebIMAPMonitor(VWebSettings* request, char* path);
VMutableData* WebPOPMonitor(VWebSettings* request, char* path);
VMutableData* WebACAPMonitor(VWebSettings* request, char* path);

// Templates of the Monitors and Settings folders (a new page, null when missing).
VMutableData* LoadMonitorTemplate(const char* name);
VMutableData* LoadSettingsTemplate(const char* name);

// A session monitor's template with "^E" the listener's last start-up error (or nothing).
VMutableData* LoadListenerMonitor(VListener& listener, const char* name);

// The running module of that name and class, retained for the page; null when there is none.
template <typename T>
ZBRef<T> RunningModule(const char* name)
{
    return ZBRef<T>(dynamic_cast<T*>(VModule::findModuleByName(name)));
}

// The listener's busy sessions (running or parked), with its pool locked for the holder's
// life: no session ends its connection meanwhile.
class VBusySessions {
public:
    explicit VBusySessions(VListener& listener);
    ~VBusySessions();
    VBusySessions(const VBusySessions&) = delete;
    VBusySessions& operator=(const VBusySessions&) = delete;
    int count() const;
    // The session at the index as the kind T, or null when it is another kind.
    template <typename T>
    T* at(int index) const
    {
        return dynamic_cast<T*>(object(index));
    }

private:
    ZTObject* object(int index) const;
    VListener& listener;
    ZTArray* sessions;
};

// True when the text holds a control character (below 0x20, or DEL).
bool HasControlCharacters(const char* text);
// An error text as the queue monitors show it at "^marker": at most 59 characters, "^0" shown
// as "<?>" and "^1" left out, HTML-escaped.
void SubstituteErrorText(VBMutableData& page, const std::string& text, char marker);

// The waiting-hosts table of a queue into the page ("^W" rows, "^w", "^N", "^G"); each
// module's WebWaitMonitor page fills its table through it.
void webWaitMonitor(VHostsQueue& queue, VBMutableData& page);
// A module's one-host page "PREFIX/host": Release and Reject (posted) for the host, then the
// page of the template named by the prefix. Null when the path is not the prefix's.
VMutableData* HostMonitorPage(VModule& module, VHostsQueue& queue, VWebSettings* request,
                              char* path, const char* prefix);

// A text of a settings form (VSettingsForm) into its values, absent kept: blanks and tabs cut
// from both ends when trim is set; a control character refuses with ControlCharactersError,
// more than maxLength bytes with ParameterErrorCode. A refused text is kept in the values, so
// the page, which shows them, shows it as posted (nothing of a refused form is applied).
void ReadFormText(VSettingsForm& form, const ZTString* key, unsigned int maxLength, bool trim);
// A module's form: applied to the module and stored when it was posted and nothing refused.
// The settings to show: the module's new ones when applied, else the form's values.
ZBRef<VSettings> ApplyModuleSettings(VModule& module, VSettingsForm& form);
// The module's listener channel limit ("MaxInputChannels" of its "Listener") into the form's
// values (refused when absent or not a number), and its menu at "^marker" from the shown ones.
void ReadFormChannels(VSettingsForm& form);
void ShowFormChannels(VBMutableData& page, const VSettings* shown, char marker);
// A value of the settings a page shows: fallback when absent or refused (another kind, or
// outside min..max); time reads a time interval.
int ShownSettingInt(const VSettings* settings, const ZTString* key, int min, int max, int fallback,
                    bool time = false);
// A text value whole ("" when absent): a refused form shows its texts as posted, which may be
// longer than the setting takes.
std::string ShownSettingText(const VSettings* settings, const ZTString* key);
// The result of a settings page at "^M": nothing without an update, "Updated" when taken,
// else the form's first refusal.
void SubstituteFormResult(VSettingsForm& form);
// Cuts blanks and tabs from both ends, in place.
void TrimBlanks(std::string& text);
