// Internal to the MIME parser: the Content-* fields of one part's header.
#pragma once

struct MIMEBodyElem;

// Parses one header field (with its continuation lines, from `start` to `end`) into the node
// when it is a Content-Type, Content-Transfer-Encoding, Content-ID or Content-Disposition
// field. Values that do not parse are ignored.
void MIMEParseHeaderField(MIMEBodyElem& node, const char* start, const char* end);
