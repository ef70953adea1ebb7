// Figures for the rules engine: "Header Field" patterns tested against every line of a large
// header, as a rule set of many such rules does for each message.

// system
#include <string>

// benchmark
#include <benchmark/benchmark.h>

// foundation
#include "foundation/ZTData.h"

// queue
#include "queue/VRule.h"

namespace {

// About 1 MB of header in lines of some 50 bytes, none of them matched by the patterns.
std::string LargeHeader()
{
    std::string header;
    for (int i = 0; header.size() < (1u << 20); ++i)
        header += "X-Trace-" + std::to_string(i) + ": relay.example.net id " + std::to_string(i * 7919) + "\n";
    return header + "\n";
}

void HeaderFieldPatterns(benchmark::State& state)
{
    const char* const patterns[] = {"X-Spam-Flag: YES", "Subject: *free*", "*viagra*", "x-trace-*: *.example.org*"};
    const char* pattern = patterns[state.range(0)];
    std::string header = LargeHeader();
    ZBData lines(header.data(), unsigned(header.size()));
    for (auto _ : state)
        benchmark::DoNotOptimize(VRule::headerLinesMatch(&lines, pattern));
    state.SetLabel(pattern);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(header.size()));
}
BENCHMARK(HeaderFieldPatterns)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

} // namespace
