// What a session's pages share: the preferences with their three levels (the account's own,
// the domain's defaults, the server-wide defaults with the stock values), the viewer settings a
// session keeps, the From address, the flag commands and the escaping of mailbox names.

// system
#include <cstring>
#include <strings.h>

// foundation
#include "foundation/ZBRef.h"
#include "foundation/ZTAlloc.h"
#include "foundation/ZTArray.h"
#include "foundation/ZTData.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTString.h"
#include "foundation/ZTStringConv.h"

// mailformats
#include "mailformats/RFC822Parser.h"
#include "mailformats/UTF8Converter.h"

// kernel
#include "kernel/VSettings.h"

// accounts
#include "accounts/VAccount.h"
#include "accounts/VMailbox.h"

// domains
#include "domains/VDomain.h"
#include "domains/VDomainSettings.h"

// web
#include "web/VWebForms.h"
#include "web/VWebSettings.h"

// this folder
#include "webuser/VWebMailboxBrowse.h"
#include "webuser/VWebSession.h"

constinit const ZTConstantString VWebSession::keyMailerWidth{"MailerWidth"};
constinit const ZTConstantString VWebSession::keyFrames{"Frames"};
constinit const ZTConstantString VWebSession::keyIPWatch{"IPWatch"};
constinit const ZTConstantString VWebSession::keyCharset{"Charset"};
constinit const ZTConstantString VWebSession::keyUseUTF8Mode{"UseUTF8Mode"};
constinit const ZTConstantString VWebSession::keyEncodeHeaders{"EncodeHeaders"};
constinit const ZTConstantString VWebSession::keyDeleteMode{"DeleteMode"};
constinit const ZTConstantString VWebSession::keyHTMLEmbedMode{"HTMLEmbed"};
constinit const ZTConstantString VWebSession::keyShowLocal{"ShowLocal"};
constinit const ZTConstantString VWebSession::keyShowSubscribed{"ShowSubscribed"};
constinit const ZTConstantString VWebSession::keyMailboxRefresh{"MailboxRefresh"};
constinit const ZTConstantString VWebSession::keyReplyHeader{"ReplyHeader"};
constinit const ZTConstantString VWebSession::keyQuoteSign{"ReplyQuote"};
constinit const ZTConstantString VWebSession::keySignature{"Signature"};
constinit const ZTConstantString VWebSession::keyAutoWrap{"AutoWrap"};
constinit const ZTConstantString VWebSession::keyMessagesInView{"MessagesInView"};
constinit const ZTConstantString VWebSession::keyRFCFields{"Fields"};
constinit const ZTConstantString VWebSession::keyColumns{"Columns"};
constinit const ZTConstantString VWebSession::keySortColumn{"SortCol"};
constinit const ZTConstantString VWebSession::keySortOrder{"DescSort"};
constinit const ZTConstantString VWebSession::keyDraftsMailbox{"DraftsBox"};
constinit const ZTConstantString VWebSession::keySentMailbox{"SentBox"};
constinit const ZTConstantString VWebSession::keyUserFrom{"UserFrom"};

const char* const VWebSession::tUTF8Modes[] = {"Nothing", "Reading", "Reading and Composing", nullptr};
const char* const VWebSession::tDeleteModes[] = {"Move To Trash", "Mark", "Immediately", nullptr};
const char* const VWebSession::tHTMLEmbedModes[] = {"inline", "in frame", nullptr};

