#include "terminal/run_progress.h"

#include <cstdint>
#include <utility>

#include "map/map_db.h"
#include "map/temp_copy.h"

namespace {

// Steps of SQLite's virtual machine between two callbacks: a few dozen deletions,
// or a few hundred rows read or copied. Each callback costs one clock read.
constexpr int steps_between_callbacks = 1000;

// The rate is shown once it rests on this much time.
constexpr std::chrono::milliseconds rate_settles(500);

double seconds_between(terminal_line::clock::time_point from, terminal_line::clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

struct map_pages {
  std::int64_t file_bytes = -1;    // All pages of the file.
  std::int64_t in_use_bytes = -1;  // Those not on the free list.
};

// What the library says of the map's pages; -1s when it does not. Asking may
// not end the run: the status is a courtesy.
map_pages measure_pages(sqlite3* db) {
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v2(db,
                                    "SELECT (SELECT page_count FROM pragma_page_count), "
                                    "(SELECT freelist_count FROM pragma_freelist_count), "
                                    "(SELECT page_size FROM pragma_page_size)",
                                    -1, &raw, nullptr);
  const stmt_handle stmt(raw);
  map_pages m;
  if (rc != SQLITE_OK || sqlite3_step(stmt.get()) != SQLITE_ROW) return m;
  const std::int64_t pages = sqlite3_column_int64(stmt.get(), 0);
  const std::int64_t free_pages = sqlite3_column_int64(stmt.get(), 1);
  const std::int64_t page_size = sqlite3_column_int64(stmt.get(), 2);
  // A page is at most 65536 bytes and a file at most 2^32 pages, so this cannot
  // overflow for anything the library reports; the test keeps it so regardless.
  if (pages < 0 || free_pages < 0 || free_pages > pages || page_size <= 0 ||
      pages > INT64_MAX / page_size) {
    return m;
  }
  m.file_bytes = pages * page_size;
  m.in_use_bytes = (pages - free_pages) * page_size;
  return m;
}

}  // namespace

run_progress::run_progress(sqlite3* db) : db_(db) {
  if (!shown()) return;
  sqlite3_progress_handler(db_, steps_between_callbacks, &run_progress::on_progress, this);
}

run_progress::~run_progress() {
  if (!shown()) return;
  sqlite3_progress_handler(db_, 0, nullptr, nullptr);
}

void run_progress::watch(sqlite3* other) {
  if (!shown()) return;
  sqlite3_progress_handler(other, steps_between_callbacks, &run_progress::on_progress, this);
}

int run_progress::on_progress(void* self) noexcept {
  auto* p = static_cast<run_progress*>(self);
  // Nothing may unwind through SQLite's frames; a line that cannot be composed
  // (out of memory) is simply not drawn, and the run goes on.
  try {
    p->refresh(terminal_line::redraw::routine, clock::now());
  } catch (...) {
  }
  return 0;  // Anything else would interrupt the statement.
}

void run_progress::begin(run_phase phase) {
  started_ = true;
  now_ = status_snapshot{};
  now_.phase = phase;
  count_ = nullptr;
  began_ = clock::now();
  rate_started_ = false;
}

void run_progress::reading(count_fn read) {
  if (!shown()) return;
  begin(run_phase::reading);
  count_ = std::move(read);
  refresh(terminal_line::redraw::news, began_);
}

// What the reading saw, for the estimate of the compacted copy, noted when the
// reading ends: a carry may fall back to deleting afterwards.
void run_progress::note_reading(std::uint64_t doomed) {
  if (now_.phase != run_phase::reading) return;
  rows_ = count_ ? count_() : 0;
  kept_rows_ = doomed <= rows_ ? rows_ - doomed : 0;
}

void run_progress::deleting(std::uint64_t total, count_fn deleted) {
  if (!shown()) return;
  note_reading(total);
  begin(run_phase::deleting);
  now_.total = total;
  count_ = std::move(deleted);
  refresh(terminal_line::redraw::news, began_);
}

void run_progress::carrying(std::uint64_t doomed, std::uint64_t kept) {
  if (!shown()) return;
  note_reading(doomed);
  begin(run_phase::carrying);
  now_.total = kept;
  refresh(terminal_line::redraw::news, began_);
}

void run_progress::committing() {
  if (!shown()) return;
  const map_pages pages = measure_pages(db_);
  const std::int64_t kept =
      expected_copy_bytes(pages.file_bytes, pages.in_use_bytes, rows_, kept_rows_);
  begin(run_phase::committing);
  now_.kept_bytes = kept;
  refresh(terminal_line::redraw::news, began_);
}

void run_progress::committing_compacted() {
  if (!shown()) return;
  begin(run_phase::committing);
  refresh(terminal_line::redraw::news, began_);
}

void run_progress::compacting() {
  if (!shown()) return;
  const std::int64_t kept = now_.kept_bytes;
  begin(run_phase::compacting);
  now_.kept_bytes = kept;
  temp_dir_ = resolved_temp_dir();
  refresh(terminal_line::redraw::news, began_);
}

void run_progress::finish() {
  if (!shown()) return;
  finished_ = true;
  line_.erase();
}

void run_progress::refresh(terminal_line::redraw kind, clock::time_point now) {
  // The settings made before the first phase run statements too.
  if (!started_ || finished_) return;
  if (now_.phase == run_phase::deleting && !rate_started_ && count_) {
    // Watched at every callback until the first deletion, then never again.
    rate_base_ = count_();
    if (rate_base_ > 0) {
      rate_started_ = true;
      rate_from_ = now;
    }
  }
  if (!line_.may_draw(kind, now)) return;
  status_snapshot s = now_;
  if (count_) s.done = count_();
  s.seconds = seconds_between(began_, now);
  if (rate_started_ && now - rate_from_ >= rate_settles && s.done > rate_base_) {
    s.rate = static_cast<double>(s.done - rate_base_) / seconds_between(rate_from_, now);
  }
  if (s.phase == run_phase::compacting && !temp_dir_.empty()) {
    s.copy_bytes = temp_copy_bytes(temp_dir_);
  }
  line_.draw(status_line(s, line_.width()), now);
}
