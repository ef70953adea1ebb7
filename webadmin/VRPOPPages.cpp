// The remote POP pages: module settings with the server-wide records, the monitors, and the
// record rows of the account pages. A submission is read whole first: a bad row, a refused
// setting or a list the store refuses changes nothing.

// system
#include <climits>
#include <cstring>
#include <string>
#include <vector>

// foundation
#include "foundation/ZBRef.h"
#include "foundation/ZTAlloc.h"
#include "foundation/ZTArray.h"
#include "foundation/ZTData.h"
#include "foundation/ZTString.h"
#include "foundation/ZTStringConv.h"
#include "foundation/ZTTime.h"

// mailformats
#include "mailformats/UTF8Converter.h"

// kernel
#include "kernel/Server.h"
#include "kernel/VSettings.h"

// domains
#include "domains/VDomain.h"

// transfer
#include "transfer/VRPOP.h"

// web
#include "web/VHTTPAdminInput.h"
#include "web/VPrefixCaller.h"
#include "web/VWebForms.h"
#include "web/VWebSettings.h"

// this folder
#include "webadmin/VAccountForms.h"
#include "webadmin/VMailPages.h"
#include "webadmin/VRPOPPages.h"

namespace {

constexpr const char* rowMarker = "RPOPID";

const int channelValues[] = {0, 5, 10, 25, 50, 100, 250, 500};
const int pollAccountValues[] = {0, 1, 2, 3, 5, 7, 10, 25, 10000};

constexpr VHTMLLiteral recordRow{
    "<TR><TD>^0^1</TD><TD>^2</TD><TD>^3</TD><TD>^4</TD><TD>^5</TD>^6^7</TR>^U"};
constexpr VHTMLLiteral pollRow{
    "<TR><TD>^I</TD><TD NOWRAP><A HREF=\"^F\" TARGET=\"_parent\">^A</A></TD><TD NOWRAP>^R@^D</TD>"
    "<TD>^T</TD><TD>^S</TD><TD>^O</TD></TR>\r\n^U"};
constexpr VHTMLLiteral waitRow{
    "<TR BGCOLOR=\"^C\"><TD><A HREF=\"^F\" TARGET=\"_parent\">^A</A></TD><TD NOWRAP>^R@^D</TD>"
    "<TD>^T</TD><TD NOWRAP>^S</TD><TD NOWRAP>^E</TD></TR>\r\n^U"};

// A row field's text: blanks and tabs cut from both ends; false when absent or too long.
bool rowText(const VWebSettings* request, int row, char letter, unsigned int limit, std::string& text)
{
    char key[24];
    char* posted = request->getLongParameter(FormIndexedLetterKey(&key, row, letter));
    if (posted == nullptr) return false;
    text = posted;
    ZTFreeMem(&posted);
    TrimBlanks(text);
    return text.size() <= limit;
}

// One submitted row; false (error set) when a field is missing or bad, true with taken false
// for a row dropped on purpose (period "never").
bool readRow(const VWebSettings* request, int row, bool serverWide, ZBRef<ZTArray>& record)
{
    char key[24];
    int period = 0;
    if (!request->getNumericParameter(&period, 0, INT_MAX, FormIndexedLetterKey(&key, row, 'f'))) return false;
    std::string user, host, password, field;
    if (!rowText(request, row, 'a', 59, user) || !rowText(request, row, 'h', 64, host) ||
        !rowText(request, row, 'p', 31, password))
        return false;
    bool leave = false;
    (void)request->getBooleanParameter(&leave, FormIndexedLetterKey(&key, row, 'l'));
    std::string account;
    if (serverWide) {
        if (!rowText(request, row, 's', 64, field)) return false;
        if (!field.empty() && field.back() == ':') field.pop_back();
        account = "*" + field;
    }
    if (period == 0) return true;
    if (host.empty() || user.empty()) return false;
    record = ZBRef<ZTArray>::adopt(new ZTArray(8, ZTObject::plainObject));
    record->addCString("0");
    record->addCString(account.c_str());
    record->addCString(host.c_str());
    record->addCString(user.c_str());
    record->addCString(password.c_str());
    record->addNumberString(period);
    record->addCString(leave ? VRPOP::tLeave : "");
    return true;
}

const char* element(const ZTArray* record, int index)
{
    const char* text = record != nullptr ? record->cStringAtIndex(index) : nullptr;
    return text != nullptr ? text : "";
}

// WebAdmin's pages are ISO-8859-1 (browsers post windows-1252), WebUser's UTF-8 unless the
// user chose another charset, and the host gets a record's texts as stored. So WebAdmin stores
// what is typed there in UTF-8 and shows stored UTF-8 in its own charset where it can; a UTF-8
// page shows a text that is not UTF-8 as WebAdmin typed it; and a row posted back as shown
// names the record it showed by the texts stored, so that no page's charset turns a record
// into another one.
enum class RowCharset { admin, utf8, asStored };

RowCharset rowCharset(adminUserType editor, const char* pageCharset)
{
    if (editor != rpopAccountUser) return RowCharset::admin;
    return pageCharset != nullptr && ZTEqualStringsNoCase(pageCharset, "utf-8") ? RowCharset::utf8
                                                                                 : RowCharset::asStored;
}

std::string shownText(const char* stored, RowCharset charset)
{
    if (charset == RowCharset::utf8)
        return UTF8Converter::isValid(stored) ? std::string(stored) : VAccountForms::TypedAsUTF8(stored);
    if (charset == RowCharset::asStored || !UTF8Converter::isValid(stored)) return stored;
    ZBMutableData utf8, shown;
    utf8.appendCString(stored);
    if (!UTF8Converter::decode(utf8, "windows-1252", shown)) return stored;
    return std::string(static_cast<const char*>(shown.bytes()), shown.length());
}

std::string typedText(const std::string& posted, RowCharset charset)
{
    return charset == RowCharset::admin ? VAccountForms::TypedAsUTF8(posted.c_str()) : posted;
}

// The rows read from a page, in the stored form: the user and host of a row that shows a stored
// record (the first not yet taken, in list order) become that record's, other texts typed
// there are taken as the page's charset asks; "********" stays the stored password's mark.
void storeAsTyped(ZTArray* list, const ZTArray* stored, RowCharset charset)
{
    if (charset == RowCharset::asStored) return;
    int storedCount = stored != nullptr ? stored->count() : 0;
    std::vector<bool> taken(size_t(storedCount), false);
    for (int i = 0; list != nullptr && i < list->count(); i++) {
        ZTArray* row = list->arrayAtIndex(i);
        if (row == nullptr) continue;
        std::string host = element(row, 2), user = element(row, 3), password = element(row, 4);
        int shown = -1;
        for (int j = 0; j < storedCount && shown < 0; j++) {
            const ZTArray* record = stored->arrayAtIndex(j);
            if (record != nullptr && !taken[size_t(j)] &&
                ZTEqualStringsNoCase(shownText(element(record, 2), charset).c_str(), host.c_str()) &&
                ZTEqualStringsNoCase(shownText(element(record, 3), charset).c_str(), user.c_str()))
                shown = j;
        }
        if (shown >= 0) {
            taken[size_t(shown)] = true;
            host = element(stored->arrayAtIndex(shown), 2);
            user = element(stored->arrayAtIndex(shown), 3);
        } else {
            host = typedText(host, charset);
            user = typedText(user, charset);
        }
        if (password != VRPOP::tHiddenPassword) password = typedText(password, charset);
        row->setCStringForIndex(host.c_str(), 2);
        row->setCStringForIndex(user.c_str(), 3);
        row->setCStringForIndex(password.c_str(), 4);
    }
}

// One record row (record null: the new-record row) for the page's "^U".
void displayRow(VPageRows& rows, const ZTArray* record, int row, bool serverWide, adminUserType editor,
                bool editable, RowCharset charset)
{
    VBMutableData line(1024), field(1024);
    char key[24];
    line.appendHTML(recordRow);
    int period = record != nullptr && record->count() >= 6 ? std::atoi(element(record, 5)) : 0;
    bool leave = record != nullptr && strcasecmp(element(record, 6), VRPOP::tLeave) == 0;
    std::string host = shownText(element(record, 2), charset), user = shownText(element(record, 3), charset);
    if (editable) {
        int minimum = editor == rpopServerAdministrator ? VRPOP::MinAdminPollPeriod : VRPOP::minUserPollPeriod();
        line.substituteData(CFormHTMLHiddenField(field, rowMarker, row), '0');
        line.substituteData(CFormHTMLTimeMenu(field, FormIndexedLetterKey(&key, row, 'f'), minimum,
                                              VRPOP::MaxPollPeriod, period, "never"),
                            '1');
        line.substituteData(CFormHTMLStringField(field, FormIndexedLetterKey(&key, row, 'a'), user.c_str(),
                                                 false, 10, 64),
                            '2');
        line.substituteData(CFormHTMLStringField(field, FormIndexedLetterKey(&key, row, 'h'), host.c_str(),
                                                 false, 15, 64),
                            '3');
        line.substituteData(CFormHTMLStringField(field, FormIndexedLetterKey(&key, row, 'p'),
                                                 record != nullptr ? VRPOP::tHiddenPassword : "", true, 6, 32),
                            '4');
        line.substituteData(CFormHTMLCheckBox(field, FormIndexedLetterKey(&key, row, 'l'), leave), '5');
    } else {
        line.substituteString(nullptr, '0');
        line.substituteStringWithHTMLEscapes(record != nullptr ? HTMLTimePeriodString(period) : nullptr, '1');
        line.substituteStringWithHTMLEscapes(user.c_str(), '2');
        line.substituteStringWithHTMLEscapes(host.c_str(), '3');
        line.substituteStringWithHTMLEscapes(record != nullptr ? VRPOP::tHiddenPassword : nullptr, '4');
        line.substituteString(leave ? VHTMLLiteral("+") : VHTMLLiteral(nullptr), '5');
    }
    if (serverWide) {
        const char* account = element(record, 1);
        if (*account == '*') account++;
        line.substituteString(VHTMLLiteral("<TD>^6</TD>"), '6');
        if (editable)
            line.substituteData(CFormHTMLStringField(field, FormIndexedLetterKey(&key, row, 's'), account, false, 10, 64),
                                '6');
        else
            line.substituteStringWithHTMLEscapes(account, '6');
        line.substituteString(nullptr, '7');
    } else {
        line.substituteString(nullptr, '6');
        line.substituteString(VHTMLLiteral("<TD>^7</TD>"), '7');
        line.substituteStringWithHTMLEscapes(element(record, 7), '7');
    }
    rows.add(line);
}

// The record columns of both monitors: the link to the record's page, its owner, user, host.
void fillRecordColumns(VBMutableData& row, const VRPOP::RecordShown& shown)
{
    if (shown.serverWide) {
        row.substituteString(VHTMLLiteral("/Settings/RPOP.html"), 'F');
        row.substituteString(VHTMLLiteral("<I>SYSTEM</I>"), 'A');
    } else {
        row.substituteString(VHTMLLiteral("/Domains/^F/Account/^f/RPOP.html"), 'F');
        if (shown.mainDomain) {
            row.substituteString(VHTMLLiteral("*"), 'F');
        } else {
            row.substituteString(VHTMLLiteral("^A@^a"), 'A');
            row.substituteStringWithHTMLEscapes(shown.domain.c_str(), 'a');
            row.substituteStringWithURLEscapes(shown.domain.c_str(), 'F');
        }
        row.substituteStringWithHTMLEscapes(shown.account.c_str(), 'A');
        row.substituteStringWithURLEscapes(shown.account.c_str(), 'f');
    }
    row.substituteStringWithHTMLEscapes(shownText(shown.host.c_str(), RowCharset::admin).c_str(), 'D');
    row.substituteStringWithHTMLEscapes(shownText(shown.user.c_str(), RowCharset::admin).c_str(), 'R');
}

ZBRef<VRPOP> runningModule() { return RunningModule<VRPOP>("RPOP"); }

}  // namespace