namespace {

constexpr const char* emptyEntry = "";

const ZTString* asString(const ZTObject* value)
{
    return value != nullptr && ZTString::inClass(value) ? static_cast<const ZTString*>(value) : nullptr;
}

bool isTrueText(const char* text)
{
    return text != nullptr && (text[0] == 'Y' || text[0] == 'y' || text[0] == '+' || text[0] == '1');
}

// "MailerWidth" and "MailboxRefresh" are taken only within these bounds.
constexpr int minWidth = 40, maxWidth = 200;
constexpr int minRefresh = 30, maxRefresh = 18000;

// Quoted real name, a blank, the bracketed address; the address alone without a name.
ZTString* fromAddress(const char* realName, const char* name, const char* domain)
{
    AddressBuffer address = {};
    (void)ComposeParsedAddress(&address, true, domain, name);
    ZTMutableString* from = new ZTMutableString(ZTObject::plainObject);
    if (realName[0] != 0) {
        from->appendQuotedString(realName, std::strlen(realName));
        from->appendSymbol(' ');
    }
    from->appendCString(address);
    return from;
}

ZTString* userFrom(const VSettings* settings)
{
    ZTString* given = settings != nullptr ? const_cast<ZTString*>(asString(settings->objectForKey(&VWebSession::keyUserFrom)))
                                          : nullptr;
    if (given != nullptr) given->retain();
    return given;
}

}  // namespace

// --- Look-up ---------------------------------------------------------------------------------

ZTObject* VWebSession::getSetting(const ZTString* key) const { return lookUpSetting(settings.get(), account, key); }

ZTObject* VWebSession::lookUpSetting(const ZTDictionary* own, const VAccount* account, const ZTString* key)
{
    if (own != nullptr) {
        if (ZTObject* value = own->objectForKey(key)) return value;
    }
    if (VDomain* domain = account != nullptr ? account->getDomain() : nullptr) {
        if (VSettings* defaults = domain->settings().defaultWebUserSettingsObject()) {
            if (ZTObject* value = defaults->objectForKey(key)) return value;
        }
    }
    VSettings* server = VDomainSettings::allAccountsWebUserDefaultSettings;
    return server != nullptr ? server->objectForKey(key) : nullptr;
}

int VWebSession::getIntSetting(const ZTString* key) const
{
    const ZTString* text = asString(getSetting(key));
    return text != nullptr ? text->intValue() : 0;
}

bool VWebSession::getBooleanSetting(const ZTString* key) const
{
    const ZTString* text = asString(getSetting(key));
    return text != nullptr && isTrueText(text->cString());
}

ZTString* VWebSession::getStringSetting(const ZTString* key) const
{
    return const_cast<ZTString*>(asString(getSetting(key)));
}

int VWebSession::getTimeDeltaSetting(const ZTString* key) const
{
    const ZTString* text = asString(getSetting(key));
    return text != nullptr ? text->timeDeltaValue() : 0;
}

const char* VWebSession::getEnumSetting(const char* const* table, const ZTString* key) const
{
    const ZTString* text = asString(getSetting(key));
    const char* value = text != nullptr ? text->cString() : "";
    int last = -1;
    for (int i = 0; table[i] != nullptr; i++) {
        if (ZTEqualStringsNoCase(table[i], value)) return table[i];
        last = i;
    }
    // Stored by older boolean settings.
    if (last >= 0 && ZTEqualStringsNoCase(value, "No")) return table[0];
    if (last >= 0 && ZTEqualStringsNoCase(value, "Yes")) return table[last];
    return emptyEntry;
}

void VWebSession::restoreInitialViewerSettings()
{
    viewerSettings.mailerWidth = 60;
    viewerSettings.charset = KnownCharsets[1];
    viewerSettings.utf8Mode = tUTF8Modes[0];
    viewerSettings.deleteMode = tDeleteModes[1];
    viewerSettings.frames = getBooleanSetting(&keyFrames);
    viewerSettings.ipWatch = getBooleanSetting(&keyIPWatch);
}

