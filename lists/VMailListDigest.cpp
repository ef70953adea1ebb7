// Digests and indexes: when a digest is due, the table of contents with its width markers,
// the index message, and the digest in its three formats. A run sends as many digests as the
// waiting postings need (each at most DigestMessageLimit of them) and records each index, so
// that a digest that failed after its index sends the index only once.

// system
#include <strings.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

// foundation
#include "foundation/ZTData.h"
#include "foundation/ZTTime.h"

// mailformats
#include "mailformats/AddressPhrases.h"
#include "mailformats/MIMEHeaderDecoding.h"
#include "mailformats/MessageTextReader.h"
#include "mailformats/UTF8Converter.h"

// crypto
#include "crypto/CRYRandom.h"

// accounts
#include "accounts/VMailbox.h"

// queue
#include "queue/VTempFile.h"

// this folder
#include "lists/VMailList.h"

// Turns the postings waiting in a list's archive into digest messages. digestDue tells when to
// run; digestList first settles what an interrupted run left recorded, then takes the entries
// newer than lastDigestMessage in batches. For each batch createTOC builds the contents text once,
// and sendIndex and sendDigest both use it. The state between runs is in info: the next digest
// number, the last digested message and the file submitted last. Its order matters: updateInfo
// runs before a file is submitted and again once it is counted, which lets a restart tell the two
// apart.
constinit const ZTConstantString VMailList::BadTOCLineError{
    "The TOC line is not specified or it has an incorrect format"};

