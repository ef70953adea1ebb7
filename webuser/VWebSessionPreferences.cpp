// The WebUser preference form over any preference set with defaults: the user's Settings page
// (with the password change and the recovery address), and the WebAdmin pages of one account's
// WebUser settings and of a domain's and the server's WebUser defaults.

// system
#include <cstring>
#include <string>
#include <utility>

// foundation
#include "foundation/ZBOpened.h"
#include "foundation/ZBRef.h"
#include "foundation/ZTAlloc.h"
#include "foundation/ZTArray.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTString.h"
#include "foundation/ZTStringConv.h"

// mailformats
#include "mailformats/RFC822Parser.h"
#include "mailformats/UTF8Converter.h"

// kernel
#include "kernel/VSettings.h"
#include "kernel/VStreamLogin.h"

// queue
#include "queue/VRouter.h"

// accounts
#include "accounts/VAccount.h"

// domains
#include "domains/VDomain.h"
#include "domains/VDomainSettings.h"

// web
#include "web/VDefaultedSettings.h"
#include "web/VMutableData.h"
#include "web/VWebForms.h"
#include "web/VWebSettings.h"

// this folder
#include "webuser/VWebMailbox.h"
#include "webuser/VWebMailboxBrowse.h"
#include "webuser/VWebSession.h"

namespace {

// The update reads the check boxes by these keys while modifySettings draws them with the same
// names as literals. The texts must agree, or a ticked box reads as off.
constinit const ZTConstantString keySaveDrafts{"SaveDrafts"};
constinit const ZTConstantString keySaveSent{"SaveSent"};

// These two tables have no end mark. modifySettings works out their lengths with sizeof, so a
// value can be added here without another change.
const int mailerWidths[] = {40, 48, 50, 60, 64, 72, 78, 80, 90, 100, 120, 132};
const int pageSizes[] = {5, 7, 10, 15, 20, 25, 30, 50, 100, 300, 1000, 10000, 1000000};
const char* const frameNames[] = {"NO", "YES", nullptr};
const char* const frameLabels[] = {"Without Frames", "With Frames", nullptr};
// The order matters: DefaultOrCustomMenu picks entry 1 for a custom list and entry 0 otherwise.
const char* const defaultOrCustom[] = {"Default", "Custom", nullptr};
constexpr unsigned int maxFieldName = 50;  // 49 characters
constexpr std::size_t maxUserFrom = 254;    // an address longer than this is refused
constexpr std::size_t maxRecoveryAddress = 254;
constexpr std::size_t maxMailboxChoice = 200;  // the drafts and sent mailbox fields

// The account's "RecoverPassword" in effect, whole.
std::string RecoveryAddress(const VAccount& account)
{
    // A missing setting and one that is not a string both give the empty text, so callers need no
    // null test.
    const ZTObject* value = account.getSetting(&VAccount::keyForgotPasswordAddress);
    return value != nullptr && ZTString::inClass(value) ? static_cast<const ZTString*>(value)->cString() : "";
}

// A list of strings from occurrences of a parameter; blanks and tabs around each removed.
void CollectFields(const VWebSettings& request, ZTArray& into)
{
    char text[maxFieldName];
    // Walks the occurrences of "Field" by number until one is missing. Their order in the form
    // becomes the order of the list.
    for (int n = 0; request.getStringParameter(text, sizeof text, "Field", n); n++) {
        // A text that fills the buffer may have been cut inside a character. The broken remainder
        // is dropped so that it is not stored.
        DropCutUTF8CharacterIfFull(text, sizeof text);
        const char* b = text;
        while (*b == ' ' || *b == '\t') b++;
        size_t length = std::strlen(b);
        while (length > 0 && (b[length - 1] == ' ' || b[length - 1] == '\t')) length--;
        // Blank cells are skipped. This is how a user deletes a field, and why the spare cell at
        // the end of the form adds nothing.
        if (length == 0) continue;
        ZBRef<ZTString> name = ZBRef<ZTString>::adopt(new ZTString(std::string(b, length).c_str(), ZTObject::plainObject));
        into.addObject(name.get());
    }
}

ZTArray* ArrayOf(const VSettings* settings, const ZTString* key)
{
    // Null stands alike for no set, no value and a value of another type, so a caller can test the
    // result alone to learn whether a list exists.
    if (settings == nullptr) return nullptr;
    ZTObject* value = settings->objectForKey(key);
    return value != nullptr && value->classID() == &ZTArray::ID ? static_cast<ZTArray*>(value) : nullptr;
}

ZTArray* SingleFrom()
{
    // The last resort when a list would otherwise be stored empty. The caller adopts the returned
    // reference.
    ZTArray* list = new ZTArray(1, ZTObject::plainObject);
    ZBRef<ZTString> from = ZBRef<ZTString>::adopt(new ZTString("From", ZTObject::plainObject));
    list->addObject(from.get());
    return list;
}

void DefaultOrCustomMenu(VMutableData& page, char c, const char* name, bool custom, bool editable)
{
    // A viewer who may not change the set gets the word itself and no form control.
    if (!editable) {
        page.substituteStringWithHTMLEscapes(custom ? "Custom" : "Default", c);
        return;
    }
    VBMutableData menu;
    CFormHTMLEnumMenu(menu, name, defaultOrCustom, defaultOrCustom[custom ? 1 : 0]);
    page.substituteData(menu, c);
}

// The mailbox a drafts or sent preference names in effect: the set's own value, else the
// defaults' ("" when the set's own value is the empty text that turns a default off).
std::string MailboxInEffect(const VSettings* settings, const VSettings* defaults, const ZTString* key)
{
    // Whole: one cut to the field's length would be offered, chosen and stored cut.
    const VSettings* from = settings->objectForKey(key) != nullptr ? settings : defaults;
    // Presence of the key decides, not its text. With an own value of "" over a default of "Sent",
    // the result is "", meaning off.
    const char* box = from != nullptr ? from->cStringForKey(key) : nullptr;
    return box != nullptr ? box : "";
}

void MailboxChoice(VMutableData& page, const VSettings* settings, const VSettings* defaults, const ZTString* key,
                   const char* checkName, char checkMarker, char boxMarker, const ZTDictionary* mailboxes,
                   bool editable, const char* charset)
{
    // Draws a check box for on or off and a control for the mailbox. The box is ticked exactly
    // when a mailbox name is in effect, so no separate on/off value is stored.
    const std::string box = MailboxInEffect(settings, defaults, key);
    const bool present = !box.empty();
    if (editable) {
        VBMutableData check;
        CFormHTMLCheckBox(check, checkName, present);
        page.substituteData(check, checkMarker);
    } else {
        page.substituteStringWithHTMLEscapes(present ? "+" : "-", checkMarker);
    }
    if (!editable) {
        page.substituteStringWithHTMLEscapes(box.c_str(), boxMarker);
    } else if (mailboxes != nullptr) {
        // A mailbox made on first use is offered before it exists, so that an update keeps it.
        const ZTDictionary* offered = mailboxes;
        ZBRef<ZTDictionary> withBox;
        // The caller's dictionary is left alone: a new one takes its entries and the missing name.
        // Without that entry the menu could not show the current mailbox as chosen, and the next
        // save would change it.
        if (present && mailboxes->objectForKey(box.c_str()) == nullptr) {
            withBox = ZBRef<ZTDictionary>::adopt(new ZTDictionary(ZTObject::plainObject));
            withBox->setDictionary(mailboxes);
            ZBRef<ZTDictionary> none = ZBRef<ZTDictionary>::adopt(new ZTDictionary(ZTObject::plainObject));
            withBox->setObjectForKey(none.get(), box.c_str());
            offered = withBox.get();
        }
        // When the choice is off, null is passed so that no mailbox is preselected.
        ZBRef<VMutableData> menu = ZBRef<VMutableData>::adopt(
            VWebSession::formMailboxesHTMLMenu(charset, key, present ? box.c_str() : nullptr, offered, "--"));
        page.substituteData(*menu, boxMarker);
    } else {
        // Without a mailbox list, as for the defaults of a domain or the server, the name is
        // typed. The limit of 200 is the same as maxMailboxChoice.
        VBMutableData field;
        FormHTMLStringField(field, key, box.c_str(), false, 20, 200);
        page.substituteData(field, boxMarker);
    }
}

// An empty list: a GET of the settings page sees none of its parameters, so a link cannot imitate
// an update.
const char* const settingsView[] = {nullptr};

VMutableData* SettingsPage(VWebSession& session, VWebSettings& request, VWebSession::PageContext& context)
{
    // The page shows stored preferences that an update changes, so an older copy must not be
    // reused.
    context.cacheable = false;
    return session.retrieveSettings(request, context.post);
}

}  // namespace

