// Property-list throughput on a settings-like dictionary of about 10 MB (accounts with their
// settings, quoted texts, lists), and dictionary lookups. Prints MB/s and lookups per second.

// system
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

// foundation
#include "foundation/ZTArray.h"
#include "foundation/ZTData.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTPropertyList.h"
#include "foundation/ZTString.h"

namespace {

// One account record like the ones in a domain's settings.
ZTDictionary* account(int i, std::mt19937& random)
{
    // The caller gets the only reference and must release the record once it is stored elsewhere.
    ZTDictionary* record = new ZTDictionary(ZTObject::plainObject);
    std::string n = std::to_string(i);
    record->setCStringForKey(("user" + n).c_str(), "Name");
    // The comma and the inner quotes force the writer to quote and escape this text, and the
    // parser to undo it. The control character and the line breaks below serve the same end.
    record->setCStringForKey(("User Number " + n + ", \"Sales\"").c_str(), "RealName");
    record->setCStringForKey("Mail,POP,IMAP,WebMail", "AccessModes");
    record->setCStringForKey(std::to_string(random() % 100000).c_str(), "MaxAccountSize");
    record->setCStringForKey("10m", "CheckInterval");
    // The hex escape ends at "01" because "U" is not a hex digit; a letter from A to F in its
    // place would be read as part of the number.
    record->setCStringForKey(("\x01U1-" + n).c_str(), "Flags");
    record->setCStringForKey("Vacation notice:\nI am away until Monday.\nRegards", "AutoReply");
    ZTArray* aliases = new ZTArray(0, ZTObject::plainObject);
    aliases->addCString(("u" + n).c_str());
    aliases->addCString(("user." + n).c_str());
    aliases->addCString(("first.last" + n + "@example.com").c_str());
    record->setObjectForKey(aliases, "Aliases");
    // Drops the local reference only; the record keeps the array. The same holds for rules below.
    aliases->release();
    ZTDictionary* rules = new ZTDictionary(ZTObject::plainObject);
    rules->setCStringForKey("Store in 'Junk'", "SpamRule");
    rules->setCStringForKey("5", "Priority");
    record->setObjectForKey(rules, "Rules");
    rules->release();
    return record;
}

// The same settings three ways: as objects, as indented text and as compact text, with the list of
// their keys for the lookups. The fixed seed makes the data equal in every run.
struct Corpus {
    ZTDictionary* settings = nullptr;
    std::string pretty;
    std::string compact;
    std::vector<std::string> keys;

    Corpus()
    {
        ZBAutoreleasePool pool;
        std::mt19937 random(42);
        settings = new ZTDictionary(ZTObject::plainObject);
        // Accounts are added 1000 at a time, and the whole text is written only after each batch,
        // since writing it after each account would make the setup far slower. It stops at the
        // first batch that reaches 10,000,000 bytes, so pretty always shows the final settings.
        for (int i = 0; pretty.size() < 10u * 1000 * 1000; i++) {
            for (int j = 0; j < 1000; j++, i++) {
                ZTDictionary* record = account(i, random);
                std::string key = "user" + std::to_string(i) + "@example.com";
                settings->setObjectForKey(record, key.c_str());
                keys.push_back(key);
                record->release();
            }
            pretty = settings->description()->cString();
        }
        ZBMutableData out;
        settings->dumpAsText(out);
        compact.assign(out.bytes(), out.length());
    }
};

Corpus& corpus()
{
    // Built on the first call and kept until the process ends. Benchmarks call corpus() before
    // their timed loop, so the building is not measured.
    static Corpus* shared = new Corpus();
    return *shared;
}

// Parses the whole text once per pass. The result is released with the clock stopped, so the
// figure is for parsing without the freeing of the objects.
void parse(benchmark::State& state, const std::string& text)
{
    for (auto _ : state) {
        ZTError error = nullptr;
        ZTObject* object = ZTPropertyList::readFromCStringWhole(text.c_str(), error);
        if (object == nullptr) state.SkipWithError(error->cString());
        state.PauseTiming();
        ZTObject::release(object);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
    state.counters["MB"] = double(text.size()) / 1e6;
}

void BM_ParsePretty(benchmark::State& state)
{
    parse(state, corpus().pretty);
}

void BM_ParseCompact(benchmark::State& state)
{
    parse(state, corpus().compact);
}

void BM_WritePretty(benchmark::State& state)
{
    Corpus& c = corpus();
    for (auto _ : state) {
        // A pool for each pass frees that pass's text of about 10 MB; with one pool around the
        // loop the texts would pile up until the end.
        ZBAutoreleasePool pool;
        benchmark::DoNotOptimize(c.settings->description()->cString());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(c.pretty.size()));
}

void BM_WriteCompact(benchmark::State& state)
{
    Corpus& c = corpus();
    for (auto _ : state) {
        // A new buffer each pass, so its growth to the full text is part of the measured time.
        ZBMutableData out(4096);
        c.settings->dumpAsText(out);
        benchmark::DoNotOptimize(out.bytes());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(c.compact.size()));
}

// Measures hits only: every probe is taken from the stored keys. Both variants use the same seed
// and so ask for the same records.
void lookups(benchmark::State& state, bool caseless)
{
    Corpus& c = corpus();
    ZBDictionary dictionary(*c.settings);
    // Set on the local dictionary, not on the corpus's own settings object, which the other
    // benchmarks go on using.
    if (caseless) dictionary.setCaseInsensitive();
    std::mt19937 random(1);
    std::vector<std::string> probes;
    for (int i = 0; i < 4096; i++) {
        std::string key = c.keys[random() % c.keys.size()];
        if (caseless) key[0] = 'U';
        probes.push_back(key);
    }
    std::size_t i = 0;
    for (auto _ : state) {
        // The mask works because 4096 is a power of two: i = 4096 gives probe 0 again. A different
        // number of probes needs a different mask.
        benchmark::DoNotOptimize(dictionary.objectForKey(probes[i++ & 4095].c_str()));
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    state.counters["keys"] = double(dictionary.count());
}

void BM_LookupExact(benchmark::State& state)
{
    lookups(state, false);
}

void BM_LookupCaseless(benchmark::State& state)
{
    lookups(state, true);
}

}  // namespace

BENCHMARK(BM_ParsePretty)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseCompact)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WritePretty)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteCompact)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LookupExact);
BENCHMARK(BM_LookupCaseless);
