// The session pages that manage the account's mailboxes and public record: mailbox settings
// (access list, rename, removal), subscription (subscribed names, mailbox aliases, open by name)
// and public info. Changes happen only for a POST that carried the session's form token; each
// page reads and checks what was submitted before it stores anything.

// system
#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <string>
#include <strings.h>
#include <vector>

// foundation
#include "foundation/ZBAutoreleasePool.h"
#include "foundation/ZBOpened.h"
#include "foundation/ZTAlloc.h"
#include "foundation/ZTArray.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTString.h"

// kernel
#include "kernel/VSettings.h"

// accounts
#include "accounts/VAccount.h"
#include "accounts/VAccountLocal.h"
#include "accounts/VMailboxLocal.h"

// domains
#include "domains/VDomain.h"

// web
#include "web/VWebForms.h"
#include "web/VWebSettings.h"

// this folder
#include "webuser/VWebMailbox.h"
#include "webuser/VWebSession.h"

// Serves three pages of a logged-in session: the settings of one mailbox, the subscription list
// with the mailbox aliases, and the public record of the account. A slot handler passes the
// request on to its retrieve method, which applies a submitted change through the account layer
// and then fills a template from what is stored. Form rows are tied together by a hidden field
// carrying the row number, and the other fields of a row have that number in their names, so the
// code that writes a row and the code that reads it must agree on letters and numbering. Rows end
// with a blank one for adding where the user may change the data, and clearing a row is how an
// entry is removed. An operation that makes the mailbox of the current page disappear answers with
// a jump instead of the page.
constinit const ZTConstantString VWebSession::UnknownIdentifierError{
    "an access list identifier must be an account name or anyone"};
constinit const ZTConstantString VWebSession::PublicValueTooLongError{"a public info value is too long"};

namespace {

// The order is that of the checkbox columns and of the letters in a stored rights string. Each
// letter also starts the name of its checkbox, so none may be 'Z', which names the identifier
// field. The error row's colspan of 10 is these nine columns and the identifier.
constexpr const char* rightLetters = "lrswipcda";
// Limits count characters on a UTF-8 page and bytes on other pages. Submitted names are cut to
// them, while a public value longer than maxPublicValue is refused.
constexpr unsigned int maxIdentifier = 200, maxAlias = 99, maxAliasTarget = 255, maxAttribute = 50,
                       maxPublicValue = 500, maxOpenName = 99, maxNewName = 255, maxElement = 255;

// The name is the key in the public record; the label is only shown beside the row and is not
// stored.
struct StandardAttribute {
    const char* name;
    const char* label;
};
// These attributes get a row on the public info page even when the record lacks them. Keys are
// compared with case, so a stored "labeleduri" would be a row of its own without a label.
constexpr StandardAttribute standardAttributes[] = {
    {"c", "country code"},   {"l", "city"},
    {"o", "organization"},   {"telephonenumber", "office phone"},
    {"facsimiletelephonenumber", "office fax"}, {"mobile", "mobile phone"},
    {"pager", "pager"},      {"title", "job title"},
    {"labeledURI", "home page"}, {"info", "any useful info"},
};

// Null gives an empty string, and so does a text of blanks only. Just blanks and tabs are cut, at
// the ends: " a b " becomes "a b".
std::string trimmed(const char* text)
{
    std::string out = text != nullptr ? text : "";
    size_t start = out.find_first_not_of(" \t");
    if (start == std::string::npos) return {};
    size_t end = out.find_last_not_of(" \t");
    return out.substr(start, end - start + 1);
}

// The number of bytes that hold at most limit characters of the text: the fields' MAXLENGTH
// counts characters, and a UTF-8 page sends several bytes for one.
size_t bytesOfCharacters(const std::string& text, size_t limit, bool utf8)
{
    if (!utf8) return std::min(text.size(), limit);
    size_t count = 0, at = 0;
    // Only bytes that start a character are counted, and the loop stops at the start of the first
    // character too many, so a character is never split. With limit 2, the bytes 61 C3 A9 62 give
    // 3: the byte A9 continues the second character, and 62 would start a third.
    for (; at < text.size(); at++)
        if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80 && count++ == limit) break;
    return at;
}

