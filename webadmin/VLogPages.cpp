// The system log's monitor pages: "LogList" (the files, their removal and the three log
// settings) and "Log/NAME" (one file filtered, sent in pieces, following the current file
// while an end time lies ahead).

// system
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

// foundation
#include "foundation/ZTArray.h"
#include "foundation/ZTData.h"
#include "foundation/ZTFileAttributes.h"
#include "foundation/ZTFileHandle.h"
#include "foundation/ZTFileManager.h"
#include "foundation/ZTString.h"
#include "foundation/ZTThread.h"
#include "foundation/ZTTime.h"

// mailformats
#include "mailformats/TextProtocol.h"
#include "mailformats/Utils.h"

// kernel
#include "kernel/Server.h"
#include "kernel/VConcreteLog.h"

// web
#include "web/VHTTPAdminInput.h"
#include "web/VWebForms.h"
#include "web/VWebSettings.h"

// this folder
#include "webadmin/VLogFilter.h"
#include "webadmin/VServerSettingsPages.h"
#include "webadmin/VSettingsForm.h"

namespace {

constexpr unsigned int pieceSize = 16384;
// A piece with nothing new after this long keeps the connection alive; a file is followed
// this long at most after its head went out, reading again after each pause.
constexpr unsigned int keepAliveSeconds = 30;
constexpr unsigned int followSeconds = 600;
constexpr int followPauseMilliseconds = 3000;

// The time of day on the clock the log's stamps read: on a summer-time change day it is not the
// time since midnight, which is an hour more or less.
int localSecondOfDay(unsigned int now)
{
    long long local = static_cast<long long>(now) + ZTLocalTimeDeltaAt(now);
    return int((local % 86400 + 86400) % 86400);
}

constexpr VHTMLLiteral pageEnd{"</PRE>\r\n</BODY>\r\n</HTML>\r\n"};

VConcreteLog& logOf(ZTObject* object) { return *static_cast<VConcreteLog*>(object); }

bool hasLogExtension(const ZTString* name)
{
    const char* extension = name->pathExtension();
    return extension != nullptr && std::strcmp(extension, VConcreteLog::logFileExtension.cString()) == 0;
}

void showFiles(VConcreteLog& log, const char* filter, VMutableData& page)
{
    ZBAutoreleasePool pool;
    ZTArray* names = ZTFileManager::readContentsOfDirectory(log.getFolder()->cString(), ZTObject::autoreleasedObject);
    int rows = 0;
    VBMutableData row(1024), field(512);
    // Gathered and put at the page's marker once: a folder of thousands of files would
    // otherwise have the page searched again for every row.
    VPageRows table('U');
    // The names sort by date: the newest first.
    if (names != nullptr) names->sortStrings();
    for (int i = names != nullptr ? names->count() - 1 : -1; i >= 0; i--) {
        ZTString* file = names->stringAtIndex(i);
        if (file == nullptr || !hasLogExtension(file)) continue;
        std::string name(file->cString(), std::min(file->pathLengthWithoutExtension(), 59u));
        if (!MatchFilter(name.c_str(), filter)) continue;
        row.setLength(0);
        row.appendHTML("<TR><TH>^0</TH><TD><A HREF=\"Log/^1.html\">^2</A></TD><TD ALIGN=RIGHT>^3</TD></TR>\r\n^U");
        if (log.isActiveFile(name.c_str())) row.substituteString("<B>*</B>", '0');
        else row.substituteData(CFormHTMLCheckBox(field, "DLog", name.c_str(), false), '0');
        row.substituteStringWithURLEscapes(name.c_str(), '1');
        row.substituteStringWithHTMLEscapes(name.c_str(), '2');
        ZTString* path = log.getFolder()->stringByAppendingPathComponent(file);
        ZTFileAttributes* attributes = ZTFileManager::fileAttributesAtPath(path->cString(), true);
        row.substituteRoundSize(attributes != nullptr ? attributes->fileSize() : 0, '3');
        table.add(row);
        rows++;
    }
    table.put(page);
    page.substituteNumber(rows, 'C');
    page.substituteString(nullptr, 'U');
}

// One piece of the file's filtered text from the request's offset: null at the end, else the
// lines kept (possibly none yet).
VMutableData* webReadLog(VConcreteLog& log, const char* name, bool active, const VLogViewFilter& filter,
                         VWebSettings& request)
{
    VDataPtr piece(pieceSize + 256);
    ZBMutableData raw(pieceSize);
    bool done = false;
    ZBRef<ZTFileHandle> file;
    for (;;) {
        bool read = false;
        if (active) {
            read = log.readActiveFile(name, request.expansionOffset, request.expansionFile, pieceSize, raw);
        }
        if (!read) {
            // Not (or no longer) the current file: read it as it stands on disk.
            active = false;
            if (!file) {
                ZBAutoreleasePool pool;
                ZTString* path = log.getFolder()->stringByAppendingPathComponentAndExtension(
                    name, &VConcreteLog::logFileExtension);
                ZTError error = nullptr;
                file = ZBRef<ZTFileHandle>::adopt(
                    ZTFileHandle::fileHandleForReadingAtPath(path, error, ZTObject::plainObject));
            }
            if (file) VConcreteLog::restartReading(*file, request.expansionOffset, request.expansionFile);
            unsigned int size = file ? file->size() : 0;
            unsigned int offset = request.expansionOffset;
            unsigned int length = offset < size ? std::min(size - offset, pieceSize) : 0;
            if (length == 0 || file->readDataNoLengthCheck(raw, offset, length) != nullptr) raw.setLength(0);
        }
        if (raw.length() == 0) {
            done = done || !active;
            break;
        }
        bool lines = false;
        request.expansionOffset += FilterLogLines(raw.bytes(), raw.length(), filter,
                                                  piece->unescaped(), done, lines);
        if (!lines) {
            done = done || !active;
            break;
        }
        if (piece->length() >= pieceSize || done) break;
    }
    if (done && piece->length() == 0) return nullptr;
    return piece.pass();
}

VMutableData* lastPiece(VWebSettings* request)
{
    request->setPageExpansion(false);
    VDataPtr end(64);
    end->appendHTML(pageEnd);
    return end.pass();
}

VMutableData* webLogHeader(VWebSettings* request, const char* name)
{
    VLogViewFilter filter;
    filter.read(*request);
    ZBRef<VMutableData> page =
        ZBRef<VMutableData>::adopt(LoadWebAdminFile("Log", &HTMLSuffix, &MonitorsWebFolder, nullptr));
    if (!page) return nullptr;
    VBMutableData field(1024);
    page->substituteData(FormHTMLLogMenu(field, filter.level, &keyLogLevel), 'L');
    page->substituteData(CFormHTMLStringField(field, "Filter", filter.text, false, 30, 99), 'F');
    page->substituteStringWithHTMLEscapes(name, 'A');
    char time[12];
    FormatLogTime(filter.from, &time);
    page->substituteData(CFormHTMLStringField(field, "From", time, false, 10, 19), 'B');
    FormatLogTime(filter.till, &time);
    page->substituteData(CFormHTMLStringField(field, "Till", time, false, 10, 19), 'C');
    request->setPageExpansion(true);
    request->expansionOffset = 0;
    request->expansionFile = 0;
    request->expansionStarted = ZTGMTNonExactTime();
    return page.pass();
}

}  // namespace