namespace {

// A one-shot switch: failNextDigestForTesting sets it, and the exchange in sendDigest reads and
// clears it in one step, so one digest fails and the next goes through.
std::atomic<bool> failDigest{false};
constinit const ZTConstantString InjectedDigestError{"failed to create a temp file"};

// The first line of a header field's value (blanks after the colon skipped), or "".
std::string firstLineOf(const std::string& header, const char* name)
{
    // Walks the header line by line and returns the first field that matches, in upper or lower
    // case. Continuation lines are not joined to the value.
    std::size_t n = std::strlen(name);
    for (std::size_t at = 0; at < header.size();) {
        std::size_t lf = header.find('\n', at);
        std::size_t end = lf == std::string::npos ? header.size() : lf;
        // The length test comes first so that the colon is looked for inside this line. It also
        // means that a line shorter than the name is passed over.
        if (end - at > n && header[at + n] == ':' && strncasecmp(header.c_str() + at, name, n) == 0) {
            std::size_t start = at + n + 1;
            while (start < end && (header[start] == ' ' || header[start] == '\t')) start++;
            std::string value = header.substr(start, end - start);
            // Lines are split at LF, so text with CRLF line ends would leave a CR at the end of
            // the value.
            if (!value.empty() && value.back() == '\r') value.pop_back();
            return value;
        }
        at = end + 1;
    }
    return std::string();
}

// The template with ^X, ^F, ^S, ^T, ^I and their widths replaced.
std::string tocEntry(const std::string& pattern, int number, const std::string& from, const std::string& subject,
                     const std::string& date, const std::string& id, bool utf8)
{
    std::string out;
    for (std::size_t i = 0; i < pattern.size(); i++) {
        // A ^ as the last character has nothing after it, so marker is 0 and the ^ is copied as
        // ordinary text.
        char marker = i + 1 < pattern.size() && pattern[i] == '^' ? pattern[i + 1] : 0;
        const std::string* value = nullptr;
        std::string numberText;
        switch (marker) {
        case 'X': numberText = std::to_string(number); value = &numberText; break;
        case 'F': value = &from; break;
        case 'S': value = &subject; break;
        case 'T': value = &date; break;
        case 'I': value = &id; break;
        default: break;
        }
        // An unknown marker is kept: the ^ is copied now and its letter on the next pass, so "^Z"
        // comes out as "^Z".
        if (value == nullptr) {
            out += pattern[i];
            continue;
        }
        // Moves to the first character after the marker letter. At most four digits are taken as
        // the width, which keeps the number at 9999 or below and within what stoul can return.
        i += 2;
        std::size_t digits = i;
        while (digits < pattern.size() && digits - i < 4 && pattern[digits] >= '0' && pattern[digits] <= '9') digits++;
        std::string text = *value;
        // Without digits the value goes in whole. With "^S20" a longer subject is cut to 20 bytes,
        // while a shorter one is left as it is.
        if (digits > i) {
            std::size_t width = std::stoul(pattern.substr(i, digits - i));
            if (text.size() > width) {
                // A UTF-8 character is cut off whole: half of one shows as a broken character.
                if (utf8) width = UTF8CharacterCut(text, width);
                text.resize(width);
            }
            // A width written with a leading zero also pads on the left with blanks: "^X03" turns
            // 7 into two blanks and "7", so that the numbers line up. Widths above 199 do not pad.
            if (pattern[i] == '0' && width <= 199 && text.size() < width) text.insert(0, width - text.size(), ' ');
        }
        out += text;
        // The loop's own increment then lands on the first character after the width. Values go to
        // out and are not scanned again, so a "^F" inside a subject stays as it is.
        i = digits - 1;
    }
    return out;
}

// The dashes that open a digest's boundaries: the longer one stays within 70 characters.
constexpr int boundaryDashes = 40;

// Bytes from 250 up are thrown away: 0 to 249 holds 25 full sets of ten, so each digit is equally
// likely. Taking the remainder of all 256 values would favour 0 to 5.
std::string randomDigits(int n)
{
    std::string out;
    while (int(out.size()) < n) {
        unsigned char bytes[16];
        CRYRandom::fillWithRandomData(bytes, sizeof bytes);
        for (unsigned char b : bytes)
            if (int(out.size()) < n && b < 250) out += char('0' + b % 10);
    }
    return out;
}

// The Subject field, its 8-bit words as RFC 2047 words in the list's charset.
ZTError writeSubject(VTempFile* file, const std::string& subject, const char* charset)
{
    // The field is written in three steps: the name without a value, the encoded subject, then the
    // line end. ZT_TRY leaves at the first step that fails.
    ZT_TRY(file->writeRFCField("Subject", nullptr, nullptr));
    ZT_TRY(file->writeMIMEEncoded(subject.c_str(), charset));
    return file->writeEOL();
}

// The filename parameter of a digest's disposition: quoted when plain, else in the RFC 2231
// form, since a quoted string holds no 8-bit bytes.
std::string fileNameParameter(const std::string& name, const char* charset)
{
    bool plain = true;
    for (char c : name) plain = plain && static_cast<unsigned char>(c) < 128;
    // Quotes and backslashes are dropped, as they would end the quoted string or escape the next
    // character. A name with 8-bit bytes but no charset takes this path too, since the other form
    // has to name a charset.
    if (plain || charset == nullptr) {
        std::string quoted;
        for (char c : name)
            if (c != '"' && c != '\\') quoted += c;
        return "filename=\"" + quoted + "\"";
    }
    static const char hex[] = "0123456789ABCDEF";
    std::string out = std::string("filename*=") + charset + "''";
    for (char c : name) {
        unsigned char b = static_cast<unsigned char>(c);
        // With charset utf-8 the bytes C3 A9 become "%C3%A9", and a blank becomes "%20". The test
        // for zero is needed because strchr also finds the string's own terminating zero.
        if ((b < 128 && std::isalnum(b)) || (b != 0 && std::strchr("!#$&+-.^_`|~", c) != nullptr)) out += c;
        else out += {'%', hex[b >> 4], hex[b & 15]};
    }
    return out;
}

}  // namespace

void VMailList::failNextDigestForTesting() { failDigest = true; }

// Any one of the three conditions is enough. The time of day restricts only the time condition, so
// a digest due by size or count does not wait for it.
bool VMailList::digestDue(unsigned int now) const
{
    int secondOfDay = int((int64_t(now) + ZTLocalTimeDeltaAt(now)) % 86400);
    // In C++ the remainder of a negative sum is negative; adding a day brings it into 0 to 86399.
    if (secondOfDay < 0) secondOfDay += 86400;
    unsigned int midnight = ZTLatestLocalMidnight(now);
    const VMailListOptions& o = options;
    // Counts by calendar days, so that a digest sent late one day does not delay the next. A
    // period of 259200 (three days) gives 172800: after a digest on Monday at 10:00 the sum is
    // Wednesday 10:00, which lies before the latest midnight from Thursday on. A period of one day
    // or less gives 0, so the first midnight after the last digest is enough.
    unsigned int wholeDays = unsigned((o.digestPeriod - 1) / 86400 * 86400);
    bool byTime = (uint64_t(wholeDays) + info.lastDigestTime < midnight ||
                   uint64_t(now) >= uint64_t(info.lastDigestTime) + unsigned(o.digestPeriod)) &&
                  secondOfDay >= o.digestTimeOfDay;
    // A negative limit turns the size condition off. With a limit of 0 any collected byte makes
    // the digest due.
    bool bySize = info.collectedSize > 0 && o.digestSizeLimit >= 0 && info.collectedSize > o.digestSizeLimit;
    // Unlike the size, the count is due on reaching the limit, not only beyond it. The first test
    // keeps a limit of 0 from making an empty digest due.
    bool byCount = info.collectedMessages > 0 && info.collectedMessages >= o.digestMessageLimit;
    return byTime || bySize || byCount;
}

