// The service names, in the order of the service numbers.

// this folder
#include "accounts/VAccessMode.h"

const char* const VAccessMode::serviceNames[serviceCount + 1] = {
    "Mail", "POP", "IMAP", "PWD", "ACAP", "WebMail", "WebSite", "Relay", "Mobile", nullptr};
