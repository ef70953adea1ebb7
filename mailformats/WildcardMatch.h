// Wildcard patterns ("samples") for mailbox names, rule conditions, directory searches and
// list address patterns: "*" matches any run of bytes, "%" (when enabled) any run without "/".
// Matching runs in time bounded by the product of the text and sample lengths and allocates
// nothing for samples of up to 255 bytes.
// Pure functions on their arguments; safe from any thread. No error objects.
#pragma once

// Matches a string against a sample. `percentWild` makes "%" a wildcard, `noCase` folds ASCII
// letters. A null sample matches everything; an empty sample only the empty string.
bool CheckAgainstSample(char const* text, char const* sample, bool percentWild, bool noCase);

// The same for counted text (which may hold any byte).
bool CheckTextAndSample(char const* text, unsigned int length, char const* sample, bool percentWild,
                        bool noCase);

// Tells whether mailboxes below `name` could match the sample (IMAP LIST with "%"): whether
// the name followed by one or more bytes, the first not "/", can match. `name` ends with its
// separator ("INBOX/"); an empty name or a null sample gives true.
bool CanMatchInferiors(char const* name, char const* sample);

// Matches a string against a sample whose only wildcard is `wild` (any run). Case-sensitive.
bool CheckAgainstWildSample(char const* text, char const* sample, char wild);
