// The host-queue monitors every delivering module shows: the waiting hosts, and one host with
// its batches and the operator's Release and Reject (posted buttons).

// system
#include <strings.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

// foundation
#include "foundation/ZTAlloc.h"
#include "foundation/ZTString.h"
#include "foundation/ZTTime.h"

// mailformats
#include "mailformats/UTF8Converter.h"

// queue
#include "queue/VQueue.h"

// web
#include "web/VWebForms.h"
#include "web/VWebSettings.h"

// this folder
#include "webadmin/VMailPages.h"

namespace {

// Fills the ^ markers of loaded templates to make two kinds of page. webWaitMonitor lists the
// hosts that showWaitingHosts returns, with a link to each one's own page. HostMonitorPage takes
// the host name from its path, lets hostAction carry out a posted Release or Reject, and then has
// webHostMonitor draw the host as it stands after that. The Reject form carries the highest
// message number drawn, which the next post hands back to the queue. Nothing is kept here between
// requests.
constinit const ZTConstantString keyRelease{"Release"};
constinit const ZTConstantString keyReject{"Reject"};
constinit const ZTConstantString keyRejectText{"RejText"};
// The newest message the page showed: a Reject resent by a reload, or pressed on a page
// that has gone stale, must not fail mail the operator never saw.
constinit const ZTConstantString keyRejectSeen{"RejSeen"};

constinit const ZTConstantString HostActiveError{"the host is being delivered to now: try again when it waits"};
constinit const ZTConstantString NoWaitingMailError{"no mail waits for this host"};
constinit const ZTConstantString NewMailForHostError{
    "new mail has come for the host since the page was shown: look at it again"};

// Reject texts end up in delivery reports.
constexpr unsigned int maxRejectText = 100;

// The colour value brings its own quotes, because the attribute here has none. ^R and ^h are
// URL-escaped: module SMTP and host example.com give SMTPHost/example.com.html. The closing ^W is
// where the next row goes, and ^G stays open until the whole page is filled.
constexpr VHTMLLiteral waitRow{
    "<TR BGCOLOR=^C><TD NOWRAP><A HREF=\"^RHost/^h.html\"^G>^H</A></TD><TD NOWRAP>^S</TD>"
    "<TD NOWRAP><FONT SIZE=-1>^X</FONT></TD><TD>^Q</TD><TD><A HREF=\"Message/^F.html\"^G>^F</A></TD>"
    "<TD>^I</TD><TD NOWRAP>^P</TD></TR>^W"};
constexpr VHTMLLiteral hostRow{
    "<TR^C><TD><A HREF=\"../Message/^I.html\"^G>^I</A></TD><TD>^T</TD><TD NOWRAP>^P</TD><TD>^A</TD>"
    "<TD>^Z</TD><TD>^D</TD><TD NOWRAP>^X</TD></TR>^U"};
constexpr VHTMLLiteral linkTarget{" TARGET=\"_parent\""};

void substituteText(VBMutableData& page, const std::string& text, char marker)
{
    page.substituteStringWithHTMLEscapes(text.data(), unsigned(text.size()), marker);
}

void substituteMessageNumber(VBMutableData& page, unsigned int number, char marker)
{
    // Zero means there is no message to name, so the marker is emptied instead of showing 0.
    if (number != 0) page.substituteNumber(int(number), marker);
    else page.substituteString(nullptr, marker);
}

// Why Release or Reject found no waiting host of that name.
ZTError notWaiting(VHostsQueue& queue, const char* host)
{
    // Looks the host up after the queue has refused, so the answer tells its state now: an active
    // host gets HostActiveError, one that is gone or not active gets NoWaitingMailError.
    VHostShown shown;
    if (queue.showHost(host, shown) && shown.active) return &HostActiveError;
    return &NoWaitingMailError;
}

// The posted Release or Reject for the host: null, or why it was refused.
ZTError hostAction(VModule& module, VHostsQueue& queue, VWebSettings* request, const char* host,
                   std::string& rejectText)
{
    const char* user = request->getUserName();
    // Release is tested first, so a form that posts both buttons only releases.
    if (request->hasParameter(&keyRelease)) {
        if (queue.resetHostDelay(host) == 0) return notWaiting(queue, host);
        module.log(2, "User %s has released the %s queue", user, host);
        return nullptr;
    }
    if (!request->hasParameter(&keyReject)) return nullptr;
    // The text goes into the caller's string before the checks, so a refused one can be shown
    // again in the field. The posted copy belongs to this code and is freed here.
    if (char* posted = request->getLongParameter(&keyRejectText)) {
        rejectText = posted;
        ZTFreeMem(&posted);
    }
    TrimBlanks(rejectText);
    if (HasControlCharacters(rejectText.c_str())) return &ControlCharactersError;
    // The limit counts the bytes as posted, after trimming and before the UTF-8 conversion, which
    // can make the text longer.
    if (rejectText.size() > maxRejectText) return &ParameterErrorCode;
    // A form made by hand may leave the newest number out: it then rejects what waits.
    uint32_t newestSeen = UINT32_MAX;
    if (request->hasParameter(&keyRejectSeen)) {
        char seen[16] = "";
        char* end = nullptr;
        (void)request->getStringParameter(seen, sizeof seen, &keyRejectSeen);
        unsigned long number = std::strtoul(seen, &end, 10);
        // strtoul alone would take leading blanks or a sign, so the first character must be a
        // digit and the number must run to the end: "57" passes, while "+57", "57x" and an empty
        // value are refused.
        if (seen[0] < '0' || seen[0] > '9' || *end != 0 || number > UINT32_MAX) return &ParameterErrorCode;
        newestSeen = uint32_t(number);
    }
    VReportText report = &VHostsQueue::ManualRejectError;
    // The page is ISO-8859-1, so a browser posts windows-1252 bytes; the report is read as UTF-8.
    if (!rejectText.empty()) report = VReportText::made(StoredTextAsUTF8(rejectText.c_str()).c_str());
    // Tells apart the two reasons for a result of 0: set, mail newer than newestSeen has come, as
    // when 57 was shown and 60 now waits; not set, notWaiting finds the reason.
    bool newer = false;
    if (queue.rejectWaitingHostSeen(host, std::move(report), newestSeen, newer) == 0)
        return newer ? &NewMailForHostError : notWaiting(queue, host);
    module.log(2, "User %s has rejected the %s queue", user, host);
    // Only a Reject that was carried out empties the text, so the redrawn field starts blank.
    rejectText.clear();
    return nullptr;
}

// The order of substitutions matters. The rows go in still holding ^G, which the page-wide
// substitution at the end fills, and the state text may bring in a ^T, so T is filled after S.
void webHostMonitor(VBMutableData& page, VHostsQueue& queue, const char* name, const std::string& rejectText)
{
    VHostShown host;
    uint32_t now = ZTGMTNonExactTime();
    if (!queue.showHost(name, host)) {
        page.substituteString(VHTMLLiteral("removed"), 'S');
        for (char marker : {'R', 'r', 'X', 't'}) page.substituteString(nullptr, marker);
    } else {
        VPageRows rows('U');
        for (const VBatchShown& batch : host.batches) {
            VBMutableData row(512);
            row.appendHTML(hostRow);
            row.substituteString(batch.inProgress ? VHTMLLiteral(" BGCOLOR=\"#EEFFEE\"") : VHTMLLiteral(nullptr), 'C');
            substituteMessageNumber(row, batch.message, 'I');
            // The subtraction is unsigned and then cast, so an arrival slightly later than now
            // gives a small negative interval and not a huge one: 100 - 102 becomes -2.
            if (batch.message != 0) row.substituteShortTimeInterval(int(now - batch.arrival), 'T');
            else row.substituteString(nullptr, 'T');
            substituteText(row, batch.returnPath, 'P');
            row.substituteNumber(batch.recipients, 'A');
            row.substituteRoundSize(batch.size, 'Z');
            row.substituteShortDate(batch.retryTime, 'D', VHTMLLiteral("Not Yet"));
            SubstituteErrorText(row, batch.lastError, 'X');
            rows.add(row);
        }
        rows.put(page);
        if (host.active) page.substituteString(VHTMLLiteral("Active"), 'S');
        else if (host.delay < now) page.substituteString(VHTMLLiteral("Ready"), 'S');
        else page.substituteString(VHTMLLiteral("Delayed till ^T"), 'S');
        SubstituteErrorText(page, host.lastError, 'X');
        // The same test as for "Ready" above, but made for an active host too: the Release button
        // is there only while the delay is not before now.
        if (host.delay < now) {
            page.substituteString(nullptr, 'R');
        } else {
            if (host.delay == QueueForever) page.substituteString(VHTMLLiteral("forever"), 'T');
            else page.substituteShortDate(host.delay, 'T', VHTMLLiteral("Not Yet"));
            VBMutableData button(128);
            page.substituteData(FormHTMLPushButton(button, &keyRelease, "Release Now"), 'R');
        }
        if (host.active) {
            page.substituteString(nullptr, 'r');
            page.substituteString(nullptr, 't');
        } else {
            VBMutableData field(256);
            // The highest number among the batches in the table goes into the hidden field:
            // batches of messages 12, 57 and 40 post 57. With no batches it is 0.
            unsigned int newest = 0;
            for (const VBatchShown& batch : host.batches) newest = std::max(newest, batch.message);
            char seen[16];
            std::snprintf(seen, sizeof seen, "%u", newest);
            VBMutableData hidden(128);
            FormHTMLPushButton(field, &keyReject, "Reject");
            field.appendFragment(FormHTMLHiddenField(hidden, &keyRejectSeen, seen));
            page.substituteData(field, 'r');
            page.substituteData(FormHTMLStringField(field, &keyRejectText, rejectText.c_str(), false, 20,
                                                    int(maxRejectText)),
                                't');
        }
    }
    if (host.batches.empty()) page.substituteString(tEmptyHTMLRow, 'U');
    else page.substituteString(nullptr, 'U');
    page.substituteString(nullptr, 'T');
    page.substituteStringWithHTMLEscapes(name, 'H');
    page.substituteNumber(int(host.batches.size()), 'N');
    page.substituteString(linkTarget, 'G');
}

}  // namespace

