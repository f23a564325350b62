// What a long run over a map shows a person at a terminal while it works: the
// phase it is in and what is known there, on one line of standard error that
// goes away before the run's last word. Scripts, which read pipes and files,
// never see any of it.
#ifndef MAPPRUNE_RUN_PROGRESS_H_
#define MAPPRUNE_RUN_PROGRESS_H_

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <string>

#include "terminal/status_line.h"
#include "terminal/terminal_line.h"

class run_progress {
 public:
  // Reads how far a phase has come: asked when a line is about to be drawn, and
  // while deleting at every callback until the first block is gone.
  using count_fn = std::function<std::uint64_t()>;

  // Decides once whether a status is shown at all: only when standard error is a
  // terminal. Then SQLite calls back every thousand steps of its virtual machine
  // on `db`, which drives the redraws while the scan, the deletions and VACUUM's
  // copy run, without a thread or a clock read per block. The commit and VACUUM's
  // copy back into the map write pages without such steps, so the line stands
  // still meanwhile. Otherwise nothing else ever happens here. `db` must outlive
  // this object.
  explicit run_progress(sqlite3* db);
  // Stops the callback and erases the line.
  ~run_progress();
  run_progress(const run_progress&) = delete;
  run_progress& operator=(const run_progress&) = delete;

  bool shown() const { return line_.active(); }

  // Has `other`, a connection of the run besides the map's, drive the redraws
  // too while its statements run. `other` must outlive this object or be closed
  // before it, which ends the calls.
  void watch(sqlite3* other);

  // Each phase is named at once when it begins. `read` counts the positions read.
  void reading(count_fn read);
  // `total` blocks are due to go; `deleted` counts those gone so far.
  void deleting(std::uint64_t total, count_fn deleted);
  // The `kept` rows are carried over rather than the `doomed` ones deleted.
  void carrying(std::uint64_t doomed, std::uint64_t kept);
  // Call before the commit: it also measures the data the map keeps, which
  // VACUUM's copy will grow to, while the run still holds the write lock.
  void committing();
  // Call before a carry's copy goes over the map: that copy is the compacted
  // map already, so nothing is measured, and the connection is not used while
  // the copy writes through it.
  void committing_compacted();
  void compacting();
  // Erases the line for good, before the report line goes out.
  void finish();

 private:
  using clock = terminal_line::clock;

  static int on_progress(void* self) noexcept;
  void begin(run_phase phase);
  void note_reading(std::uint64_t doomed);
  void refresh(terminal_line::redraw kind, clock::time_point now);

  sqlite3* db_;
  terminal_line line_;
  bool started_ = false;  // Whether a phase has begun.
  bool finished_ = false;
  status_snapshot now_;        // The phase and its fixed facts.
  count_fn count_;             // How far the phase has come.
  clock::time_point began_{};  // When the phase began.
  // The first moment work was seen in the phase, and how much: the rate is
  // measured from there, so a wait for a lock before it does not drag it down.
  clock::time_point rate_from_{};
  std::uint64_t rate_base_ = 0;
  bool rate_started_ = false;
  std::string temp_dir_;         // Where VACUUM's copy goes; "" when unknown.
  std::uint64_t rows_ = 0;       // Rows read,
  std::uint64_t kept_rows_ = 0;  // and of those, the ones that stay.
};

#endif  // MAPPRUNE_RUN_PROGRESS_H_
