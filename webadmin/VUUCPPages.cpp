// The UUCP pages. The module page takes its form whole or not at all; a node's password is
// never shown (the field holds "********", which keeps the stored digest when posted back).

// system
#include <algorithm>
#include <cstring>
#include <string>
#include <strings.h>

// foundation
#include "foundation/ZBRef.h"
#include "foundation/ZTAlloc.h"

// kernel
#include "kernel/Server.h"
#include "kernel/VSettings.h"

// transfer
#include "transfer/VUUCP.h"

// web
#include "web/VHTTPAdminInput.h"
#include "web/VPrefixCaller.h"
#include "web/VWebForms.h"
#include "web/VWebSettings.h"

// this folder
#include "webadmin/VMailPages.h"
#include "webadmin/VUUCPPages.h"

namespace {

constexpr const char* hiddenPassword = "********";
constexpr const char* hostPrefix = "UUCPHost/";
// The charset of the WebAdmin pages, whose typed texts come in it.
constexpr char pageCharset[] = "ISO-8859-1";

constexpr VHTMLLiteral nodeLine{"<TR><TD><A HREF=\"UUCPHost/^0.html\">^0</A></TD></TR>\r\n"};

// A posted text of at most 11 bytes without control characters, blanks kept unless trimmed
// (typed: taken into UTF-8 first, and 11 characters). Null when it was accepted (or absent:
// present false), else the refusal.
ZTError postedShortText(const VWebSettings* request, const ZTString* key, bool trim, std::string& text,
                        bool& present, bool typed = false)
{
    char* posted = request->getLongParameter(key);
    present = posted != nullptr;
    if (posted == nullptr) return nullptr;
    text = posted;
    std::fill(posted, posted + text.size(), '\0');
    ZTFreeMem(&posted);
    if (trim) TrimBlanks(text);
    if (HasControlCharacters(text.c_str())) return &ControlCharactersError;
    size_t length = text.size();
    if (typed && text != hiddenPassword) {
        // Callers log in with UTF-8; WebAdmin's pages post windows-1252, and a letter they
        // lack as "&#N;".
        std::string utf8 = TypedAsUTF8(text.c_str(), pageCharset);
        std::fill(text.begin(), text.end(), '\0');
        text.swap(utf8);
        length = size_t(std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
    }
    if (length > VUUCPHost::nameLength) return &ParameterErrorCode;
    return nullptr;
}

ZTError createNode(const VWebSettings* request, std::string& name)
{
    bool present = false;
    if (ZTError error = postedShortText(request, &keyNewName, true, name, present)) return error;
    if (name.empty()) return nullptr;
    if (ZTError error = VUUCP::createNode(name.c_str())) return error;
    return &CreatedResultCode;
}

void fillNodeList(VBMutableData& page)
{
    VBMutableData lines(1024);
    for (const std::string& name : VUUCP::nodeNames()) {
        VBMutableData line(256);
        line.appendHTML(nodeLine);
        line.substituteStringWithHTMLEscapes(name.c_str(), '0');
        lines.appendFragment(line);
    }
    page.substituteData(lines, 'U');
}

// The node's form, read whole: login and password both posted, or nothing changes.
ZTError updateNode(VUUCPHost& node, const VWebSettings* request, bool& changed)
{
    std::string login, password;
    bool hasLogin = false, hasPassword = false;
    if (ZTError error = postedShortText(request, &VUUCPHost::keyIncomingLogin, true, login, hasLogin)) return error;
    ZTError error = postedShortText(request, &VUUCPHost::keyIncomingPassword, false, password, hasPassword, true);
    if (error == nullptr && (!hasLogin || !hasPassword)) error = &ParameterErrorCode;
    // The login dialogue reads one word per answer: a blank inside could never be matched.
    if (error == nullptr && (login.find_first_of(" \t") != std::string::npos ||
                             password.find_first_of(" \t") != std::string::npos))
        error = &ParameterErrorCode;
    if (error == nullptr) {
        ZBRef<VSettings> settings = ZBRef<VSettings>::adopt(new VSettings(ZTObject::plainObject));
        settings->addString(login.c_str(), &VUUCPHost::keyIncomingLogin);
        if (password != hiddenPassword) settings->addString(password.c_str(), &VUUCPHost::keyIncomingPassword);
        (void)node.setSettings(settings.get());
        changed = true;
    }
    std::fill(password.begin(), password.end(), '\0');
    return error != nullptr ? error : &UpdatedResultCode;
}

}  // namespace

VMutableData* VUUCPPages::WebSettings(VWebSettings* request, char*)
{
    ZBRef<VUUCP> module = RunningModule<VUUCP>("UUCP");
    if (!module) return nullptr;
    ZBRef<VMutableData> page = ZBRef<VMutableData>::adopt(LoadSettingsTemplate("UUCP"));
    if (!page) return nullptr;
    ZBRef<VSettings> current = ZBRef<VSettings>::adopt(module->getSettings());
    VSettingsForm form(request, page.get(), current.get());
    ZTError created = nullptr;
    std::string newNode;
    if (form.isUpdate()) {
        form.readLevel(&keyLogLevel);
        ReadFormChannels(form);
        ReadFormText(form, &VUUCP::keyLocalName, VUUCPHost::nameLength, true);
        // A letter the page lacks comes as "&#N;": refused like the letter itself.
        const char* local = form.text(&VUUCP::keyLocalName);
        if (request->hasParameter(&VUUCP::keyLocalName) && local != nullptr &&
            (!VUUCP::isValidLocalName(local) || !VUUCP::isValidLocalName(TypedAsUTF8(local, pageCharset).c_str())))
            form.refuse(&ParameterErrorCode, &VUUCP::keyLocalName);
    } else if (request->hasParameter(&keyCreate)) {
        created = createNode(request, newNode);
    }
    ZBRef<VSettings> shown = ApplyModuleSettings(*module, form);
    form.showLevel(&keyLogLevel, 'L');
    ShowFormChannels(*page, shown.get(), 'S');
    form.showText(&VUUCP::keyLocalName, 'N', 11, 11);
    if (form.isUpdate()) SubstituteFormResult(form);
    else page->substituteHTMLResultCode(created);
    fillNodeList(*page);
    // A refused name stays in its field to be corrected.
    VBMutableData field;
    page->substituteData(
        FormHTMLStringField(field, &keyNewName, created == &CreatedResultCode ? "" : newNode.c_str(), false, 11, 11),
        'W');
    return page.pass();
}

VMutableData* VUUCPPages::WebHostSettings(VWebSettings* request, char* path)
{
    size_t length = std::strlen(hostPrefix);
    if (strncasecmp(path, hostPrefix, length) != 0) return nullptr;
    ZBRef<VUUCP> module = RunningModule<VUUCP>("UUCP");
    if (!module) return nullptr;
    std::string name(path + length);
    if (!RemoveURLEscapes(name.data())) return nullptr;
    name.resize(std::strlen(name.c_str()));
    if (request->hasParameter(&keyRemove)) {
        (void)VUUCP::removeNode(name.c_str());
        return FormHTMLJumpPage("Removing the ^D Node...", "../^P.html", nullptr, name.c_str(), "UUCP", 0);
    }
    ZTError renameError = nullptr;
    std::string newName;
    if (request->hasParameter(&keyRename)) {
        bool present = false;
        renameError = postedShortText(request, &keyNewName, true, newName, present);
        if (renameError == nullptr) {
            renameError = VUUCP::renameNode(name.c_str(), newName.c_str());
            if (renameError == nullptr)
                return FormHTMLJumpPage("Renamed into ^N...", "^N.html", newName.c_str(), nullptr, nullptr, 0);
        }
    }
    ZBRef<VUUCPHost> node = ZBRef<VUUCPHost>::adopt(VUUCP::findNode(name.c_str()));
    if (!node) return nullptr;
    ZBRef<VMutableData> page = ZBRef<VMutableData>::adopt(LoadSettingsTemplate("UUCPHost"));
    if (!page) return nullptr;
    bool changed = false;
    ZTError result = request->hasParameter(&keyUpdate) ? updateNode(*node, request, changed) : nullptr;
    // A change the nodes file did not take is not reported as made.
    if (ZTError stored = changed ? VUUCP::updateHosts() : nullptr) result = stored;
    ZBRef<VSettings> settings = ZBRef<VSettings>::adopt(node->getSettings());
    const char* login = settings->cStringForKey(&VUUCPHost::keyIncomingLogin);
    const char* digest = settings->cStringForKey(&VUUCPHost::keyIncomingPassword);
    VBMutableData field(1024);
    page->substituteStringWithHTMLEscapes(node->getName(), 'N');
    page->substituteData(FormHTMLStringField(field, &VUUCPHost::keyIncomingLogin, login != nullptr ? login : "",
                                             false, 11, 11),
                         'I');
    page->substituteData(FormHTMLStringField(field, &VUUCPHost::keyIncomingPassword,
                                             digest != nullptr && *digest != 0 ? hiddenPassword : "", true, 11, 11),
                         'P');
    page->substituteHTMLResultCode(renameError != nullptr ? renameError : result);
    ZBRef<VMutableData> block = ZBRef<VMutableData>::adopt(LoadWebAdminFile("RenameRemove", &HTMLSuffix, nullptr, nullptr));
    if (block) {
        block->substituteString(VHTMLLiteral("Node"), 'N');
        page->substituteData(*block, 'Y');
    } else {
        page->substituteString(nullptr, 'Y');
    }
    return page.pass();
}

void VUUCPPages::init()
{
    if (WebSettingsProcessors == nullptr) return;
    WebSettingsProcessors->add(WebSettings, "UUCP", wholePrefix);
    WebSettingsProcessors->add(WebHostSettings, "UUCPHost", folderPrefix);
}

void VUUCPPages::retire()
{
    if (WebSettingsProcessors == nullptr) return;
    WebSettingsProcessors->remove(WebSettings);
    WebSettingsProcessors->remove(WebHostSettings);
}