void VWebSession::initSettingsPages()
{
    // Until this has run the settings slot has no handler, and a request for the page finds
    // nothing.
    setPageHandler(Slot::settings, SettingsPage, settingsView);
}

namespace {

// One preference form: the set it shows and changes, the defaults behind it (null for the
// server-wide set) and whether the viewer may change it.
struct PreferenceForm {
    VWebSettings& request;
    VMutableData& page;
    // Changed in place by the update functions. Writing the set back to its store is left to the
    // caller.
    VSettings* settings;
    const VSettings* defaults;
    bool editable;
};

// The header fields from an update: custom ones, or the defaults' when the form says so.
void UpdateFields(const PreferenceForm& form)
{
    VWebSettings& request = form.request;
    VSettings* settings = form.settings;
    const VSettings* defaults = form.defaults;
    // Stays false when the parameter is absent, so an update without the menu counts as "Default"
    // wherever there are defaults.
    bool custom = false;
    (void)request.getBooleanParameter(&custom, "Def-Fields");
    // The server-wide set has nothing behind it and therefore keeps a list of its own whatever the
    // form says.
    if (defaults == nullptr || custom) {
        ZBRef<ZTArray> fields = ZBRef<ZTArray>::adopt(new ZTArray(4, ZTObject::plainObject));
        CollectFields(request, *fields);
        // A form that showed the inherited list had no input cells, so a switch to "Custom"
        // arrives without fields. The new list then starts as a copy of the defaults, which the
        // user can edit on the page that comes back.
        if (fields->count() == 0 && ArrayOf(defaults, &VWebSession::keyRFCFields) != nullptr)
            fields = ZBRef<ZTArray>::adopt(
                new ZTArray(*ArrayOf(defaults, &VWebSession::keyRFCFields), ZTObject::plainObject));
        if (fields->count() == 0) fields = ZBRef<ZTArray>::adopt(SingleFrom());
        settings->setObjectForKey(fields.get(), &VWebSession::keyRFCFields);
    } else {
        // With the own list removed, the defaults show through again, and later changes to them
        // are followed.
        settings->removeObjectForKey(&VWebSession::keyRFCFields);
    }
}

// The columns and the sort column from an update.
void UpdateColumns(const PreferenceForm& form)
{
    VWebSettings& request = form.request;
    VSettings* settings = form.settings;
    const VSettings* defaults = form.defaults;
    const ZTString* sortKey = &VWebSession::keySortColumn;
    // The sort position is stored counted from 1 and posted counted from 0. Here d is the
    // default's position, s the posted one and p the one to store, all from 0, with -1 for none. A
    // default stored as 3 gives d = 2.
    int d = -1;
    // Presence is tested separately because getInt also reports success for a missing key.
    if (defaults != nullptr && defaults->objectForKey(sortKey) != nullptr &&
        defaults->getInt(&d, 0, 2147483647, sortKey))
        d -= 1;
    int s = -1;
    if (!request.getNumericParameter(&s, 0, 2147483647, sortKey)) s = -1;
    int p = -1;
    bool custom = false;
    (void)request.getBooleanParameter(&custom, "Def-Columns");
    if (defaults == nullptr || custom) {
        ZBRef<ZTArray> columns = ZBRef<ZTArray>::adopt(new ZTArray(6, ZTObject::plainObject));
        for (int n = 0; request.hasParameter("Column", n); n++) {
            int index = -1;
            // Index 0 to 5 names a column. A higher or unreadable one is skipped, which is how a
            // column is removed.
            if (!request.getNumericParameter(&index, 0, 6, "Column", n) || index > 5) continue;
            // n counts posted cells, p only the columns kept. With cells 0, 6, 3 and the third one
            // marked, s is 2, the middle cell is skipped, p becomes 1 and the sort column is
            // stored as 2.
            if (n == s) p = int(columns->count());
            ZBRef<ZTString> name =
                ZBRef<ZTString>::adopt(new ZTString(VWebMailboxColumns::columnNames[index], ZTObject::plainObject));
            columns->addObject(name.get());
        }
        // As with the header fields, a switch to "Custom" posts no cells and begins with a copy of
        // the inherited columns.
        if (columns->count() == 0 && ArrayOf(defaults, &VWebSession::keyColumns) != nullptr)
            columns = ZBRef<ZTArray>::adopt(
                new ZTArray(*ArrayOf(defaults, &VWebSession::keyColumns), ZTObject::plainObject));
        if (columns->count() == 0) columns = ZBRef<ZTArray>::adopt(SingleFrom());
        settings->setObjectForKey(columns.get(), &VWebSession::keyColumns);
    } else {
        settings->removeObjectForKey(&VWebSession::keyColumns);
        // With inherited columns the sort choice can still be the set's own. One equal to the
        // default is removed, so that it follows the default later; another is stored as posted.
        if (s == d) {
            settings->removeObjectForKey(sortKey);
        } else {
            p = s;
        }
    }
    // When no position was found, p is still -1 and the sort value is not written.
    if (p >= 0) settings->addInt(p + 1, sortKey);
}

// The drafts and sent mailboxes from an update.
void UpdateMailboxChoices(const PreferenceForm& form)
{
    VSettings* settings = form.settings;
    const VSettings* defaults = form.defaults;
    // Both preferences follow the same steps, so each pass takes one pair of check box key and
    // mailbox key.
    for (auto [check, key] : {std::pair{&keySaveDrafts, &VWebSession::keyDraftsMailbox},
                              std::pair{&keySaveSent, &VWebSession::keySentMailbox}}) {
        bool on = false;
        (void)form.request.getBooleanParameter(&on, check);
        // Copied into a string at once, with a missing default turned into the empty text, so the
        // comparisons below need no null case.
        const char* fromDefaults = defaults != nullptr ? defaults->cStringForKey(key) : nullptr;
        const std::string inherited = fromDefaults != nullptr ? fromDefaults : "";
        // The name is read only when the box is ticked. An unticked box therefore counts as off
        // even if a mailbox is still selected beside it.
        ZTTempBuffer posted(on ? form.request.getLongParameter(key) : nullptr);
        const bool given = !posted.isEmpty();
        std::string box = given ? *posted : "";
        // A typed name is cut to the field's length; a longer one set elsewhere comes back as shown.
        if (box.size() > maxMailboxChoice && box != MailboxInEffect(settings, defaults, key)) {
            // The array is one byte longer than the limit and filled with zeros, so the 200 copied
            // bytes are terminated. A character split at the end is then dropped, and the name may
            // come out a little shorter.
            char cut[maxMailboxChoice + 1] = {};
            std::memcpy(cut, box.data(), maxMailboxChoice);
            DropCutUTF8Character(cut);
            box = cut;
        }
        if (given && !box.empty()) {
            // A choice equal to the default is not stored, so the set goes on following the
            // default. Any other name becomes the set's own value.
            if (box == inherited) {
                settings->removeObjectForKey(key);
            } else {
                settings->addString(box.c_str(), key);
            }
        } else if (!inherited.empty() || defaults == nullptr) {
            // Off over a default (or the stock value the server-wide set gets at start):
            // the empty text keeps it off.
            settings->addString("", key);
        } else {
            // Off with nothing inherited needs no mark of its own: without a key the preference is
            // already off.
            settings->removeObjectForKey(key);
        }
    }
}

// The cells of an inherited list: its texts, each in open and close markup.
void InheritedCells(VMutableData& page, char c, const ZTArray& inherited, VHTMLLiteral open, VHTMLLiteral close)
{
    VBMutableData cells;
    for (int i = 0; i < inherited.count(); i++) {
        const ZTObject* name = inherited.objectAtIndex(i);
        cells.appendHTML(open);
        // An entry that is not a string still gets its cell, empty, so that the cells keep the
        // same count and positions as the list and the sort buttons below them.
        if (name->classID() == &ZTString::ID)
            cells.appendStringWithHTMLEscapes(static_cast<const ZTString*>(name)->cString());
        cells.appendHTML(close);
    }
    page.substituteData(cells, c);
}

// The header fields. With no list anywhere (an administrator removed the stock one) the form
// shows what the message page falls back to.
void ShowFields(const PreferenceForm& form)
{
    VMutableData& page = form.page;
    const ZTArray* ownFields = ArrayOf(form.settings, &VWebSession::keyRFCFields);
    const ZTArray* inheritedFields = ArrayOf(form.defaults, &VWebSession::keyRFCFields);
    ZBRef<ZTArray> fallbackFields;
    // The substitute list is put on the side that the rest of the function will look at: the own
    // list for the server-wide set, the inherited one otherwise. It is only shown, not stored.
    if (ownFields == nullptr && inheritedFields == nullptr) {
        fallbackFields = ZBRef<ZTArray>::adopt(new ZTArray(2, ZTObject::plainObject));
        for (const char* name : {"From", "Subject"}) fallbackFields->addCString(name);
        (form.defaults == nullptr ? ownFields : inheritedFields) = fallbackFields.get();
    }
    if (const ZTArray* own = ownFields) {
        if (form.defaults == nullptr) {
            // Without defaults there is nothing to choose between, so the mark of the menu is
            // simply removed.
            page.substituteString(nullptr, 'e');
        } else {
            DefaultOrCustomMenu(page, 'e', "Def-Fields", true, form.editable);
        }
        VBMutableData cells;
        // Runs one step past the end on purpose: the extra cell is empty and takes a new field.
        // The index is tested before the array is read.
        for (int i = 0; i <= own->count(); i++) {
            const ZTString* name = i < own->count() && own->objectAtIndex(i)->classID() == &ZTString::ID
                                       ? static_cast<const ZTString*>(own->objectAtIndex(i))
                                       : nullptr;
            VBMutableData input;
            CFormHTMLStringField(input, "Field", name != nullptr ? name->cString() : "", false, 8, 50);
            cells.appendHTML("<TD>");
            cells.appendFragment(input);
            cells.appendHTML("</TD>");
        }
        page.substituteData(cells, 'E');
    } else if (const ZTArray* inherited = inheritedFields) {
        // An inherited list is shown as plain text. It becomes editable only after an update with
        // "Custom".
        DefaultOrCustomMenu(page, 'e', "Def-Fields", false, form.editable);
        InheritedCells(page, 'E', *inherited, "<TD>", "</TD>");
    }
}

// The cells of the set's own columns, one more for a new column; returns how many.
int OwnColumnCells(const PreferenceForm& form, const ZTArray& own)
{
    const int k = int(own.count()) + 1;
    VBMutableData cells;
    for (int i = 0; i < k; i++) {
        // The extra cell starts on the "nothing" entry, which the update skips unless the user
        // picks a column in it.
        int index = i < int(own.count()) ? VWebMailboxColumns::FindColumnIndex(own.objectAtIndex(i))
                                         : int(VWebMailboxColumns::nothing);
        // The index goes straight into columnNames, so a name that is not known, or anything out
        // of range, is shown as "nothing".
        if (index < 0 || index > int(VWebMailboxColumns::nothing)) index = VWebMailboxColumns::nothing;
        cells.appendHTML("<TD><TT>");
        if (form.editable) {
            VBMutableData menu;
            CFormHTMLEnumMenu(menu, "Column", VWebMailboxColumns::columnNames, VWebMailboxColumns::columnNames[index]);
            cells.appendFragment(menu);
        } else {
            cells.appendStringWithHTMLEscapes(VWebMailboxColumns::columnNames[index]);
        }
        cells.appendHTML("</TT></TD>");
    }
    form.page.substituteData(cells, 'C');
    // The count includes the extra cell, so that the row of sort buttons gets a button under it as
    // well.
    return k;
}

// The columns and the sort column's radio buttons.
void ShowColumns(const PreferenceForm& form)
{
    VMutableData& page = form.page;
    VSettings* settings = form.settings;
    const VSettings* defaults = form.defaults;
    const ZTString* sortKey = &VWebSession::keySortColumn;
    // getInt is true for an absent key (the value stays): presence is asked first.
    int t = 0;
    // Belongs to the sort value alone. Columns and sort column can come from different sets, such
    // as inherited columns with the user's own sorting.
    const bool own = settings->objectForKey(sortKey) != nullptr;
    bool marked = own ? settings->getInt(&t, -100, 2147483647, sortKey)
                      : defaults != nullptr && defaults->objectForKey(sortKey) != nullptr &&
                            defaults->getInt(&t, -100, 2147483647, sortKey);
    // Turns the stored value into a position counted from 0. Stored 3 gives 2, stored 0 gives -1
    // and marks no button, and a negative value such as -2 gives 2.
    if (marked) t = t >= 0 ? t - 1 : -t;
    int k = 0;
    const ZTArray* ownColumns = ArrayOf(settings, &VWebSession::keyColumns);
    const ZTArray* inheritedColumns = ArrayOf(defaults, &VWebSession::keyColumns);
    // With no list on either side the built-in columns are shown, placed as in ShowFields. The
    // pointer is borrowed here and not adopted.
    if (ownColumns == nullptr && inheritedColumns == nullptr)
        (defaults == nullptr ? ownColumns : inheritedColumns) = VWebMailboxColumns::defaultColumns();
    if (const ZTArray* own = ownColumns) {
        if (defaults == nullptr) {
            page.substituteString(nullptr, 'V');
        } else {
            DefaultOrCustomMenu(page, 'V', "Def-Columns", true, form.editable);
        }
        k = OwnColumnCells(form, *own);
    } else if (const ZTArray* inherited = inheritedColumns) {
        DefaultOrCustomMenu(page, 'V', "Def-Columns", false, form.editable);
        // Inherited columns have no extra cell, so the buttons match the list exactly.
        k = int(inherited->count());
        InheritedCells(page, 'C', *inherited, "<TD><TT>", "</TT></TD>");
    }
    VBMutableData radios;
    for (int i = 0; i < k; i++) {
        radios.appendHTML("<TD>");
        if (form.editable) {
            VBMutableData radio;
            // The button posts its position i, counted from 0, and UpdateColumns adds 1 when it
            // stores it.
            CFormHTMLRadioButton(radio, "SortCol", i, marked && i == t);
            radios.appendFragment(radio);
        } else if (marked && i == t) {
            radios.appendHTML("*");
        }
        radios.appendHTML("</TD>");
    }
    page.substituteData(radios, 'c');
}

}  // namespace

