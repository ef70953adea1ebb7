// Helpers the message-making files share: the sending identity and the end of a new file.
// Plain functions; any thread. No errors of their own.
#pragma once

// foundation
#include "foundation/ZTError.h"

// this folder
#include "queue/VTempFile.h"

class VAccount;

// The account's own address in angle brackets and its RealName (size bytes), or the
// MAILER-DAEMON address and no name without an account.
void SendingIdentity(VAccount* account, char (*address)[255], char* realName, unsigned int size);
// Discards the file on error, else submits it and stores its number; consumes the file.
[[nodiscard]] ZTError FinishTempFile(VTempFileHolder&& file, ZTError error, VMessageID* newID);
