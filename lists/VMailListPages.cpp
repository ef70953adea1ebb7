// The pages of a list: in its domain's WebAdmin "List/" realm the subscribers page (add,
// import, change mode, unsubscribe, count a bounce, set the posting counter; the table with its
// filter and limit), the settings page and the removal page; the same settings and subscribers
// bodies as the owner's WebUser pages "List/NAME" and "Subscribers/NAME". The list is held with
// its lock for the request.

// system
#include <climits>
#include <map>
#include <utility>
#include <cstring>
#include <string>
#include <strings.h>

// foundation
#include "foundation/ZTAlloc.h"
#include "foundation/ZTArray.h"
#include "foundation/ZTString.h"
#include "foundation/ZTStringConv.h"
#include "foundation/ZTTime.h"

// mailformats
#include "mailformats/UTF8Converter.h"
#include "mailformats/AddressListSyntax.h"
#include "mailformats/RFC822Parser.h"
#include "mailformats/TabbedFields.h"
#include "mailformats/TextProtocol.h"

// kernel
#include "kernel/VSettings.h"

// domains
#include "domains/VDomain.h"

// accounts
#include "accounts/VAccount.h"

// web
#include "web/VHTTPAdminInput.h"
#include "web/VMutableData.h"
#include "web/VWebForms.h"
#include "web/VWebSettings.h"

// webuser
#include "webuser/VWebSession.h"

// webadmin
#include "webadmin/VDomainPages.h"
#include "webadmin/VSettingsForm.h"

// this folder
#include "lists/VMailList.h"
#include "lists/VSubscriberLine.h"
#include "lists/VSubscribersFile.h"

namespace {

// The field names shared by the table's markup and the code that reads a submission back. "Sub"
// repeats: each row's check box carries its address as the value, and forChecked in webSubscribers
// walks the posted ones by index.
constinit const ZTConstantString fieldSub{"Sub"};
constinit const ZTConstantString fieldPosts{"Posts"};
constinit const ZTConstantString fieldWelcome{"Welcome"};
constinit const ZTConstantString fieldNewMode{"NewMode"};

// The order matters. webSubscribers starts at the second entry when the list asks no confirmation,
// takes the last one as its default, and recognizes the first and third by pointer. The closing
// null is what CountOf stops at.
const char* const subscribeActionModes[] = {"ask confirmation", "send Welcome", "silently", nullptr};
// Choices for the posting counter, matched by index with postModes. webSubscribers stores the
// negated value: choosing 3 sets -3, shown in the table as "3 mod", while 10000, 10001 and 10002
// become the special counts -10000, -10001 and -10002. The settings page uses the same menu for
// new subscribers.
constexpr int postValues[] = {0, 1, 2, 3, 5, 10, 10000, 10001, 10002};
// Both menus built from this table pass its length as a literal 9, so a new entry needs a new
// value in postValues and a change at both calls.
const char* const postModes[] = {"Unmoderated",       "Moderate first",    "Moderate first 2",
                                 "Moderate first 3",  "Moderate first 5",  "Moderate first 10",
                                 "Moderate All",      "Prohibit",          "Special"};
constexpr unsigned int maxNameField = 99;
// The field's limit counts characters: in UTF-8 each may take four bytes. A longer entry is
// refused whole: cut, it would subscribe another address.
constexpr unsigned int maxTypedName = 4 * maxNameField;
// Bounces older than this no longer show their date.
constexpr unsigned int recentBounce = 1728000;

// webProcessor asks for this right before it serves a domain administrator any list page, removal
// included.
const char rightLists[] = "CanCreateLists";

// Reads a parameter of any length. An absent parameter and an empty one both give an empty string,
// so a caller that must tell them apart has to ask hasParameter first.
std::string ReadText(const VWebSettings& request, const ZTString* key)
{
    ZTTempBuffer whole(request.getLongParameter(key));
    return *whole != nullptr ? std::string(*whole) : std::string();
}

int CountOf(const char* const* table)
{
    // Counts up to the closing null and leaves it out: {"a", "b", nullptr} gives 2. The table must
    // have that null, since nothing else ends the loop.
    int n = 0;
    while (table[n] != nullptr) n++;
    return n;
}

// The text from its line number (0-based, lines ended by LF) on.
std::string LinesFrom(const char* text, int number)
{
    // For "a\nb\nc" and number 1 this returns "b\nc"; number 0 returns the whole text. A number
    // beyond the last line makes the search run out, and the result is an empty string.
    const char* at = text;
    for (int i = 0; i < number && at != nullptr; i++) {
        at = std::strchr(at, '\n');
        if (at != nullptr) at++;
    }
    return at != nullptr ? at : "";
}

// An import typed into the subscribers page: its result, and in notImported the lines it
// stopped before (all of them when a line did not read or the import failed as a whole, since
// nothing was taken then).
ZTError ImportTyped(VMailList& list, const VWebSettings& request, const char* action, int& badLine,
                    std::string& notImported)
{
    ZTTempBuffer text(request.getLongParameter(&keyImport));
    // Pressing the button with both the address and the import text empty is no error: nothing is
    // done and the page comes back without a result.
    if (text.isEmpty() || (*text)[0] == 0) return nullptr;
    const std::string typed(*text);
    // A browser sends the last line of a text area without its line end: a single line is
    // still one address.
    const std::string whole = typed.find('\n') == std::string::npos ? typed + "\n" : typed;
    ZTError result = list.importFile(whole.c_str(), unsigned(whole.size()), action, &badLine);
    // badLine comes in as -1 and stays there unless the import names a line. With three typed
    // lines and badLine 1, a format error gives back all three, while another error gives back the
    // second and third, so that what was already taken is not posted again.
    if (badLine >= 0) notImported = LinesFrom(typed.c_str(), result == &VMailList::SubscribersFormatError ? 0 : badLine);
    else if (result != nullptr) notImported = typed;
    return result;
}

// The text cut to at most length bytes, never inside a UTF-8 sequence.
std::string CutBytes(const std::string& text, size_t length)
{
    if (text.size() <= length) return text;
    // The result may be shorter than length: with a limit of 22 and a three-byte character in
    // bytes 21 to 23, the cut falls after byte 20.
    return text.substr(0, UTF8CharacterCut(text, length));
}

// Serves both steps of a removal: without the Remove parameter it shows the confirmation page,
// with it the list is removed by name and the browser is sent to the domain's account list. It
// works from the name alone and takes no list object, unlike the other list pages.
VMutableData* WebRemoveList(const VDomainPage& page, const char* listName)
{
    VDomain* domain = page.domain;
    ZTError error = nullptr;
    if (page.request->hasParameter(&keyRemove)) {
        error = VMailList::removeLists(listName, nullptr, domain);
        if (error == nullptr)
            return FormHTMLJumpPage("List ^N removed", "../../^P.html", listName, nullptr,
                                    VDomainPages::tAccountListPage, 0);
    }
    // Reached on the first visit, with a null error, and after a failed removal, when the same
    // page is shown again with the reason.
    ZBRef<VMutableData> loaded = ZBRef<VMutableData>::adopt(page.loadTemplate("ListRemove"));
    if (!loaded) return nullptr;
    char domainName[255];
    page.domainName(&domainName);
    loaded->substituteStringWithHTMLEscapes(listName, 'N');
    loaded->substituteStringWithHTMLEscapes(domainName, 'D');
    loaded->substituteHTMLResultCode(error);
    return loaded.pass();
}

}  // namespace