// Applies a posted update to the settings first and then draws every control from them, so the
// page already shows the new values. Nothing is saved here: the caller owns the set and decides.
void VWebSession::modifySettings(VWebSettings& request, VMutableData& page, VSettings* settings,
                                 const VSettings* defaults, const ZTDictionary* mailboxes, bool editable,
                                 const char* charset)
{
    ZBRef<ZTArray> none = ZBRef<ZTArray>::adopt(new ZTArray(0, ZTObject::plainObject));
    VDefaultedSettings form(&request, &page, editable ? nullptr : none.get(), settings, defaults);
    form.showUTF8TextsIn(legacyTextsCharset(charset));
    const PreferenceForm lists{request, page, settings, defaults, editable};
    // Both tables skip their first entry. They must be shifted by the same amount, or the menu
    // would show one charset's label beside another's value.
    const char* const* charsets = KnownCharsets + 1;
    const char* const* charsetLabels = KnownCharsetsInformal + 1;
    const int widthCount = int(sizeof mailerWidths / sizeof mailerWidths[0]);
    const int pageCount = int(sizeof pageSizes / sizeof pageSizes[0]);

    // All three conditions of an update meet here only in part: the viewer's right and the update
    // button. That the request is a POST is settled earlier, because a GET of the settings page is
    // shown no parameters.
    if (editable && request.hasParameter(&keyUpdate)) {
        form.updateInt(&keyMailerWidth, mailerWidths);
        form.updateEnum(&keyUseUTF8Mode, tUTF8Modes);
        form.updateBoolean(&keyEncodeHeaders);
        form.updateEnum(&keyCharset, charsets);
        form.updateEnum(&keyDeleteMode, tDeleteModes);
        // The limits of an update and of its display further down are written twice, here and at
        // displayTimer, and have to stay equal.
        form.updateTimer(&keyMailboxRefresh, 30, 18000);
        form.updateEnum(&keyHTMLEmbedMode, tHTMLEmbedModes);
        form.updateEnum(&keyFrames, frameNames);
        form.updateBoolean(&keyAutoWrap);
        form.updateBoolean(&keyIPWatch);
        form.updateBoolean(&keyShowLocal);
        form.updateBoolean(&keyShowSubscribed);
        form.updateString(&keyReplyHeader);
        form.updateString(&keyQuoteSign);
        form.updateBoolean(&keySortOrder);
        form.updateInt(&keyMessagesInView, pageSizes);
        // Lists and mailbox choices need more than one parameter each and rules for empty input,
        // so they have their own functions instead of one update call.
        UpdateFields(lists);
        UpdateColumns(lists);
        UpdateMailboxChoices(lists);
    }

    form.displayInt(&keyMailerWidth, 'I', mailerWidths, widthCount);
    form.displayEnum(&keyCharset, 'z', charsets, charsetLabels);
    form.displayEnum(&keyUseUTF8Mode, 'Z', tUTF8Modes);
    form.displayBoolean(&keyEncodeHeaders, 'X');
    form.displayEnum(&keyDeleteMode, 'K', tDeleteModes);
    form.displayEnum(&keyHTMLEmbedMode, 'P', tHTMLEmbedModes);
    form.displayTimer(&keyMailboxRefresh, 'H', 30, 18000);
    form.displayBoolean(&keyAutoWrap, 'w');
    form.displayBoolean(&keyIPWatch, 'W');
    form.displayBoolean(&keyShowLocal, 'b');
    form.displayBoolean(&keyShowSubscribed, 'B');
    form.displayEnum(&keyFrames, 'l', frameNames, frameLabels);
    form.displayString(&keyReplyHeader, 'q', 20);
    form.displayString(&keyQuoteSign, 'Q', 20);
    form.displayBoolean(&keySortOrder, 'v');
    form.displayInt(&keyMessagesInView, 'h', pageSizes, pageCount);
    // The lists read the same settings object that the update functions have just changed, so this
    // must stay below them.
    ShowFields(lists);
    ShowColumns(lists);

    // The two calls differ only in key, check box name and page marks: the small letter takes the
    // check box, the capital the mailbox.
    MailboxChoice(page, settings, defaults, &keyDraftsMailbox, "SaveDrafts", 'r', 'R', mailboxes, editable, charset);
    MailboxChoice(page, settings, defaults, &keySentMailbox, "SaveSent", 't', 'T', mailboxes, editable, charset);
}