bool isUTF8(const char* charset) { return charset != nullptr && strcasecmp(charset, "utf-8") == 0; }

// The parameter (at most limit characters), trimmed; absent: false.
bool trimmedParameter(const VWebSettings& request, const char* name, unsigned int limit, std::string& out,
                      const char* charset, int n = 0)
{
    // n selects among several fields of the same name. When the parameter is absent, out keeps its
    // former value.
    ZTTempBuffer value(request.getLongParameter(name, n));
    if (*value == nullptr) return false;
    out = trimmed(*value);
    // The cut comes after the trimming, so leading blanks do not use up the limit.
    out.resize(bytesOfCharacters(out, limit, isUTF8(charset)));
    return true;
}

// A name shown in a charset that lacks some of its characters comes back altered: a field sent
// back as it showed a stored name stands for that name.
std::string storedName(const std::string& typed, const char* shownFrom, const char* charset)
{
    // The stored name is decoded and trimmed just as the page showed it and the form reader
    // trimmed it; if the result equals the typed text, the field was left alone and the stored
    // bytes are returned. Encoding the typed text instead would store the altered name. A null
    // shownFrom means a field that showed no stored name.
    if (shownFrom != nullptr && trimmed(VWebSession::decodeMailboxName(shownFrom, charset).c_str()) == typed)
        return shownFrom;
    return VWebSession::encodeMailboxName(typed.c_str(), charset);
}

// The alias rows of the subscription page, in the order shown.
std::vector<std::pair<std::string, std::string>> aliasRows(VAccount& account)
{
    // The map sorts by alias, and a row's number in the form is its position in this order. The
    // subscription page relies on it twice: to number the rows, and to find the stored names
    // behind a submitted row.
    ZBRef<ZTDictionary> aliases = ZBRef<ZTDictionary>::adopt(account.getMailboxAliases());
    std::map<std::string, std::string> sorted;
    for (unsigned int i = 0; aliases && i < aliases->count(); i++) {
        const char* value = aliases->cStringForKey(aliases->keyAtIndex(i));
        if (aliases->keyAtIndex(i)[0] != 0) sorted[aliases->keyAtIndex(i)] = value != nullptr ? value : "";
    }
    return {sorted.begin(), sorted.end()};
}

std::string indexed(char letter, int index)
{
    // The key is formed in a local buffer, so it must be returned as a string of its own and not
    // as a pointer.
    char key[24];
    return FormIndexedLetterKey(&key, index, letter);
}

// The letter comes first: numbered('Z', 4) is "Z4".
std::string numbered(char letter, int index) { return std::string(1, letter) + std::to_string(index); }

// An identifier of an access list: "anyone", or an account (name, or name@domain) that exists;
// either with a leading "-" for the rights taken away from it. The account is kept as rights are
// looked up (the bare name in the owner's domain, name@domain from elsewhere): kept as typed, a
// full address or an alias would grant nothing.
ZTError checkIdentifier(const std::string& identifier, const VAccount& owner, std::string& stored)
{
    // Serves both as a flag and as the length of the prefix: 1 with a leading "-", else 0.
    const size_t negative = identifier.compare(0, 1, "-") == 0 ? 1 : 0;
    const std::string named = identifier.substr(negative);
    stored = identifier;
    // Compared in lower case only; the caller has already lowered the identifier.
    if (named == "anyone") return nullptr;
    std::string name = named, domainName;
    // The last "@" separates the domain. "joe@" leaves the domain empty and so means the owner's
    // domain, while "@x" or a lone "-" leaves the name empty and is refused below.
    size_t at = named.rfind('@');
    if (at != std::string::npos) {
        name = named.substr(0, at);
        domainName = named.substr(at + 1);
    }
    if (name.empty()) return &VWebSession::UnknownIdentifierError;
    ZTError error = nullptr;
    // Holds the opened domain until the return, because the plain pointer below refers to it.
    ZBOpened<VDomain> other;
    VDomain* domain = owner.getDomain();
    if (!domainName.empty()) {
        // The reason of a failed opening is not passed on: a null domain is answered with the same
        // error as an unknown account.
        other = ZBOpened<VDomain>(VDomain::openDomain(domainName.c_str(), error));
        domain = other.get();
    }
    char real[255];
    if (domain == nullptr || !domain->accountOrAliasExists(name.c_str(), &real))
        return &VWebSession::UnknownIdentifierError;
    stored = identifier.substr(0, negative) + real;
    if (strcasecmp(domain->getName(), owner.inDomainName()) != 0) stored += std::string("@") + domain->getName();
    // Lowered once more, since the real account name and the domain's name may bring capitals
    // back.
    for (char& c : stored) c = char(std::tolower((unsigned char)c));
    return nullptr;
}

}  // namespace

