// Passwords through every output that carries a query text, a digest or a tag (see
// outputs_kit.h), debug lines included: no byte sequence of a password's marker may come out
// anywhere.
#include "outputs_kit.h"

namespace qz::queryagent {
namespace {

using namespace outputstest;
using samplingtest::Hex;

struct Case {
  Case(std::string n, std::string s, Steps st, std::string pattern = "")
      : name(std::move(n)), secret(std::move(s)), steps(std::move(st)), commentPattern(std::move(pattern)) {}
  std::string name;
  std::string secret;  // part of every password of the case
  Steps steps;
  std::string commentPattern;  // the comment restriction while the case runs
};

std::vector<Case> Cases() {
  const std::string bom = "\xEF\xBB\xBF", nbsp = "\xC2\xA0";
  return {
      {"plain", "hunter11", Query("CREATE ROLE r1 WITH PASSWORD = 'hunter11' AND LOGIN = true")},
      {"after a statement", "hunter38", Query("GRANT r TO s; ALTER ROLE r WITH PASSWORD 'hunter38'")},
      {"byte-order mark", "hunter12", Query(bom + "ALTER USER u WITH PASSWORD 'hunter12'")},
      {"no-break space, lower case", "hunter13", Query(nbsp + "alter role r with password 'hunter13'")},
      {"comment and bracket", "hunter14", Query("/* app=web */ (ALTER ROLE r WITH PASSWORD = 'hunter14')")},
      {"Unicode blanks", "hunter15",
       Query("-- note\n; ALTER ROLE r WITH\xE3\x80\x80PASSWORD\xE2\x80\x80=" + nbsp + "'hunter15'")},
      {"hashed", "hunter16",
       Query("CREATE ROLE r WITH HASHED PASSWORD = '$2a$10$hunter16' AND LOGIN = true")},
      {"dollar quotes", "hunter17",
       Query("ALTER ROLE r WITH PASSWORD = $$hunter17'x$$ AND SUPERUSER = false")},
      {"unterminated", "hunter18", Query("ALTER ROLE r WITH PASSWORD 'unterminated hunter18")},
      {"in a WHERE clause", "hunter19", Query("SELECT * FROM creds WHERE password = 'hunter19'")},
      {"doubled quotes, mixed case", "hunter20", Query("ALTER ROLE r WITH PaSsWoRd = 'it''s-hunter20'")},
      {"comment before the value", "hunter21", Query("ALTER ROLE r WITH PASSWORD /* c */ = 'hunter21'")},
      {"inside a comment", "hunter22", Query("SELECT k FROM t WHERE k = 1 /* PASSWORD 'hunter22' */")},
      {"double quotes", "hunter32", Query("ALTER ROLE r WITH PASSWORD \"hunter32\"")},
      {"backslash and doubled quote", "hunter30", Query("ALTER ROLE r WITH PASSWORD 'a\\''hunter30'")},
      {"bound, quote", "hunter23",
       PrepareExecute("ALTER ROLE rz WITH PASSWORD = ?", "p23", {kVarchar}, {"ab'hunter23"})},
      {"bound, backslash and quote", "hunter24",
       PrepareExecute("ALTER ROLE rz WITH PASSWORD = ?", "p24", {kVarchar}, {"x\\'hunter24"})},
      {"bound, doubled quotes", "hunter25",
       PrepareExecute("ALTER ROLE rz WITH PASSWORD = ?", "p25", {kVarchar}, {"pw'with''quotes-hunter25"})},
      {"bound to a named marker", "hunter26",
       PrepareExecute("ALTER ROLE rz WITH PASSWORD = :pw", "p26", {kVarchar}, {"hunter26"})},
      {"prepared with a literal", "hunter27",
       PrepareExecute("ALTER ROLE rz WITH PASSWORD 'hunter27' AND LOGIN = ?", "p27", {kBoolean}, {"\x01"})},
      {"bound in an UPDATE, and as a blob", "hunter28",
       Then(PrepareExecute("UPDATE creds SET password = ? WHERE k = ?", "p28", {kVarchar, kInt},
                           {"hunter28", Int(7)}),
            PrepareExecute("UPDATE creds SET password = ? WHERE k = 8", "p28b", {kBlob}, {"hunter28"}))},
      {"batch members", "hunter29",
       Then(Prepare("ALTER ROLE rb WITH PASSWORD = ?", "p29", {kVarchar}),
            Batch({"INSERT INTO t (k) VALUES (1)", "ALTER ROLE r WITH PASSWORD 'hunter29'",
                   "ALTER ROLE q WITH PASSWORD = $$hunter29$$"},
                  {{"p29", "hunter29"}}))},
      {"batch member, double quotes", "hunter33", Batch({"ALTER ROLE q WITH PASSWORD = \"hunter33\""}, {})},
      {"comments kept as the text", "hunter40", Query("SELECT k FROM t /* PASSWORD 'hunter40' */"), "*"},
      {"comments kept as a prepared text", "hunter41",
       PrepareExecute("SELECT k FROM t WHERE k = ? /* PASSWORD 'hunter41' */", "p41", {kInt}, {Int(1)}), "*"},
  };
}

class PasswordsTest : public OutputsTest {
 protected:
  // Runs every case through every output; returns "case: output" for each output that held
  // a trace of the case's password.
  std::vector<std::string> Leaks(const std::vector<Case>& cases);
};

// Whether bytes hold any trace of a password: the stem every password of the cases has (its
// digits may come out as "?" where a digest takes them for a number), as bytes or as a blob's
// hexadecimal digits.
constexpr std::string_view kStem = "hunter";
bool Holds(std::string_view bytes) {
  return bytes.find(kStem) != std::string_view::npos || bytes.find(Hex(kStem)) != std::string_view::npos;
}

std::vector<std::string> PasswordsTest::Leaks(const std::vector<Case>& cases) {
  std::vector<std::string> leaks;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string sent;
    for (const Step& st : c.steps) sent.append(st.req.begin(), st.req.end());
    EXPECT_NE(sent.find(c.secret), std::string::npos) << "the case sends its password";
    const Outputs o = Run(c.steps, c.commentPattern.empty() ? 0 : digest::kCollectComments, c.commentPattern);
    EXPECT_FALSE(o.events.empty());
    EXPECT_TRUE(o.masked) << "the case's text was masked somewhere";
    std::set<std::string> where;
    for (const Output& out : o.all) {
      if (Holds(out.bytes) && where.insert(out.where).second) leaks.push_back(c.name + ": " + out.where);
    }
  }
  return leaks;
}

TEST_F(PasswordsTest, NoOutputHoldsAPassword) {
  const auto cases = Cases();
  EXPECT_EQ(Leaks(cases), std::vector<std::string>{});
}

// The same with debug lines on (the decoder then finishes every event itself): none holds a
// password either.
TEST_F(PasswordsTest, NoDebugLineHoldsAPassword) {
  log::SetLevel(log::DEBUG);
  const auto cases = Cases();
  EXPECT_EQ(Leaks(cases), std::vector<std::string>{});
  log::SetLevel(log::INFO);
  const std::string logged = sink_->Joined();
  EXPECT_NE(logged.find("capturing sample for"), std::string::npos) << "debug lines were written";
  EXPECT_NE(logged.find("-> QueryAPI:"), std::string::npos);
  EXPECT_FALSE(Holds(logged)) << logged;
}

}  // namespace
}  // namespace qz::queryagent
