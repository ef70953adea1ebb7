// VWebMIME: a stored message as the HTML of a WebUser message page: a framed header table for
// the message and every attached one, text parts escaped with links and quotation, HTML parts
// sanitised inline or framed, images, a banner over signed content (never verified), a link
// with name and size for every other part. Links carry the part paths VWebMIMEParts reads
// and retrieveSubPart answers.
// Made on the stack for one page; reads the caller's source, takes no lock, returns no errors
// (a part that cannot be read shows nothing, the rest of the message is rendered).
#pragma once

// system
#include <string>

// foundation
#include "foundation/ZTData.h"
#include "foundation/ZTReadableSource.h"

// mailformats
#include "mailformats/VMIME.h"

// web
#include "web/VMutableData.h"

class ZTArray;
class VWebSettings;

class VWebMIME {
public:
    static const ZTConstantString SignatureUnreadableError;  // "Signature is unreadable"
    static const ZTConstantString SignatureUnparsableError;  // "Signature cannot be parsed"
    static constexpr unsigned int maxShownSize = 102400;     // larger texts become links
    static constexpr unsigned int maxSignatureSize = 30720;
    // The sandbox of a sanitised HTML part's frame: no script, the page's origin (as inline),
    // links opening tabs of their own.
    static constexpr const char* framedHTMLSandbox = "allow-same-origin allow-popups allow-popups-to-escape-sandbox";

    struct Options {
        const ZTArray* fields = nullptr;  // header field names shown, in order
        const char* defaultCharset = nullptr;
        bool inlineHTML = true;           // else HTML parts in a frame
        bool utf8 = false;                // the page is produced in UTF-8
        bool remoteImages = false;        // the reader asked for them
        const char* composeURL = nullptr;
        const ZBData* redirectKey = nullptr;
        // The interface set's frame of a message: message start (its "^0" takes the level),
        // message end, header start, header end; a null or empty one is the built-in.
        const char* frame[4] = {};
    };
    VWebMIME(const ZTReadableSource& source, const Options& options);

    // The response for one part path of a message (the session's and a list archive's part
    // URLs; VWebMessageParts.cpp): decoded, sandboxed, an HTML part sanitised; null when the
    // path names no part. messageURL: the message's part path prefix, for the "cid:" images
    // of an HTML part; redirectKey signs its links.
    static VMutableData* retrieveSubPart(ZTReadableSource& message, char* partPath,
                                         VWebSettings& request, const std::string& messageURL,
                                         const char* defaultCharset, const ZBData& redirectKey);

    // url: the message's part path prefix (a page path without suffix, such as
    // "/Session/ID/Message/INBOX/7"); level: the frame's border (0 top, 2 attached).
    void composeHTMLforRFCMessage(VBMutableData& out, const MIMEBodyElem* part, const std::string& url,
                                  int level);
    void composeHTMLforRFCHeader(VBMutableData& out, uint32_t headerPosition, const std::string& url,
                                 const char* charset);
    void composeHTMLforMIMEPart(VBMutableData& out, const MIMEBodyElem* part, const std::string& url);

    // The charset the page is in: "utf-8" in UTF-8 mode, else that of the first text part
    // naming one (null: none named).
    const char* charset() const { return pageCharset; }
    // Outside UTF-8 mode: the message needs more than one charset (a part or an encoded word in
    // another than the page's), so only a UTF-8 page shows it whole.
    bool needsUTF8() const { return mixedCharsets; }
    // In UTF-8 mode: text in a charset without a conversion (ISO-2022-JP, Big5, ...), which only
    // a page in that charset shows.
    bool needsOwnCharset() const { return unconvertible; }
    bool remoteImagesLeftOut() const { return imagesLeftOut; }

private:
    bool decodedBody(const MIMEBodyElem* part, ZBMutableData& out) const;
    // The text in the page's charset (the first named charset becomes the page's).
    void applyCharset(const MIMEBodyElem* part, ZBMutableData& text);
    void attachmentLink(VBMutableData& out, const MIMEBodyElem* part, const std::string& url);
    void imageTag(VBMutableData& out, const MIMEBodyElem* part, const std::string& url);
    std::string decodedName(const char* name);
    // A charset text was found in: the page's when it has none yet, else a second one marks
    // the message as mixed.
    void noteCharset(const char* found);

    const ZTReadableSource& source;
    Options options;
    const char* pageCharset = nullptr;
    bool imagesLeftOut = false;
    bool mixedCharsets = false;
    bool unconvertible = false;
};
