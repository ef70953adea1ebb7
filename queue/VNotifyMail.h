// New-mail notification: its initialisation and retirement hooks.
#pragma once

class VNotifyMail {
public:
    // Third initialisation hook.
    static void init();
    static void retire();
};