ZTError VWebSession::displayAndModifyWebUserSettings(VWebSettings& request, VMutableData& page, VSettings* settings,
                                                     const VSettings* defaults, bool editable, const char* charset)
{
    // No mailbox list is passed, since defaults belong to no single account, and the mailbox names
    // become text fields. The changed set is left with the caller to store.
    modifySettings(request, page, settings, defaults, nullptr, editable, charset);
    return nullptr;
}

ZTError VWebSession::displayAndModifyAccountWebUserSettings(VWebSettings& request, VMutableData& page,
                                                            VAccount* account, bool editable, const char* charset)
{
    ZBRef<ZTDictionary> stored = ZBRef<ZTDictionary>::adopt(account->getWebUserSettings());
    if (!stored) return &ParameterErrorCode;
    // All changes go into this object and reach the account only through setWebUserSettings
    // further down.
    ZBRef<VSettings> settings = ZBRef<VSettings>::adopt(new VSettings(*stored, ZTObject::plainObject));
    // A UTF-8 form shows a text stored in another charset (by WebAdmin's pages, or a session's
    // in its Charset) as its characters: as stored bytes it would show and post back as
    // replacement characters.
    const bool utf8Page = charset != nullptr && ZTEqualStringsNoCase(charset, "utf-8");
    const ZTString* own = static_cast<const ZTString*>(settings->objectForKey(&keyCharset));
    // The cast above proves nothing about the type; the class is compared here before any string
    // method is used. An unknown charset leaves the pointer null.
    const char* ownCharset =
        own != nullptr && own->classID() == &ZTString::ID ? FindKnownCharset(own->cString(), own->length()) : nullptr;
    if (utf8Page) {
        for (const ZTString* key : {&keyReplyHeader, &keyQuoteSign, &keySignature, &keyUserFrom}) {
            const ZTString* text = static_cast<const ZTString*>(settings->objectForKey(key));
            std::string converted;
            // A text that is already valid UTF-8 is left alone, since converting it a second time
            // would garble it. The change is in the working set only and is stored with the next
            // update.
            if (text != nullptr && text->classID() == &ZTString::ID && !UTF8Converter::isValid(text->cString()) &&
                settingTextAsUTF8(text->cString(), ownCharset, converted))
                settings->addString(converted.c_str(), key);
        }
    }
    VDomain* domain = account->getDomain();
    ZBRef<VSettings> defaults = ZBRef<VSettings>::adopt(new VSettings(ZTObject::plainObject));
    // The server's defaults go in first and the domain's after them, so where both have a key, the
    // domain's value stands.
    if (VSettings* server = VDomainSettings::allAccountsWebUserDefaultSettings) defaults->setDictionary(server);
    if (domain != nullptr) {
        ZBRef<VSettings> own = ZBRef<VSettings>::adopt(domain->settings().getDefaultWebUserSettings());
        if (own) defaults->setDictionary(own.get());
    }
    // The address the account would use without a From of its own. It is shown when none is set,
    // and a posted address is compared with it.
    ZBRef<ZTString> from = ZBRef<ZTString>::adopt(composeFromAddress(account, nullptr));
    // The real name is kept as WebAdmin's pages posted it; shown in its bytes it came back as
    // replacement characters and was stored as the account's own From address.
    std::string fromText;
    if (utf8Page && !UTF8Converter::isValid(from->cString()) && settingTextAsUTF8(from->cString(), ownCharset, fromText))
        from = ZBRef<ZTString>::adopt(new ZTString(fromText.c_str(), ZTObject::plainObject));
    ZTError result = nullptr;
    const bool update = editable && request.hasParameter(&keyUpdate);
    // On a page not in UTF-8, a text stored in UTF-8 (by a UTF-8 session) shows as its
    // characters and is stored in UTF-8 again; its bytes showed garbled, and an edit mixed two
    // charsets.
    const char* western = legacyTextsCharset(charset);
    // The text in effect decides, the own one or else the default, because that is the text the
    // user saw and edited.
    const char* ownSignature = settings->cStringForKey(&keySignature);
    const bool utf8Signature = western != nullptr && IsUTF8Text(ownSignature != nullptr ? ownSignature
                                                                     : defaults->cStringForKey(&keySignature));
    const char* ownFrom = settings->cStringForKey(&keyUserFrom);
    const bool utf8From = western != nullptr && IsUTF8Text(ownFrom != nullptr ? ownFrom : from->cString());
    if (update) {
        ZTTempBuffer signature(request.getLongParameter(&keySignature));
        // A character the page lacks came as "&#N;": the text then goes in UTF-8.
        if (!signature.isEmpty())
            settings->addString(western != nullptr ? PostedKeepingCharset(*signature, western, utf8Signature).c_str()
                                                   : *signature,
                                &keySignature);
        // The tests on the posted address run in a fixed order: empty or equal to the default,
        // unchanged, invalid, and only then new. An address already stored is thus not refused for
        // failing the checks meant for new ones.
        ZTTempBuffer posted(request.getLongParameter(&keyUserFrom));
        if (!posted.isEmpty()) {
            const std::string given = western != nullptr ? PostedKeepingCharset(*posted, western, utf8From) : *posted;
            AddressBuffer local, host;
            // An address over the limit is not parsed at all. The null result then counts as a
            // failure, the same as text left over behind the address.
            const char* end = given.size() > maxUserFrom ? nullptr
                                                         : ParseEmailAddress(given.c_str(), &local, &host, nullptr, nullptr, false);
            if (given.empty() || ZTEqualStringsNoCase(given.c_str(), from->cString())) {
                // Going back to the composed address removes the own one, so a later change of the
                // account's name is followed.
                settings->removeObjectForKey(&keyUserFrom);
            } else if (const char* own = settings->cStringForKey(&keyUserFrom); own != nullptr && given == own) {
                // Set elsewhere (the command interface) and posted back as shown: it stays as it is.
            } else if (end == nullptr || *end != 0 || given.find_first_of("\r\n") != std::string::npos) {
                // Too long, or not one address.
                result = &IncorrectEMailAddressError;
            } else {
                settings->addString(given.c_str(), &keyUserFrom);
            }
        }
    }
    // The error is not looked at. If no list comes back, the mailbox choices fall back to text
    // fields.
    ZTError error = nullptr;
    ZBRef<ZTDictionary> mailboxes = ZBRef<ZTDictionary>::adopt(account->listMailboxesByFullName("*", error));
    // Runs even after a refused address, so that the page comes back complete with the other
    // values the user posted.
    modifySettings(request, page, settings.get(), defaults.get(), mailboxes.get(), editable, charset);
    // The set is saved in one piece. A refused From address leaves a result behind, and then none
    // of the posted changes is stored.
    if (result == nullptr && update) result = account->setWebUserSettings(settings.get());

    // The own signature is used if it is a string, even an empty one. Otherwise the default is
    // shown.
    const ZTString* signature = static_cast<const ZTString*>(settings->objectForKey(&keySignature));
    if (signature == nullptr || signature->classID() != &ZTString::ID)
        signature = static_cast<const ZTString*>(defaults->objectForKey(&keySignature));
    const char* text = signature != nullptr && signature->classID() == &ZTString::ID ? signature->cString() : "";
    VBMutableData html;
    const bool utf8Text = western != nullptr && IsUTF8Text(text);
    // A UTF-8 text on a page in another charset needs the control that converts it. Any other text
    // is written in its stored bytes, which the page's charset already fits.
    if (editable && utf8Text) {
        CFormHTMLUTF8TextArea(html, keySignature.cString(), text, western, 4, 60);
    } else if (editable) {
        CFormHTMLTextArea(html, keySignature.cString(), text, unsigned(std::strlen(text)), 4, 60, true);
    } else {
        html.appendHTML("<TABLE BORDER=1><TR><TD BGCOLOR=WHITE><PRE>");
        if (utf8Text) html.appendUTF8WithHTMLEscapes(text, unsigned(std::strlen(text)), western);
        else html.appendStringWithHTMLEscapes(text);
        html.appendHTML("</PRE></TD></TR></TABLE>");
    }
    page.substituteData(html, 'S');
    // Shown whole, so that a save leaves it as it is.
    const char* shownFrom = settings->cStringForKey(&keyUserFrom);
    // Posted back untouched, this default equals the composed address and is not stored as the
    // user's own.
    if (shownFrom == nullptr) shownFrom = from->cString();
    VBMutableData field;
    if (editable) page.substituteData(CFormHTMLStoredStringField(field, keyUserFrom.cString(), shownFrom, western, 50, 200), 'F');
    else page.substituteData(HTMLStoredText(field, shownFrom, western), 'F');
    return result;
}

