// VACAPSyntax: the arguments of the ACAP data commands read from a VACAPCommandReader (SEARCH's
// dataset, modifiers and criteria, STORE's entry-store lists) and the writers of ACAP strings
// and values in replies. Plain functions over caller-owned results; no state, no lock.
// Readers return null or one of the error constants below, or the reader's own failure();
// every one of them is a syntax error of the command (a BAD reply).
#pragma once

// system
#include <memory>
#include <optional>
#include <string>
#include <vector>

// foundation
#include "foundation/ZTDictionary.h"
#include "foundation/ZTError.h"

// directory
#include "directory/VDataSearch.h"

// this folder
#include "access/VDataSetName.h"

class VACAPCommandReader;
class ZBMutableData;
class ZTObject;

class VACAPSyntax {
public:
    struct SearchRequest {
        std::optional<VDataSetName> dataSet;
        // -1 without DEPTH.
        int depth = -1;
        std::vector<std::string> returns;
        // Null: every entry matches.
        std::unique_ptr<VDataSearch> criteria;
        // MAKECONTEXT was given: the search cannot succeed, since no context is kept.
        bool makesContext = false;
    };
    // The dataset name, the modifiers and the criterion after "SEARCH".
    [[nodiscard]] static ZTError readSearch(VACAPCommandReader& reader, SearchRequest& request);
    // One criterion; nesting counts the criteria it sits in.
    [[nodiscard]] static ZTError readCriterion(VACAPCommandReader& reader,
                                               std::unique_ptr<VDataSearch>& criterion,
                                               unsigned int nesting = 0);
    // True for a comparator this server knows ("+" or "-" in front allowed); caseMap tells
    // whether it takes ASCII letters without regard to case.
    static bool knownComparator(const std::string& name, bool* caseMap = nullptr);

    struct StoreList {
        std::optional<VDataSetName> entryPath;
        // The entry path as the client wrote it: a MODIFIED reply names the entry by it.
        std::string writtenPath;
        bool create = true;
        std::optional<std::string> unchangedSince;
        // Attribute name to a ZTString, a ZTArray of them, NILMetaData or DEFAULTMetaData; an
        // ACL under "#acl." and the attribute's name.
        ZBDictionary attributes;
    };
    // One "(" entry-path [NOCREATE] [UNCHANGEDSINCE time] attribute value ... ")".
    [[nodiscard]] static ZTError parseStoreAttributes(VACAPCommandReader& reader, StoreList& list);

    // An ACAP string: quoted with "\" escapes, or a literal when the text holds CR, LF, NUL or
    // bytes above 127, so that no stored text can end a reply line, or when its quoted form
    // would pass the 1024 octets a client need take between quotes.
    static void appendString(ZBMutableData& out, const char* text, size_t length);
    static void appendString(ZBMutableData& out, const std::string& text);
    // NIL, a string, or a parenthesised list of values; "<<UnknownDataType>>" for others.
    static void appendValue(ZBMutableData& out, const ZTObject* value);

    static constexpr size_t maxQuotedOctets = 1024;

    // Criteria nested deeper than this are refused.
    static constexpr unsigned int maxNesting = 64;

    static const char aclKeyPrefix[];  // "#acl."

    static const ZTConstantString SyntaxError;             // "syntax error"
    static const ZTConstantString BadDataSetNameError;     // "failed to parse the dataset name"
    static const ZTConstantString BadContextNameError;     // "bad context name"
    static const ZTConstantString BadMetadataListError;    // "failed to parse metadata-list"
    static const ZTConstantString UnknownCriteriaError;    // "unknown search criteria"
    static const ZTConstantString UnknownComparatorError;  // "unknown comparator"
    static const ZTConstantString NestedTooDeepError;      // "search criteria nested too deeply"
    static const ZTConstantString BadEntryPathError;       // "failed to parse the entry name"
    static const ZTConstantString BadAttributeNameError;   // "failed to parse attribute name"
    static const ZTConstantString UnknownMetadataError;    // "Unknown metadata-write"
    static const ZTConstantString BadMetaValueError;       // "failed to read meta value"
};
