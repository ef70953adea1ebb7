// VAccountMailboxes: the mailboxes of one file-stored account mapped to files and folders: a
// name a/b/c is a.folder/b.folder/c.<class extension> inside the account folder, the INBOX
// may lie outside it (the domain's "ExternalLocation"). Creates, renames, removes, lists and
// sizes mailbox files. Made per operation by the account; the class-wide "VLocalAccount file
// ops" lock serialises creation, renaming and removal across all accounts.
// Errors: the texts below and VAccount's BadMailboxNameError, MailboxAlreadyExistsError,
// MailboxDoesNotExistButCanBeCreatedError and OnlyFolderExistButMailboxCanBeCreatedError; the
// operating system's for a folder that cannot be read now.
#pragma once

// system
#include <functional>
#include <string>

// foundation
#include "foundation/ZTError.h"

// this folder
#include "accounts/VAccount.h"
#include "accounts/VAccountMailboxList.h"

class ZTArray;
class ZTDictionary;
class VMailboxLocal;
class VMailboxOwner;

class VAccountMailboxes {
public:
    static constexpr const ZTConstantString& BadMailboxNameError = VAccount::BadMailboxNameError;
    static const ZTConstantString MailboxNotFoundError;      // "mailbox not found"
    static const ZTConstantString NoMailboxOperationsError;  // "this account does not support mailbox operations"
    static const ZTConstantString ExternalRenameError;       // "External mailbox cannot be renamed"
    static const ZTConstantString InboxRemoveError;          // "INBOX cannot be removed"
    static const ZTConstantString InUseError;                // "mailbox is in use"
    static const ZTConstantString SubInUseError;             // "some sub-mailboxes are in use"
    static const ZTConstantString SubExistError;             // "some sub-mailboxes exist"
    static const ZTConstantString ExternalRemoveError;       // "External mailbox cannot be removed"
    static const ZTConstantString ExternalPlaceError;        // "external mailbox location is not allowed"

    static const ZTConstantString IllegalUserError;          // "illegal user reference"
    static const ZTConstantString SystemAccessDeniedError;   // "you do not have the required access right"

    static constexpr const char* folderExtension = "folder";

    // --- Full names. "Inbox" or "inbox/x" begin with "INBOX" afterwards.
    static void cannonizeInboxName(char* name);
    // "~user/name" gives the user (completed with "@domain" unless domain is null or the user
    // has "@" or "%") and the name in that account; "~/name", "/name" and plain names give an
    // empty user and the name in this account.
    [[nodiscard]] static ZTError splitFullName(const char* fullName, const char* domain,
                                               std::string& user, std::string& name);
    // Server rights are only for main-domain accounts; "Master" holds every right.
    static bool hasServerAccessRight(bool mainDomainAccount, const ZTArray* rights, const char* right);
    // Null when the account may administer the domain (with the right, when one is given).
    [[nodiscard]] static ZTError getDomainSettingsAccessRight(bool mainDomainAccount, const char* ownDomain,
                                                              const ZTArray* rights, const char* domain,
                                                              const char* right);

    // account: the account folder (P.macnt) or, for a single-mailbox account, its file.
    // external: the external INBOX path (empty: the INBOX is inside); externalPrefix: the only
    // folder an external INBOX may lie in; owner: the OS user that gets a new external INBOX.
    struct Account {
        std::string path;
        bool singleMailbox = false;
        std::string external;
        std::string externalPrefix;
        std::string owner;
        // "ExternalLockType" of the domain, for the external INBOX.
        std::string externalLockType = "FileLevel";
        // The class extension of a mailbox made without one, the INBOX of a rename included.
        std::string defaultExtension = "mbox";
        // Whether a mailbox (or, with prefix, any mailbox below the name) is open.
        std::function<bool(const std::string& name, bool prefix)> isOpen;
        // The account's folder entries kept in memory (null: folders are read each time).
        VAccountMailboxList* list = nullptr;
    };

    // The external INBOX of an account from the domain's "ExternalLocation": every "*" becomes
    // the account name; the folder before the first "*" (or the file's folder) is the only
    // place it may lie. False when the setting is empty, relative, or does not fit 256 bytes.
    static bool composeExternalMailboxFilePath(const char* location, const char* accountName,
                                               std::string& path, std::string& prefix);

    explicit VAccountMailboxes(Account account) : account(std::move(account)) {}

    // Components without "/", leading ".", control bytes, "." or ".."; at most 254 bytes.
    [[nodiscard]] static ZTError checkMailboxName(const char* name);
    // The class extension of a mailbox file name (null: not a mailbox).
    static const char* mailboxExtension(const char* entry);

    // The mailbox's path, or empty; extension and folderOnly (when given) are filled, and
    // unreadable with the error of a folder that is there but could not be read now.
    std::string findMailboxFile(const char* name, const char** extension, bool* isExternal,
                                bool* folderOnly, ZTError* unreadable = nullptr) const;
    bool mailboxExists(const char* name, bool* folderOnly = nullptr) const;
    // What findMailboxFile(name) finds, told by status calls without the folder's entries:
    // true where exactly one class's file of the name stands and it is no link (path and its
    // status st filled); false where only the lookup can tell.
    bool findByStatus(const char* name, std::string& path, struct stat& st) const;
    // The path of a mailbox to open, or empty with the error; extension and isExternal (when
    // given) as findMailboxFile fills them.
    std::string pathToOpen(const char* name, ZTError& error, const char** extension = nullptr,
                           bool* isExternal = nullptr) const;

    // The mailbox opened by its class (+1), or null with the error of the lookup or the class.
    VMailboxLocal* openMailbox(VMailboxOwner* owner, const char* name, ZTError& error) const;
    // A name without a class's extension gets the account's default class.
    [[nodiscard]] ZTError createMailbox(const char* name);
    [[nodiscard]] ZTError renameMailbox(const char* oldName, const char* newName, bool withSubmailboxes);
    // Moves on what a rename with sub-mailboxes a stop cut short left under the old name (its
    // folder, its mailbox file), each only while the new name has none. MailboxAlreadyExists
    // when nothing had moved and the new name's folder stood in the way.
    [[nodiscard]] ZTError finishRename(const char* oldName, const char* newName);
    [[nodiscard]] ZTError removeMailbox(const char* name, bool withSubmailboxes, uint64_t& removedSize);
    // shown name -> empty dictionary (a mailbox) or array (a folder, holding the mailbox's
    // dictionary when one has the same name). Caller releases.
    ZTDictionary* listMailboxes(const char* pattern) const;
    // each (optional): every mailbox's size by its path.
    unsigned long long calculateSize(VAccount::CountedSizes* each = nullptr) const;

private:
    std::shared_ptr<const VAccountMailboxList::Folder> entriesOf(const std::string& folder,
                                                                 ZTError* unreadable = nullptr) const;
    // Tells the account's list that its folders changed, however the change ends.
    struct Changing {
        VAccountMailboxList* list;
        ~Changing()
        {
            if (list != nullptr) list->forget();
        }
    };
    std::string mailboxFolder(std::string& name) const;
    // The folder a mailbox name lies in and the name's last part; false where that folder is
    // missing.
    bool folderOfName(const char* name, std::string& folder, std::string& last) const;
    std::string fileName(const char* name, const char* extension) const;
    void listFolder(const std::string& folder, const char* pattern, std::string shown,
                    ZTDictionary* result, int depth) const;
    [[nodiscard]] ZTError createExternalInbox() const;
    // createMailbox's work once the name is parsed and the file-ops lock is held.
    [[nodiscard]] ZTError createHeld(std::string name, const char* extension);

    Account account;
};
