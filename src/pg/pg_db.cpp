/*
 * Opens a libpq connection from the map's text and runs statements on it, waiting for each reply
 * in await. The exec functions send one statement and return its result, while copy_out streams a
 * COPY's data to a callback between two calls of await. A statement must be read to its end before
 * the next is sent, which await sees to by draining the results. Failures end in fail, and the
 * code after each call counts on it not returning.
 */
#include "pg/pg_db.h"

#include <poll.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/fatal.h"
#include "pg/pg_target.h"

namespace {

// Frees the whole option array, with the strings its entries point to, so keywords and values may
// be used only while it lives.
struct conninfo_freer {
  void operator()(PQconninfoOption* options) const noexcept { PQconninfoFree(options); }
};
// For memory that libpq allocated itself, such as the parse error and each COPY row.
struct pq_freer {
  void operator()(void* p) const noexcept { PQfreemem(p); }
};

// Notices and warnings would go to standard error as libpq's default prints
// them, where only the one diagnostic line may stand; nothing the run asks for
// depends on them.
void ignore_notice(void*, const char*) {}

// Takes an unsigned char so that the bytes of UTF-8 text, 0x80 and up, are not negative and so
// taken for control characters.
bool is_space_or_control(unsigned char c) { return c <= ' ' || c == 0x7f; }

// The gap between two polls of a running statement: the status line is drawn
// no more often than this anyway.
constexpr int tick_ms = 100;

}  // namespace

// Folds each run of blanks into one space, trims every line, drops empty ones and joins the rest
// with "; ": "a  b\n\tc\n" becomes "a b; c". A blank is only noted when met and written before the
// next visible character, so none is left at a line's end.
std::string one_line(std::string_view message) {
  std::string out;
  std::size_t start = 0;
  while (start <= message.size()) {
    std::size_t end = message.find('\n', start);
    if (end == std::string_view::npos) end = message.size();
    std::string line;
    bool blank = false;
    for (const char c : message.substr(start, end - start)) {
      if (is_space_or_control(static_cast<unsigned char>(c))) {
        blank = !line.empty();
      } else {
        if (blank) line += ' ';
        blank = false;
        line += c;
      }
    }
    if (!line.empty()) {
      if (!out.empty()) out += "; ";
      out += line;
    }
    start = end + 1;
  }
  return out;
}

// Builds the message from the server's primary text, detail and hint, joined by newlines that
// one_line turns into "; ". A result without a primary field may still carry libpq's own text; one
// that is no error at all, such as rows where none were wanted, is named by its status.
std::string result_message(const PGresult* result) {
  const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
  if (primary == nullptr) {
    const std::string text = one_line(PQresultErrorMessage(result));
    if (!text.empty()) return text;
    return std::string("unexpected reply ") + PQresStatus(PQresultStatus(result));
  }
  std::string text = primary;
  for (const int field : {PG_DIAG_MESSAGE_DETAIL, PG_DIAG_MESSAGE_HINT}) {
    const char* more = PQresultErrorField(result, field);
    if (more != nullptr) text += std::string("\n") + more;
  }
  return one_line(text);
}

pg_connection::pg_connection(std::string_view map_text)
    : map_text_(map_text), shown_(shown_map_text(map_text)) {
  // The text is parsed first, so that the application name can be set whatever
  // it holds: PQconnectdbParams then takes the parsed settings one by one.
  const std::string conninfo(connection_text(map_text));
  // This has to come before libpq sees the text: it would take the tail of such a password for a
  // host name, which its connection errors could then print.
  for (const password_span& s : find_passwords(conninfo)) {
    if (s.misread) {
      fail(
          "the password in the URI holds a raw '@' or '/', which libpq would read as part of "
          "the host; write them percent-encoded (%40, %2F)");
    }
  }
  char* raw_error = nullptr;
  const std::unique_ptr<PQconninfoOption, conninfo_freer> options(
      PQconninfoParse(conninfo.c_str(), &raw_error));
  // Taken over only after the parse, which is what sets raw_error. It stays null when libpq had no
  // memory even for the message.
  const std::unique_ptr<char, pq_freer> error(raw_error);
  if (!options) fail({}, error ? one_line(error.get()) : "out of memory");
  std::vector<const char*> keywords, values;
  // A null value marks a setting the text does not give; leaving it out lets libpq apply its own
  // defaults. An application_name in the text is dropped in favour of the one added below.
  for (const PQconninfoOption* o = options.get(); o->keyword != nullptr; ++o) {
    if (o->val == nullptr || std::strcmp(o->keyword, "application_name") == 0) continue;
    keywords.push_back(o->keyword);
    values.push_back(o->val);
  }
  keywords.push_back("application_name");
  values.push_back(pg_application_name);
  keywords.push_back(nullptr);
  values.push_back(nullptr);
  // The closing 0 makes libpq take dbname as a plain name, even if it looks like a connection
  // string. A null return means no memory; any other failure comes back as a connection object
  // that holds the message.
  conn_.reset(PQconnectdbParams(keywords.data(), values.data(), 0));
  if (!conn_) fail("out of memory");
  if (PQstatus(conn_.get()) != CONNECTION_OK) fail({}, one_line(PQerrorMessage(conn_.get())));
  PQsetNoticeProcessor(conn_.get(), &ignore_notice, nullptr);
}

