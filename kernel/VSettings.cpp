// Settings objects: typed getters and adders over a caseless dictionary, and settings files.

// system
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// foundation
#include "foundation/ZTArray.h"
#include "foundation/ZTData.h"
#include "foundation/ZTFileManager.h"
#include "foundation/ZTLog.h"
#include "foundation/ZTPropertyList.h"
#include "foundation/ZTStringConv.h"
#include "foundation/ZTString.h"
#include "foundation/ZTTime.h"
#include "foundation/ZTUnixError.h"

// mailformats
#include "mailformats/RFC822Headers.h"

// this folder
#include "kernel/Server.h"
#include "kernel/VSettings.h"

const char tDefaultValue[] = "Default";

constinit const ZTConstantString keyLogLevel{"LogLevel"};
constinit const ZTConstantString keyMaxChannels{"MaxChannels"};
constinit const ZTConstantString SettingsNotReadError{"the settings file could not be read"};

namespace {

// A file that cannot be read for want of a descriptor is tried again this often, this far apart.
constexpr int readAttempts = 5;
constexpr int readRetryMilliseconds = 40;

ZBRef<ZTObject> settingsTree(ZTObject* value);

// The line on which a settings text stops parsing: that of the first stray byte after a whole
// value, 1 when the text is one whole value that is no dictionary.
int failureLineIn(const char* text)
{
    const char* cursor = ZTSkipByteOrderMark(text);
    ZTError error = nullptr;
    if (ZBRef<ZTObject>::adopt(ZTPropertyList::readFromCString(&cursor, error))) {
        while (*cursor == ' ' || *cursor == '\t' || *cursor == '\r' || *cursor == '\n') cursor++;
        if (*cursor == '\0') return 1;
    }
    int line = 1;
    for (const char* at = text; at < cursor; at++)
        if (*at == '\n') line++;
    return line;
}

// A rejected value is named with its key in the log and on the console, once, where it is
// read: "incorrect values" alone leaves the administrator guessing which.
// Lines from before the system log exists (its own settings are read while it is made) wait
// here until the server hands them to the log.
std::mutex earlyLinesMutex;
std::vector<std::string> earlyLines;

void reportRejected(const char* format, const auto&... values)
{
    if (SystemLog.load(std::memory_order_acquire) == nullptr) {
        char line[512];
        char* end = ZTFormLogLine(format, ZTLogArgPack(values...), line, sizeof line);
        std::lock_guard<std::mutex> guard(earlyLinesMutex);
        earlyLines.emplace_back(line, end);
    }
    ServerLog(0, format, values...);
    if (!DumpLogToConsole && !EchoStartProblems.load()) ZTLog(format, values...);
}

// Settings files whose read failed (out of descriptors or memory, or the disk), by path, and
// the file's state then: what a caller read from one is empty, not the file, so a store of it
// over the same unchanged file would put the defaults in place of the administrator's
// settings. A later read that succeeds, or any change of the file, lets stores in again.
struct FileState {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    int64_t modified = 0;
    bool operator==(const FileState&) const = default;
};
std::mutex unreadMutex;
std::map<std::string, FileState> unreadFiles;

bool stateOf(const char* path, FileState& out)
{
    struct stat st;
    if (stat(path, &st) != 0) return false;
    out = {st.st_dev, st.st_ino, st.st_size, (int64_t)st.st_mtim.tv_sec * 1000000000 + st.st_mtim.tv_nsec};
    return true;
}

void noteRead(const char* path, bool failed)
{
    FileState state;
    std::lock_guard<std::mutex> guard(unreadMutex);
    if (failed && stateOf(path, state)) unreadFiles[path] = state;
    else unreadFiles.erase(path);
}

// Whether the file at path is the one whose read failed, unchanged since.
bool stillUnread(const char* path)
{
    std::lock_guard<std::mutex> guard(unreadMutex);
    auto found = unreadFiles.find(path);
    if (found == unreadFiles.end()) return false;
    FileState now;
    if (stateOf(path, now) && now == found->second) return true;
    unreadFiles.erase(found);
    return false;
}

// The file at path as one property list of the kind isKind accepts, or null with error set.
// Read apart from parsing, the read result deciding: a read that fails for the moment says
// nothing of the text, and a second read might find a file a writer just put there. Such a
// file stays in place, noted for refuseUnread. One that reads and is not of that kind is kept
// for the administrator, as the next save would write over it: renamed aside, kept then
// holding "damaged at line N; kept as NEW" for the log.
ZBRef<ZTObject> readWholeFile(const char* path, bool (*isKind)(const ZTObject*), ZTError& error, std::string& kept)
{
    kept.clear();
    ZBMutableData text;
    error = VSettings::readFileRetrying(text, path);
    noteRead(path, error != nullptr);
    if (error != nullptr) return nullptr;
    text.appendSymbol('\0');
    auto object = ZBRef<ZTObject>::adopt(
        ZTPropertyList::readFromCStringWhole(ZTSkipByteOrderMark(text.bytes()), error));
    if (object && isKind(object.get())) return object;
    if (error == nullptr) error = &ZTDictionaryReadNoOpenError;
    // Text of another kind stops at its first line.
    int line = object ? 1 : failureLineIn(text.bytes());
    std::string aside = VSettings::keepAside(path);
    kept = "damaged at line " + std::to_string(line) + "; kept as " +
           (!aside.empty() ? aside : std::string("nowhere (it could not be renamed)"));
    return nullptr;
}


// A copy of a dictionary read from a file in which every nested dictionary is a settings
// object, so that getSubOptions can hand out settings without reinterpreting a dictionary.
VSettings* settingsFromDictionary(const ZBDictionary& source, ZTObject::autoreleaseMode mode)
{
    auto settings = ZBRef<VSettings>::adopt(new VSettings(ZTObject::plainObject));
    for (unsigned int i = 0; i < source.count(); i++)
        settings->setObjectForKey(settingsTree(source.objectAtIndex(i)).get(), source.keyAtIndex(i));
    return mode == ZTObject::autoreleasedObject ? settings.autorelease() : settings.pass();
}

ZBRef<ZTObject> settingsTree(ZTObject* value)
{
    if (ZTDictionary::inClass(value) && dynamic_cast<VSettings*>(value) == nullptr)
        return ZBRef<ZTObject>::adopt(
            settingsFromDictionary(*static_cast<ZTDictionary*>(value), ZTObject::plainObject));
    if (ZTArray::inClass(value)) {
        ZTArray* array = static_cast<ZTArray*>(value);
        auto copy = ZBRef<ZTArray>::adopt(new ZTArray(array->count(), ZTObject::plainObject));
        for (int i = 0; i < array->count(); i++)
            copy->addObject(settingsTree(array->objectAtIndex(i)).get());
        return copy;
    }
    return ZBRef<ZTObject>(value);
}

// The converters read a text without digits as 0, and one with a unit or text they do not
// know as 0 or as the bare number ("10 MB" as 10 bytes, "unlimted" as no limit): such a value
// would pass the range check as a number no one wrote. Sizes are read whole, as typed.
bool readsAsNumber(const char* text, const char* units, bool size)
{
    return size ? ZTIsSizeText(text) : ZTIsNumberText(text, units);
}

bool readsSizes(int (*convert)(const char*)) { return convert == ZTStringToSize; }
bool readsSizes(int64_t (*convert)(const char*)) { return convert == ZTStringToLargeSize; }

// The first size - 1 bytes of the text.
void copyPrefix(const ZTString* text, char* buffer, unsigned int size)
{
    text->getCString(buffer, size);
}

}  // namespace

