// The status code a delivery report gives one recipient: the outcome's class, made specific by
// the reason its delivery ended (a remote server's enhanced code, an unknown or full account).
// Pure functions, no state. No errors.
#pragma once

// system
#include <string>

// this folder
#include "queue/VDeliveryOutcome.h"

// The enhanced code ("5.1.1") a remote reply line carries after its reply code, when its class
// agrees with the reply's first digit; empty otherwise.
std::string EnhancedCodeOfReply(const char* reply);

// The "Status:" value for an outcome. reason: the report's text (null: none); fromRelay: the text
// came from the SMTP module, whose texts quote the remote's last reply after a line end.
std::string ReportStatusFor(VDeliveryOutcome outcome, const char* reason, bool fromRelay);
