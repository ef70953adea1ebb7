// The copy of one posting into a list's queue file: its header fields filtered and rewritten
// (subject prefix, To and Cc folded into one new Cc field, fields the list does not pass
// dropped) through the queue file's header writers, then its body, with the list's feed header
// and trailer put in without breaking the MIME structure (a single text part, base64 or not,
// and multipart/mixed; anything else is copied unchanged). Plain functions over the caller's
// rules; no state, any thread. Errors: the source's read errors and the queue file's.
#pragma once

// system
#include <functional>
#include <string>
#include <vector>

// foundation
#include "foundation/ZTError.h"

class VTempFile;
class ZTReadableSource;
struct MIMEBodyElem;

struct VPostingCopyRules {
    bool feed = true;                // false: the posting becomes a part of a digest
    const char* charset = nullptr;   // the list's charset (decoding and encoding subjects)
    std::string subjectPrefix;       // FeedSubject, at most 39 bytes
    bool prefixMode = false;         // FeedPrefixMode: the reply prefix goes first
    std::string header, trailer;     // the feed header and trailer texts (feed mode only)
    std::vector<std::string> supplFields;  // lower case; "*" keeps every other field
    bool keepToAndCc = false;
    bool listReplyTo = false;        // the copy carries the list's own Reply-To
    bool plainDigest = false;        // a plain-text digest: no Content-Type, no encoding
    // Feed copy of another list's copy: its Received lines and X-Original-List-Id fields stay
    // and its List-Id becomes X-Original-List-Id, so that the hop limit and the lists it went
    // through still see it.
    bool keepTrace = false;
    // Writes the new Cc field from the values of the posting's To and Cc fields (joined by
    // ","); null drops those addresses.
    std::function<ZTError(const std::string& values, VTempFile* file)> writeCc;
};

// Appends the posting's filtered header and its body. structure: the posting's parsed MIME
// structure over the same source, or null (then no header or trailer is put in).
[[nodiscard]] ZTError CopyPosting(const VPostingCopyRules& rules, const ZTReadableSource& source,
                                  VTempFile* file, const MIMEBodyElem* structure);

// The subject decoded (words in the rules' charset), its reply prefixes and the list prefix
// taken off; then the first reply prefix (keepReplyPrefix) and the list prefix (addListPrefix)
// put in front in the order of prefixMode. At most outSize - 1 bytes, cut before an encoded
// word (or, in UTF-8, a character) that would not fit whole.
// Header text with the encoded words of every charset decoded, in the charset (what it
// lacks becomes "?"); words in a charset without a table stay as written.
std::string HeaderTextInCharset(const std::string& value, const char* charset);
// decodeSubjectAndRemovePrefixes over the subject decoded the same way, in the rules' charset.
std::string SubjectInCharset(const VPostingCopyRules& rules, const std::string& value, unsigned int outSize,
                             bool keepReplyPrefix, bool addListPrefix);

std::string decodeSubjectAndRemovePrefixes(const VPostingCopyRules& rules, const char* subject,
                                           unsigned int length, unsigned int outSize,
                                           bool keepReplyPrefix, bool addListPrefix);

// The text with every control byte (CR and LF among them) turned into a blank, so that it
// stays one header line.
std::string OneHeaderLine(const std::string& text);

// Base64 of the bytes in lines of 76 characters joined by LF (no LF after the last).
std::string Base64Lines(const std::string& bytes);
