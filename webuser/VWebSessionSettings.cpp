// The "WebUser" settings file (log level, time-out, session limit, personal-site prefix, CGI
// folder, the suffix and CGI tables), its WebAdmin settings page and the monitor page of the
// open sessions. The texts and tables are replaced whole under "WebUser settings"; readers
// copy them out.

// system
#include <climits>
#include <cstring>
#include <mutex>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

// foundation
#include "foundation/ZBAutoreleasePool.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTString.h"
#include "foundation/ZTStringConv.h"
#include "foundation/ZTTime.h"

// kernel
#include "kernel/Server.h"
#include "kernel/VSettings.h"

// accounts
#include "accounts/VAccount.h"

// web
#include "web/VHTTPAdminInput.h"
#include "web/VHTTPInput.h"
#include "web/VWebForms.h"
#include "web/VWebSettings.h"

// this folder
#include "webuser/VWebSession.h"
#include "webuser/VWebSessionTable.h"

std::atomic<int> VWebSessionTable::logLevel{2};
std::atomic<int> VWebSessionTable::timeoutSeconds{900};
std::atomic<int> VWebSessionTable::maxSessions{10000};

namespace {

constinit const ZTConstantString keyMaxSessions{"MaxSessions"};
constinit const ZTConstantString keyTimeout{"Timeout"};
constinit const ZTConstantString keyPersonalWebSitePrefix{"PersonalWebSitePrefix"};
constinit const ZTConstantString keySystemCGIDirectory{"SystemCGIDirectory"};
constinit const ZTConstantString keyFileExtensions{"FileExtensions"};
constinit const ZTConstantString keyCGIExtensions{"CGIExtensions"};

constinit const ZTConstantString BadPrefixError{
    "the personal site prefix must not be empty, hold \"/\" or \"\\\" or begin with a realm name"};
constinit const ZTConstantString MasterOnlyError{
    "only a Master administrator may change the CGI folder and programs"};
constinit const ZTConstantString UnsafeCGIPathError{
    "the CGI folder and programs must be absolute paths of existing files that others cannot write"};

constexpr int minTimeout = 60, maxTimeout = 7200;
constexpr int sessionChoices[] = {0,    1,     3,     10,     30,     100,   300,
                                  1000, 3000, 10000, 30000, 100000, 300000};
constexpr unsigned int maxSuffixLength = 19, maxTypeLength = 99;

// The names the site serves before it looks for the personal-site prefix.
const char* const siteNames[] = {"Session",  "Account", "Files",          "ProxyLogin",
                                 "Signup.html", "Password.html", "Certificate.cer",
                                 "Directory.html", "cgi-bin", "Prefs", "Settings", "Guide",
                                 "Help",     "Lists",   "Redirect",       "SRedirect",
                                 "default.html", nullptr};

struct SiteSettings {
    std::mutex lock;  // "WebUser settings"
    std::string prefix = "~";
    std::string cgiDirectory;
    ZBRef<ZTDictionary> mimeTypes;
    ZBRef<ZTDictionary> cgiPrograms;
};

SiteSettings& site()
{
    static SiteSettings shared;
    return shared;
}

ZBRef<ZTDictionary> newTable()
{
    ZBRef<ZTDictionary> table = ZBRef<ZTDictionary>::adopt(new ZTDictionary(ZTObject::plainObject));
    table->setCaseInsensitive();
    return table;
}

ZBRef<ZTDictionary> currentTable(bool cgi)
{
    std::lock_guard<std::mutex> guard(site().lock);
    ZBRef<ZTDictionary>& table = cgi ? site().cgiPrograms : site().mimeTypes;
    if (!table) table = newTable();
    return table;
}

void copyOut(const ZTDictionary* table, const char* suffix, char* out, unsigned int size, bool& found)
{
    const char* value = table != nullptr ? table->cStringForKey(suffix) : nullptr;
    found = value != nullptr && value[0] != 0;
    if (found) {
        std::strncpy(out, value, size - 1);
        out[size - 1] = 0;
    }
}

bool contentTypeFor(const char* suffix, char (*type)[128])
{
    bool found = false;
    copyOut(currentTable(false).get(), suffix, *type, sizeof *type, found);
    return found;
}

bool interpreterFor(const char* suffix, char (*program)[256])
{
    bool found = false;
    copyOut(currentTable(true).get(), suffix, *program, sizeof *program, found);
    return found;
}

constexpr VHTTPInput::SiteTables siteTables{contentTypeFor, interpreterFor};

// A folder (or a program) the server may run programs from: an absolute path of an existing
// folder (a regular executable file) that neither its group nor others can write.
bool isSafePath(const char* path, bool folder)
{
    struct stat status;
    if (path == nullptr || path[0] != '/' || ::stat(path, &status) != 0) return false;
    if (folder ? !S_ISDIR(status.st_mode) : (!S_ISREG(status.st_mode) || (status.st_mode & S_IXUSR) == 0))
        return false;
    return (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

void lowerInPlace(char* text)
{
    for (; *text != 0; text++) *text = ZTToLower(*text);
}

// The rows of one table as submitted: the hidden field listPrefix carries each row index;
// a row with an empty value is left out (that is how an entry goes).
ZBRef<ZTDictionary> readRows(const VWebSettings& request, const ZTString* indexKey, char suffixLetter,
                             char valueLetter, bool lowerValue)
{
    ZBRef<ZTDictionary> rows = newTable();
    for (int n = 0;; n++) {
        int index = 0;
        if (!request.getNumericParameter(&index, 0, INT_MAX, indexKey, n)) break;
        char key[24];
        char suffix[maxSuffixLength + 2] = {}, value[maxTypeLength + 2] = {};
        if (!request.getStringParameter(suffix, sizeof suffix, FormIndexedLetterKey(&key, index, suffixLetter)))
            continue;
        if (!request.getStringParameter(value, sizeof value, FormIndexedLetterKey(&key, index, valueLetter)))
            continue;
        suffix[maxSuffixLength] = value[maxTypeLength] = 0;
        if (suffix[0] == 0 || value[0] == 0) continue;
        lowerInPlace(suffix);
        if (lowerValue) lowerInPlace(value);
        rows->setCStringForKey(value, suffix);
    }
    return rows;
}

bool sameTable(const ZTDictionary* a, const ZTDictionary* b)
{
    if (a->count() != b->count()) return false;
    for (unsigned int i = 0; i < a->count(); i++) {
        const char* value = b->cStringForKey(a->keyAtIndex(i));
        if (value == nullptr || a->cStringAtIndex(i) == nullptr || std::strcmp(value, a->cStringAtIndex(i)) != 0)
            return false;
    }
    return true;
}

// The rows of a table with one more, empty, for a new entry. editable false writes the values
// as text (no fields).
void putRows(VMutableData& page, const ZTDictionary* table, const ZTString* indexKey, char suffixLetter,
             char valueLetter, char marker, bool editable)
{
    unsigned int rows = table->count();
    for (unsigned int i = 0; i <= rows; i++) {
        if (!editable && i == rows) break;
        const char* suffix = i < rows ? table->keyAtIndex(i) : "";
        const char* value = i < rows && table->cStringAtIndex(i) != nullptr ? table->cStringAtIndex(i) : "";
        VBMutableData row(256);
        if (marker == 'U') row.appendHTML("<TR><TD>^0^1</TD><TD>^2</TD></TR>\r\n^U");
        else row.appendHTML("<TR><TD>^0^1</TD><TD>^2</TD></TR>\r\n^V");
        VBMutableData field(128);
        char key[24];
        if (editable) {
            row.substituteData(FormHTMLHiddenField(field, indexKey, int(i)), '0');
            row.substituteData(CFormHTMLStringField(field, FormIndexedLetterKey(&key, int(i), suffixLetter),
                                                    suffix, false, 7, 20), '1');
            row.substituteData(CFormHTMLStringField(field, FormIndexedLetterKey(&key, int(i), valueLetter),
                                                    value, false, 30, 100), '2');
        } else {
            row.substituteString(nullptr, '0');
            row.substituteStringWithHTMLEscapes(suffix, '1');
            row.substituteStringWithHTMLEscapes(value, '2');
        }
        page.substituteData(row, marker);
    }
    page.substituteString(nullptr, marker);
}

}  // namespace

std::string VWebSessionTable::personalWebSitePrefix()
{
    std::lock_guard<std::mutex> guard(site().lock);
    return site().prefix;
}

std::string VWebSessionTable::systemCGIDirectory()
{
    std::lock_guard<std::mutex> guard(site().lock);
    return site().cgiDirectory;
}

bool VWebSessionTable::isUsablePrefix(const char* prefix)
{
    if (prefix == nullptr || prefix[0] == 0 || std::strpbrk(prefix, "/\\") != nullptr) return false;
    if (std::strlen(prefix) > maxPrefixLength) return false;
    for (const char* const* name = siteNames; *name != nullptr; name++) {
        if (strncasecmp(prefix, *name, std::strlen(*name)) == 0) return false;
    }
    return true;
}

void VWebSessionTable::restoreSettings()
{
    ZBAutoreleasePool pool;
    VHTTPInput::setSiteTables(&siteTables);
    ZTString* path = SettingsFilePath("WebUser", &SettingsExtension);
    VSettings* stored = path != nullptr ? VSettings::settingsWithFile(path, ZTObject::autoreleasedObject) : nullptr;
    if (stored == nullptr) {
        ServerLog(0, "failed to read the WebUser settings");
        AbendServer();
        return;
    }
    bool ok = true;
    ok &= stored->getLogLevel(logLevel, &keyLogLevel);
    int timeout = timeoutSeconds;
    if (stored->getTimeDelta(&timeout, minTimeout, maxTimeout, &keyTimeout)) timeoutSeconds = timeout;
    else ok = false;
    int limit = maxSessions;
    if (stored->getInt(&limit, 0, INT_MAX, &keyMaxSessions)) maxSessions = limit;
    else ok = false;

    std::string prefix = personalWebSitePrefix(), folder = systemCGIDirectory();
    char text[maxCGIDirectoryLength + 1];
    std::strncpy(text, prefix.c_str(), sizeof text - 1);
    text[sizeof text - 1] = 0;
    if (stored->getString(text, maxPrefixLength + 1, &keyPersonalWebSitePrefix) && isUsablePrefix(text))
        prefix = text;
    else
        ok = false;
    std::strncpy(text, folder.c_str(), sizeof text - 1);
    text[sizeof text - 1] = 0;
    // The folder's own safety is checked where an administrator sets it; a file names an
    // absolute path or none.
    if (stored->getString(text, sizeof text, &keySystemCGIDirectory) && (text[0] == 0 || text[0] == '/'))
        folder = text;
    else
        ok = false;

    ZBRef<ZTDictionary> mime = newTable(), cgi = newTable();
    ZTObject* types = stored->objectForKey(&keyFileExtensions);
    if (types != nullptr && ZTDictionary::inClass(types)) mime->setDictionary(static_cast<ZTDictionary*>(types));
    else mime->setCStringForKey("text/html", "htm");
    ZTObject* programs = stored->objectForKey(&keyCGIExtensions);
    if (programs != nullptr && ZTDictionary::inClass(programs)) cgi->setDictionary(static_cast<ZTDictionary*>(programs));
    {
        std::lock_guard<std::mutex> guard(site().lock);
        site().prefix = prefix;
        site().cgiDirectory = folder;
        site().mimeTypes = mime;
        site().cgiPrograms = cgi;
    }
    if (!ok) {
        ServerLog(0, "failed to restore the WebUser settings");
        AbendServer();
    }
}

void VWebSessionTable::retireSettings()
{
    VHTTPInput::setSiteTables(nullptr);
    std::lock_guard<std::mutex> guard(site().lock);
    site().mimeTypes = nullptr;
    site().cgiPrograms = nullptr;
}

ZTError VWebSessionTable::updateSettings(const char* userName)
{
    ZBAutoreleasePool pool;
    ZBRef<VSettings> out = ZBRef<VSettings>::adopt(new VSettings(ZTObject::plainObject));
    out->addInt(logLevel, &keyLogLevel);
    out->addInt(maxSessions, &keyMaxSessions);
    out->addTimeDelta(timeoutSeconds, &keyTimeout);
    out->addString(personalWebSitePrefix().c_str(), &keyPersonalWebSitePrefix);
    out->addString(systemCGIDirectory().c_str(), &keySystemCGIDirectory);
    out->setObjectForKey(currentTable(false).get(), &keyFileExtensions);
    out->setObjectForKey(currentTable(true).get(), &keyCGIExtensions);
    ServerLog(2, "User %s has updated the WebUser settings", userName != nullptr ? userName : "");
    ZTString* path = SettingsFilePath("WebUser", &SettingsExtension);
    static constexpr const char* levels[] = {"LogLevel", nullptr};
    out->keepStoredLevels(path, levels);
    return out->storeInFile(path);
}

VMutableData* VWebSessionTable::WebSettings(VWebSettings* request, char*)
{
    ZBRef<VMutableData> page = ZBRef<VMutableData>::adopt(
        LoadWebAdminFile("WebUser", &HTMLSuffix, &SettingsWebFolder, nullptr));
    if (!page) return nullptr;
    bool master = request->holdsServerRight(VAccount::keyMasterRights);

    // What the page shows: the values in force, or those submitted when a value is refused.
    int level = logLevel, timeout = timeoutSeconds, limit = maxSessions;
    std::string prefix = personalWebSitePrefix(), folder = systemCGIDirectory();
    ZBRef<ZTDictionary> mime = currentTable(false), cgi = currentTable(true);
    ZTError result = nullptr;

    if (request->hasParameter(&keyUpdate)) {
        ZTError refused = nullptr;
        auto refuse = [&](ZTError error) {
            if (refused == nullptr) refused = error;
        };
        ZBRef<ZTDictionary> newMime = readRows(*request, &keyFileExtensions, 'e', 'm', true);
        ZBRef<ZTDictionary> newCGI = readRows(*request, &keyCGIExtensions, 'x', 'p', false);
        int newLevel = level, newTimeout = timeout, newLimit = limit;
        if (!LogEverything && !request->getLogParameter(&newLevel, &keyLogLevel)) refuse(&ParameterErrorCode);
        if (!request->getNumericParameter(&newTimeout, minTimeout, maxTimeout, &keyTimeout))
            refuse(&ParameterErrorCode);
        if (!request->getNumericParameter(&newLimit, 0, INT_MAX, &keyMaxSessions)) refuse(&ParameterErrorCode);
        char text[maxCGIDirectoryLength + 2] = {};
        std::string newPrefix = prefix, newFolder = folder;
        if (!request->getStringParameter(text, maxPrefixLength + 2, &keyPersonalWebSitePrefix)) {
            refuse(&ParameterErrorCode);
        } else {
            newPrefix = text;
            if (newPrefix.size() > maxPrefixLength) refuse(&ParameterErrorCode);
            else if (!isUsablePrefix(text)) refuse(&BadPrefixError);
        }
        bool folderGiven = request->getStringParameter(text, sizeof text, &keySystemCGIDirectory);
        if (folderGiven) newFolder = text;
        if (master) {
            if (!folderGiven || newFolder.size() > maxCGIDirectoryLength) refuse(&ParameterErrorCode);
            else if (!newFolder.empty() && !isSafePath(newFolder.c_str(), true)) refuse(&UnsafeCGIPathError);
            for (unsigned int i = 0; i < newCGI->count(); i++) {
                if (!isSafePath(newCGI->cStringAtIndex(i), false)) refuse(&UnsafeCGIPathError);
            }
        } else {
            // Others see the folder and the programs, and may not change them.
            bool rowsGiven = request->hasParameter(&keyCGIExtensions);
            if ((folderGiven && newFolder != folder) || (rowsGiven && !sameTable(newCGI.get(), cgi.get())))
                refuse(&MasterOnlyError);
            newFolder = folder;
            newCGI = cgi;
        }

        level = newLevel, timeout = newTimeout, limit = newLimit;
        prefix = newPrefix, folder = newFolder;
        mime = newMime, cgi = newCGI;
        if (refused != nullptr) {
            result = refused;
        } else {
            if (!LogEverything) logLevel = newLevel;
            timeoutSeconds = newTimeout;
            maxSessions = newLimit;
            {
                std::lock_guard<std::mutex> guard(site().lock);
                site().prefix = newPrefix;
                site().cgiDirectory = newFolder;
                // Readers copy out under the lock; a table in use keeps its own reference.
                site().mimeTypes = newMime;
                site().cgiPrograms = newCGI;
            }
            ZTError stored = updateSettings(request->getUserName());
            result = stored != nullptr ? stored : &UpdatedResultCode;
        }
    }

    VBMutableData field(1024);
    page->substituteData(FormHTMLLogMenu(field, level, &keyLogLevel), 'L');
    page->substituteData(FormHTMLTimeMenu(field, &keyTimeout, minTimeout, maxTimeout, timeout), 'T');
    page->substituteData(FormHTMLStringField(field, &keyPersonalWebSitePrefix, prefix.c_str(), false, 25, 50), 'X');
    if (master) {
        page->substituteData(FormHTMLStringField(field, &keySystemCGIDirectory, folder.c_str(), false, 25, 128), 'G');
    } else {
        page->substituteStringWithHTMLEscapes(folder.empty() ? "(none)" : folder.c_str(), 'G');
    }
    page->substituteData(FormHTMLMenu(field, &keyMaxSessions, sessionChoices, nullptr,
                                      int(sizeof sessionChoices / sizeof sessionChoices[0]), limit),
                         'I');
    putRows(*page, mime.get(), &keyFileExtensions, 'e', 'm', 'U', true);
    putRows(*page, cgi.get(), &keyCGIExtensions, 'x', 'p', 'V', master);
    page->substituteHTMLResultCode(result);
    return page.pass();
}

VMutableData* VWebSessionTable::WebMonitor(VWebSettings*, char*)
{
    ZBRef<VMutableData> page = ZBRef<VMutableData>::adopt(
        LoadWebAdminFile("WebUser", &HTMLSuffix, &MonitorsWebFolder, nullptr));
    if (!page) return nullptr;
    // Gathered and put at once: a row put at the marker one by one costs the whole page.
    VPageRows rows('U');
    int open = forEachSession([&](const VWebSession& session, unsigned int now) {
        VBMutableData row(256);
        row.appendHTML("<TR><TD>^I</TD><TD>^D</TD><TD NOWRAP>^R</TD><TD>^T</TD><TD>^O</TD></TR>^U\r\n");
        row.substituteNumber(session.number, 'I');
        row.substituteStringWithHTMLEscapes(VHTTPInput::dottedAddress(session.clientAddress).c_str(), 'D');
        row.substituteShortTimeInterval(int(now - session.created), 'T');
        row.substituteShortTimeInterval(int(now - session.lastAccess), 'O');
        row.substituteStringWithHTMLEscapes(session.shortName, 'R');
        rows.add(row);
    });
    rows.put(*page);
    page->substituteNumber(open, 'N');
    page->substituteString(nullptr, 'U');
    return page.pass();
}
