// The account sub-forms (see the header).

// system
#include <cstring>
#include <string>

// foundation
#include "foundation/ZBRef.h"
#include "foundation/ZTAlloc.h"
#include "foundation/ZTArray.h"
#include "foundation/ZTData.h"
#include "foundation/ZTString.h"

// mailformats
#include "mailformats/UTF8Converter.h"

// kernel
#include "kernel/VSettings.h"

// directory
#include "directory/VCentralDirectory.h"

// accounts
#include "accounts/VAccount.h"
#include "accounts/VMailboxClass.h"

// domains
#include "domains/VDomainLocal.h"

// web
#include "web/VDefaultedSettings.h"
#include "web/VWebForms.h"
#include "web/VWebSettings.h"

// this folder
#include "webadmin/VAccountForms.h"
#include "webadmin/VMailPages.h"

namespace {

constinit const ZTConstantString kMaxAccountSize{"MaxAccountSize"}, kMaxWebSize{"MaxWebSize"},
    kMaxWebFiles{"MaxWebFiles"}, kRPOPAllowed{"RPOPAllowed"}, kRulesAllowed{"RulesAllowed"},
    kPWDAllowed{"PWDAllowed"}, kPasswordEncryption{"PasswordEncryption"},
    kUseAppPassword{"UseAppPassword"}, kUseSysPassword{"UseSysPassword"},
    kUseExtPassword{"UseExtPassword"}, kRequireAPOP{"RequireAPOP"}, kMailToAll{"MailToAll"},
    kAddMailTrailer{"AddMailTrailer"}, kAddWebBanner{"AddWebBanner"},
    kDefaultMailboxType{"DefaultMailboxType"}, kAccessModes{"AccessModes"},
    kPassword{"Password"}, kRealName{"RealName"};

constexpr const char hiddenPassword[] = "********";
constexpr char adminCharset[] = "ISO-8859-1";
constexpr unsigned int maxBasicValue = 249;

struct Flag {
    const ZTString* key;
    char marker;
};
constexpr Flag booleans[] = {{&kRPOPAllowed, 'E'},   {&kPWDAllowed, 'O'},     {&kUseAppPassword, 'R'},
                             {&kUseSysPassword, 'W'}, {&kUseExtPassword, 'w'}, {&kRequireAPOP, 'Q'},
                             {&kMailToAll, 'C'},      {&kAddMailTrailer, 't'}, {&kAddWebBanner, 's'}};

bool mayBasic(const ZTArray* rights) { return rights == nullptr || rights->containsCString("BasicSettings"); }

}  // namespace

