// The one line of live status a program may keep on a terminal: drawn in place on
// standard error, no more often than a person can read, and erased before
// anything else is written there, a fatal diagnostic included.
#ifndef MAPPRUNE_TERMINAL_LINE_H_
#define MAPPRUNE_TERMINAL_LINE_H_

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

class terminal_line {
 public:
  using clock = std::chrono::steady_clock;

  // Routine redraws are at least this far apart. With at most three news draws
  // in any second besides them, no second ever holds more than ten draws.
  static constexpr clock::duration routine_gap = std::chrono::milliseconds(150);
  static constexpr int most_draws_a_second = 10;

  enum class redraw {
    routine,  // the same thing, further on
    news,     // something else began: shown at once unless ten draws fell in the last second
  };

  // Asks once whether standard error is a terminal. When it is not, nothing is
  // ever written and may_draw() is always false. Only one line may be active in
  // a process at a time.
  terminal_line();
  // Erases the line if one is shown.
  ~terminal_line();
  terminal_line(const terminal_line&) = delete;
  terminal_line& operator=(const terminal_line&) = delete;

  bool active() const { return active_; }

  // The terminal's width in columns, asked anew each time so that a resize is
  // followed; 80 when the terminal does not say.
  std::uint64_t width() const;

  // Whether a draw of this kind at `now` keeps to the rate.
  bool may_draw(redraw kind, clock::time_point now) const;

  // Shows `text` in place of the line shown, in one write. `text` must be
  // printable ASCII narrower than width(), so that it never wraps; the caller
  // has asked may_draw(). Nothing is written while this process is in the
  // background of its terminal, where it would garble another program's screen.
  void draw(std::string_view text, clock::time_point now);

  // Blanks the line shown and puts the cursor at its start, in one write; does
  // nothing when nothing is shown.
  void erase() noexcept;

 private:
  bool active_ = false;
  std::size_t shown_ = 0;   // Columns of text the line shown takes.
  bool written_ = false;    // Whether the cursor may stand away from the line's start.
  std::string erase_text_;  // Ready before it is needed: fatal() may not allocate.
  std::array<clock::time_point, most_draws_a_second> draws_{};  // The last draws, a ring.
  std::size_t next_ = 0;     // The ring's oldest entry, overwritten next.
  std::uint64_t drawn_ = 0;  // Draws so far.
};

#endif  // MAPPRUNE_TERMINAL_LINE_H_
