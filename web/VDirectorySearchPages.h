// The directory's browser page (one record, its attributes and its children) and its search
// form (condition rows, a result table), filled into a page the caller loaded, and the
// central directory's search of one domain that the WebUser directory pages use. Page
// functions over the directory service: no state, no locks of their own. Directory errors
// show in the page (its red rows or "^M").
#pragma once

// this folder
#include "web/VHTMLLiteral.h"

class VBMutableData;
class VWebSettings;
class ZBArray;

// Fills the "Browser" template. The record reads and the removal run with no requester; the
// children search honours requesterDN (null: administrator rights).
void webBrowse(VWebSettings* request, VBMutableData* page, const char* requesterDN);

// Fills a search page: the form, and the records one level below baseDN that requesterDN may
// see, one column per attribute (display names). Cells of linkAttribute are written through
// linkTemplate, where "^0" is the value HTML-escaped and "^1" the value URL-escaped. False,
// the page unchanged, with fewer than two columns.
bool WebDirectorySearch(VWebSettings* request, VBMutableData* page, const char* baseDN,
                        const char* requesterDN, const ZBArray* attributes,
                        const char* linkAttribute, VHTMLLiteral linkTemplate);

// The search of one domain's records, as its object objectName (null: "anyone"); without
// attributes the columns "cn" and "mail". False when the page is left unchanged.
bool webDomainDirectory(const char* domain, const char* objectName, const ZBArray* attributes,
                        VWebSettings* request, VBMutableData* page, const char* linkAttribute,
                        VHTMLLiteral linkTemplate);
