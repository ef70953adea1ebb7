// New-mail notification. So far only its initialisation hook exists.
#pragma once

class VNotifyMail {
public:
    // Third initialisation hook.
    static void init();
    static void retire();
};
