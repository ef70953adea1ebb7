// VTCPScheduler: the table, its settings file and the decision.

// system
#include <algorithm>
#include <atomic>

// foundation
#include "foundation/ZTArray.h"
#include "foundation/ZTString.h"
#include "foundation/ZTTime.h"

// kernel
#include "kernel/Server.h"
#include "kernel/VConcreteLog.h"
#include "kernel/VSettings.h"

// this folder
#include "transfer/VTCPScheduler.h"

const char* const VTCPScheduler::dayClassNames[] = {
    "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday",
    "WeekDay", "WeekEnd", "Every Day", "Never", nullptr};

namespace {

const ZTConstantString keyTable{"Table"};
const ZTConstantString keyFrom{"From"};
const ZTConstantString keyTill{"Till"};
const ZTConstantString keyPeriod{"Period"};
const ZTConstantString keyWeekDay{"WeekDay"};

constexpr int daySeconds = 86400;
constexpr int weekSeconds = 604800;
constexpr int never = 0x7FFFFFFF;

std::shared_ptr<const VTCPScheduler::Table> theTable;
std::atomic<unsigned int> lastStart{0};
std::atomic<int> logLevel{1};

const VTCPScheduler::Table defaultTable{tcpScheduleElem{}};

ZTString* settingsPath() { return SettingsFilePath("TCPSchedule", &SettingsExtension); }

int dayClassIndex(const char* name)
{
    for (int i = 0; VTCPScheduler::dayClassNames[i] != nullptr; i++)
        if (VTCPScheduler::dayClassNames[i] == name) return i;
    return VTCPScheduler::everyDayClass;
}

bool matchesDay(int dayClass, int weekday)
{
    switch (dayClass) {
    case VTCPScheduler::everyDayClass: return true;
    case VTCPScheduler::weekEndClass: return weekday >= 5;
    case VTCPScheduler::weekDayClass: return weekday < 5;
    default: return dayClass == weekday;
    }
}

// Seconds until the line's window opens today; 0 inside it, never once it is over.
int windowDistance(const tcpScheduleElem& line, int second)
{
    if (line.from < line.till) {
        if (second < line.from) return line.from - second;
        return second <= line.till ? 0 : never;
    }
    if (line.from > line.till && line.till < second && second < line.from)
        return line.from - second;
    return 0;
}

// Seconds until the first of tomorrow's windows opens, from second of day `second` today.
// Without it a caller asking late in the evening would sleep the whole cap past a window
// opening at midnight and miss a short one.
int tomorrowDistance(const VTCPScheduler::Table& table, int weekday, int second)
{
    int distance = never;
    for (const tcpScheduleElem& line : table)
        if (matchesDay(line.dayClass, (weekday + 1) % 7))
            distance = std::min(distance, daySeconds - second + windowDistance(line, 0));
    return distance;
}

}  // namespace

void VTCPScheduler::init()
{
    ZBAutoreleasePool pool;
    setTable({});
    logLevel.store(LogEverything ? 5 : 1);
    VSettings* settings = VSettings::settingsWithFile(settingsPath(), ZTObject::autoreleasedObject);
    if (!applySettings(settings)) log(0, "failed to restore the settings");
    if (LogEverything) logLevel.store(5);
}

void VTCPScheduler::retire()
{
    std::atomic_store(&theTable, std::shared_ptr<const Table>());
}

int VTCPScheduler::getLogLevel() { return logLevel.load(std::memory_order_relaxed); }

void VTCPScheduler::logArgs(int level, const char* format, ZTLogArgs args)
{
    VLog* log = SystemLog.load(std::memory_order_acquire);
    if (log != nullptr) log->log("TCP", nullptr, level, format, args);
}

std::shared_ptr<const VTCPScheduler::Table> VTCPScheduler::getTable()
{
    // Before init (and after retire) nothing restricts outgoing activity.
    std::shared_ptr<const Table> table = std::atomic_load(&theTable);
    return table != nullptr ? table : std::make_shared<const Table>(defaultTable);
}

void VTCPScheduler::setTable(const Table& table)
{
    auto kept = std::make_shared<Table>();
    for (const tcpScheduleElem& line : table)
        if (line.dayClass != neverClass) kept->push_back(line);
    std::atomic_store(&theTable, std::shared_ptr<const Table>(std::move(kept)));
    lastStart.store(0, std::memory_order_relaxed);
}