ZTArray* VRPOPPages::readWebRecords(const VWebSettings* request, bool serverWide, ZTError& error)
{
    error = nullptr;
    auto* list = new ZTArray(8, ZTObject::plainObject);
    for (int n = 0; request->hasParameter(rowMarker, n); n++) {
        int row = 0;
        ZBRef<ZTArray> record;
        if (!request->getNumericParameter(&row, 0, INT_MAX, rowMarker, n) ||
            !readRow(request, row, serverWide, record)) {
            error = &ParameterErrorCode;
            continue;
        }
        if (record) list->addObject(record.get());
    }
    return list;
}

void VRPOPPages::displayWebRecords(VBMutableData& page, const ZTArray* list, bool serverWide, adminUserType editor,
                                   bool editable, bool emptyRow, const char* pageCharset)
{
    RowCharset charset = rowCharset(editor, pageCharset);
    int rows = 0, count = list != nullptr ? list->count() : 0;
    // Gathered and put at once: a row put at the marker one by one costs the whole page.
    VPageRows lines('U');
    for (int i = 0; i < count; i++) {
        const ZTArray* record = list->arrayAtIndex(i);
        if (record == nullptr) continue;
        displayRow(lines, record, i, serverWide, editor, editable, charset);
        rows++;
    }
    if (emptyRow) {
        displayRow(lines, nullptr, count, serverWide, editor, editable, charset);
        rows++;
    }
    lines.put(page);
    page.substituteString(rows == 0 ? tEmptyHTMLRow : VHTMLLiteral(nullptr), 'U');
}

