// The parsed attribute list of a FETCH command: its items in request order, their sections
// and header-name lists, and whether any item marks the message \Seen or reads the stored
// message. One object per command, owned by the command (delete it, or disposeFetchList);
// read-only once parsed, no lock. Parsing answers null on any syntax error.
#pragma once

// system
#include <cstdint>
#include <string>
#include <vector>

// mailformats
#include "mailformats/VMIME.h"

class VIMAPCommandReader;

enum fetchItemKind : uint8_t {
    fetchInternalDate = 0,
    fetchEnvelope = 1,
    fetchBody = 2,         // BODY without a section; BODYSTRUCTURE when extended
    fetchFlagsItem = 3,
    fetchUID = 4,
    fetchRFC822 = 5,
    fetchRFC822Header = 6,
    fetchRFC822Size = 7,
    fetchRFC822Text = 8,
    fetchBodySection = 9,  // BODY[section]<partial>, BODY.PEEK[...]
    fetchHeaderLines = 10,
    fetchHeaderLinesNot = 11,
};

enum fetchTextKind : uint8_t {
    sectionNone = 0, sectionHeader = 1, sectionText = 2, sectionHeaderFields = 3,
    sectionHeaderFieldsNot = 4, sectionMIME = 5
};

struct fetchSection {
    std::string text;             // "[" through "]" as the client wrote it
    std::vector<uint32_t> parts;  // each 1..4294967295
    fetchTextKind textKind = sectionNone;
    bool partial = false;
    unsigned int start = 0;
    unsigned int length = 0;
    std::vector<std::string> names; // HEADER.FIELDS(.NOT)
};

struct fetchItem {
    fetchItemKind kind;
    bool extended = false;
    fetchSection section;            // kind 9
    std::vector<std::string> names;  // kinds 10 and 11
};

struct fetchList {
    std::vector<fetchItem> items;
    bool setsSeen = false;
    bool needsMessage = false;
};

// The list after the message set: FULL, ALL, FAST, "(" items ")" or one item. The caller
// checks that the command line ends after it.
fetchList* parseFetchList(VIMAPCommandReader& reader);
bool parseFetchAttribute(VIMAPCommandReader& reader, fetchList& list);
// "[" section "]"; with the range, an optional "<start.length>" after it.
bool parseSection(VIMAPCommandReader& reader, fetchSection& section);
bool parseSectionWithRange(VIMAPCommandReader& reader, fetchSection& section);
// "(" astring ... ")", at least one name.
bool parseHeaderFieldsList(VIMAPCommandReader& reader, std::vector<std::string>& names);
inline void disposeFetchList(fetchList* list) { delete list; }
