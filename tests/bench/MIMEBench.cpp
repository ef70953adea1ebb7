// Figures for the mail-format parsers: MIME structure of a large multipart message, header
// words, and wildcard samples with many stars (time grows with text x sample, not 2^stars).

// system
#include <string>
#include <vector>

// benchmark
#include <benchmark/benchmark.h>

// foundation
#include "foundation/ZTReadableSource.h"

// mailformats
#include "mailformats/MIMEHeaderDecoding.h"
#include "mailformats/VMIME.h"
#include "mailformats/WildcardMatch.h"

namespace {

// The argument is the number of parts. Each adds 187 bytes, so 1000 parts make a message of about
// 187 KB.
void ParseMultipart(benchmark::State& state)
{
    std::string text = "Content-Type: multipart/mixed; boundary=b\n\n";
    for (int i = 0; i < state.range(0); ++i)
        text += "--b\nContent-Type: text/plain; charset=utf-8\n\n" + std::string(70, 'x') +
                "\n" + std::string(70, 'y') + "\n";
    text += "--b--\n";
    ZTReadableMemory source(text.data(), unsigned(text.size()), "\n");
    // The parsed tree is deleted inside the loop, so the time covers building and freeing it.
    for (auto _ : state)
        delete ParseMIMEMessage(&source, nullptr);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(ParseMultipart)->Arg(10)->Arg(1000);

// Each 12-byte piece opens an encoded word that no "?=" ever closes. A decoder that searched to
// the end of the text from every opening would take quadratic time, which the fitted complexity
// would show.
void DecodeUnclosedWords(benchmark::State& state)
{
    std::string text;
    for (int i = 0; i < state.range(0); ++i)
        text += "=?utf-8?q?a ";
    std::vector<char> out(text.size());
    for (auto _ : state) {
        const char* charset = nullptr;
        benchmark::DoNotOptimize(DecodeMIMEHeaderField(text.data(), unsigned(text.size()), out.data(), charset));
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(DecodeUnclosedWords)->Range(1 << 10, 1 << 17)->Complexity();

// The sample is "*a" 30 times and then "*b", against a text of only "a". It can never match, so a
// matcher that backtracks over every star would try a huge number of splits before saying no.
void ManyStars(benchmark::State& state)
{
    std::string text(size_t(state.range(0)), 'a');
    std::string sample;
    for (int i = 0; i < 30; ++i)
        sample += "*a";
    sample += "*b";
    for (auto _ : state)
        benchmark::DoNotOptimize(CheckAgainstSample(text.c_str(), sample.c_str(), true, false));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(ManyStars)->Range(64, 1 << 14)->Complexity();

} // namespace