void webWaitMonitor(VHostsQueue& queue, VBMutableData& page)
{
    std::vector<VHostShown> hosts;
    queue.showWaitingHosts(hosts);
    const char* module = queue.getModule() != nullptr ? queue.getModule()->getName() : "";
    uint32_t now = ZTGMTNonExactTime();
    int batches = 0;
    VPageRows rows('W');
    for (const VHostShown& host : hosts) {
        batches += host.batchCount;
        VBMutableData row(1024);
        row.appendHTML(waitRow);
        // The order of the tests counts: an effective delay of 0 gives the first colour whatever
        // the host's own delay is. The second is for an own delay of 0 with an effective delay
        // that is not 0.
        if (host.effectiveDelay == 0) row.substituteString(VHTMLLiteral("\"#EEFFEE\""), 'C');
        else if (host.delay == 0) row.substituteString(VHTMLLiteral("\"#FFEEEE\""), 'C');
        else row.substituteString(VHTMLLiteral("\"#EEEEEE\""), 'C');
        row.substituteStringWithURLEscapes(module, 'R');
        row.substituteStringWithURLEscapes(host.name.c_str(), 'h');
        substituteText(row, host.name, 'H');
        if (host.effectiveDelay == QueueForever) row.substituteString(VHTMLLiteral("on hold"), 'S');
        else row.substituteShortDate(host.effectiveDelay, 'S', nullptr);
        SubstituteErrorText(row, host.lastError, 'X');
        row.substituteNumber(host.batchCount, 'Q');
        substituteMessageNumber(row, host.first.message, 'F');
        if (host.first.message != 0) row.substituteShortTimeInterval(int(now - host.first.arrival), 'I');
        else row.substituteString(nullptr, 'I');
        substituteText(row, host.first.returnPath, 'P');
        rows.add(row);
    }
    rows.put(page);
    page.substituteString(nullptr, 'W');
    page.substituteNumber(int(hosts.size()), 'w');
    page.substituteNumber(batches, 'N');
    page.substituteString(linkTarget, 'G');
}

