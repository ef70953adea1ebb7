// Subject prefixes.

// system
#include <cstring>

// this folder
#include "mailformats/SubjectPrefixes.h"
#include "mailformats/Utils.h"

// Strips leading reply and forward marks from a subject by moving a pointer over it, so the text
// is neither copied nor changed. Each round skips blanks and one prefix, until neither table
// matches.
const char* const SubjectReplyPrefix = "Re:";
const char* const SubjectReplyPrefixAngle = "RE>";
const char* const SubjectForwardPrefix = "Fwd:";
const char* const SubjectForwardPrefixAngle = "Fwd>";

namespace {

const char* matchPrefix(const char* text, const char* const* prefixes)
{
    for (int i = 0; prefixes[i] != nullptr; ++i)
        if (EqualStringBegNoCase(text, prefixes[i]))
            return prefixes[i];
    return nullptr;
}

} // namespace

const char* RemoveSubjectPrefixes(const char* subject, bool repliesOnly, const char** firstPrefix)
{
    if (subject == nullptr)
        return nullptr;
    const char* const replies[] = {SubjectReplyPrefix, SubjectReplyPrefixAngle, nullptr};
    const char* const forwards[] = {SubjectForwardPrefix, SubjectForwardPrefixAngle, nullptr};
    const char* p = subject;
    for (;;) {
        while (*p == ' ' || *p == '\t')
            ++p;
        const char* prefix = matchPrefix(p, replies);
        if (prefix == nullptr && !repliesOnly)
            prefix = matchPrefix(p, forwards);
        // The blanks before p are already skipped here, so a subject without a prefix also loses
        // its leading blanks.
        if (prefix == nullptr)
            return p;
        // Only a null *firstPrefix is filled: "Re: Fwd: x" reports the "Re:" constant, though both
        // prefixes go.
        if (firstPrefix != nullptr && *firstPrefix == nullptr)
            *firstPrefix = prefix;
        p += std::strlen(prefix);
    }
}
