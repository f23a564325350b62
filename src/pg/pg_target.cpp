#include "pg/pg_target.h"

#include <algorithm>

namespace {

constexpr std::string_view keyword_prefix = "pg:";
constexpr std::string_view mask = "***";

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The length of the URI scheme libpq recognises at the start, or 0. libpq
// compares it exactly, in this case only.
std::size_t uri_prefix_length(std::string_view text) {
  for (const std::string_view prefix : {"postgresql://", "postgres://"}) {
    if (starts_with(text, prefix)) return prefix.size();
  }
  return 0;
}

// The blanks of libpq's keyword strings: isspace() in the C locale, which libpq
// runs in for this purpose whatever the user's locale says.
bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX decoded; a `%` not followed by two hex digits stays as written, where
// libpq would refuse the whole URI.
std::string percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// libpq knows the keyword only in lower case; any other case is taken for a
// password too, since that is what its writer meant.
bool is_password_keyword(std::string_view keyword) {
  constexpr std::string_view password = "password";
  if (keyword.size() != password.size()) return false;
  for (std::size_t i = 0; i < keyword.size(); ++i) {
    const char c = keyword[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != password[i]) return false;
  }
  return true;
}

void add_uri_span(std::vector<password_span>& spans, std::string_view text, std::size_t from,
                  std::size_t to, bool misread = false) {
  if (to <= from) return;
  spans.push_back({from, to - from, percent_decoded(text.substr(from, to - from)), misread});
}

// The password of `user:password@` that ends at `at`, when the userinfo from
// `start` has a colon before `colon_before`.
void add_userinfo_password(std::vector<password_span>& spans, std::string_view text,
                           std::size_t start, std::size_t at, std::size_t colon_before,
                           bool misread) {
  const std::size_t colon = text.substr(0, colon_before).find(':', start);
  if (colon != std::string_view::npos) add_uri_span(spans, text, colon + 1, at, misread);
}

std::vector<password_span> uri_passwords(std::string_view text, std::size_t start) {
  std::vector<password_span> spans;
  // libpq takes the userinfo to end at the first `@`, unless a `/` comes first.
  std::size_t after_userinfo = start;
  const std::size_t first = text.find_first_of("@/", start);
  if (first != std::string_view::npos && text[first] == '@') {
    add_userinfo_password(spans, text, start, first, first, false);
    after_userinfo = first + 1;
  }
  // A password holding a raw `/` or `@` is misread by libpq, which then quotes
  // pieces of it in its complaint about the host or port: the userinfo is also
  // taken to end at the last `@` before the query, when its colon comes before
  // the first `@`.
  const std::size_t query = text.find('?', after_userinfo);
  const std::size_t last_at = text.substr(0, query).rfind('@');
  if (last_at != std::string_view::npos && last_at >= start && last_at != first) {
    add_userinfo_password(spans, text, start, last_at, text.find('@', start), true);
  }
  if (query == std::string_view::npos) return spans;
  std::size_t p = query + 1;
  while (p <= text.size()) {
    std::size_t end = text.find('&', p);
    if (end == std::string_view::npos) end = text.size();
    const std::size_t equals = text.substr(0, end).find('=', p);
    if (equals != std::string_view::npos &&
        is_password_keyword(percent_decoded(text.substr(p, equals - p)))) {
      add_uri_span(spans, text, equals + 1, end);
    }
    p = end + 1;
  }
  return spans;
}

// libpq's reading of `keyword = value ...`, with single-quoted values and
// backslash escapes, read on past a keyword without `=` where libpq stops.
std::vector<password_span> keyword_passwords(std::string_view text) {
  std::vector<password_span> spans;
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    if (is_blank(text[i])) {
      ++i;
      continue;
    }
    const std::size_t keyword_start = i;
    while (i < n && text[i] != '=' && !is_blank(text[i])) ++i;
    const std::string_view keyword = text.substr(keyword_start, i - keyword_start);
    while (i < n && is_blank(text[i])) ++i;
    if (i == n || text[i] != '=') continue;  // libpq: missing "=" after the keyword.
    ++i;
    while (i < n && is_blank(text[i])) ++i;
    const std::size_t value_start = i;
    std::string value;
    const bool quoted = i < n && text[i] == '\'';
    if (quoted) ++i;
    while (i < n) {
      const char c = text[i];
      if (!quoted && is_blank(c)) break;
      ++i;
      if (quoted && c == '\'') break;
      if (c == '\\') {
        if (i < n) value += text[i++];
      } else {
        value += c;
      }
    }
    // An unterminated quote runs to the end, where libpq refuses the string.
    if (is_password_keyword(keyword) && !value.empty()) {
      spans.push_back({value_start, i - value_start, value});
    }
  }
  return spans;
}

}  // namespace

bool names_server(std::string_view map_text) {
  return uri_prefix_length(map_text) != 0 || starts_with(map_text, keyword_prefix);
}

std::string_view connection_text(std::string_view map_text) {
  return uri_prefix_length(map_text) != 0 ? map_text : map_text.substr(keyword_prefix.size());
}

std::vector<password_span> find_passwords(std::string_view connection) {
  const std::size_t scheme = uri_prefix_length(connection);
  std::vector<password_span> spans =
      scheme != 0 ? uri_passwords(connection, scheme) : keyword_passwords(connection);
  std::sort(spans.begin(), spans.end(), [](const password_span& a, const password_span& b) {
    return a.offset < b.offset || (a.offset == b.offset && a.length > b.length);
  });
  return spans;
}

std::string shown_map_text(std::string_view map_text) {
  if (!names_server(map_text)) return std::string(map_text);
  const std::string_view connection = connection_text(map_text);
  const std::size_t base = map_text.size() - connection.size();
  std::string shown(map_text.substr(0, base));
  std::size_t copied = 0;  // Within the connection text.
  for (const password_span& s : find_passwords(connection)) {
    const std::size_t end = s.offset + s.length;
    if (end <= copied) continue;  // Inside a span already masked.
    if (s.offset >= copied) {
      shown += connection.substr(copied, s.offset - copied);
      shown += mask;
    }
    copied = end;
  }
  shown += connection.substr(copied);
  return shown;
}

std::string without_passwords(std::string_view message, std::string_view map_text) {
  std::string out(message);
  if (!names_server(map_text)) return out;
  const std::string_view connection = connection_text(map_text);
  std::vector<std::string> secrets;
  for (const password_span& s : find_passwords(connection)) {
    secrets.emplace_back(connection.substr(s.offset, s.length));
    secrets.push_back(s.value);
  }
  // Longer ones first, so that a password inside another is not left half shown.
  std::sort(secrets.begin(), secrets.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    for (std::size_t at = out.find(secret); at != std::string::npos;
         at = out.find(secret, at + mask.size())) {
      out.replace(at, secret.size(), mask);
    }
  }
  return out;
}