void VWebSession::restoreViewerSettings()
{
    int width = getIntSetting(&keyMailerWidth);
    if (width >= minWidth && width <= maxWidth) viewerSettings.mailerWidth = width;
    viewerSettings.encodeHeaders = getBooleanSetting(&keyEncodeHeaders);
    viewerSettings.utf8Mode = getEnumSetting(tUTF8Modes, &keyUseUTF8Mode);
    viewerSettings.charset = getEnumSetting(KnownCharsets, &keyCharset);
    // Browsers neither show nor post ISO-2022-KR (such a page is one replacement character):
    // the session shows and composes its characters in EUC-KR, which has no shifts.
    if (viewerSettings.charset != nullptr && strcasecmp(viewerSettings.charset, "ISO-2022-KR") == 0)
        viewerSettings.charset = FindKnownCharset("EUC-KR", 6);
    viewerSettings.deleteMode = getEnumSetting(tDeleteModes, &keyDeleteMode);
    viewerSettings.showLocal = getBooleanSetting(&keyShowLocal);
    viewerSettings.showSubscribed = getBooleanSetting(&keyShowSubscribed);
    int refresh = getTimeDeltaSetting(&keyMailboxRefresh);
    if (refresh >= minRefresh && refresh <= maxRefresh) viewerSettings.refreshSeconds = refresh;
}

const char* VWebSession::pageCharset() const
{
    return viewerSettings.utf8Mode == tUTF8Modes[0] ? viewerSettings.charset : "utf-8";
}

bool VWebSession::settingTextAsUTF8(const char* text, std::string& out) const
{
    return settingTextAsUTF8(text, viewerSettings.charset, out);
}

bool VWebSession::settingTextAsUTF8(const char* text, const char* own, std::string& out)
{
    out = text != nullptr ? text : "";
    if (UTF8Converter::isValid(out.c_str())) return true;
    const bool table = own != nullptr && UTF8Converter::hasTable(own);
    if (!table && own != nullptr && own[0] != 0 && !ZTEqualStringsNoCase(own, "utf-8") &&
        !ZTEqualStringsNoCase(own, "us-ascii"))
        return false;
    ZBMutableData in, converted;
    in.appendBytes(out.data(), out.size());
    // Bytes a page in the session's Charset posted: a Western one's came in windows-1252.
    UTF8Converter::encode(in, table ? PostedCharset(own) : "windows-1252", converted);
    out.assign(reinterpret_cast<const char*>(converted.bytes()), converted.length());
    return true;
}

const char* VWebSession::legacyTextsCharset(const char* page)
{
    if (const char* western = UTF8TextsCharset(page)) return western;
    if (page == nullptr || ZTEqualStringsNoCase(page, "utf-8") || !UTF8Converter::hasTable(page)) return nullptr;
    return page;
}

void VWebSession::setSettings(VSettings* replacement)
{
    settings = replacement != nullptr ? ZBRef<VSettings>(replacement)
                                      : ZBRef<VSettings>::adopt(new VSettings(plainObject));
}

void VWebSession::initWebUserDefaultStockSettings()
{
    // Start-up, before any session or page reads the defaults: completed in place.
    VSettings* server = VDomainSettings::allAccountsWebUserDefaultSettings;
    if (server == nullptr) return;
    auto missing = [&](const ZTString& key) { return server->objectForKey(&key) == nullptr; };
    auto text = [&](const ZTString& key, const char* value) {
        if (missing(key)) server->addString(value, &key);
    };
    auto flag = [&](const ZTString& key, bool value) {
        if (missing(key)) server->addBoolean(value, &key);
    };
    if (missing(keyMailerWidth)) server->addInt(60, &keyMailerWidth);
    flag(keyFrames, false);
    flag(keyIPWatch, true);
    // Pages, forms and composed mail in UTF-8 unless a domain or an account chooses otherwise:
    // a Latin-1 page cannot show, nor its form send, most of what mail carries.
    text(keyCharset, "utf-8");
    text(keyUseUTF8Mode, tUTF8Modes[2]);
    flag(keyEncodeHeaders, true);
    text(keyDeleteMode, tDeleteModes[1]);
    text(keyHTMLEmbedMode, tHTMLEmbedModes[0]);
    flag(keyShowLocal, true);
    flag(keyShowSubscribed, true);
    if (missing(keyMailboxRefresh)) server->addTimeDelta(60, &keyMailboxRefresh);
    text(keyReplyHeader, "On ^T^N ^F wrote:");
    text(keyQuoteSign, "> ");
    text(keySignature, "");
    flag(keyAutoWrap, true);
    if (missing(keyMessagesInView)) server->addInt(20, &keyMessagesInView);
    if (missing(keyRFCFields)) {
        ZBRef<ZTArray> fields = ZBRef<ZTArray>::adopt(new ZTArray(6, ZTObject::plainObject));
        for (const char* name : {"From", "Sender", "Subject", "Date", "To", "Cc"}) fields->addCString(name);
        server->setObjectForKey(fields.get(), &keyRFCFields);
    }
    if (missing(keyColumns)) {
        VWebMailboxColumns::Init();
        if (const ZTArray* columns = VWebMailboxColumns::defaultColumns())
            server->setObjectForKey(ZBRef<ZTArray>::adopt(new ZTArray(*columns, ZTObject::plainObject)).get(), &keyColumns);
    }
    if (missing(keySortColumn)) server->addInt(2, &keySortColumn);
    // What a mail client keeps: both are made when first used.
    text(keyDraftsMailbox, "Drafts");
    text(keySentMailbox, "Sent");
}