VSettings::VSettings(autoreleaseMode mode) : ZTDictionary(mode) { setCaseInsensitive(); }

int VSettings::damagedLine(const char* path)
{
    // The file manager's read: a stream would wait for a writer when the file is a FIFO.
    ZBMutableData content;
    if (ZTFileManager::readContentsOfFile(content, path) != nullptr) return 0;
    std::string text(content.bytes(), content.length());
    return failureLineIn(text.c_str());
}

ZTArray* VSettings::readListFile(const char* path, ZTError& error, std::string& kept)
{
    return static_cast<ZTArray*>(readWholeFile(path, &ZTArray::inClass, error, kept).pass());
}

ZTArray* VSettings::readOwnerOnlyListFile(const char* path, ZTError& error, std::string& kept)
{
    if (!ZTFileManager::fileExistsAtPath(path)) return nullptr;
    (void)::chmod(path, 0600);
    return readListFile(path, error, kept);
}

ZTError VSettings::writeOwnerOnlyListFile(const char* path, const ZTArray* list)
{
    ZT_TRY(refuseUnread(path));
    return list->writeToFileOneLevel(path, writeAtomicallyOwnerOnly);
}

ZTError VSettings::refuseUnread(const char* path)
{
    if (!stillUnread(path)) return nullptr;
    ServerLog(0, "Not storing settings over %s: it could not be read", path);
    return &SettingsNotReadError;
}

