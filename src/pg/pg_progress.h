// The status line of a run on a PostgreSQL map: the phases and texts of an
// SQLite run's, driven by the run's own loops and by its waits for the server,
// on a terminal only.
#ifndef MAPPRUNE_PG_PROGRESS_H_
#define MAPPRUNE_PG_PROGRESS_H_

#include <cstdint>

#include "pg/pg_db.h"
#include "terminal/status_line.h"
#include "terminal/terminal_line.h"

class pg_progress {
 public:
  // Shows a line only when standard error is a terminal; otherwise every call
  // returns at once.
  pg_progress() = default;
  pg_progress(const pg_progress&) = delete;
  pg_progress& operator=(const pg_progress&) = delete;

  void reading();
  // `rows` read so far; cheap enough to call for every row.
  void read(std::uint64_t rows);
  // `total` blocks are due to go.
  void deleting(std::uint64_t total);
  void deleted(std::uint64_t done);
  void committing();
  void compacting();
  // Erases the line for good, before the caller's report goes out.
  void finish();

  // Redraws the line when it is due; for the waits on the server.
  pg_tick ticker();

 private:
  using clock = terminal_line::clock;

  void begin(run_phase phase);
  void refresh(terminal_line::redraw kind);

  terminal_line line_;
  bool finished_ = false;
  status_snapshot now_;
  clock::time_point began_{};
  // The deletions' rate is measured from the first chunk gone, so that the
  // chunk in flight at the start does not drag it down.
  clock::time_point rate_from_{};
  std::uint64_t rate_base_ = 0;
  bool rate_started_ = false;
};

#endif  // MAPPRUNE_PG_PROGRESS_H_
