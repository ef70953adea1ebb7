// VLoginFailures: the failed logins of every protocol, counted per client address and per
// account name (its local part; a name that names no account counts as well), so that
// passwords cannot be guessed at line speed, and failures on one protocol count on all. A
// failure is answered after a delay that grows with the failures of its address and of its
// name; an address that spent its budget is refused logins and connections for refusalSeconds
// (the server's own addresses and the client hosts are never refused). A count is forgotten
// forgetSeconds after its last failure; a login that succeeds forgets its name's.
// At most maxEntries addresses and names each (the stalest go first). One static table,
// guarded by its lock "login failures"; no error objects.
#pragma once

// system
#include <atomic>
#include <string>

class VLoginFailures {
public:
    // Delays in units of a second (tests shorten the unit): 2 first, 30 at most.
    static constexpr int firstDelayUnits = 2;
    static constexpr int maxDelayUnits = 30;
    static void setDelayUnit(int milliseconds);
    // Failures answered after the first delay before it starts to double.
    static constexpr int plainFailures = 3;
    static constexpr int refusalBudget = 10;
    static constexpr unsigned int refusalSeconds = 900;
    static constexpr unsigned int forgetSeconds = 900;
    static constexpr unsigned int maxEntries = 8192;

    // Counts a failure (now: monotonic seconds, so that a step of the wall clock neither lifts
    // a refusal nor forgives the failures; name null: a login that names no account); the
    // milliseconds its reply waits, counted from the start of the attempt.
    static int failed(unsigned int address, const char* name, unsigned int now);
    static void succeeded(const char* name);
    // True while the address is refused.
    static bool refused(unsigned int address, unsigned int now);
    // A login being checked holds a place in its address's budget until release, so that
    // logins sent at once get no more guesses than ones sent in turn: false (nothing held)
    // when the address is refused or its failures and logins in progress fill the budget.
    static bool claim(unsigned int address, unsigned int now);
    static void release(unsigned int address);
    // The delay of the nth failure.
    static int delayFor(int failures);
    // Forgets everything (tests).
    static void clear();
};
