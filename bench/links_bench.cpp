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

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "http_scan/links.h"

namespace {

namespace fs = std::filesystem;

struct Corpus {
  fs::path directory;
  std::vector<std::string> pages;
  std::size_t bytes = 0;
};

fs::path corpus_directory() {
  if (const char* from_env = std::getenv("QUORVEL_CORPUS"); from_env && *from_env) {
    return from_env;
  }
  std::error_code error;
  if (fs::is_directory("bench/corpus", error)) return "bench/corpus";
  return fs::path(__FILE__).parent_path() / "corpus";
}

Corpus load_corpus() {
  Corpus corpus;
  corpus.directory = corpus_directory();
  std::error_code error;
  if (!fs::is_directory(corpus.directory, error)) return corpus;
  std::vector<fs::path> files;
  const auto options = fs::directory_options::follow_directory_symlink |
                       fs::directory_options::skip_permission_denied;
  for (const auto& entry : fs::recursive_directory_iterator(corpus.directory, options, error)) {
    if (entry.is_regular_file(error) && entry.path().extension() == ".html") {
      files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end());  // the same order on every run
  for (const fs::path& file : files) {
    std::ifstream in(file, std::ios::binary);
    std::string page{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    corpus.bytes += page.size();
    corpus.pages.push_back(std::move(page));
  }
  return corpus;
}

std::string missing_corpus_message(const Corpus& corpus) {
  return "no .html files in " + corpus.directory.string() +
         " (run bench/gather_corpus.sh or set QUORVEL_CORPUS)";
}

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
