#pragma once

namespace quorvel {

// The start button's action: starts one scan job on a new detached worker thread and
// returns at once. While a job runs, a press does nothing: the running job goes on, and
// the next press after it has ended starts a new one.
void start_scan();

// The scan job; runs on its worker thread. Opens the progress window, empties the scan
// state and the output log, reads the address entry and hands the address to its
// protocol stage (or shows the error box for an empty one), then closes the progress
// window. A failure that escapes a stage ends the job quietly.
void do_scan();

// Whether a job has been started and has not yet ended. Once it has ended, everything
// the job wrote is in the output log.
bool scan_running();

}  // namespace quorvel
