#include "pg/pg_target.h"

#include "gtest/gtest.h"

namespace {

struct kind_case {
  const char* text;
  bool server;
  const char* connection;  // For a server: what libpq is handed.
};

TEST(NamesServerTest, OnlyTheThreePrefixesNameAServer) {
  static const kind_case cases[] = {
      {"postgresql://db.example/world", true, "postgresql://db.example/world"},
      {"postgres://db.example", true, "postgres://db.example"},
      {"pg:host=db.example user=world dbname=world", true,
       "host=db.example user=world dbname=world"},
      {"pg:", true, ""},
      {"pg:postgresql://h/w", true, "postgresql://h/w"},
      {"./pg:x", false, ""},
      {"pg", false, ""},
      {"PG:host=x", false, ""},
      {"Postgresql://h", false, ""},
      {"postgresql:/h", false, ""},
      {"postgresql:", false, ""},
      {"world/map.sqlite", false, ""},
      {"", false, ""},
  };
  for (const kind_case& c : cases) {
    EXPECT_EQ(names_server(c.text), c.server) << c.text;
    if (c.server) {
      EXPECT_EQ(connection_text(c.text), c.connection) << c.text;
    }
  }
}

struct shown_case {
  const char* text;
  const char* shown;
};

TEST(ShownMapTextTest, EveryPasswordIsMaskedAndNothingElse) {
  static const shown_case cases[] = {
      // Files and texts without a password stay as they are.
      {"world/map.sqlite", "world/map.sqlite"},
      {"./pg:password=x", "./pg:password=x"},
      {"postgresql://db.example/world", "postgresql://db.example/world"},
      {"postgresql://world@db.example:5433/world", "postgresql://world@db.example:5433/world"},
      {"postgresql://world:@db.example/world", "postgresql://world:@db.example/world"},
      {"postgresql://u@h:5432/db@x", "postgresql://u@h:5432/db@x"},
      {"postgresql://u@h/w?passwordx=pw&password=", "postgresql://u@h/w?passwordx=pw&password="},
      {"pg:", "pg:"},
      {"pg:host=db.example user=world dbname=world", "pg:host=db.example user=world dbname=world"},
      {"pg:password=''", "pg:password=''"},
      // The userinfo's password, percent-encoded or not, with ports and IPv6 hosts.
      {"postgresql://world:s3cret@db.example:5432/world",
       "postgresql://world:***@db.example:5432/world"},
      {"postgres://world:p%40ss%2Fw@db/world", "postgres://world:***@db/world"},
      {"postgresql://:pw@db", "postgresql://:***@db"},
      {"postgresql://u:pw@[2001:db8::1]:5432/w", "postgresql://u:***@[2001:db8::1]:5432/w"},
      {"postgresql://u:pw@h1:5432,h2:5433/w", "postgresql://u:***@h1:5432,h2:5433/w"},
      {"postgresql://u:pa?ss@h/w", "postgresql://u:***@h/w"},
      // Raw `/` and `@`, which libpq misreads and then quotes in its message.
      {"postgresql://u:pa/ss@h/w", "postgresql://u:***@h/w"},
      {"postgresql://u:p@ss@h/w", "postgresql://u:***@h/w"},
      // Query parameters, the keyword percent-decoded and in any case.
      {"postgresql://[::1]:5432/w?password=pw&sslmode=disable",
       "postgresql://[::1]:5432/w?password=***&sslmode=disable"},
      {"postgresql://u@h/w?sslmode=require&password=p%26w",
       "postgresql://u@h/w?sslmode=require&password=***"},
      {"postgresql://u@h/w?pass%77ord=pw", "postgresql://u@h/w?pass%77ord=***"},
      {"postgresql://u@h/w?PASSWORD=pw", "postgresql://u@h/w?PASSWORD=***"},
      {"postgresql://u:a@h/w?password=b", "postgresql://u:***@h/w?password=***"},
      // Keyword strings: quotes, escapes, blanks around `=`, and past errors.
      {"pg:host=db password=s3cret dbname=w", "pg:host=db password=*** dbname=w"},
      {"pg:password='two words' host=db", "pg:password=*** host=db"},
      {"pg:password = 'it\\'s' host=db", "pg:password = *** host=db"},
      {"pg:password=back\\ slash host=db", "pg:password=*** host=db"},
      {"pg:host=a\tpassword=b\tdbname=c", "pg:host=a\tpassword=***\tdbname=c"},
      {"pg:password='unterminated host=db", "pg:password=***"},
      {"pg:password= dbname=w", "pg:password= ***"},
      {"pg:PassWord=x", "pg:PassWord=***"},
      {"pg:host=db junk password=x", "pg:host=db junk password=***"},
      {"pg:password=a password=b", "pg:password=*** password=***"},
      {"pg:postgresql://u:pw@h/w", "pg:postgresql://u:***@h/w"},
  };
  for (const shown_case& c : cases) {
    EXPECT_EQ(shown_map_text(c.text), c.shown) << c.text;
  }
}

struct value_case {
  const char* connection;
  std::vector<std::string> values;
};

TEST(FindPasswordsTest, GivesThePasswordsAsLibpqReadsThem) {
  static const value_case cases[] = {
      {"postgres://u:p%40ss%2F@h", {"p@ss/"}},
      {"postgres://u:100%@h", {"100%"}},
      {"password='it\\'s a \\\\ test'", {"it's a \\ test"}},
      {"password=a\\ b host=h", {"a b"}},
      {"postgresql://u:x@h?password=y%3D", {"x", "y="}},
      {"postgresql://u:p@ss@h", {"p@ss", "p"}},
      {"host=h", {}},
  };
  for (const value_case& c : cases) {
    std::vector<std::string> values;
    for (const password_span& s : find_passwords(c.connection)) values.push_back(s.value);
    EXPECT_EQ(values, c.values) << c.connection;
  }
}

TEST(FindPasswordsTest, MarksThePasswordsLibpqWouldMisread) {
  static const shown_case cases[] = {
      {"postgresql://u:p@ss@h/w", "p@ss"},
      {"postgresql://u:pa/ss@h/w", "pa/ss"},
  };
  for (const shown_case& c : cases) {
    std::vector<std::string> misread;
    for (const password_span& s : find_passwords(c.text)) {
      if (s.misread) misread.push_back(s.value);
    }
    EXPECT_EQ(misread, std::vector<std::string>{c.shown}) << c.text;
  }
  for (const char* fine : {"postgresql://u:p%40ss@h/w", "postgresql://u:pa?ss@h/w",
                           "postgresql://u@h:5432/db@x", "pg:password=a@b/c"}) {
    for (const password_span& s : find_passwords(fine)) EXPECT_FALSE(s.misread) << fine;
  }
}

struct message_case {
  const char* message;
  const char* map_text;
  const char* cleaned;
};

TEST(WithoutPasswordsTest, TakesEveryFormOfThePasswordOut) {
  static const message_case cases[] = {
      {"password authentication failed for user \"u\"", "pg:user=u password=s3cret",
       "password authentication failed for user \"u\""},
      {"invalid percent-encoded token: \"p%zz\"", "postgresql://u:p%zz@h",
       "invalid percent-encoded token: \"***\""},
      {"database \"it's\" does not exist", "pg:dbname=x password='it\\'s'",
       "database \"***\" does not exist"},
      {"s3cret and s3cret", "pg:password=s3cret", "*** and ***"},
      {"s3cret", "s3cret.sqlite", "s3cret"},
  };
  for (const message_case& c : cases) {
    EXPECT_EQ(without_passwords(c.message, c.map_text), c.cleaned) << c.message;
  }
}

}  // namespace