std::string VSettings::keepAside(const char* path)
{
    char stamp[32];
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    std::string kept = std::string(path) + ".bad-" + stamp;
    return std::rename(path, kept.c_str()) == 0 ? kept : std::string();
}

VSettings::VSettings(const ZBDictionary& source, autoreleaseMode mode) : ZTDictionary(mode)
{
    setCaseInsensitive();
    setDictionary(&source);
}

VSettings::VSettings(const VSettings& other) : ZTDictionary(other) { setCaseInsensitive(); }

VSettings::~VSettings() = default;

VSettings* VSettings::Of(ZTDictionary* dictionary)
{
    if (dictionary == nullptr) return nullptr;
    dictionary->setCaseInsensitive();
    if (VSettings* settings = dynamic_cast<VSettings*>(dictionary)) return settings;
    return new VSettings(*dictionary, autoreleasedObject);
}

void VSettings::logEarlyProblems()
{
    std::vector<std::string> lines;
    {
        std::lock_guard<std::mutex> guard(earlyLinesMutex);
        lines.swap(earlyLines);
    }
    for (const std::string& line : lines) ServerLog(0, "%s", line.c_str());
}

ZTError VSettings::readFileRetrying(ZBMutableData& buffer, const char* path)
{
    ZTError read = nullptr;
    for (int attempt = 0; attempt < readAttempts; attempt++) {
        buffer.setLength(0);
        read = ZTFileManager::readContentsOfFile(buffer, path);
        if (!ZTIsPassingShortage(read)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(readRetryMilliseconds));
    }
    return read;
}

VSettings* VSettings::settingsWithFile(const ZTString* path, autoreleaseMode mode)
{
    if (!ZTFileManager::fileExistsAtPath(*path)) {
        // A link to a file that is not there (a mistyped target) is no missing file: the
        // administrator meant settings to be read from it.
        struct stat link;
        if (::lstat(path->cString(), &link) == 0 && S_ISLNK(link.st_mode))
            reportRejected("Failed to read settings from %s. %X (a link to nothing), using the defaults",
                           path->cString(), ZTUnixError(ENOENT));
        return new VSettings(mode);
    }
    // A read that still fails after its retries leaves the file in its place (renamed away,
    // every later read would find the defaults), and the settings read as empty this once.
    ZTError error = nullptr;
    std::string kept;
    ZBRef<ZTObject> object = readWholeFile(path->cString(), &ZTDictionary::inClass, error, kept);
    if (object) return settingsFromDictionary(*static_cast<ZTDictionary*>(object.get()), mode);
    // Two lines: the console cuts a line at a hundred characters.
    reportRejected("Failed to read settings from %s. %X", path->cString(), error);
    if (!kept.empty()) reportRejected("%s, using the defaults", kept.c_str());
    return new VSettings(mode);
}

ZTError VSettings::storeInFile(const ZTString* path) const
{
    ZT_TRY(refuseUnread(path->cString()));
    return writeToFile(*path, writeAtomically);
}

void VSettings::keepStoredLevels(const ZTString* path, const char* const* keys)
{
    if (!LogEverything) return;
    // Read without settingsWithFile's care for a damaged file: the store that follows reports it.
    ZTError error = nullptr;
    ZBRef<ZTDictionary> stored;
    if (ZTFileManager::fileExistsAtPath(*path))
        stored = ZBRef<ZTDictionary>::adopt(ZTDictionary::readContentsOfFile(*path, error, plainObject));
    if (stored) stored->setCaseInsensitive();
    for (; *keys != nullptr; keys++) {
        ZTObject* value = stored ? stored->objectForKey(*keys) : nullptr;
        if (value != nullptr) setObjectForKey(value, *keys);
        else removeObjectForKey(*keys);
    }
}

void VSettings::setDictionaryWithDefaults(const ZBDictionary* source)
{
    if (source == nullptr) return;
    for (unsigned int i = 0; i < source->count(); i++) {
        ZTObject* value = source->objectAtIndex(i);
        const char* key = source->keyAtIndex(i);
        if (ZTString::inClass(value) &&
            static_cast<ZTString*>(value)->isEqualToCStringNoCase(tDefaultValue))
            removeObjectForKey(key);
        else
            setObjectForKey(value, key);
    }
}