void VMailList::digestList()
{
    ZTError error = openMainMailbox(true);
    if (error == nullptr) error = loadSubscription();
    unsigned int now = ZTGMTNonExactTime();
    // sendDigest records its file before submitting it. If that number is still the next one and
    // the file is in the queue, the digest is counted here as the loop below would have done, or
    // subscribers would get it twice. If the file did not get there, only the record is dropped
    // and the postings are digested again.
    if (error == nullptr && info.submittedDigestFile != 0) {
        // A stop came after the digest's file was in the queue and before it was counted.
        if (info.submittedDigest == info.nextDigestNumber &&
            VTempFile::wasQueuedAtStart(VMessageID(info.submittedDigestFile))) {
            log(2, "digest %d was composed as %f before the restart", info.submittedDigest, info.submittedDigestFile);
            info.lastDigestMessage = info.submittedDigestLast;
            info.lastDigestTime = now;
            info.nextDigestNumber++;
        }
        info.submittedDigestFile = 0;
        updateInfo();
    }
    // The same settlement for an index: once indexedDigest is set, the loop goes straight to the
    // digest with this number. It comes after the digest's settlement, which may have raised
    // nextDigestNumber.
    if (error == nullptr && info.submittedIndexFile != 0) {
        if (info.submittedIndex == info.nextDigestNumber &&
            VTempFile::wasQueuedAtStart(VMessageID(info.submittedIndexFile))) {
            log(2, "index %d was composed as %f before the restart", info.submittedIndex, info.submittedIndexFile);
            info.indexedDigest = info.submittedIndex;
        }
        info.submittedIndexFile = 0;
        updateInfo();
    }
    if (error == nullptr) {
        int validity = archive->getUIDValidity();
        // Message numbers can be compared only while the mailbox keeps its validity ID. After a
        // change the stored last number says nothing about the new ones, so it goes back to 0 and
        // all entries count as new.
        if (validity != info.validityID) {
            info.validityID = validity;
            if (info.lastDigestMessage != 0) {
                log(1, "mailbox validity ID has changed. Resetting the 'last digested' counter");
                info.lastDigestMessage = 0;
            }
        }
        int count = int(view->entries.size());
        // The scan stops at the first number above the last digested one, and relies on the view
        // being in ascending order of numbers.
        int first = 0;
        while (first < count && view->entries[std::size_t(first)].uid.numericValue() <= info.lastDigestMessage) first++;
        if (first >= count) log(2, "digest is not created: no new messages");
        // A limit of zero or less is taken as 1, so that each pass of the loop moves first
        // forward.
        int limit = options.digestMessageLimit > 0 ? options.digestMessageLimit : 1;
        while (error == nullptr && first < count) {
            // With 25 new postings and a limit of 10 the batches hold 10, 10 and 5, each with its
            // own digest number.
            int end = count - first > limit ? first + limit : count;
            std::string toc;
            toc.reserve(4096);
            error = createTOC(first, end, toc);
            // If an earlier run sent this index and then failed on the digest, indexedDigest
            // already equals the number and only the digest is tried again.
            if (error == nullptr && info.indexedDigest != info.nextDigestNumber) {
                error = sendIndex(toc);
                info.submittedIndexFile = 0;
                if (error == nullptr) {
                    info.indexedDigest = info.nextDigestNumber;
                    updateInfo();
                }
            }
            if (error == nullptr) error = sendDigest(toc, first, end);
            // The outcome is known now, so the record meant for a restart is cleared before the
            // error is looked at.
            info.submittedDigestFile = 0;
            if (error != nullptr) break;
            // Progress is saved after each batch. If a later one fails, the next run starts behind
            // the last digest that went out.
            info.lastDigestMessage = view->entries[std::size_t(end - 1)].uid.numericValue();
            info.lastDigestTime = now;
            info.nextDigestNumber++;
            // The collected counters cover all waiting postings, so they are cleared only with the
            // last batch. Until then they can keep the rest due.
            if (end == count) info.collectedSize = info.collectedMessages = 0;
            updateInfo();
            first = end;
        }
        // Reached when everything has been sent and also when there was nothing to send. Setting
        // the time in the second case keeps the time condition from being true again at once.
        if (error == nullptr && first >= count) {
            info.lastDigestTime = now;
            // Counted postings that are no longer in the archive would keep the digest due at
            // every scan of every processor.
            if (info.collectedSize != 0 || info.collectedMessages != 0) {
                info.collectedSize = info.collectedMessages = 0;
                updateInfo();
            }
        }
    }
    // The method returns nothing, so a failure shows only in the log. The archive is cleaned up
    // either way.
    if (error != nullptr) log(1, "Failed to create a digest: %X", error);
    cleanupArchive();
}

