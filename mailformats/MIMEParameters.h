// Internal to the MIME parser: the parameters of a Content-Type or Content-Disposition field,
// read whole before they are applied, so that RFC 2231 sections ("name*0*", "name*1") can be
// joined and their charset decoded. Pure functions; no error objects.
#pragma once

// system
#include <string>
#include <vector>

struct MIMEParameter {
    std::string name; // lower-case, without any "*" suffix
    std::string value;
    int section = -1;      // RFC 2231 section number, -1 for none
    bool extended = false; // RFC 2231 "*": charset'language'%XX form
};

// Splits a written parameter name ("Filename*0*") into the parameter's fields.
void MIMESetParameterName(MIMEParameter& parameter, const char* name, unsigned length);

// The parameters as the fields apply them (the caller passes only the few names it reads, so
// the work stays linear in the field), in the order of their first appearance: RFC 2231
// sections joined in section order and decoded to UTF-8, replacing a plain parameter of the
// same name. An extended value in a charset without a table (and 8-bit bytes) stays as
// written, unless a plain parameter of that name gives a value that can be read.
std::vector<MIMEParameter> MIMEJoinParameters(const std::vector<MIMEParameter>& written);
