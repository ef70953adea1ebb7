// The MIME structure of a stored message: one pass over a readable source builds a tree of
// MIMEBodyElem nodes (or, with a MIMESearch, only answers whether a text occurs in it).
// A tree belongs to the caller and is read-only once built, so it needs no lock; the source
// must outlive every use of its offsets. Error: FailedToParseMIMEError (callers report it when
// ParseMIMEMessage returns null).
#pragma once

// system
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// foundation
#include "foundation/ZTObject.h"

// this folder
#include "mailformats/TextSetFinder.h"

class ZTReadableSource;

// Built-in words, shared by all nodes and never freed; a known type, subtype or encoding is
// stored as one of these pointers, so callers compare by identity.
extern const char* const MIMETypeText;        // "text"
extern const char* const MIMETypeMultipart;   // "multipart"
extern const char* const MIMETypeMessage;     // "message"
extern const char* const MIMETypeImage;       // "image"
extern const char* const MIMETypeApplication; // "application"

extern const char* const MIMESubtypePlain;          // "plain"
extern const char* const MIMESubtypeMixed;          // "mixed"
extern const char* const MIMESubtypeRFC822;         // "rfc822"
extern const char* const MIMESubtypeDigest;         // "digest"
extern const char* const MIMESubtypeRFC822Headers;  // "rfc822-headers"
extern const char* const MIMESubtypeReport;         // "report"
extern const char* const MIMESubtypeDeliveryStatus; // "delivery-status"
extern const char* const MIMESubtypeGIF;            // "gif"
extern const char* const MIMESubtypeJPEG;           // "jpeg"
extern const char* const MIMESubtypeHTML;           // "html"
extern const char* const MIMESubtypeBinHex;         // "mac-binhex40"
extern const char* const MIMESubtypeOctetStream;    // "octet-stream"

extern const char* const MIMEEncodingQuotedPrintable; // "quoted-printable"
extern const char* const MIMEEncoding8bit;            // "8bit"
extern const char* const MIMEEncoding7bit;            // "7bit"
extern const char* const MIMEEncodingBase64;          // "base64"
extern const char* const MIMEEncodingUUEncode;        // "x-uuencode"

// Limits that keep a hostile message from exhausting the stack or memory.
inline constexpr int MIMEMaxOpenContainers = 20; // deeper containers become text parts
inline constexpr int MIMEMaxParts = 10000;       // further parts are not added to the tree
inline constexpr int MIMEMaxListedParameters = 64; // per field, beyond the few the parser reads

extern const ZTConstantString FailedToParseMIMEError;

// One part of a message. Offsets are bytes in the source.
struct MIMEBodyElem {
    uint32_t partStart = 0; // first header byte
    uint32_t bodyStart = 0; // after the empty line; 0 while the header is read
    uint32_t partEnd = 0;   // after the part; the line end before a boundary is not in it
    // Wide enough for a part of over 2^31 lines.
    int64_t nLines = 0;
    int64_t nHeaderLines = 0; // the empty line included
    int32_t maxLineLength = 0; // longest body line of a text part, line end excluded
    bool closed = false;
    bool flowed = false;
    MIMEBodyElem* parent = nullptr;
    MIMEBodyElem* next = nullptr;
    const char* type = nullptr;     // built-in word, or owned
    const char* subtype = nullptr;  // built-in word, or owned
    char* boundary = nullptr;       // owned
    const char* encoding = nullptr; // built-in word, or owned
    const char* charset = nullptr;  // KnownCharsets entry, or owned
    char* contentID = nullptr;      // owned, without the angle brackets
    bool contentIDInBrackets = false; // the field wrote it in "<" and ">", as msg-id asks
    char* disposition = nullptr;    // owned
    char* dispositionName = nullptr; // owned
    char* fileName = nullptr;        // owned
    // Every parameter of Content-Type and of Content-Disposition in written order (names in
    // lower case, RFC 2231 sections joined, at most MIMEMaxListedParameters of each), for
    // readers that show them all.
    std::vector<std::pair<std::string, std::string>> typeParameters;
    std::vector<std::pair<std::string, std::string>> dispositionParameters;
    // Unfolded values of Content-Description, -Language, -Location and -MD5; owned.
    char* description = nullptr;
    char* language = nullptr;
    char* location = nullptr;
    char* md5 = nullptr;
    MIMEBodyElem* subParts = nullptr; // first part, or the message inside message/rfc822

    MIMEBodyElem() = default;
    MIMEBodyElem(const MIMEBodyElem&) = delete;
    MIMEBodyElem& operator=(const MIMEBodyElem&) = delete;
    // Deletes the sub-parts (and their siblings) and every owned string.
    ~MIMEBodyElem();

    // The first direct sub-part whose Content-ID equals the id (ASCII case folded); an id of at
    // least 3 bytes in "<" and ">" is compared without them.
    MIMEBodyElem* findSubPartByContentID(const char* id, unsigned int length) const;
};

// A text to look for while parsing (IMAP SEARCH BODY/TEXT).
struct MIMESearch {
    const char* text;
    bool headersToo;
    const char* charset; // null for us-ascii or a text of 7-bit bytes only

    MIMESearch(char const* text, bool headersToo, char const* charset);
};

// The texts of many searches, looked for in one pass over a message (the TEXT and BODY keys of
// one SEARCH): each answers as ParseMIMEMessage with its own MIMESearch would. Filled, then
// finished; read-only after that.
class MIMESearchSet {
public:
    // Answers the search's index (the order of the calls).
    unsigned int add(const MIMESearch& search);
    void finish();
    unsigned int count() const { return total; }
    // found[i]: whether the text of search i occurs before any read failure.
    void run(ZTReadableSource* source, std::vector<uint8_t>& found) const;

    // Searches alike but for their texts share one finder; a text alone in its group is
    // sought as a single search, which is cheaper per byte.
    struct Group {
        const char* charset;
        bool headersToo;
        TextSetFinder finder;
        std::vector<unsigned int> searches;  // by the finder's text index
        std::string firstText;
    };

private:
    std::vector<Group> groups;
    unsigned int total = 0;
};

// Without a search: the root of a new tree, which the caller deletes; null when no node could
// be made or a read of the source failed. With a search: MIMESearchFound when the text occurs
// before any read failure, else null.
MIMEBodyElem* ParseMIMEMessage(ZTReadableSource* source, MIMESearch* search);
inline MIMEBodyElem* const MIMESearchFound = reinterpret_cast<MIMEBodyElem*>(~uintptr_t(0));

// True when the charset is one of the two-byte entries of KnownCharsets (by identity).
bool IsTwoByteCharset(const char* charset);
