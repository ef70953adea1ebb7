// The WebAdmin "Cluster" settings page: the address lists, the named backends, the ports, the
// pool sizes, the two switches and the log level. A submission is read and checked whole; only
// a clean one goes to VCluster::setSettings, together with every value it leaves alone, so the
// stored file always holds what is in force. The cluster secret is never read here.

// system
#include <climits>
#include <string>
#include <vector>

// foundation
#include "foundation/ZBAutoreleasePool.h"
#include "foundation/ZBRef.h"
#include "foundation/ZTAlloc.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTString.h"

// mailformats
#include "mailformats/TabbedFields.h"
#include "mailformats/TextProtocol.h"

// kernel
#include "kernel/Server.h"
#include "kernel/VIPLists.h"
#include "kernel/VSettings.h"

// web
#include "web/VHTTPAdminInput.h"
#include "web/VMutableData.h"
#include "web/VPrefixCaller.h"
#include "web/VWebForms.h"
#include "web/VWebSettings.h"

// webadmin
#include "webadmin/VMailPages.h"
#include "webadmin/VServerSettingsPages.h"
#include "webadmin/VSettingsForm.h"

// this folder
#include "cluster/VCluster.h"

namespace {

constexpr int poolValues[] = {0, 1, 2, 3, 4, 5, 7, 10, 15, 20, 25, 35, 50, 75, 100, 150, 200, 250};
constexpr int poolValueCount = int(sizeof poolValues / sizeof poolValues[0]);
constexpr size_t maxServerName = 64;

constexpr VHTMLLiteral nameRow{"<TR><TD>^0^1^2</TD><TD>^3</TD></TR>\r\n"};

// The port fields, in the order they are read, with their markers.
struct PortField {
    const ZTString* key;
    char marker;
};
const PortField portFields[] = {
        {&VCluster::keyClusterPort, 'C'}, {&VCluster::keyDeliveryPort, 'S'},
        {&VCluster::keyPOPPort, 'P'},     {&VCluster::keyIMAPPort, 'I'},
        {&VCluster::keyACAPPort, 'A'},    {&VCluster::keyPWDPort, 'W'},
        {&VCluster::keyHTTPUserPort, 'R'}, {&VCluster::keyHTTPAdminPort, 'D'},
};

// One row of the named-backends table: the name it had when the page was built, and the name
// and address it holds now.
struct NameRow {
    std::string old, name, address;
};

// A row field read whole (absent: false), blanks and tabs cut from both ends.
bool rowField(const VWebSettings* request, int row, char letter, std::string& out)
{
    char key[24];
    ZTTempBuffer value(request->getLongParameter(FormIndexedLetterKey(&key, row, letter)));
    if (value.isEmpty()) return false;
    RemoveSurroundingSpacesAndTabs(*value);
    out = *value;
    return true;
}

// The posted rows, as they came (server names lower-cased and cut to 64 bytes); false when the
// form carries no table at all. A row lacking any of its three fields is left out.
bool readRows(VSettingsForm& form, std::vector<NameRow>& rows)
{
    const VWebSettings* request = form.getRequest();
    bool table = false;
    for (int i = 0;; i++) {
        int index = 0;
        if (!request->getNumericParameter(&index, 0, INT_MAX, &keyElem, i)) break;
        table = true;
        NameRow row;
        if (!rowField(request, index, 'o', row.old) || !rowField(request, index, 'k', row.name) ||
            !rowField(request, index, 'v', row.address))
            continue;
        if (row.name.size() > maxServerName) row.name.resize(maxServerName);
        ToLowerCase(row.name.data());
        // Names and addresses are one-line texts of the settings file and the routes.
        if (HasControlCharacters(row.name.c_str()) || HasControlCharacters(row.address.c_str()))
            form.refuse(&ControlCharactersError);
        rows.push_back(std::move(row));
    }
    return table;
}

// The table the rows make: every row with both a name and an address, a later row winning a
// name given twice. A server renamed in its row is kept under its new name only.
ZBRef<ZTDictionary> namesOf(const std::vector<NameRow>& rows)
{
    ZBRef<ZTDictionary> names = ZBRef<ZTDictionary>::adopt(new ZTDictionary(ZTObject::plainObject));
    names->setCaseInsensitive();
    for (const NameRow& row : rows)
        if (!row.name.empty() && !row.address.empty()) names->setCStringForKey(row.address.c_str(), row.name.c_str());
    return names;
}

std::vector<NameRow> storedRows()
{
    std::vector<NameRow> rows;
    ZBRef<ZTDictionary> names = ZBRef<ZTDictionary>::adopt(VCluster::copyBackendNames());
    for (unsigned int i = 0; i < names->count(); i++) {
        const char* address = names->cStringAtIndex(i);
        rows.push_back({names->keyAtIndex(i), names->keyAtIndex(i), address != nullptr ? address : ""});
    }
    return rows;
}

void showRows(VMutableData& page, std::vector<NameRow> rows)
{
    // One more, empty, row for a new server.
    rows.push_back({});
    VBMutableData all(1024), row(512), field(512);
    char key[24];
    for (size_t i = 0; i < rows.size(); i++) {
        const int index = int(i);
        row.setLength(0);
        row.appendHTML(nameRow);
        row.substituteData(FormHTMLHiddenField(field, &keyElem, index), '0');
        row.substituteData(CFormHTMLHiddenField(field, FormIndexedLetterKey(&key, index, 'o'), rows[i].old.c_str()), '1');
        row.substituteData(CFormHTMLStringField(field, FormIndexedLetterKey(&key, index, 'k'), rows[i].name.c_str(),
                                                false, 25, int(maxServerName)),
                           '2');
        row.substituteData(CFormHTMLStringField(field, FormIndexedLetterKey(&key, index, 'v'), rows[i].address.c_str(),
                                                false, 40, 500),
                           '3');
        all.appendFragment(row);
    }
    page.substituteData(all, 'U');
}

// A posted address list goes into the values when it reads; else the form is refused and the
// text comes back with "*ERROR*" where reading stopped. shown: what the page then shows.
void readAddressList(VSettingsForm& form, const ZTString* key, std::string& shown, bool& posted)
{
    ZTTempBuffer value(form.getRequest()->getLongParameter(key));
    posted = !value.isEmpty();
    if (!posted) return;
    shown = *value;
    ZBRef<VIPList> list = ZBRef<VIPList>::adopt(new VIPList());
    unsigned int stop = 0;
    if (list->readFromString(shown.c_str(), &stop)) {
        form.values().addString(shown.c_str(), key);
        return;
    }
    shown.insert(stop < shown.size() ? stop : shown.size(), "*ERROR*");
    form.refuse(&SyntaxErrorCode);
}

// What setSettings stores: the checked values with the table; under "--LogAll" the level in
// force is 5 for this run only, so the stored level stays as the file has it.
ZBRef<VSettings> settingsToStore(VSettingsForm& form, ZTDictionary* names)
{
    ZBRef<VSettings> settings = ZBRef<VSettings>::adopt(new VSettings(form.values()));
    if (names != nullptr) settings->setObjectForKey(names, &VCluster::keyBackendNames);
    if (LogEverything) {
        ZBAutoreleasePool pool;
        ZBRef<VSettings> stored = ZBRef<VSettings>::adopt(VSettings::settingsWithFile(
                SettingsFilePath("Cluster", &SettingsExtension), ZTObject::plainObject));
        settings->setObjectForKey(stored->objectForKey(&keyLogLevel), &keyLogLevel);
    }
    return settings;
}

}  // namespace

