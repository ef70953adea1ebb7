// VSettings: a dictionary of settings with case-insensitive keys, read from and written to a
// text property list file, with typed getters and adders. A getter leaves the caller's default
// alone for a missing key (and succeeds) and rejects a value of the wrong kind or range (false,
// value untouched). Values are strings, arrays or dictionaries; nested dictionaries read from a
// file are settings objects themselves. No lock: a shared settings object is read-only once
// published and is replaced whole. storeInFile returns the file layer's error objects and
// SettingsNotReadError.
#pragma once

// system
#include <atomic>
#include <string>

// foundation
#include "foundation/ZTDictionary.h"
#include "foundation/ZTError.h"

class ZBMutableData;
class ZTArray;

// Keys that many sections share.
extern const ZTConstantString keyLogLevel;     // "LogLevel"
extern const ZTConstantString keyMaxChannels;  // "MaxChannels"

// storeInFile over a file whose last read failed and that has not changed since: what was read
// from it is not its settings.
extern const ZTConstantString SettingsNotReadError;  // "the settings file could not be read"

// The value that settings pages pass to addString to remove a key (compared by identity).
extern const char tDefaultValue[];

class VSettings : public ZTDictionary {
public:
    explicit VSettings(autoreleaseMode mode);
    VSettings(const ZBDictionary& source, autoreleaseMode mode);
    VSettings(const VSettings& other);
    ~VSettings() override;

    // The dictionary as settings, keys made case-insensitive in place. A dictionary that is not
    // a settings object gives a new autoreleased settings object sharing its values.
    static VSettings* Of(ZTDictionary* dictionary);
    // Never null: a missing file gives empty settings; an unreadable one also logs
    // "Failed to read settings from %s. %X".
    static VSettings* settingsWithFile(const ZTString* path, autoreleaseMode mode);
    // The whole file at path into buffer; a read that fails for want of a descriptor or memory
    // under load is tried again a few times, a little apart.
    [[nodiscard]] static ZTError readFileRetrying(ZBMutableData& buffer, const char* path);
    // The line at which a settings file stops reading, for a log line that names it: 1 when
    // it reads as something other than a dictionary, 0 when it cannot be read at all.
    static int damagedLine(const char* path);
    // Renames the file at path to path.bad-YYYYMMDD-HHMMSS beside it, so that a save cannot
    // write over a damaged file; the new path, or empty when the rename failed.
    static std::string keepAside(const char* path);
    // A list file (rules, remote POP records, directory rights), plain, or null with error set.
    // A text that reads and is no list is kept aside, kept then holding "damaged at line N;
    // kept as NEW" for the log; a read that fails leaves the file in place, and refuseUnread
    // stops stores over it until it reads again or changes.
    static ZTArray* readListFile(const char* path, ZTError& error, std::string& kept);
    // A list file holding secrets in the clear, made owner-only first (an older version may
    // have left it readable): null when there is none; when it cannot be read, null, with
    // log(format, values...) given failed (a format taking the error), then where a text that
    // is no list was kept.
    template <typename Log>
    static ZTArray* readOwnerOnlyListFile(const char* path, const char* failed, Log&& log)
    {
        ZTError error = nullptr;
        std::string kept;
        ZTArray* list = readOwnerOnlyListFile(path, error, kept);
        if (list == nullptr && error != nullptr) {
            log(failed, error);
            if (!kept.empty()) log("%s, using no records", kept.c_str());
        }
        return list;
    }
    // The same unlogged; error stays null where there is no file.
    static ZTArray* readOwnerOnlyListFile(const char* path, ZTError& error, std::string& kept);
    // The list as the whole file, owner-only and replaced atomically; refused as refuseUnread
    // refuses.
    [[nodiscard]] static ZTError writeOwnerOnlyListFile(const char* path, const ZTArray* list);
    // SettingsNotReadError, logged, where the file at path is one whose read failed, unchanged since.
    [[nodiscard]] static ZTError refuseUnread(const char* path);
    // Writes to the system log the problems found while there was none (start-up).
    static void logEarlyProblems();
    // The pretty property list as the whole file, replaced atomically; SettingsNotReadError
    // (logged) where the file is one whose read failed, unchanged since.
    [[nodiscard]] ZTError storeInFile(const ZTString* path) const;
    // Under "--LogAll" the levels in force are the forced 5, not the administrator's: each of
    // the keys (ended by null) takes back what the file at path holds, or goes when it holds
    // none, so that a save under the option writes the levels that were configured.
    void keepStoredLevels(const ZTString* path, const char* const* keys);
    // A string value equal to "Default" in any case removes the key; others are stored.
    void setDictionaryWithDefaults(const ZBDictionary* source);

    bool getString(char* buffer, unsigned int size, const ZTString* key) const;
    bool getLongString(ZTString** out, const ZTString* key) const;
    // A header field name, cut to the buffer: an empty text, or one with a blank, a colon, a
    // control or an 8-bit byte, would write a field no reader can take; it is rejected.
    bool getFieldName(char* buffer, unsigned int size, const ZTString* key) const;
    bool getInt(int* out, int min, int max, const ZTString* key) const;
    bool getTimeDelta(int* out, int min, int max, const ZTString* key) const;
    // The same into a setting a running module reads while it is changed.
    bool getInt(std::atomic<int>& field, int min, int max, const ZTString* key) const;
    bool getTimeDelta(std::atomic<int>& field, int min, int max, const ZTString* key) const;
    // A module's log level, 0 to 5. While the server logs everything (LogEverything) the stored
    // level is not read and the one in force stays.
    bool getLogLevel(int* out, const ZTString* key) const;
    bool getLogLevel(std::atomic<int>& field, const ZTString* key) const;
    bool getSize(int* out, int min, int max, const ZTString* key) const;
    // The same in 64 bits: a storage quota may be past 2 GB.
    bool getSize(int64_t* out, int64_t min, int64_t max, const ZTString* key) const;
    bool getBoolean(bool* out, const ZTString* key) const;
    // names: ended by a null pointer; the result is the pointer from the list.
    bool getEnum(const char** out, const char* const* names, const ZTString* key) const;
    bool getDate(unsigned int* out, const ZTString* key) const;
    // Writes a 32-bit IPv4 address in host order.
    bool getInetAddress(void* out, const ZTString* key) const;
    bool getSubOptions(VSettings** out, const ZTString* key) const;
    bool getArray(ZTArray** out, const ZTString* key) const;

    // A null value or tDefaultValue itself removes the key.
    void addString(const char* value, const ZTString* key);
    void addInt(int value, const ZTString* key);
    void addBoolean(bool value, const ZTString* key);
    void addTimeDelta(int seconds, const ZTString* key);
    void addSize(int64_t size, const ZTString* key);
    void addDate(unsigned int time, const ZTString* key);
    void addInetAddress(const void* address, const ZTString* key);

    // The text addTimeDelta stores (at least 12 bytes).
    static char* timeDeltaToString(int seconds, char* buffer);

private:
    // The string value of the key: null when absent; *wrongKind when present but no string.
    const ZTString* stringValue(const ZTString* key, bool* wrongKind) const;
    // A number read by convert, kept only within min..max. units: the letters one of which may
    // follow the digits, or null for none; the rest of the text must be spaces.
    template <typename Number>
    bool getNumber(Number* out, Number min, Number max, const ZTString* key,
                   Number (*convert)(const char*), const char* units = nullptr) const;
};
