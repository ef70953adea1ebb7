// VTCPScheduler: the weekly schedule that gates outgoing connections (SMTP sender and wakener,
// the remote POP poller ask it before they connect). Static members only. The table is
// published whole as a shared immutable vector (atomic shared pointer), so a caller walking
// it never meets a freed table; the last granted start is a relaxed atomic whose races are
// harmless (two starts inside the grace window). Settings file "TCPSchedule.settings".
// Errors: the file layer's, from updateSettings.
#pragma once

// system
#include <memory>
#include <vector>

// foundation
#include "foundation/ZTError.h"
#include "foundation/ZTLog.h"

class VSettings;

// One line of the table; day class is an index into VTCPScheduler::dayClassNames.
struct tcpScheduleElem {
    int from = 0;    // seconds after local midnight, 0-86400
    int till = 0;    // 0-86400
    int dayClass = 9;  // "Every Day"
    int period = 0;  // least seconds between two granted starts, 0-604800
    bool operator==(const tcpScheduleElem& other) const = default;
};

class VTCPScheduler {
public:
    using Table = std::vector<tcpScheduleElem>;

    // First in the initialisation order: the table and log level from the settings file.
    static void init();
    // Twelfth in the retirement order.
    static void retire();

    // 0: outgoing activity may start now; else the seconds to wait (at most 300).
    static int canInitiateActivity();
    // The same decision for a given GMT time and local offset (tests drive the clock).
    static int canInitiateActivityAt(unsigned int now, int localDelta);

    // Stores the settings file; null or the file layer's error.
    [[nodiscard]] static ZTError updateSettings();

    // The table and log level from settings (absent keys: one default line, level 1); false
    // when some value was refused (that field keeps its default).
    static bool applySettings(const VSettings* settings);
    // A new settings object ("LogLevel", and "Table" unless it is one default line).
    static VSettings* copySettings();
    // Replaces the table whole; "Never" lines are dropped. Clears the last granted start.
    static void setTable(const Table& table);
    static std::shared_ptr<const Table> getTable();
    static int getLogLevel();

    static void log(int level, const char* format, const auto&... values)
    {
        if (level <= getLogLevel()) logArgs(level, format, ZTLogArgPack(values...));
    }
    static void logArgs(int level, const char* format, ZTLogArgs args);

    // "Monday" ... "Sunday", "WeekDay", "WeekEnd", "Every Day", "Never", then null.
    static const char* const dayClassNames[];
    enum { weekDayClass = 7, weekEndClass = 8, everyDayClass = 9, neverClass = 10 };
    static constexpr int maxWait = 300;
    // Seconds after a granted start during which every caller may start too.
    static constexpr int graceSeconds = 120;
};