void VWebSession::forgetOpenMailbox(const char* name, bool withSub)
{
    // By the mailbox itself, as openMailbox keeps one entry whatever spelling opened it: "/Box"
    // or "~me/Box" left open would make the account refuse the rename or removal of "Box".
    ZTError ignored = nullptr;
    // With no open mailbox there is nothing to compare, so the look-up is skipped. If the opening
    // fails, the target is null and only the names are compared; the caller's rename or removal
    // reports its own error. The target lives only in this function and is gone before the caller
    // goes on.
    ZBOpened<VMailbox> target(openMailboxes.empty() ? nullptr : account->openMailboxByFullName(name, ignored, 'a'));
    // The final "/" keeps neighbours apart: "Box/" matches "Box/Old" but not "Boxes".
    const std::string inside = std::string(name) + "/";
    const std::string below = target ? std::string(target->getName()) + "/" : std::string();
    std::erase_if(openMailboxes, [&](const ZBRef<VWebMailbox>& open) {
        const char* openName = open->getName();
        if (std::strcmp(openName, name) == 0 || (withSub && std::strncmp(openName, inside.c_str(), inside.size()) == 0))
            return true;
        const VMailbox* box = open->getMailbox();
        if (!target || box == nullptr) return false;
        // Names below the target count only within the same account, as two accounts may each have
        // a mailbox "Box/Old".
        return box == target.get() || (withSub && box->inAccount() == target->inAccount() &&
                                       std::strncmp(box->getName(), below.c_str(), below.size()) == 0);
    });
}

// --- Mailbox settings ----------------------------------------------------------------------------

namespace {

// The subscription list after a removal (newName null) or a rename: the old name goes (INBOX
// stays, as it is made again), the new one is appended when missing; with withSub the names
// below the old one follow it the same way, so that none is left naming a mailbox now gone.
void followInSubscription(VAccountLocal& local, const std::string& oldName, const char* newName, bool withSub)
{
    ZBRef<ZTArray> subscription = ZBRef<ZTArray>::adopt(local.getSubscription());
    // For INBOX no entry is dropped or renamed, not even those below it with withSub; a rename
    // only adds the new name.
    const bool inbox = strcasecmp(oldName.c_str(), "INBOX") == 0;
    const std::string inside = oldName + "/";
    std::vector<std::string> kept, added;
    // Put in first, so a rename subscribes the new name even when the old one was not in the list.
    // After a removal nothing is added.
    if (newName != nullptr) added.emplace_back(newName);
    bool changed = false;
    for (int i = 0; subscription && i < subscription->count(); i++) {
        const char* entry = subscription->cStringAtIndex(i);
        if (entry == nullptr) continue;
        const std::string named = entry;
        if (!inbox && named == oldName) {
            changed = true;
        } else if (!inbox && withSub && named.compare(0, inside.size(), inside) == 0) {
            changed = true;
            // Renaming "Work" to "Old/Work" turns the entry "Work/Plans" into "Old/Work/Plans".
            if (newName != nullptr) added.push_back(std::string(newName) + "/" + named.substr(inside.size()));
        } else {
            kept.push_back(named);
        }
    }
    // A name already kept is not added twice. Names that were added move to the end of the list,
    // while the kept ones stay in their order.
    for (const std::string& name : added)
        if (std::find(kept.begin(), kept.end(), name) == kept.end()) {
            kept.push_back(name);
            changed = true;
        }
    // Spares the account a write when the list names neither the mailbox nor, with withSub, one
    // below it.
    if (!changed) return;
    ZBRef<ZTArray> updated = ZBRef<ZTArray>::adopt(new ZTArray(int(kept.size()) + 1, ZTObject::plainObject));
    // The outcome of storing the list is dropped: the mailbox itself is already renamed or
    // removed, and that is what the page reports.
    for (const std::string& name : kept) updated->addCString(name.c_str());
    (void)local.updateSubscription(updated.get());
}

}  // namespace

