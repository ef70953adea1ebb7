// The account store local delivery uses in the server: names through the local domains,
// mail state and mailboxes through the opened account. Only failures the mailbox layer calls
// permanent bounce; every other failure delays the recipient. A message read back from the
// queue at start-up may have been stored before the stop: the mailbox looks for it first.

// system
#include <strings.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

// foundation
#include "foundation/ZBOpened.h"
#include "foundation/ZTArray.h"
#include "foundation/ZTData.h"
#include "foundation/ZTDictionary.h"

// domains
#include "domains/VDomain.h"
#include "domains/VDomainAccount.h"
#include "domains/VDomainDirectory.h"

// accounts
#include "accounts/VAccount.h"
#include "accounts/VAccountLocal.h"
#include "accounts/VMailbox.h"
#include "accounts/VMailboxLocal.h"

// this folder
#include "queue/VLocal.h"
#include "queue/VLocalStore.h"
#include "queue/VMessage.h"
#include "queue/VRule.h"

namespace {

// Carries out deliveries on real accounts: it opens the domain, then the account, then a mailbox,
// and turns the error of whichever step failed into stored, transient or permanent. Single
// messages, rule-driven deliveries and mail to a whole domain come together in storeInto(); a
// batch for an account without rules is stored in one pass over its INBOX. The opened objects are
// held by guards for the length of a call, and the store keeps no fields of its own.
constinit const ZTConstantString NotAnAccountError{"the address does not name a mailbox account"};

// A mailbox an outside sender named directly takes the message only when its access list lets
// anyone post; otherwise the message goes to INBOX.
bool anyoneMayPost(VMailbox* box)
{
    // A mailbox of another kind has no access list to ask here, so it counts as closed to
    // outsiders.
    auto* local = dynamic_cast<VMailboxLocal*>(box);
    if (local == nullptr) return false;
    VMailboxAccessList list = local->getAccessList();
    auto anyone = list.find("anyone");
    // The entry must be there and its rights must contain 'p': "lrp" lets the message in, "lrs"
    // sends it to INBOX.
    return anyone != list.end() && anyone->second.find('p') != std::string::npos;
}

class AccountStore : public VLocalStore {
public:
    ZTError accountOrAliasExists(VDomain* domain, const char* name, char (*realName)[255]) override
    {
        // A null domain means the main one; if there is no main domain either, the name is
        // reported as not found.
        if (domain == nullptr) domain = VDomain::mainDomain();
        if (domain == nullptr) return &VAccount::AccountNotFoundError;
        switch (domain->lookUpAccountOrAlias(name, realName)) {
        case VDomain::AccountLookup::found: return nullptr;
        case VDomain::AccountLookup::missing: return &VAccount::AccountNotFoundError;
        // Leaves the switch for the "cannot be looked up now" answer below. Keeping it apart from
        // missing matters: an account that merely could not be checked must not be reported as one
        // that does not exist.
        case VDomain::AccountLookup::unknown: break;
        case VDomain::AccountLookup::unreadable: return &DirectoryUnreadableError;
        }
        return &AccountLookupUnavailableError;
    }

    ZTError checkMailEnabled(const char* domainName, const char* account, unsigned int* backend) override
    {
        ZTError error = nullptr;
        ZBOpened<VDomain> domain(VDomain::openDomain(domainName, error));
        // Tested before the error of the failed opening is passed on: a domain that is still to be
        // loaded is a passing state, and the caller is told that the lookup is not possible now.
        if (!domain && VDomainDirectory::awaitsLoading(domainName)) return &AccountLookupUnavailableError;
        if (!domain) return error;
        unsigned int member = 0;
        ZBOpened<VDomainAccount> opened(domain->openAccount(account, error, &member));
        // The account belongs to another cluster member. Its number goes to the caller, if it
        // asked for one, together with the AccountShouldProxy error.
        if (error == &VDomain::AccountShouldProxy && member != 0 && backend != nullptr) *backend = member;
        // A failed opening does not tell whether the account is missing or its lookup failed, so
        // the name is looked up once more. Unknown or unreadable becomes the temporary error;
        // otherwise the error of the opening stands.
        if (!opened && error != nullptr && error != &VDomain::AccountShouldProxy) {
            VDomain::AccountLookup lookup = domain->lookUpAccountOrAlias(account, nullptr);
            if (lookup == VDomain::AccountLookup::unknown || lookup == VDomain::AccountLookup::unreadable)
                return &AccountLookupUnavailableError;
        }
        // For an opened mail account the answer is whether its Mail service is enabled, and this
        // replaces the earlier error. An opened object of another type keeps the error as it was.
        if (auto* full = dynamic_cast<VAccount*>(opened.get())) error = full->checkServiceEnabled(VAccessMode::Mail);
        return error;
    }

