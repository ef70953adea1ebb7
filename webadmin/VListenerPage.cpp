// The "Listener/MODULE[/NAME]" page: a listener's ports, one row each and an empty row for a
// new one. A submission with any refused row applies nothing: a dropped row would close its
// port without a word.

// system
#include <cstring>
#include <string>
#include <vector>

// foundation
#include "foundation/ZTAlloc.h"
#include "foundation/ZTArray.h"
#include "foundation/ZTString.h"
#include "foundation/ZTStringConv.h"

// mailformats
#include "mailformats/Utils.h"

// kernel
#include "kernel/VIPLists.h"
#include "kernel/VListener.h"
#include "kernel/VModule.h"
#include "kernel/VSettings.h"
#include "kernel/VStream.h"

// web
#include "web/VHTTPAdminInput.h"
#include "web/VWebForms.h"
#include "web/VWebSettings.h"

// this folder
#include "webadmin/VIPListsPage.h"
#include "webadmin/VServerSettingsPages.h"

namespace {

const char* const securityNames[] = {"off", "on", nullptr};
const char* const restrictionNames[] = {"None", "Deny", "Grant", nullptr};

// One row as posted or as the listener holds it.
struct PortRow {
    std::string port;             // the port field's text
    unsigned int address = 0;     // 0: all addresses
    int security = 0;             // index into securityNames
    int restriction = 0;          // index into restrictionNames
    std::string restrictionText;  // the address list, "*ERROR*" where a refused one stopped
};

// The posted rows; refusal gets the first problem. Rows with port 0 stay out (a removal).
std::vector<PortRow> readRows(const VWebSettings* request, ZTError& refusal)
{
    std::vector<PortRow> rows;
    auto refuse = [&](ZTError error) {
        if (refusal == nullptr) refusal = error;
    };
    char key[24];
    for (int i = 0; request->hasParameter(&keyPorts, i); i++) {
        int index = 0;
        if (!request->getNumericParameter(&index, 0, 2147483647, &keyPorts, i)) {
            refuse(&ParameterErrorCode);
            break;
        }
        PortRow row;
        char text[64] = "";
        (void)request->getStringParameter(text, sizeof text, FormIndexedLetterKey(&key, index, 'p'));
        row.port = text;
        int port = 0;
        // Digits only: "11o" would read as port 11 and then fail in the listener, losing the row.
        const size_t first = row.port.find_first_not_of(" \t"), last = row.port.find_last_not_of(" \t");
        bool portOK = first != std::string::npos &&
                      row.port.find_first_not_of("0123456789", first) > last &&
                      request->getNumericParameter(&port, 0, 65535, key);
        if (portOK && port == 0) continue;
        if (!portOK) refuse(&ParameterErrorCode);
        char address[64] = "";
        if (!request->getStringParameter(address, sizeof address, FormIndexedLetterKey(&key, index, 'a')) ||
            std::strlen(address) > 49)
            refuse(&ParameterErrorCode);
        else if (address[0] != '*' && (row.address = ZTStringToInetAddress(address)) == 0)
            refuse(&ParameterErrorCode);
        if (!request->getNumericParameter(&row.security, 0, 1, FormIndexedLetterKey(&key, index, 's')))
            refuse(&ParameterErrorCode);
        if (!request->getNumericParameter(&row.restriction, 0, 2, FormIndexedLetterKey(&key, index, 'r')))
            refuse(&ParameterErrorCode);
        if (char* data = request->getLongParameter(FormIndexedLetterKey(&key, index, 'd'))) {
            row.restrictionText = data;
            ZTFreeMem(&data);
        }
        ZBRef<VIPList> list = ZBRef<VIPList>::adopt(new VIPList());
        unsigned int offset = 0;
        if (!list->readFromString(row.restrictionText.c_str(), &offset)) {
            row.restrictionText.insert(offset, "*ERROR*");
            refuse(&SyntaxErrorCode);
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<PortRow> currentRows(VListener& listener)
{
    std::vector<PortRow> rows;
    ZBRef<VSettings> settings = ZBRef<VSettings>::adopt(listener.getSettings());
    ZTArray* ports = settings->arrayForKey(&keyPorts);
    for (int i = 0; ports != nullptr && i < ports->count(); i++) {
        ZTDictionary* dictionary = ports->dictionaryAtIndex(i);
        if (dictionary == nullptr) continue;
        ZBAutoreleasePool pool;
        VSettings* entry = VSettings::Of(dictionary);
        PortRow row;
        const char* port = entry->cStringForKey(&keyPortNumber);
        row.port = port != nullptr ? port : "";
        (void)entry->getInetAddress(&row.address, &keyPortAddress);
        const char* security = securityNames[0];
        const char* restriction = restrictionNames[0];
        (void)entry->getEnum(&security, securityNames, &keyInitialSecurity);
        (void)entry->getEnum(&restriction, restrictionNames, &keyRestrictionType);
        row.security = GetEnumIndex(securityNames, security);
        row.restriction = GetEnumIndex(restrictionNames, restriction);
        const char* text = entry->cStringForKey(&keyRestrictionData);
        row.restrictionText = text != nullptr ? text : "";
        rows.push_back(std::move(row));
    }
    return rows;
}

VSettings* settingsOf(const std::vector<PortRow>& rows, int maxChannels)
{
    auto* settings = new VSettings(ZTObject::plainObject);
    settings->addInt(maxChannels, &VListener::keyMaxInputChannels);
    ZBRef<ZTArray> ports = ZBRef<ZTArray>::adopt(new ZTArray(int(rows.size()), ZTObject::plainObject));
    for (const PortRow& row : rows) {
        ZBRef<VSettings> entry = ZBRef<VSettings>::adopt(new VSettings(ZTObject::plainObject));
        entry->addString(row.port.c_str(), &keyPortNumber);
        if (row.address != 0) entry->addInetAddress(&row.address, &keyPortAddress);
        entry->addString(securityNames[row.security], &keyInitialSecurity);
        entry->addString(restrictionNames[row.restriction], &keyRestrictionType);
        if (!row.restrictionText.empty()) entry->addString(row.restrictionText.c_str(), &keyRestrictionData);
        ports->addObject(entry.get());
    }
    settings->setObjectForKey(ports.get(), &keyPorts);
    return settings;
}

void webDisplay(VMutableData& page, const PortRow* row, int index)
{
    VBMutableData line(1024), field(1024);
    char key[24];
    line.appendHTML("<TR VALIGN=TOP ALIGN=CENTER><TD>^0^1</TD><TD>^2</TD><TD>^3</TD>"
                    "<TD ALIGN=RIGHT>^4</TD><TD><TEXTAREA NAME=\"^5\" ROWS=4 COLS=32>^6</TEXTAREA>"
                    "</TD></TR>\r\n^U");
    line.substituteData(CFormHTMLHiddenField(field, keyPorts.cString(), index), '0');
    line.substituteData(CFormHTMLStringField(field, FormIndexedLetterKey(&key, index, 'p'),
                                             row != nullptr ? row->port.c_str() : "0", false, 5, 5),
                        '1');
    line.substituteData(formLocalIPAddressesHTMLMenu(field, FormIndexedLetterKey(&key, index, 'a'),
                                                     row != nullptr ? row->address : 0),
                        '2');
    line.substituteData(CFormHTMLEnumMenu(field, FormIndexedLetterKey(&key, index, 's'), securityNames,
                                          securityNames[row != nullptr ? row->security : 0]),
                        '3');
    line.substituteData(CFormHTMLEnumMenu(field, FormIndexedLetterKey(&key, index, 'r'), restrictionNames,
                                          restrictionNames[row != nullptr ? row->restriction : 0]),
                        '4');
    line.substituteStringWithHTMLEscapes(FormIndexedLetterKey(&key, index, 'd'), '5');
    // The stored list is user text inside a TEXTAREA: escaped, so "</textarea>" stays text.
    line.substituteStringWithHTMLEscapes(row != nullptr ? row->restrictionText.c_str() : nullptr, '6');
    page.substituteData(line, 'U');
}

}  // namespace

VMutableData* WebListenerSettings(VWebSettings* request, char* path)
{
    if (!DoesBeginWithRealm(path, "Listener")) return nullptr;
    std::string moduleName = path;
    std::string listenerName;
    if (size_t slash = moduleName.find('/'); slash != std::string::npos) {
        listenerName = moduleName.substr(slash + 1);
        moduleName.resize(slash);
    }
    VModule* module = VModule::findModuleByName(moduleName.c_str());
    VListener* listener = module != nullptr ? module->getListener(listenerName.data()) : nullptr;
    if (listener == nullptr) return nullptr;
    ZBRef<VMutableData> page =
        ZBRef<VMutableData>::adopt(LoadWebAdminFile("Listener", &HTMLSuffix, &SettingsWebFolder, nullptr));
    if (!page) return nullptr;
    bool update = request->hasParameter(&keyUpdate);
    ZTError result = nullptr;
    std::vector<PortRow> rows;
    if (update) {
        rows = readRows(request, result);
        if (result == nullptr) {
            ZBRef<VSettings> settings = ZBRef<VSettings>::adopt(
                settingsOf(rows, listener->getDispatcher()->getMaxStreams()));
            result = listener->setSettings(settings.get(), 0) ? &UpdatedResultCode : &ParameterErrorCode;
            if (ZTError stored = module->updateSettings(request->getUserName())) result = stored;
            rows = currentRows(*listener);
        }
    } else {
        rows = currentRows(*listener);
    }
    for (size_t i = 0; i < rows.size(); i++) webDisplay(*page, &rows[i], int(i));
    webDisplay(*page, nullptr, int(rows.size()));
    page->substituteString(nullptr, 'U');
    page->substituteStringWithHTMLEscapes(moduleName.c_str(), 'N');
    page->substituteHTMLResultCode(result);
    return page.pass();
}
