// Which MAP texts name a PostgreSQL server rather than a file, what libpq is
// handed for them, and the text shown in their place wherever a password could
// otherwise leak: reports, diagnostics and JSON. Pure; nothing here connects.
#ifndef MAPPRUNE_PG_TARGET_H_
#define MAPPRUNE_PG_TARGET_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// True when the MAP text names a server: it begins with `postgresql://` or
// `postgres://` (a libpq connection URI) or with `pg:` (a libpq keyword/value
// string follows). Anything else, `./pg:x` included, is a file path.
bool names_server(std::string_view map_text);

// What libpq reads for a server's MAP text: a URI as given, otherwise the text
// after `pg:` (which libpq itself reads as a URI when it begins like one).
// REQUIRES: names_server(map_text).
std::string_view connection_text(std::string_view map_text);

// One password in a connection text: the bytes of its value as written (quotes
// and escapes included), and the password libpq reads from them.
struct password_span {
  std::size_t offset = 0, length = 0;  // Within the connection text.
  std::string value;
  // Found by the wider net only: libpq would read other bytes as the password
  // and quote the rest in its messages, so the text must not reach libpq.
  bool misread = false;
};

// Every non-empty password of a connection text, in order: in a URI the
// userinfo's password and any `password` query parameter (percent-decoded), in a
// keyword/value string the value of each `password` keyword (unquoted and
// unescaped). They are found by libpq's own rules, and by a wider net besides,
// so that a password libpq would misread is still found: keywords in any case,
// the userinfo up to the last `@` before the query, and a keyword string read on
// past a syntax error.
std::vector<password_span> find_passwords(std::string_view connection);

// The MAP text as the user is shown it: a file path unchanged, a server's text
// with every password value (find_passwords) replaced by `***`.
std::string shown_map_text(std::string_view map_text);

// `message` with every password the MAP text gives, as written and as libpq
// reads it, replaced by `***`. Messages from libpq can quote a malformed part of
// a connection text; a password that also reads as another word of the message
// is hidden there too, which is the price of never showing it.
std::string without_passwords(std::string_view message, std::string_view map_text);

#endif  // MAPPRUNE_PG_TARGET_H_
