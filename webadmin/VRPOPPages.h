// The remote POP pages: the RPOP module's settings page (with the server-wide records), its
// three monitors ("RPOP", "RPOPPoll", "RPOPWait"), and the record rows that the account pages
// of WebAdmin and WebUser embed (webAccountRPOP), read and written through the module's record
// store and the domain's record calls. Pages keep no state; the store takes its own locks.
// Errors: ParameterErrorCode for a missing or bad row field, and the store's refusals.
#pragma once

// foundation
#include "foundation/ZTError.h"

// transfer
#include "transfer/VRPOP.h"

class ZTArray;
class VBMutableData;
class VDomain;
class VMutableData;
class VWebSettings;

class VRPOPPages {
public:
    // Registers the WebAdmin pages and the WebUser "RPOP" page; retire removes them.
    static void init();
    static void retire();

    // A new record list from the submitted rows (each "RPOPID"), in the stored form. error:
    // ParameterErrorCode when a row's field was missing or bad (that row is left out).
    static ZTArray* readWebRecords(const VWebSettings* request, bool serverWide, ZTError& error);
    // One row per record of the list at the page's "^U" (and a row for a new record). The
    // texts are shown in WebAdmin's charset, or for the account user in pageCharset (null:
    // as stored).
    static void displayWebRecords(VBMutableData& page, const ZTArray* list, bool serverWide,
                                  adminUserType editor, bool editable, bool emptyRow,
                                  const char* pageCharset = nullptr);
    // The record part of an account page: on a posted "Update" (editable only) the rows are
    // read and, when all were good, stored; then the account's records are shown and the
    // "^m" edit portion kept only when editable. Null, or the error to show. pageCharset: the
    // account user's page charset (WebAdmin's pages have their own).
    [[nodiscard]] static ZTError webAccountRPOP(VDomain& domain, const char* account,
                                                const VWebSettings* request, adminUserType editor,
                                                VBMutableData& page, bool editable,
                                                const char* pageCharset = nullptr);

    // The WebAdmin handlers (null without the module or the template).
    static VMutableData* WebSettings(VWebSettings* request, char* path);
    static VMutableData* WebMonitor(VWebSettings* request, char* path);
    static VMutableData* WebMonitorPoll(VWebSettings* request, char* path);
    static VMutableData* WebMonitorWait(VWebSettings* request, char* path);

private:
    // The WebUser page's slot (VWebUserRPOPPage.cpp): installed, or emptied.
    static void initWebUserPage(bool install);
};
