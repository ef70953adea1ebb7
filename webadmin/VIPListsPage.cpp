// The "IPAddresses" page: the blacklisted hosts, the client hosts, the RBL zones and the
// temporary clients; and the local-address menu of the listener rows.

// system
#include <cstring>
#include <string>

// foundation
#include "foundation/ZTAlloc.h"
#include "foundation/ZTArray.h"
#include "foundation/ZTString.h"
#include "foundation/ZTStringConv.h"

// mailformats
#include "mailformats/TabbedFields.h"
#include "mailformats/TextProtocol.h"

// kernel
#include "kernel/VIPLists.h"
#include "kernel/VSettings.h"

// web
#include "web/VHTTPAdminInput.h"
#include "web/VWebForms.h"
#include "web/VWebSettings.h"

// this folder
#include "webadmin/VIPListsPage.h"
#include "webadmin/VServerSettingsPages.h"
#include "webadmin/VSettingsForm.h"

// Shows and updates the address lists, RBL zones and temporary-client settings on one page, and
// builds the address menu for listener rows. On an update, readList first tests the two lists and
// the other fields are read into the form; VIPLists gets the new values only when
// form.shouldApply() allows it. The page is then drawn from the stored lists or, when the form was
// not applied, from the posted text, so that the administrator can correct it.
constinit const ZTConstantString SyntaxErrorCode{"Syntax Error"};

namespace {

constinit const ZTConstantString keyBlackListed{"BlackListed"};
constinit const ZTConstantString keyClientHosts{"ClientHosts"};

// The choices lie within the 0 to 10000 given to readNumber for this field; keep new ones in that
// range.
constexpr int tempClientValues[] = {0, 1, 2, 3, 5, 10, 30, 100, 300, 1000, 3000, 10000};

void appendOption(VBMutableData& buffer, unsigned int address, bool selected)
{
    char text[32];
    ZTInetAddressToString(address, text, sizeof text);
    buffer.appendHTML("<OPTION VALUE=");
    buffer.appendQuotedStringWithHTMLEscapes(text);
    if (selected) buffer.appendHTML(" SELECTED");
    buffer.appendHTML(">");
    buffer.appendStringWithHTMLEscapes(text);
    buffer.appendHTML("\r\n");
}

// A posted address list: the text, and whether it reads (else "*ERROR*" marks where it stops).
bool readList(const VWebSettings* request, const ZTString* key, std::string& text, bool& posted)
{
    char* value = request->getLongParameter(key);
    // A field that was not posted counts as readable, and this flag tells the caller to leave the
    // stored list alone.
    posted = value != nullptr;
    if (value == nullptr) return true;
    text = value;
    ZTFreeMem(&value);
    ZBRef<VIPList> list = ZBRef<VIPList>::adopt(new VIPList());
    unsigned int offset = 0;
    if (list->readFromString(text.c_str(), &offset)) return true;
    text.insert(offset, "*ERROR*");
    return false;
}

std::string storedList(const char* name)
{
    ZBRef<ZTMutableString> text = ZBRef<ZTMutableString>::adopt(VIPLists::listText(name));
    return text ? text->cString() : "";
}

}  // namespace

VBMutableData& formLocalIPAddressesHTMLMenu(VBMutableData& buffer, const char* name,
                                            unsigned int selected)
{
    constexpr unsigned int loopback = 0x7F000001u;
    buffer.setLength(0);
    buffer.appendHTML("<SELECT NAME=");
    buffer.appendQuotedStringWithHTMLEscapes(name);
    buffer.appendHTML(">\r\n<OPTION VALUE=\"*\"");
    if (selected == 0) buffer.appendHTML(" SELECTED");
    buffer.appendHTML(">all addresses\r\n");
    bool shown = selected == 0 || selected == loopback;
    ZBRef<VIPList> local = VIPLists::localIPAddresses();
    for (int i = 0; local && i < local->rangeCount(); i++) {
        unsigned int low = 0, high = 0;
        local->rangeAt(i, low, high);
        // Only the low end of a range is offered, so a range stands for one address here.
        appendOption(buffer, low, low == selected);
        shown = shown || low == selected;
    }
    appendOption(buffer, loopback, selected == loopback);
    if (!shown) appendOption(buffer, selected, true);
    buffer.appendHTML("</SELECT>\r\n");
    return buffer;
}

