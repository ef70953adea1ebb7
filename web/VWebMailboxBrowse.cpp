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

// this folder
#include "web/VMutableData.h"
#include "web/VWebForms.h"
#include "web/VWebMailboxBrowse.h"
#include "web/VWebSettings.h"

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

// A header text MIME-decoded into the page charset.
std::string Decoded(const std::string& raw, const char* charset)
{
    if (raw.empty()) return raw;
    ZBMutableData data;
    data.appendBytes(raw.data(), raw.size());
    const char* target = "utf-8";
    DecodeMIMEHeaderFieldWithUTF8(data, target, charset);
    if (strcasecmp(charset, "utf-8") == 0) return std::string(data.bytes(), data.length());
    ZBMutableData converted;
    (void)UTF8Converter::decode(data, charset, converted);
    return std::string(converted.bytes(), converted.length());
}

// The display name of the field's first address, else the address itself.
std::string AddressCell(const std::string& raw, const char* charset)
{
    if (raw.empty()) return raw;
    AddressBuffer local = {}, comment = {};
    if (ParseEmailAddress(raw.c_str(), &local, nullptr, &comment, nullptr, true) == nullptr)
        return Decoded(raw, charset);
    RemoveQuotes(comment);
    if (comment[0] != 0) return Decoded(comment, charset);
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

}  // namespace

