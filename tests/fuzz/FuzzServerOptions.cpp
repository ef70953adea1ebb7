// Fuzzes the server's start-up options: words separated by NUL or newline. An invalid record
// says why; a valid one, written back as words, reads back as the same record.

// system
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

// foundation
#include "foundation/ZTArray.h"

// kernel
#include "kernel/ServerOptions.h"

namespace {

// Cuts the input into words, has ReadServerOptions turn them into a record, and for an outcome of
// run writes that record back with asWords, reads it a second time and compares the two with same.
// A failed check aborts the process. Both readings take their words from wordsArray, whose caller
// releases the array after the reading.
ZTArray* wordsArray(const std::vector<std::string>& words)
{
    ZTArray* array = new ZTArray(int(words.size()), ZTObject::plainObject);
    for (const std::string& word : words) array->addCString(word.c_str());
    return array;
}

// The same record as words: each value option once, then the flags.
std::vector<std::string> asWords(const ServerOptions& o)
{
    std::vector<std::string> words;
    if (o.baseDirectory) words.insert(words.end(), {"--Base", *o.baseDirectory});
    if (o.applicationDirectory) words.insert(words.end(), {"--PelumApplication", *o.applicationDirectory});
    if (o.logToConsole) words.push_back("--LogToConsole");
    if (o.logAll) words.push_back("--LogAll");
    if (o.noWebCache) words.push_back("--NoWebCache");
    if (o.noExceptions) words.push_back("--NoExceptions");
    if (o.killStreams) words.push_back("--KillStreams");
    if (o.noLockFile) words.push_back("--noLockFile");
    // Unset writes nothing, true writes the lone flag, and false writes the front-end or member
    // option with its parameter. A missing parameter becomes an empty word, so the option still
    // has a word after it.
    if (o.clusterController) {
        if (*o.clusterController) words.push_back("--ClusterController");
        else words.insert(words.end(), {o.clusterFrontEnd ? "--ClusterFrontEnd" : "--ClusterMember",
                                        o.clusterControllerParm.value_or("")});
    }
    if (o.sharedBase) words.insert(words.end(), {"--SharedBase", *o.sharedBase});
    return words;
}

bool same(const ServerOptions& a, const ServerOptions& b)
{
    // The parameter counts only where clusterController is set and false, the one case in which
    // asWords writes it.
    return a.outcome == b.outcome && a.baseDirectory == b.baseDirectory &&
           a.applicationDirectory == b.applicationDirectory && a.logToConsole == b.logToConsole &&
           a.logAll == b.logAll && a.noWebCache == b.noWebCache && a.noExceptions == b.noExceptions &&
           a.killStreams == b.killStreams && a.noLockFile == b.noLockFile &&
           a.clusterController == b.clusterController && a.clusterMember == b.clusterMember &&
           a.clusterFrontEnd == b.clusterFrontEnd && a.sharedBase == b.sharedBase &&
           (!a.clusterController || *a.clusterController ||
            a.clusterControllerParm == b.clusterControllerParm);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ZBAutoreleasePool pool;
    // One empty word to start with keeps back() valid: "a\n\nb" gives "a", "" and "b", and an
    // empty input gives one empty word.
    std::vector<std::string> words(1);
    // Opening the 64th word ends the loop, so that word stays empty and the rest of the input is
    // ignored.
    for (size_t i = 0; i < size && words.size() < 64; i++) {
        char c = char(data[i]);
        if (c == '\0' || c == '\n') words.emplace_back();
        else words.back() += c;
    }
    ZTArray* parameters = wordsArray(words);
    ServerOptions options = ReadServerOptions(nullptr, parameters);
    parameters->release();
    // Equal tests mean an invalid record without a reason, or a reason on a record that is not
    // invalid.
    if ((options.outcome == ServerOptions::invalid) == options.problem.empty()) std::abort();
    if (options.outcome != ServerOptions::run) return 0;

    ZTArray* again = wordsArray(asWords(options));
    ServerOptions back = ReadServerOptions(nullptr, again);
    again->release();
    if (!same(options, back)) std::abort();
    return 0;
}