void pg_connection::fail(std::string_view what) const { fatal(shown_ + ": " + std::string(what)); }

// For text from libpq, the server or the system, which may repeat parts of the connection text, so
// passwords are taken out before it is printed. An empty context leaves out its part of the line.
void pg_connection::fail(std::string_view context, std::string_view foreign) const {
  std::string line = shown_ + ": ";
  if (!context.empty()) line += std::string(context) + ": ";
  fatal(line + without_passwords(foreign, map_text_));
}

// Waits until a result can be fetched without blocking, calling tick after each wait, then demands
// the status in want. A reply that is already there is returned without a tick.
pg_result_handle pg_connection::await(ExecStatusType want, std::string_view context,
                                      const pg_tick& tick) const {
  PGconn* conn = conn_.get();
  while (PQisBusy(conn) != 0) {
    pollfd p{PQsocket(conn), POLLIN, 0};
    // Without a tick there is nothing to do meanwhile, so poll waits without limit. After a
    // timeout or a signal the loop just goes on, as PQconsumeInput does no harm when nothing has
    // come.
    if (::poll(&p, 1, tick ? tick_ms : -1) < 0 && errno != EINTR) {
      fail(context, std::strerror(errno));
    }
    if (PQconsumeInput(conn) == 0) fail(context, one_line(PQerrorMessage(conn)));
    if (tick) tick();
  }
  pg_result_handle result(PQgetResult(conn));
  if (!result) fail(context, one_line(PQerrorMessage(conn)));
  const ExecStatusType status = PQresultStatus(result.get());
  if (status != want) fail(context, result_message(result.get()));
  // One statement gives one result; the null after it frees the connection for
  // the next. A COPY's end comes after its data instead.
  if (status != PGRES_COPY_OUT && status != PGRES_COPY_IN) {
    while (const pg_result_handle more{PQgetResult(conn)}) {
    }
  }
  return result;
}

pg_result_handle pg_connection::exec(const std::string& sql, ExecStatusType want,
                                     std::string_view context, const pg_tick& tick) const {
  // Sent in the extended protocol even without parameters, which takes exactly
  // one statement: nothing in `sql` can run a second one.
  if (PQsendQueryParams(conn_.get(), sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0) == 0) {
    fail(context, one_line(PQerrorMessage(conn_.get())));
  }
  return await(want, context, tick);
}

// Runs to completion before it returns, so the connection is free again. The statement takes
// exactly one parameter, of the given type, and exec_prepared runs it by the same name.
void pg_connection::prepare(const char* name, const std::string& sql, Oid type,
                            std::string_view context) const {
  const pg_result_handle r(PQprepare(conn_.get(), name, sql.c_str(), 1, &type));
  if (!r) fail(context, one_line(PQerrorMessage(conn_.get())));
  if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) fail(context, result_message(r.get()));
}

pg_result_handle pg_connection::exec_prepared(const char* name, const std::string& value,
                                              ExecStatusType want, std::string_view context,
                                              const pg_tick& tick) const {
  // The value goes in binary form, as tid_array builds it, so its length must be passed along: it
  // holds zero bytes and cannot be measured as a C string.
  const char* values[] = {value.data()};
  const int lengths[] = {static_cast<int>(value.size())};
  const int formats[] = {1};
  if (PQsendQueryPrepared(conn_.get(), name, 1, values, lengths, formats, 0) == 0) {
    fail(context, one_line(PQerrorMessage(conn_.get())));
  }
  return await(want, context, tick);
}

// Returns the number of data bytes received. The view given to take is good only during the call,
// since its buffer is freed before the next one is fetched.
std::uint64_t pg_connection::copy_out(const std::string& sql, std::string_view context,
                                      const std::function<void(std::string_view)>& take) const {
  PGconn* conn = conn_.get();
  if (PQsendQuery(conn, sql.c_str()) == 0) {
    fail(context, one_line(PQerrorMessage(conn)));
  }
  await(PGRES_COPY_OUT, context, {});
  std::uint64_t bytes = 0;
  for (;;) {
    char* raw = nullptr;
    const int n = PQgetCopyData(conn, &raw, 0);
    const std::unique_ptr<char, pq_freer> data(raw);
    // -1 is the end of the data and -2 an error; with the last argument 0, PQgetCopyData blocks
    // until a whole row is there.
    if (n == -1) break;
    if (n < 0) fail(context, one_line(PQerrorMessage(conn)));
    bytes += static_cast<std::uint64_t>(n);
    take(std::string_view(data.get(), static_cast<std::size_t>(n)));
  }
  // The end of the data does not yet mean success: an error that cut the COPY short on the server
  // shows only in this final result. Fetching it also frees the connection.
  await(PGRES_COMMAND_OK, context, {});
  return bytes;
}
