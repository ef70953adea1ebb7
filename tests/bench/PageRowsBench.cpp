// A monitor table of N rows filled as the queue pages fill theirs: each row, with two link
// markers of its own, put at the table's marker, then the link markers filled over the whole
// page. Run at 5,000 and 20,000 rows: the time per row should stay the same.

// system
#include <benchmark/benchmark.h>

#include <string>

// web
#include "web/VMutableData.h"

namespace {

constexpr VHTMLLiteral tablePage{"<HTML><TABLE>^U</TABLE>^G</HTML>"};
constexpr VHTMLLiteral tableRow{
    "<TR><TD><A HREF=\"../Message/^I.html\"^G>^I</A></TD><TD NOWRAP>^P</TD><TD>^A</TD>"
    "<TD><A HREF=\"Host/^H.html\"^G>^H</A></TD></TR>^U"};

void BM_TableRows(benchmark::State& state)
{
    const int rows = int(state.range(0));
    size_t bytes = 0;
    for (auto _ : state) {
        VBMutableData page;
        page.appendHTML(tablePage);
        VPageRows table('U');
        for (int i = 0; i < rows; i++) {
            VBMutableData row(256);
            row.appendHTML(tableRow);
            row.substituteNumber(10000 + i, 'I');
            row.substituteStringWithHTMLEscapes("<sender@example.com>", 'P');
            row.substituteNumber(i % 7, 'A');
            row.substituteStringWithHTMLEscapes("far.example.com", 'H');
            table.add(row);
        }
        table.put(page);
        page.substituteString(nullptr, 'U');
        page.substituteString(" TARGET=\"_parent\"", 'G');
        bytes = page.length();
        benchmark::DoNotOptimize(page.bytes());
    }
    state.counters["page_bytes"] = double(bytes);
    state.counters["rows_per_s"] = benchmark::Counter(double(rows), benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

BENCHMARK(BM_TableRows)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond);
