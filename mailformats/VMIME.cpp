// The MIME tree: node destruction, Content-ID lookup, the search object and the built-in
// words. The one-pass parser itself is in MIMEParser.cpp.

// system
#include <cstdlib>
#include <cstring>

// foundation
#include "foundation/ZTString.h"
#include "foundation/ZTStringConv.h"

// this folder
#include "mailformats/MIMEWords.h"
#include "mailformats/UTF8Converter.h"
#include "mailformats/Utils.h"
#include "mailformats/VMIME.h"

// Turns the words of MIME headers into shared constants or private copies, and later releases a
// tree of parts built with them. The intern functions search a table without regard to case and
// hand back either the table's own pointer or a malloc copy. Nothing in a node records which of
// the two it holds, so the destructor finds out by looking the pointer up in the same table again.
// The charset tests rely on pointer identity in the same way.
constinit const ZTConstantString FailedToParseMIMEError{"Failed to parse the message MIME structure"};

const char* const MIMETypeText = "text";
const char* const MIMETypeMultipart = "multipart";
const char* const MIMETypeMessage = "message";
const char* const MIMETypeImage = "image";
const char* const MIMETypeApplication = "application";

const char* const MIMESubtypePlain = "plain";
const char* const MIMESubtypeMixed = "mixed";
const char* const MIMESubtypeRFC822 = "rfc822";
const char* const MIMESubtypeDigest = "digest";
const char* const MIMESubtypeRFC822Headers = "rfc822-headers";
const char* const MIMESubtypeReport = "report";
const char* const MIMESubtypeDeliveryStatus = "delivery-status";
const char* const MIMESubtypeGIF = "gif";
const char* const MIMESubtypeJPEG = "jpeg";
const char* const MIMESubtypeHTML = "html";
const char* const MIMESubtypeBinHex = "mac-binhex40";
const char* const MIMESubtypeOctetStream = "octet-stream";

const char* const MIMEEncodingQuotedPrintable = "quoted-printable";
const char* const MIMEEncoding8bit = "8bit";
const char* const MIMEEncoding7bit = "7bit";
const char* const MIMEEncodingBase64 = "base64";
const char* const MIMEEncodingUUEncode = "x-uuencode";

namespace {

// A built-in word stored in a node's type must be listed here, or the destructor would pass a
// constant to free. The null entry ends each table's loops.
const char* const* const typeWords[] = {&MIMETypeText, &MIMETypeMultipart, &MIMETypeMessage,
                                        &MIMETypeImage, &MIMETypeApplication, nullptr};
// Matches need equal length, so "rfc822-headers" can't be taken for "rfc822" and the order of
// entries doesn't matter.
const char* const* const subtypeWords[] = {
    &MIMESubtypePlain, &MIMESubtypeMixed, &MIMESubtypeRFC822, &MIMESubtypeDigest,
    &MIMESubtypeRFC822Headers, &MIMESubtypeReport, &MIMESubtypeDeliveryStatus, &MIMESubtypeGIF,
    &MIMESubtypeJPEG, &MIMESubtypeHTML, &MIMESubtypeBinHex, &MIMESubtypeOctetStream, nullptr};
const char* const* const encodingWords[] = {&MIMEEncodingQuotedPrintable, &MIMEEncoding8bit,
                                            &MIMEEncoding7bit, &MIMEEncodingBase64,
                                            &MIMEEncodingUUEncode, nullptr};

// Returns the table's pointer, not the caller's text: "TEXT" with length 4 gives MIMETypeText,
// while "tex" with length 3 gives null.
const char* findWord(const char* const* const* words, const char* text, unsigned length)
{
    for (int i = 0; words[i] != nullptr; ++i)
        if (EqualStringAndTextNoCase(*words[i], text, length))
            return *words[i];
    return nullptr;
}

// Compares addresses, not characters, because an owned copy may be spelled like a word and still
// has to be freed.
bool isWord(const char* const* const* words, const char* p)
{
    for (int i = 0; words[i] != nullptr; ++i)
        if (*words[i] == p)
            return true;
    return false;
}

bool isKnownCharset(const char* p)
{
    for (int i = 0; KnownCharsets[i] != nullptr; ++i)
        if (KnownCharsets[i] == p)
            return true;
    return false;
}

// The table must be the one the field was interned with; a word from another table would look
// owned here.
void freeUnlessWord(const char* const* const* words, const char* p)
{
    if (p != nullptr && !isWord(words, p))
        std::free(const_cast<char*>(p));
}

} // namespace