VMutableData* VWebSession::helloJump(const char* stringKey) const
{
    ZBRef<VMutableData> page = ZBRef<VMutableData>::adopt(getHTMLPrototype("MailboxSettingsJump"));
    if (!page) return nullptr;
    const char* text = getHTMLCString(stringKey);
    // The same text is needed in two forms, one for use in a URL and one as page text, so each
    // marker has its own escaping.
    page->substituteStringWithURLEscapes(text, 'M');
    page->substituteStringWithHTMLEscapes(text, 'T');
    page->substituteStringWithHTMLEscapes(pageCharset(), '=');
    return page.pass();
}

VMutableData* VWebSession::retrieveMailboxSettings(char* mailboxName, VWebSettings& request, bool post)
{
    ZBAutoreleasePool pool;
    // The path is decoded in place. A path that cannot be decoded gives no page. The result is the
    // stored form of the name, so it goes to the account as it is and is decoded only for display.
    if (!RemoveURLEscapes(mailboxName)) return nullptr;
    const std::string name = mailboxName;
    const char* charset = pageCharset();
    // Asked once and used for the whole request: it gates removal, rename and update as well as
    // the blank row and the template's 'a' portion.
    const bool admin = account->getEffectiveMailboxAccessByFullName(name.c_str(), 'a', nullptr, nullptr);
    VAccountLocal* local = account->localAccount();
    ZTError result = nullptr;

    if (post && admin && request.hasParameter(&keyRemove)) {
        const bool sub = request.hasParameter("RemoveSub");
        // Must come before the removal, which is refused while this session still has the mailbox
        // open. If the removal fails anyway, the session merely opens the mailbox again on its
        // next use.
        forgetOpenMailbox(name.c_str(), sub);
        result = account->removeMailboxByFullName(name.c_str(), sub);
        if (result == nullptr) {
            if (viewerSettings.showSubscribed && local != nullptr) followInSubscription(*local, name, nullptr, sub);
            recreateMailboxesHTMLMenu();
            // The URL of this page names a mailbox that no longer exists, so the answer leads away
            // from it. On an error the code goes on and shows the page with the result.
            return helloJump("MailboxRemoved");
        }
    } else if (post && admin && request.hasParameter(&keyRename)) {
        std::string typed;
        // A missing or blank new name changes nothing, and the page is simply shown again.
        if (trimmedParameter(request, "NewName", maxNewName, typed, charset) && !typed.empty()) {
            // Only the new name is encoded; the old one came from the path already in its stored
            // form.
            const std::string newName = encodeMailboxName(typed.c_str(), charset);
            const bool sub = request.hasParameter("RenameSub");
            forgetOpenMailbox(name.c_str(), sub);
            result = account->renameMailboxByFullName(name.c_str(), newName.c_str(), sub);
            if (result == nullptr) {
                if (viewerSettings.showSubscribed && local != nullptr)
                    followInSubscription(*local, name, newName.c_str(), sub);
                recreateMailboxesHTMLMenu();
                return helloJump("MailboxRenamed");
            }
        }
    }

    ZBRef<VMutableData> page = ZBRef<VMutableData>::adopt(getHTMLPrototype("MailboxSettings"));
    if (!page) return nullptr;
    ZTError error = nullptr;
    ZBOpened<VMailbox> mailbox(account->openMailboxByFullName(name.c_str(), error, 'a'));
    // Access lists are read and set on VMailboxLocal only. A mailbox of another kind opens but has
    // none to show, so it is reported as access denied. The pointer is borrowed from mailbox
    // above.
    auto* box = dynamic_cast<VMailboxLocal*>(mailbox.get());
    if (mailbox && box == nullptr) error = &VMailbox::AccessDeniedError;
    if (box != nullptr && post && admin && request.hasParameter(&keyUpdate)) {
        // The whole list is read and checked first; a refused identifier stores nothing.
        VMailboxAccessList list;
        int row = 0;
        // Each "Acc" field carries a row number, and n walks through these fields in order. With
        // Acc=2 the row's fields are "Z2" and the checkboxes "l2", "r2" and so on. The loop ends
        // after the last field or at the first refused identifier.
        for (int n = 0; result == nullptr && request.getNumericParameter(&row, 0, 2147483647, "Acc", n); n++) {
            std::string identifier;
            if (!trimmedParameter(request, numbered('Z', row).c_str(), maxIdentifier, identifier, charset) ||
                identifier.empty())
                continue;
            // Needed before the check, which knows "anyone" in lower case only.
            for (char& c : identifier) c = char(std::tolower((unsigned char)c));
            std::string rights;
            for (const char* letter = rightLetters; *letter != 0; letter++)
                if (request.hasParameter(numbered(*letter, row).c_str())) rights += *letter;
            // A row without a checked right is left out of the new list, so clearing its boxes
            // removes the entry just as clearing its name does.
            if (rights.empty()) continue;
            // Looked up in the access list of the mailbox's owner, who may be another account.
            const auto* owner = dynamic_cast<const VAccount*>(box->inAccount());
            std::string stored;
            result = checkIdentifier(identifier, owner != nullptr ? *owner : *account, stored);
            // Keyed by the resolved name: when two rows mean the same account, say by its name and
            // by an alias, the later row's rights stand. A refused row may get in here too, but
            // then the list is not stored.
            list[stored] = rights;
        }
        if (result == nullptr) result = box->setAccessList(list);
        // A success code and not an error: it travels in result so that the page confirms the
        // update.
        if (result == nullptr) result = &UpdatedResultCode;
    }
    page->substituteHTMLResultCode(result);
    if (box != nullptr) {
        VMailboxAccessList shown;
        {
            // The hold covers only the copying of the list; the rows are built from the copy.
            // Reading the list back from the mailbox makes the page show what is stored, also
            // after a refused update.
            ZBSharedHold<VMailbox> shared(*mailbox);
            shown = box->getAccessList();
        }
        std::vector<std::pair<std::string, std::string>> rows(shown.begin(), shown.end());
        // The blank row for a new entry takes the next number: after two entries, numbered 0 and
        // 1, it is row 2.
        if (admin) rows.emplace_back();
        VBMutableData field;
        for (size_t i = 0; i < rows.size(); i++) {
            int index = int(i);
            VBMutableData line;
            line.appendHTML("<TR><TH>");
            line.appendFragment(CFormHTMLHiddenField(field, "Acc", index));
            line.appendFragment(CFormHTMLStringField(field, numbered('Z', index).c_str(), rows[i].first.c_str(), false,
                                                     30, int(maxIdentifier)));
            for (const char* letter = rightLetters; *letter != 0; letter++) {
                line.appendHTML("</TH><TH>");
                line.appendFragment(CFormHTMLCheckBox(field, numbered(*letter, index).c_str(),
                                                      rows[i].second.find(*letter) != std::string::npos));
            }
            line.appendHTML("</TH></TR>\r\n");
            // Each row ends with a new 'U' marker, so that replacing the marker with the row
            // leaves a place for the next one. Without it only the first row would appear. The
            // last marker is removed after the loop.
            line.appendMarker('U');
            page->substituteData(line, 'U');
        }
        if (rows.empty()) page->substituteString(tEmptyHTMLRow, 'U');
        else page->substituteString(nullptr, 'U');
    } else {
        // The row brings its own 'U' marker, which the next statement fills with the escaped error
        // text.
        page->substituteString(VHTMLLiteral("<TR><TH colspan=10><FONT COLOR=red>^U</FONT></TH></TR>"), 'U');
        page->substituteStringWithHTMLEscapes(error != nullptr ? error->cString() : "", 'U');
    }
    page->deleteHTMLportion('a', !admin);
    // 'Q' is the name to read, in the page's charset; 'O' is the stored form, which links must
    // carry to find the mailbox again.
    page->substituteStringWithHTMLEscapes(decodeMailboxName(name.c_str(), charset).c_str(), 'Q');
    page->substituteStringWithURLEscapes(name.c_str(), 'O');
    page->substituteStringWithHTMLEscapes(charset, '=');
    return page.pass();
}

