// The local time zone for one scope of a test; the one before comes back at its end, so a
// test that needs a zone's summer-time changes leaves the others on theirs.
#pragma once

// system
#include <cstdlib>
#include <ctime>
#include <string>

class LocalZone {
public:
    explicit LocalZone(const char* zone)
    {
        const char* old = getenv("TZ");
        hadZone = old != nullptr;
        if (hadZone) saved = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~LocalZone()
    {
        if (hadZone)
            setenv("TZ", saved.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    LocalZone(const LocalZone&) = delete;
    LocalZone& operator=(const LocalZone&) = delete;

private:
    bool hadZone = false;
    std::string saved;
};
