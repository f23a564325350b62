// The libpq work every run on a PostgreSQL map shares: the handles that own
// libpq's objects, the connection to the server a MAP text names, and statements
// whose failure ends the run with the server's own message on one line.
#ifndef MAPPRUNE_PG_DB_H_
#define MAPPRUNE_PG_DB_H_

#include <libpq-fe.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

struct pg_conn_closer {
  void operator()(PGconn* conn) const noexcept { PQfinish(conn); }
};
struct pg_result_clearer {
  void operator()(PGresult* result) const noexcept { PQclear(result); }
};
using pg_conn_handle = std::unique_ptr<PGconn, pg_conn_closer>;
using pg_result_handle = std::unique_ptr<PGresult, pg_result_clearer>;

// What every connection of this project calls itself, so that the people who
// look at pg_stat_activity on the server see who is pruning their map.
inline constexpr const char* pg_application_name = "mapprune-areas";

// A message of libpq or the server on one line: each line trimmed, runs of blanks
// and control characters made one blank, the lines joined with "; ". Pure.
std::string one_line(std::string_view message);

// The server's message for a failed statement: its primary text, then its
// detail and hint when it has them, on one line; libpq's text when the failure
// never reached the server.
std::string result_message(const PGresult* result);

// Called about ten times a second while a statement runs, so that a status line
// can keep its clock going.
using pg_tick = std::function<void()>;

// One connection to the server a MAP text names. Every failure ends the process
// through fatal(); the server then rolls back whatever transaction was open.
class pg_connection {
 public:
  // Connects with the MAP text's settings (libpq's defaults, environment and
  // password file for the rest), calling itself pg_application_name. Ends the
  // process through fail() with libpq's own text when the text is malformed or
  // the server refuses or cannot be reached.
  // REQUIRES: names_server(map_text).
  explicit pg_connection(std::string_view map_text);
  pg_connection(const pg_connection&) = delete;
  pg_connection& operator=(const pg_connection&) = delete;

  PGconn* get() const { return conn_.get(); }
  // The MAP text as the user is shown it (shown_map_text).
  const std::string& shown() const { return shown_; }

  // Ends the process through fatal() with "SHOWN: what". Never returns.
  [[noreturn]] void fail(std::string_view what) const;
  // The same for "SHOWN: CONTEXT: FOREIGN" where FOREIGN is a message of libpq
  // or the server, with every password of the MAP text taken out of it.
  [[noreturn]] void fail(std::string_view context, std::string_view foreign) const;

  // Runs one statement and returns its result when its status is `want`;
  // otherwise ends the process with "SHOWN: CONTEXT: server's message". A
  // `tick` is called while it waits.
  pg_result_handle exec(const std::string& sql, ExecStatusType want, std::string_view context,
                        const pg_tick& tick = {}) const;

  // Prepares `sql`, a statement of one parameter of type `type`, as `name`, or
  // ends the process as exec() does.
  void prepare(const char* name, const std::string& sql, Oid type, std::string_view context) const;

  // Runs the prepared statement `name` with `value` bound in binary form, as
  // exec() runs a statement.
  pg_result_handle exec_prepared(const char* name, const std::string& value, ExecStatusType want,
                                 std::string_view context, const pg_tick& tick = {}) const;

  // Runs `COPY ... TO STDOUT` and hands each piece of data to `take` as it
  // arrives, in order; the pieces join up to the whole output. Ends the process
  // as exec() does on failure. Returns the bytes received.
  std::uint64_t copy_out(const std::string& sql, std::string_view context,
                         const std::function<void(std::string_view)>& take) const;

 private:
  pg_result_handle await(ExecStatusType want, std::string_view context, const pg_tick& tick) const;

  std::string map_text_;
  std::string shown_;
  pg_conn_handle conn_;
};

#endif  // MAPPRUNE_PG_DB_H_