bool VTCPScheduler::applySettings(const VSettings* settings)
{
    bool ok = true;
    ZTArray* lines = nullptr;
    Table table;
    if (settings == nullptr || !settings->getArray(&lines, &keyTable) || lines == nullptr) {
        table = defaultTable;
    } else {
        for (int i = 0; i < lines->count(); i++) {
            ZTObject* element = lines->objectAtIndex(i);
            if (!ZTDictionary::inClass(element)) continue;
            VSettings* fields = VSettings::Of(static_cast<ZTDictionary*>(element));
            tcpScheduleElem line;
            ok = fields->getTimeDelta(&line.from, 0, daySeconds, &keyFrom) && ok;
            ok = fields->getTimeDelta(&line.till, 0, daySeconds, &keyTill) && ok;
            ok = fields->getTimeDelta(&line.period, 0, weekSeconds, &keyPeriod) && ok;
            const char* name = dayClassNames[everyDayClass];
            ok = fields->getEnum(&name, dayClassNames, &keyWeekDay) && ok;
            line.dayClass = dayClassIndex(name);
            table.push_back(line);
        }
    }
    setTable(table);
    if (settings != nullptr) {
        int level = getLogLevel();
        ok = settings->getInt(&level, 0, 5, &keyLogLevel) && ok;
        logLevel.store(level);
    }
    return ok;
}

VSettings* VTCPScheduler::copySettings()
{
    VSettings* settings = new VSettings(ZTObject::plainObject);
    settings->addInt(getLogLevel(), &keyLogLevel);
    std::shared_ptr<const Table> table = getTable();
    if (*table != defaultTable) {
        ZBRef<ZTArray> lines = ZBRef<ZTArray>::adopt(new ZTArray(int(table->size()),
                                                                 ZTObject::plainObject));
        for (const tcpScheduleElem& line : *table) {
            VSettings* fields = new VSettings(ZTObject::plainObject);
            fields->addTimeDelta(line.from, &keyFrom);
            fields->addTimeDelta(line.till, &keyTill);
            fields->addTimeDelta(line.period, &keyPeriod);
            fields->addString(dayClassNames[line.dayClass], &keyWeekDay);
            lines->addObjectNoRetain(fields);
        }
        settings->setObjectForKey(lines.get(), &keyTable);
    }
    return settings;
}

ZTError VTCPScheduler::updateSettings()
{
    ZBAutoreleasePool pool;
    ZBRef<VSettings> settings = ZBRef<VSettings>::adopt(copySettings());
    return settings->storeInFile(settingsPath());
}

int VTCPScheduler::canInitiateActivity()
{
    const unsigned int now = ZTGMTNonExactTime();
    return canInitiateActivityAt(now, ZTLocalTimeDeltaAt(now));
}

int VTCPScheduler::canInitiateActivityAt(unsigned int now, int localDelta)
{
    unsigned int last = lastStart.load(std::memory_order_relaxed);
    // The clock went back behind the last start: that start counts as made now. Kept in the
    // future, it would stretch the grace (and the period) by the length of the step, granting
    // every start outside the windows meanwhile.
    if (now < last) {
        last = now;
        lastStart.store(now, std::memory_order_relaxed);
    }
    if (now <= last + graceSeconds) return 0;
    long long local = (long long)now + localDelta;
    int second = int(((local % daySeconds) + daySeconds) % daySeconds);
    long long day = local >= 0 ? local / daySeconds : (local - daySeconds + 1) / daySeconds;
    int weekday = int(((day + 3) % 7 + 7) % 7);
    std::shared_ptr<const Table> table = getTable();
    int wait = maxWait;
    for (size_t i = 0; i < table->size(); i++) {
        const tcpScheduleElem& line = (*table)[i];
        if (!matchesDay(line.dayClass, weekday)) continue;
        int distance = windowDistance(line, second);
        if (distance == 0) {
            if ((long long)last + line.period < (long long)now) {
                log(2, "activity started by the %d schedule line", int(i));
                lastStart.store(now, std::memory_order_relaxed);
                return 0;
            }
            distance = int((long long)last + line.period - (long long)now);
        }
        wait = std::min(wait, distance);
    }
    if (wait > daySeconds - second)
        wait = std::min(wait, tomorrowDistance(*table, weekday, second));
    log(4, "activity delayed for %d seconds", wait);
    return wait;
}