ZTError VRPOPPages::webAccountRPOP(VDomain& domain, const char* account, const VWebSettings* request,
                                   adminUserType editor, VBMutableData& page, bool editable, const char* pageCharset)
{
    ZTError updateError = nullptr;
    if (request != nullptr && editable && request->hasParameter(&keyUpdate)) {
        ZBRef<ZTArray> list = ZBRef<ZTArray>::adopt(readWebRecords(request, false, updateError));
        ZTError storedError = nullptr;
        ZBRef<ZTArray> stored = ZBRef<ZTArray>::adopt(domain.getAccountRPOP(account, storedError));
        storeAsTyped(list.get(), stored.get(), rowCharset(editor, pageCharset));
        // A bad row stores nothing: storing the others would remove the record it edits.
        if (updateError == nullptr) updateError = domain.setAccountRPOP(account, list.get(), editor);
    }
    page.deleteHTMLportion('m', !editable);
    ZTError listError = nullptr;
    ZBRef<ZTArray> records = ZBRef<ZTArray>::adopt(domain.getAccountRPOP(account, listError));
    displayWebRecords(page, records.get(), false, editor, editable, editable, pageCharset);
    return updateError != nullptr ? updateError : listError;
}

VMutableData* VRPOPPages::WebSettings(VWebSettings* request, char*)
{
    ZBRef<VRPOP> module = runningModule();
    if (!module) return nullptr;
    ZBRef<VMutableData> page = ZBRef<VMutableData>::adopt(LoadSettingsTemplate("RPOP"));
    if (!page) return nullptr;
    ZBRef<VSettings> current = ZBRef<VSettings>::adopt(module->getSettings());
    VSettingsForm form(request, page.get(), current.get());
    if (form.isUpdate()) {
        form.readLevel(&keyLogLevel);
        form.readTime(&keyFailedConnectionDelay, 15, VRPOP::MaxPollPeriod);
        form.readTime(&keyFailedSessionDelay, 15, VRPOP::MaxPollPeriod);
        form.readTime(&keyMinUserPollPeriod, VRPOP::MinAdminPollPeriod, VRPOP::MaxPollPeriod);
        form.readNumber(&keyMaxUserPollAccounts, 0, INT_MAX);
        form.readNumber(&keyMaxChannels, 0, 500);
        form.readCheckBox(&keyUseAPOP);
        form.readCheckBox(&keySelfPollAllowed);
        if (form.shouldApply()) {
            ZTError error = nullptr;
            ZBRef<ZTArray> list = ZBRef<ZTArray>::adopt(readWebRecords(request, true, error));
            ZBRef<ZTArray> stored = ZBRef<ZTArray>::adopt(VRPOP::listRecords(nullptr, nullptr, false));
            storeAsTyped(list.get(), stored.get(), RowCharset::admin);
            if (error == nullptr) error = VRPOP::setRecords(nullptr, nullptr, list.get(), rpopServerAdministrator);
            if (error != nullptr) form.refuse(error);
        }
    }
    ZBRef<VSettings> shown = ApplyModuleSettings(*module, form);
    form.showLevel(&keyLogLevel, 'L');
    form.showMenu(&keyMaxChannels, channelValues, int(std::size(channelValues)), 'S');
    form.showTime(&keyFailedConnectionDelay, 15, VRPOP::MaxPollPeriod, 'H');
    form.showTime(&keyFailedSessionDelay, 15, VRPOP::MaxPollPeriod, 'A');
    form.showTime(&keyMinUserPollPeriod, VRPOP::MinAdminPollPeriod, VRPOP::MaxPollPeriod, 'R');
    form.showMenu(&keyMaxUserPollAccounts, pollAccountValues, int(std::size(pollAccountValues)), 'X');
    form.showCheckBox(&keyUseAPOP, 'Y');
    form.showCheckBox(&keySelfPollAllowed, 'O');
    ZBRef<ZTArray> records = ZBRef<ZTArray>::adopt(VRPOP::listRecords(nullptr, nullptr, true));
    displayWebRecords(*page, records.get(), true, rpopServerAdministrator, true, true);
    SubstituteFormResult(form);
    return page.pass();
}

