// The LIST module's WebAdmin pages: the settings page "LIST" (log level, processors, the table
// of every list) and the monitors "LIST", "LISTChannels" and "MailLists" (every list's counters). Registered at start-up from the
// server, removed at shutdown; the pages look the running module up for each request and read
// the lists under the LIST lock. Errors: the settings form's refusals, shown on the page.
#pragma once

class VLISTPages {
public:
    static void install();
    static void remove();
};
