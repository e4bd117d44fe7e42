// The digester's documented behaviour as one table: input, flags and settings -> digest, verb,
// tags, collected comments and the truncation mark.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/util/ident.h"
#include "digest/digest.h"
#include "digest/scan.h"
#include "digest_fixture.h"

namespace qz::digest {
namespace {

using testing::DigestCopy;
using testing::Settings;
using testing::TagsText;

// Short names keep the table rows readable. Rows combine them with other flags by |, and a row
// with flags 0 runs with no dialect set.
constexpr uint32_t C = kCstar;
constexpr uint32_t M = kMysql;
constexpr uint32_t P = kPgsql;

// Rows fill this by position, so the order of the fields is fixed by the table. A new field
// belongs at the end with a default, or the existing rows would shift or stop compiling.
struct ExampleCase {
  // Becomes the test's name suffix, so it must be unique in the table and hold just letters,
  // digits and underscores, as GoogleTest demands of parameter names.
  const char* id;
  // A std::string, not a C string, because one row holds a NUL: its explicit length of 9 counts
  // select, the NUL, the 0xA0 byte and the 1.
  std::string input;
  uint32_t flags;
  std::string digest;
  // The leading word of the digest, not of the input: ORDERS_2023 gives the digest orders_? and
  // the verb orders_. An opening parenthesis before it is passed over, and a digest that starts
  // with a placeholder has no verb.
  std::string verb;
  std::string tags = "";      // "name=value name=value"
  std::string comments = "";
  // Expected true when kTruncateMultiStmt drops a further statement: "select 1; select 2" becomes
  // "select ?;...". A trailing semicolon, or a rest that holds nothing but a comment, does not
  // count as one.
  bool truncated = false;
  // The default member values of Settings are the ones TearDown puts back, so a row without this
  // field runs under the same settings as a fresh process-wide reset.
  Settings settings = {};
};

// This and the four helpers after it each change one setting and leave the others at their
// defaults, so a row shows the effect of that setting alone. A configured prefix replaces the
// matching start of a word as it was configured, whatever the case in the text: with Temp_, the
// word TEMP_a becomes Temp_?.
Settings Prefixes(std::vector<std::string> p) {
  Settings s;
  s.prefixes = std::move(p);
  return s;
}
// The digest ends right after the earliest match, whatever the order of the list: with where and
// from configured, "select a from t where b=1" stops at "select a from". Matches inside a word
// count too, so afromb is cut to afrom. An empty stopword matches at the very start and leaves an
// empty digest, though the verb is still reported.
Settings Stopwords(std::vector<std::string> w) {
  Settings s;
  s.stopwords = std::move(w);
  return s;
}
// Names are compared after lowering, so the configured name user also drops a tag written as
// User=bob.
Settings Ignored(std::vector<std::string> n) {
  Settings s;
  s.ignored = std::move(n);
  return s;
}
// The first byte parts a name from its value and the second parts the pairs. With "=," the comment
// x=1,y=2 gives two tags; with the default "= " the comma belongs to the value, and the result is
// the single tag x=1_y_2. Install asserts that the setter accepts the string.
Settings Delimiters(std::string d) {
  Settings s;
  s.delimiters = std::move(d);
  return s;
}
// The limit applies to the input text before it is digested, so a limit of 0 leaves nothing to
// read and both digest and verb come out empty.
Settings MaxLength(int64_t m) {
  Settings s;
  s.max_length = m;
  return s;
}

// The static vector is built on the first call and shared by later ones. Building it inside a
// function avoids depending on the order in which globals of different source files are
// initialised.
const std::vector<ExampleCase>& Cases() {
  // Many rows come in pairs that differ in the flags alone and so pin a rule to its dialect. "x =
  // 1h30m" is one duration in CQL and gives x=?, but under kMysql the digit runs are replaced one
  // by one and give x=?h?m. When a rule changes, look at both rows of such a pair: the second one
  // shows that the other dialects kept their digests.
  static const std::vector<ExampleCase> cases = {
      // Entry point, whitespace, trimming, verb.
      {"Empty", "", C, "", ""},
      {"OnlyBlanksAndComments", " \t\n /* a */ -- x\n // y\n", C, "", ""},
      {"TrailingBlankAndSemicolon", "SELECT  1 ;", C, "select ?", "select"},
      {"VerbAfterParen", "(select 1)", C, "(select ?)", "select"},
      {"VerbOfPlaceholder", "?", C, "?", ""},
      {"NulAndNbspAreWhitespace", std::string("select\0\xA0" "1", 9), C, "select ?", "select"},
      {"HighBytesAreOrdinary", "select \xC3\xA9t\xC3\xA9", C, "select \xC3\xA9t\xC3\xA9", "select"},
      {"VerbEmptyBeforeHighByte", "select\xC3\xA9 1", C, "select\xC3\xA9 ?", ""},
      {"WorkedExample",
       "SELECT * FROM ks.users WHERE id = 5f1c2b3a-0000-4000-8000-000000000001 AND name='Bob' "
       "/* app=checkout user=42 */",
       C | kDigestTagNames | kCollectComments, "select * from ks.users where id=? and name=?",
       "select", "app=checkout user=42", "/*  app=checkout user=42 */"},
      {"ZeroLimit", "select 1", C, "", "", "", "", false, MaxLength(0)},
      {"StopwordInsideDigest", "select a from t", C, "select a from", "select", "", "", false,
       Stopwords({"from"})},
      {"StopwordEarliestWins", "select a from t where b=1", C, "select a from", "select", "", "",
       false, Stopwords({"where", "from"})},
      {"StopwordInsideWord", "select afromb", C, "select afrom", "select", "", "", false,
       Stopwords({"from"})},
      {"EmptyStopwordCutsAll", "select 1", C, "", "select", "", "", false, Stopwords({""})},

      // Quoted literals.
      {"DoubledQuoteMergesInCql", "'it''s'", C, "?", ""},
      {"AdjacentLiteralsMerge", "'a' 'b'", C, "?", ""},
      {"MysqlAlternatingQuotes", "'a' \"b\" 'c'", M, "?", ""},
      {"PgsqlDoubledQuote", "select 'a''b' x", P, "select ? x", "select"},
      {"Unterminated", "select 'abc", C, "select ?", "select"},
      {"OddBackslashesEscape", "select 'a\\'b' x", 0, "select ? x", "select"},
      {"OddBackslashesEscapeMysql", "select 'a\\'b' x", M, "select ? x", "select"},
      {"BackslashIsOrdinaryInCql", "select 'a\\'c' x", C, "select ?c?", "select"},
      {"EvenBackslashesClose", "select 'a\\\\' , 'b'", C, "select ? , ?", "select"},
      {"HexLiteralCql", "x'0F'", C, "?", ""},
      {"BitLiteralCql", "B'101'", C, "?", ""},
      {"HexLiteralMysql", "X'0F'", M, "?", ""},
      {"BitLiteralPgsql", "b'101'", P, "?", ""},
      {"BitLiteralNoDialect", "B'101'", 0, "?", ""},
      {"NationalMysql", "N'x'", M, "?", ""},
      {"NationalElsewhere", "N'x'", C, "n?", "n"},
      {"EscapePgsql", "select E'a\\'b'", P, "select ?", "select"},
      {"EscapeNotPgsql", "select E'a'", C, "select e?", "select"},
      {"CharsetIntroducerMysql", "select _utf8'abc', _latin1 \"x\"", M, "select ?, ?", "select"},
      {"DoubleQuotedIsIdentifierInCql", "select \"Name1\" from t", C, "select \"name?\" from t",
       "select"},
      {"DoubleQuotedIsLiteralInMysql", "select \"Name1\" from t", M, "select ? from t", "select"},
      {"AnsiQuotedIdentifier", "select \"Col1\".\"Tab\" from t", C | kAnsiQuotes,
       "select \"col?\".\"tab\" from t", "select"},
      {"BackquotedIdentifierMysql", "select `Orders_2023` from t", M,
       "select `orders_?` from t", "select"},
      {"DollarQuotedPgsql", "$$a b$$", P, "?", ""},
      {"TaggedDollarQuotedPgsql", "select $x$ a $$ b $x$ + 1", P, "select ? + ?", "select"},
      {"DollarNumberCql", "$1", C, "$?", ""},
      {"DollarNumberPgsql", "$1", P, "$?", ""},
      {"DollarNumberMysql", "$1", M, "$?", ""},
      {"DollarQuotedCql", "ALTER ROLE r WITH PASSWORD = $$s3cret pw$$", C,
       "alter role r with password=?", "alter"},
      {"DollarQuotedCqlUnterminated", "select $$abc def", C, "select ?", "select"},
      {"DollarQuotedCqlInValues", "insert into t (a, b) values ($$p)w, 'd$$, 1) if not exists", C,
       "insert into t (a, b) values (?) if not exists", "insert"},
      {"DollarQuotedCqlInInList", "select * from t where k in ($$a)b$$, $$c$$)", C,
       "select * from t where k in (?)", "select"},

      // Numbers, signs, UUIDs.
      {"UuidStartingWithDigits", "12345678-1234-1234-1234-123456789012", C, "?", ""},
      {"UuidReadingAsExponent", "where id = 44945e09-1234-4234-8234-123456789012", C,
       "where id=?", "where"},
      {"UuidReadingAsBinary", "where id=0b12cdef-9c0b-4ef8-bb6d-6bb9bd380a11", C, "where id=?",
       "where"},
      {"UuidStartingWithDigitsNotCql", "12345678-1234-1234-1234-123456789012", M, "?-?-?-?-?",
       ""},
      {"UuidCql", "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11", C, "?", ""},
      {"UuidNotCql", "select a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11", M, "select ?-?-?-?-?",
       "select"},
      {"UuidThenWordBytes", "where id=a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11x", C, "where id=?x",
       "where"},
      {"HexNumber", "0x1F", C, "?", ""},
      {"HexNumberUpperCql", "x = 0Xcafe", C, "x=?", "x"},
      {"HexNumberUpperNotCql", "x = 0Xcafe", M, "x=?xcafe", "x"},
      {"HexNumberFollowedByWordByte", "0x1G", C, "?x?g", ""},
      {"Exponent", "1e5", C, "?", ""},
      {"FractionExponent", "1.5e-3", C, "?", ""},
      {"ExponentWithoutDigitsIsWord", "1ex", C, "?x", ""},
      {"QualifyingDot", "t.5", C, "t.?", "t"},
      {"LeadingDotNumber", "x = .5", C, "x=?", "x"},
      {"SignAfterWord", "a-1", C, "a-?", "a"},
      {"SignAfterPlaceholderAndBlank", "5 -3", C, "? -?", ""},
      {"SignAfterOperatorDropped", "x = -1", C, "x=?", "x"},
      {"SignFollowedByBlank", "a - 1", C, "a - ?", "a"},

      // CQL durations, NaN and Infinity.
      {"DurationUnits", "x = 1h30m", C, "x=?", "x"},
      {"DurationAllUnits", "x = 1y2mo3w4d5h6m7s8ms9us10ns", C, "x=?", "x"},
      {"DurationMicroSign", "x = 3\xC2\xB5s", C, "x=?", "x"},
      {"DurationUpperCase", "x = 2H", C, "x=?", "x"},
      {"DurationNegative", "x = -1d", C, "x=?", "x"},
      {"DurationIso", "x = P1DT2H", C, "x=?", "x"},
      {"DurationIsoTimeOnly", "x = pt30m", C, "x=?", "x"},
      {"DurationIsoWeeks", "x = P3W", C, "x=?", "x"},
      {"DurationIsoAlternative", "x = P0001-02-03T04:05:06", C, "x=?", "x"},
      {"DurationNotCql", "x = 1h30m", M, "x=?h?m", "x"},
      {"DurationWithoutFinalUnitIsWord", "x = 1h30", C, "x=?h?", "x"},
      {"DurationFollowedByWordByte", "x = 2hx", C, "x=?hx", "x"},
      {"IsoWithoutGroupsIsWord", "select p, pt from t", C, "select p, pt from t", "select"},
      {"IsoOutOfOrderIsWord", "x = P1D2Y", C, "x=p?y", "x"},
      {"NaNAndInfinity", "x = NaN and y = -Infinity and z = infinity", C,
       "x=? and y=? and z=?", "x"},
      {"NaNNotCql", "x = NaN", M, "x=nan", "x"},
      {"QuotedNamesKeepTheirText", "select \"NaN\", \"1h\" from t", C,
       "select \"nan\", \"?h\" from t", "select"},

      // Words.
      {"DigitRunInIdentifier", "ORDERS_2023", C, "orders_?", "orders_"},
      {"FoldT1", "t1", C, "t?", "t"},
      {"FoldTable1", "table1", C, "table?", "table"},
      {"FoldTab1", "tab1", C, "t?", "t"},
      {"FoldAbc12", "abc12", C, "?", ""},
      {"FoldUserHex", "user_1a2b", C, "user_?", "user_"},
      {"FoldUserHexLetters", "user_ab12", C, "user_?", "user_"},
      {"NoFoldWithoutDigit", "user_abcx", C, "user_abcx", "user_abcx"},
      {"PrefixCollapses", "select tmp_abc123 from TMP_xyz", C, "select tmp_? from tmp_?", "select",
       "", "", false, Prefixes({"tmp_"})},
      {"PrefixAlone", "tmp_", C, "tmp_", "tmp_", "", "", false, Prefixes({"tmp_"})},
      {"PrefixWrittenAsConfigured", "select TEMP_a", C, "select Temp_?", "select", "", "", false,
       Prefixes({"Temp_"})},
      {"EmptyPrefixMatchesEveryWord", "select a from t", C, "? ? ? ?", "", "", "", false,
       Prefixes({""})},
      {"EqualsNull", "where a=null", C, "where a=?", "where"},
      {"EqualsBlankNull", "where a = null", M, "where a=?", "where"},
      {"NullEndingCql", "isnull", C, "is?", "is"},
      {"NullEndingMysqlKept", "isnull", M, "isnull", "isnull"},
      {"TrueEnding", "untrue", C, "un?", "un"},
      {"ShortTrueKept", "true", C, "true", "true"},
      {"SelectTrue", "select true, false", C, "select ?, ?", "select"},
      {"StartReplication", "START_REPLICATION 0/16B3748", P, "start_replication ?",
       "start_replication"},
      {"StartReplicationSlot", "START_REPLICATION SLOT s1", P, "start_replication slot s?",
       "start_replication"},
      {"StartReplicationNoRoom", "start_replication;", P, "start_replication",
       "start_replication"},

      // Operators, dots, subscripts.
      {"EqualsBlanks", "a = 1", C, "a=?", "a"},
      {"NotEquals", "a != 1", C, "a!=?", "a"},
      {"Assign", "x := 1", C, "x:=?", "x"},
      {"GreaterEquals", "a >= b", C, "a>=b", "a"},
      {"DotJoins", "ks . users", C, "ks.users", "ks"},
      {"ArraySubscriptPgsql", "select array[1,2]", P, "select array[?]", "select"},
      {"ArrayOfStringsPgsql", "select array['a','b']", P, "select array[]", "select"},
      {"ArrayNotPgsql", "select array[1,2]", C, "select array[?,?]", "select"},

      // Comments.
      {"CommentBetweenTokens", "select/* x */1", C, "select?", "select"},
      {"DashCommentNoBlank", "select 1-- c\nfrom t", C, "select ?from t", "select"},
      {"DashAnyFollowerCql", "select 1 --x", C, "select ?", "select"},
      {"DashNeedsWhitespacePgsql", "select 1 --x", P, "select ? --x", "select"},
      {"DashCommentEndsAtCrCql", "select 1 --x\rfrom t", C, "select ? from t", "select"},
      {"SlashCommentCql", "select 1 // c\nfrom t", C, "select ? from t", "select"},
      {"SlashNotCommentMysql", "select 1 // 2", M, "select ? // ?", "select"},
      {"HashCommentMysql", "select 1 # c\n, 2", M, "select ? , ?", "select"},
      {"VersionCommentMysql", "/*!40101 SET x=1 */", M, "/*!? set x=? */", ""},
      {"VersionCommentOutOfRange", "/*!90101 SET x=1 */ select 1", M, "select ?", "select", "x=1"},
      {"TagsInOrder", "/* app=web user=bob */", C, "", "", "app=web user=bob"},
      {"TagEmptyValue", "/* key= value */", C, "", ""},
      {"TagEmptyName", "/* =x a=b */", C, "", "", "a=b"},
      {"TagDoubledDelimiter", "/* a==b c=d */", C, "", "", "c=d"},
      {"TagDefaultPairDelimiter", "/* x=1,y=2 */", C, "", "", "x=1_y_2"},
      {"TagCommaPairDelimiter", "/* x=1,y=2 */", C, "", "", "x=1 y=2", "", false,
       Delimiters("=,")},
      {"TagIgnored", "/* user=bob app=web */", C, "", "", "app=web", "", false,
       Ignored({"user"})},
      {"TagIgnoredAfterLowering", "/* User=bob */", C, "", "", "", "", false, Ignored({"user"})},
      {"TagAggressiveValueDigit", "/* user=42 */", C | kDigestTagValues, "", ""},
      {"TagAggressiveBoth", "/* Web01=App:X2 */", C | kDigestTagNames | kDigestTagValues, "", "",
       "w_=app_x_"},
      {"TagPlainValue", "/* page=Checkout Page! */", C, "", "", "page=checkout"},
      {"TagShortBody", "/*a=1*/", C, "", "", "a=1"},
      {"TagNoName", "/*=1*/", C, "", ""},
      {"TagUnterminated", "/* a=b", C | kCollectComments, "", "", "", "/* ******* */"},
      {"CollectTwoBodies", "select 1 /*a*/ /* b */", C | kCollectComments, "select ?", "select",
       "", "/* a  b */"},
      {"TagInSubquery", "select * from t where id in (select id from u /* a=b */)", C,
       "select * from t where id in (select id from u)", "select", "a=b"},
      {"TagInInList", "select * from t where k in (1, /* c=d */ 2)", C,
       "select * from t where k in (?)", "select", "c=d"},
      {"TagInValues", "insert into t (a) values (1 /* e=f */)", C,
       "insert into t (a) values (?)", "insert", "e=f"},
      {"NoTagInsideLiteral", "select '/* a=b */'", C, "select ?", "select"},

      // Groups and subqueries.
      {"InList", "select * from t where k in (?, ?, ?)", C, "select * from t where k in (?)",
       "select"},
      {"InListUpper", "select * from t where k IN(1)", C, "select * from t where k in(?)",
       "select"},
      {"WithinIsOrdinaryGroup", "select within (1)", C, "select within (?)", "select"},
      {"InListWordsCopied", "x in (a, b)", C, "x in (ab?)", "x"},
      {"InListEmpty", "x in ()", C, "x in ()", "x"},
      {"InListColonLeftToRules", "x in (:x)", C, "x in (:x)", "x"},
      {"InListNullAndStrings", "x in (null, 'a', \"b\")", C, "x in (?)", "x"},
      {"InListBare", "IN (1, 2, 3)", C, "in (?)", "in"},
      {"InListBareNoBlank", "in(1,2)", C, "in(?)", "in"},
      {"InListTrueFalse", "x in (true, false, TRUE, null)", C, "x in (?)", "x"},
      {"InListTrueAlone", "x in (true)", M, "x in (?)", "x"},
      {"InListUuids",
       "x in (ac2b0cfc-9c0b-4ef8-bb6d-6bb9bd380a11, 12345678-1234-1234-1234-123456789012)", C,
       "x in (?)", "x"},
      {"InListDurationsNaNHex", "x in (1h, P2W, -NaN, Infinity, 0XAB)", C, "x in (?)", "x"},
      {"InListOneTuple", "where (a, b) in ((1, 2))", C, "where (a, b) in ((?, ?))", "where"},
      {"InListTuplesCollapse", "where (a, b) in ((1, 'x'), (3, 'y'), (5,6)) and c = 1", C,
       "where (a, b) in ((?, ?)) and c=?", "where"},
      {"InListTuplesKeepTags", "x in ((1, /* a=b */ 2), ('),(', /* c=d */ 4))", C,
       "x in ((?, ?))", "x", "a=b c=d"},
      {"InListTupleThenOperator", "x in ((1, 2) + 3)", C, "x in ((?, ?) + ?)", "x"},
      {"InsertValues", "insert into ks.t (a, b) values (?, ?)", C,
       "insert into ks.t (a, b) values (?)", "insert"},
      {"ValuesRowsCollapse", "insert into t values (1,'a'),(2,'b')", C,
       "insert into t values (?)", "insert"},
      {"ValuesEmpty", "insert into t values ()", C, "insert into t values ()", "insert"},
      {"ValuesThenWords", "insert into t values (1),(2) on duplicate", C,
       "insert into t values (?) on duplicate", "insert"},
      {"SubqueryInList", "select * from t where id in (select id from u where x = 1)", C,
       "select * from t where id in (select id from u where x=?)", "select"},
      {"SubqueryInFrom", "select * from (select a from t) x", C,
       "select * from (select a from t) x", "select"},
      {"FieldGroup", "myfield(1, 2)", C, "myfield(?)", "myfield"},
      {"RepeatedGroupsFold", "select f(1),(2),(3),(4)", C, "select f(?),(?)", "select"},
      {"StrayCloseParen", "select a) from t", C, "select a) from t", "select"},
      {"MultiStatementCut", "select 1; select 2", C | kTruncateMultiStmt, "select ?;...",
       "select", "", "", true},
      {"MultiStatementTrailingSemicolon", "select 1;", C | kTruncateMultiStmt, "select ?",
       "select"},
      {"MultiStatementRestOnlyTags", "select 1; /* a=b */", C | kTruncateMultiStmt, "select ?",
       "select", "a=b"},
      {"MultiStatementTagsInOrder", "select 1 /* a=b */; select 2 /* c=d */; /* e=f */",
       C | kTruncateMultiStmt, "select ?;...", "select", "a=b c=d e=f", "", true},
      {"MultiStatementRestCutByStopword", "select 1; select 2", C | kTruncateMultiStmt,
       "select", "select", "", "", true, Stopwords({"select"})},
      {"SemicolonKeptWithoutFlag", "select 1; select 2", C, "select ?; select ?", "select"},

      // Stripping.
      {"StripSelectColumns", "select alpha, beta, gamma from t", C | kStripSelectColumns,
       "select <columns> from t", "select"},
      {"StripSelectColumnsShortSpan", "select a, b from t", C | kStripSelectColumns,
       "select a, b from t", "select"},
      {"StripSelectColumnsNoFrom", "select alpha, beta, gamma", C | kStripSelectColumns,
       "select <columns>", "select"},
      {"StripUpdateColumns", "update t set alpha = 1, beta = 2 where id = 3",
       C | kStripUpdateColumns, "update t set <columns> where id=?", "update"},
      {"StripWhereConditions", "select a from t where x = 1 and y = 2 and zz = 3 order by z",
       C | kStripWhereConditionsAlways, "select a from t where <conditions> order by z",
       "select"},
      {"StripWhereConditionsNoEnd", "select a from t where x = 1 and y = 2",
       C | kStripWhereConditionsAlways, "select a from t where <conditions>", "select"},
      {"StripInsertSet", "insert into t set a=1, b=2, c=3", C | kStripInsertColumns,
       "insert into t set <columns>", "insert"},
      {"StripInsertColumns", "insert into t (a,b) values (1,2)", C | kStripInsertColumns,
       "insert into t (...)", "insert"},
      {"StripTablesNoEnd", "select a from (select b from c) x", C | kStripSelectTablesAlways,
       "select a from <tables: ...>", "select"},
      {"StripTablesWithEnd",
       "select a from zeta_table join alpha_table on x = y where b = 1",
       C | kStripSelectTablesAlways, "select a from <tables: alpha_table, zeta_table> where b=?",
       "select"},
      {"StripOnTruncateNeedsCut", "select alpha, beta, gamma from t",
       C | kStripSelectColumnsOnTruncate, "select alpha, beta, gamma from t", "select"},
  };
  // The digest is written over the input, and DigestCopy checks that it starts at the same address
  // and is no longer than the text was. A new row therefore cannot expect a digest longer than its
  // input. The strip rows fit this: "alpha, beta, gamma" has 18 bytes and gives way to the 9 of
  // <columns>, while the short list "a, b" is kept.
  return cases;
}

// The first base brings the TearDown that resets the process-wide settings after each row; without
// it a stopword from one row would cut the digests of later ones. Inside qz::digest the plain name
// testing means the helpers' namespace, so GoogleTest's own needs the leading colons.
class DigestExamples : public testing::DigestSettingsTest,
                       public ::testing::WithParamInterface<ExampleCase> {};

TEST_P(DigestExamples, Digest) {
  const ExampleCase& c = GetParam();
  // Sets every setting, not just the one the row changes, so the outcome does not depend on which
  // tests ran before.
  testing::Install(c.settings);
  // DigestCopy takes the text by value, so digesting in place changes its copy and the shared row
  // stays intact for the failure message and for repeated runs.
  testing::Owned r = DigestCopy(c.input, c.flags);
  EXPECT_EQ(r.digest, c.digest);
  EXPECT_EQ(r.verb, c.verb);
  // Compared as one joined string, so the order of the tags and repeated names matter as well as
  // their values.
  EXPECT_EQ(TagsText(r.tags), c.tags);
  EXPECT_EQ(r.comments, c.comments);
  EXPECT_EQ(r.truncated, c.truncated);
}

// Makes one test per row, named like Table/DigestExamples.Digest/InListTuplesCollapse, so a filter
// can run a single row.
INSTANTIATE_TEST_SUITE_P(Table, DigestExamples, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<ExampleCase>& info) {
                           return std::string(info.param.id);
                         });

// Query ids of digests as the backend knows them (first 8 MD5 bytes, big-endian).
TEST(DigestQueryIds, KnownDigests) {
  // The id is taken over the digest's bytes, so a change of a single blank in the digest gives
  // another id. These constants therefore catch a change of form even when the expected text in
  // the table was edited along with it.
  struct IdCase {
    std::string input;
    uint32_t flags;
    uint64_t id;
  } cases[] = {
      {"SELECT 1", C, 0x1fe1379fe2a31b8dULL},
      {"SELECT * FROM ks.users WHERE id = 5f1c2b3a-0000-4000-8000-000000000001 AND name='Bob' "
       "/* app=checkout user=42 */",
       C, 0x80342f8672e10aedULL},
      {"INSERT INTO ks.t (a, b) VALUES (1, 'x')", C, 0x683edde655c3363fULL},
      {"select 1; select 2", C | kTruncateMultiStmt, 0x93b33a0413e108e3ULL},
  };
  for (auto& c : cases) {
    // Digest works inside the string it is given and its result points into it, so the text must
    // be a variable that lives until the id has been computed.
    std::string text = c.input;
    DigestResult r = Digest(text, c.flags);
    EXPECT_EQ(ident::IDFromBytes(r.digest), c.id) << c.input;
  }
}

// The same statement with other values keeps its digest and query id.
TEST(DigestQueryIds, OtherValuesKeepTheId) {
  // Each group holds three spellings that must meet in one digest. For instance 1h30m, P1DT2H and
  // -2d all give "update t set d=? where k=?", the last because a sign after an operator is
  // dropped. Lists of one, two or three tuples likewise all become ((?, ?)).
  const char* groups[][3] = {
      {"select * from t where id = a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11",
       "select * from t where id = 12345678-1234-1234-1234-123456789012",
       "select * from t where id = 44945e09-1234-4234-8234-123456789012"},
      {"select * from t where k in (a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11)",
       "select * from t where k in (12345678-1234-1234-1234-123456789012, "
       "0b12cdef-9c0b-4ef8-bb6d-6bb9bd380a11)",
       "select * from t where k in (1, 2, 3)"},
      {"update t set b = 0xcafe where k = 1", "update t set b = 0XCAFE where k = 2",
       "update t set b = 0x0 where k = 3"},
      {"update t set d = 1h30m where k = 1", "update t set d = P1DT2H where k = 1",
       "update t set d = -2d where k = 1"},
      {"update t set f = NaN where k = 1", "update t set f = -Infinity where k = 1",
       "update t set f = 1.5 where k = 1"},
      {"select * from t where b in (true)", "select * from t where b in (false, true)",
       "select * from t where b in (null)"},
      {"select * from t where (a, b) in ((1, 2))",
       "select * from t where (a, b) in ((1, 2), (3, 4))",
       "select * from t where (a, b) in ((5, 6), (7, 8), (9, 0))"},
  };
  for (const auto& g : groups) {
    std::string first = g[0];
    // The digest points into first, not into the temporary result, so it is still valid while the
    // id is computed.
    const uint64_t id = ident::IDFromBytes(Digest(first, C).digest);
    // The first text sets the id and the other two are compared with it, so no id has to be
    // written down here and a change of digest form alone does not break this test.
    for (const char* other : {g[1], g[2]}) {
      std::string text = other;
      EXPECT_EQ(ident::IDFromBytes(Digest(text, C).digest), id) << other << " vs " << g[0];
    }
  }
}

// Tags whose names hold a credential part are dropped, wherever the name lies in the text (its
// sixteen bytes read from the name on, or back from the text's end, or byte by byte), however
// long and in whatever case; names with the same letters but no part are kept.
TEST(DigestTags, CredentialNamesAreDropped) {
  // The expected tags list the survivors in text order. The credential part may sit anywhere in
  // the name, as in application_credential_id or my_token2. Near misses must stay: tok_en has the
  // letters of token but is split by an underscore, and cache_key_prefix holds key, which alone
  // does not get a tag dropped.
  struct TagCase {
    std::string text;
    uint32_t flags;
    std::string tags;
  } cases[] = {
      {"/* app=web pwd=x1 user=u */ SELECT a, b, c FROM ks.table_one WHERE k = 1", C,
       "app=web user=u"},
      {"SELECT a, b, c FROM ks.table_one /* clock=c1 Token=x2 */", C, "clock=c1"},
      {"SELECT a, b, c FROM ks.table_one /* work=w1 PassWD=x3 */", C, "work=w1"},
      {"SELECT 1 /*secret=x4*/", C, ""},
      {"SELECT 1 /*kind=k1*/", C, "kind=k1"},
      {"SELECT a FROM t /* application_credential_id=x5 cache_key_prefix=k2 */", C,
       "cache_key_prefix=k2"},
      {"SELECT a FROM t /* db_password=x6 wck=k3 */ WHERE k = 1", C | kDigestTagNames,
       "wck=k3"},
      {"SELECT a FROM t /* my_token2=x7 tok_en=k4 */ WHERE k = 1", C, "tok_en=k4"},
  };
  for (const auto& c : cases) {
    // No settings are installed here, so the test relies on the defaults that the fixtures of the
    // other tests restore.
    EXPECT_EQ(TagsText(DigestCopy(c.text, c.flags).tags), c.tags) << c.text;
  }
}

// Tag names and values as the byte-by-byte normalising gives them (word bytes lowered, runs of
// other bytes one '_', none first), for values of every length up to past sixteen bytes, at
// every distance from the text's end, with and without the flag that digests them.
TEST(DigestTags, ValuesNormaliseAsTheByteRuleDoes) {
  // The raw engine output is reduced with %, and the standard fixes that output for a given seed,
  // so every platform sees the same texts and a failing round can be repeated.
  std::mt19937 rng(45);
  // Leaves out the blank and = of the default delimiters, which would end the value early or split
  // it, and *, which could close the comment. The last two bytes form one UTF-8 character but are
  // drawn separately, so broken sequences occur too.
  const std::string alphabet = "aZ09_-./+:x\xc3\xa9";
  for (int round = 0; round < 4000; ++round) {
    std::string value;
    // Lengths 1 to 20 fall on both sides of the sixteen-byte reads.
    const size_t len = 1 + rng() % 20;
    while (value.size() < len) value += alphabet[rng() % alphabet.size()];
    // One round in five also replaces the digits in the value.
    const uint32_t flags = C | (round % 5 == 0 ? kDigestTagValues : 0);
    // With 0 to 23 filler bytes the value lies at varying distances from the end of the text. An
    // empty tail leaves out the WHERE part, so the comment itself ends the text.
    const std::string tail(rng() % 24, 'q');
    const std::string text = "SELECT a FROM t /* Name_" + std::to_string(round % 7) + "=" + value +
                             " */" + (tail.empty() ? "" : " WHERE " + tail + " = 1");
    std::string name, expected;
    // The name is digested with false in every round because kDigestTagNames is never set here:
    // Name_3 becomes name_3 and keeps its digit. The value's switch follows the round's flag.
    scan::DigestValueInto(name, "Name_" + std::to_string(round % 7), false);
    scan::DigestValueInto(expected, value, (flags & kDigestTagValues) != 0);
    const std::string tags = TagsText(DigestCopy(text, flags).tags);
    // A value of separators alone, such as "-./", normalises to nothing, and then the whole tag is
    // expected to be missing rather than present with an empty value.
    ASSERT_EQ(tags, expected.empty() ? "" : name + "=" + expected) << ::testing::PrintToString(text);
  }
}

// Delimiters passed to one call override the setting; other forms fall back to it.
using DigestDelimiters = testing::DigestSettingsTest;

TEST_F(DigestDelimiters, CallDelimitersOverrideSetting) {
  // Holds pairs in two notations, so the tags that come out tell which delimiters were in force.
  const std::string text = "/* x:1;y:2 z=3 */";
  // With : and ; the pairs are x:1 and y:2 z=3. The blank and the = are now plain separators
  // inside the second value, which becomes 2_z_3.
  EXPECT_EQ(TagsText(DigestCopy(text, C, {":;"}).tags), "x=1 y=2_z_3");
  // One byte is not accepted as a pair of delimiters for a call, so the default "= " applies. Then
  // x:1;y:2 has no = and gives no tag, and z=3 is left. Three bytes and an empty list end the same
  // way.
  EXPECT_EQ(TagsText(DigestCopy(text, C, {":"}).tags), "z=3");
  EXPECT_EQ(TagsText(DigestCopy(text, C, {":;x"}).tags), "z=3");
  EXPECT_EQ(TagsText(DigestCopy(text, C, {}).tags), "z=3");
  // The setter, unlike the call, accepts a single byte: it replaces the name delimiter and the
  // blank still parts the pairs. So x:1;y:2 is one tag with the value 1_y_2, and z=3 has no colon
  // and gives none. TearDown puts the default back.
  ASSERT_TRUE(SetTagDelimiters(":").ok());
  EXPECT_EQ(TagsText(DigestCopy(text, C).tags), "x=1_y_2");
}

}  // namespace
}  // namespace qz::digest
