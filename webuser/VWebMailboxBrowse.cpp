// The message table of a mailbox page. Every entry of the view is walked (the unread count and
// the matched count need them all), but only the sort value is worked out for each: the other
// cells only for the rows of the page. Header facts come from the listing memos when a session
// saw the message before; flags and arrival times come from the view.

// system
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <strings.h>
#include <vector>

// foundation
#include "foundation/ZBRef.h"
#include "foundation/ZBSharedHold.h"
#include "foundation/ZTArray.h"
#include "foundation/ZTData.h"
#include "foundation/ZTString.h"

// mailformats
#include "mailformats/MIMEHeaderDecoding.h"
#include "mailformats/MailDates.h"
#include "mailformats/MessageTextReader.h"
#include "mailformats/RFC822Headers.h"
#include "mailformats/RFC822Parser.h"
#include "mailformats/SubjectPrefixes.h"
#include "mailformats/TextProtocol.h"
#include "mailformats/UTF8Converter.h"
#include "mailformats/VMIME.h"

// accounts
#include "accounts/VMailbox.h"

// web
#include "web/VMutableData.h"
#include "web/VWebForms.h"
#include "web/VWebSettings.h"

// this folder
#include "webuser/VWebMailboxBrowse.h"

namespace VWebMailboxColumns {

const char* const columnNames[] = {"Status", "From", "Subject", "Size", "Sent", "Received", "-nothing-", nullptr};

namespace {
ZTArray* defaults = nullptr;
}

int FindColumnIndex(const char* name)
{
    if (name == nullptr) return unknown;
    for (int kind = status; kind <= received; kind++)
        if (strcasecmp(name, columnNames[kind]) == 0) return kind;
    return nothing;
}

int FindColumnIndex(const ZTObject* entry)
{
    if (entry == nullptr || entry->classID() != &ZTString::ID) return unknown;
    return FindColumnIndex(static_cast<const ZTString*>(entry)->cString());
}

ZTArray* defaultColumns() { return defaults; }

void Init()
{
    if (defaults != nullptr) return;
    defaults = new ZTArray(5, ZTObject::plainObject);
    for (const char* name : {"Status", "From", "Subject", "Size", "Received"}) defaults->addCString(name);
}

void Retire()
{
    if (defaults != nullptr) defaults->release();
    defaults = nullptr;
}

}  // namespace VWebMailboxColumns

namespace {

using namespace VWebMailboxColumns;

// What a row needs of a stored message: it never changes under its UID.
class ListingFacts final : public VMailboxMemo {
public:
    explicit ListingFacts(int validity) : VMailboxMemo(validity) {}
    size_t footprint() const override { return sizeof *this + from.size() + to.size() + subject.size() + 64; }

