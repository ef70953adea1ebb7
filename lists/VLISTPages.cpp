// The LIST module's WebAdmin pages: its settings (log level, list processors, and the table of
// every list with links to its pages), its monitors "LIST" and "LISTChannels", and the
// "MailLists" monitor of every list's counters.

// system
#include <string>

// foundation
#include "foundation/ZTString.h"

// kernel
#include "kernel/Server.h"
#include "kernel/VSettings.h"

// domains
#include "domains/VDomain.h"

// queue
#include "queue/VQueue.h"

// web
#include "web/VHTTPAdminInput.h"
#include "web/VMutableData.h"
#include "web/VPrefixCaller.h"
#include "web/VWebForms.h"
#include "web/VWebSettings.h"

// webadmin
#include "webadmin/VMailPages.h"
#include "webadmin/VSettingsForm.h"

// this folder
#include "lists/VLIST.h"
#include "lists/VLISTPages.h"
#include "lists/VListProcessor.h"
#include "lists/VMailList.h"

namespace {

// The choices of the processor menu. Their count is passed as a plain 7 where the menu is built,
// so both change together; the ends, 0 and 50, match the range the form accepts.
constexpr int processorValues[] = {0, 1, 3, 5, 10, 25, 50};

// The list, domain and owner names each appear twice: as digits inside the link paths, filled with
// URL escapes, and as letters in the visible text, filled with HTML escapes. Swapping the two
// would break links or markup for names with special characters.
constexpr VHTMLLiteral listRow{
    "<TR><TD><A HREF=\"/Domains/^0/List/^1/ListSettings.html\">^S</A></TD>"
    "<TD><A HREF=\"/Domains/^0/DomainSettings.html\">^D</A></TD>"
    "<TD><A HREF=\"/Domains/^0/Account/^2/AccountSettings.html\">^A</A></TD></TR>\r\n"};
constexpr VHTMLLiteral processorRow{
    "<TR BGCOLOR=\"#EEEEEE\"><TD ALIGN=RIGHT>^I</TD><TD>^S</TD><TD>^A</TD><TD ALIGN=RIGHT>^Q</TD></TR>\r\n"};

// Serves both the display and the update of the settings. The form works on a copy of the module's
// settings, fields are read only for an update, and the page is then filled from the settings that
// ApplyModuleSettings returns. A null result means that the module is not running or the template
// did not load.
VMutableData* WebSettings(VWebSettings* request, char*)
{
    ZBRef<VLIST> module = RunningModule<VLIST>("LIST");
    if (!module) return nullptr;
    ZBRef<VMutableData> page = ZBRef<VMutableData>::adopt(LoadSettingsTemplate("LIST"));
    if (!page) return nullptr;
    ZBRef<VSettings> current = ZBRef<VSettings>::adopt(module->getSettings());
    VSettingsForm form(request, page.get(), current.get());
    if (form.isUpdate()) {
        form.readLevel(&keyLogLevel);
        form.readNumber(&keyListProcessors, 0, 50);
    }
    const bool applying = form.shouldApply();
    ZBRef<VSettings> shown = ApplyModuleSettings(*module, form);
    // The page's number also bounds the processors that serve the queue now.
    if (applying && form.refusal() == nullptr && module->hostsQueue() != nullptr)
        module->hostsQueue()->setMaxProcessors(module->wantedProcessors());

    VBMutableData field(1024);
    // These values stay in the menus if the shown settings do not supply a number.
    int level = 3, processors = module->wantedProcessors();
    (void)shown->getInt(&level, 0, 5, &keyLogLevel);
    (void)shown->getInt(&processors, 0, 50, &keyListProcessors);
    page->substituteData(FormHTMLLogMenu(field, level, &keyLogLevel), 'L');
    // The buffer is used again for the second menu; without the reset it would still hold the log
    // level menu.
    field.setLength(0);
    page->substituteData(FormHTMLMenu(field, &keyListProcessors, processorValues, nullptr, 7, processors), 'S');

    VBMutableData rows(4096);
    int count = 0;
    // The LIST lock is held for the whole loop, since every row reads names straight from the list
    // objects. No return may be added before unlockLists.
    for (VMailList* list = VMailList::getListsAndLock(); list != nullptr; list = list->getNext()) {
        const char* domainName = list->getDomain() != nullptr ? list->getDomain()->getName() : "";
        // Each row is filled on its own before it joins the others, so its markers are replaced
        // with this list's values only.
        VBMutableData row(512);
        row.appendHTML(listRow);
        row.substituteStringWithURLEscapes(domainName, '0');
        row.substituteStringWithURLEscapes(list->getName(), '1');
        row.substituteStringWithURLEscapes(list->getOwnerName(), '2');
        row.substituteStringWithHTMLEscapes(list->getName(), 'S');
        row.substituteStringWithHTMLEscapes(domainName, 'D');
        row.substituteStringWithHTMLEscapes(list->getOwnerName(), 'A');
        rows.appendFragment(row);
        count++;
    }
    VMailList::unlockLists();
    if (count == 0) rows.appendHTML("<TR><TD colspan=0>&nbsp;</TD></TR>\r\n");
    page->substituteData(rows, 'U');
    SubstituteFormResult(form);
    return page.pass();
}

VMutableData* WebMonitor(VWebSettings*, char*)
{
    return LoadMonitorTemplate("LIST");
}

VMutableData* WebChannelsMonitor(VWebSettings*, char*)
{
    ZBRef<VLIST> module = RunningModule<VLIST>("LIST");
    if (!module) return nullptr;
    ZBRef<VMutableData> page = ZBRef<VMutableData>::adopt(LoadMonitorTemplate("LISTChannels"));
    if (!page) return nullptr;
    VBMutableData rows(1024);
    int count = 0;
    // The visitor runs under the lock that processorFinished needs to drop a record, so no
    // processor leaves the registry while its row is built. Keep it short, and do not call
    // processorCount or check_alive from it, as they take the same lock.
    module->forEachProcessor([&](VListProcessor* processor) {
        VBMutableData row(256);
        row.appendHTML(processorRow);
        row.substituteNumber(processor->getNumber(), 'I');
        row.substituteStringWithHTMLEscapes(processor->getStatus(), 'S');
        row.substituteString(nullptr, 'A');
        row.substituteString(nullptr, 'Q');
        rows.appendFragment(row);
        count++;
    });
    page->substituteData(rows, 'U');
    // Counted during the visit rather than asked from processorCount, so the number matches the
    // rows even if a processor ends in between.
    page->substituteNumber(count, 'N');
    return page.pass();
}

// The case of a marker matters here: ^Z is the collected size and ^z the number of collected
// messages.
constexpr VHTMLLiteral mailListRow{
    "<TR><TD><A HREF=\"/Domains/^0/List/^1/ListSettings.html\" TARGET=\"_parent\">^S@^D</A></TD>"
    "<TD ALIGN=RIGHT>^B</TD><TD ALIGN=RIGHT>^I</TD><TD ALIGN=RIGHT>^T</TD><TD ALIGN=RIGHT>^Z&nbsp;in&nbsp;^z</TD></TR>\r\n"};

// Every list of every domain with its subscriber and digest counters, read under the LIST lock
// without the lists' own locks (a count being loaded shows as unknown).
VMutableData* WebMailListsMonitor(VWebSettings*, char*)
{
    ZBRef<VMutableData> page = ZBRef<VMutableData>::adopt(LoadMonitorTemplate("MailLists"));
    if (!page) return nullptr;
    VBMutableData rows(4096);
    int count = 0;
    for (VMailList* list = VMailList::getListsAndLock(); list != nullptr; list = list->getNext()) {
        const char* domainName = list->getDomain() != nullptr ? list->getDomain()->getName() : "";
        // A reference into the list object, not a copy, so it is used only before unlockLists.
        const VMailListInfo& info = list->getInfo();
        VBMutableData row(512);
        row.appendHTML(mailListRow);
        row.substituteStringWithURLEscapes(domainName, '0');
        row.substituteStringWithURLEscapes(list->getName(), '1');
        row.substituteStringWithHTMLEscapes(list->getName(), 'S');
        row.substituteStringWithHTMLEscapes(domainName, 'D');
        // Read once into a local, so the value tested for being negative is the one shown.
        const int subscribers = list->getSubscriberCount();
        if (subscribers < 0) row.substituteString(nullptr, 'B');
        else row.substituteNumber(subscribers, 'B');
        row.substituteNumber(info.nextDigestNumber, 'I');
        // A new list's info starts its digest time at 1: no digest yet either.
        row.substituteShortDate(info.lastDigestTime > 1 ? info.lastDigestTime : 0, 'T', "Not Yet");
        row.substituteRoundSize(info.collectedSize, 'Z');
        row.substituteNumber(info.collectedMessages, 'z');
        rows.appendFragment(row);
        count++;
    }
    VMailList::unlockLists();
    if (count == 0) rows.appendHTML("<TR><TD colspan=0>&nbsp;</TD></TR>\r\n");
    page->substituteData(rows, 'U');
    page->substituteNumber(count, 'N');
    return page.pass();
}

}  // namespace

// Either registry may be null, and its pages are then skipped. The names given here are those
// under which the pages are registered.
void VLISTPages::install()
{
    if (WebSettingsProcessors != nullptr) WebSettingsProcessors->add(WebSettings, "LIST", wholePrefix);
    if (WebMonitorProcessors != nullptr) {
        WebMonitorProcessors->add(WebMonitor, "LIST", wholePrefix);
        WebMonitorProcessors->add(WebChannelsMonitor, "LISTChannels", wholePrefix);
        WebMonitorProcessors->add(WebMailListsMonitor, "MailLists", wholePrefix);
    }
}

// Handlers are taken out by function, not by name, so each one added in install needs its own line
// here.
void VLISTPages::remove()
{
    if (WebSettingsProcessors != nullptr) WebSettingsProcessors->remove(WebSettings);
    if (WebMonitorProcessors != nullptr) {
        WebMonitorProcessors->remove(WebMonitor);
        WebMonitorProcessors->remove(WebChannelsMonitor);
        WebMonitorProcessors->remove(WebMailListsMonitor);
    }
}
