// The message table of a mailbox page (the WebUser mailbox page, a list's public archive):
// the request's sort, paging, filter and search parameters applied to a mailbox view, one
// page of rows kept in sort order without sorting the whole mailbox, the column table and the
// default columns. What a row shows of a message's header is memoised in the mailbox's listing
// memos, so a page reads only headers it has not seen. No lock of its own: the caller's view
// belongs to its session; messages are read under the mailbox's shared lock. No errors.
#pragma once

// system
#include <cstdint>

// foundation
#include "foundation/ZBRef.h"

// web
#include "web/VHTMLLiteral.h"

class VMutableData;
class VWebSettings;
class ZTArray;
class ZTObject;
class ZTString;
struct mailboxView;
class VMailbox;

// Sort column, direction and page size: the caller fills them from the account's settings and
// keeps them; a listing overwrites them from the request.
struct VWebMailboxViewParms {
    int sortColumn = 0;
    bool ascending = false;
    int messagesPerPage = 20;
};

// Filter, search and the index of the first row shown, kept by the caller between requests.
struct VWebMailboxViewModifiers {
    static constexpr unsigned int textSize = 50;
    char filter[textSize] = {};
    char search[textSize] = {};
    int skip = 0;
};

// The four cell templates ("^1" the alignment, "^2" the content): plain cell, cell of the sort
// column, plain header cell, header cell of the sort column (markup of the interface strings).
struct mailboxWebStrings {
    const char* cell;
    const char* sortCell;
    const char* header;
    const char* sortHeader;
};

namespace VWebMailboxColumns {
enum Kind { status, from, subject, size, sent, received, nothing, unknown };
// "Status", "From", "Subject", "Size", "Sent", "Received", "-nothing-", then a null.
extern const char* const columnNames[];
// The kind of the first of the six real names equal to name (no case); nothing otherwise.
int FindColumnIndex(const char* name);
// The same for a column list's entry: unknown for a null or non-text object.
int FindColumnIndex(const ZTObject* entry);
// "Status", "From", "Subject", "Size", "Received" (made at the web layer's start).
ZTArray* defaultColumns();
void Init();
void Retire();
}  // namespace VWebMailboxColumns

// One listing: the mailbox and its view (the caller holds the view open), the column list,
// the kept choices the request overwrites, and the markup of the cells. messageLink holds "^0"
// for the message number. session: the check box column, the Status column and "SID=^#&" in
// the links. charset: the page's when not utf8 (null for ISO-8859-1).
struct VWebMailboxListing {
    VMailbox* mailbox;
    mailboxView* view;
    const ZTArray* columns;
    bool session;
    VWebMailboxViewParms& parms;
    VWebMailboxViewModifiers& modifiers;
    VHTMLLiteral messageLink;
    const mailboxWebStrings& cells;
    bool utf8;
    const char* charset;
    bool showRecipient;
};

// Fills page (its "^U" rows, "^F", "^f", "^I", "^R", "^=", counters "^K" "^k" "^p" "^C" "^T"
// "^E" "^S" "^d" and the "^i" portion) from the listing; the caller fills "^O" (the mailbox,
// URL-escaped) and "^#" afterwards.
void webBrowseMailbox(VWebSettings& request, VMutableData& page, const VWebMailboxListing& listing);

// The same with the listing's fields one by one.
inline void webBrowseMailbox(VWebSettings& request, VMutableData& page, VMailbox* mailbox, mailboxView* view,
                             const ZTArray* columns, bool session, VWebMailboxViewParms& parms,
                             VWebMailboxViewModifiers& modifiers, VHTMLLiteral messageLink,
                             const mailboxWebStrings& cells, bool utf8, const char* charset, bool showRecipient)
{
    webBrowseMailbox(request, page,
                     VWebMailboxListing{mailbox, view, columns, session, parms, modifiers, messageLink, cells, utf8,
                                        charset, showRecipient});
}