// --- Subscription --------------------------------------------------------------------------------

VMutableData* VWebSession::retrieveSubscription(VWebSettings& request, bool post)
{
    ZBAutoreleasePool pool;
    const char* charset = pageCharset();
    VAccountLocal* local = account->localAccount();
    std::string typed;
    // Handled before anything else and without the post condition, since it only leads on to a
    // mailbox.
    if (request.hasParameter("Open") && trimmedParameter(request, "MailboxName", maxOpenName, typed, charset) &&
        !typed.empty()) {
        std::string stored = encodeMailboxName(typed.c_str(), charset);
        // Two encodings in turn: first the stored form, then the URL escapes. The slash is escaped
        // as well, so "Work/Plans" becomes "Work%2FPlans" and stays one part of the path.
        ZTTempBuffer escaped(addEscapesToMailboxName(stored.c_str()));
        std::string url = "/Session/" + sessionID() + "/Mailbox/" + *escaped + ".html";
        return FormHTMLJumpPage("Opening", url.c_str(), nullptr, nullptr, nullptr, 0);
    }
    ZBRef<VMutableData> page = ZBRef<VMutableData>::adopt(getHTMLPrototype("Subscription"));
    if (!page) return nullptr;
    ZTError result = nullptr;
    if (post && request.hasParameter(&keyUpdate)) {
        if (local == nullptr) {
            result = &VMailbox::AccessDeniedError;
        } else {
            // The fields stand in the order the page showed the names.
            ZBRef<ZTArray> shown = ZBRef<ZTArray>::adopt(local->getSubscription());
            // Fields from this position on showed no stored name, so their text is taken as typed.
            const int shownCount = shown ? shown->count() : 0;
            ZBRef<ZTArray> subscription = ZBRef<ZTArray>::adopt(new ZTArray(8, ZTObject::plainObject));
            // A blank field is skipped but still counted by n, which keeps the later fields in
            // step with the stored list. Clearing a field thus drops that subscription and leaves
            // the others in place.
            for (int n = 0; request.hasParameter("Elem", n); n++) {
                std::string element;
                if (trimmedParameter(request, "Elem", maxElement, element, charset, n) && !element.empty())
                    subscription->addCString(
                        storedName(element, n < shownCount ? shown->cStringAtIndex(n) : nullptr, charset).c_str());
            }
            // Read before the aliases are replaced, while the row numbers still refer to the order
            // the page showed.
            const std::vector<std::pair<std::string, std::string>> shownAliases = aliasRows(*account);
            ZBRef<ZTDictionary> aliases = ZBRef<ZTDictionary>::adopt(new ZTDictionary(ZTObject::plainObject));
            int row = 0;
            for (int n = 0; request.getNumericParameter(&row, 0, 2147483647, "AliasName", n); n++) {
                std::string alias, target;
                // An alias needs both its name and its target; clearing either one drops it from
                // the new set.
                if (!trimmedParameter(request, indexed('a', row).c_str(), maxAlias, alias, charset) ||
                    !trimmedParameter(request, indexed('m', row).c_str(), maxAliasTarget, target, charset) ||
                    alias.empty() || target.empty())
                    continue;
                // The blank row's number equals the count of stored aliases, so it fails this test
                // and is taken as typed.
                const bool wasShown = size_t(row) < shownAliases.size();
                aliases->setCStringForKey(
                    storedName(target, wasShown ? shownAliases[size_t(row)].second.c_str() : nullptr, charset).c_str(),
                    storedName(alias, wasShown ? shownAliases[size_t(row)].first.c_str() : nullptr, charset).c_str());
            }
            // The subscription goes first, and the aliases are tried only if it was stored. If the
            // aliases are then refused, the new subscription stays.
            result = local->updateSubscription(subscription.get());
            if (result == nullptr) result = account->updateMailboxAliases(aliases.get());
            if (result == nullptr) result = &UpdatedResultCode;
            // Done whatever the result, because the subscription may have changed even when the
            // aliases were refused.
            recreateMailboxesHTMLMenu();
        }
    }
    VBMutableData fields, field;
    // Read again after the update, so the fields show the stored list and their positions fit the
    // next submission.
    ZBRef<ZTArray> subscription = ZBRef<ZTArray>::adopt(local != nullptr ? local->getSubscription() : nullptr);
    int count = subscription ? int(subscription->count()) : 0;
    // Runs one step past the last name to give the blank field for a new one.
    for (int i = 0; i <= count; i++) {
        std::string shown = i < count ? decodeMailboxName(subscription->cStringAtIndex(i), charset) : std::string();
        if (i > 0) fields.appendHTML("<BR>\r\n");
        fields.appendFragment(CFormHTMLStringField(field, "Elem", shown.c_str(), false, 40, int(maxElement)));
    }
    page->substituteData(fields, 'U');
    VBMutableData rows;
    int index = 0;
    auto addRow = [&](const std::string& alias, const std::string& target) {
        rows.appendHTML("<TR><TD>");
        rows.appendFragment(CFormHTMLHiddenField(field, "AliasName", index));
        rows.appendFragment(CFormHTMLStringField(field, indexed('a', index).c_str(),
                                                 decodeMailboxName(alias.c_str(), charset).c_str(), false, 15, 100));
        rows.appendHTML("</TD><TD>");
        rows.appendFragment(CFormHTMLStringField(field, indexed('m', index).c_str(),
                                                 decodeMailboxName(target.c_str(), charset).c_str(), false, 30, 256));
        rows.appendHTML("</TD></TR>\r\n");
        index++;
    };
    for (const auto& [alias, target] : aliasRows(*account)) addRow(alias, target);
    addRow("", "");
    page->substituteData(rows, 'V');
    page->substituteHTMLResultCode(result);
    page->substituteStringWithHTMLEscapes(charset, '=');
    return page.pass();
}

