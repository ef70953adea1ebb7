// The "TCPSchedule" settings page: the weekly windows in which outgoing connections may start,
// one row a line and one empty row for a new line.

// system
#include <cstdio>

// foundation
#include "foundation/ZBRef.h"

// kernel
#include "kernel/Server.h"
#include "kernel/VSettings.h"

// transfer
#include "transfer/VTCPScheduler.h"

// web
#include "web/VWebForms.h"
#include "web/VWebSettings.h"

// this folder
#include "webadmin/VMailPages.h"

namespace {

// Shows the weekly windows as editable rows and, on an update, replaces the scheduler's table with
// the rows posted back. fillTable numbers the rows and readTable finds their fields by those
// numbers, so the field names in both must agree. A refused field leaves the scheduler as it was,
// and the posted rows are shown again. An accepted form sets the table first, then applies the log
// level on a fresh copy of the settings.
constexpr const char elementField[] = "Elem";
// Each row ends with a new ^U, so putting a row at ^U leaves the place for the next one right
// after it.
constexpr VHTMLLiteral lineRow{"<TR><TD>^0^W</TD><TD>^F&nbsp;-&nbsp;^T</TD><TD>^P</TD></TR>\r\n^U"};

// The posted lines in order ("Never" lines kept, as the page shows them); false when a field
// was refused (that field keeps its default).
bool readTable(VWebSettings* request, VTCPScheduler::Table& table)
{
    bool ok = true;
    // Elem comes once per row, and its value, not its position, picks the row's other fields: an
    // Elem of 2 reads w2, f2, t2 and p2. The loop ends at the first missing n.
    for (int n = 0; request->hasParameter(elementField, n); n++) {
        int index = 0;
        if (!request->getNumericParameter(&index, 0, 2147483647, elementField, n)) {
            ok = false;
            // Without a number the row's fields cannot be named, so the row is left out.
            continue;
        }
        char name[24];
        tcpScheduleElem line;
        line.dayClass = VTCPScheduler::neverClass;
        std::snprintf(name, sizeof name, "w%d", index);
        if (!request->getNumericParameter(&line.dayClass, 0, VTCPScheduler::neverClass, name)) ok = false;
        // A Never line keeps the from, till and period that tcpScheduleElem starts with; what was
        // posted for them is not read.
        if (line.dayClass != VTCPScheduler::neverClass) {
            std::snprintf(name, sizeof name, "f%d", index);
            if (!request->getNumericParameter(&line.from, 0, 86400, name)) ok = false;
            std::snprintf(name, sizeof name, "t%d", index);
            if (!request->getNumericParameter(&line.till, 0, 86400, name)) ok = false;
            std::snprintf(name, sizeof name, "p%d", index);
            if (!request->getNumericParameter(&line.period, 0, 604800, name)) ok = false;
        }
        table.push_back(line);
    }
    return ok;
}

void fillTable(VBMutableData& page, const VTCPScheduler::Table& table)
{
    // The extra empty row goes into a copy, so the caller's table stays as it is. With two lines
    // the page gets rows 0, 1 and 2, the last one set to Never.
    VTCPScheduler::Table shown = table;
    tcpScheduleElem empty;
    empty.dayClass = VTCPScheduler::neverClass;
    shown.push_back(empty);
    int index = 0;
    for (const tcpScheduleElem& line : shown) {
        VBMutableData row(4096), field(4096);
        row.appendHTML(lineRow);
        char name[24];
        row.substituteData(CFormHTMLHiddenField(field, elementField, index), '0');
        std::snprintf(name, sizeof name, "w%d", index);
        // dayClass is used as an index without a check here, so it must lie between 0 and
        // neverClass, the range readTable enforces.
        row.substituteData(CFormHTMLEnumMenu(field, name, VTCPScheduler::dayClassNames,
                                             VTCPScheduler::dayClassNames[line.dayClass]),
                           'W');
        std::snprintf(name, sizeof name, "f%d", index);
        row.substituteData(CFormHTMLTimeOfDayMenu(field, name, line.from), 'F');
        std::snprintf(name, sizeof name, "t%d", index);
        row.substituteData(CFormHTMLTimeOfDayMenu(field, name, line.till), 'T');
        std::snprintf(name, sizeof name, "p%d", index);
        row.substituteData(CFormHTMLTimeMenu(field, name, 0, 86399, line.period), 'P');
        page.substituteData(row, 'U');
        index++;
    }
    // Removes the ^U left over from the last row.
    page.substituteString(nullptr, 'U');
}

}  // namespace

VMutableData* WebTCPScheduleSettings(VWebSettings* request, char*)
{
    ZBRef<VMutableData> page = ZBRef<VMutableData>::adopt(LoadSettingsTemplate("TCPSchedule"));
    if (!page) return nullptr;
    ZBRef<VSettings> current = ZBRef<VSettings>::adopt(VTCPScheduler::copySettings());
    VSettingsForm form(request, page.get(), current.get());
    ZBRef<VSettings> shown(&form.values());
    VTCPScheduler::Table table = *VTCPScheduler::getTable();
    if (form.isUpdate()) {
        form.readLevel(&keyLogLevel);
        VTCPScheduler::Table posted;
        if (!readTable(request, posted)) form.refuse(&ParameterErrorCode);
        // Taken over even when refused, so the page shows what was posted and not the table in
        // force.
        table = posted;
        if (form.refusal() == nullptr) {
            int level = VTCPScheduler::getLogLevel();
            (void)shown->getInt(&level, 0, 5, &keyLogLevel);
            VTCPScheduler::setTable(posted);
            // The level goes with the table just set, which the copy now carries.
            ZBRef<VSettings> applied = ZBRef<VSettings>::adopt(VTCPScheduler::copySettings());
            applied->addInt(level, &keyLogLevel);
            if (!VTCPScheduler::applySettings(applied.get())) form.refuse(&ParameterErrorCode);
            if (ZTError error = VTCPScheduler::updateSettings()) form.refuse(error);
            if (form.refusal() == nullptr) ServerLog(2, "User %s has updated the TCP schedule", request->getUserName());
            table = *VTCPScheduler::getTable();
            shown = std::move(applied);
        }
    }
    VBMutableData field(1024);
    int level = VTCPScheduler::getLogLevel();
    (void)shown->getInt(&level, 0, 5, &keyLogLevel);
    page->substituteData(FormHTMLLogMenu(field, level, &keyLogLevel), 'L');
    fillTable(*page, table);
    SubstituteFormResult(form);
    return page.pass();
}
