// The terminal side of the status line, on a pseudo-terminal: what reaches the
// screen byte for byte, the rate it keeps, and the erase before a diagnostic.
#include "terminal/terminal_line.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>

#include "base/fatal.h"
#include "gtest/gtest.h"
#include "support/test_support.h"

namespace {

using clock_type = terminal_line::clock;
using std::chrono::milliseconds;

struct child_outcome {
  int status = -1;     // The child's exit status; -1 when it did not exit.
  std::string screen;  // Every byte it wrote to its standard error.
};

// Runs `body` in a child whose standard error is a raw pseudo-terminal `cols`
// wide (or, with cols 0, a pipe), and collects what it wrote there. The exit
// status is what `body` returned: the first check that failed, or 0.
child_outcome run_on_terminal(unsigned short cols, const std::function<int()>& body) {
  int master = -1, slave = -1;
  if (cols > 0) {
    winsize ws{};
    ws.ws_col = cols;
    ws.ws_row = 24;
    if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0) {
      ADD_FAILURE() << "openpty failed";
      return {};
    }
    termios raw{};
    tcgetattr(slave, &raw);
    cfmakeraw(&raw);  // No newline translation: the bytes arrive as written.
    tcsetattr(slave, TCSANOW, &raw);
  } else {
    int fds[2];
    if (pipe(fds) != 0) {
      ADD_FAILURE() << "pipe failed";
      return {};
    }
    master = fds[0];
    slave = fds[1];
  }
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(slave, STDERR_FILENO);
    close(master);
    close(slave);
    std::_Exit(body());
  }
  close(slave);
  child_outcome out;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;  // EOF for a pipe, EIO for a terminal whose other side closed.
    out.screen.append(buf, static_cast<std::size_t>(n));
  }
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) out.status = WEXITSTATUS(status);
  return out;
}

TEST(TerminalLineTest, DrawsInPlaceAndErases) {
  const child_outcome r = run_on_terminal(40, [] {
    terminal_line line;
    if (!line.active()) return 1;
    if (line.width() != 40) return 2;
    const clock_type::time_point t0 = clock_type::now();
    line.draw("reading 12", t0);
    line.draw("reading 1234567", t0 + milliseconds(200));
    line.draw("abc", t0 + milliseconds(400));  // Blanks cover the longer line before.
    line.erase();
    line.erase();  // Nothing shown: nothing written.
    line.draw("", t0 + milliseconds(600));
    line.erase();  // The cursor went nowhere, but the erase still brings it home.
    line.draw("last", t0 + milliseconds(800));
    return 0;  // The destructor erases what is left.
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.screen, "\rreading 12" "\rreading 1234567" "\rabc" + std::string(12, ' ') +
                          "\r   \r" "\r" "\r\r" "\rlast" "\r    \r");
}

TEST(TerminalLineTest, NothingReachesAPipe) {
  const child_outcome r = run_on_terminal(0, [] {
    terminal_line line;
    if (line.active()) return 1;
    const clock_type::time_point t0 = clock_type::now();
    if (line.may_draw(terminal_line::redraw::news, t0)) return 2;
    line.draw("never", t0);
    line.erase();
    return 0;
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.screen, "");
}

TEST(TerminalLineTest, KeepsToTenDrawsASecond) {
  const child_outcome r = run_on_terminal(80, [] {
    using redraw = terminal_line::redraw;
    terminal_line line;
    const clock_type::time_point t0 = clock_type::now();
    if (!line.may_draw(redraw::routine, t0)) return 1;  // The first draw is always due.
    line.draw("a", t0);
    if (line.may_draw(redraw::routine, t0 + milliseconds(149))) return 2;
    if (!line.may_draw(redraw::routine, t0 + milliseconds(150))) return 3;
    if (!line.may_draw(redraw::news, t0 + milliseconds(1))) return 4;
    // Ten draws within 900 ms: news must wait until the first is a second old.
    for (int i = 1; i < 10; ++i) line.draw("a", t0 + milliseconds(100 * i));
    if (line.may_draw(redraw::news, t0 + milliseconds(999))) return 5;
    if (!line.may_draw(redraw::news, t0 + milliseconds(1000))) return 6;
    if (!line.may_draw(redraw::routine, t0 + milliseconds(1050))) return 7;
    // A second line in the same process stays silent.
    terminal_line other;
    if (other.active()) return 8;
    return 0;
  });
  EXPECT_EQ(r.status, 0);
}

TEST(TerminalLineTest, DrawsOnlyInTheForegroundOfItsTerminal) {
  const child_outcome r = run_on_terminal(80, [] {
    // The terminal becomes this session's own, with this process in front.
    if (setsid() < 0 || ioctl(STDERR_FILENO, TIOCSCTTY, 0) != 0) return 1;
    const pid_t job = fork();
    if (job == 0) {
      // A job of its own, so behind the one in front, like `mapprune ... &`.
      setpgid(0, 0);
      terminal_line line;
      line.draw("behind", clock_type::now());
      line.erase();
      std::_Exit(line.active() ? 0 : 2);
    }
    int status = 0;
    if (waitpid(job, &status, 0) != job || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 3;
    terminal_line line;
    line.draw("in front", clock_type::now());
    return 0;
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.screen, "\rin front\r        \r");
}

TEST(TerminalLineTest, ErasesBeforeADiagnosticOnlyWhatWasDrawn) {
  const std::string message = "database or disk is full";
  const child_outcome drawn = run_on_terminal(80, [&]() -> int {
    terminal_line line;
    line.draw("deleting 5%", clock_type::now());
    fatal(message);
  });
  EXPECT_EQ(drawn.status, 1);
  const std::string shown = "\rdeleting 5%" "\r           \r";
  ASSERT_GE(drawn.screen.size(), shown.size());
  EXPECT_EQ(drawn.screen.substr(0, shown.size()), shown);
  EXPECT_TRUE(is_diagnostic(drawn.screen.substr(shown.size()), message, 0, INT64_MAX))
      << drawn.screen;

  const child_outcome quiet = run_on_terminal(80, [&]() -> int {
    terminal_line line;
    fatal(message);
  });
  EXPECT_EQ(quiet.status, 1);
  EXPECT_TRUE(is_diagnostic(quiet.screen, message, 0, INT64_MAX)) << quiet.screen;
}

}  // namespace
