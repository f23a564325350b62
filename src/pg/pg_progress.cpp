/*
 * Keeps one snapshot of the run's phase and counts and draws it through refresh(), which first
 * asks the terminal line whether it may. A new phase starts from an empty snapshot and is drawn as
 * news, while counts and the ticker redraw as routine. After finish() nothing is drawn.
 */
#include "pg/pg_progress.h"

namespace {

// Rows read between two looks at the clock while reading.
constexpr std::uint64_t rows_between_looks = 4096;

double seconds_between(terminal_line::clock::time_point from, terminal_line::clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

}  // namespace

void pg_progress::begin(run_phase phase) {
  now_ = status_snapshot{};
  now_.phase = phase;
  began_ = clock::now();
  rate_started_ = false;
}

void pg_progress::reading() {
  if (!line_.active()) return;
  begin(run_phase::reading);
  refresh(terminal_line::redraw::news);
}

void pg_progress::read(std::uint64_t rows) {
  if (!line_.active() || rows % rows_between_looks != 0) return;
  now_.done = rows;
  refresh(terminal_line::redraw::routine);
}

void pg_progress::deleting(std::uint64_t total) {
  if (!line_.active()) return;
  begin(run_phase::deleting);
  // Set after begin(), which clears the snapshot.
  now_.total = total;
  refresh(terminal_line::redraw::news);
}

void pg_progress::deleted(std::uint64_t done) {
  if (!line_.active()) return;
  now_.done = done;
  // The first chunk only sets the base. With 65536 rows gone then and 131072 two seconds later,
  // the rate is 65536 / 2 = 32768 rows a second.
  if (!rate_started_) {
    rate_started_ = true;
    rate_from_ = clock::now();
    rate_base_ = done;
  }
  refresh(terminal_line::redraw::routine);
}

void pg_progress::committing() {
  if (!line_.active()) return;
  begin(run_phase::committing);
  refresh(terminal_line::redraw::news);
}

void pg_progress::compacting() {
  if (!line_.active()) return;
  begin(run_phase::compacting);
  refresh(terminal_line::redraw::news);
}

void pg_progress::finish() {
  finished_ = true;
  line_.erase();
}

// The function holds `this`, so the object must outlive it. Without a terminal it is empty, and
// callers must test it before calling.
pg_tick pg_progress::ticker() {
  if (!line_.active()) return {};
  return [this] { refresh(terminal_line::redraw::routine); };
}

void pg_progress::refresh(terminal_line::redraw kind) {
  const clock::time_point now = clock::now();
  if (finished_ || !line_.may_draw(kind, now)) return;
  status_snapshot s = now_;
  s.seconds = seconds_between(began_, now);
  // Until a second chunk is gone there is no rate; the test of the times also prevents a division
  // by zero.
  if (rate_started_ && s.done > rate_base_ && now > rate_from_) {
    s.rate = static_cast<double>(s.done - rate_base_) / seconds_between(rate_from_, now);
  }
  line_.draw(status_line(s, line_.width()), now);
}
