#include "pg/pg_db.h"

#include "gtest/gtest.h"

namespace {

struct line_case {
  const char* message;
  const char* line;
};

TEST(OneLineTest, JoinsTrimmedLines) {
  static const line_case cases[] = {
      {"", ""},
      {"\n\n", ""},
      {"plain", "plain"},
      {"connection to server on socket \"/tmp/.s.PGSQL.5432\" failed: No such file or directory\n"
       "\tIs the server running locally and accepting connections on that socket?\n",
       "connection to server on socket \"/tmp/.s.PGSQL.5432\" failed: No such file or directory; "
       "Is the server running locally and accepting connections on that socket?"},
      {"FATAL:  password authentication failed for user \"u\"\n",
       "FATAL: password authentication failed for user \"u\""},
      {"  a \r\n\n b\x01\x7f"
       "c  ",
       "a; b c"},
  };
  for (const line_case& c : cases) EXPECT_EQ(one_line(c.message), c.line) << c.message;
}

TEST(PgConnectionDeathTest, RefusesAPasswordLibpqWouldMisread) {
  EXPECT_EXIT(pg_connection("postgresql://world:p@ss@db.example/world"), testing::ExitedWithCode(1),
              "^[0-9/]+ [0-9:]+ postgresql://world:\\*\\*\\*@db.example/world: the password in the "
              "URI holds a raw '@' or '/'");
}

TEST(PgConnectionDeathTest, TakesThePasswordOutOfLibpqsComplaint) {
  // libpq quotes the token it could not decode, which is the password here.
  EXPECT_EXIT(pg_connection("postgresql://world:s3cret%zz@db.example/world"),
              testing::ExitedWithCode(1),
              "^[0-9/]+ [0-9:]+ postgresql://world:\\*\\*\\*@db.example/world: invalid "
              "percent-encoded token: \"\\*\\*\\*\"\n$");
}

TEST(PgConnectionDeathTest, GivesLibpqsReasonForAMalformedText) {
  EXPECT_EXIT(pg_connection("pg:host=x password='s3cret"), testing::ExitedWithCode(1),
              "^[0-9/]+ [0-9:]+ pg:host=x password=\\*\\*\\*: unterminated quoted string in "
              "connection info string\n$");
}

}  // namespace
