// The SMTP monitors: "SMTP" (the index), "SMTPRead" (receiving sessions), "SMTPSend" (delivery
// jobs and their channels), "SMTPWait" (waiting hosts) and "SMTPHost" (one host).

// system
#include <cstdio>
#include <string>
#include <vector>

// foundation
#include "foundation/ZTTime.h"

// kernel
#include "kernel/VListener.h"

// queue
#include "queue/VQueue.h"

// transfer
#include "transfer/VSMTP.h"
#include "transfer/VSMTPInput.h"
#include "transfer/VSMTPOutput.h"

// web
#include "web/VWebForms.h"

// this folder
#include "webadmin/VMailPages.h"

namespace {

constexpr VHTMLLiteral readRow{
    "<TR><TD>^I</TD><TD>^D</TD><TD>^T</TD><TD>^S</TD><TD>^Z</TD><TD NOWRAP>^P</TD><TD>^R</TD></TR>^U"};
constexpr VHTMLLiteral channelRow{
    "<TR BGCOLOR=^C><TD>^N</TD>^R<TD>^I</TD><TD NOWRAP>^S</TD><TD><A HREF=\"Message/^F.html\"^G>^F</A></TD>"
    "<TD>^Z</TD><TD NOWRAP>^P</TD></TR>^U"};
constexpr VHTMLLiteral idleChannelRow{
    "<TR BGCOLOR=^C><TD>^N</TD>^R<TD>^I</TD><TD NOWRAP>^S</TD><TD></TD><TD></TD><TD></TD></TR>^U"};
constexpr VHTMLLiteral hostCells{"<TD NOWRAP^R><A HREF=\"SMTPHost/^h.html\"^G>^H</A></TD><TD^R>^Q</TD>"};
constexpr VHTMLLiteral wakeupCells{"<TD NOWRAP^R>*wakeup*</TD><TD^R></TD>"};

// A status text with its "^0" replaced by the percentage (and cut to limit), escaped.
void substituteStatus(VBMutableData& row, const char* status, int percent, unsigned int limit, char marker)
{
    std::string text = status != nullptr ? status : "";
    size_t at = text.find("^0");
    char number[16] = "";
    if (percent >= 0) std::snprintf(number, sizeof number, "%d%%", percent);
    if (at != std::string::npos) text.replace(at, 2, number);
    else if (percent >= 0) text += std::string(" ") + number;
    if (text.size() > limit) text.resize(limit);
    row.substituteStringWithHTMLEscapes(text.data(), unsigned(text.size()), marker);
}

}  // namespace

VMutableData* WebSMTPMonitor(VWebSettings*, char*)
{
    return LoadMonitorTemplate("SMTP");
}

VMutableData* VSMTPPages::WebReadMonitor(VWebSettings*, char*)
{
    ZBRef<VSMTP> module = RunningModule<VSMTP>("SMTP");
    VListener* listener = module ? module->getListener(nullptr) : nullptr;
    if (listener == nullptr) return nullptr;
    ZBRef<VMutableData> page = ZBRef<VMutableData>::adopt(LoadListenerMonitor(*listener, "SMTPRead"));
    if (!page) return nullptr;
    int shown = 0;
    {
        VBusySessions busy(*listener);
        for (int i = 0; i < busy.count(); i++) {
            VSMTPInput* session = busy.at<VSMTPInput>(i);
            if (session == nullptr) continue;
            shown++;
            VSMTPInput::Shown transaction;
            session->show(transaction);
            uint32_t now = ZTGMTNonExactTime();
            VBMutableData row(1024);
            row.appendHTML(readRow);
            row.substituteNumber(session->getJobID(), 'I');
            row.substituteStringWithHTMLEscapes(session->getPeerName(), 'D');
            row.substituteShortTimeInterval(int(now - session->getStartTime()), 'T');
            substituteStatus(row, session->getStatus(), transaction.inText ? transaction.percent : -1, 49, 'S');
            if (transaction.inText) row.substituteRoundSize(transaction.fileSize, 'Z');
            else row.substituteString(nullptr, 'Z');
            row.substituteStringWithHTMLEscapes(transaction.returnPath.c_str(), 'P');
            row.substituteStringWithHTMLEscapes(transaction.recipient.c_str(), 'R');
            page->substituteData(row, 'U');
        }
    }
    page->substituteString(nullptr, 'U');
    page->substituteNumber(shown, 'N');
    return page.pass();
}