// --- Public info ---------------------------------------------------------------------------------

VMutableData* VWebSession::retrievePublicInfo(VWebSettings& request, bool post)
{
    ZBAutoreleasePool pool;
    ZBRef<VMutableData> page = ZBRef<VMutableData>::adopt(getHTMLPrototype("Public"));
    if (!page) return nullptr;
    const char* charset = pageCharset();
    VAccountLocal* local = account->localAccount();
    ZBRef<VSettings> stored = ZBRef<VSettings>::adopt(local != nullptr ? local->readPublicData() : nullptr);
    std::map<std::string, std::string> info;
    for (unsigned int i = 0; stored && i < stored->count(); i++) {
        const char* value = stored->cStringForKey(stored->keyAtIndex(i));
        if (value != nullptr) info[stored->keyAtIndex(i)] = value;
    }
    ZTError result = nullptr;
    if (post && request.hasParameter(&keyUpdate)) {
        // Edits go to a copy, so a refused or failed update leaves info, and with it the page, at
        // the stored values.
        std::map<std::string, std::string> changed = info;
        int row = 0;
        for (int n = 0; result == nullptr && request.getNumericParameter(&row, 0, 2147483647, "Elem", n); n++) {
            // The hidden 'o' field holds the name the row was shown with, and 'k' the name it has
            // now; the two together make a renamed attribute recognizable.
            std::string old, key;
            if (!trimmedParameter(request, indexed('o', row).c_str(), maxAttribute, old, charset) ||
                !trimmedParameter(request, indexed('k', row).c_str(), maxAttribute, key, charset))
                continue;
            ZTTempBuffer value(request.getLongParameter(indexed('v', row).c_str()));
            // An absent field leaves the attribute alone, while one sent empty goes on and removes
            // it.
            if (value.isEmpty() && !request.hasParameter(indexed('v', row).c_str())) continue;
            std::string text = *value != nullptr ? *value : "";
            // Setting the result ends the loop after this row and keeps all rows from being
            // stored.
            if (bytesOfCharacters(text, maxPublicValue, isUTF8(charset)) < text.size())
                result = &PublicValueTooLongError;
            // The old name goes first and the new one is put in after it. With old "pager", key
            // "mobile" and a value, the attribute moves to "mobile"; with an empty value it is
            // just removed. An unchanged name is erased and set again.
            if (!old.empty()) changed.erase(old);
            if (!key.empty() && !text.empty()) changed[key] = text;
        }
        // Also guards the call below, which needs a local account.
        if (result == nullptr && local == nullptr) result = &VMailbox::AccessDeniedError;
        if (result == nullptr) {
            ZBRef<ZTDictionary> next = ZBRef<ZTDictionary>::adopt(new ZTDictionary(ZTObject::plainObject));
            for (const auto& [key, text] : changed) next->setCStringForKey(text.c_str(), key.c_str());
            result = local->updatePublicData(next.get());
            if (result == nullptr) info = changed;
        }
    }
    // emplace leaves existing keys alone, so only the missing attributes are added, with an empty
    // value. It comes after the storing, so these blanks are for display only.
    for (const StandardAttribute& attribute : standardAttributes) info.emplace(attribute.name, "");
    info.emplace("", "");
    VBMutableData rows, field;
    int index = 0;
    auto addRow = [&](const std::string& key, const std::string& value) {
        rows.appendHTML("<TR><TD>");
        rows.appendFragment(CFormHTMLHiddenField(field, "Elem", index));
        rows.appendFragment(CFormHTMLHiddenField(field, indexed('o', index).c_str(), key.c_str()));
        rows.appendFragment(CFormHTMLStringField(field, indexed('k', index).c_str(), key.c_str(), false, 25,
                                                 int(maxAttribute)));
        rows.appendHTML("</TD><TD>");
        rows.appendFragment(CFormHTMLStringField(field, indexed('v', index).c_str(), value.c_str(), false, 40,
                                                 int(maxPublicValue)));
        rows.appendHTML("</TD><TD>");
        // Stays null for an attribute that is not in the standard table; its label cell then gets
        // a blank.
        const char* label = nullptr;
        for (const StandardAttribute& attribute : standardAttributes)
            if (key == attribute.name) label = attribute.label;
        if (label != nullptr) rows.appendStringWithHTMLEscapes(label);
        else rows.appendHTML("&nbsp;");
        rows.appendHTML("</TD></TR>\r\n");
        index++;
    };
    // The empty key would sort first in the map. It is passed over here so that the blank row
    // comes last.
    for (const auto& [key, value] : info)
        if (!key.empty()) addRow(key, value);
    addRow("", "");
    page->substituteData(rows, 'U');
    page->substituteHTMLResultCode(result == &UpdatedResultCode ? nullptr : result);
    page->substituteStringWithHTMLEscapes(pageCharset(), '=');
    return page.pass();
}

