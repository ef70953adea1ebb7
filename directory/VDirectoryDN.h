// Distinguished names of the directory in their normal form, the one form in which the service
// routes a DN to its unit, hands it to the unit and matches it against the access rights:
// attribute names in lower case, no blanks around "," "+" and "=", escapes read and written
// again one way ("\," for a special byte, "\0A" for a control byte), so "uid=a, cn=b" and
// "UID=a,cn=b" are one DN and an escaped comma never separates. Values keep their case (a file
// unit stores RDN values in lower case). Pure functions, safe from any thread; no error objects.
#pragma once

// system
#include <string>

// The longest normal DN that the directory routes (longer ones belong to no unit).
constexpr unsigned int DirectoryDNLimit = 198;

// The blanks the DN reader steps over around names, values and separators.
inline bool IsDNBlank(char c) { return c == ' ' || c == '\t'; }

// A DN in its normal form. A null DN is the empty one.
class VNormalDN {
public:
    explicit VNormalDN(const char* dn);

    const char* cString() const { return text.c_str(); }
    unsigned int length() const { return unsigned(text.size()); }
    bool isEmpty() const { return text.empty(); }
    bool isTooLong() const { return text.size() > DirectoryDNLimit; }

private:
    std::string text;
};

// The bytes of one RDN value written in the normal form (escapes as above), and back: every
// escape of the text is read ("\" and two hexadecimal digits, or "\" and any byte), nothing
// else is changed, so an unescaped "+" stays a byte of the value.
void DNAppendValue(std::string& out, const char* bytes, size_t length);
std::string DNDecodeValue(const char* text, size_t length);
// Position of the first "," that separates two RDNs of a normal DN, or -1 when it has one RDN.
int DNFirstSeparator(const char* dn, unsigned int length);
// True when ancestor names a record above dn: dn is longer, ends with ancestor ignoring ASCII
// case, and a separating comma stands just before that ending. The empty DN is nobody's
// ancestor. Both DNs are normal.
bool DNIsAncestor(const char* ancestor, unsigned int ancestorLength, const char* dn,
                  unsigned int length);
