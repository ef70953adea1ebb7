// VPersonalWebSite: the personal web sites of accounts: the index page (files with sizes, dates
// and limits; upload and removal) as the site, the WebUser session and the WebAdmin account
// pages show it, the session's "WebSite" page, and the name rules of requests to a site. No
// state; the account's own Web Site operations serialise its storage.
// Errors: the constants below, the account layer's Web Site errors (VAccountLocal).
#pragma once

// foundation
#include "foundation/ZTError.h"

// web
#include "web/VHTTPInput.h"

class VAccountLocal;
class VDomain;
class VMutableData;
class VWebSettings;

class VPersonalWebSite {
public:
    static const ZTConstantString NotYourAccountError;     // "not your account"
    static const ZTConstantString IndexNotModifiableError;  // "the index.html object cannot be modified"
    static const ZTConstantString NoResourceDataError;     // "no resource data specified"
    static const ZTConstantString UnknownMethodError;      // "Unknown HTTP method"
    static const ZTConstantString BadDestinationError;     // "Bad Destination"
    static const ZTConstantString SiteNotEnabledError;     // the account lacks the "WebSite" service

    // The fields of every response carrying a site's file: its scripts run in an opaque origin.
    static constexpr const char* sandboxPolicy = "sandbox allow-scripts allow-forms allow-popups";
    [[nodiscard]] static bool addSandboxFields(VWebSettings& request);

    // Installs the session's "WebSite" page; retire takes it out.
    static void init();
    static void retire();

    // A file name of a request: one URL decoding, then a simple name (no "/", "\", leading
    // "." or control byte); empty stays empty. False when it is none.
    static bool decodedFileName(const char* raw, char (*name)[VHTTPInput::maxPath + 1]);
    // The new name of a MOVE: the Destination must be "/", the site prefix, "/" and a name
    // decodedFileName takes ("/" or "//" and the name for a site without a prefix), or that
    // path behind "http://" or "https://" and the request's authority (its Host and port as
    // sent; none: no absolute Destination is taken). False: "Bad Destination".
    static bool destinationName(const char* destination, const char* authority, const char* sitePrefix,
                                char (*name)[VHTTPInput::maxPath + 1]);
    // The banner inserted behind the body tag of an HTML file (at the start without one).
    static void insertBanner(VMutableData& file, const char* banner);

    // The index of the account's files into page; changes: a POST whose form token was checked
    // (only then "Create" and "Remove" act). The result goes to "^M"; always null.
    static ZTError personalWebSiteIndex(VAccountLocal* account, VWebSettings* request, VMutableData* page,
                                        bool newWindow, bool changes);
    // The same for an account named in the domain (the WebAdmin variant): changes only when
    // editable; "^m" holds the editing controls.
    static ZTError personalAccountWebSiteIndex(VDomain* domain, const char* accountName, VWebSettings* request,
                                               VMutableData* page, bool newWindow, bool editable,
                                               bool changes);
};
