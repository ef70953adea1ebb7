// The queue monitors: "Queue", the list of queued messages with the operator's removal of
// selected ones, and "Message", one message with the state of each waiting recipient.

// system
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// foundation
#include "foundation/ZTString.h"
#include "foundation/ZTThread.h"
#include "foundation/ZTTime.h"

// mailformats
#include "mailformats/MIMEHeaderDecoding.h"
#include "mailformats/MailDates.h"
#include "mailformats/TextProtocol.h"

// queue
#include "queue/VMessage.h"
#include "queue/VQueue.h"

// web
#include "web/VWebForms.h"
#include "web/VWebSettings.h"

// this folder
#include "webadmin/VMailPages.h"

namespace {

// The failure every remaining recipient of a removed message reports.
constinit const ZTConstantString RemovedByOperatorText{"removed by the operator"};
constexpr const char selectionField[] = "DMsg";
// How long a removal waits for recipients being delivered to come back (or end).
constexpr int removalWaitMilliseconds = 3000;

constexpr VHTMLLiteral queueRow{
    "<TR><TD>^0</TD><TD><A HREF=\"Message/^1.html\">^1</A></TD><TD>^ZK</TD><TD NOWRAP>^P</TD>"
    "<TD>^4</TD><TD>^5+^6 ^7</TD></TR>\r\n^U"};
constexpr VHTMLLiteral routedRow{
    "<TR><TD NOWRAP>^A</TD><TD><A HREF=\"../^l.html\">^L</A></TD><TD><A HREF=\"../^lHost/^h.html\">^H</A></TD>"
    "<TD>^O</TD><TD>^d</TD></TR>^U"};
// "???" for the module, host and state.
constexpr VHTMLLiteral unroutedRow{"<TR><TD NOWRAP>^A</TD><TD>?\?\?</TD><TD>?\?\?</TD><TD>?\?\?</TD><TD></TD></TR>^U"};

struct QueuedRow {
    unsigned int id = 0;
    unsigned int size = 0;
    std::string returnPath;
    uint32_t arrival = 0;
    int waiting = 0;
    int reported = 0;
    std::string firstRecipient;
};

ZBRef<ZTString> text(const std::string& value)
{
    return ZBRef<ZTString>::adopt(new ZTString(value.c_str(), ZTObject::plainObject));
}

// The operator's removal of the selected messages: the result line for "^M".
ZBRef<ZTString> removeSelected(VWebSettings* request)
{
    std::vector<unsigned int> selected;
    for (int i = 0; request->hasParameter(selectionField, i); i++) {
        int id = 0;
        if (request->getNumericParameter(&id, 1, INT_MAX, selectionField, i)) selected.push_back(unsigned(id));
    }
    // A number sent twice would find its message again until the dequeuer lets it go, and count it twice.
    std::sort(selected.begin(), selected.end());
    selected.erase(std::unique(selected.begin(), selected.end()), selected.end());
    int messages = 0, failed = 0, left = 0, gone = 0;
    int waited = 0;
    for (unsigned int id : selected) {
        ZBRef<VMessage> message = ZBRef<VMessage>::adopt(VMessage::findRetainedMessage(VMessageID(id)));
        if (!message) {
            gone++;
            continue;
        }
        int done = 0, busy = 0;
        for (;;) {
            done += VHostsQueue::rejectMessage(message.get(), &RemovedByOperatorText, busy);
            if (busy == 0 || waited >= removalWaitMilliseconds) break;
            ZTThread::delayInMilliseconds(100);
            waited += 100;
        }
        // A resent form finds a message whose recipients are all done, still on its way out:
        // nothing of it was removed now.
        if (done == 0 && busy == 0) {
            gone++;
            continue;
        }
        messages++;
        failed += done;
        left += busy;
        message->log(1, "removed by %s: %d recipient(s) failed, %d left to their delivery",
                     request->getUserName(), done, busy);
    }
    char line[200];
    std::snprintf(line, sizeof line, "%d message(s) removed, %d recipient(s) failed", messages, failed);
    std::string result = line;
    if (left != 0) {
        std::snprintf(line, sizeof line, "; %d recipient(s) being delivered were left to their delivery", left);
        result += line;
    }
    if (gone != 0) {
        std::snprintf(line, sizeof line, "; %d message(s) were no longer in the queue", gone);
        result += line;
    }
    return text(result);
}

}  // namespace