namespace VAccountForms {

std::string TypedAsUTF8(const char* typed)
{
    if (UTF8Converter::isValid(typed)) return typed;
    ZBMutableData in, out;
    in.appendCString(typed);
    UTF8Converter::encode(in, "windows-1252", out);
    return std::string(out.bytes(), out.length());
}

VSettings* EffectiveDefaults(const VDomain* domain)
{
    VSettings* merged = VDomainLocal::readAllAccountsDefaults();
    if (merged == nullptr) merged = new VSettings(ZTObject::plainObject);
    ZBRef<VSettings> own = ZBRef<VSettings>::adopt(domain != nullptr ? domain->settings().readAccountDefaults() : nullptr);
    if (own) merged->setDictionary(own.get());
    return merged;
}

const ZTString* modifyAndDisplayMainSettings(const VWebSettings* request, VSettings* settings,
                                             const VSettings* defaults, VMutableData* page,
                                             const ZTArray* rights)
{
    VDefaultedSettings form(request, page, rights, settings, defaults);
    const char* const* mailboxTypes = VMailboxLocalClass::mailboxTypeNames;
    if (request->hasParameter(&keyUpdate)) {
        form.updateBoolean(&kRPOPAllowed);
        form.updateEnum(&kRulesAllowed, VAccount::rulesAllowedModes);
        form.updateBoolean(&kPWDAllowed);
        form.updateEnum(&kPasswordEncryption, VAccount::passwordEncryptionModes);
        for (const ZTString* key : {&kUseAppPassword, &kUseSysPassword, &kUseExtPassword, &kRequireAPOP,
                                    &kMailToAll, &kAddMailTrailer, &kAddWebBanner})
            form.updateBoolean(key);
        if (mailboxTypes != nullptr) form.updateEnum(&kDefaultMailboxType, mailboxTypes);
        form.updateSize(&kMaxAccountSize);
        form.updateSize(&kMaxWebSize);
        form.updateInt(&kMaxWebFiles);
        form.updateAccessMode(&kAccessModes);
    }
    form.displaySize(&kMaxAccountSize, 'Z');
    form.displaySize(&kMaxWebSize, 'B');
    form.displayInt(&kMaxWebFiles, 'F');
    for (const Flag& flag : booleans) form.displayBoolean(flag.key, flag.marker);
    form.displayEnum(&kRulesAllowed, 'G', VAccount::rulesAllowedModes);
    form.displayEnum(&kPasswordEncryption, 'T', VAccount::passwordEncryptionModes);
    if (mailboxTypes != nullptr) form.displayEnum(&kDefaultMailboxType, 'f', mailboxTypes);
    else page->substituteString(nullptr, 'f');
    form.displayAccessMode(&kAccessModes, 'J');
    return form.refusedKey();
}

ZTError modifyAndDisplayBasicSettings(const VWebSettings* request, VSettings* settings,
                                      const VSettings* defaults, VMutableData* page,
                                      const ZTArray* rights)
{
    bool editable = mayBasic(rights);
    ZTError result = nullptr;
    ZBRef<ZTArray> custom = ZBRef<ZTArray>::adopt(VCentralDirectory::copyCustomAttributes());
    if (editable && request->hasParameter(&keyUpdate)) {
        ZTTempBuffer realName(request->getLongParameter(&kRealName));
        if (!realName.isEmpty()) {
            // A name stored in UTF-8 (by sign-up, an import) shows as its characters and stays UTF-8.
            const char* stored = settings->cStringForKey(&kRealName);
            const std::string typed = PostedKeepingCharset(*realName, adminCharset, IsUTF8Text(stored));
            // A longer name set elsewhere (the command interface) and posted back as shown stays.
            const bool unchanged = stored != nullptr && typed == stored;
            if (!unchanged && typed.size() > maxBasicValue) result = &ParameterErrorCode;
            else if (!unchanged) settings->addString(typed.c_str(), &kRealName);
        }
        ZTTempBuffer posted(request->getLongParameter(&kPassword));
        if (!posted.isEmpty() && std::strcmp(*posted, hiddenPassword) != 0) {
            // Logins (the WebUser page, Basic authorization, mail clients) send UTF-8.
            const std::string password = TypedAsUTF8(*posted);
            if (password.size() > maxBasicValue) result = &ParameterErrorCode;
            else if (ZTError bad = VAccount::checkPasswordString(password.c_str()); bad != nullptr) result = bad;
            else {
                settings->addString(password.c_str(), &kPassword);
                VAccount::encodeEditedPassword(settings, defaults, nullptr);
            }
        }
        for (int i = 0; custom && i < custom->count(); i++) {
            const ZTString* name = dynamic_cast<const ZTString*>(custom->objectAtIndex(i));
            if (name == nullptr) continue;
            ZTTempBuffer value(request->getLongParameter(name));
            if (value.isEmpty() || (*value)[0] == 0) settings->removeObjectForKey(name);
            else settings->addString(PostedKeepingCharset(*value, adminCharset, IsUTF8Text(settings->cStringForKey(name))).c_str(), name);
        }
    }
    VBMutableData field;
    if (editable) page->substituteData(FormHTMLStringField(field, &kPassword, hiddenPassword, true, 12, 99), 'P');
    else page->substituteString(VHTMLLiteral("********"), 'P');
    // Stored texts are shown whole: a cut one would be posted back and stored cut, or refused.
    const std::string realName = ShownSettingText(settings, &kRealName);
    if (editable) page->substituteData(CFormHTMLStoredStringField(field, kRealName.cString(), realName.c_str(), adminCharset, 30, 200), 'N');
    else page->substituteData(HTMLStoredText(field, realName.c_str(), adminCharset), 'N');
    VBMutableData rows;
    for (int i = 0; custom && i < custom->count(); i++) {
        const ZTString* name = dynamic_cast<const ZTString*>(custom->objectAtIndex(i));
        if (name == nullptr) continue;
        const std::string value = ShownSettingText(settings, name);
        VBMutableData row;
        row.appendHTML(VHTMLLiteral("<TR><TD BGCOLOR=\"#CCCCCC\" ALIGN=RIGHT>^1:&nbsp;</TD><TD>^2</TD></TR>\r\n"));
        if (editable) row.substituteData(CFormHTMLStoredStringField(field, name->cString(), value.c_str(), adminCharset, 30, 80), '2');
        else row.substituteData(HTMLStoredText(field, value.c_str(), adminCharset), '2');
        row.substituteStringWithHTMLEscapes(name, '1');
        rows.appendFragment(row);
    }
    page->substituteData(rows, 'U');
    return result;
}

}  // namespace VAccountForms
