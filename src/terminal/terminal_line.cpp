#include "terminal/terminal_line.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "base/fatal.h"

namespace {

// The line fatal() erases before its diagnostic.
terminal_line* active_line = nullptr;

void erase_active_line() noexcept {
  if (active_line != nullptr) active_line->erase();
}

void write_all(const char* p, std::size_t left) noexcept {
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // The terminal is gone; there is nothing left to tidy.
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// True when this process may write to its terminal without disturbing the job in
// front. A terminal that is not the controlling one has no foreground to keep.
bool in_foreground() {
  const pid_t front = tcgetpgrp(STDERR_FILENO);
  return front < 0 || front == getpgrp();
}

}  // namespace

terminal_line::terminal_line() {
  if (active_line != nullptr || isatty(STDERR_FILENO) != 1) return;
  active_ = true;
  active_line = this;
  set_before_fatal(&erase_active_line);
}

terminal_line::~terminal_line() {
  if (!active_) return;
  erase();
  set_before_fatal(nullptr);
  active_line = nullptr;
}

std::uint64_t terminal_line::width() const {
  winsize ws{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) return 80;
  return ws.ws_col;
}

bool terminal_line::may_draw(redraw kind, clock::time_point now) const {
  if (!active_) return false;
  if (drawn_ == 0) return true;
  if (kind == redraw::routine) {
    const clock::time_point last = draws_[(next_ + draws_.size() - 1) % draws_.size()];
    return now - last >= routine_gap;
  }
  // The oldest of the last ten draws must lie a second back, or there were fewer.
  return drawn_ < draws_.size() || now - draws_[next_] >= std::chrono::seconds(1);
}

void terminal_line::draw(std::string_view text, clock::time_point now) {
  if (!active_) return;
  // A draw left out in the background still counts for the rate, so that the
  // caller is not asked to compose a line at every turn meanwhile.
  draws_[next_] = now;
  next_ = (next_ + 1) % draws_.size();
  ++drawn_;
  if (!in_foreground()) return;
  // Blanks pad over what is left of a longer line before. The erase text is made
  // before the line goes out, so that a diagnostic can never meet a line longer
  // than the erase text covers.
  std::string out = "\r";
  out += text;
  if (shown_ > text.size()) out.append(shown_ - text.size(), ' ');
  erase_text_ = "\r" + std::string(text.size(), ' ') + "\r";
  shown_ = text.size();
  written_ = true;
  write_all(out.data(), out.size());
}

void terminal_line::erase() noexcept {
  if (!written_) return;
  write_all(erase_text_.data(), erase_text_.size());
  shown_ = 0;
  written_ = false;
}