// Appends to out a header, one line for each entry from first up to but not including end, and a
// trailer. An empty header or trailer adds nothing, not even its blank line.
ZTError VMailList::createTOC(int first, int end, std::string& out)
{
    ZT_TRY(openMainMailbox(true));
    std::string header = composeHeaderTrailer(textOption(&keyDigestHeader));
    if (!header.empty()) out += header + "\n";
    const char* pattern = textOption(&keyTOCLine);
    if (pattern == nullptr || pattern[0] == 0) return &BadTOCLineError;
    VPostingCopyRules rules = copyRules(false);
    const bool utf8 = strcasecmp(options.charset, "utf-8") == 0;
    for (int i = first; i < end && i < int(view->entries.size()); i++) {
        ZBMutableData fields;
        {
            // The inner braces let go of the message as soon as its headers are read, before the
            // line is put together.
            ReadableMailboxMessage message(archive.get(), view->entries[std::size_t(i)].uid);
            ZT_TRY(ReadMessageHeaders(fields, &message, 0, rawHeaders, "\n"));
        }
        std::string text(fields.bytes(), fields.length());
        std::string from = firstLineOf(text, "From").substr(0, 199);
        // Words in any charset are read, so the reader sees no encoded words.
        std::string decodedFrom = HeaderTextInCharset(from, options.charset);
        std::string subject = SubjectInCharset(rules, firstLineOf(text, "Subject"), 200, true, false);
        // Entry numbers start at 1 in each digest, whatever the position in the archive: with
        // first at 10, entry 10 is number 1.
        out += tocEntry(pattern, i - first + 1, OneHeaderLine(decodedFrom), OneHeaderLine(subject),
                        firstLineOf(text, "Date"), firstLineOf(text, "Message-Id"), utf8) + "\n";
    }
    std::string trailer = composeHeaderTrailer(textOption(&keyTOCTrailer));
    if (!trailer.empty()) out += "\n" + trailer + "\n";
    return nullptr;
}

ZTError VMailList::sendIndex(const std::string& toc)
{
    int number = info.nextDigestNumber;
    VTempFileHolder file;
    int count = 0;
    if (ZTError error = createDistributionFile(indexOperation, &file, &count)) {
        log(1, "failed to create index %d file. %X", number, error);
        return error;
    }
    // No file and no error means that nobody gets an index. Null is returned, so digestList marks
    // the index as done and goes on to the digest.
    if (file == nullptr) {
        log(2, "index %d has not been created: no subscribers", number);
        return nullptr;
    }
    std::string subject = OneHeaderLine(composeHeaderTrailer(textOption(&keyDigestSubject)));
    ZTError error = writeSubject(file.get(), subject, options.charset);
    if (error == nullptr) error = file->writeDateHeader(ZTGMTNonExactTime());
    if (error == nullptr) error = file->writeRFCField("MIME-Version", "1.0", nullptr);
    if (error == nullptr) error = file->writeRFCField("Content-Type", (std::string("text/plain; charset=") + options.charset).c_str(), nullptr);
    if (error == nullptr && HasEightBitText(toc)) error = file->writeRFCField("Content-Transfer-Encoding", "8bit", nullptr);
    if (error == nullptr) error = file->writeEOL();
    if (error == nullptr) error = file->writeBufferConvertingCRLF(toc.data(), unsigned(toc.size()));
    // Taken now because submit gets the holder by move, while the record and the log line need the
    // ID.
    VMessageID id = file->getFileID();
    if (error == nullptr) {
        // Recorded before the file can be in the queue, as a digest's is.
        info.submittedIndex = number;
        info.submittedIndexFile = id.numericValue();
        updateInfo();
        error = VTempFile::submit(std::move(file));
    }
    if (error == nullptr) log(2, "index %d is composed as %f for %d subscribers", number, id.numericValue(), count);
    else log(1, "index %d cannot be composed: %X", number, error);
    return error;
}