VMutableData* VSMTPPages::WebSendMonitor(VWebSettings*, char*)
{
    ZBRef<VSMTP> module = RunningModule<VSMTP>("SMTP");
    if (!module) return nullptr;
    ZBRef<VMutableData> page = ZBRef<VMutableData>::adopt(LoadMonitorTemplate("SMTPSend"));
    if (!page) return nullptr;
    std::vector<VSMTPOutput::JobShown> jobs = VSMTPOutput::showJobs();
    uint32_t now = ZTGMTNonExactTime();
    int channels = 0;
    for (const VSMTPOutput::JobShown& job : jobs) {
        bool first = true;
        for (const VSMTPOutput::ChannelShown& channel : job.channels) {
            channels++;
            VBMutableData row(1024), cells(512);
            row.appendHTML(channel.message != 0 ? channelRow : idleChannelRow);
            if (first) {
                cells.appendHTML(job.wakeup ? wakeupCells : hostCells);
                if (job.channels.size() >= 2) {
                    char span[32];
                    std::snprintf(span, sizeof span, "%d", int(job.channels.size()));
                    cells.substituteString(VHTMLLiteral(" rowspan=^0"), 'R');
                    cells.substituteStringWithHTMLEscapes(span, '0');
                } else {
                    cells.substituteString(nullptr, 'R');
                }
                cells.substituteStringWithURLEscapes(job.host.c_str(), 'h');
                cells.substituteStringWithHTMLEscapes(job.host.c_str(), 'H');
                cells.substituteNumber(job.batches, 'Q');
                row.substituteData(cells, 'R');
            } else {
                row.substituteString(nullptr, 'R');
            }
            first = false;
            row.substituteNumber(channel.jobID, 'N');
            row.substituteString(channel.greeted ? VHTMLLiteral("\"#EEFFEE\"") : VHTMLLiteral("\"#EEFFFF\""), 'C');
            row.substituteShortTimeInterval(int(now - channel.started), 'I');
            substituteStatus(row, channel.status, channel.message != 0 ? channel.percent : -1, 59, 'S');
            if (channel.message != 0) {
                row.substituteNumber(int(channel.message), 'F');
                row.substituteRoundSize(channel.size, 'Z');
                row.substituteStringWithHTMLEscapes(channel.returnPath.c_str(), 'P');
            }
            page->substituteData(row, 'U');
        }
    }
    page->substituteString(nullptr, 'U');
    page->substituteNumber(channels, 'u');
    page->substituteNumber(int(jobs.size()), 'd');
    page->substituteString(VHTMLLiteral(" TARGET=\"_parent\""), 'G');
    return page.pass();
}

VMutableData* VSMTPPages::WebWaitMonitor(VWebSettings*, char*)
{
    ZBRef<VSMTP> module = RunningModule<VSMTP>("SMTP");
    if (!module || module->hostsQueue() == nullptr) return nullptr;
    ZBRef<VMutableData> page = ZBRef<VMutableData>::adopt(LoadMonitorTemplate("SMTPWait"));
    if (!page) return nullptr;
    const char* status = VSMTPOutput::senderStatus.load();
    if (status == nullptr) status = VSMTPOutput::wakenerStatus.load();
    page->substituteStringWithHTMLEscapes(status, 'E');
    webWaitMonitor(*module->hostsQueue(), *page);
    return page.pass();
}

VMutableData* VSMTPPages::WebHostMonitor(VWebSettings* request, char* path)
{
    ZBRef<VSMTP> module = RunningModule<VSMTP>("SMTP");
    if (!module || module->hostsQueue() == nullptr) return nullptr;
    return HostMonitorPage(*module, *module->hostsQueue(), request, path, "SMTPHost");
}
