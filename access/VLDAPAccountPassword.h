// The password an LDAP client writes into an account's record. In a directory-stored domain
// the record's userPassword is the account's "Password", so a clear value is stored in the form
// the account's PasswordEncryption names, as by every other way of setting a password; a value
// the client hashed ("{scheme}...") or an account form passes as sent. No state, no locks of its
// own (the domain and its account settings are read through their owners).
#pragma once

class ZBDictionary;

// Replaces each clear userPassword among the attributes written to the account record at dn by
// its stored form. False when a value is no text.
bool EncodeAccountRecordPassword(const char* dn, ZBDictionary& attributes);
