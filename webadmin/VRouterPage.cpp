// The "Router" settings page: the routing table text with its three settings, and the address
// test (parsed, or routed as the server would route it).

// system
#include <cstring>
#include <string>

// foundation
#include "foundation/ZTAlloc.h"
#include "foundation/ZTData.h"
#include "foundation/ZTString.h"

// mailformats
#include "mailformats/RFC822Parser.h"

// kernel
#include "kernel/Server.h"
#include "kernel/VSettings.h"

// queue
#include "queue/VRouter.h"

// web
#include "web/VWebForms.h"
#include "web/VWebSettings.h"

// this folder
#include "webadmin/VMailPages.h"

namespace {

constinit const ZTConstantString keyTable{"Router"};
constinit const ZTConstantString keyTest{"Test"};
constinit const ZTConstantString keyTestAddress{"TestAddress"};
constinit const ZTConstantString keyTestType{"TestType"};

const char* const testTypes[] = {"Parser", "Router", nullptr};
// The charset the WebAdmin pages declare.
constexpr char pageCharset[] = "ISO-8859-1";

// The test's result line ("^E"); every value in it is escaped.
void testAddress(VWebSettings* request, VBMutableData& line, std::string& address, int& type)
{
    char posted[255] = "";
    (void)request->getStringParameter(posted, sizeof posted, &keyTestAddress);
    address = posted;
    type = 1;
    (void)request->getNumericParameter(&type, 0, 1, &keyTestType);
    if (type == 0) {
        AddressBuffer local = "", domain = "", comment = "";
        if (ParseEmailAddress(posted, &local, &domain, &comment, nullptr, false) == nullptr) {
            line.appendStringWithHTMLEscapes(IncorrectAddressError.cString());
            return;
        }
        line.appendHTML("Address ^0 at ^1, comment: ^2");
        line.substituteStringWithHTMLEscapes(local, '0');
        line.substituteStringWithHTMLEscapes(domain, '1');
        line.substituteStringWithHTMLEscapes(comment, '2');
        return;
    }
    char host[255] = "", user[255] = "";
    VModule* module = nullptr;
    bool canRelay = false;
    ZTError result = VRouter::routeAddress(posted, &host, &user, module, &canRelay);
    const char* by = module != nullptr ? module->getName() : "SYSTEM";
    if (VRouter::isRouterError(result)) {
        line.appendHTML("Rejected with ^0: ^1");
        line.substituteStringWithHTMLEscapes(by, '0');
        line.substituteStringWithHTMLEscapes(result->cString(), '1');
        return;
    }
    line.appendHTML("Routed to ^1 host ^2(^3) ^4");
    line.substituteStringWithHTMLEscapes(by, '1');
    line.substituteStringWithHTMLEscapes(host, '2');
    line.substituteStringWithHTMLEscapes(user, '3');
    line.substituteString(canRelay ? VHTMLLiteral("(can relay)") : VHTMLLiteral(nullptr), '4');
}

}  // namespace

VMutableData* WebRouterSettings(VWebSettings* request, char*)
{
    ZBRef<VMutableData> page = ZBRef<VMutableData>::adopt(LoadSettingsTemplate("Router"));
    if (!page) return nullptr;
    ZBRef<VSettings> current = ZBRef<VSettings>::adopt(VRouter::getSettings());
    VSettingsForm form(request, page.get(), current.get());
    ZBRef<VSettings> shown(&form.values());
    // The text to show when it is not the stored one: a refused table, with "*ERROR*" where
    // parsing stopped.
    std::string table;
    bool submitted = false;
    if (form.isUpdate()) {
        form.readLevel(&keyLogLevel);
        form.readCheckBox(&keyExtendNonQualifiedDomains);
        ReadFormText(form, &keyDomainQualifier, 63, true);
        if (char* posted = request->getLongParameter(&keyTable)) {
            // The page is ISO-8859-1: a character it lacks (typed in a comment, say) came as
            // "&#N;", which the table then keeps in UTF-8, as it keeps a table already in UTF-8.
            ZBRef<ZTData> stored = ZBRef<ZTData>::adopt(VRouter::readRulesText());
            const std::string before(stored->bytes(), stored->length());
            table = PostedKeepingCharset(posted, pageCharset, IsUTF8Text(before.c_str()));
            ZTFreeMem(&posted);
            submitted = true;
        }
        // Nothing changes unless both the settings and the table are taken.
        if (form.refusal() == nullptr && submitted) {
            unsigned int position = 0;
            if (ZTError error = VRouter::setRulesText(table.data(), unsigned(table.size()), &position)) {
                form.refuse(error);
                table.insert(position < table.size() ? position : table.size(), "*ERROR*");
            } else {
                if (ZTError stored = VRouter::storeRulesText(table.data(), unsigned(table.size()))) form.refuse(stored);
                submitted = false;
            }
        }
        if (form.refusal() == nullptr) {
            if (!VRouter::setSettings(shown.get())) form.refuse(&ParameterErrorCode);
            if (ZTError stored = VRouter::updateSettings(request->getUserName())) form.refuse(stored);
            shown = ZBRef<VSettings>::adopt(VRouter::getSettings());
        }
    }
    if (!submitted) {
        ZBRef<ZTData> stored = ZBRef<ZTData>::adopt(VRouter::readRulesText());
        table.assign(stored->bytes(), stored->length());
    }

    VBMutableData line(512);
    std::string address;
    int type = 1;
    if (request->hasParameter(&keyTest)) testAddress(request, line, address, type);

    VBMutableData field(2048);
    int level = VRouter::logLevel.load();
    (void)shown->getInt(&level, 0, 5, &keyLogLevel);
    bool extend = false;
    (void)shown->getBoolean(&extend, &keyExtendNonQualifiedDomains);
    char qualifier[64] = "";
    (void)shown->getString(qualifier, sizeof qualifier, &keyDomainQualifier);
    page->substituteData(FormHTMLLogMenu(field, level, &keyLogLevel), 'L');
    page->substituteData(FormHTMLCheckBox(field, &keyExtendNonQualifiedDomains, extend), 'Q');
    page->substituteData(FormHTMLStringField(field, &keyDomainQualifier, qualifier, false, 20, 63), 'q');
    if (IsUTF8Text(table.c_str())) {
        VBMutableData text(unsigned(table.size()) + 64);
        text.appendUTF8WithHTMLEscapes(table.data(), unsigned(table.size()), pageCharset);
        page->substituteData(text, 'D');
    } else {
        page->substituteStringWithHTMLEscapes(table.data(), unsigned(table.size()), 'D');
    }
    page->substituteData(line, 'E');
    page->substituteData(CFormHTMLEnumMenu(field, keyTestType.cString(), testTypes, testTypes[type]), 'K');
    page->substituteData(FormHTMLStringField(field, &keyTestAddress, address.c_str(), false, 35, 255), 'A');
    SubstituteFormResult(form);
    return page.pass();
}
