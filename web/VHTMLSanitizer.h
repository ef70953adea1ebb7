// VHTMLSanitizer: the HTML of a message part made safe to show inside a page of the WebUser
// origin. An allow-list: a fixed set of elements and attributes is written again from what the
// tokenizer read (every value quoted and escaped, every element the part opened closed at its
// end), everything else goes: script, style and the other script- or frame-capable elements
// with their content, forms and their controls, links, every "on" attribute, URLs other than
// http, https, mailto and the part's "cid:" images, style attributes that can load or run
// anything. Links go through the signed "/Redirect/"; remote images stay placeholders unless
// asked for. Pure functions; no lock, no errors.
#pragma once

// foundation
#include "foundation/ZTData.h"

// this folder
#include "web/VMutableData.h"

struct VHTMLSanitizerOptions {
    // Prefix of a part's "cid:" images (the part path's "-R/"), URL-escaped already.
    const char* contentIDPrefix = nullptr;
    // The key of the signed redirect links.
    const ZBData* redirectKey = nullptr;
    // Remote images are loaded (the reader asked for them); else placeholders.
    bool remoteImages = false;
};

struct VHTMLSanitizerResult {
    // The part holds remote images that were left out.
    bool remoteImagesLeftOut = false;
};

// Appends the sanitised form of the HTML bytes to out.
VHTMLSanitizerResult SanitizeHTML(VBMutableData& out, const char* html, unsigned int length,
                                  const VHTMLSanitizerOptions& options);

// What the sanitiser keeps (the fuzz target reads its output again against these).
bool IsAllowedHTMLElement(const char* name, unsigned int length);
bool IsAllowedHTMLAttribute(const char* name, unsigned int length);