// --- Slots ---------------------------------------------------------------------------------------

namespace {

VMutableData* mailboxSettingsPage(VWebSession& session, VWebSettings& request, VWebSession::PageContext& context)
{
    // The page shows account data that may change with the next request, so a kept copy could be
    // out of date.
    context.cacheable = false;
    return session.retrieveMailboxSettings(context.rest, request, context.post);
}

VMutableData* subscriptionPage(VWebSession& session, VWebSettings& request, VWebSession::PageContext& context)
{
    context.cacheable = false;
    return session.retrieveSubscription(request, context.post);
}

VMutableData* publicInfoPage(VWebSession& session, VWebSettings& request, VWebSession::PageContext& context)
{
    context.cacheable = false;
    return session.retrievePublicInfo(request, context.post);
}

// "Open" is a GET form: opening a mailbox changes nothing.
const char* const subscriptionView[] = {"Open", "MailboxName", nullptr};

}  // namespace

void VWebSession::initAccountPages()
{
    // With no view parameters, a GET of this page sees none of the request's fields; they count
    // only in a POST.
    setPageHandler(Slot::mailboxSettings, mailboxSettingsPage, nullptr);
    // The two names of the open-by-name form must be listed, or its GET would reach the page
    // without them.
    setPageHandler(Slot::subscription, subscriptionPage, subscriptionView);
    setPageHandler(Slot::publicInfo, publicInfoPage, nullptr);
}

void VWebSession::retireAccountPages()
{
    // Covers the same slots that initAccountPages fills; a slot added there belongs here too.
    for (Slot slot : {Slot::mailboxSettings, Slot::subscription, Slot::publicInfo}) setPageHandler(slot, nullptr, nullptr);
}