VMutableData* WebIPListsSettings(VWebSettings* request, char*)
{
    ZBRef<VMutableData> page =
        ZBRef<VMutableData>::adopt(LoadWebAdminFile("IPAddresses", &HTMLSuffix, &SettingsWebFolder, nullptr));
    if (!page) return nullptr;
    ZBRef<VSettings> current = ZBRef<VSettings>::adopt(VIPLists::getSettings());
    // The form is given plain pointers to the page and the current settings, so both are declared
    // before it and outlive it.
    VSettingsForm form(request, page.get(), current.get());
    std::string black, clients;
    bool blackPosted = false, clientsPosted = false;
    ZBRef<ZTArray> zones;
    if (form.isUpdate()) {
        if (!readList(request, &keyBlackListed, black, blackPosted)) form.refuse(&SyntaxErrorCode);
        if (!readList(request, &keyClientHosts, clients, clientsPosted)) form.refuse(&SyntaxErrorCode);
        form.readCheckBox(&keyUseRBL);
        form.readCheckBox(&keyTempClients);
        form.readCheckBox(&keyClientsOnly);
        form.readTime(&keyTempClientTime, 1, 3600);
        form.readNumber(&keyMaxTempClients, 0, 10000);
        zones = ZBRef<ZTArray>::adopt(new ZTArray(4, ZTObject::plainObject));
        // Reads the numbered fields until one is absent. A blank field is skipped and does not end
        // the loop, so blanking a zone drops it from the new array.
        for (int i = 0; request->hasParameter(&keyRBLDomain, i); i++) {
            char zone[100] = "";
            (void)request->getStringParameter(zone, sizeof zone, &keyRBLDomain, i);
            // A zone becomes part of a DNS name: no controls, no "@", "#" or "*".
            (void)RemoveBadSymbols(zone, "@#*");
            (void)RemoveSurroundingSpacesAndTabs(zone);
            if (zone[0] != 0) zones->addCString(zone);
        }
        // Set even when the array is empty, so that blanking every field leaves no zones in the
        // form's values.
        form.values().setObjectForKey(zones.get(), &keyRBLDomain);
    }
    const ZTString* result = nullptr;
    if (form.shouldApply()) {
        unsigned int offset = 0;
        if (blackPosted) (void)VIPLists::setBlackListed(black.c_str(), &offset, true);
        if (clientsPosted) (void)VIPLists::setClientHosts(clients.c_str(), &offset, true);
        (void)VIPLists::setSettings(&form.values());
        result = &UpdatedResultCode;
        if (ZTError error = VIPLists::updateSettings(request->getUserName())) result = error;
    }
    // An applied list is read back, so the page shows what is now held and not what was typed.
    // Each list is decided by itself: one that was not posted comes from the store even when the
    // form is refused.
    if (!form.isUpdate() || !blackPosted || form.shouldApply()) black = storedList("BlackListed");
    if (!form.isUpdate() || !clientsPosted || form.shouldApply()) clients = storedList("ClientHosts");
    form.showCheckBox(&keyClientsOnly, 'A');
    form.showCheckBox(&keyTempClients, 'W');
    form.showCheckBox(&keyUseRBL, 'D');
    form.showTime(&keyTempClientTime, 1, 3600, 'T');
    form.showMenu(&keyMaxTempClients, tempClientValues, int(sizeof tempClientValues / sizeof tempClientValues[0]), 't');
    page->substituteStringWithHTMLEscapes(black.c_str(), 'B');
    page->substituteStringWithHTMLEscapes(clients.c_str(), 'C');
    ZTArray* shownZones = form.values().arrayForKey(&keyRBLDomain);
    VBMutableData row(512), field(512);
    // One pass more than there are zones gives a blank field for adding another: 2 zones give 3
    // rows, and none gives 1.
    for (int i = 0; i <= (shownZones != nullptr ? shownZones->count() : 0); i++) {
        const char* zone = shownZones != nullptr ? shownZones->cStringAtIndex(i) : nullptr;
        row.setLength(0);
        // The row ends with ^U, the place for the next one; the last ^U is removed after the loop.
        row.appendHTML("<TR><TD>^1</TD></TR>\r\n^U");
        // The zone is the administrator's text: escaped as the address lists are.
        row.substituteData(FormHTMLStringField(field, &keyRBLDomain, zone != nullptr ? zone : "", false, 20, 100), '1');
        page->substituteData(row, 'U');
    }
    page->substituteString(nullptr, 'U');
    form.showResult(result);
    return page.pass();
}
