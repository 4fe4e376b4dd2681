/*
 * Picks one directory, then reads its .html files whole into memory, so that disk reads are over
 * before a caller uses the pages.
 */
#include "corpus.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace quorvel::bench {

namespace fs = std::filesystem;

namespace {

fs::path corpus_directory() {
  // A variable set to the empty string counts as unset; a non-empty one is taken unchecked, so a
  // wrong path yields an empty corpus, not a fallback.
  if (const char* from_env = std::getenv("QUORVEL_CORPUS"); from_env && *from_env) {
    return from_env;
  }
  std::error_code error;
  if (fs::is_directory("bench/corpus", error)) return "bench/corpus";
  return fs::path(__FILE__).parent_path() / "corpus";
}

}  // namespace

Corpus load_corpus() {
  Corpus corpus;
  corpus.directory = corpus_directory();
  std::error_code error;
  // The directory is already stored, so missing_corpus_message can name the place that was tried.
  if (!fs::is_directory(corpus.directory, error)) return corpus;
  std::vector<fs::path> files;
  const auto options = fs::directory_options::follow_directory_symlink |
                       fs::directory_options::skip_permission_denied;
  for (const auto& entry : fs::recursive_directory_iterator(corpus.directory, options, error)) {
    if (entry.is_regular_file(error) && entry.path().extension() == ".html") {
      files.push_back(entry.path());
    }
  }
  // Directory iteration order is unspecified; sorting keeps page order stable between runs.
  std::sort(files.begin(), files.end());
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

}  // namespace quorvel::bench
