#pragma once

namespace quorvel {

// Sets the process's heap up for crawling: called once by each front end's main, before
// the first scan.
void tune_heap_for_scans();

}  // namespace quorvel