    int percentFull(const char* domainName, const char* account) override
    {
        ZTError error = nullptr;
        ZBOpened<VDomain> domain(VDomain::openDomain(domainName, error));
        // 0 also stands for a domain or account that cannot be opened, so the caller cannot take
        // it as proof of an empty account.
        if (!domain) return 0;
        ZBOpened<VDomainAccount> opened(domain->openAccount(account, error, nullptr));
        auto* full = dynamic_cast<VAccount*>(opened.get());
        return full != nullptr ? full->getPercentFull() : 0;
    }

    Outcome store(const char* domainName, const char* accountName, const char* mailbox,
                  bool directMailbox, VMessage* message, const char* header, ZTError& error,
                  std::string* storedIn) override
    {
        ZBOpened<VAccount> account;
        // The account pointer decides, not the outcome: openFor() leaves it null on each failure,
        // and the outcome then says whether to bounce or to wait.
        if (Outcome outcome = openFor(domainName, accountName, account, error); !account) return outcome;
        return storeInto(account.get(), mailbox, directMailbox, message, header, nullptr, error, storedIn);
    }

    Outcome deliver(const char* domainName, const char* accountName, VMessage* message, VAddress* first,
                    VAddress* last, const char* header, ZTError& error, std::string& failText) override
    {
        ZBOpened<VAccount> account;
        if (Outcome outcome = openFor(domainName, accountName, account, error); !account) return outcome;
        ZBRef<ZTArray> rules;
        // Without a local account the rules stay null, and the message goes straight to the INBOX.
        if (VAccountLocal* local = account->localAccount()) rules = ZBRef<ZTArray>::adopt(local->getRules());
        Outcome outcome = Stored;
        // Passed to the rules by address, so they can change the flags the message is then stored
        // with.
        messageFlags flags = FlagRecent;
        // Lines the rules add; the delivery's own header lines stay out of the copies rules make.
        ZBMutableData added;
        VRule::Result result = nullptr;
        if (rules && rules->count() > 0) {
            // The rules' copies go out before the INBOX store: a message read back from the
            // queue that the INBOX holds had them sent already.
            if (message->recovered && storedBefore(account.get(), message, header)) return Stored;
            VAccountRulesProcessor processor(first, last, message, account.get(), &flags, &added);
            result = processor.applyRules(rules.get());
        }
        // Results are told apart by address. Null means the rules let the message through to the
        // INBOX.
        if (result == nullptr) {
            // The delivery's header lines come first, then the lines the rules added, in one block
            // for the stored copy.
            std::string all = std::string(header != nullptr ? header : "") + std::string(added.bytes(), added.length());
            outcome = storeInto(account.get(), "INBOX", false, message, all.c_str(), &flags, error, nullptr);
        } else if (result == &VRule::DiscardMessageResultCode) {
            // A discarded message counts as stored: nothing is kept, and the sender gets no
            // failure report.
            outcome = Stored;
        } else if (result == &VRule::ExternalProcessorDelayError) {
            error = &VRule::ExternalProcessorDelayError;
            outcome = Transient;
        } else {
            // Another result is a refusal by the rules. Its text is handed back in failText and
            // the recipient fails for good; error is not set here.
            failText = result->cString();
            outcome = Permanent;
        }
        return outcome;
    }

