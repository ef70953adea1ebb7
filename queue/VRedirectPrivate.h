// Helpers the message-making files share: the sending identity and the end of a new file.
// Plain functions; any thread. No errors of their own.
#pragma once

// system
#include <string>

// foundation
#include "foundation/ZTError.h"

// accounts
#include "accounts/VAccount.h"

// this folder
#include "queue/VTempFile.h"

// The account's own address in angle brackets and its RealName, or the
// MAILER-DAEMON address and no name without an account.
void SendingIdentity(VAccount* account, char (*address)[255], VAccount::RealNameBuffer& realName);
// The Received field of a copy made here (module "RULES" or "GROUP") on behalf of sender (the
// return path, or the group's address): the from-part names this server, as it must be a host
// name, and sender goes in its comment.
[[nodiscard]] ZTError WriteCopyReceived(VTempFile* file, const char* sender, const char* module);
// A field naming an address and a RealName (or other name) beyond ASCII, through its LF: the
// name as RFC 2047 words (UTF-8, Q; a name that is no UTF-8 read as windows-1252) before the
// address as its display name, or after it as its comment, folded between the words so that
// no line holding one passes 76 characters. Empty when the name is plain ASCII.
std::string EncodedNameField(const char* field, const char* address, const char* name, bool asComment);
// Discards the file on error, else submits it and stores its number; consumes the file.
[[nodiscard]] ZTError FinishTempFile(VTempFileHolder&& file, ZTError error, VMessageID* newID);