// Called with no buffer, getParameter reports the length of what was posted. The buffers in
// modifyPassword hold only newPasswordLimit characters, so a longer password has to be refused by
// this length and not silently cut.
ZTError VWebSession::newPasswordLengthError(const VWebSettings& request, const char* first, const char* second)
{
    for (const char* field : {first, second})
        if (request.getParameter(nullptr, 0, field) > int(newPasswordLimit)) return &VAccount::IllegalPasswordError;
    return nullptr;
}

ZTError VWebSession::modifyPassword(VWebSettings& request)
{
    // Taken before any checking, since passwordGuessFailed needs to know when the attempt began.
    const long long started = request.guessStarted();
    char name[255];
    *account->putFullName(name, name + sizeof name - 1) = 0;
    // Refused before the password is looked at, with the same error as a wrong one, so the answer
    // does not tell the two apart.
    if (request.passwordGuessRefused(name)) return &VAccount::IncorrectPasswordError;
    ZTTempBuffer address(request.getLongParameter(&VAccount::keyForgotPasswordAddress));
    std::string addr = address.isEmpty() ? "" : *address;
    while (!addr.empty() && (addr.back() == ' ' || addr.back() == '\t')) addr.pop_back();
    while (!addr.empty() && (addr.front() == ' ' || addr.front() == '\t')) addr.erase(0, 1);
    // One set elsewhere (the command interface) may be longer, and comes back as shown.
    const bool kept = !addr.empty() && addr == RecoveryAddress(*account);
    // The address is checked ahead of the old password, so a typing error in it does not use up a
    // guess. An empty address or one that is unchanged skips the check.
    if (!addr.empty() && !kept) {
        if (addr.size() > maxRecoveryAddress || addr.find_first_of("\r\n") != std::string::npos)
            return &IncorrectEMailAddressError;
        char route[255], mailbox[255];
        VModule* module = nullptr;
        // Routing serves only as a test of the address. The route and mailbox it fills in are not
        // used, and results other than router errors are let through.
        ZTError routed = VRouter::routeAddress(addr.c_str(), &route, &mailbox, module, nullptr);
        if (VRouter::isRouterError(routed)) return routed;
    }
    char old[VAccount::passwordBufferSize];
    if (!request.getStringParameter(old, sizeof old, "OldPassword")) return &ParameterErrorCode;
    unsigned int client = clientAddress;
    // Answered at once: a wrong one's reply waits parked (passwordGuessFailed), holding no worker.
    // One longer than a login takes is never the account's, whatever its first bytes.
    ZTError wrong = request.getParameter(nullptr, 0, "OldPassword") >= int(sizeof old)
                        ? &VAccount::IncorrectPasswordError
                        : account->checkLoginPassword(old, saslClearTextMethod, &client, nullptr);
    // A guess in flight when the budget ran out fails too, the right one included.
    if (wrong == nullptr && request.passwordGuessRefused(name)) wrong = &VAccount::IncorrectPasswordError;
    if (wrong != nullptr) {
        request.passwordGuessFailed(name, started);
        return wrong;
    }
    char first[newPasswordLimit + 1], second[newPasswordLimit + 1];
    // With the new password left blank, or changes not allowed, this block is skipped and the form
    // changes only the recovery address. The old password was required in either case.
    if (account->getBooleanSetting(&VAccount::keyCanModifyPassword) &&
        request.getStringParameter(first, sizeof first, "NewPassword1") &&
        request.getStringParameter(second, sizeof second, "NewPassword2") && first[0] != 0) {
        // The full posted lengths are checked first, because the comparison below sees only what
        // fitted into the two buffers and would take two passwords with the same beginning as
        // equal.
        ZT_TRY(newPasswordLengthError(request, "NewPassword1", "NewPassword2"));
        ZT_TRY(VAccount::checkPasswordString(first));
        if (std::strcmp(first, second) != 0) return &VAccount::PasswordsDoNotMatchError;
        ZT_TRY(account->changePlainPassword(first));
        log(2, "password changed");
    }
    ZBRef<ZTDictionary> change = ZBRef<ZTDictionary>::adopt(new ZTDictionary(ZTObject::plainObject));
    // The change holds this one key. An emptied field is sent as the word "Default" and not as an
    // empty address.
    change->setCStringForKey(addr.empty() ? "Default" : addr.c_str(), &VAccount::keyForgotPasswordAddress);
    return account->modifySettings(change.get());
}

