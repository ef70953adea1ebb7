// VAccountWebSite: a domain's operations on the personal Web Site of an account named in it
// (the WebAdmin account pages and the personal-site index use them). Each opens the account
// for the call and goes through its own Web Site operations, which apply the limits; no state.
// Errors: the account opening's (VDomain, VAccount::AccountNotFoundError) and VAccountLocal's
// Web Site errors; VDomain::AccountNotHereError for an account that keeps no files here.
#pragma once

// system
#include <string>

// foundation
#include "foundation/ZTError.h"

class ZTDictionary;
class ZTMutableData;
class ZTReadableSource;
class VDomain;

class VAccountWebSite {
public:
    // The full path of the account's Web Site folder; empty with the error.
    static std::string personalWebSitePath(VDomain* domain, const char* account, ZTError& error);
    // The file's bytes ("" reads "default.html") and its modification time; null with the
    // error (none when the account has no such file).
    static ZTMutableData* getAccountWebFile(VDomain* domain, const char* account, const char* file,
                                            unsigned int& modified, ZTError& error);
    // The total size of the files and their number; 0 when the account cannot be opened.
    static unsigned int infoAccountWebFiles(VDomain* domain, const char* account, unsigned int& count);
    // File name -> ZTFileAttributes (+1), top-level files only; null with the error.
    static ZTDictionary* listAccountWebFiles(VDomain* domain, const char* account, ZTError& error);
    [[nodiscard]] static ZTError putAccountWebFile(VDomain* domain, const char* account,
                                                   const char* file, const ZTReadableSource& data);
    [[nodiscard]] static ZTError deleteAccountWebFile(VDomain* domain, const char* account,
                                                      const char* file);
    [[nodiscard]] static ZTError renameAccountWebFile(VDomain* domain, const char* account,
                                                      const char* oldFile, const char* newFile);
};
