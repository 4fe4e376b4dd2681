// Throughput of extract_links over a corpus of real pages (bench/gather_corpus.sh).
//
//   links_bench                     Google Benchmark, reports bytes per second
//   links_bench --single-pass       one pass and a summary line, for instruction counts
//     under valgrind --tool=callgrind --toggle-collect='quorvel::extract_links*': the
//     instructions per byte are callgrind's total divided by the bytes printed.
//
// The corpus directory is $QUORVEL_CORPUS, else bench/corpus under the current directory,
// else the corpus directory beside this source file.

#include <benchmark/benchmark.h>

#include <cstring>
#include <iostream>

#include "corpus.h"
#include "http_scan/links.h"

namespace {

using quorvel::bench::Corpus;
using quorvel::bench::load_corpus;
using quorvel::bench::missing_corpus_message;

void extract_links_from_corpus(benchmark::State& state, const Corpus* corpus) {
  if (corpus->pages.empty()) {
    state.SkipWithError(missing_corpus_message(*corpus).c_str());
    return;
  }
  quorvel::LinkList links;
  std::size_t link_count = 0;
  for (auto _ : state) {
    for (const std::string& page : corpus->pages) {
      quorvel::extract_links(page, links);
      link_count += links.size();
      benchmark::DoNotOptimize(links);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus->bytes));
  state.counters["pages"] = static_cast<double>(corpus->pages.size());
  state.counters["links"] =
      benchmark::Counter(static_cast<double>(link_count), benchmark::Counter::kAvgIterations);
}

int single_pass(const Corpus& corpus) {
  if (corpus.pages.empty()) {
    std::cerr << missing_corpus_message(corpus) << '\n';
    return 1;
  }
  quorvel::LinkList links;
  std::size_t link_count = 0;
  for (const std::string& page : corpus.pages) {
    quorvel::extract_links(page, links);
    link_count += links.size();
  }
  std::cout << corpus.pages.size() << " pages, " << corpus.bytes << " bytes, " << link_count
            << " links\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const Corpus corpus = load_corpus();
  if (argc == 2 && std::strcmp(argv[1], "--single-pass") == 0) return single_pass(corpus);

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (corpus.pages.empty()) std::cerr << missing_corpus_message(corpus) << '\n';
  benchmark::RegisterBenchmark("extract_links/corpus", extract_links_from_corpus, &corpus)
      ->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
