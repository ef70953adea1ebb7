// The Domains realm's "DomainsDirectory" page: the central directory's settings (base, domain
// RDN and class, custom attributes, rename map), directory-stored domains switched on or off,
// and the base record made. Settings are applied whole by the central directory, then written.

// system
#include <climits>
#include <string>
#include <strings.h>
#include <vector>

// foundation
#include "foundation/ZBRef.h"
#include "foundation/ZTArray.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTString.h"

// mailformats
#include "mailformats/TabbedFields.h"

// kernel
#include "kernel/VSettings.h"

// directory
#include "directory/VCentralDirectory.h"
#include "directory/VDirectory.h"

// web
#include "web/VHTTPAdminInput.h"
#include "web/VMutableData.h"
#include "web/VWebForms.h"
#include "web/VWebSettings.h"

// this folder
#include "webadmin/VDirectoryPages.h"
#include "webadmin/VDomainPages.h"

namespace {

using Central = VCentralDirectory;

constinit const ZTConstantString keyCreateBase{"CreateBase"};
constinit const ZTConstantString keyEnableDomains{"enableDomains"};
constinit const ZTConstantString keyDisableDomains{"disableDomains"};

// The longest row field read.
constexpr unsigned int readLimit = 99;

constexpr VHTMLLiteral settingRow{"<TR><TD>^0^1</TD><TD>^2</TD></TR>\r\n"};

// The numbers the repeated hidden field lists, up to the first that is missing or no number.
std::vector<int> rowNumbers(const VWebSettings* request, const ZTString* key)
{
    std::vector<int> rows;
    int n = 0;
    for (int k = 0; request->getNumericParameter(&n, 0, INT_MAX, key, k); k++) rows.push_back(n);
    return rows;
}

// The row's field ("" when absent); false when it is longer than read: cut, an attribute name
// would name another one.
bool rowField(const VWebSettings* request, int row, char letter, std::string& value)
{
    char key[24];
    return request->getWholeTextParameter(value, readLimit, FormIndexedLetterKey(&key, row, letter));
}

// The settings as posted; what was not sent keeps its current value. A field longer than its
// setting keeps refuses them all: cut, a DN or an attribute name would name another one (or
// end inside a character).
ZTError storeSettings(const VWebSettings* request)
{
    std::string base, rdn, dataClass;
    if (!request->getWholeTextParameter(base, Central::baseObjectLength, &Central::keyBaseObject, false) ||
        !request->getWholeTextParameter(rdn, Central::nameLength, &Central::keyDomainRDN, false) ||
        !request->getWholeTextParameter(dataClass, Central::nameLength, &Central::keyDomainClass, false))
        return &ParameterErrorCode;
    ZBRef<VSettings> settings = ZBRef<VSettings>::adopt(new VSettings(ZTObject::plainObject));
    // A base without "=" is no DN: the current one stays.
    if (request->hasParameter(&Central::keyBaseObject) && (base.empty() || base.find('=') != std::string::npos))
        settings->setCStringForKey(base.c_str(), &Central::keyBaseObject);
    if (request->hasParameter(&Central::keyDomainRDN)) settings->setCStringForKey(rdn.c_str(), &Central::keyDomainRDN);
    if (request->hasParameter(&Central::keyDomainClass))
        settings->setCStringForKey(dataClass.c_str(), &Central::keyDomainClass);
    bool domains = VCentralDirectory::directoryDomainsNeeded.load();
    if (request->hasParameter(&keyEnableDomains)) domains = true;
    else if (request->hasParameter(&keyDisableDomains)) domains = false;
    settings->setCStringForKey(domains ? "YES" : "NO", &Central::keyDirectoryDomains);

    ZBRef<ZTArray> custom = ZBRef<ZTArray>::adopt(new ZTArray(0, ZTObject::plainObject));
    for (int row : rowNumbers(request, &Central::keyCustomAttributes)) {
        std::string name;
        if (!rowField(request, row, 'n', name)) return &ParameterErrorCode;
        if (!name.empty() && !custom->containsCStringNoCase(name.c_str())) custom->addCString(name.c_str());
    }
    settings->setObjectForKey(custom.get(), &Central::keyCustomAttributes);
    ZBRef<ZTDictionary> renames = ZBRef<ZTDictionary>::adopt(new ZTDictionary(ZTObject::plainObject));
    renames->setCaseInsensitive();
    for (int row : rowNumbers(request, &Central::keyRenameAttributes)) {
        std::string setting, attribute;
        if (!rowField(request, row, 'o', setting) || !rowField(request, row, 'r', attribute))
            return &ParameterErrorCode;
        if (!setting.empty() && !attribute.empty() && strcasecmp(setting.c_str(), attribute.c_str()) != 0)
            renames->setCStringForKey(attribute.c_str(), setting.c_str());
    }
    settings->setObjectForKey(renames.get(), &Central::keyRenameAttributes);

    ZT_TRY(VCentralDirectory::setSettings(settings.get()));
    ZT_TRY(VCentralDirectory::updateSettings());
    return &UpdatedResultCode;
}

void putRow(VBMutableData& rows, const ZTString* rowKey, int row, char first, const char* firstValue, char second,
            const char* secondValue)
{
    char key[24];
    VBMutableData row1, field;
    row1.appendHTML(settingRow);
    row1.substituteData(FormHTMLHiddenField(field, rowKey, row), '0');
    row1.substituteData(CFormHTMLStringField(field, FormIndexedLetterKey(&key, row, first), firstValue, false, 30, 100),
                        '1');
    if (second != 0)
        row1.substituteData(
            CFormHTMLStringField(field, FormIndexedLetterKey(&key, row, second), secondValue, false, 30, 100), '2');
    else
        row1.substituteString(nullptr, '2');
    rows.appendFragment(row1);
}

VMutableData* webDomains(const VDomainPage& page)
{
    VWebSettings* request = page.request;
    ZBRef<VMutableData> shown = ZBRef<VMutableData>::adopt(
        LoadWebAdminFile(VDomainPages::tDirectoryPage, &HTMLSuffix, &AccountsWebFolder, nullptr));
    if (!shown) return nullptr;
    ZTError result = nullptr;
    if (request->hasParameter(&keyUpdate) || request->hasParameter(&keyCreateBase) ||
        request->hasParameter(&keyDisableDomains) || request->hasParameter(&keyEnableDomains))
        result = storeSettings(request);

    ZBRef<VSettings> current = ZBRef<VSettings>::adopt(VCentralDirectory::copySettings());
    const char* base = current->cStringForKey(&Central::keyBaseObject);
    if (result == &UpdatedResultCode && request->hasParameter(&keyCreateBase) && base != nullptr && base[0] != 0) {
        ZBRef<ZTDictionary> record = ZBRef<ZTDictionary>::adopt(new ZTDictionary(ZTObject::plainObject));
        record->setCStringForKey(VDirectory::tTopClassName.cString(), &VDirectory::tObjectClass);
        ZTError error = VDirectory::addDirectoryRecordForDN(base, record.get(), nullptr);
        result = error != nullptr ? error : &CreatedResultCode;
    }

    VBMutableData field;
    shown->substituteData(
        FormHTMLStringField(field, &Central::keyBaseObject, base != nullptr ? base : "", false, 30, 100), 'B');
    const char* rdn = current->cStringForKey(&Central::keyDomainRDN);
    shown->substituteData(
        FormHTMLStringField(field, &Central::keyDomainRDN, rdn != nullptr ? rdn : "", false, 30, 49), 'P');
    const char* dataClass = current->cStringForKey(&Central::keyDomainClass);
    shown->substituteData(
        FormHTMLStringField(field, &Central::keyDomainClass, dataClass != nullptr ? dataClass : "", false, 30, 49), 'C');

    VBMutableData rows;
    const ZTArray* custom = current->arrayForKey(&Central::keyCustomAttributes);
    int n = custom != nullptr ? custom->count() : 0;
    for (int row = 0; row <= n; row++) {
        const char* name = row < n ? custom->cStringAtIndex(row) : nullptr;
        putRow(rows, &Central::keyCustomAttributes, row, 'n', name != nullptr ? name : "", 0, nullptr);
    }
    shown->substituteData(rows, 'U');
    VBMutableData renameRows;
    const ZTDictionary* renames = current->dictionaryForKey(&Central::keyRenameAttributes);
    int m = renames != nullptr ? int(renames->count()) : 0;
    for (int row = 0; row <= m; row++) {
        const char* setting = row < m ? renames->keyAtIndex(unsigned(row)) : nullptr;
        const char* attribute = row < m ? renames->cStringAtIndex(unsigned(row)) : nullptr;
        putRow(renameRows, &Central::keyRenameAttributes, row, 'o', setting != nullptr ? setting : "", 'r',
               attribute != nullptr ? attribute : "");
    }
    shown->substituteData(renameRows, 'V');

    bool needed = VCentralDirectory::directoryDomainsNeeded.load();
    bool enabled = VCentralDirectory::directoryDomainsEnabled.load();
    shown->substituteString(needed && enabled ? VHTMLLiteral("Enabled")
                            : needed          ? VHTMLLiteral("Failed To Enable")
                            : enabled         ? VHTMLLiteral("Enabled till Restart")
                                              : VHTMLLiteral("Disabled"),
                            'R');
    shown->substituteData(needed ? FormHTMLPushButton(field, &keyDisableDomains, "Disable")
                                 : FormHTMLPushButton(field, &keyEnableDomains, "Enable"),
                          'r');
    shown->substituteHTMLResultCode(result);
    return shown.pass();
}

}  // namespace

void InstallDomainsDirectoryPage(bool install)
{
    VDomainPages::Slots slots{};
    slots.directoryDomains = webDomains;
    if (install) VDomainPages::install(slots);
    else VDomainPages::uninstall(slots);
}