VMutableData* webMessageList(VWebSettings* request, char*)
{
    ZBRef<VMutableData> page = ZBRef<VMutableData>::adopt(LoadMonitorTemplate("Queue"));
    if (!page) return nullptr;
    char filter[101] = "";
    (void)request->getStringParameter(filter, sizeof filter, &keyFilter);
    ZBRef<ZTString> removal;
    if (request->hasParameter(&keyRemove)) removal = removeSelected(request);

    std::vector<QueuedRow> rows;
    int total = 0;
    VMessage::scanQueue([&](VMessage* message) {
        total++;
        char id[16];
        std::snprintf(id, sizeof id, "%u", message->getID().numericValue());
        if (!MatchFilter(id, filter)) return;
        QueuedRow& row = rows.emplace_back();
        row.id = message->getID().numericValue();
        row.size = message->getSize();
        row.returnPath = message->getReturnPath();
        row.arrival = message->getTime();
        char first[50];
        message->calcAddresses(&row.waiting, &row.reported, first, sizeof first);
        row.firstRecipient = first;
    });

    uint32_t now = ZTGMTNonExactTime();
    VPageRows shownRows('U');
    for (const QueuedRow& shown : rows) {
        VBMutableData row(512);
        row.appendHTML(queueRow);
        char id[16];
        std::snprintf(id, sizeof id, "%u", shown.id);
        VBMutableData box(128);
        row.substituteData(CFormHTMLCheckBox(box, selectionField, id, false), '0');
        row.substituteStringWithURLEscapes(id, '1');
        row.substituteNumber(int((shown.size + 1023) / 1024), 'Z');
        row.substituteStringWithHTMLEscapes(shown.returnPath.c_str(), 'P');
        row.substituteShortTimeInterval(int(now - shown.arrival), '4');
        row.substituteNumber(shown.waiting, '5');
        row.substituteNumber(shown.reported, '6');
        row.substituteStringWithHTMLEscapes(shown.firstRecipient.c_str(), '7');
        shownRows.add(row);
    }
    shownRows.put(*page);
    if (rows.empty()) page->substituteString(tEmptyHTMLRow, 'U');
    else page->substituteString(nullptr, 'U');
    page->substituteNumber(int(rows.size()), 'C');
    page->substituteNumber(total, 'T');
    VBMutableData field(256);
    page->substituteData(FormHTMLStringField(field, &keyFilter, filter, false, 12, 99), 'F');
    page->substituteHTMLResultCode(removal.get(), true);
    return page.pass();
}

namespace {

// The Subject as its sender wrote it: RFC 2047 words decoded to UTF-8 (raw 8-bit text taken
// as Latin-1), shown in the page's ISO-8859-1 with references for the letters it lacks.
void putSubject(VMutableData& page, const char* subject)
{
    if (subject == nullptr) {
        page.substituteString(nullptr, 'S');
        return;
    }
    ZBMutableData text;
    text.appendCString(subject);
    const char* charset = "utf-8";
    DecodeMIMEHeaderFieldWithUTF8(text, charset, "iso-8859-1");
    VBMutableData shown(text.length() + 50);
    shown.appendUTF8WithHTMLEscapes(text.bytes(), text.length(), "iso-8859-1");
    page.substituteData(shown, 'S');
}

}  // namespace

VMutableData* webMessageMonitor(VWebSettings*, char* path)
{
    // "Message/<number>"; no number (0) gives no page.
    const char* rest = std::strchr(path, '/');
    if (rest == nullptr) return nullptr;
    rest++;
    unsigned long number = std::strtoul(rest, nullptr, 10);
    if (rest[0] < '0' || rest[0] > '9' || number == 0 || number > UINT_MAX) return nullptr;
    ZBRef<VMutableData> page = ZBRef<VMutableData>::adopt(LoadMonitorTemplate("Message"));
    if (!page) return nullptr;

    ZBRef<VMessage> message =
        ZBRef<VMessage>::adopt(VMessage::findRetainedMessage(VMessageID(uint32_t(number))));
    // "^Y" pairs hold what only a queued message shows, "^y" pairs what only a gone one does.
    page->deleteHTMLportion('Y', !message);
    page->deleteHTMLportion('y', bool(message));
    if (message) {
        page->substituteStringWithHTMLEscapes(message->getReturnPath(), 'P');
        page->substituteStringWithHTMLEscapes(message->getMessageIdentifier(), 'I');
        page->substituteStringWithHTMLEscapes(message->getEnvelopeIdentifier(), 'E');
        putSubject(*page, message->getSubject());
        page->substituteNumber(int(message->getSize()), 'Z');
        page->substituteNumber(int(message->getHeaderStart()), 'z');
        char date[64];
        // The offset of the message's own time: after a summer-time change the offset of now
        // would show an hour the local clock never read.
        const unsigned int taken = message->getTime();
        char* end = PutRFCDateInBuffer(taken, ZTLocalTimeDeltaAt(taken), date, date + sizeof date - 1);
        *end = 0;
        page->substituteStringWithHTMLEscapes(date, 'D');
        uint32_t now = ZTGMTNonExactTime();
        page->substituteShortTimeInterval(int(now - message->getTime()), 'd');

        std::vector<VRecipientShown> recipients;
        VHostsQueue::showRecipients(message.get(), recipients);
        VPageRows rows('U');
        for (const VRecipientShown& recipient : recipients) {
            VBMutableData row(512);
            row.appendHTML(recipient.state != nullptr ? routedRow : unroutedRow);
            row.substituteStringWithHTMLEscapes(recipient.address.c_str(), 'A');
            row.substituteStringWithURLEscapes(recipient.module.c_str(), 'l');
            row.substituteStringWithHTMLEscapes(recipient.module.c_str(), 'L');
            row.substituteStringWithURLEscapes(recipient.host.c_str(), 'h');
            row.substituteStringWithHTMLEscapes(recipient.host.c_str(), 'H');
            if (recipient.state != nullptr) row.substituteStringWithHTMLEscapes(recipient.state, 'O');
            if (recipient.until == QueueForever) row.substituteString(VHTMLLiteral("on hold"), 'd');
            else if (recipient.until != 0) row.substituteShortTimeInterval(int(recipient.until - now), 'd');
            else row.substituteString(nullptr, 'd');
            rows.add(row);
        }
        rows.put(*page);
    }
    for (char marker : {'P', 'I', 'E', 'S', 'Z', 'z', 'D', 'd', 'U'}) page->substituteString(nullptr, marker);
    page->substituteStringWithHTMLEscapes(rest, 'N');
    return page.pass();
}
