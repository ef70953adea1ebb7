// The administration commands' checks of what they are about to store: the domain-name form of
// a new domain's name, and a domain's or an account's settings keys and choice values, and the
// values of an account template; a value the record already holds passes as it is. Stateless;
// a refused setting fills the commander's error detail with its key (and value).
// Errors: VDomain::BadDomainNameError, VAdminCommander::IllegalSettingsValueError,
// VAccount::IllegalPasswordError.
#pragma once

// foundation
#include "foundation/ZTError.h"

class ZTDictionary;
class VAdminCommander;

namespace VCLISettingsCheck {

// Labels of letters, digits, "-" and "_" (at most 63 bytes, no "-" at either end), joined by
// single dots, 254 bytes at most.
bool isDomainNameForm(const char* name);
[[nodiscard]] ZTError checkDomainName(VAdminCommander& commander, const char* name);

// Every key must be a domain setting, a key with fixed choices takes one of them (any case)
// or "default", and the count limits take an integer or "default". Null settings pass.
// stored: the record the settings change or replace (null: none); a key given the value it
// holds there passes unchecked, so that a record read back stores again whole.
[[nodiscard]] ZTError checkDomainSettings(VAdminCommander& commander, const ZTDictionary* settings,
                                          const ZTDictionary* stored);
// The same for a new domain's settings, whose "AccountDefaults" dictionary, when given, must
// pass checkAccountSettings.
[[nodiscard]] ZTError checkNewDomainSettings(VAdminCommander& commander, const ZTDictionary* settings);
// The same for settings that change a stored domain's or the domain defaults: the account
// defaults kept in the same file under "AccountDefaults" are refused there, as the store puts
// the defaults in force back under that key (they have commands of their own).
[[nodiscard]] ZTError checkStoredDomainSettings(VAdminCommander& commander, const ZTDictionary* settings,
                                                const ZTDictionary* stored);

// Whose keys account settings may hold: an account's and the defaults' are account settings
// (the central directory's custom attributes among them); a domain's account template may
// carry keys of its own, what a new account is made with.
enum class AccountKeys { known, any };
// The same for an account's settings, the accounts' defaults and a template, without the
// integer check; the keys read as a text take a text. A clear password holding a control
// character is refused with VAccount::IllegalPasswordError.
[[nodiscard]] ZTError checkAccountSettings(VAdminCommander& commander, const ZTDictionary* settings,
                                           const ZTDictionary* stored = nullptr,
                                           AccountKeys keys = AccountKeys::known);

}  // namespace VCLISettingsCheck
