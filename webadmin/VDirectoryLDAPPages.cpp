// An LDAP unit's pages in the Directory realm: its settings (server, bind identity, version,
// kept connections, log level, move and removal) and its schema page, which only names where
// the unit keeps its settings. The bind password is never shown: the field holds a placeholder
// that keeps the stored password when posted back.

// system
#include <cstring>
#include <string>
#include <strings.h>

// foundation
#include "foundation/ZBRef.h"
#include "foundation/ZTString.h"

// kernel
#include "kernel/VDNR.h"
#include "kernel/VSettings.h"

// directory
#include "directory/VDirectoryLDAP.h"

// web
#include "web/VHTTPAdminInput.h"
#include "web/VMutableData.h"
#include "web/VWebForms.h"
#include "web/VWebSettings.h"

// this folder
#include "webadmin/VDirectoryPages.h"

namespace {

// The longest text a field keeps, and the longest server name the unit keeps.
constexpr unsigned int fieldLength = 99;
constexpr unsigned int serverLength = 63;
// What the password field shows; posted back (or the shorter form older pages posted), it keeps
// the stored password.
constexpr const char* hiddenPassword = "********";
constexpr const char* shortHiddenPassword = "*****";

constexpr int versionValues[] = {2, 3};
constexpr const char* versionLabels[] = {"LDAPv2", "LDAPv3"};
constexpr int cacheValues[] = {0, 1, 2, 3, 5, 7, 10, 15, 20, 30, 50, 100, 250};

bool keepsPassword(const std::string& text)
{
    return strcasecmp(text.c_str(), hiddenPassword) == 0 || strcasecmp(text.c_str(), shortHiddenPassword) == 0;
}

// What the form shows: the unit's settings, or what was posted when the update was refused.
struct Shown {
    int logLevel;
    std::string server;
    std::string bindName;
    int ldapVersion;
    int channelCache;
};

// Every field read and checked before anything changes; the server must resolve, so a refused
// update leaves the unit as it was. The result code, or the unit's error.
ZTError updateSettings(const VWebSettings* request, VDirectoryLDAP* unit, Shown& shown)
{
    std::string password;
    bool good = request->getLogParameter(&shown.logLevel, &keyLogLevel);
    // A server name or bind DN cut would name another server, port or identity.
    good = request->hasParameter(&keyServer) &&
           request->getWholeTextParameter(shown.server, serverLength, &keyServer) && good;
    good = request->hasParameter(&keyBINDName) &&
           request->getWholeTextParameter(shown.bindName, fieldLength, &keyBINDName) && good;
    good = request->getTextParameter(password, fieldLength, &keyBINDPassword, false) && good;
    // The unit would cut a longer one, and binds would then fail.
    good = password.size() <= VDirectoryLDAP::passwordLength && good;
    good = request->getNumericParameter(&shown.ldapVersion, 2, 3, &keyLDAPVersion) && good;
    good = request->getNumericParameter(&shown.channelCache, 0, 500, &keyChannelCache) && good;
    if (!good) return &ParameterErrorCode;
    if (!shown.server.empty()) {
        int port = 389;
        unsigned int addresses[20] = {};
        ZT_TRY(VDNR::searchAddressesWithPort(shown.server.c_str(), addresses, 20, &port));
    }
    ZBRef<VSettings> settings = ZBRef<VSettings>::adopt(new VSettings(ZTObject::plainObject));
    settings->addInt(shown.logLevel, &keyLogLevel);
    settings->setCStringForKey(shown.server.c_str(), &keyServer);
    settings->setCStringForKey(shown.bindName.c_str(), &keyBINDName);
    if (!keepsPassword(password)) settings->setCStringForKey(password.c_str(), &keyBINDPassword);
    settings->addInt(shown.ldapVersion, &keyLDAPVersion);
    settings->addInt(shown.channelCache, &keyChannelCache);
    ZT_TRY(unit->setSettings(settings.get()));
    return &UpdatedResultCode;
}

VMutableData* webSettings(VWebSettings* request, VDirectoryLDAP* unit)
{
    if (request->hasParameter(&keyRemove))
        return FormHTMLJumpPage("Removing ^N...", "../^P/^N.html", unit->getName(), nullptr, "RemoveUnit", 0);
    ZTError result = nullptr;
    if (request->hasParameter(&keyRelocate) && request->hasParameter(&keyNewLocation))
        result = WebRelocateUnit(request, unit);
    ZBRef<VMutableData> page = ZBRef<VMutableData>::adopt(
        LoadWebAdminFile("LDAPSettings", &HTMLSuffix, &DirectoryWebFolder, nullptr));
    if (!page) return nullptr;

    std::shared_ptr<const VDirectoryLDAP::Config> config = unit->currentConfig();
    Shown shown{unit->getLogLevel(), config->server, config->bindName, config->ldapVersion, config->channelCache};
    if (request->hasParameter(&keyUpdate)) {
        Shown posted = shown;
        result = updateSettings(request, unit, posted);
        if (result == &UpdatedResultCode) {
            config = unit->currentConfig();
            shown = {unit->getLogLevel(), config->server, config->bindName, config->ldapVersion, config->channelCache};
        } else {
            shown = posted;
        }
    }

    VBMutableData field;
    page->substituteData(FormHTMLLogMenu(field, shown.logLevel, &keyLogLevel), 'L');
    page->substituteData(FormHTMLStringField(field, &keyServer, shown.server.c_str(), false, 30, int(serverLength)),
                         'S');
    page->substituteData(FormHTMLStringField(field, &keyBINDName, shown.bindName.c_str(), false, 30, 100), 'G');
    page->substituteData(FormHTMLStringField(field, &keyBINDPassword, hiddenPassword, true, 30,
                                          int(VDirectoryLDAP::passwordLength)), 'W');
    page->substituteData(FormHTMLMenu(field, &keyLDAPVersion, versionValues, versionLabels, 2, shown.ldapVersion),
                         'V');
    page->substituteData(FormHTMLMenu(field, &keyChannelCache, cacheValues, nullptr,
                                      int(sizeof cacheValues / sizeof cacheValues[0]), shown.channelCache),
                         'C');
    page->substituteStringWithHTMLEscapes(unit->getName(), 'N');
    WebPutUnitMountPoint(page.get(), unit);
    page->substituteHTMLResultCode(result);
    return page.pass();
}

VMutableData* webSchema(VDirectoryLDAP* unit)
{
    ZBRef<VMutableData> page = ZBRef<VMutableData>::adopt(
        LoadWebAdminFile("LDAPSchema", &HTMLSuffix, &DirectoryWebFolder, nullptr));
    if (!page) return nullptr;
    page->substituteStringWithHTMLEscapes(unit->getName(), 'n');
    page->substituteStringWithHTMLEscapes(unit->storagePath()->cString(), 'N');
    page->substituteHTMLResultCode(nullptr);
    return page.pass();
}

}  // namespace

VMutableData* WebDirectoryLDAPPages(VWebSettings* request, VDirectoryLDAP* unit, const char* path)
{
    if (strcasecmp(path, "Settings") == 0) return webSettings(request, unit);
    if (strcasecmp(path, "Schema") == 0) return webSchema(unit);
    return nullptr;
}
