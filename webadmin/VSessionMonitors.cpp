// The session monitors of the access modules: "IMAP", "POP" and "ACAP" list each busy
// session with its client, account, age, state and the time its command has run.

// system
#include <cstdint>

// foundation
#include "foundation/ZTTime.h"

// kernel
#include "kernel/VListener.h"

// access
#include "access/VACAP.h"
#include "access/VACAPIMAPInput.h"
#include "access/VIMAP.h"
#include "access/VPOP.h"
#include "access/VPOPInput.h"

// web
#include "web/VWebForms.h"

// this folder
#include "webadmin/VMailPages.h"

namespace {

constexpr VHTMLLiteral sessionRow{
    "<TR><TD>^I</TD><TD>^D</TD><TD NOWRAP>^R</TD><TD>^T</TD><TD>^S</TD><TD>^O</TD></TR>^U"};

// The monitor page of one listener; T is its sessions' kind (putAccountName under "quick
// monitor").
template <typename T>
VMutableData* sessionMonitor(VListener* listener, const char* name)
{
    if (listener == nullptr) return nullptr;
    ZBRef<VMutableData> page = ZBRef<VMutableData>::adopt(LoadListenerMonitor(*listener, name));
    if (!page) return nullptr;
    int shown = 0;
    VPageRows rows('U');
    {
        VBusySessions busy(*listener);
        for (int i = 0; i < busy.count(); i++) {
            T* session = busy.at<T>(i);
            if (session == nullptr) continue;
            shown++;
            uint32_t now = ZTGMTNonExactTime();
            char account[255];
            session->putAccountName(account, sizeof account);
            VBMutableData row(1024);
            row.appendHTML(sessionRow);
            row.substituteNumber(session->getJobID(), 'I');
            row.substituteStringWithHTMLEscapes(session->getPeerName(), 'D');
            row.substituteStringWithHTMLEscapes(account, 'R');
            row.substituteShortTimeInterval(int(now - session->getStartTime()), 'T');
            row.substituteStringWithHTMLEscapes(session->getStatus(), 'S');
            unsigned int command = session->getCommandTime();
            if (command != 0) row.substituteShortTimeInterval(int(now - command), 'O');
            else row.substituteString(nullptr, 'O');
            rows.add(row);
        }
    }
    rows.put(*page);
    page->substituteString(nullptr, 'U');
    page->substituteNumber(shown, 'N');
    return page.pass();
}

}  // namespace

VMutableData* WebIMAPMonitor(VWebSettings*, char*)
{
    ZBRef<VIMAP> module = RunningModule<VIMAP>("IMAP");
    return module ? sessionMonitor<VACAPIMAPInput>(module->getIMAPListener(), "IMAP") : nullptr;
}

VMutableData* WebPOPMonitor(VWebSettings*, char*)
{
    ZBRef<VPOP> module = RunningModule<VPOP>("POP");
    return module ? sessionMonitor<VPOPInput>(module->getListener(nullptr), "POP") : nullptr;
}

VMutableData* WebACAPMonitor(VWebSettings*, char*)
{
    ZBRef<VACAP> module = RunningModule<VACAP>("ACAP");
    return module ? sessionMonitor<VACAPIMAPInput>(module->getListener(nullptr), "ACAP") : nullptr;
}
