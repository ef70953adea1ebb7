// The password an LDAP client writes into an account's record. In a directory-stored domain
// the record's userPassword is the account's "Password", so it is stored in the form the
// account's PasswordEncryption names, as by every other way of setting a password. No state,
// no locks of its own (the domain and its account settings are read through their owners).
#pragma once

class ZTDictionary;

// Replaces a clear userPassword among the attributes written to the record at dn by its stored
// form when dn names an account of a local domain; any other record keeps what was given.
void EncodeAccountRecordPassword(const char* dn, ZTDictionary* attributes);
