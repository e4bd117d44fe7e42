// Texts that two readings of CQL used to read apart: the digest, its tags and kept comments, and
// the masked text all come from one reading, and what is not read whole is never copied.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "cql/auth.h"
#include "cql/redact.h"
#include "digest/digest.h"
#include "digest/options.h"

namespace qz::cstar {
namespace {

struct Row {
  const char* text;
  const char* digest;
  const char* masked;    // "" when the text stays as it is
  const char* tags;      // the tags, "name=value" separated by blanks
  const char* comments;  // the kept comments
};

std::string Tags(const digest::DigestResult& r) {
  std::string out;
  for (const auto& t : r.tags) out += (out.empty() ? "" : " ") + t.Name + "=" + t.Value;
  return out;
}

TEST(OneReading, EveryOutputReadsTheTextAlike) {
  const Row rows[] = {
      {"CREATE ROLE \"bob WITH PASSWORD = 'pw1' AND LOGIN = true", "create role ?", "CREATE ROLE *******",
       "", ""},
      {"SELECT a FROM t WHERE k = 1 AND \"x = 'lit1'", "select a from t where k=? and ?", "", "", ""},
      {"SELECT *// '\nFROM t WHERE a = 'lit2' -- '", "select *from t where a=?", "", "", ""},
      {"INSERT INTO ks.t (a, b) VALUES (1 -- )'\n, 'lit3')", "insert into ks.t (a, b) values (?)", "", "", ""},
      {"INSERT INTO ks.t (a, b) VALUES (1 // )'\n, 'lit3')", "insert into ks.t (a, b) values (?)", "", "", ""},
      {"INSERT INTO ks.t (a, b) VALUES (1 -- )'\r, 'lit3')", "insert into ks.t (a, b) values (?)", "", "", ""},
      {"SELECT a FROM t WHERE k IN (1 -- )'\n, 'lit3')", "select a from t where k in (?)", "", "", ""},
      {"ALTER ROLE r WITH/**/PASSWORD \"pw6\"", "alter role r with password ?",
       "ALTER ROLE r WITH/**/PASSWORD *******", "", ""},
      {"INSERT INTO t (a) VALUES (1 -- ) '\n, 'x'); ALTER ROLE r WITH PASSWORD = 'pw7'",
       "insert into t (a) values (?); alter role r with password=?",
       "INSERT INTO t (a) VALUES (1 -- ) '\n, 'x'); ALTER ROLE r WITH PASSWORD = *******", "", ""},
      {"ALTER ROLE r WITH PASSWORD = 'a'/*pw8'", "alter role r with password=?",
       "ALTER ROLE r WITH PASSWORD = *******", "", ""},
      {"SELECT 1 /* password 'a' */ /*pw8'", "select ?", "SELECT 1 /* password ******* */ *******", "",
       "/*  password ******* ******* */"},
      {"SELECT 'a WITH PASSWORD = $$pw8$$", "select ?", "SELECT *******", "", ""},
      {"ALTER ROLE r WITH PASSWORD = = \"pw4\"", "alter role r with password==?",
       "ALTER ROLE r WITH PASSWORD = = *******", "", ""},
      {"SELECT v FROM t /* pwd=pw5 app=web */", "select v from t", "SELECT v FROM t /* pwd=******* app=web */",
       "app=web", "/*  pwd=******* app=web */"},
      {"SELECT v FROM t /* secret=pw5 */", "select v from t", "SELECT v FROM t /* secret=******* */", "",
       "/*  secret=******* */"},
      {"SELECT v FROM t /* db_password=pw9 */ /* password: pw9 */", "select v from t",
       "SELECT v FROM t /* db_password=******* */ /* password: ******* */", "",
       "/*  db_password=*******  password: ******* */"},
      // A block comment that never closes is one value whatever the rest says: no tag, no body
      // in the kept comments, nothing in the digest.
      {"SELECT 'password' /* app=pw10 user=bob", "select ?", "SELECT 'password' *******", "", "/* ******* */"},
      {"SELECT \"password\" FROM t /*pw11 a=b", "select \"password\" from t", "SELECT \"password\" FROM t *******",
       "", "/* ******* */"},
      {"SELECT $$password$$ /* a=b */ /* c=pw12", "select ?", "SELECT $$password$$ /* a=b */ *******", "a=b",
       "/*  a=b ******* */"},
      {"SELECT v FROM t /* app=pw13", "select v from t", "", "", "/* ******* */"},
      {"SELECT v FROM t -- x\n/* app=web */ /*pw14", "select v from t", "", "app=web",
       "/*  app=web ******* */"},
      // A $$ text read where the digest is as long as the text so far.
      {"FOO $$x$$ bar /* a=b */", "foo ? bar", "", "a=b", "/*  a=b */"},
      {"SELECT a, $$x$$ FROM t", "select a, ? from t", "", "", ""},
      // An exponent's sign only before a digit: "--" after "1e" starts a comment.
      {"SELECT a FROM t WHERE k = 1e-- pwd=v15\n", "select a from t where k=?",
       "SELECT a FROM t WHERE k = 1e-- pwd=*******\n", "", ""},
      {"SELECT a FROM t WHERE k IN (1e-- pwd=v15\n, 2)", "select a from t where k in (?)",
       "SELECT a FROM t WHERE k IN (1e-- pwd=*******\n, 2)", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(std::string(row.text)));
    std::string text = row.text;
    const auto r = digest::Digest(text, digest::SqlDigestFlags{digest::kCstar | digest::kCollectComments});
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.digest.data()), r.digest.size()), row.digest);
    EXPECT_EQ(Tags(r), row.tags);
    EXPECT_EQ(r.comments, row.comments);
    const std::string masked = *row.masked ? row.masked : row.text;
    EXPECT_EQ(RedactPasswords(row.text), masked);
  }
}

TEST(OneReading, StartupOptionsMaskCredentialNames) {
  const std::map<std::string, std::string> options = {
      {"CQL_VERSION", "3.0.0"}, {"DRIVER_NAME", "x"}, {"db_pwd", "v1"}, {"Client_Secret", "v2"},
      {"session_token", "v3"}, {"CREDENTIALS", "v4"}, {"API_KEY", "v5"}, {"passwd", "v6"}};
  EXPECT_EQ(StartupOptionsText(options),
            "map[API_KEY:******* CQL_VERSION:3.0.0 CREDENTIALS:******* Client_Secret:******* DRIVER_NAME:x "
            "db_pwd:******* passwd:******* session_token:*******]");
}

}  // namespace
}  // namespace qz::cstar