    ZTError distribute(const char* domainName, VMessage* message, const char* header) override
    {
        // A named domain gives back its own result. A null name means every listed domain, where
        // one failure does not stop the rest.
        if (domainName != nullptr) {
            ZTError error = nullptr;
            ZBOpened<VDomain> domain(VDomain::openDomain(domainName, error));
            if (!domain) return error;
            return distributeInDomain(domain.get(), message, header);
        }
        ZBRef<ZTArray> names = ZBRef<ZTArray>::adopt(VDomain::listDomains(nullptr, INT_MAX, nullptr));
        ZTError first = nullptr;
        for (int i = 0; names && i < names->count(); i++) {
            ZTError error = nullptr;
            ZBOpened<VDomain> domain(VDomain::openDomain(names->cStringAtIndex(i), error));
            // A domain that cannot be opened is passed over and does not show in the result.
            if (!domain) continue;
            error = distributeInDomain(domain.get(), message, header);
            // Across domains the first error is returned, while distributeInDomain() returns the
            // last one among its accounts.
            if (first == nullptr) first = error;
        }
        return first;
    }

private:
    // Whether the domain's "MailToAllAction" lets this message's sender write to all.
    bool senderMayWriteToAll(VDomain* domain, VMessage* message)
    {
        // The settings form a ladder, and each test that passes leaves the stricter ones:
        // "anybody" needs nothing more, "Clients" a trusted source, "Authenticated Users" also an
        // authenticated sender, "Authenticated Domain Users" also an account of this very domain.
        // Each refusal is logged with its reason.
        unsigned int number = message->getID().numericValue();
        const char* action = domain->settings().getEnumSetting(VDomain::actionsForAll, &VDomain::keyActionForAll);
        // Without a setting the first entry of the list applies.
        if (action == nullptr) action = VDomain::actionsForAll[0];
        if (strcasecmp(action, "nobody") == 0) {
            message->log(1, "%f distribution to 'all' is disabled", number);
            return false;
        }
        // Stands before the return path test, so with this setting even reports with an empty
        // return path are distributed.
        if (strcasecmp(action, "anybody") == 0) return true;
        // Reports and automatic answers carry the server's own trust, but go where the mail
        // they answer said, which a stranger writes: they would take it to everybody.
        if (std::strncmp(message->getReturnPath(), "<>", 2) == 0) {
            message->log(1, "%f distribution to 'all' rejected: empty return path", number);
            return false;
        }
        if (!message->fromTrustedSource) {
            message->log(1, "%f distribution to 'all' rejected: non-client source", number);
            return false;
        }
        if (strcasecmp(action, "Clients") == 0) return true;
        if (!message->fromAuthenticatedSender) {
            message->log(1, "%f distribution to 'all' rejected: non-authenticated source", number);
            return false;
        }
        if (strcasecmp(action, "Authenticated Users") == 0) return true;
        // The domain's own users: the account the return path names must be of this domain.
        // Administrators' rights are not kept yet, so that setting refuses everybody.
        std::string path = BareReturnPath(message);
        ZTError error = nullptr;
        ZBOpened<VDomainAccount> sender(VDomain::openNamedAccount(path.c_str(), error, nullptr, nullptr, nullptr, nullptr));
        if (!sender) {
            message->log(1, "%f distribution to 'all' rejected: cannot open account %s. %X", number, path.c_str(), error);
            return false;
        }
        // Compares the domain objects themselves, not their names. A setting that matched none of
        // the names tested so far ends here as refused.
        bool allowed = sender->getDomain() == domain && strcasecmp(action, "Authenticated Domain Users") == 0;
        if (!allowed) message->log(1, "%f distribution to 'all' from %s: rejected", number, path.c_str());
        return allowed;
    }

    ZTError distributeInDomain(VDomain* domain, VMessage* message, const char* header)
    {
        // Asked once for the domain, before an account is opened, so a refused message reaches
        // nobody.
        if (!senderMayWriteToAll(domain, message)) return &DistributionProhibitedError;
        ZBRef<ZTDictionary> accounts = ZBRef<ZTDictionary>::adopt(domain->listAccounts(nullptr, INT_MAX, nullptr));
        // One account's failure does not end the loop. The others still get the message, and the
        // caller sees the last error.
        ZTError last = nullptr;
        unsigned int number = message->getID().numericValue();
        for (unsigned int i = 0; accounts && i < accounts->count(); i++) {
            const char* name = accounts->keyAtIndex(i);
            ZTError error = nullptr;
            ZBOpened<VDomainAccount> opened(domain->openAccount(name, error, nullptr));
            auto* account = dynamic_cast<VAccount*>(opened.get());
            bool accepts = false;
            // The assignment inside the condition is intended: accepts stays false for an object
            // that is not a mail account and for an account that does not take mail to all. Such a
            // name, when it opened without error, is logged below as skipped and not as a failure.
            if (account != nullptr && (accepts = account->getBooleanSetting(&VAccount::keyAcceptMailToAll))) {
                if (storeInto(account, "INBOX", false, message, header, nullptr, error, nullptr) == Stored) error = nullptr;
                else if (error == nullptr) error = &NotAnAccountError;
            }
            // Three ways out for each name: an error from opening or storing is logged and kept, a
            // stored copy is logged as delivered, and the rest are logged as skipped at a higher
            // log level.
            if (error != nullptr) {
                message->log(1, "%f failed to deliver to %s@%s. %X", number, name, domain->getName(), error);
                last = error;
            } else if (accepts) {
                message->log(2, "%f delivered to %s@%s", number, name, domain->getName());
            } else {
                message->log(4, "%f skipping %s@%s", number, name, domain->getName());
            }
        }
        return last;
    }

