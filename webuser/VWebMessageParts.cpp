// The session's "Message" realm: "mailbox/number.html" is the message page (VWebMessage);
// "mailbox/number-" and a part path the part's decoded bytes, sent so that nothing of the
// sender's can run on the WebUser origin. Every part answer is sandboxed; only images and plain
// text show in the browser, an HTML part (a frame of the message page) is its sanitised form,
// everything else is a download.

// system
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <strings.h>

// foundation
#include "foundation/ZBRef.h"
#include "foundation/ZBSharedHold.h"
#include "foundation/ZTAlloc.h"

// mailformats
#include "mailformats/MIMEHeaderDecoding.h"
#include "mailformats/VMIME.h"

// accounts
#include "accounts/VMailbox.h"

// web
#include "web/VHTMLSanitizer.h"
#include "web/VMutableData.h"
#include "web/VWebSettings.h"

// this folder
#include "webuser/VWebMIME.h"
#include "webuser/VWebMIMEParts.h"
#include "webuser/VWebMailbox.h"
#include "webuser/VWebMessage.h"
#include "webuser/VWebSession.h"

namespace {

using VWebMIMEParts::Mode;

// The response keeps the type's text past the part tree: "plain; charset=x" and the like,
// made once per charset (a bounded set: the charsets a message may name are many).
const char* SubtypeWithCharset(const char* subtype, const char* charset)
{
    if (charset == nullptr || charset[0] == 0 || VWebMIMEParts::BlanksDocument(charset)) return subtype;
    for (const char* p = charset; *p != 0; p++) {
        if (!((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') ||
              std::strchr("-_.:+", *p) != nullptr))
            return subtype;
    }
    static std::mutex lock;
    static std::set<std::string> made;
    std::string text = std::string(subtype) + "; charset=" + charset;
    std::lock_guard<std::mutex> hold(lock);
    auto found = made.find(text);
    if (found != made.end()) return found->c_str();
    if (made.size() >= 512) return subtype;
    return made.insert(std::move(text)).first->c_str();
}

// The file name a download is saved under: the part's own, decoded from RFC 2047 words.
std::string PartFileName(const MIMEBodyElem* part, const char* defaultCharset)
{
    const char* name = part->fileName != nullptr ? part->fileName : part->dispositionName;
    if (name == nullptr || name[0] == 0) return std::string();
    ZBMutableData decoded;
    decoded.appendBytes(name, unsigned(std::strlen(name)));
    // RFC 2231 names come decoded already; RFC 2047 words are decoded here.
    if (std::strstr(name, "=?") != nullptr) {
        const char* charset = "utf-8";
        DecodeMIMEHeaderFieldWithUTF8(decoded, charset, defaultCharset);
    }
    std::string text(decoded.bytes(), decoded.length());
    size_t slash = text.find_last_of("/\\");
    return slash == std::string::npos ? text : text.substr(slash + 1);
}

const char* const messagePartView[] = {"RemoteImages", "Info", nullptr};

}  // namespace

VMutableData* VWebSession::retrieveMessagePart(VWebMailbox& mailbox, VMailboxMessageID uid, char* partPath,
                                               VWebSettings& request)
{
    VMailbox* box = mailbox.getMailbox();
    {
        // Other sessions change the view's entries under the exclusive lock.
        ZBSharedHold<VMailbox> shared(*box);
        if (mailbox.getView()->findIndexByID(uid) < 0) return nullptr;
    }
    ReadableMailboxMessage message(box, uid);
    if (message.size() == 0) return nullptr;
    ZTTempBuffer escaped(addEscapesToMailboxName(mailbox.getName()));
    const std::string url = "/Session/" + sessionID() + "/Message/" + *escaped + "/" + std::to_string(uid.numericValue());
    const std::string key = redirectCookieValue();
    return VWebMIME::retrieveSubPart(message, partPath, request, url, pageCharset(), ZBData(key.data(), key.size()));
}

VMutableData* VWebMIME::retrieveSubPart(ZTReadableSource& message, char* partPath,
                                        VWebSettings& request, const std::string& messageURL,
                                        const char* defaultCharset, const ZBData& redirectKey)
{
    // The frame's "cid:" images are fetched beside it: its path up to the "B", then "R/".
    std::string given(partPath);
    size_t body = given.rfind("-B");
    given = body == std::string::npos ? std::string() : given.substr(0, body + 1);
    std::unique_ptr<MIMEBodyElem> root(ParseMIMEMessage(&message, nullptr));
    if (!root) return nullptr;
    Mode mode = Mode::body;
    const MIMEBodyElem* part = VWebMIMEParts::FindSubPart(root.get(), partPath, mode);
    if (part == nullptr) return nullptr;
    // An HTML part shown in a frame; one sent as an attachment stays a download as it was sent.
    const bool html = mode == Mode::body && part->type == MIMETypeText && part->subtype == MIMESubtypeHTML &&
                      !(part->disposition != nullptr && strcasecmp(part->disposition, "attachment") == 0);
    ZBRef<VMutableData> page = ZBRef<VMutableData>::adopt(new VMutableData(0, ZTObject::plainObject));
    ZBMutableData& bytes = page->unescaped();
    std::unique_ptr<ZTReadableSource> spooled;
    if (!html && VWebMIMEParts::StoredSize(part, mode) > VWebMIMEParts::spooledPartSize) {
        // A large part goes out from a file as it is read, the page only its head; without
        // room for the file it is held in memory as a small one.
        spooled = VWebMIMEParts::SpoolPart(message, part, mode);
    }
    if (!(spooled && request.setResponseSource(spooled)) &&
        !VWebMIMEParts::retrievePartAndDecode(message, part, mode, bytes))
        return nullptr;
    // A script in a part must never read the session ID from its own URL. The sanitised HTML
    // runs none either, but keeps the page's origin, as it has inline, so that its images come
    // with the session's cookie.
    const std::string policy = html ? std::string("sandbox ") + VWebMIME::framedHTMLSandbox : "sandbox";
    if (!request.addResponseField("Content-Security-Policy", policy.c_str())) return nullptr;
    if (html) {
        VBMutableData clean(unsigned(bytes.length()) + 256);
        VHTMLSanitizerOptions options;
        std::string prefix = messageURL + "-" + given + "R/";
        options.contentIDPrefix = prefix.c_str();
        options.redirectKey = &redirectKey;
        // The message page asks for them in the frame's URL once the reader did.
        options.remoteImages = request.hasParameter("RemoteImages");
        if (options.remoteImages) request.allowRemoteImages(true);
        (void)SanitizeHTML(clean, bytes.bytes(), unsigned(bytes.length()), options);
        page = ZBRef<VMutableData>::adopt(new VMutableData(clean, ZTObject::plainObject));
        request.setContentType(MIMETypeText, SubtypeWithCharset(MIMESubtypeHTML, part->charset));
        return page.pass();
    }
    if (mode != Mode::body) {
        request.setContentType(MIMETypeText, MIMESubtypePlain);
    } else if (VWebMIMEParts::ServedInline(part, mode)) {
        // The tree goes with this call: the response names only words that outlive it.
        const char* subtype = part->type == MIMETypeText     ? SubtypeWithCharset(MIMESubtypePlain, part->charset)
                              : part->subtype == MIMESubtypeGIF  ? MIMESubtypeGIF
                              : part->subtype == MIMESubtypeJPEG ? MIMESubtypeJPEG
                                                                 : "png";
        request.setContentType(part->type == MIMETypeText ? MIMETypeText : MIMETypeImage, subtype);
    } else {
        request.setContentType(MIMETypeApplication, "octet-stream");
        std::string disposition = VWebMIMEParts::AttachmentDisposition(PartFileName(part, defaultCharset).c_str());
        if (!request.addResponseField("Content-Disposition", disposition.c_str())) return nullptr;
    }
    return page.pass();
}

namespace {

VMutableData* MessagePage(VWebSession& session, VWebSettings& request, VWebSession::PageContext& context)
{
    VWebSession::MessagePath path;
    if (!VWebSession::splitMessagePath(context.rest, path) || path.number <= 0) return nullptr;
    ZTError error = nullptr;
    const bool wholePage = path.part == nullptr || path.part[0] == 0;
    VWebMailbox* mailbox = session.openMailbox(path.mailbox, error);
    // A part asked for by a page's image or link stays a bare 404; the page itself says why it
    // is missing and leads back, as a link kept in another tab or the history reaches it.
    if (mailbox == nullptr || !mailbox->hasView())
        return wholePage ? session.mailboxFailedPage(path.mailbox, error) : nullptr;
    mailbox->updateView(nullptr);
    // The page and its parts alike show the mail: not kept, or Back would show them after a logout.
    context.cacheable = false;
    if (wholePage) {
        VMutableData* page = VWebMessage(*mailbox, VMailboxMessageID(path.number)).retrieve(request, context.post);
        return page != nullptr ? page : session.messageFailedPage(path.mailbox, path.number);
    }
    context.sessionData = false;
    return session.retrieveMessagePart(*mailbox, VMailboxMessageID(path.number), const_cast<char*>(path.part),
                                       request);
}

}  // namespace

void VWebSession::initMessagePages()
{
    setPageHandler(Slot::message, MessagePage, messagePartView);
}
