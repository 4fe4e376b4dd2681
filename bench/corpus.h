// The corpus of real pages that the link-extraction benchmarks read
// (bench/gather_corpus.sh fills it).
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace quorvel::bench {

struct Corpus {
  std::filesystem::path directory;
  std::vector<std::string> pages;  // in path order, the same on every run
  std::size_t bytes = 0;
};

// $QUORVEL_CORPUS, else bench/corpus under the current directory, else the corpus
// directory beside the benchmark sources. Empty when it holds no .html file.
Corpus load_corpus();

std::string missing_corpus_message(const Corpus& corpus);

}  // namespace quorvel::bench