// --- The From address ------------------------------------------------------------------------

ZTString* VWebSession::composeAccountFromAddress(VDomain* domain, const char* accountName,
                                                 const VSettings* settings)
{
    if (ZTString* given = userFrom(settings)) return given;
    VAccount::RealNameBuffer realName;
    ZTError error = nullptr;
    ZBRef<ZTDictionary> stored = ZBRef<ZTDictionary>::adopt(domain->getAccountSettings(accountName, error, false));
    VAccount::CutRealName(stored ? stored->cStringForKey(&VAccount::keyRealName) : nullptr, realName);
    return fromAddress(realName, accountName, domain->getName());
}

ZTString* VWebSession::composeFromAddress(VAccount* account, const VSettings* settings)
{
    if (ZTString* given = userFrom(settings)) return given;
    VAccount::RealNameBuffer realName;
    account->getRealName(realName);
    return fromAddress(realName, account->getName(), account->inDomainName());
}

// --- Request utilities -----------------------------------------------------------------------

bool VWebSession::hasFlagsOperation(const VWebSettings& request, int& operation, messageFlags& flags,
                                    bool noDelete)
{
    flags = messageFlags();
    struct Command {
        const char* name;
        int operation;
        unsigned int flag;
    };
    static constexpr Command commands[] = {
        {"delete", flagsAdd, flagDeleted},  {"undelete", flagsRemove, flagDeleted},
        {"read", flagsAdd, flagSeen},       {"unread", flagsRemove, flagSeen},
        {"flag", flagsAdd, flagFlagged},    {"unflag", flagsRemove, flagFlagged},
    };
    for (const Command& command : commands) {
        if (noDelete && command.flag == flagDeleted && command.operation == flagsAdd) continue;
        if (!request.hasParameter(command.name)) continue;
        flags.set(command.flag);
        operation = command.operation;
        return true;
    }
    return false;
}

char* VWebSession::addEscapesToMailboxName(const char* name)
{
    // "#" joins the set: a raw one would end the link's path at the fragment.
    auto escaped = [](unsigned char c) { return c <= 32 || (c != 0 && std::strchr("%/&?+\\\"=#'<>", c) != nullptr); };
    std::size_t n = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p != 0; p++)
        n += escaped(*p) ? 3 : 1;
    char* out = static_cast<char*>(ZTAlloc(n + 1));
    char* at = out;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p != 0; p++) {
        if (escaped(*p)) {
            *at++ = '%';
            *at++ = ZTHexDigitsUpperCase[*p >> 4];
            *at++ = ZTHexDigitsUpperCase[*p & 15];
        } else {
            *at++ = char(*p);
        }
    }
    *at = 0;
    return out;
}