VMutableData* VRPOPPages::WebMonitor(VWebSettings*, char*)
{
    if (!runningModule()) return nullptr;
    return LoadMonitorTemplate("RPOP");
}

VMutableData* VRPOPPages::WebMonitorPoll(VWebSettings*, char*)
{
    if (!runningModule()) return nullptr;
    ZBRef<VMutableData> page = ZBRef<VMutableData>::adopt(LoadMonitorTemplate("RPOPPoll"));
    if (!page) return nullptr;
    std::vector<VRPOP::PollShown> polls = VRPOP::showPolls();
    unsigned int now = ZTGMTNonExactTime();
    VPageRows rows('U');
    for (const VRPOP::PollShown& poll : polls) {
        VBMutableData row(1024);
        row.appendHTML(pollRow);
        row.substituteNumber(poll.jobID, 'I');
        fillRecordColumns(row, poll);
        row.substituteShortTimeInterval(poll.started != 0 ? int(now - poll.started) : 0, 'T');
        row.substituteStringWithHTMLEscapes(poll.status.c_str(), 'S');
        if (poll.count != 0) {
            row.substituteString(VHTMLLiteral("^0 of ^1"), 'O');
            row.substituteNumber(poll.index + 1, '0');
            row.substituteNumber(poll.count, '1');
        } else {
            row.substituteString(nullptr, 'O');
        }
        rows.add(row);
    }
    rows.put(*page);
    page->substituteString(nullptr, 'U');
    page->substituteNumber(int(polls.size()), 'N');
    return page.pass();
}