VMutableData* HostMonitorPage(VModule& module, VHostsQueue& queue, VWebSettings* request, char* path,
                              const char* prefix)
{
    size_t length = std::strlen(prefix);
    // The prefix is compared first, so path[length] is read only when the path is at least that
    // long. With prefix SMTPHost, "SMTPHost/example.com" gives example.com; an empty host name
    // gives no page.
    if (strncasecmp(path, prefix, length) != 0 || path[length] != '/' || path[length + 1] == 0) return nullptr;
    // The link carries the host URL-escaped (a PIPE host is a sender's text).
    std::string host(path + length + 1);
    if (!RemoveURLEscapes(host.data())) return nullptr;
    // Decoding in place shortens the text but not the string's size: "a%7Cb" shrinks from 5 bytes
    // to 3, and the left-over tail must be cut off.
    host.resize(std::strlen(host.c_str()));
    // Loaded before the action, so a missing template leaves the queue untouched.
    ZBRef<VMutableData> page = ZBRef<VMutableData>::adopt(LoadMonitorTemplate(prefix));
    if (!page) return nullptr;
    std::string rejectText;
    ZTError refused = hostAction(module, queue, request, host.c_str(), rejectText);
    webHostMonitor(*page, queue, host.c_str(), rejectText);
    page->substituteHTMLResultCode(refused);
    return page.pass();
}
