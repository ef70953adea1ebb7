// The WebUser rule pages: the list of the account's mail rules (with its vacation and redirect
// forms) and the editor of one rule, within what the account's "RulesAllowed" setting permits.

// system
#include <cstring>

// foundation
#include "foundation/ZBRef.h"
#include "foundation/ZTArray.h"
#include "foundation/ZTStringConv.h"

// mailformats
#include "mailformats/UTF8Converter.h"

// accounts
#include "accounts/VAccount.h"
#include "accounts/VAccountLocal.h"

// domains
#include "domains/VDomain.h"

// web
#include "web/VMutableData.h"
#include "web/VRuleWeb.h"
#include "web/VWebForms.h"
#include "web/VWebSettings.h"

// this folder
#include "webuser/VWebSession.h"

namespace {

const char* const rulesView[] = {nullptr};

// Rule texts are kept in UTF-8, in which the rules engine reads header text.
const char* RuleTextsCharset(const char* page) { return VWebSession::legacyTextsCharset(page); }

// The account's rules (an empty set when it has none), or null when it is not stored here.
ZTArray* AccountRules(VAccount* account)
{
    VAccountLocal* local = account->localAccount();
    if (local == nullptr) return nullptr;
    ZTArray* rules = local->getRules();
    return rules != nullptr ? rules : new ZTArray(0, ZTObject::plainObject);
}

VMutableData* RulesPage(VWebSession& session, VWebSettings& request, VWebSession::PageContext& context)
{
    context.cacheable = false;
    return session.retrieveRules(request);
}

VMutableData* RulePage(VWebSession& session, VWebSettings& request, VWebSession::PageContext& context)
{
    context.cacheable = false;
    if (context.rest == nullptr || context.rest[0] == 0) return nullptr;
    return session.retrieveRule(context.rest, request);
}

}  // namespace

VMutableData* VWebSession::retrieveRules(VWebSettings& request)
{
    ZBRef<VMutableData> page = ZBRef<VMutableData>::adopt(getHTMLPrototype("Rules"));
    if (!page) return nullptr;
    const char* mode = account->getEnumSetting(VAccount::rulesAllowedModes, &VAccount::keyCanModifyRules);
    ZBRef<ZTArray> rules = ZBRef<ZTArray>::adopt(AccountRules(account));
    ZTError result = &VDomain::AccountNotHereError;
    if (rules) {
        ZTArray* newRules = nullptr;
        result = VRuleWeb::webRules(false, rules.get(), newRules, mode != nullptr ? mode : "No", true,
                                    VHTMLLiteral("Rule/^0.html"), &request, page.get(),
                                    RuleTextsCharset(pageCharset()));
        ZBRef<ZTArray> held = ZBRef<ZTArray>::adopt(newRules);
        if (held) {
            ZTError stored = account->localAccount()->setRules(held.get());
            if (stored != nullptr) result = stored;
            else if (result == nullptr) result = &UpdatedResultCode;
        }
    }
    page->deleteHTMLportion('x', mode != nullptr && std::strcmp(mode, VAccount::rulesAllowedModes[0]) != 0);
    VBMutableData buttons;
    FormHTMLResetUpdateButtons(buttons);
    page->substituteData(buttons, 'B');
    if (result == &UpdatedResultCode) log(2, "Rules updated");
    page->substituteStringWithHTMLEscapes(pageCharset(), '=');
    page->substituteHTMLResultCode(result, result == &UpdatedResultCode);
    return page.pass();
}

VMutableData* VWebSession::retrieveRule(char* ruleName, VWebSettings& request)
{
    ZBRef<VMutableData> page = ZBRef<VMutableData>::adopt(getHTMLPrototype("Rule"));
    if (!page || !RemoveURLEscapes(ruleName)) return nullptr;
    const char* mode = account->getEnumSetting(VAccount::rulesAllowedModes, &VAccount::keyCanModifyRules);
    ZBRef<ZTArray> rules = ZBRef<ZTArray>::adopt(AccountRules(account));
    ZTError result = &VDomain::AccountNotHereError;
    if (rules) {
        ZTArray* newRules = nullptr;
        result = VRuleWeb::webRule(false, rules.get(), newRules, ruleName, mode != nullptr ? mode : "No", &request,
                                   page.get(), RuleTextsCharset(pageCharset()));
        ZBRef<ZTArray> held = ZBRef<ZTArray>::adopt(newRules);
        if (held && result == nullptr) {
            ZTError stored = account->localAccount()->setRules(held.get());
            result = stored != nullptr ? stored : &UpdatedResultCode;
        }
    }
    page->substituteHTMLResultCode(result, result == &UpdatedResultCode);
    page->substituteStringWithHTMLEscapes(pageCharset(), '=');
    if (result == &UpdatedResultCode) log(2, "Rule '%s' updated", ruleName);
    return page.pass();
}

void VWebSession::initRulePages()
{
    setPageHandler(Slot::rules, RulesPage, rulesView);
    setPageHandler(Slot::rule, RulePage, rulesView);
}
