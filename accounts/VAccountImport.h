// The import of a tab-separated account file into a domain: a heading line naming the columns,
// then one account per line until an empty line or the end. The file is read and checked whole
// (columns against the caller's rights, names, kinds, aliases, field sizes) before the first
// account is made; a failure later removes every account the import made. Holds no lock across
// lines (the domain's own operations lock). Errors: the texts below, the domain's.
#pragma once

// system
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// foundation
#include "foundation/ZTError.h"

// this folder
#include "accounts/VAccessMode.h"

class ZTArray;
class VDomain;

namespace VAccountImport {

extern const ZTConstantString NotTextError;            // "Import file is not a text file"
extern const ZTConstantString NoLinesError;            // "Accounts file has no lines"
extern const ZTConstantString UnknownColumnError;      // "Unknown Column Name"
extern const ZTConstantString DuplicateColumnError;    // "Duplicate Column Name"
extern const ZTConstantString NoNameColumnError;       // "The 'Name' Column is absent"
extern const ZTConstantString FormatError;             // "Format error in accounts file"
extern const ZTConstantString AliasUnparsedError;      // "Address in the Aliases field cannot be parsed"
extern const ZTConstantString AliasDomainError;        // "Address in the Aliases field should not have a domain part"
extern const ZTConstantString ColumnNotAllowedError;   // "Column not allowed for this administrator"
extern const ZTConstantString FieldTooLongError;       // "Field too long in accounts file"
extern const ZTConstantString TooManyLinesError;       // "Accounts file has too many lines"
extern const ZTConstantString DuplicateNameError;      // "Name used twice in accounts file"

constexpr int maxLines = 100000;

struct Line {
    std::string name;
    std::string kind;  // the account extension
    bool hasPassword = false;
    std::string password;  // as given; a Unix crypt form starts with byte 2
    std::vector<std::pair<std::string, std::string>> settings;  // column key -> value
    std::optional<VAccessMode> accessModes;  // the "AccessModes" column's services
    std::vector<std::string> aliases;
};

// Where a failure lies: line -1 (no lines), 0 (the heading) or the data line (from 1); column
// from 1, 0 when not one column's.
struct Position {
    int line = -1;
    int column = 0;
};

// Reads the file. rights: a domain administrator's (null: every column allowed).
[[nodiscard]] ZTError Parse(const char* text, std::size_t length, const char* defaultKind,
                            const ZTArray* rights, std::vector<Line>& lines, Position& at);

// Reads and imports: every account of the file or none.
[[nodiscard]] ZTError Import(VDomain* domain, const char* text, std::size_t length,
                             const char* defaultKind, const ZTArray* rights, bool externalInbox,
                             Position& at);

}  // namespace VAccountImport
