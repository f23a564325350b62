// The status line of a run on a server's map as a person at a terminal sees
// it: the driver in a tmux pane of its own, standard error on the pane and
// standard output to a file, the pane read while the run works.
#include <unistd.h>

#include <chrono>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "pg/pg_fixture.h"

namespace {

TEST(PgStatusTest, ARunShowsItsPhasesOnATerminalAndLeavesOnlyItsReport) {
  scratch_dir dir;
  pg_database db;
  make_generated_maps(db, dir.file("map.sqlite"), {"--blocks", "200000", "--seed", "6"});
  db.wait_until_alone();
  write_file(dir.file("pane.sh"), driver_path() + " --rows-here '" + db.map_text() + "' 1000 > '" +
                                      dir.file("out") + "'\necho > '" + dir.file("done") +
                                      "'\nexec sleep 600\n");
  const std::string socket = dir.file("tmux.sock");
  auto tmux = [&socket](std::vector<std::string> args) {
    args.insert(args.begin(), {"-S", socket});
    run_options o;
    o.env = {"TERM=xterm", "LANG=C.UTF-8"};
    o.in_child = [] { closefrom(STDERR_FILENO + 1); };
    return run_program(TMUX_PATH, args, o);
  };
  ASSERT_EQ(tmux({"-f", "/dev/null", "new-session", "-d", "-x", "120", "-y", "5",
                  "sh " + dir.file("pane.sh")})
                .exit_status,
            0);

  static const std::regex status(
      R"((reading positions|deleting|committing|compacting)( \d+%)?(: .*)?)");
  std::set<std::string> phases;
  std::string screen;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!file_exists(dir.file("done")) && std::chrono::steady_clock::now() < deadline) {
    screen = tmux({"capture-pane", "-p"}).out;
    std::smatch m;
    const std::string first = screen.substr(0, screen.find('\n'));
    const std::string shown = first.substr(0, first.find_last_not_of(' ') + 1);
    if (std::regex_match(shown, m, status)) phases.insert(m[1]);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  screen = tmux({"capture-pane", "-p"}).out;
  tmux({"kill-server"});

  EXPECT_EQ(phases.count("deleting"), 1u) << screen;
  EXPECT_GE(phases.size(), 2u);
  // The line is gone before the report, which went to the file alone.
  EXPECT_EQ(screen.find_first_not_of(" \n"), std::string::npos) << screen;
  EXPECT_EQ(read_file(dir.file("out")).rfind(db.map_text() + ": removed ", 0), 0u);
}

}  // namespace
