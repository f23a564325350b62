// The one way the tool reports a failure: a time-stamped line on standard error,
// then an immediate exit with status 1.
#ifndef MAPPRUNE_FATAL_H_
#define MAPPRUNE_FATAL_H_

#include <ctime>
#include <string>
#include <string_view>

// "YYYY/MM/DD hh:mm:ss message\n" for the given broken-down local time; the newline
// is added only when the message does not already end in one. Pure.
std::string diagnostic_line(const std::tm& when, std::string_view message);

// Writes diagnostic_line(now, message) to standard error in one write and ends the
// process with status 1 at once: no destructors, no flushing, no rollback, so a
// failed run never commits anything by accident on its way out. Never returns.
// The hook set by set_before_fatal() runs first.
[[noreturn]] void fatal(std::string_view message);

// Makes fatal() call `hook` just before it writes its line; nullptr removes it.
// This is how a status line drawn on the terminal erases itself, so that the
// diagnostic stands alone: the display registers here rather than fatal knowing
// the display, because every room may end the process and fatal must stay below
// them all. The hook may not allocate or call fatal(), and should write at most
// once, so that what it writes and the diagnostic stay two separate writes.
void set_before_fatal(void (*hook)() noexcept);

#endif  // MAPPRUNE_FATAL_H_