// The text needs no NUL of its own, since one is added after the counted bytes. Running out of
// memory aborts, so callers never get null.
char* MIMECopyText(const char* text, unsigned length)
{
    char* copy = static_cast<char*>(std::malloc(length + 1));
    if (copy == nullptr)
        std::abort();
    std::memcpy(copy, text, length);
    copy[length] = 0;
    return copy;
}

// A known word loses its written case, an unknown one keeps it. Length 0 matches no word and gives
// an owned empty string.
const char* MIMEInternType(const char* text, unsigned length)
{
    const char* word = findWord(typeWords, text, length);
    return word != nullptr ? word : MIMECopyText(text, length);
}

const char* MIMEInternSubtype(const char* text, unsigned length)
{
    const char* word = findWord(subtypeWords, text, length);
    return word != nullptr ? word : MIMECopyText(text, length);
}

const char* MIMEInternEncoding(const char* text, unsigned length)
{
    const char* word = findWord(encodingWords, text, length);
    return word != nullptr ? word : MIMECopyText(text, length);
}

const char* MIMEInternCharset(const char* text, unsigned length)
{
    const char* known = FindKnownCharset(text, length);
    return known != nullptr ? known : MIMECopyText(text, length);
}

// Follows subParts but not the node's own next, so deleting a single node leaves its siblings
// alone.
MIMEBodyElem::~MIMEBodyElem()
{
    // Siblings are freed in a loop, children by recursion: the depth is bounded by the
    // container limit, the number of siblings is not.
    MIMEBodyElem* child = subParts;
    while (child != nullptr) {
        // Read before the delete, as the link is gone with the child.
        MIMEBodyElem* following = child->next;
        child->next = nullptr;
        delete child;
        child = following;
    }
    freeUnlessWord(typeWords, type);
    freeUnlessWord(subtypeWords, subtype);
    freeUnlessWord(encodingWords, encoding);
    if (charset != nullptr && !isKnownCharset(charset))
        std::free(const_cast<char*>(charset));
    // These are never shared words, so they are freed without a lookup; free ignores the null of
    // an unset field.
    std::free(boundary);
    std::free(contentID);
    std::free(disposition);
    std::free(dispositionName);
    std::free(fileName);
    std::free(description);
    std::free(language);
    std::free(location);
    std::free(md5);
}

MIMEBodyElem* MIMEBodyElem::findSubPartByContentID(const char* id, unsigned int length) const
{
    if (id == nullptr)
        return nullptr;
    // "<a@b>" with length 5 becomes "a@b" with length 3, while "<>" is compared as it stands.
    if (length >= 3 && id[0] == '<' && id[length - 1] == '>') {
        ++id;
        length -= 2;
    }
    for (MIMEBodyElem* part = subParts; part != nullptr; part = part->next)
        if (part->contentID != nullptr && EqualStringAndTextNoCase(part->contentID, id, length))
            return part;
    return nullptr;
}

// Keeps the caller's pointers without copying, so the text must outlive this object, as must a
// charset that is kept.
MIMESearch::MIMESearch(char const* searchText, bool headersToo, char const* searchCharset)
    : text(searchText), headersToo(headersToo), charset(searchCharset)
{
    if (charset != nullptr && ZTEqualStringsNoCase(charset, "us-ascii"))
        charset = nullptr;
    bool eightBit = false;
    // The cast matters where char is signed: byte 0xE9 would read as -23 and never reach 0x80. A
    // null text counts as having no such byte.
    for (const char* p = text; p != nullptr && *p != 0; ++p)
        if ((unsigned char)*p >= 0x80)
            eightBit = true;
    if (!eightBit)
        charset = nullptr;
}

// Expects an interned pointer; a separate copy of the same name answers false.
bool IsTwoByteCharset(const char* charset)
{
    if (charset == nullptr)
        return false;
    for (int i = 0; TwoByteCharsets[i] != nullptr; ++i)
        if (TwoByteCharsets[i] == charset)
            return true;
    return false;
}