namespace {

// The menu values for the bounce limit and, below, for the weight of a fatal bounce. Their
// lengths, 10 and 4, are written out where webSettings shows the menus, and each weight label
// belongs to the value at its index.
constexpr int bounceValues[] = {0, 1, 2, 3, 5, 10, 20, 50, 100, 200};
constexpr int weightValues[] = {1, 3, 10, 10000};
const char* const weightLabels[] = {"Non-Fatal", "3 Non-Fatal", "10 Non-Fatal", "Fatal"};
// The byte limit of each text area. It applies twice: when the form reads the posted text and
// again after ListTexts::convert has put it into the list's charset, where it can be longer.
constexpr unsigned int maxLongText = 4096;
// WebAdmin's list page templates declare UTF-8.
constexpr char webAdminListPageCharset[] = "utf-8";
// The texts of the settings page, each at its text area's marker.
struct TextField {
    const ZTString* key;
    char marker;
};

// A null charset matches no name, so callers may pass a list's or page's charset without testing
// it first.
bool NamesCharset(const char* charset, const char* name) { return charset != nullptr && ZTEqualStringsNoCase(charset, name); }

// A charset whose texts convert to and from UTF-8 character by character.
bool Convertible(const char* charset)
{
    // us-ascii is accepted by name because the conversions below handle it without a table, by
    // checking that each byte is below 0x80.
    return NamesCharset(charset, "utf-8") || NamesCharset(charset, "us-ascii") ||
           (charset != nullptr && UTF8Converter::hasTable(charset));
}

bool PureASCII(const std::string& text)
{
    // The cast is needed where char is signed: there a byte such as 0xE9 is negative, and a plain
    // comparison with 0x80 would not catch it.
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

// A text kept in charset, in UTF-8; false when its bytes are not of that charset.
bool StoredAsUTF8(const char* text, const char* charset, std::string& out)
{
    // The charset must have passed Convertible, as both callers check first. Only the utf-8 and
    // us-ascii branches can answer false; out then still holds the original bytes, which the
    // callers do not use.
    out = text;
    if (NamesCharset(charset, "utf-8")) return UTF8Converter::isValid(text);
    if (NamesCharset(charset, "us-ascii")) return PureASCII(out);
    ZBMutableData in, converted;
    in.appendCString(text);
    UTF8Converter::encode(in, charset, converted);
    out.assign(converted.bytes(), converted.length());
    return true;
}

// A UTF-8 text in charset; false when the charset lacks one of its characters.
bool UTF8InCharset(const std::string& text, const char* charset, std::string& out)
{
    // The reverse of StoredAsUTF8, with the same condition on charset. On false, out may hold an
    // incomplete text and must not be stored. An example is a euro sign for a list in ISO-8859-1,
    // which has no such character.
    out = text;
    if (NamesCharset(charset, "utf-8")) return true;
    if (NamesCharset(charset, "us-ascii")) return PureASCII(text);
    ZBMutableData in, converted;
    in.appendBytes(text.data(), unsigned(text.size()));
    const bool whole = UTF8Converter::decode(in, charset, converted);
    out.assign(converted.bytes(), converted.length());
    return whole;
}

// The list's texts are kept in the list's own charset, while a page shows and posts them in its
// own: mail declaring the list's charset must carry bytes of that charset.
class ListTexts {
public:
    // Keeps references to the form and the stored settings and the bare charset pointer, so all
    // three must outlive the object. The order of use is fixed: the form reads its fields, convert
    // runs for each text, and then field and area write the controls, since they show what convert
    // has left in the form or in typed.
    ListTexts(VSettingsForm& form, const VSettings& stored, const char* pageCharset)
        : form(form), stored(stored), pageCharset(pageCharset) {}

    // After the form's reads, with the list's charset as the form leaves it: a posted text the
    // form accepted goes into that charset; one with a character it lacks refuses the update.
    void convert(const ZTString* key, unsigned int maxLength, const char* listCharset)
    {
        const VWebSettings* request = form.getRequest();
        // When the page's charset has no conversion, the text stays in the form as posted, byte
        // for byte. A missing parameter is left for the caller to judge.
        if (!form.isUpdate() || !request->hasParameter(key) || !pageConvertible()) return;
        // The parameter comes as an allocated buffer. It is copied and freed at once, so that the
        // many returns below have nothing to release.
        char* value = request->getLongParameter(key);
        if (value == nullptr) return;
        const std::string posted = value;
        ZTFreeMem(&value);
        const std::string utf8 = NamesCharset(pageCharset, "utf-8") ? posted : PostedAsUTF8(posted.c_str(), pageCharset);
        // The form's current value tells whether the read succeeded: when it differs from what was
        // posted, the form has kept another value. The refusal is already recorded then, so only
        // the typed text is saved for showing.
        const char* accepted = form.text(key);
        if (accepted == nullptr || posted != accepted) {
            // Refused by the form's own checks: shown back as typed.
            typed[key->cString()] = utf8;
            return;
        }
        // With no conversion for the list's charset, the posted bytes accepted by the form are
        // stored unchanged.
        if (!Convertible(listCharset)) return;
        // A text whose bytes the page could only show as they are comes back as it was.
        const char* kept = stored.cStringForKey(key);
        std::string shown;
        // Take a utf-8 list whose stored text holds a lone byte 0xE9. shownText could not decode
        // it and gave the page the raw bytes; if the same bytes come back, converting them would
        // alter a text nobody edited. The variable shown is only a place for the unused result.
        if (kept != nullptr && posted == kept && !StoredAsUTF8(kept, listCharset, shown)) return;
        std::string converted;
        // The length is checked again because conversion changes it. Sixty accented letters posted
        // in ISO-8859-1 are 60 bytes, but 120 in a utf-8 list, above the 99 allowed for the real
        // name. The update is refused rather than the text cut.
        if (!UTF8InCharset(utf8, listCharset, converted) || converted.size() > maxLength) {
            form.refuse(&ParameterErrorCode, key);
            typed[key->cString()] = utf8;
            return;
        }
        // From here the form holds bytes of the list's charset. That is what updateSettings
        // receives, and what shownText expects when it turns the value back for the page.
        form.values().addString(converted.c_str(), key);
    }

    // Writes a one-line input for the text. A text known by its characters goes through the writer
    // that takes UTF-8 and the page's charset; one that cannot be decoded is written as its raw
    // bytes, which lets convert recognize it when it comes back.
    VBMutableData& field(VBMutableData& buffer, const ZTString* key, const char* listCharset, int size, int maxLength) const
    {
        std::string utf8;
        const char* text = shownText(key, listCharset, utf8);
        if (text == nullptr) return CFormHTMLUTF8StringField(buffer, key->cString(), utf8.c_str(), pageCharset, size, maxLength);
        return FormHTMLStringField(buffer, key, text, false, size, maxLength);
    }

    // The same choice between characters and raw bytes as in field, for a text area of 6 rows and
    // 70 columns.
    VBMutableData& area(VBMutableData& buffer, const ZTString* key, const char* listCharset) const
    {
        std::string utf8;
        const char* text = shownText(key, listCharset, utf8);
        if (text == nullptr) return CFormHTMLUTF8TextArea(buffer, key->cString(), utf8.c_str(), pageCharset, 6, 70);
        return FormHTMLTextArea(buffer, key, text, unsigned(std::strlen(text)), 6, 70, true);
    }

private:
    VSettingsForm& form;
    const VSettings& stored;
    const char* pageCharset;
    // Refused texts as typed, in UTF-8.
    std::map<std::string, std::string> typed;

    bool pageConvertible() const
    {
        return NamesCharset(pageCharset, "utf-8") || (pageCharset != nullptr && UTF8Converter::hasTable(pageCharset));
    }

    // Null with utf8 set when the text shows by its characters; else the bytes to show.
    const char* shownText(const ZTString* key, const char* listCharset, std::string& utf8) const
    {
        // A refused text comes before the form's value, so the administrator gets back what was
        // typed and can correct it. Such a text is kept in UTF-8 and does not depend on the list's
        // charset, which may be the very reason it was refused.
        auto refused = typed.find(key->cString());
        if (refused != typed.end() && pageConvertible()) {
            utf8 = refused->second;
            return nullptr;
        }
        const char* text = form.text(key);
        if (text == nullptr) text = "";
        // The order of the tests matters: StoredAsUTF8 may run only for a charset that Convertible
        // accepts. If a test fails, utf8 is of no use and the stored bytes are returned instead.
        if (pageConvertible() && Convertible(listCharset) && StoredAsUTF8(text, listCharset, utf8)) return nullptr;
        return text;
    }
};

// The charsets a list may name (us-ascii says nothing a list needs).
const char* const* ListCharsets() { return KnownCharsets + 1; }
// Skips the first entry just as ListCharsets does. The two tables are matched by index, so both
// must be shifted by the same amount or the menu would show each charset under its neighbour's
// label.
const char* const* ListCharsetLabels() { return KnownCharsetsInformal + 1; }

// The list's settings with every option the file leaves out as the list applies it, so that
// the pages show (and post back) what is in force.
VSettings* EffectiveSettings(const VMailList& list)
{
    // The settings object is filled in and handed to the caller, who adopts it. The list's options
    // are only read, so showing a page changes nothing in the list.
    VSettings* settings = list.getSettings();
    const VMailListOptions& o = list.getOptions();
    using K = VMailListKeys;
    // Only missing keys are filled in. A value the file does give stays as it is, even where the
    // option in force differs from it.
    auto absent = [&](const ZTString& key) { return settings->objectForKey(&key) == nullptr; };
    // The options are grouped by kind because each kind is written by its own call: flags, words,
    // sizes, plain numbers and time periods. An option put in the wrong group would be stored in a
    // form its reader does not expect.
    const std::pair<const ZTString*, bool> flags[] = {
        {&K::keyStore, o.store},           {&K::keyConfirmation, o.confirmation},
        {&K::keyCheckDigestSubject, o.checkDigestSubject}, {&K::keyKeepToAndCc, o.keepToAndCc},
        {&K::keyFeedPrefixMode, o.feedPrefixMode}, {&K::keyCheckCharset, o.checkCharset},
        {&K::keyFailureNotification, o.failureNotification}, {&K::keyTillConfirmed, o.tillConfirmed}};
    for (const auto& [key, value] : flags)
        if (absent(*key)) settings->addBoolean(value, key);
    const std::pair<const ZTString*, const char*> words[] = {
        {&K::keyPostings, o.postings},   {&K::keyDistribution, o.distribution}, {&K::keySubscribe, o.subscribe},
        {&K::keyOwnerCheck, o.ownerCheck}, {&K::keyFormat, o.format},         {&K::keyReply, o.reply},
        {&K::keyCharset, o.charset},     {&K::keyDigestFormat, o.digestFormat}, {&K::keyBrowse, o.browse},
        {&K::keySaveReports, o.saveReports}, {&K::keySaveRequests, o.saveRequests}, {&K::keyRealName, o.realName}};
    // A word option may be null. Its key then stays absent, and code that reads it must be ready
    // for null, as webSettings is for the charset.
    for (const auto& [key, value] : words)
        if (absent(*key) && value != nullptr) settings->addString(value, key);
    const std::pair<const ZTString*, int> sizes[] = {
        {&K::keySizeLimit, o.sizeLimit}, {&K::keyDigestSizeLimit, o.digestSizeLimit}, {&K::keyArchiveSizeLimit, o.archiveSizeLimit}};
    for (const auto& [key, value] : sizes)
        if (absent(*key)) settings->addSize(value, key);
    const std::pair<const ZTString*, int> numbers[] = {
        {&K::keyFirstModerated, o.firstModerated}, {&K::keyDigestMessageLimit, o.digestMessageLimit},
        {&K::keyArchiveMessageLimit, o.archiveMessageLimit}, {&K::keyArchiveSwapPeriod, o.archiveSwapPeriod},
        {&K::keyFatalWeight, o.fatalWeight}, {&K::keyMaxBounces, o.maxBounces}};
    for (const auto& [key, value] : numbers)
        if (absent(*key)) settings->addInt(value, key);
    const std::pair<const ZTString*, int> times[] = {
        {&K::keyDigestPeriod, o.digestPeriod}, {&K::keyDigestTimeOfDay, o.digestTimeOfDay},
        {&K::keyCoolOffPeriod, o.coolOffPeriod}, {&K::keyCleanupPeriod, o.cleanupPeriod},
        {&K::keyUnsubBouncedPeriod, o.unsubBouncedPeriod}};
    for (const auto& [key, value] : times)
        if (absent(*key)) settings->addTimeDelta(value, key);
    return settings;
}

}  // namespace

// Handles a submission, if there is one, and then fills the page's markers from the same form
// object, so that one pass serves both. The result is null when nothing was submitted,
// UpdatedResultCode after a successful update, and otherwise the first error found. The page is
// filled in each of these cases, and the body with the markers must already be in it.
ZTError VMailList::webSettings(VWebSettings* request, VMutableData* page, bool logLevelField, const char* pageCharset,
                               const char** refused)
{
    ZBRef<VSettings> current = ZBRef<VSettings>::adopt(EffectiveSettings(*this));
    // The form works on the settings held by current, and listTexts on both, so the three are
    // declared in this order and go away in the reverse one.
    VSettingsForm form(request, page, current.get());
    ListTexts listTexts(form, *current, pageCharset);
    const TextField texts[] = {{&keyFeedHeader, 'E'},     {&keyFeedTrailer, 'J'}, {&keyConfirmationText, 'V'},
                               {&keyPolicyText, 'l'},     {&keyByeByeText, 'b'},  {&keyWarningText, 'u'}};
    ZTError result = nullptr;
    if (form.isUpdate()) {
        int till = 0;
        // This is a pair of radio buttons, of which a browser sends one. A missing value or one
        // other than 0 or 1 therefore refuses the update instead of counting as a default.
        if (request->getNumericParameter(&till, 0, 1, &keyTillConfirmed)) form.values().addBoolean(till == 1, &keyTillConfirmed);
        else form.refuse(&ParameterErrorCode);
        // The WebAdmin frame carries the list's log level; the owner's page does not.
        if (logLevelField) form.readLevel(&keyLogLevel);
        form.readText(&keyRealName, 99);
        form.readEnum(&keySubscribe, subscribeModes);
        form.readEnum(&keyOwnerCheck, ownerCheckModes);
        form.readEnum(&keyPostings, postingModes);
        form.readCheckBox(&keyConfirmation);
        form.readSize(&keySizeLimit, -1, INT_MAX);
        form.readNumber(&keyFirstModerated, 0, INT_MAX);
        form.readEnum(&keyFormat, formatModes);
        form.readEnum(&keyReply, replyModes);
        form.readEnum(&keyCharset, ListCharsets());
        form.readEnum(&keySaveReports, saveReportModes);
        form.readEnum(&keySaveRequests, saveRequestModes);
        form.readEnabled(&keyStore);
        form.readCheckBox(&keyFailureNotification);
        form.readCheckBox(&keyKeepToAndCc);
        // Read back from the form after readEnabled, so the choices below follow the archive
        // switch as just submitted and not the list's present state. Moving this above the read
        // would check the distribution mode against the wrong table.
        const bool store = form.flag(&keyStore, options.store);
        if (store) form.readCheckBox(&keyCheckDigestSubject);
        else form.values().addBoolean(false, &keyCheckDigestSubject);
        // Without an archive only the shorter table is accepted. A submission that turns the
        // archive off while naming a mode outside that table does not pass.
        form.readEnum(&keyDistribution, store ? distributionModes : feedDistributionModes);
        form.readCheckBox(&keyCheckCharset);
        form.readCheckBox(&keyFeedPrefixMode);
        form.readText(&keyFeedSubjectPrefix, 100);
        for (const TextField& text : texts) {
            // A missing text refuses the whole update. An emptied text area still posts its
            // parameter, so clearing a text remains possible.
            if (request->hasParameter(text.key)) form.readText(text.key, maxLongText, true);
            else form.refuse(&ParameterErrorCode);
        }
        form.readNumber(&keyMaxBounces, 0, INT_MAX);
        form.readNumber(&keyFatalWeight, 0, INT_MAX);
        // The cool-off and cleanup periods may run from one hour (3600 seconds) to 10 days
        // (864000), the period for bounced addresses up to 30 days (2592000). The same bounds are
        // given to showTime below and must be changed together with these.
        form.readTime(&keyCoolOffPeriod, 3600, 864000);
        form.readTime(&keyCleanupPeriod, 3600, 864000);
        form.readTime(&keyUnsubBouncedPeriod, 3600, 2592000);
        ZBRef<ZTArray> suppl = ZBRef<ZTArray>::adopt(new ZTArray(4, ZTObject::plainObject));
        // Reads the repeated field by index until one is missing. A blank entry is skipped but
        // does not end the loop, so emptying one of several inputs removes just that name.
        for (int n = 0; request->hasParameter(&keySupplFields, n); n++) {
            char field[100];
            if (!request->getStringParameter(field, sizeof field, &keySupplFields, n) || field[0] == 0) continue;
            ZBRef<ZTString> name = ZBRef<ZTString>::adopt(new ZTString(field, ZTObject::plainObject));
            suppl->addObject(name.get());
        }
        // Set even when no name is left: the empty array is what replaces the earlier names.
        form.values().setObjectForKey(suppl.get(), &keySupplFields);
        // The charset as the form now has it. When one submission changes both the charset and a
        // text, the text must go into the new charset, so the conversions wait until readEnum and
        // all the text reads are done.
        const char* chosen = form.text(&keyCharset);
        listTexts.convert(&keyRealName, 99, chosen);
        listTexts.convert(&keyFeedSubjectPrefix, 100, chosen);
        for (const TextField& text : texts) listTexts.convert(text.key, maxLongText, chosen);
        // Checked whole by the list: a refused value changes nothing.
        result = form.refusal();
        // Gives the caller the name of the refused field for its message. It is set only during an
        // update, so the caller must start with null.
        if (refused != nullptr) *refused = form.refusedName();
        if (result == nullptr) result = updateSettings(&form.values());
        if (result == nullptr) result = &UpdatedResultCode;
    }

    // Taken again after the update, so the page shows the controls that fit the archive switch now
    // in the form.
    const bool store = form.flag(&keyStore, options.store);
    form.showEnabled(&keyStore, 'g');
    page->deleteHTMLportion('G', !store);
    VBMutableData control(1024);
    const bool till = form.flag(&keyTillConfirmed, options.tillConfirmed);
    page->substituteData(FormHTMLRadioButton(control, &keyTillConfirmed, 0, !till), 'R');
    control.setLength(0);
    page->substituteData(FormHTMLRadioButton(control, &keyTillConfirmed, 1, till), 'r');
    // Follows the form, as the conversions above did, so a text just converted into a newly chosen
    // charset is decoded with that same charset. The option is the fallback when the form has no
    // charset.
    const char* listCharset = form.text(&keyCharset);
    if (listCharset == nullptr) listCharset = options.charset;
    page->substituteData(listTexts.field(control, &keyRealName, listCharset, 30, 99), 'N');
    form.showEnum(&keySubscribe, subscribeModes, 'S');
    form.showEnum(&keyOwnerCheck, ownerCheckModes, 'K');
    form.showEnum(&keyPostings, postingModes, 'O');
    form.showCheckBox(&keyConfirmation, 's');
    form.showSize(&keySizeLimit, 'I');
    form.showEnum(&keyFormat, formatModes, 'F');
    form.showEnum(&keyReply, replyModes, 'Q');
    control.setLength(0);
    page->substituteData(FormHTMLEnumMenu(control, &keyCharset, ListCharsets(), listCharset,
                                          ListCharsetLabels()),
                         '_');
    form.showCheckBox(&keyFailureNotification, 'W');
    form.showCheckBox(&keyCheckCharset, 'n');
    // Offers the table that the read above checks against, so each mode in the menu is one the
    // next submission can pass, provided the archive switch is not changed with it.
    form.showEnum(&keyDistribution, store ? distributionModes : feedDistributionModes, 'T');
    if (store) form.showCheckBox(&keyCheckDigestSubject, 'j');
    else page->substituteString(nullptr, 'j');
    form.showMenu(&keyFirstModerated, postValues, postModes, 9, options.firstModerated, 'X');
    page->substituteData(listTexts.field(control, &keyFeedSubjectPrefix, listCharset, 20, 100), 'B');
    form.showCheckBox(&keyFeedPrefixMode, 'i');
    for (const TextField& text : texts) page->substituteData(listTexts.area(control, text.key, listCharset), text.marker);
    form.showMenu(&keyMaxBounces, bounceValues, nullptr, 10, options.maxBounces, 'x');
    form.showMenu(&keyFatalWeight, weightValues, weightLabels, 4, options.fatalWeight, 'f');
    form.showTime(&keyCoolOffPeriod, 3600, 864000, 'e');
    form.showTime(&keyCleanupPeriod, 3600, 864000, 'c');
    form.showTime(&keyUnsubBouncedPeriod, 3600, 2592000, 'H');
    form.showEnum(&keySaveReports, saveReportModes, 'o');
    form.showEnum(&keySaveRequests, saveRequestModes, 'q');
    form.showCheckBox(&keyKeepToAndCc, 'y');
    VBMutableData cells(512);
    const ZTObject* given = form.values().objectForKey(&keySupplFields);
    // The value is checked to be an array before the cast; another kind of object under this key
    // counts as no names at all.
    const ZTArray* listed = given != nullptr && ZTArray::inClass(given) ? static_cast<const ZTArray*>(given) : nullptr;
    const int listedCount = listed != nullptr ? int(listed->count()) : 0;
    // Runs one step past the last name to add a blank input for a new one: two stored names give
    // three inputs. All of them share one field name, which the reading loop above takes by index.
    for (int i = 0; i <= listedCount; i++) {
        const ZTString* name = i < listedCount ? listed->stringAtIndex(i) : nullptr;
        cells.appendHTML("<TD>");
        control.setLength(0);
        cells.appendFragment(FormHTMLStringField(control, &keySupplFields, name != nullptr ? name->cString() : "", false, 10, 100));
        cells.appendHTML("</TD>");
    }
    page->substituteData(cells, 'Z');
    return result;
}

namespace {

// Starts at 1 because webArchiveSettings accepts no smaller digest message limit, while the
// archive limits below start at 0, its lowest accepted value. The menu calls give the lengths as
// 12 and 13.
constexpr int digestLimitValues[] = {1, 2, 3, 5, 10, 20, 50, 100, 200, 1000, 10000, 100000};
constexpr int archiveLimitValues[] = {0, 1, 2, 3, 5, 10, 20, 50, 100, 200, 1000, 10000, 100000};
// Swap periods in months, with -1 for none: 12 is labelled "year" and 60 "5 years". The nine
// labels are matched by index.
constexpr int swapValues[] = {-1, 1, 2, 3, 6, 12, 24, 36, 60};
const char* const swapLabels[] = {"never", "month", "2 months", "3 month", "6 month", "year", "2 years", "3 years", "5 years"};

}  // namespace

// Works like webSettings for the archive and digest options, with one difference: a list that
// keeps no archive is turned away before the page is touched. Both callers handle that case
// themselves by blanking the place of the form.
ZTError VMailList::webArchiveSettings(VWebSettings* request, VMutableData* page, const char* pageCharset,
                                      const char** refused)
{
    // Cleared before the early return below, so the caller finds no stale field name.
    if (refused != nullptr) *refused = nullptr;
    if (!options.store) return &ParameterErrorCode;
    ZBRef<VSettings> current = ZBRef<VSettings>::adopt(EffectiveSettings(*this));
    VSettingsForm form(request, page, current.get());
    ListTexts listTexts(form, *current, pageCharset);
    // The charset is not among this page's fields, so it cannot change during the request and can
    // be read once, before the update.
    const char* listCharset = form.text(&keyCharset);
    if (listCharset == nullptr) listCharset = options.charset;
    const TextField texts[] = {{&keyDigestHeader, 'Y'}, {&keyDigestTrailer, 'P'}, {&keyTOCLine, 'W'}, {&keyTOCTrailer, 'K'}};
    ZTError result = nullptr;
    if (form.isUpdate()) {
        form.readSize(&keyArchiveSizeLimit, -1, INT_MAX);
        form.readNumber(&keyArchiveMessageLimit, 0, INT_MAX);
        form.readNumber(&keyArchiveSwapPeriod, -1, INT_MAX);
        form.readEnum(&keyDigestFormat, digestFormats);
        form.readEnum(&keyBrowse, browseModes);
        form.readTime(&keyDigestPeriod, 0, 15552000);
        // The menu's values are the half hours of the day, in seconds.
        int timeOfDay = 0;
        // Accepts 0 up to 84600, which is 23:30, in steps of 1800: 5400 is 1:30, while 5000 is
        // refused. If the parameter is absent, the setting is left alone and no error is raised.
        if (request->getNumericParameter(&timeOfDay, 0, 86400 - 1800, &keyDigestTimeOfDay) && timeOfDay % 1800 == 0)
            form.values().addTimeDelta(timeOfDay, &keyDigestTimeOfDay);
        else if (request->hasParameter(&keyDigestTimeOfDay))
            form.refuse(&ParameterErrorCode);
        form.readSize(&keyDigestSizeLimit, -1, INT_MAX);
        form.readNumber(&keyDigestMessageLimit, 1, INT_MAX);
        form.readText(&keyDigestSubject, 100);
        listTexts.convert(&keyDigestSubject, 100, listCharset);
        for (const TextField& text : texts) {
            if (request->hasParameter(text.key)) form.readText(text.key, maxLongText, true);
            else form.refuse(&ParameterErrorCode);
            // Each text can be converted right after its read, because no later field of this page
            // changes the charset.
            listTexts.convert(text.key, maxLongText, listCharset);
        }
        result = form.refusal();
        if (refused != nullptr) *refused = form.refusedName();
        if (result == nullptr) result = updateSettings(&form.values());
        if (result == nullptr) result = &UpdatedResultCode;
    }
    VBMutableData control(1024);
    form.showEnum(&keyDigestFormat, digestFormats, 'B');
    form.showEnum(&keyBrowse, browseModes, 'k');
    form.showTime(&keyDigestPeriod, 0, 15552000, 'p');
    page->substituteData(FormHTMLTimeOfDayMenu(control, &keyDigestTimeOfDay, form.time(&keyDigestTimeOfDay, options.digestTimeOfDay)), 'y');
    form.showMenu(&keyDigestMessageLimit, digestLimitValues, nullptr, 12, options.digestMessageLimit, 't');
    form.showSize(&keyDigestSizeLimit, 'i');
    form.showSize(&keyArchiveSizeLimit, 'h');
    form.showMenu(&keyArchiveMessageLimit, archiveLimitValues, nullptr, 13, options.archiveMessageLimit, 'v');
    form.showMenu(&keyArchiveSwapPeriod, swapValues, swapLabels, 9, options.archiveSwapPeriod, 'm');
    control.setLength(0);
    page->substituteData(listTexts.field(control, &keyDigestSubject, listCharset, 20, 100), 'C');
    for (const TextField& text : texts) page->substituteData(listTexts.area(control, text.key, listCharset), text.marker);
    return result;
}

// Puts the form body into the frame before the fields are filled, since their markers are in the
// body. If either template fails to load, there is no page.
VMutableData* VMailList::webAdminArchiveSettings(const VDomainPage& caller)
{
    ZBRef<VMutableData> page = ZBRef<VMutableData>::adopt(caller.loadTemplate("ListArchiveSettings"));
    ZBRef<VMutableData> body = ZBRef<VMutableData>::adopt(caller.loadTemplate("ListArchiveMain"));
    if (!page || !body) return nullptr;
    // Without an archive there is nothing to set here.
    if (options.store) page->substituteData(*body, 'U');
    else page->substituteString(nullptr, 'U');
    const char* refused = nullptr;
    ZTError result = webArchiveSettings(caller.request, page.get(), webAdminListPageCharset, &refused);
    // webArchiveSettings reports an error for any list without an archive. It is dropped when the
    // administrator only opened the page and kept when something was submitted.
    if (!options.store && !caller.request->hasParameter(&keyUpdate)) result = nullptr;
    // A field name helps only with a parameter error; other results are shown without one.
    page->substituteHTMLRefusal(result, result == &ParameterErrorCode ? refused : nullptr);
    page->substituteStringWithHTMLEscapes(getName(), 'A');
    char domainName[255];
    caller.domainName(&domainName);
    page->substituteStringWithHTMLEscapes(domainName, 'D');
    page->substituteStringWithHTMLEscapes(ownerName, 'w');
    return page.pass();
}

VMutableData* VMailList::webAdminSettings(const VDomainPage& caller)
{
    VWebSettings* request = caller.request;
    ZTError renameError = nullptr;
    // Removes nothing: it only leads to the confirmation page, where WebRemoveList does the work.
    // This list's lock is released when the present request ends.
    if (request->hasParameter(&keyRemove))
        return FormHTMLJumpPage("Removing ^N...", "ListRemove.html", getName(), nullptr, nullptr, 0);
    if (request->hasParameter(&keyRename)) {
        char newName[200];
        // With a blank new name the request goes on as an ordinary view or update of the settings.
        if (request->getStringParameter(newName, sizeof newName, &keyNewName) && newName[0] != 0) {
            renameError = renameList(newName);
            // The old address no longer names a list after a rename, so the browser is sent to the
            // same page under the new name. On failure the settings page is built as usual and
            // shows the error.
            if (renameError == nullptr)
                return FormHTMLJumpPage("Renamed into ^N...", "../^N/ListSettings.html", newName, nullptr, nullptr, 0);
        }
    }
    ZBRef<VMutableData> page = ZBRef<VMutableData>::adopt(caller.loadTemplate("ListSettings"));
    ZBRef<VMutableData> body = ZBRef<VMutableData>::adopt(caller.loadTemplate("ListMain"));
    if (!page || !body) return nullptr;
    page->substituteData(*body, 'U');
    const char* refused = nullptr;
    ZTError result = webSettings(request, page.get(), true, webAdminListPageCharset, &refused);
    VBMutableData control(512);
    // Built after webSettings, so a log level changed by this submission already shows.
    page->substituteData(FormHTMLLogMenu(control, logLevel, &keyLogLevel), 'L');
    page->substituteStringWithHTMLEscapes(getName(), 'A');
    char domainName[255];
    caller.domainName(&domainName);
    page->substituteStringWithHTMLEscapes(domainName, 'D');
    page->substituteStringWithHTMLEscapes(ownerName, 'w');
    ZBRef<VMutableData> block = ZBRef<VMutableData>::adopt(caller.loadTemplate(tRenameRemovePage.cString(), nullptr));
    // The rename and remove block is optional: without its template the marker is blanked and the
    // rest of the page still works. "List" fills the word for the kind of object in the block.
    if (block) {
        block->substituteString("List", 'N');
        page->substituteData(*block, 'z');
    } else {
        page->substituteString(nullptr, 'z');
    }
    // A failed rename is reported in place of the settings result, as the page has room for one
    // message.
    if (renameError != nullptr) page->substituteHTMLResultCode(renameError);
    else page->substituteHTMLRefusal(result, result == &ParameterErrorCode ? refused : nullptr);
    return page.pass();
}


// Carries out at most one of create or import, mode change, unsubscribe and bounce, then a posting
// counter change if asked, and last builds the controls and the table from the subscribers as they
// stand after that. An action's error does not stop the page: it is returned for the caller to
// show.
ZTError VMailList::webSubscribers(VWebSettings* request, VMutableData* page)
{
    // The only early return. If the subscribers cannot be loaded, the error goes back with the
    // page's markers not yet filled.
    ZT_TRY(loadSubscription());
    // Without confirmation the choice to ask for it is left out and the indexes shift by one:
    // "silently" is 2 in the full table and 1 in the shortened one. The posted index is read
    // against the same table the menu was built from.
    const char* const* actions = options.confirmation ? subscribeActionModes : subscribeActionModes + 1;
    const int actionCount = CountOf(actions);
    int action = actionCount - 1;  // "silently"
    (void)request->getNumericParameter(&action, 0, actionCount - 1, &fieldWelcome);
    const char* actionWord = actions[action];
    // Comparing pointers works because actions points into subscribeActionModes itself. A null
    // confirmation leaves the request to be confirmed by the subscriber; the other two choices
    // pass it as already confirmed.
    const char* confirmation = actionWord == subscribeActionModes[0] ? nullptr : PreConfirmedString;
    const bool notify = actionWord != subscribeActionModes[2];
    const bool selectAll = request->hasParameter(&keySelectAll);
    const char* const* modes = options.store ? distributionModes : feedDistributionModes;
    const int modeCount = CountOf(modes);
    // Starts with the table's first mode, gives way to the list's default distribution if the
    // table has it, and last to the mode picked in the form.
    const char* newMode = modes[0];
    for (int i = 0; i < modeCount; i++)
        if (strcasecmp(modes[i], options.distribution) == 0) newMode = modes[i];
    int modeIndex = 0;
    if (request->getNumericParameter(&modeIndex, 0, modeCount - 1, &fieldNewMode)) newMode = modes[modeIndex];
    // The filter is cut to what its input field can hold, as a shorter filter does no harm. The
    // new address is kept whole, so that its length can be checked below.
    std::string filter = CutBytes(ReadText(*request, &keyFilter), maxNameField);
    std::string newName = ReadText(*request, &keyNewName);
    int limit = 1000;
    (void)request->getNumericParameter(&limit, 10, INT_MAX, &keyLimit);

    // Every checked address in turn, stopping at the first error.
    auto forChecked = [&](auto act) -> ZTError {
        for (int n = 0;; n++) {
            char address[255];
            // Browsers send only the checked boxes, so the indexes have no gaps and the first
            // missing one ends the loop. After an error, the addresses before it have already been
            // changed.
            if (!request->getStringParameter(address, sizeof address, &fieldSub, n)) return nullptr;
            if (address[0] == 0) continue;
            ZT_TRY(act(address));
        }
    };
    ZTError result = nullptr;
    int badLine = -1;
    std::string notImported;  // the posted lines an import stopped before, shown to be corrected
    // One button serves both entries, and a typed address comes before the import text, which is
    // read only when the address is empty.
    if (request->hasParameter(&keyCreate)) {
        if (!newName.empty()) {
            AddressBuffer address = {}, comment = {};
            // The limit is 396 bytes, four for each of the 99 characters. The text must read as
            // one whole address, with an optional display name that lands in comment.
            if (newName.size() > maxTypedName || !ReadWholeSubscriberAddress(newName.c_str(), &address, &comment)) {
                result = &IncorrectEMailAddressError;
            } else {
                RemoveQuotes(comment);
                const std::string typed = qualifyTypedAddress(address);
                result = subscribe(typed.c_str(), comment, notify, true, newMode, confirmation, nullptr);
                if (result == nullptr) {
                    // Shown at once: the filter gives way until the new line matches it.
                    while (!filter.empty() && !MatchFilter(typed.c_str(), filter.c_str()) && !MatchFilter(comment, filter.c_str()))
                        filter.pop_back();
                    // Cleared only on success, so a refused address stays in its field to be
                    // corrected.
                    newName.clear();
                }
            }
        } else {
            result = ImportTyped(*this, *request, actionWord, badLine, notImported);
        }
    } else if (request->hasParameter("ChangeMode")) {
        // A mode change is a subscription of an address already in the list under the chosen mode.
        // It passes an empty display name and follows the same confirmation and notice choice as a
        // new one.
        result = forChecked([&](const char* address) {
            return subscribe(address, "", notify, true, newMode, confirmation, nullptr);
        });
    } else if (request->hasParameter("unsubscribe")) {
        result = forChecked([&](const char* address) {
            return subscribe(address, "", notify, true, unsubscribeOperation, confirmation, nullptr);
        });
    } else if (request->hasParameter("Failed")) {
        // The outcome of each bounce is ignored, so this action goes through all the checked
        // addresses and reports no error.
        result = forChecked([&](const char* address) -> ZTError {
            (void)processBounce(address, false);
            return nullptr;
        });
    }
    int posts = 0;
    // Stands outside the chain above, with its own button. The number is stored negated, as a
    // count of postings still to be moderated: 5 sets -5 and 0 sets plain counting. An error here
    // replaces an earlier one.
    if (request->hasParameter("Postings") && request->getNumericParameter(&posts, 0, INT_MAX, &fieldPosts)) {
        ZTError failed = forChecked([&](const char* address) { return setPosts(address, -posts); });
        if (failed != nullptr) result = failed;
    }

    VBMutableData control(512);
    page->substituteData(FormHTMLLimitMenu(control, &keyLimit, limit), 'I');
    control.setLength(0);
    page->substituteData(FormHTMLStringField(control, &keyFilter, filter.c_str(), false, 30, int(maxNameField)), 'F');
    control.setLength(0);
    page->substituteData(FormHTMLStringField(control, &keyNewName, newName.c_str(), false, 30, int(maxNameField)), 'N');
    control.setLength(0);
    page->substituteData(FormHTMLEnumMenu(control, &fieldWelcome, actions, actionWord), 'R');
    control.setLength(0);
    page->substituteData(FormHTMLMenu(control, &fieldPosts, postValues, postModes, 9, 0), 'P');
    control.setLength(0);
    page->substituteData(FormHTMLEnumMenu(control, &fieldNewMode, modes, newMode), 'O');
    page->substituteStringWithHTMLEscapes(notImported.c_str(), 'X');
    page->substituteStringWithHTMLEscapes(getName(), 'A');
    page->substituteStringWithHTMLEscapes(domain != nullptr ? domain->getName() : "", 'D');
    if (badLine >= 0) {
        // The text puts a new ^M after the line number, and the caller fills that one with the
        // result. Callers must therefore set the result code after this method has run, or the
        // line number would find no marker.
        page->substituteString("Line: ^0 ^M", 'M');
        page->substituteNumber(badLine + 1, '0');
    }

    VBMutableData rows(4096);
    int shown = 0;
    const unsigned int now = ZTGMTNonExactTime();
    const std::string& text = subscribers.text();
    // Stops at the end of the text or once limit rows are made. Lines passed over do not count
    // towards the limit, so a filter can reach matches far down the list.
    for (std::size_t start = 0; start < text.size() && shown < limit;) {
        std::size_t lf = text.find('\n', start);
        // A last line without its line end is taken up to the end of the text; start then lies
        // past the end and the loop stops.
        if (lf == std::string::npos) lf = text.size();
        const char* line = text.data() + start;
        start = lf + 1;
        char address[255], name[maxNameField + 1];
        // line points into the whole text and is not ended by a null, so the fields are read with
        // the subscriber line readers. A line whose address or name cannot be read into its buffer
        // gets no row.
        if (!ReadSubscriberField(line, subscriberAddress, address, sizeof address) ||
            !ReadSubscriberField(line, subscriberDisplayName, name, sizeof name))
            continue;
        if (!MatchFilter(address, filter.c_str()) && !MatchFilter(name, filter.c_str())) continue;
        VBMutableData row(512);
        row.appendHTML("<TR><TD>^0</TD><TD>^1</TD><TD>^2</TD><TD NOWRAP>^3</TD><TD NOWRAP ALIGN=RIGHT>^4</TD>"
                       "<TD ALIGN=RIGHT>^5</TD><TD NOWRAP>^6 </TD><TD NOWRAP>^7 </TD></TR>\r\n");
        control.setLength(0);
        row.substituteData(CFormHTMLCheckBox(control, fieldSub.cString(), address, selectAll), '0');
        row.substituteStringWithHTMLEscapes(address, '1');
        const char* mode = SubscriberModeWord(FindConstTabbedField(line, subscriberMode));
        row.substituteStringWithHTMLEscapes(mode == subscribeOperation     ? "pending"
                                            : mode == unsubscribeOperation ? "unsub"
                                            : mode != nullptr              ? mode
                                                                           : "???",
                                            '2');
        row.substituteShortDate(GetSubscriberTime(line, subscriberSince), '3', "Not Yet");
        const int count = GetSubscriberNumber(line, subscriberPosts);
        // The three special counts must be tested before the general negative case, which would
        // otherwise show -10000 as "10000 mod". A count of -3 shows as "3 mod", and 0 or more is
        // the plain number of postings.
        if (count == -10002) row.substituteString("<FONT COLOR=green><B>special</B></FONT>", '4');
        else if (count == -10001) row.substituteString("<FONT COLOR=red><B>XXX</B></FONT>", '4');
        else if (count == -10000) row.substituteString("<FONT COLOR=Purple><B>mod all</B></FONT>", '4');
        else if (count < 0) {
            // The replacement text brings its own ^4, which the next line fills. The bounce column
            // below works the same way with ^5.
            row.substituteString("<FONT COLOR=Maroon>^4 mod</FONT>", '4');
            row.substituteNumber(-count, '4');
        } else {
            row.substituteNumber(count, '4');
        }
        const int bounces = GetSubscriberNumber(line, subscriberBounces);
        // Turns red from half the list's limit on: with a limit of 10 from the fifth bounce, and
        // with 5 from the second, as the division drops the remainder. The test for zero keeps a
        // low limit from marking subscribers who have no bounces.
        if (bounces != 0 && bounces >= options.maxBounces / 2) row.substituteString("<FONT COLOR=red>^5</FONT>", '5');
        if (bounces != 0) row.substituteNumber(bounces, '5');
        else row.substituteString(nullptr, '5');
        const unsigned int last = GetSubscriberTime(line, subscriberLastBounce);
        // recentBounce is 20 days in seconds. The sum is made in 64 bits because in 32 bits a late
        // time would wrap to a small number, and a recent bounce would then look old.
        if (last == 0 || uint64_t(last) + recentBounce < now) row.substituteString(nullptr, '6');
        else row.substituteShortDate(last, '6', nullptr);
        std::string display = name;
        // Names of up to 24 bytes are shown whole. A longer one keeps at most 22 bytes and gets
        // three dots, so it takes no more than 25.
        if (display.size() > 24) display = CutBytes(display, 22) + "...";
        row.substituteStringWithHTMLEscapes(display.c_str(), '7');
        rows.appendFragment(row);
        shown++;
    }
    // Keeps the table from being empty when no line matches.
    if (shown == 0) rows.appendHTML("<TR><TD colspan=0>&nbsp;</TD></TR>\r\n");
    page->substituteData(rows, 'U');
    page->substituteNumber(shown, 'C');
    page->substituteNumber(subscribers.lineCount(), 'T');
    return result;
}

VMutableData* VMailList::webAdminSubscribers(const VDomainPage& caller)
{
    ZBRef<VMutableData> page = ZBRef<VMutableData>::adopt(caller.loadTemplate("Subscribers"));
    ZBRef<VMutableData> body = ZBRef<VMutableData>::adopt(caller.loadTemplate("SubscrMain"));
    if (!page || !body) return nullptr;
    page->substituteData(*body, 'U');
    // The body is already in the page here, and the result code waits until the end, after
    // webSubscribers may have put a line number in front of its marker.
    ZTError result = webSubscribers(caller.request, page.get());
    page->substituteStringWithHTMLEscapes(getName(), 'A');
    char domainName[255];
    caller.domainName(&domainName);
    page->substituteStringWithHTMLEscapes(domainName, 'D');
    page->substituteStringWithHTMLEscapes(ownerName, 'w');
    page->substituteHTMLResultCode(result);
    return page.pass();
}

namespace {

// A WebUser page of a list the session's account owns: the prototype with the WebAdmin form
// at "^U", filled by fill (which gives the result shown at "^M").
template <typename Fill>
VMutableData* OwnerPage(VWebSession& session, VWebSession::PageContext& context, const char* prototype,
                        const char* form, Fill fill)
{
    // Set before anything can fail. The page shows the list's present state and may carry the
    // result of an action, so it must not be served again from a cache.
    context.cacheable = false;
    VAccount* account = session.getAccount();
    VDomain* domain = account != nullptr ? account->getDomain() : nullptr;
    if (domain == nullptr) return nullptr;
    // The search is limited to lists owned by the session's account, so a name belonging to
    // another owner gives no page. The list stays locked until the function returns, which covers
    // fill and the uses of its name below.
    VLockedList list(VMailList::findListByName(context.rest, account->getName(), domain, VMailList::withLock, 0, false));
    if (list.get() == nullptr) return nullptr;
    ZBRef<VMutableData> page = ZBRef<VMutableData>::adopt(session.getHTMLPrototype(prototype));
    ZBRef<VMutableData> body = ZBRef<VMutableData>::adopt(LoadWebAdminFile(form, &HTMLSuffix, &AccountsWebFolder, domain));
    if (!page || !body) return nullptr;
    // fill runs first and must put the body into the page itself, as only it knows whether the
    // list has anything to show there. The name, domain and charset markers are replaced
    // afterwards, so those inside the body are filled too.
    page->substituteHTMLResultCode(fill(*list.get(), *page, *body));
    page->substituteStringWithHTMLEscapes(list.get()->getName(), 'A');
    page->substituteStringWithURLEscapes(list.get()->getName(), 'a');
    page->substituteStringWithHTMLEscapes(domain->getName(), 'D');
    // The charset the page declares is the one the settings pages hand to ListTexts, so the
    // browser posts texts back in the charset they are converted from.
    page->substituteStringWithHTMLEscapes(session.pageCharset(), '=');
    return page.pass();
}

// "Subscribers/NAME.html", "ListArchive/NAME.html" and "List/NAME.html" of the owner's session.
VMutableData* SessionSubscribersPage(VWebSession& session, VWebSettings& request, VWebSession::PageContext& context)
{
    return OwnerPage(session, context, "Subscribers", "SubscrMain", [&](VMailList& list, VMutableData& page, VMutableData& body) {
        page.substituteData(body, 'U');
        return list.webSubscribers(&request, &page);
    });
}

VMutableData* SessionListArchivePage(VWebSession& session, VWebSettings& request, VWebSession::PageContext& context)
{
    return OwnerPage(session, context, "ListArchive", "ListArchiveMain",
                     [&](VMailList& list, VMutableData& page, VMutableData& body) -> ZTError {
                         // Without an archive there is nothing to set; a submission says so.
                         const bool store = list.getOptions().store;
                         if (store) page.substituteData(body, 'U');
                         else page.substituteString(nullptr, 'U');
                         // Called even without an archive, when it only returns its error; the
                         // next line shows that error for a posted form and hides it for a plain
                         // visit.
                         ZTError result = list.webArchiveSettings(&request, &page, session.pageCharset());
                         return store || context.post ? result : nullptr;
                     });
}

VMutableData* SessionListPage(VWebSession& session, VWebSettings& request, VWebSession::PageContext& context)
{
    return OwnerPage(session, context, "List", "ListMain", [&](VMailList& list, VMutableData& page, VMutableData& body) {
        page.substituteData(body, 'U');
        // The owner's form has no log level field, so webSettings is told not to read one.
        return list.webSettings(&request, &page, false, session.pageCharset());
    });
}

}  // namespace

// Splits the path in place, so the caller's buffer is changed: "news/Subscribers" becomes the list
// name "news" and the page name "Subscribers". Page names are compared without regard to case.
// Null is the answer for a missing right, an unknown list and an unknown page alike.
VMutableData* VMailList::webProcessor(const VDomainPage& page, char* path)
{
    if (page.domain == nullptr || path == nullptr) return nullptr;
    // Lists are the domain administrator's to edit only with the right to make them.
    if (page.isDomainAdministrator() && !page.may(rightLists)) return nullptr;
    char* slash = std::strchr(path, '/');
    if (slash == nullptr) return nullptr;
    *slash = 0;
    const char* listName = path;
    const char* pageName = slash + 1;
    // Handled before the list is looked up, so that removeLists does not run while this request
    // holds the list's lock. It also means that a name with no list gets as far as the removal
    // page.
    if (strcasecmp(pageName, "ListRemove") == 0) return WebRemoveList(page, listName);
    // The lock is held until this method returns, and the page methods below rely on that while
    // they read and change the list.
    VLockedList list(findListByName(listName, nullptr, page.domain, withLock, 0, false));
    if (list.get() == nullptr) return nullptr;
    if (strcasecmp(pageName, "Subscribers") == 0) return list.get()->webAdminSubscribers(page);
    if (strcasecmp(pageName, "ListSettings") == 0) return list.get()->webAdminSettings(page);
    if (strcasecmp(pageName, "ListArchiveSettings") == 0) return list.get()->webAdminArchiveSettings(page);
    return nullptr;
}

namespace {

// Filter and limit are the table's view: a GET may carry them.
const char* const listPagesView[] = {"Filter", "Limit", nullptr};

}  // namespace

void VMailList::installPages()
{
    // The slots not set here stay null through the empty braces. The view parameters are given
    // both to the domain pages and to the owner's subscribers page; the owner's two settings pages
    // have none.
    VDomainPages::Slots slots{};
    slots.listPages = webProcessor;
    slots.viewParameters = listPagesView;
    VDomainPages::install(slots);
    VWebSession::setPageHandler(VWebSession::Slot::subscribers, SessionSubscribersPage, listPagesView);
    VWebSession::setPageHandler(VWebSession::Slot::list, SessionListPage, nullptr);
    VWebSession::setPageHandler(VWebSession::Slot::listArchive, SessionListArchivePage, nullptr);
}

void VMailList::removePages()
{
    // Undoes installPages: the same processor is named for the domain pages, and each of the three
    // session slots is set back to null. A slot added there must be cleared here too, or the
    // session would keep a handler that should be gone.
    VDomainPages::Slots slots{};
    slots.listPages = webProcessor;
    VDomainPages::uninstall(slots);
    VWebSession::setPageHandler(VWebSession::Slot::subscribers, nullptr, nullptr);
    VWebSession::setPageHandler(VWebSession::Slot::list, nullptr, nullptr);
    VWebSession::setPageHandler(VWebSession::Slot::listArchive, nullptr, nullptr);
}
