// The WebUser address book: the page that adds, deletes and lists the entries of the account's
// "addressbook" data set, the panel of the compose page, and the picking of entries into the
// compose page's address fields. Also the session's Directory page: the search of the
// account's domain, as the account, its addresses linking to the compose page.

// system
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// foundation
#include "foundation/ZBOpened.h"
#include "foundation/ZBRef.h"
#include "foundation/ZTArray.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTString.h"

// mailformats
#include "mailformats/MailUtils.h"
#include "mailformats/RFC822Parser.h"
#include "mailformats/UTF8Converter.h"

// directory
#include "directory/VDataSet.h"

// accounts
#include "accounts/VAccount.h"

// domains
#include "domains/VDomain.h"
#include "domains/VDomainWebFiles.h"

// web
#include "web/VDirectorySearchPages.h"
#include "web/VWebForms.h"
#include "web/VMutableData.h"
#include "web/VWebSettings.h"

// this folder
#include "webuser/VWebSession.h"

namespace {

constinit const ZTConstantString NameLineBreakError{"a name cannot hold line breaks"};
constinit const ZTConstantString EntryTooLongError{"the entry is longer than 254 bytes"};

constexpr unsigned int maxEntryText = 255;  // 254 characters and a NUL
const char keyCommonName[] = "addressbook.CommonName";
const char keyEmail[] = "addressbook.Email";

std::string StringValue(ZTObject* value)
{
    if (value == nullptr || value->classID() != &ZTString::ID) return std::string();
    return static_cast<ZTString*>(value)->cString();
}

bool IsString(ZTObject* value) { return value != nullptr && value->classID() == &ZTString::ID; }

// A backslash before a double quote or a backslash.
std::string Quoted(const std::string& text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// True when the text is RFC 2047 words, as a name in a charset without a conversion is stored
// (Take Address keeps it so): between quotes no mail reader would decode them (RFC 2047,
// section 5), so they go as atoms. Blanks may stand between the words.
bool IsEncodedWordPhrase(const std::string& text)
{
    bool any = false;
    for (size_t at = 0; at < text.size();) {
        if (text[at] == ' ') {
            at++;
            continue;
        }
        size_t end = text.find(' ', at);
        if (end == std::string::npos) end = text.size();
        const std::string_view word(text.data() + at, end - at);
        // "=?" charset "?" B or Q "?" text "?=", with no blank, quote or special inside.
        if (word.size() < 8 || !word.starts_with("=?") || !word.ends_with("?=")) return false;
        if (std::count(word.begin(), word.end(), '?') != 4) return false;
        for (char c : word) {
            const auto u = static_cast<unsigned char>(c);
            if (u <= ' ' || u >= 0x7F || std::strchr("\"(),.:;<>@[\\]", c) != nullptr) return false;
        }
        any = true;
        at = end;
    }
    return any;
}

// A stored name for a field whose text is in charset. Names are stored as the page that added
// them posted them: UTF-8, or the session's charset. One the charset cannot hold goes as
// RFC 2047 words in UTF-8, which the field keeps as typed and the message as written.
std::string NameForField(const VWebSession& session, const std::string& stored, const char* charset)
{
    std::string utf8;
    if (!session.settingTextAsUTF8(stored.c_str(), utf8)) return Quoted(stored);
    bool ascii = true;
    for (char c : utf8)
        if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
    if (ascii && IsEncodedWordPhrase(utf8)) return utf8;
    if (ascii || strcasecmp(charset, "utf-8") == 0) return Quoted(utf8);
    if (UTF8Converter::hasTable(charset)) {
        ZBData in(utf8.data(), unsigned(utf8.size()));
        ZBMutableData out;
        if (UTF8Converter::decode(in, charset, out)) return Quoted(std::string(out.bytes(), out.length()));
    }
    // The compose page folds between the words; the first may open a To, Cc or Bcc line.
    std::vector<std::string> pieces;
    AppendEncodedWords(pieces, utf8, "utf-8", true, FirstWordRoom("Bcc"));
    std::string words;
    for (const std::string& piece : pieces) words += (words.empty() ? "" : " ") + piece;
    return words;
}

// The n-th selected entry name. One longer than an entry name may be is refused whole: cut
// short it could name another entry.
bool BookParameter(VWebSettings& request, int n, char (&name)[maxEntryText], ZTError& error)
{
    char text[maxEntryText + 1];
    if (!request.getStringParameter(text, sizeof text, "Book", n)) return false;
    if (std::strlen(text) >= maxEntryText) {
        error = &VDataSet::EntryNotFoundError;
        return false;
    }
    std::memcpy(name, text, maxEntryText);
    return true;
}

const char* const bookView[] = {nullptr};

VMutableData* AddressBookPage(VWebSession& session, VWebSettings& request, VWebSession::PageContext& context)
{
    context.cacheable = false;
    return session.processAddressBook(request, context.post, "AddressBook");
}

// The search changes nothing, but its condition rows only travel in a POST form (a GET sees
// none of them): a GET shows the empty form.
VMutableData* retrieveDirectory(VWebSession& session, VWebSettings& request, VWebSession::PageContext& context)
{
    context.cacheable = false;
    ZBRef<VMutableData> page = ZBRef<VMutableData>::adopt(session.getHTMLPrototype("Directory"));
    if (!page) return nullptr;
    VAccount* account = session.getAccount();
    VDomain* domain = account != nullptr ? account->getDomain() : nullptr;
    bool filled = false;
    if (domain != nullptr) {
        ZTArray* fields = domain->webFiles().getWebUserStringArray("SessionDirectoryFields");
        filled = webDomainDirectory(domain->getName(), account->getName(), fields, &request, page.get(), "mail",
                                    "<A HREF=\"/Session/^#/Compose.html?To=^1\">^0</A>");
    }
    page->deleteHTMLportion('S', !filled);
    page->deleteHTMLportion('s', filled);
    page->substituteHTMLResultCode(nullptr);
    page->substituteStringWithHTMLEscapes(session.pageCharset(), '=');
    return page.pass();
}

}  // namespace

VMutableData* VWebSession::processAddressBook(VWebSettings& request, bool post, const char* templateName,
                                              const char* shownIn)
{
    const char* shown = shownIn != nullptr ? shownIn : pageCharset();
    ZBRef<VMutableData> page = ZBRef<VMutableData>::adopt(getHTMLPrototype(templateName));
    if (!page) return nullptr;
    ZTError result = nullptr;
    bool changed = false;
    char text[maxEntryText];
    char typed[maxEntryText + 1];  // one byte more: a longer text is refused, not cut
    if (post && request.hasParameter("AddBook") && request.getStringParameter(typed, sizeof typed, "NewBookEntry")) {
        changed = true;
        // A character the page's charset lacks came as "&#N;": the entry then goes in UTF-8.
        std::string entry = typed;
        if (strcasecmp(shown, "utf-8") != 0 && UTF8Converter::hasTable(PostedCharset(shown)))
            entry = PostedKeepingCharset(typed, shown, false);
        AddressBuffer local, domain, comment;
        const char* end = nullptr;
        if (std::strlen(typed) >= maxEntryText) {
            // Cut short, an address could still parse, as another one.
            result = &EntryTooLongError;
        } else if (std::strpbrk(entry.c_str(), "\r\n") != nullptr) {
            // A name with a line break would reach the header of a composed message.
            result = &NameLineBreakError;
        } else if ((end = ParseEmailAddress(entry.c_str(), &local, &domain, &comment, nullptr, false)) == nullptr ||
                   *end != 0 || domain[0] == 0) {
            result = &IncorrectEMailAddressError;
        } else {
            const std::string address = std::string(local) + "@" + domain;
            result = account->addAddressToAddressBook(address.c_str(), comment);
        }
    } else if (post && request.hasParameter("DeleteBook")) {
        changed = true;
        ZBOpened<VDataSet> book(account->openAddressBookSet(result, false));
        if (book) {
            book->beginUpdate();
            ZBRef<ZTDictionary> remove = ZBRef<ZTDictionary>::adopt(new ZTDictionary(ZTObject::plainObject));
            remove->setObjectForKey(const_cast<ZTConstantString*>(&NILMetaData), &VDataSet::keyEntry);
            for (int n = 0; result == nullptr && BookParameter(request, n, text, result); n++)
                result = book->updateEntry(text, remove.get(), false, nullptr);
            ZTError stored = book->endUpdate();
            if (result == nullptr) result = stored;
        }
    }

    // The listing: display text -> entry name, in text order (an equal text: the later entry).
    ZTError listing = nullptr;
    std::map<std::string, std::string> entries;
    {
        ZTError error = nullptr;
        ZBOpened<VDataSet> book(account->openAddressBookSet(error, false));
        if (book) {
            std::unique_ptr<VDataSetScanner> scanner(book->startScan(nullptr, error));
            while (scanner && error == nullptr) {
                error = scanner->findNextEntry();
                if (error != nullptr) break;
                ZBRef<ZTObject> email = ZBRef<ZTObject>::adopt(scanner->getAttribute(keyEmail));
                if (!IsString(email.get())) continue;
                ZBRef<ZTObject> name = ZBRef<ZTObject>::adopt(scanner->getAttribute(keyCommonName));
                const std::string address = StringValue(email.get());
                const std::string common = StringValue(name.get());
                std::string shown = address;
                if (!common.empty()) shown = common + " " + (address.starts_with("<") ? address : "<" + address + ">");
                entries[shown] = scanner->getEntryName();
            }
            if (error != &VDataSetScanner::EndOfSetResultCode) listing = error;
        } else if (error != &VDataSet::DataSetNotFoundError) {
            listing = error;
        }
    }
    VBMutableData options;
    for (const auto& [text, entry] : entries) {
        options.appendHTML("<OPTION value=");
        options.appendQuotedStringWithHTMLEscapes(entry.c_str());
        options.appendHTML(">");
        // The names as stored (UTF-8 or the session's charset), shown in the page's.
        std::string utf8;
        if (!settingTextAsUTF8(text.c_str(), utf8)) {
            options.appendStringWithHTMLEscapes(text.data(), unsigned(text.size()), shown);
        } else if (strcasecmp(shown, "utf-8") == 0) {
            options.appendStringWithHTMLEscapes(utf8.data(), unsigned(utf8.size()), shown);
        } else {
            options.appendUTF8WithHTMLEscapes(utf8.data(), unsigned(utf8.size()), shown);
        }
        options.appendHTML("</OPTION>\r\n");
    }
    page->substituteData(options, 'U');
    page->substituteString(nullptr, 'U');
    if (changed && result == nullptr) result = &UpdatedResultCode;
    page->substituteHTMLResultCode(changed ? result : listing, changed && result == &UpdatedResultCode);
    page->substituteStringWithHTMLEscapes(shown, '=');
    return page.pass();
}

ZTError VWebSession::addAddressesFromBook(VWebSettings& request, std::string& text, const char* charset)
{
    ZTError error = nullptr;
    ZBOpened<VDataSet> book(account->openAddressBookSet(error, false));
    if (!book) return error;
    char name[maxEntryText];
    for (int n = 0; error == nullptr && BookParameter(request, n, name, error); n++) {
        ZBRef<ZTDictionary> attributes =
            ZBRef<ZTDictionary>::adopt(book->getEntryAttributesByPattern(name, "addressbook.", error));
        if (!attributes) break;
        const std::string email = StringValue(attributes->objectForKey(keyEmail));
        if (email.empty()) continue;
        std::string common = StringValue(attributes->objectForKey(keyCommonName));
        // Entries stored by other clients may hold anything: no line break reaches a field.
        for (char& c : common)
            if (c == '\r' || c == '\n' || c == 0) c = ' ';
        if (!text.empty()) text += ", ";
        if (!common.empty()) text += NameForField(*this, common, charset) + " ";
        text += email.starts_with("<") ? email : "<" + email + ">";
    }
    return error;
}

void VWebSession::initAddressBookPages()
{
    setPageHandler(Slot::addressBook, AddressBookPage, bookView);
    setPageHandler(Slot::directory, retrieveDirectory, bookView);
}