ZTError VMailList::sendDigest(const std::string& toc, int first, int end)
{
    int number = info.nextDigestNumber;
    VTempFileHolder file;
    int count = 0;
    ZTError error = createDistributionFile(digestOperation, &file, &count);
    // The switch is looked at only if the distribution file was created; otherwise it stays set
    // for the next digest. By this point the index of this number has been handled, so the failure
    // leaves a digest to be sent without its index.
    if (error == nullptr && failDigest.exchange(false)) {
        file = nullptr;
        error = &InjectedDigestError;
    }
    if (error != nullptr) {
        log(1, "failed to create digest %d file. %X", number, error);
        return error;
    }
    // This counts as success: digestList then moves past these postings and raises the number
    // although nothing was sent.
    if (file == nullptr) {
        log(2, "digest %d has not been created: no subscribers", number);
        return nullptr;
    }
    const char* format = options.digestFormat;
    // The pointers are compared, not the text. A format that is neither of these two gives a
    // multipart/digest.
    bool plain = format == tPlainTextDigest;
    bool embedded = format == tEmbeddedMIMEDigest;

    // Random boundaries that none of the digested messages holds; the same reading tells
    // whether they carry 8-bit bytes.
    std::string key;
    bool messagesEightBit = false;
    // Each attempt draws 16 new digits and reads the batch again from its first message; a match
    // ends the attempt early.
    for (int attempt = 0; attempt < 8; attempt++) {
        key = randomDigits(16);
        bool seen = false;
        for (int i = first; i < end && !seen; i++) {
            ReadableMailboxMessage message(archive.get(), view->entries[std::size_t(i)].uid);
            ZBMutableData piece(32768);
            std::string carry;
            for (unsigned int at = 0; at < message.size() && !seen;) {
                if (message.read(0, piece, at, 32768) != nullptr || piece.length() == 0) break;
                std::string text = carry + std::string(piece.bytes(), piece.length());
                seen = text.find(key) != std::string::npos;
                messagesEightBit = messagesEightBit || HasEightBitText(text);
                // Keeps the last 16 bytes, the length of the key, in front of the next piece. A
                // key whose first 9 digits end one piece and whose other 7 begin the next is found
                // that way.
                carry = text.substr(text.size() > key.size() ? text.size() - key.size() : 0);
                at += piece.length();
            }
        }
        if (!seen) break;
    }
    // RFC 2046 allows a boundary of at most 70 characters.
    std::string b1 = std::string(boundaryDashes, '-') + "_" + key + "_-";
    // This one has 40 + 7 + 16 + 2 = 65 characters and b1 has 59. They differ right after the
    // first underscore, so neither is the beginning of the other and a reader cannot mistake an
    // inner boundary for an outer one.
    std::string b2 = std::string(boundaryDashes, '-') + "_mixed_" + key + "_-";
    std::string subject = OneHeaderLine(composeHeaderTrailer(textOption(&keyDigestSubject)));
    std::string trailer = composeHeaderTrailer(textOption(&keyDigestTrailer));
    char endLine[160];
    // The text is limited twice, by the buffer and to 71 characters, so a very long list name can
    // push the digest number out of the line.
    std::snprintf(endLine, sizeof endLine, "End of %s Digest #%d", options.realName, number);
    std::string last = std::string(endLine).substr(0, 71);
    bool eightBit = messagesEightBit || HasEightBitText(toc) || HasEightBitText(trailer) || HasEightBitText(last);
    std::string disposition = "inline; " + fileNameParameter(subject, options.charset);
    std::string textType = std::string("text/plain; charset=") + options.charset;
    // This and the helpers below do nothing once error is set. The digest can thus be written as
    // one straight run of calls, and the first error is the one that is kept.
    auto field = [&](const char* name, const std::string& value) {
        if (error == nullptr) error = file->writeRFCField(name, value.c_str(), nullptr);
    };
    auto boundary = [&](const std::string& b, bool close) {
        if (error == nullptr) error = file->writeMIMEBoundary(close ? VTempFile::boundaryClose : VTempFile::boundaryOpen, b.c_str());
    };
    auto text = [&](const std::string& t) {
        if (error == nullptr) error = file->writeBufferConvertingCRLF(t.data(), unsigned(t.size()));
    };
    if (error == nullptr) error = writeSubject(file.get(), subject, options.charset);
    if (error == nullptr) error = file->writeDateHeader(ZTGMTNonExactTime());
    field("MIME-Version", "1.0");
    // A part whose bytes are 8-bit says so; the 7bit default would be wrong.
    auto encoding = [&](bool eight) {
        if (eight) field("Content-Transfer-Encoding", "8bit");
    };
    // The embedded format is a multipart/mixed (b2) that holds the contents, an inner
    // multipart/digest (b1) with the messages, and the trailer. The other multipart format is one
    // multipart/digest (b1) with contents, messages and trailer side by side. The plain format has
    // no boundaries at all.
    if (!plain) {
        field("Content-Type", std::string(embedded ? "multipart/mixed" : "multipart/digest") + "; boundary=\"" +
                                  (embedded ? b2 : b1) + "\"");
        if (!embedded) field("Content-Disposition", disposition);
        // The outer level must declare 8bit if anything inside it is 8-bit, so it uses the flag
        // that covers messages, contents, trailer and end line.
        encoding(eightBit);
        boundary(embedded ? b2 : b1, false);
    }
    // In the plain format this is the type of the whole message; otherwise it belongs to the
    // contents part. Inside a multipart/digest it has to be given, because parts without a type
    // count as message/rfc822 there.
    field("Content-Type", textType);
    // The plain format has this one header for everything that follows, so it needs the combined
    // flag; a separate part answers for the contents alone.
    encoding(plain ? eightBit : HasEightBitText(toc));
    text("\n");
    text(toc);
    if (embedded) {
        boundary(b2, false);
        field("Content-Type", "multipart/digest; boundary=\"" + b1 + "\"");
        field("Content-Disposition", disposition);
        encoding(messagesEightBit);
        text("\n");
    }
    // In the plain format a line of 70 dashes ends the contents, and a line of 30 dashes follows
    // each message.
    if (plain) text("\n" + std::string(70, '-') + "\n");
    for (int i = first; i < end && error == nullptr; i++) {
        // The blank line right after the boundary gives the part no headers of its own, so it
        // takes the digest's default type, message/rfc822, and the copied message's headers start
        // its content.
        if (!plain) boundary(b1, false);
        text("\n");
        ReadableMailboxMessage message(archive.get(), view->entries[std::size_t(i)].uid);
        if (error == nullptr) error = copyMessage(&message, file.get(), nullptr, false);
        if (plain) text("\n" + std::string(30, '-') + "\n");
    }
    // The inner digest has to be closed before the trailer, which is a part of the outer
    // multipart/mixed.
    if (embedded) boundary(b1, true);
    if (!trailer.empty()) {
        if (!plain) {
            boundary(embedded ? b2 : b1, false);
            field("Content-Type", textType);
            encoding(HasEightBitText(trailer));
            text("\n");
        }
        text(trailer);
    }
    if (!plain) boundary(embedded ? b2 : b1, true);
    // For "End of News Digest #12" the second line has 22 asterisks. In the multipart formats this
    // text comes after the closing boundary, where MIME readers ignore it; in the plain one it is
    // the visible end.
    text("\n" + last + "\n" + std::string(last.size(), '*') + "\n");
    VMessageID id = file->getFileID();
    if (error == nullptr) {
        // Recorded before the file can be in the queue, so that a restart can tell whether it got
        // there.
        info.submittedDigest = number;
        info.submittedDigestFile = id.numericValue();
        // Needed by a restart that finds the file in the queue: digestList then moves
        // lastDigestMessage to this number without composing the digest again.
        info.submittedDigestLast = view->entries[std::size_t(end - 1)].uid.numericValue();
        updateInfo();
        error = VTempFile::submit(std::move(file));
    }
    if (error == nullptr) log(2, "digest %d is composed as %f for %d subscribers", number, id.numericValue(), count);
    else log(1, "digest %d cannot be composed: %X", number, error);
    return error;
}
