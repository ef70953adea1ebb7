// VDataSetName: an ACAP dataset or entry path ("/addressbook/~/friends/fred") split into its
// location ("~", "user" and an owner, ...), the chain of data-set names below the account's root
// set and, for an entry path, the entry's name. A plain record on the parsing thread's stack.
// Components are lower-cased; empty, ".", "..", control bytes and the ACAP specials are refused,
// as are paths deeper than maxComponents, so no name reaches past or deeper than it may.
#pragma once

// system
#include <optional>
#include <string>
#include <vector>

class VDataSetName {
public:
    // ok: the whole name was accepted. lastIsEntry: the last component after the location
    // names an entry instead of a data set.
    VDataSetName(const char* name, bool& ok, bool lastIsEntry);
    VDataSetName(const char* name, unsigned int length, bool& ok, bool lastIsEntry);

    // The entry's full ACAP path inside this data set ("/addressbook/~/friends/fred").
    std::string fullEntryName(const char* entryName) const;

    // "site", "host", "group", "user", "~"; null for the name "/".
    const char* kind = nullptr;
    std::optional<std::string> owner;
    std::vector<std::string> path;
    std::optional<std::string> entry;
    // The entry's name as the client wrote it, before lower-casing.
    std::optional<std::string> typedEntry;
    // The data-set names of path as the client wrote them.
    std::vector<std::string> typedPath;

    static const char locationSite[], locationHost[], locationGroup[], locationUser[],
        locationMine[];
    // The most data-set names a path may hold below the root set: deeper sets could not be
    // stored in the account's data-set file and read back.
    static constexpr unsigned int maxComponents = 16;

private:
    bool parse(const char* name, unsigned int length, bool lastIsEntry);
};