VMutableData* VWebSession::retrieveSettings(VWebSettings& request, bool post)
{
    ZBRef<VMutableData> page = ZBRef<VMutableData>::adopt(getHTMLPrototype("Settings"));
    if (!page) return nullptr;
    const char* charset = pageCharset();
    const bool passwordAllowed = account->getBooleanSetting(&VAccount::keyCanModifyPassword);
    // The two portions are opposites driven by the same right: one is for accounts that may change
    // their password, the other for those that may not.
    page->deleteHTMLportion('O', !passwordAllowed);
    page->deleteHTMLportion('p', passwordAllowed);
    const ZTString* passwordResult = nullptr;
    if (post && request.hasParameter("ModifyPassword")) {
        // Done before the page is filled, so that the recovery address further down is read after
        // any change. Success is given the common "updated" text, leaving null to mean that no
        // password form was posted.
        passwordResult = modifyPassword(request);
        if (passwordResult == nullptr) passwordResult = &UpdatedResultCode;
    }
    ZTError result = displayAndModifyAccountWebUserSettings(request, *page, account, true, charset);
    if (post && request.hasParameter(&keyUpdate)) {
        // The stored set is read again after a refused update as well, so the session works with
        // what the account really holds and not with the rejected values.
        ZBRef<ZTDictionary> fresh = ZBRef<ZTDictionary>::adopt(account->getWebUserSettings());
        ZBRef<VSettings> copy = ZBRef<VSettings>::adopt(new VSettings(*fresh, ZTObject::plainObject));
        // The new set is put in place before the viewer settings, the mailbox menu and the open
        // mailboxes are brought up to date.
        setSettings(copy.get());
        // Set only where there was no error, which would otherwise be hidden behind the success
        // text.
        if (result == nullptr) result = &UpdatedResultCode;
        restoreViewerSettings();
        recreateMailboxesHTMLMenu();
        // The sort and page size just chosen show on the next mailbox page, not only in
        // mailboxes opened later.
        for (const ZBRef<VWebMailbox>& open : openMailboxes) {
            VWebMailboxViewParms parms;
            // Only parms is wanted from this call. The column list it returns is adopted so that
            // its reference is released.
            ZBRef<ZTArray> columns = ZBRef<ZTArray>::adopt(VWebMailbox::getViewerColumns(*this, parms));
            open->viewParms = parms;
        }
    }
    VBMutableData field;
    FormHTMLStringField(field, &VAccount::keyForgotPasswordAddress, RecoveryAddress(*account).c_str(), false, 20, 100);
    page->substituteData(field, 'o');
    // The page has room for one result. That of the password form comes first when there is one.
    const ZTString* shown = passwordResult != nullptr ? passwordResult : result;
    // Success is recognised by the address of the shared text, not by comparing its words, so it
    // must be this very object.
    page->substituteHTMLResultCode(shown, shown == &UpdatedResultCode);
    page->substituteStringWithHTMLEscapes(charset, '=');
    return page.pass();
}
