// SMTP replies: one line composed in the session's buffer and written with one call. Replies
// of 500-599 count as protocol errors; from the seventh on each costs the client 2 seconds.

// system
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

// kernel
#include "kernel/VStreamDispatch.h"

// this folder
#include "transfer/VSMTPInput.h"
#include "transfer/VSMTPInputPrivate.h"

namespace {

// Appends text, at most limit bytes of the line in all.
unsigned int append(char* buffer, unsigned int at, unsigned int limit, const char* text)
{
    while (text != nullptr && *text != 0 && at < limit) buffer[at++] = *text++;
    return at;
}

}  // namespace

bool VSMTPInput::sendResponse(int code, const char* argument, const char* text, const char* extra)
{
    int value = std::abs(code);
    if (value >= 500 && value <= 599 && ++protocolErrors > 6) {
        // The delay is the client's: its worker leaves the pool's bound meanwhile.
        VStreamDispatch::PeerWait wait;
        sleep(2);
    }
    unsigned int n = unsigned(std::snprintf(reply, sizeof reply, "%03d%c", value % 1000,
                                            code < 0 ? '-' : ' '));
    if (argument != nullptr) {
        n = append(reply, n, 1020, argument);
        n = append(reply, n, 1020, " ");
    }
    n = append(reply, n, 1021, text);
    if (extra != nullptr && extra[0] != 0) {
        n = append(reply, n, 1022, " ");
        n = append(reply, n, 1022, extra);
    }
    reply[n++] = '\r';
    reply[n++] = '\n';
    return writeData(reply, n, smtpinput::writeTimeout);
}

void VSMTPInput::sendErrorResponse(SMTPErrorStep step, ZTError error, const char* argument)
{
    SMTPReply reply = SMTPErrorReply(step, error);
    sendResponse(reply.code, argument, reply.text, reply.extra);
}

bool VSMTPInput::sendMessageResponse(int code, unsigned int messageNumber, const char* text,
                                     const char* extra)
{
    char number[16];
    std::snprintf(number, sizeof number, "%u", messageNumber);
    return sendResponse(code, number, text, extra);
}