    std::string from, to, subject;  // raw field values, unfolded
    uint32_t sent = 0;
    uint64_t size = 0;
};

std::string FieldValue(const ZBData& header, const char* name)
{
    unsigned int length = 0;
    const char* value = FindRFCField(&header, name, 0, &length);
    return value != nullptr ? std::string(value, length) : std::string();
}

// The facts of one message; complete false when its header could not be read (a message
// removed meanwhile), and then not kept.
std::unique_ptr<ListingFacts> ReadFacts(VMailbox* mailbox, VMailboxMessageID uid, int validity, bool& complete)
{
    auto facts = std::make_unique<ListingFacts>(validity);
    ReadableMailboxMessage message(mailbox, uid);
    facts->size = message.getCRLFSize();
    ZBMutableData header;
    complete = message.size() != 0 && ReadMessageHeaders(header, &message, 0, unfoldedHeaders, "\n") == nullptr;
    if (!complete) return facts;
    facts->from = FieldValue(header, "From");
    facts->to = FieldValue(header, "To");
    facts->subject = FieldValue(header, "Subject");
    std::string date = FieldValue(header, "Date");
    facts->sent = date.empty() ? 0 : ReadRFCDateFromBuffer(date.c_str(), 0);
    return facts;
}

// A header text MIME-decoded into charset; raw 8-bit text is read as fallback (the page's
// charset), which a caller wanting UTF-8 for a page in another one still names.
std::string Decoded(const std::string& raw, const char* charset, const char* fallback = nullptr)
{
    if (raw.empty()) return raw;
    ZBMutableData data;
    data.appendBytes(raw.data(), raw.size());
    const char* target = "utf-8";
    DecodeMIMEHeaderFieldWithUTF8(data, target, fallback != nullptr ? fallback : charset);
    if (strcasecmp(charset, "utf-8") == 0) return std::string(data.bytes(), data.length());
    ZBMutableData converted;
    (void)UTF8Converter::decode(data, charset, converted);
    return std::string(converted.bytes(), converted.length());
}

// The lower case of a letter of Latin-1, Latin Extended-A, Greek or Cyrillic that has one
// lower case; any other code point stands for itself.
uint32_t LowerCodePoint(uint32_t c)
{
    if ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 0x20;
    if (c >= 0x100 && c <= 0x17F) {
        if (c == 0x130) return 'i';
        if (c == 0x178) return 0xFF;
        if (c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F) return c;
        const bool oddUpper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
        return (c % 2 == 1) == oddUpper ? c + 1 : c;
    }
    if (c == 0x386) return 0x3AC;
    if (c >= 0x388 && c <= 0x38A) return c + 0x25;
    if (c == 0x38C) return 0x3CC;
    if (c == 0x38E || c == 0x38F) return c + 0x3F;
    if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 0x20;
    if (c == 0x3C2) return 0x3C3;  // the final sigma matches the other
    if (c >= 0x400 && c <= 0x40F) return c + 0x50;
    if (c >= 0x410 && c <= 0x42F) return c + 0x20;
    return c;
}

// The text with its letters in lower case, read in the page's charset through UTF-8 (a charset
// without a table keeps its bytes; the match folds ASCII itself). The result is UTF-8.
std::string FoldedForFilter(const std::string& text, const char* charset)
{
    const bool utf8 = strcasecmp(charset, "utf-8") == 0;
    if (!utf8 && !UTF8Converter::hasTable(charset)) return text;
    std::string source = text;
    if (!utf8) {
        ZBMutableData in, out;
        in.appendBytes(text.data(), text.size());
        UTF8Converter::encode(in, charset, out);
        source.assign(out.bytes(), out.length());
    }
    std::string folded;
    folded.reserve(source.size());
    // Every letter folded lies below U+0800: two-byte sequences are read, all else is copied.
    for (size_t i = 0; i < source.size(); i++) {
        const auto lead = static_cast<unsigned char>(source[i]);
        const auto next = i + 1 < source.size() ? static_cast<unsigned char>(source[i + 1]) : 0;
        if (lead >= 0xC2 && lead <= 0xDF && next >= 0x80 && next <= 0xBF) {
            UTF8Converter::appendCodePoint(folded, LowerCodePoint(((lead & 0x1Fu) << 6) | (next & 0x3Fu)));
            i++;
        } else {
            folded += char(lead < 0x80 ? LowerCodePoint(lead) : lead);
        }
    }
    return folded;
}

// The display name of the field's first address, else the address itself.
std::string AddressCell(const std::string& raw, const char* charset, const char* fallback = nullptr)
{
    if (raw.empty()) return raw;
    AddressBuffer local = {}, comment = {};
    if (ParseEmailAddress(raw.c_str(), &local, nullptr, &comment, nullptr, true) == nullptr)
        return Decoded(raw, charset, fallback);
    RemoveQuotes(comment);
    if (comment[0] != 0) return Decoded(comment, charset, fallback);
    return local;
}

// At most n characters of the charset, never half of one.
std::string CutCharacters(const std::string& text, unsigned int n, const char* charset)
{
    const bool utf8 = strcasecmp(charset, "utf-8") == 0;
    const bool twoByte = IsTwoByteCharset(charset);
    size_t at = 0;
    for (unsigned int count = 0; at < text.size() && count < n; count++) {
        const unsigned char c = (unsigned char)text[at];
        size_t width = 1;
        if (utf8) {
            width = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        } else if (twoByte && c >= 0x80) {
            width = 2;
        }
        if (at + width > text.size()) break;
        at += width;
    }
    return text.substr(0, at);
}

void FlagText(messageFlags flags, char text[7])
{
    text[0] = flags.get(flagFlagged) ? 'F' : '_';
    text[1] = flags.get(flagRecent) ? 'R' : '_';
    text[2] = flags.get(flagDeleted) ? 'D' : '_';
    text[3] = flags.get(flagSeen) ? '_' : 'U';
    text[4] = flags.get(flagAnswered) ? 'A' : '_';
    text[5] = flags.get(flagDraft) ? 'T' : '_';
    text[6] = 0;
}

struct Candidate {
    size_t index;  // in view order: ties keep it
    const messageView* entry;  // in the walk's copy of the view
    const ListingFacts* facts;
    std::string text;     // a text sort value
    uint64_t number = 0;  // a numeric sort value, or the subject's prefix length
};

bool RightAligned(int kind) { return kind == size || kind == sent; }

VBMutableData Markup(const char* text)
{
    ZBMutableData raw;
    if (text != nullptr) raw.appendCString(text);
    return VBMutableData(raw);
}

// The request's choices, in order; out-of-range values leave the kept ones.
struct BrowseRequest {
    bool markAll = false;
    int64_t skip = 0;  // the first row asked for, before it is fitted to the rows matched
};

BrowseRequest ReadBrowseRequest(VWebSettings& request, const VWebMailboxListing& listing)
{
    VWebMailboxViewParms& parms = listing.parms;
    VWebMailboxViewModifiers& modifiers = listing.modifiers;
    BrowseRequest asked;
    asked.markAll = request.hasParameter("MarkAll");
    char text[VWebMailboxViewModifiers::textSize];
    if (request.getStringParameter(text, sizeof text, "Filter")) std::strcpy(modifiers.filter, text);
    if (request.getStringParameter(text, sizeof text, "Search")) std::strcpy(modifiers.search, text);
    int value = 0;
    if (request.getNumericParameter(&value, 1, 2147483647, "Limit")) parms.messagesPerPage = value;
    if (parms.messagesPerPage < 1) parms.messagesPerPage = 1;
    if (request.getNumericParameter(&value, 0, 2147483647, "Skip")) modifiers.skip = value;
    asked.skip = modifiers.skip;
    if (request.hasParameter("next")) asked.skip += parms.messagesPerPage;
    if (request.hasParameter("prev")) asked.skip -= parms.messagesPerPage;
    asked.skip = std::clamp<int64_t>(asked.skip, 0, 2147483647);
    const int columnCount = listing.columns != nullptr ? listing.columns->count() : 0;
    if (columnCount > 0 && request.getNumericParameter(&value, 0, columnCount - 1, "Sort")) parms.sortColumn = value;
    if (request.getNumericParameter(&value, 0, 1, "SDir")) parms.ascending = value == 1;
    return asked;
}

// A filter or search typed on a page in a single-byte charset comes as the browser reads the
// page (ISO-8859-1 as windows-1252), a character the page lacks as "&#N;": it is matched in UTF-8.
bool TypedAsUTF8(const char* textCharset)
{
    return strcasecmp(textCharset, "utf-8") != 0 && UTF8Converter::hasTable(PostedCharset(textCharset));
}

void RenderFormFields(VMutableData& page, const VWebMailboxListing& listing, const char* textCharset)
{
    VBMutableData field(256);
    const auto typed = [&](const char* name, const char* text) -> VBMutableData& {
        field.setLength(0);
        if (TypedAsUTF8(textCharset))
            return CFormHTMLUTF8StringField(field, name, PostedAsUTF8(text, textCharset).c_str(), textCharset, 10, 49);
        return CFormHTMLStringField(field, name, text, false, 10, 49);
    };
    page.substituteData(typed("Filter", listing.modifiers.filter), 'F');
    page.substituteData(typed("Search", listing.modifiers.search), 'f');
    field.setLength(0);
    static constinit const ZTConstantString limitKey{"Limit"};
    page.substituteData(FormHTMLLimitMenu(field, &limitKey, listing.parms.messagesPerPage), 'I');
    page.substituteStringWithHTMLEscapes(textCharset, 'R');
    page.substituteStringWithHTMLEscapes(textCharset, '=');
}

// The columns shown: the archive never shows Status.
struct ColumnLayout {
    std::vector<int> kinds;  // the kind of each column of the array
    std::vector<int> shown;  // indexes into the column array
    int sortKind = nothing;
    int linkColumn = -1;
};

ColumnLayout LayOutColumns(const VWebMailboxListing& listing)
{
    VWebMailboxViewParms& parms = listing.parms;
    const int columnCount = listing.columns != nullptr ? listing.columns->count() : 0;
    ColumnLayout layout;
    for (int i = 0; i < columnCount; i++) layout.kinds.push_back(FindColumnIndex(listing.columns->objectAtIndex(i)));
    if (parms.sortColumn < 0 || parms.sortColumn >= columnCount) parms.sortColumn = 0;
    for (int i = 0; i < columnCount; i++)
        if (listing.session || layout.kinds[i] != status) layout.shown.push_back(i);
    layout.sortKind = columnCount > 0 ? layout.kinds[parms.sortColumn] : nothing;
    for (int i : layout.shown)
        if (layout.kinds[i] != status) {
            layout.linkColumn = i;
            break;
        }
    return layout;
}

// The facts of a listing's messages: from the memos while the hold lasts, else read here.
class FactsSource {
public:
    explicit FactsSource(VMailbox* mailbox)
        : mailbox(mailbox), memos(mailbox->listingMemos()), memoHold(memos)
    {
    }

