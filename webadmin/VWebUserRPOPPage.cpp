// The WebUser "RPOP" page: the account's own polling records, editable when its setting
// "RPOPAllowed" is on; the rows are the remote POP pages' (VRPOPPages).

// foundation
#include "foundation/ZBRef.h"

// accounts
#include "accounts/VAccount.h"

// domains
#include "domains/VDomain.h"

// web
#include "web/VWebForms.h"
#include "web/VWebSettings.h"

// webuser
#include "webuser/VWebSession.h"

// this folder
#include "webadmin/VRPOPPages.h"

namespace {

VMutableData* retrieveRPOP(VWebSession& session, VWebSettings& request, VWebSession::PageContext& context)
{
    VAccount* account = session.getAccount();
    VDomain* domain = account != nullptr ? account->getDomain() : nullptr;
    if (domain == nullptr) return nullptr;
    ZBRef<VMutableData> page = ZBRef<VMutableData>::adopt(session.getHTMLPrototype("RPOP"));
    if (!page) return nullptr;
    context.cacheable = false;
    bool editable = account->getBooleanSetting(&VAccount::keyCanModifyRPOP);
    bool update = context.post && request.hasParameter(&keyUpdate);
    ZTError result = VRPOPPages::webAccountRPOP(*domain, account->getName(), update ? &request : nullptr,
                                                rpopAccountUser, *page, editable, session.pageCharset());
    if (result == nullptr && update && editable) {
        session.log(2, "RPOP Accounts updated");
        result = &UpdatedResultCode;
    }
    page->substituteHTMLResultCode(result);
    page->substituteStringWithHTMLEscapes(session.pageCharset(), '=');
    return page.pass();
}

}  // namespace

void VRPOPPages::initWebUserPage(bool install)
{
    VWebSession::setPageHandler(VWebSession::Slot::rpop, install ? retrieveRPOP : nullptr, nullptr);
}