VMutableData* WebLogList(ZTObject* object, VWebSettings* request, char*)
{
    VConcreteLog& log = logOf(object);
    char filter[50] = "";
    (void)request->getStringParameter(filter, sizeof filter, &keyFilter);
    ZBRef<VSettings> current = ZBRef<VSettings>::adopt(new VSettings(ZTObject::plainObject));
    current->addTimeDelta(log.swapInterval.load(), &keySwapInterval);
    current->addTimeDelta(log.deleteInterval.load(), &keyDeleteInterval);
    current->addSize(log.sizeLimit.load(), &keySizeLimit);
    ZBRef<VMutableData> page =
        ZBRef<VMutableData>::adopt(LoadWebAdminFile("LogList", &HTMLSuffix, &MonitorsWebFolder, nullptr));
    if (!page) return nullptr;
    VSettingsForm form(request, page.get(), current.get());
    const ZTString* result = nullptr;
    if (form.isUpdate()) {
        form.readTime(&keySwapInterval, 900, 86400);
        form.readTime(&keyDeleteInterval, 21600, 2147483647);
        form.readSize(&keySizeLimit, -1, 2147483647);
        if (form.shouldApply()) {
            log.swapInterval = form.time(&keySwapInterval, log.swapInterval.load());
            log.deleteInterval = form.time(&keyDeleteInterval, log.deleteInterval.load());
            int size = log.sizeLimit.load();
            (void)form.values().getSize(&size, -1, 2147483647, &keySizeLimit);
            log.sizeLimit = size;
            ZTError stored = log.updateSettings(request->getUserName());
            result = stored != nullptr ? stored : &UpdatedResultCode;
        }
    } else if (request->hasParameter(&keyRemove)) {
        // Every name first: one that leaves the log folder removes nothing at all.
        std::vector<std::string> names;
        for (int i = 0; request->hasParameter("DLog", i); i++) {
            char name[101] = "";
            if (request->getParameter(nullptr, 0, "DLog", i) > 99) return nullptr;
            (void)request->getStringParameter(name, sizeof name, "DLog", i);
            if (!IsLogFileName(name)) return nullptr;
            names.emplace_back(name);
        }
        for (const std::string& name : names) log.removeLogFile(name.c_str());
    }
    VBMutableData field(512);
    page->substituteData(CFormHTMLStringField(field, "Filter", filter, false, 15, 49), 'F');
    form.showTime(&keySwapInterval, 900, 86400, 'E');
    form.showTime(&keyDeleteInterval, 21600, 2147483647, 'D');
    form.showSize(&keySizeLimit, 'S');
    showFiles(log, filter, *page);
    form.showResult(result);
    return page.pass();
}

VMutableData* WebLogOne(ZTObject* object, VWebSettings* request, char* path)
{
    VConcreteLog& log = logOf(object);
    if (!DoesBeginWithPathComponent(path, "Log") || !IsLogFileName(path)) return nullptr;
    if (!request->isPageExpansion()) return webLogHeader(request, path);
    unsigned int started = ZTGMTNonExactTime();
    for (;;) {
        VLogViewFilter filter;
        filter.read(*request);
        bool active = log.isActiveFile(path);
        ZBRef<VMutableData> piece =
            ZBRef<VMutableData>::adopt(webReadLog(log, path, active, filter, *request));
        if (!piece) return lastPiece(request);
        if (piece->length() > 0) {
            piece->addHTMLEscapes();
            return piece.pass();
        }
        unsigned int now = ZTGMTNonExactTime();
        if (now - started >= keepAliveSeconds) {
            piece->appendHTML("<!-->");
            return piece.pass();
        }
        if (!active || filter.till < 0 || localSecondOfDay(now) > filter.till ||
            now - request->expansionStarted >= followSeconds || endFlag.load())
            return lastPiece(request);
        ZTThread::delayInMilliseconds(followPauseMilliseconds);
    }
}