const ZTString* VSettings::stringValue(const ZTString* key, bool* wrongKind) const
{
    *wrongKind = false;
    ZTObject* value = objectForKey(key);
    if (value == nullptr) return nullptr;
    if (!ZTString::inClass(value)) {
        *wrongKind = true;
        reportRejected("%s is not a text value", key->cString());
        return nullptr;
    }
    return static_cast<const ZTString*>(value);
}

bool VSettings::getString(char* buffer, unsigned int size, const ZTString* key) const
{
    bool wrong;
    const ZTString* text = stringValue(key, &wrong);
    if (text != nullptr && size > 0) text->getCString(buffer, size);
    return !wrong;
}

bool VSettings::getFieldName(char* buffer, unsigned int size, const ZTString* key) const
{
    bool wrong;
    const ZTString* text = stringValue(key, &wrong);
    if (text == nullptr || size == 0) return !wrong;
    std::string_view name = std::string_view(text->cString()).substr(0, size - 1);
    if (!IsRFCFieldName(name.data(), name.size())) {
        reportRejected("%s = %s is not a header field name", key->cString(), text->cString());
        return false;
    }
    std::memcpy(buffer, name.data(), name.size());
    buffer[name.size()] = '\0';
    return true;
}

bool VSettings::getLongString(ZTString** out, const ZTString* key) const
{
    bool wrong;
    const ZTString* text = stringValue(key, &wrong);
    if (text != nullptr) *out = const_cast<ZTString*>(text);
    return !wrong;
}

template <typename Number>
bool VSettings::getNumber(Number* out, Number min, Number max, const ZTString* key,
                          Number (*convert)(const char*), const char* units) const
{
    bool wrong;
    const ZTString* text = stringValue(key, &wrong);
    if (text == nullptr) return !wrong;
    if (!readsAsNumber(text->cString(), units, readsSizes(convert))) {
        reportRejected("%s = %s is not a number", key->cString(), text->cString());
        return false;
    }
    Number value = convert(text->cString());
    if (value < min || value > max) {
        reportRejected("%s = %s is out of range %d..%d", key->cString(), text->cString(), min, max);
        return false;
    }
    *out = value;
    return true;
}

bool VSettings::getInt(int* out, int min, int max, const ZTString* key) const
{
    return getNumber(out, min, max, key, ZTStringToNum);
}

bool VSettings::getTimeDelta(int* out, int min, int max, const ZTString* key) const
{
    return getNumber(out, min, max, key, ZTStringToTimeDelta, "sSmMhHdD");
}

bool VSettings::getInt(std::atomic<int>& field, int min, int max, const ZTString* key) const
{
    int value = field.load();
    if (!getInt(&value, min, max, key)) return false;
    field.store(value);
    return true;
}

bool VSettings::getTimeDelta(std::atomic<int>& field, int min, int max, const ZTString* key) const
{
    int value = field.load();
    if (!getTimeDelta(&value, min, max, key)) return false;
    field.store(value);
    return true;
}

bool VSettings::getLogLevel(int* out, const ZTString* key) const
{
    return LogEverything || getInt(out, 0, 5, key);
}

bool VSettings::getLogLevel(std::atomic<int>& field, const ZTString* key) const
{
    return LogEverything || getInt(field, 0, 5, key);
}

bool VSettings::getSize(int* out, int min, int max, const ZTString* key) const
{
    return getNumber(out, min, max, key, ZTStringToSize);
}

bool VSettings::getSize(int64_t* out, int64_t min, int64_t max, const ZTString* key) const
{
    return getNumber(out, min, max, key, ZTStringToLargeSize);
}

bool VSettings::getBoolean(bool* out, const ZTString* key) const
{
    bool wrong;
    const ZTString* text = stringValue(key, &wrong);
    if (text == nullptr) return !wrong;
    char buffer[10];
    copyPrefix(text, buffer, sizeof buffer);
    if (buffer[0] == 0) return true;
    char c = buffer[0];
    *out = c == 'Y' || c == 'y' || c == '1' || c == '+';
    return true;
}