    int validity = 0;

    const ListingFacts* of(VMailboxMessageID uid)
    {
        if (const VMailboxMemo* found = memos.find(uid, validity)) return static_cast<const ListingFacts*>(found);
        bool complete = false;
        std::unique_ptr<VMailboxMemo> made(ReadFacts(mailbox, uid, validity, complete).release());
        if (!complete) {
            unkept.emplace_back(static_cast<ListingFacts*>(made.release()));
            return unkept.back().get();
        }
        if (const VMailboxMemo* kept = memos.keep(uid, made)) return static_cast<const ListingFacts*>(kept);
        unkept.emplace_back(static_cast<ListingFacts*>(made.release()));
        return unkept.back().get();
    }

private:
    VMailbox* mailbox;
    VMailboxMemos& memos;
    VMailboxMemos::ReadHold memoHold;
    // Facts made here when the memo budget is spent.
    std::vector<std::unique_ptr<ListingFacts>> unkept;
};

// What the page lists: the walk's copy of the view, and the rows matched with their sort values.
struct BrowseModel {
    std::vector<messageView> entries;
    std::vector<Candidate> candidates;
    int unread = 0;
    int64_t matched = 0;
};

// The sort value of one row.
void SetSortValue(Candidate& c, int sortKind, bool showRecipient, const char* textCharset)
{
    switch (sortKind) {
    case status: {
        char flags[7];
        FlagText(c.entry->flags, flags);
        c.text = flags;
        break;
    }
    case from:
        c.text = AddressCell(showRecipient ? c.facts->to : c.facts->from, textCharset);
        break;
    case subject: {
        std::string decoded = Decoded(c.facts->subject, textCharset);
        const char* rest = RemoveSubjectPrefixes(decoded.c_str(), false, nullptr);
        c.number = uint64_t(rest - decoded.c_str());
        c.text = rest;
        break;
    }
    case size:
        c.number = c.facts->size;
        break;
    case sent:
        c.number = c.facts->sent;
        break;
    case received:
        c.number = c.entry->date;
        break;
    default:
        break;
    }
}

void CollectCandidates(BrowseModel& model, const VWebMailboxListing& listing, int sortKind, FactsSource& facts,
                       const char* charset, const char* textCharset)
{
    const VWebMailboxViewModifiers& modifiers = listing.modifiers;
    const bool typed = TypedAsUTF8(textCharset);
    const char* matchCharset = typed ? "utf-8" : textCharset;
    const std::string sought = typed ? PostedAsUTF8(modifiers.search, textCharset) : std::string(modifiers.search);
    std::unique_ptr<MIMESearch> search;
    if (!sought.empty()) search = std::make_unique<MIMESearch>(sought.c_str(), true, typed ? matchCharset : charset);
    const bool filtering = modifiers.filter[0] != 0 && (sortKind == from || sortKind == subject);
    // Case is ignored beyond ASCII too: a filter of "ÄRGER" finds "ärger".
    const std::string filter =
        !filtering ? std::string()
                   : FoldedForFilter(typed ? PostedAsUTF8(modifiers.filter, textCharset) : std::string(modifiers.filter),
                                     matchCharset);
    const bool needFacts = sortKind == from || sortKind == subject || sortKind == size || sortKind == sent;

    // Writers of other sessions mark the view's entries under the exclusive lock: the walk
    // reads a copy taken under one short shared hold, and reads messages with holds of their own.
    {
        ZBSharedHold<VMailbox> shared(*listing.mailbox);
        facts.validity = listing.mailbox->getUIDValidity();
        model.entries = listing.view->entries;
        // The page now shows the listed entries' flags.
        for (messageView& entry : listing.view->entries)
            if (entry.state == 0) entry.flagsChanged = 0;
    }
    for (size_t i = 0; i < model.entries.size(); i++) {
        const messageView& entry = model.entries[i];
        if (!entry.flags.get(flagSeen)) model.unread++;
        if (entry.state != 0) continue;
        if (search) {
            ReadableMailboxMessage message(listing.mailbox, entry.uid);
            MIMEBodyElem* found = ParseMIMEMessage(&message, search.get());
            if (found != MIMESearchFound) {
                delete found;
                continue;
            }
        }
        Candidate c{i, &entry, needFacts ? facts.of(entry.uid) : nullptr, {}, 0};
        SetSortValue(c, sortKind, listing.showRecipient, textCharset);
        if (filtering) {
            // Matched on the cell in UTF-8: the page's charset may lack its characters.
            Candidate cell = c;
            if (typed) SetSortValue(cell, sortKind, listing.showRecipient, matchCharset);
            const std::string text = FoldedForFilter(cell.text, matchCharset);
            if (!MatchTextFilterText(text.data(), unsigned(text.size()), filter.data(), unsigned(filter.size())))
                continue;
        }
        model.candidates.push_back(std::move(c));
    }
    model.matched = int64_t(model.candidates.size());
}

// Ties keep view order.
bool SortsBefore(const Candidate& a, const Candidate& b, int sortKind)
{
    int order = 0;
    switch (sortKind) {
    case status:
    case from:
        order = strcasecmp(a.text.c_str(), b.text.c_str());
        break;
    case subject:
        order = strcasecmp(a.text.c_str(), b.text.c_str());
        if (order == 0) order = a.number < b.number ? -1 : a.number > b.number ? 1 : 0;
        break;
    case size:
    case sent:
    case received:
        order = a.number < b.number ? -1 : a.number > b.number ? 1 : 0;
        break;
    default:
        break;
    }
    return order != 0 ? order < 0 : a.index < b.index;
}

// The window: the first rows rows in sort order (descending shows the largest first, of equal
// values the later one first).
void KeepWindow(std::vector<Candidate>& candidates, int64_t rows, int sortKind, bool ascending)
{
    const int64_t window = std::min<int64_t>(rows, int64_t(candidates.size()));
    if (ascending) {
        std::partial_sort(candidates.begin(), candidates.begin() + window, candidates.end(),
                          [&](const Candidate& a, const Candidate& b) { return SortsBefore(a, b, sortKind); });
    } else {
        std::partial_sort(candidates.begin(), candidates.begin() + window, candidates.end(),
                          [&](const Candidate& a, const Candidate& b) { return SortsBefore(b, a, sortKind); });
    }
    candidates.resize(size_t(window));
}

void RenderHeaderRow(VMutableData& page, const VWebMailboxListing& listing, const ColumnLayout& layout)
{
    const VWebMailboxViewParms& parms = listing.parms;
    VBMutableData header(1024);
    header.appendHTML("\r\n<TR>");
    if (listing.session) {
        VBMutableData cell = Markup(listing.cells.header);
        cell.substituteString("LEFT", '1');
        cell.substituteString("&nbsp;", '2');
        header.appendFragment(cell);
    }
    for (int i : layout.shown) {
        const bool sorted = i == parms.sortColumn;
        VBMutableData cell = Markup(sorted ? listing.cells.sortHeader : listing.cells.header);
        cell.substituteString(RightAligned(layout.kinds[i]) ? VHTMLLiteral("RIGHT") : VHTMLLiteral("LEFT"), '1');
        cell.substituteString("<A HREF=\"^O.html?Sort=^N&amp;SDir=^d&amp;Limit=^i&amp;^#\">^2</A>", '2');
        cell.substituteNumber(i, 'N');
        if (sorted) cell.substituteNumber(parms.ascending ? 0 : 1, 'd');
        if (listing.showRecipient && layout.kinds[i] == from) {
            cell.substituteString("To", '2');
        } else {
            const char* name = listing.columns->cStringAtIndex(i);
            cell.substituteStringWithHTMLEscapes(name != nullptr ? name : "??", '2');
        }
        header.appendHTML("\r\n");
        header.appendFragment(cell);
    }
    header.appendHTML("</TR>^U");
    header.substituteNumber(parms.messagesPerPage, 'i');
    header.substituteString(listing.session ? VHTMLLiteral("SID=^#&amp;") : VHTMLLiteral(nullptr), '#');
    page.substituteData(header, 'U');
}

// The content ("^2") of one cell.
void FillCell(VBMutableData& cell, int kind, bool sorted, const messageView& entry, const ListingFacts* facts,
              bool showRecipient, const char* textCharset)
{
    switch (kind) {
    case status: {
        char flags[7];
        FlagText(entry.flags, flags);
        if (flags[0] == 'F') cell.substituteString("^2&nbsp;<IMG SRC=\"/FlaggedLetter.gif\" border=0>", '2');
        if (flags[1] == 'R') cell.substituteString("^2&nbsp;<IMG SRC=\"/RecentLetter.gif\" border=0>", '2');
        cell.substituteString(flags[2] == 'D'   ? VHTMLLiteral("<IMG SRC=\"/DeletedLetter.gif\" border=0>")
                              : flags[5] == 'T' ? VHTMLLiteral("<IMG SRC=\"/DraftLetter.gif\" border=0>")
                              : flags[3] == 'U' ? VHTMLLiteral("<IMG SRC=\"/UnreadLetter.gif\" border=0>")
                              : flags[4] == 'A' ? VHTMLLiteral("<IMG SRC=\"/AnsweredLetter.gif\" border=0>")
                                                : VHTMLLiteral("<IMG SRC=\"/ReadLetter.gif\" border=0>"),
                              '2');
        break;
    }
    case from:
    case subject: {
        // Decoded to UTF-8 and shown in the page's charset, characters it lacks as
        // references (not "?").
        std::string shownText = kind == from
                                    ? AddressCell(showRecipient ? facts->to : facts->from, "utf-8", textCharset)
                                    : Decoded(facts->subject, "utf-8", textCharset);
        shownText = CutCharacters(shownText, 39, "utf-8");
        if (shownText.empty() && sorted) shownText = "__";
        VBMutableData text(shownText.size() + 16);
        text.appendUTF8WithHTMLEscapes(shownText.data(), unsigned(shownText.size()), textCharset);
        cell.substituteData(text, '2');
        break;
    }
    case size:
        cell.substituteRoundSize(int64_t(facts->size), '2');
        break;
    case sent:
        cell.substituteShortDate(facts->sent, '2', "Not Yet");
        break;
    case received:
        cell.substituteShortDate(entry.date, '2', "Not Yet");
        break;
    default:
        cell.substituteString("???", '2');
        break;
    }
}

void RenderRow(VBMutableData& body, Candidate& row, const VWebMailboxListing& listing, const ColumnLayout& layout,
               FactsSource& facts, bool markAll, const char* textCharset)
{
    const messageView& entry = *row.entry;
    body.appendHTML("\r\n<TR>");
    if (listing.session) {
        char number[16];
        std::snprintf(number, sizeof number, "%d", int(entry.uid.numericValue()));
        VBMutableData box(128);
        body.appendHTML("<TD>");
        body.appendFragment(CFormHTMLCheckBox(box, "MSG", number, markAll));
        body.appendHTML("</TD>");
    }
    for (int i : layout.shown) {
        const int kind = layout.kinds[i];
        const bool sorted = i == listing.parms.sortColumn;
        VBMutableData cell = Markup(sorted ? listing.cells.sortCell : listing.cells.cell);
        if (sorted || i == layout.linkColumn) {
            cell.substituteString("<A HREF=\"^0\">^2</A>", '2');
            cell.substituteString(listing.messageLink, '0');
            cell.substituteNumber(int(entry.uid.numericValue()), '0');
        }
        cell.substituteString(RightAligned(kind) ? VHTMLLiteral(" ALIGN=RIGHT") : VHTMLLiteral(nullptr), '1');
        if ((kind == from || kind == subject || kind == size || kind == sent) && row.facts == nullptr)
            row.facts = facts.of(entry.uid);
        FillCell(cell, kind, sorted, entry, row.facts, listing.showRecipient, textCharset);
        body.appendFragment(cell);
    }
    body.appendHTML("</TR>\r\n");
}

// The rows of the page window and the counters; the skip kept is the one shown.
void RenderRows(VMutableData& page, const VWebMailboxListing& listing, const ColumnLayout& layout, FactsSource& facts,
                BrowseModel& model, const BrowseRequest& asked, const char* textCharset)
{
    const VWebMailboxViewParms& parms = listing.parms;
    int64_t skip = asked.skip;
    if (model.matched <= skip) skip -= parms.messagesPerPage;
    skip = std::clamp<int64_t>(skip, 0, model.matched > 0 ? model.matched - 1 : 0);
    listing.modifiers.skip = int(skip);
    const int64_t first = std::min<int64_t>(skip, int64_t(model.candidates.size()));
    const int64_t last = std::min<int64_t>(first + parms.messagesPerPage, int64_t(model.candidates.size()));
    const int64_t shownRows = last - first;

    VBMutableData body(32768);
    for (int64_t r = first; r < last; r++)
        RenderRow(body, model.candidates[size_t(r)], listing, layout, facts, asked.markAll, textCharset);
    if (shownRows == 0) body.appendHTML(tEmptyHTMLRow);

    page.substituteNumber(int(skip), 'K');
    // "0 to 0 of 0" for an empty page, never a first row that is not there.
    page.substituteNumber(shownRows == 0 ? 0 : int(skip + 1), 'k');
    page.substituteNumber(int(skip + shownRows), 'p');
    page.substituteNumber(int(model.matched), 'C');
    page.substituteNumber(int(model.entries.size()), 'T');
    page.substituteNumber(model.unread, 'E');
    page.substituteNumber(parms.sortColumn, 'S');
    page.substituteNumber(parms.ascending ? 1 : 0, 'd');
    page.deleteHTMLportion('i', shownRows == model.matched);
    page.substituteData(body, 'U');
}

}  // namespace

void webBrowseMailbox(VWebSettings& request, VMutableData& page, const VWebMailboxListing& listing)
{
    const char* charset = listing.utf8 ? "utf-8" : listing.charset;
    const char* textCharset = charset != nullptr ? charset : "ISO-8859-1";

    const BrowseRequest asked = ReadBrowseRequest(request, listing);
    RenderFormFields(page, listing, textCharset);
    const ColumnLayout layout = LayOutColumns(listing);

    FactsSource facts(listing.mailbox);
    BrowseModel model;
    CollectCandidates(model, listing, layout.sortKind, facts, charset, textCharset);
    KeepWindow(model.candidates, asked.skip + listing.parms.messagesPerPage, layout.sortKind, listing.parms.ascending);

    RenderHeaderRow(page, listing, layout);
    RenderRows(page, listing, layout, facts, model, asked, textCharset);
}