    // The account opened for storing, or null and the outcome of the failure.
    Outcome openFor(const char* domainName, const char* accountName, ZBOpened<VAccount>& account, ZTError& error)
    {
        // Both outputs are cleared first, so an error or account left from an earlier call cannot
        // be taken for this one's result.
        error = nullptr;
        account = nullptr;
        ZBOpened<VDomain> domain(VDomain::openDomain(domainName, error));
        // A domain that does not open delays the mail whatever the error, because that may pass.
        if (!domain) return Transient;
        ZBOpened<VDomainAccount> opened(domain->openAccount(accountName, error, nullptr));
        domain = nullptr;
        // Only a plain "account not found" bounces; other errors of the opening are worth another
        // try.
        if (!opened) return error == &VAccount::AccountNotFoundError ? Permanent : Transient;
        auto* full = dynamic_cast<VAccount*>(opened.get());
        // The name exists but stands for something without mailboxes. Trying again would not
        // change that, so it is permanent.
        if (full == nullptr) {
            error = &NotAnAccountError;
            return Permanent;
        }
        (void)opened.release();
        // Both guards would otherwise hold the same object. The first has given it up by now, so
        // the account is closed once, by the caller's guard.
        account.reset(full);
        return Stored;
    }

    Outcome storeInto(VAccount* account, const char* mailbox, bool directMailbox, VMessage* message,
                      const char* header, const messageFlags* flags, ZTError& error, std::string* storedIn)
    {
        ZBOpened<VMailbox> box;
        // The named mailbox is tried first. INBOX takes over in three cases: no name was given,
        // the mailbox did not open, or an outside sender named it directly and its access list
        // does not let anyone post.
        if (mailbox != nullptr && mailbox[0] != 0) {
            box.reset(account->openMailboxByFullName(mailbox, error, 'i'));
            if (box && directMailbox && !anyoneMayPost(box.get())) box = nullptr;
        }
        if (box) {
            // Tells the caller which mailbox was used in the end. It is written before the store,
            // so it counts only when the outcome is Stored.
            if (storedIn != nullptr) *storedIn = mailbox;
        } else {
            box.reset(account->openMailboxByFullName("INBOX", error, 'i'));
            if (storedIn != nullptr) *storedIn = "INBOX";
        }
        // Even the INBOX could not be opened. This is treated as passing, whatever the error says.
        if (!box) return Transient;
        ZBData headers(header != nullptr ? header : "", header != nullptr ? std::strlen(header) : 0);
        ReadableQueueMessage text(message);
        std::string path = BareReturnPath(message);
        // The delivery record holds pointers to the text and the path, so both must live until
        // storeMessage() returns. The recovered mark is passed on for messages read back from the
        // queue at start-up.
        VMailboxDelivery delivery{&text, path.c_str(), message->getID().numericValue(), message->getTime(),
                                  message->recovered};
        VMailboxMessageID uid{};
        // Empty header lines are passed as null and not as an empty block.
        error = box->storeMessage(delivery, &uid, headers.length() != 0 ? &headers : nullptr, flags);
        if (error == nullptr) return Stored;
        // The mailbox layer decides which errors are final: those bounce, and the rest leave the
        // recipient waiting for another try.
        return VMailbox::storeErrorIsPermanent(error) ? Permanent : Transient;
    }

