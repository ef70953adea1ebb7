// The data base search page: a form of conditions (a field, a comparison, a text) over any
// data base and, when asked, the table of matching records. The base itself lives in
// directory/; this is its web function. It reads the base under the base's shared lock; the
// scan's error object is shown at the result marker.
#pragma once

class VDataBase;
class VMutableData;
class VWebSettings;

class VDataBaseWeb {
public:
    // Fills the template in page (markers g, o, O, I, V, G, u, U, x, M). In the link column
    // (linkField, no case) the cell is linkTemplate with each "^0" the value: URL-escaped
    // inside a tag (an href), HTML-escaped elsewhere.
    static void webSearch(VDataBase* base, const VWebSettings* request, VMutableData* page,
                          const char* linkField, const char* linkTemplate);
};
