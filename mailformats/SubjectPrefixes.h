// Reply and forward prefixes of subjects ("Re:", "RE>", "Fwd:", "Fwd>", any case), stripped
// for threading, sorting and the list and web displays. Pure; safe from any thread.
#pragma once

extern const char* const SubjectReplyPrefix;        // "Re:"
extern const char* const SubjectReplyPrefixAngle;   // "RE>"
extern const char* const SubjectForwardPrefix;      // "Fwd:"
extern const char* const SubjectForwardPrefixAngle; // "Fwd>"

// The position after all leading prefixes and blanks (null for a null subject). With
// repliesOnly the forward prefixes stay. *firstPrefix, when given and still null, is set to
// the constant of the first prefix removed.
const char* RemoveSubjectPrefixes(const char* subject, bool repliesOnly, const char** firstPrefix);