    // Looks in the INBOX for a copy made before a restart, using the same delivery details as a
    // store. It is called before the rules run, so the header lines they might add are not part of
    // the search. If the INBOX does not open the answer is false, and the delivery goes on as for
    // a new message.
    bool storedBefore(VAccount* account, VMessage* message, const char* header)
    {
        ZTError error = nullptr;
        ZBOpened<VMailbox> box(account->openMailboxByFullName("INBOX", error, 'i'));
        if (!box) return false;
        ZBData headers(header != nullptr ? header : "", header != nullptr ? std::strlen(header) : 0);
        ReadableQueueMessage text(message);
        std::string path = BareReturnPath(message);
        // The last value is fixed as true, since deliver() asks this only for recovered messages.
        VMailboxDelivery delivery{&text, path.c_str(), message->getID().numericValue(), message->getTime(), true};
        VMailboxMessageID uid = box->findStoredDelivery(delivery, headers.length() != 0 ? &headers : nullptr);
        if (uid.isEmpty()) return false;
        message->log(2, "%f was stored before as %d: rules not applied again", message->getID().numericValue(),
                     uid.numericValue());
        return true;
    }

    void storeBatch(const char* domainName, const char* accountName, BatchItem* items, size_t count) override
    {
        ZBOpened<VAccount> account;
        ZTError error = nullptr;
        Outcome failed = openFor(domainName, accountName, account, error);
        ZBOpened<VMailbox> box;
        if (account) {
            // Rules decide message by message; without any, one mailbox pass takes them all.
            ZBRef<ZTArray> rules;
            if (VAccountLocal* local = account->localAccount()) rules = ZBRef<ZTArray>::adopt(local->getRules());
            if (rules && rules->count() > 0) {
                // This opening is given back before the base class takes over, which receives the
                // names and not the opened account.
                account = nullptr;
                VLocalStore::storeBatch(domainName, accountName, items, count);
                return;
            }
            box.reset(account->openMailboxByFullName("INBOX", error, 'i'));
            // Needed because openFor() returned Stored when the account opened. If the INBOX then
            // fails to open, the items would otherwise be reported as stored and the mail lost.
            failed = Transient;
        }
        if (!box) {
            // Nothing was stored, so each item gets the same outcome and error, either from the
            // account or from its INBOX.
            for (size_t i = 0; i < count; i++) items[i].outcome = failed, items[i].error = error;
        } else {
            storeBatchInto(box.get(), items, count);
        }
    }

private:
    static void storeBatchInto(VMailbox* box, BatchItem* items, size_t count)
    {
        // Held through pointers, so the texts stay where they are when this vector grows; their
        // addresses go into the records below.
        std::vector<std::unique_ptr<ReadableQueueMessage>> texts;
        std::vector<ZBData> headers;
        std::vector<std::string> paths;
        // Room for all items is taken beforehand because the records keep pointers into these two
        // vectors. If one grew in the loop, its elements would move and the earlier pointers would
        // dangle; this goes for short paths too, whose characters may lie inside the string
        // object.
        headers.reserve(count);
        paths.reserve(count);
        // Made at full size, so that index i means the same message in all the arrays.
        std::vector<VMailboxBatchItem> stored(count);
        for (size_t i = 0; i < count; i++) {
            VMessage* message = items[i].message;
            texts.push_back(std::make_unique<ReadableQueueMessage>(message));
            headers.emplace_back(items[i].header.data(), unsigned(items[i].header.size()));
            paths.push_back(BareReturnPath(message));
            stored[i].delivery = {texts[i].get(), paths[i].c_str(), message->getID().numericValue(),
                                  message->getTime(), message->recovered};
            // Without header lines the record's pointer is left as it was created.
            if (!items[i].header.empty()) stored[i].headers = &headers[i];
        }
        // The vectors above must outlive this call, which reads the messages through the pointers
        // in the records.
        box->storeMessages(stored.data(), count);
        // Results are taken over one by one: in a batch of three, one message can bounce and
        // another wait while the third is stored.
        for (size_t i = 0; i < count; i++) {
            items[i].error = stored[i].error;
            items[i].outcome = stored[i].error == nullptr ? Stored
                               : VMailbox::storeErrorIsPermanent(stored[i].error) ? Permanent
                                                                                 : Transient;
        }
    }
};

// A static object, because install() is given its address and the deliverers use it for as long as
// the server runs.
AccountStore accountStore;

}  // namespace

void InstallAccountStore()
{
    // A store that is already installed stays, so a second call changes nothing and another store
    // can be put in place beforehand.
    if (VLocalStore::installed() == nullptr) VLocalStore::install(&accountStore);
}
