// Operating-system errors as error objects, and the operating-system accounts. ZTUnixError gives
// one immortal object per error number (a fixed table of short texts, else "Linux error #N" made
// once and kept), so callers compare by identity. Account look-ups are reentrant with buffers
// sized by the system and grown as needed; hashing uses the reentrant crypt, so no caller waits
// for another.
// Errors: ZTUserNotFoundError, ZTShadowNotFoundError, ZTIncorrectPasswordError.
#pragma once

// foundation
#include "foundation/ZTError.h"

// Null for 0; the same object for the same number for the life of the process.
[[nodiscard]] ZTError ZTUnixError(int code);
// A full file system or quota: a passing condition, no fault of what was being written.
bool ZTIsOutOfRoom(ZTError error);
// Out of descriptors or memory, or cut off by a signal: the same call succeeds later.
bool ZTIsPassingShortage(ZTError error);

extern const ZTConstantString ZTUserNotFoundError;       // "user OS registration data not found"
extern const ZTConstantString ZTShadowNotFoundError;     // "user OS shadow data not found"
extern const ZTConstantString ZTIncorrectPasswordError;  // "incorrect OS password"
extern const ZTConstantString ZTUnlistedOSError;         // "unlisted OS error"

// Ignores SIGPIPE process-wide (a write to a closed connection then fails with "broken
// connection"); makes the "ZTUnixPassword" lock. ZTRetireUnix releases the lock.
void ZTInitUnix();
void ZTRetireUnix();

// The account's IDs and home folder (at most homeSize - 1 bytes and a NUL); nothing stored on
// failure.
[[nodiscard]] ZTError ZTGetUnixUserInfo(const char* name, int* uid, int* gid, char* home,
                                        unsigned int homeSize);
// Checks a plain-text password against the system's stored hash (shadow data when the password
// field is empty, "*..." or one character long).
[[nodiscard]] ZTError ZTCheckUnixPassword(const char* name, const char* password);
// Room for any hash crypt makes (SHA-512 hashes run past 100 bytes).
constexpr unsigned int ZTUnixCryptOutputSize = 128;

// crypt(password, salt) into out (at most outSize - 1 bytes and a NUL); out untouched when
// crypt fails, or when the salt asks for more work than ZTUnixCryptMaxRounds SHA rounds,
// bcrypt cost ZTUnixCryptMaxCost or yescrypt cost letter ZTUnixCryptMaxYescryptCost ("B"), or
// names a method whose work has no bound (a stored hash anybody may set must not hold a thread
// for minutes). The salt may be a whole stored hash.
constexpr unsigned long ZTUnixCryptMaxRounds = 1000000;
constexpr unsigned long ZTUnixCryptMaxCost = 15;
constexpr unsigned long ZTUnixCryptMaxYescryptCost = 13;
void ZTUnixCrypt(const char* password, const char* salt, char* out, unsigned int outSize);