void webBrowseMailbox(VWebSettings& request, VMutableData& page, VMailbox* mailbox,
                      mailboxView* view, const ZTArray* columns, bool session,
                      VWebMailboxViewParms& parms, VWebMailboxViewModifiers& modifiers,
                      VHTMLLiteral messageLink, const mailboxWebStrings& cells, bool utf8,
                      const char* charsetName, bool showRecipient)
{
    const char* charset = utf8 ? "utf-8" : charsetName;
    const char* textCharset = charset != nullptr ? charset : "ISO-8859-1";

    // Parameters, in order; out-of-range values leave the current ones.
    const bool markAll = request.hasParameter("MarkAll");
    char text[VWebMailboxViewModifiers::textSize];
    if (request.getStringParameter(text, sizeof text, "Filter")) std::strcpy(modifiers.filter, text);
    if (request.getStringParameter(text, sizeof text, "Search")) std::strcpy(modifiers.search, text);
    int value = 0;
    if (request.getNumericParameter(&value, 1, 2147483647, "Limit")) parms.messagesPerPage = value;
    if (parms.messagesPerPage < 1) parms.messagesPerPage = 1;
    if (request.getNumericParameter(&value, 0, 2147483647, "Skip")) modifiers.skip = value;
    int64_t skip = modifiers.skip;
    if (request.hasParameter("next")) skip += parms.messagesPerPage;
    if (request.hasParameter("prev")) skip -= parms.messagesPerPage;
    skip = std::clamp<int64_t>(skip, 0, 2147483647);
    const int columnCount = columns != nullptr ? columns->count() : 0;
    if (columnCount > 0 && request.getNumericParameter(&value, 0, columnCount - 1, "Sort")) parms.sortColumn = value;
    if (request.getNumericParameter(&value, 0, 1, "SDir")) parms.ascending = value == 1;

    VBMutableData field(256);
    page.substituteData(CFormHTMLStringField(field, "Filter", modifiers.filter, false, 10, 49), 'F');
    field.setLength(0);
    page.substituteData(CFormHTMLStringField(field, "Search", modifiers.search, false, 10, 49), 'f');
    field.setLength(0);
    static constinit const ZTConstantString limitKey{"Limit"};
    page.substituteData(FormHTMLLimitMenu(field, &limitKey, parms.messagesPerPage), 'I');
    page.substituteStringWithHTMLEscapes(textCharset, 'R');
    page.substituteStringWithHTMLEscapes(textCharset, '=');

    // The columns shown: the archive never shows Status.
    std::vector<int> kinds;
    std::vector<int> shown;  // indexes into the column array
    for (int i = 0; i < columnCount; i++) kinds.push_back(FindColumnIndex(columns->objectAtIndex(i)));
    if (parms.sortColumn < 0 || parms.sortColumn >= columnCount) parms.sortColumn = 0;
    for (int i = 0; i < columnCount; i++)
        if (session || kinds[i] != status) shown.push_back(i);
    const int sortKind = columnCount > 0 ? kinds[parms.sortColumn] : nothing;
    int linkColumn = -1;
    for (int i : shown)
        if (kinds[i] != status) {
            linkColumn = i;
            break;
        }

    std::unique_ptr<MIMESearch> search;
    if (modifiers.search[0] != 0) search = std::make_unique<MIMESearch>(modifiers.search, true, charset);
    const bool filtering = modifiers.filter[0] != 0 && (sortKind == from || sortKind == subject);
    const bool needFacts = sortKind == from || sortKind == subject || sortKind == size || sortKind == sent;

    VMailboxMemos& memos = mailbox->listingMemos();
    VMailboxMemos::ReadHold memoHold(memos);
    // Writers of other sessions mark the view's entries under the exclusive lock: the walk
    // reads a copy taken under one short shared hold, and reads messages with holds of their own.
    int validity = 0;
    std::vector<messageView> entries;
    {
        ZBSharedHold<VMailbox> shared(*mailbox);
        validity = mailbox->getUIDValidity();
        entries = view->entries;
        // The page now shows the listed entries' flags.
        for (messageView& entry : view->entries)
            if (entry.state == 0) entry.flagsChanged = 0;
    }
    // Facts made here when the memo budget is spent.
    std::vector<std::unique_ptr<ListingFacts>> unkept;
    auto factsOf = [&](VMailboxMessageID uid) -> const ListingFacts* {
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
    };

    int unread = 0;
    std::vector<Candidate> candidates;
    for (size_t i = 0; i < entries.size(); i++) {
        const messageView& entry = entries[i];
        if (!entry.flags.get(flagSeen)) unread++;
        if (entry.state != 0) continue;
        if (search) {
            ReadableMailboxMessage message(mailbox, entry.uid);
            MIMEBodyElem* found = ParseMIMEMessage(&message, search.get());
            if (found != MIMESearchFound) {
                delete found;
                continue;
            }
        }
        Candidate c{i, &entry, needFacts ? factsOf(entry.uid) : nullptr, {}, 0};
        switch (sortKind) {
        case status: {
            char flags[7];
            FlagText(entry.flags, flags);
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
            c.number = entry.date;
            break;
        default:
            break;
        }
        if (filtering && !MatchTextFilterText(c.text.data(), unsigned(c.text.size()), modifiers.filter,
                                              unsigned(std::strlen(modifiers.filter))))
            continue;
        candidates.push_back(std::move(c));
    }
    const int64_t matched = int64_t(candidates.size());

    // The window: the first skip + one page in sort order (ties in view order; descending
    // shows the largest first, of equal values the later one first).
    auto less = [&](const Candidate& a, const Candidate& b) {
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
    };
    const int64_t window = std::min<int64_t>(skip + parms.messagesPerPage, matched);
    if (parms.ascending) {
        std::partial_sort(candidates.begin(), candidates.begin() + window, candidates.end(), less);
    } else {
        std::partial_sort(candidates.begin(), candidates.begin() + window, candidates.end(),
                          [&](const Candidate& a, const Candidate& b) { return less(b, a); });
    }
    candidates.resize(size_t(window));

    // The header row.
    VBMutableData header(1024);
    header.appendHTML("\r\n<TR>");
    if (session) {
        VBMutableData cell = Markup(cells.header);
        cell.substituteString("LEFT", '1');
        cell.substituteString("&nbsp;", '2');
        header.appendFragment(cell);
    }
    for (int i : shown) {
        const bool sorted = i == parms.sortColumn;
        VBMutableData cell = Markup(sorted ? cells.sortHeader : cells.header);
        cell.substituteString(RightAligned(kinds[i]) ? VHTMLLiteral("RIGHT") : VHTMLLiteral("LEFT"), '1');
        cell.substituteString("<A HREF=\"^O.html?Sort=^N&amp;SDir=^d&amp;Limit=^i&amp;^#\">^2</A>", '2');
        cell.substituteNumber(i, 'N');
        if (sorted) cell.substituteNumber(parms.ascending ? 0 : 1, 'd');
        if (showRecipient && kinds[i] == from) {
            cell.substituteString("To", '2');
        } else {
            const char* name = columns->cStringAtIndex(i);
            cell.substituteStringWithHTMLEscapes(name != nullptr ? name : "??", '2');
        }
        header.appendHTML("\r\n");
        header.appendFragment(cell);
    }
    header.appendHTML("</TR>^U");
    header.substituteNumber(parms.messagesPerPage, 'i');
    header.substituteString(session ? VHTMLLiteral("SID=^#&amp;") : VHTMLLiteral(nullptr), '#');
    page.substituteData(header, 'U');

    // The page window.
    if (matched <= skip) skip -= parms.messagesPerPage;
    skip = std::clamp<int64_t>(skip, 0, matched > 0 ? matched - 1 : 0);
    modifiers.skip = int(skip);
    const int64_t first = std::min<int64_t>(skip, int64_t(candidates.size()));
    const int64_t last = std::min<int64_t>(first + parms.messagesPerPage, int64_t(candidates.size()));
    const int64_t shownRows = last - first;

    VBMutableData body(32768);
    for (int64_t r = first; r < last; r++) {
        Candidate& row = candidates[size_t(r)];
        const messageView& entry = *row.entry;
        const ListingFacts* facts = row.facts;
        body.appendHTML("\r\n<TR>");
        if (session) {
            char number[16];
            std::snprintf(number, sizeof number, "%d", int(entry.uid.numericValue()));
            VBMutableData box(128);
            body.appendHTML("<TD>");
            body.appendFragment(CFormHTMLCheckBox(box, "MSG", number, markAll));
            body.appendHTML("</TD>");
        }
        for (int i : shown) {
            const int kind = kinds[i];
            const bool sorted = i == parms.sortColumn;
            VBMutableData cell = Markup(sorted ? cells.sortCell : cells.cell);
            if (sorted || i == linkColumn) {
                cell.substituteString("<A HREF=\"^0\">^2</A>", '2');
                cell.substituteString(messageLink, '0');
                cell.substituteNumber(int(entry.uid.numericValue()), '0');
            }
            cell.substituteString(RightAligned(kind) ? VHTMLLiteral(" ALIGN=RIGHT") : VHTMLLiteral(nullptr), '1');
            if ((kind == from || kind == subject || kind == size || kind == sent) && facts == nullptr)
                facts = row.facts = factsOf(entry.uid);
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
                std::string shownText = kind == from ? AddressCell(showRecipient ? facts->to : facts->from, "utf-8")
                                                     : Decoded(facts->subject, "utf-8");
                shownText = CutCharacters(shownText, 39, "utf-8");
                if (shownText.empty() && sorted) shownText = "__";
                VBMutableData text(shownText.size() + 16);
                text.appendUTF8WithHTMLEscapes(shownText.data(), unsigned(shownText.size()), textCharset);
                cell.substituteData(text, '2');
                break;
            }
            case size:
                cell.substituteRoundSize(unsigned(std::min<uint64_t>(facts->size, 0x7FFFFFFF)), '2');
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
            body.appendFragment(cell);
        }
        body.appendHTML("</TR>\r\n");
    }
    if (shownRows == 0) body.appendHTML(tEmptyHTMLRow);

    page.substituteNumber(int(skip), 'K');
    // "0 to 0 of 0" for an empty page, never a first row that is not there.
    page.substituteNumber(shownRows == 0 ? 0 : int(skip + 1), 'k');
    page.substituteNumber(int(skip + shownRows), 'p');
    page.substituteNumber(int(matched), 'C');
    page.substituteNumber(int(entries.size()), 'T');
    page.substituteNumber(unread, 'E');
    page.substituteNumber(parms.sortColumn, 'S');
    page.substituteNumber(parms.ascending ? 1 : 0, 'd');
    page.deleteHTMLportion('i', shownRows == matched);
    page.substituteData(body, 'U');
}