VMutableData* VRPOPPages::WebMonitorWait(VWebSettings*, char*)
{
    if (!runningModule()) return nullptr;
    ZBRef<VMutableData> page = ZBRef<VMutableData>::adopt(LoadMonitorTemplate("RPOPWait"));
    if (!page) return nullptr;
    std::string status;
    std::vector<VRPOP::WaitShown> waiting = VRPOP::showWaiting(status);
    page->substituteStringWithHTMLEscapes(status.empty() ? nullptr : status.c_str(), 'E');
    unsigned int now = ZTGMTNonExactTime();
    VPageRows rows('U');
    for (const VRPOP::WaitShown& record : waiting) {
        VBMutableData row(1024);
        row.appendHTML(waitRow);
        row.substituteString(record.lastError.empty() ? VHTMLLiteral("#EEEEEE") : VHTMLLiteral("#FFEEEE"), 'C');
        fillRecordColumns(row, record);
        if (record.nextPoll > now)
            row.substituteShortTimeInterval(int(record.nextPoll - now), 'T');
        else
            row.substituteString(VHTMLLiteral("now"), 'T');
        row.substituteShortDate(record.lastPoll, 'S', VHTMLLiteral("Not Yet"));
        row.substituteStringWithHTMLEscapes(record.lastError.empty() ? nullptr : record.lastError.c_str(), 'E');
        rows.add(row);
    }
    rows.put(*page);
    page->substituteString(nullptr, 'U');
    page->substituteNumber(int(waiting.size()), 'N');
    return page.pass();
}

void VRPOPPages::init()
{
    if (WebSettingsProcessors != nullptr) WebSettingsProcessors->add(WebSettings, "RPOP", wholePrefix);
    if (WebMonitorProcessors != nullptr) {
        WebMonitorProcessors->add(WebMonitor, "RPOP", wholePrefix);
        WebMonitorProcessors->add(WebMonitorPoll, "RPOPPoll", wholePrefix);
        WebMonitorProcessors->add(WebMonitorWait, "RPOPWait", wholePrefix);
    }
    initWebUserPage(true);
}

void VRPOPPages::retire()
{
    if (WebSettingsProcessors != nullptr) WebSettingsProcessors->remove(WebSettings);
    if (WebMonitorProcessors != nullptr) {
        WebMonitorProcessors->remove(WebMonitor);
        WebMonitorProcessors->remove(WebMonitorPoll);
        WebMonitorProcessors->remove(WebMonitorWait);
    }
    initWebUserPage(false);
}
