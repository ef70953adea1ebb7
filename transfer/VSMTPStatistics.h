// The SNMP group "smtpInput": the SMTP listener's pool figures, computed per request, and the
// session totals of VSMTPInput (atomics, added when a session ends). Installed before the
// SNMP agent starts, removed after it stops. No lock; no error objects.
#pragma once

class VSMTPStatistics {
public:
    static void install();
    static void remove();
};