VMutableData* VCluster::webSettings(VWebSettings* request, char*)
{
    ZBRef<VMutableData> page =
            ZBRef<VMutableData>::adopt(LoadWebAdminFile("Cluster", &HTMLSuffix, &SettingsWebFolder, nullptr));
    if (!page) return nullptr;
    ZBRef<VSettings> current = ZBRef<VSettings>::adopt(getSettings());
    VSettingsForm form(request, page.get(), current.get());

    std::vector<NameRow> rows;
    bool table = false;
    std::string backends, frontends;
    bool backendsPosted = false, frontendsPosted = false;
    if (form.isUpdate()) {
        table = readRows(form, rows);
        for (const PortField& port : portFields) form.readNumber(port.key, 1, 65535);
        form.readEnabled(&keyFrontendAdmin);
        form.readEnabled(&keyDirectoryCluster);
        form.readNumber(&keyDeliveryCache, 0, 250);
        form.readNumber(&keyAdminCache, 0, 250);
        form.readLevel(&keyLogLevel);
        readAddressList(form, &keyBackendAddresses, backends, backendsPosted);
        readAddressList(form, &keyFrontendAddresses, frontends, frontendsPosted);
    }

    const ZTString* result = nullptr;
    if (form.shouldApply()) {
        ZBRef<ZTDictionary> names = table ? namesOf(rows) : ZBRef<ZTDictionary>();
        ZBRef<VSettings> settings = settingsToStore(form, names.get());
        ZTError error = setSettings(settings.get(), request->getUserName());
        result = error != nullptr ? error : &UpdatedResultCode;
        // The page shows what is in force now.
        ZBRef<VSettings> now = ZBRef<VSettings>::adopt(getSettings());
        form.values().setDictionary(now.get());
    }
    const bool refused = form.refusal() != nullptr;
    if (!refused || !table) rows = storedRows();
    if (!refused || !backendsPosted) backends = form.text(&keyBackendAddresses);
    if (!refused || !frontendsPosted) frontends = form.text(&keyFrontendAddresses);

    form.showLevel(&keyLogLevel, 'L');
    showRows(*page, rows);
    for (const PortField& port : portFields) form.showText(port.key, port.marker, 5, 5);
    form.showMenu(&keyDeliveryCache, poolValues, poolValueCount, 's');
    form.showMenu(&keyAdminCache, poolValues, poolValueCount, 'c');
    page->substituteStringWithHTMLEscapes(backends.c_str(), 'Q');
    page->substituteStringWithHTMLEscapes(frontends.c_str(), 'T');
    form.showEnabled(&keyFrontendAdmin, 'Y');
    form.showEnabled(&keyDirectoryCluster, 'b');
    form.showResult(result);
    return page.pass();
}

void VCluster::initWeb()
{
    if (WebSettingsProcessors != nullptr) WebSettingsProcessors->add(webSettings, "Cluster", wholePrefix);
}

void VCluster::retireWeb()
{
    if (WebSettingsProcessors != nullptr) WebSettingsProcessors->remove(webSettings);
}
