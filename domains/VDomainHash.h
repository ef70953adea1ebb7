// VDomainHash: the in-memory index of every account and alias name of one local domain, with
// each account's subfolder and kind, loaded from and stored to the domain's "Index.data".
// Retained by its VDomainLocal; guarded by that domain's "Hash lock" (shared for readers,
// exclusive for writers, who also hold the domain content lock). No lock of its own.
// Errors: the hash texts below; VDomain::BadAccountNameError for a bad alias; file errors.
#pragma once

// system
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

// foundation
#include "foundation/ZTError.h"

class ZTArray;
class ZTDictionary;

class VDomainHash {
public:
    static const ZTConstantString StoreError;          // "Failed to store in the account hash table"
    static const ZTConstantString NameExistsError;     // "Name already exists in the hash table"
    static const ZTConstantString NameMissingError;    // "Name does not exist in the hash table"
    static const ZTConstantString AliasFormatError;    // "Alias data format error"
    static const ZTConstantString NoSubfolderError;    // "Failed to find domain subfolder in hash"
    static const ZTConstantString LimitError;          // "No more accounts can be created in this domain"
    static const ZTConstantString SplitFilesError;     // "Account service file and account data are not in the same directory"
    static const ZTConstantString IndexFormatError;    // "Index file format error"

    static constexpr uint8_t kindFolder = 0;
    static constexpr uint8_t kindPlaceholder = 240;
    static constexpr uint8_t kindAlias = 255;
    static constexpr unsigned int maxNameLength = 254;

    // The mailbox layer's class extensions in registry order (null-terminated; null: "mbox"
    // alone). Installed at start-up before the local domains load; the list stays valid.
    static void setMailboxExtensions(const char* const* extensions);
    // A subfolder read from a file: empty, or one or two components of one or two bytes each
    // followed by ".sub", as the foldering rules make them.
    static bool isSubfolderForm(const char* subfolder);

    unsigned int accountCount() const { return accounts; }
    // The subfolder's index, appended when new.
    unsigned int subfolderIndex(const std::string& subfolder);
    bool hasSubfolder(const std::string& subfolder) const;

    // Adds an account (or a placeholder that merges with account data in the same folder).
    // limit < 0: none.
    [[nodiscard]] ZTError addAccountToHash(const char* name, int kind, const std::string& subfolder,
                                           int limit);
    [[nodiscard]] ZTError renameAccountInHash(const char* oldName, const char* newName,
                                              const std::string& newSubfolder, bool* aliasesMoved);
    [[nodiscard]] ZTError removeAccountFromHash(const char* name, bool* aliasesRemoved);
    // Null aliases only removes the old ones; failing elements leave the caller's array.
    [[nodiscard]] ZTError setAccountAliasesInHash(ZTArray* aliases, const char* name, bool* aliasesRemoved);
    void convertPlaceholders();

    // The account's relative path (subfolder "/" name, or the name alone) and its extension.
    bool findAccountFile(const char* name, std::string& path, const char** extension) const;
    // For an alias, realName receives the account's name (false without a buffer).
    bool accountOrAliasExistsByHash(const char* name, char (*realName)[255]) const;
    // Some account's stored name (valid until the next change), or null.
    const char* anyAccountName() const;
    // name -> extension, at most limit entries (caller releases).
    ZTDictionary* listAccountsByHash(const char* filter, int limit) const;
    ZTArray* getAccountAliasesFromHash(const char* name) const;
    ZTDictionary* readAllAliasesFromHash() const;

    // The index file's text: one "name TAB extension TAB quoted subfolder" line per account.
    std::string indexText() const;
    // Replaces the contents with the lines of an index file; on any bad line the contents are
    // cleared and false returned with the line number.
    bool loadIndexText(const char* text, std::size_t length, int& badLine);
    void clear();

private:
    struct Entry {
        uint8_t kind;
        uint32_t folder;      // subfolder index of an account
        std::string account;  // the account an alias names
    };
    static std::string lower(const char* name);

    std::unordered_map<std::string, Entry> entries;
    // account -> its aliases
    std::unordered_map<std::string, std::vector<std::string>> aliases;
    std::vector<std::string> subfolders{std::string()};
    unsigned int accounts = 0;
};

// Account kinds by file extension (after the mailbox extensions VDomainHash installs):
// 0 for "macnt", 1 + the class index for a known mailbox file extension, -1 otherwise.
int KindForExtension(const char* extension);
// Null for placeholders, aliases and unknown kinds.
const char* ExtensionForKind(int kind);
