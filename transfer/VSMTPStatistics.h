// The SNMP groups "smtpInput" and "smtpOuput": the SMTP listener's and the output pool's
// figures and the host queue's, computed per request, and the session totals of VSMTPInput and
// VSMTPOutput (atomics, added when a session ends). Installed before the
// SNMP agent starts, removed after it stops. No lock; no error objects.
#pragma once

class VSMTPStatistics {
public:
    static void install();
    static void remove();
};