bool VSettings::getEnum(const char** out, const char* const* names, const ZTString* key) const
{
    bool wrong;
    const ZTString* text = stringValue(key, &wrong);
    if (text == nullptr) return !wrong;
    char buffer[100];
    copyPrefix(text, buffer, sizeof buffer);
    if (buffer[0] == 0) return true;
    int count = 0;
    for (; names[count] != nullptr; count++) {
        if (ZTEqualStringsNoCase(buffer, names[count])) {
            *out = names[count];
            return true;
        }
    }
    if (count > 0 && ZTEqualStringsNoCase(buffer, "NO")) {
        *out = names[0];
        return true;
    }
    if (count > 0 && ZTEqualStringsNoCase(buffer, "YES")) {
        *out = names[count - 1];
        return true;
    }
    reportRejected("%s = %s is not one of its choices", key->cString(), buffer);
    return false;
}

bool VSettings::getDate(unsigned int* out, const ZTString* key) const
{
    bool wrong;
    const ZTString* text = stringValue(key, &wrong);
    if (text == nullptr) return !wrong;
    char buffer[20];
    copyPrefix(text, buffer, sizeof buffer);
    if (buffer[0] == 0) return true;
    unsigned int time = ZTStringToTime(buffer);
    if (time == 0) {
        reportRejected("%s = %s is not a date (DD-MM-YYYY HH:MM:SS)", key->cString(), buffer);
        return false;
    }
    *out = time;
    return true;
}

bool VSettings::getInetAddress(void* out, const ZTString* key) const
{
    bool wrong;
    const ZTString* text = stringValue(key, &wrong);
    if (text == nullptr) return !wrong;
    char buffer[50];
    copyPrefix(text, buffer, sizeof buffer);
    if (buffer[0] == 0) return true;
    unsigned int address = ZTStringToInetAddress(buffer);
    std::memcpy(out, &address, sizeof address);
    return true;
}

bool VSettings::getSubOptions(VSettings** out, const ZTString* key) const
{
    ZTObject* value = objectForKey(key);
    if (value == nullptr) return true;
    if (!ZTDictionary::inClass(value)) {
        reportRejected("%s is not a dictionary", key->cString());
        return false;
    }
    VSettings* settings = dynamic_cast<VSettings*>(value);
    if (settings == nullptr) {
        // Built in code from a plain dictionary: store a settings copy in its place, so that
        // the result lives as long as this object holds it.
        auto copy = ZBRef<VSettings>::adopt(
            settingsFromDictionary(*static_cast<ZTDictionary*>(value), plainObject));
        const_cast<VSettings*>(this)->setObjectForKey(copy.get(), key);
        settings = copy.get();
    }
    settings->setCaseInsensitive();
    *out = settings;
    return true;
}

bool VSettings::getArray(ZTArray** out, const ZTString* key) const
{
    ZTObject* value = objectForKey(key);
    if (value == nullptr) return true;
    if (!ZTArray::inClass(value)) return false;
    *out = static_cast<ZTArray*>(value);
    return true;
}

void VSettings::addString(const char* value, const ZTString* key)
{
    if (value == nullptr || value == tDefaultValue)
        removeObjectForKey(key);
    else
        setCStringForKey(value, key);
}

void VSettings::addInt(int value, const ZTString* key)
{
    char buffer[12];
    addString(ZTNumToString(value, buffer), key);
}

void VSettings::addBoolean(bool value, const ZTString* key) { addString(value ? "YES" : "NO", key); }

char* VSettings::timeDeltaToString(int seconds, char* buffer)
{
    const char* unit = "";
    int value = seconds;
    if (value > 0) unit = "s";
    if (value > 59 && value % 60 == 0) {
        unit = "m";
        value /= 60;
        if (value > 59 && value % 60 == 0) {
            unit = "h";
            value /= 60;
            if (value > 23 && value % 24 == 0) {
                unit = "d";
                value /= 24;
            }
        }
    }
    ZTNumToString(value, buffer);
    std::strcat(buffer, unit);
    return buffer;
}

void VSettings::addTimeDelta(int seconds, const ZTString* key)
{
    char buffer[16];
    addString(timeDeltaToString(seconds, buffer), key);
}

void VSettings::addSize(int64_t size, const ZTString* key)
{
    char buffer[ZTLargeSizeTextBytes];
    addString(ZTLargeSizeToString(size, buffer), key);
}

void VSettings::addDate(unsigned int time, const ZTString* key)
{
    char buffer[20];
    ZTTimeToString(time, buffer);
    addString(buffer, key);
}

void VSettings::addInetAddress(const void* address, const ZTString* key)
{
    unsigned int value;
    std::memcpy(&value, address, sizeof value);
    char buffer[50];
    ZTInetAddressToString(value, buffer, sizeof buffer);
    addString(buffer, key);
}
