// The driver's options and the entry point's own: registration order, defaults, hidden set,
// and what the usage output shows.
#include <gtest/gtest.h>

#include <set>

#include "agent/entry.h"
#include "agent/options.h"
#include "core/config/config.h"
#include "core/kit/fault.h"

namespace qz::snifferagent {
namespace {

// One expected row of the option table. The text is compared with the default string the registry
// keeps, so numbers, booleans and durations are spelled as text here, such as "1", "true" or "5s".
struct Default {
  const char* name;
  const char* text;
  bool hidden;
};

// Every option of the driver with the default text the registry keeps and whether plain usage
// leaves it out.
const Default kDefaults[] = {
    {"tag-with-conn-id-level", "0", true},
    {"robust-rate", "1", true},
    {"robust-timeout", "5s", true},
    {"aggr-uri", "/var/run/talmaris/qz-aggregator/ipc.uds,127.0.0.1:8034", false},
    {"proxy-uri", "", false},
    {"api-uri", "https://app.talmaris.com/api", false},
    {"override-os-certs", "false", true},
    {"skip-certs", "false", true},
    {"aggr-bin-proto", "true", false},
    {"sample-batch-size", "0", true},
    {"api-token", "", false},
    {"query-obfuscation", "0", false},
    {"dump-file", "", true},
    {"capture-device", "", false},
    {"capture-mode", "sync", true},
    {"capture-buflen", "8388608", false},
    {"capture-snaplen", "65552", false},
    {"capture-timeout", "0", false},
    {"support-ipv6", "auto", false},
    {"vlan-level", "0", false},
    {"vlan-id", "0", false},
    {"binding-add-interfaces", "", true},
    {"max-conn", "8000", false},
    {"binding", "", false},
    {"capture-subsampling", "0", true},
    {"subsample-scaling", "true", true},
    {"log-dir", "/var/log/talmaris/", false},
    {"log-type", "file", false},
    {"log-max-size", "50", false},
    {"log-max-backups", "5", false},
    {"profiling", "", true},
    {"fetch-config", "true", true},
    {"query-log-buffer-size", "4096", true},
    {"tag-delimiters", "= ", false},
    {"lock-dir", "/var/lock/talmaris", false},
    {"pid-dir", "/var/run", true},
    {"stream-length-limit", "400", false},
    {"disable-sampling", "false", false},
    {"dyn-sample-text", "false", false},
    {"query-comment-pattern", "", false},
    {"max-digest-length", "2048", false},
    {"mysql-metrics-uri", "", true},
    {"run-dir", "/var/run/talmaris", false},
    {"max-query-slots", "20000", false},
    {"digest-pfx-collapse", "temp_,tmp_", false},
    {"digest-stopwords", "", true},
    {"query-whitelist-pattern", "", false},
    {"query-blacklist-pattern", "", false},
    {"query-audit-pattern", "", true},
    {"tag-blacklist", "uuid", false},
    {"enable-audit-first-filter", "false", true},
    {"num-procs", "1", false},
    {"digest-queue-size", "500", false},
    {"block-fanout", "false", true},
    {"debug-queries", "", false},
    {"autolimit-digest-rate", "true", true},
};

// Checks the table against a freshly initialised registry. An option added to the driver needs a
// row in kDefaults, an entry in kRegistrationOrder and new totals here, because the counts are
// fixed as well as the contents.
TEST(DriverOptions, DefaultsAndHiddenSet) {
  config::Config cfg;
  cfg.Init();
  Options o;
  RegisterOptions(cfg, o);
  ASSERT_EQ(std::size(kDefaults), 56u);
  int hidden = 0;
  for (const auto& d : kDefaults) {
    SCOPED_TRACE(d.name);
    const auto* f = cfg.Options().Lookup(d.name);
    // A missing option ends the test here, before the pointer is read below.
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->def_value, d.text);
    EXPECT_EQ(cfg.IsHidden(d.name), d.hidden);
    // The bool adds one for each hidden row, which gives the 21 expected after the loop.
    hidden += d.hidden;
  }
  EXPECT_EQ(hidden, 21);
  // Larger than the 21 hidden rows: the list also serves options that are not in this table.
  EXPECT_EQ(kHiddenOptions.size(), 25u);
  EXPECT_TRUE(cfg.IsSensitive("api-token"));
  EXPECT_EQ(cfg.Options().Lookup("query-obfuscation")->usage, "Obfuscate SQL: 0=raw, 1=digest, 2=checksum");

  // Nothing else is registered beside the registry's own options.
  std::set<std::string> names;
  // The registry's own names are taken out of the set, so an option registered by the driver but
  // absent from kRegistrationOrder makes the comparison below fail.
  cfg.Options().VisitAll([&](const config::FlagSet::Flag& f) { names.insert(f.name); });
  for (const char* own : {"config-file", "parameter-store-prefix", "version", "help", "h", "help-json"})
    names.erase(own);
  EXPECT_EQ(names, std::set<std::string>(kRegistrationOrder.begin(), kRegistrationOrder.end()));
  EXPECT_EQ(kRegistrationOrder.size(), 56u);
}

// A name registered beforehand makes the registration fault there, so what is registered at
// that moment shows the order.
TEST(DriverOptions, RegistrationOrder) {
  // Each round starts from a new registry and occupies one name. With k = 2 the registration gets
  // through names 0 and 1 and faults at name 2, so names 3 and up must be absent.
  for (size_t k = 0; k < kRegistrationOrder.size(); ++k) {
    SCOPED_TRACE(kRegistrationOrder[k]);
    config::Config cfg;
    cfg.Init();
    bool taken = false;
    // The type need not match the driver's option: the clash is over the name alone.
    cfg.BoolVar(&taken, kRegistrationOrder[k], false, "");
    Options o;
    EXPECT_THROW(RegisterOptions(cfg, o), core::Fault);
    for (size_t j = 0; j < kRegistrationOrder.size(); ++j) {
      // Name k is skipped because the test registered it itself, so it is found although j < k is
      // false.
      if (j == k) continue;
      EXPECT_EQ(cfg.Options().Lookup(kRegistrationOrder[j]) != nullptr, j < k) << kRegistrationOrder[j];
    }
  }
}

// The default of digest-pfx-collapse is read from a process-wide list when the options are
// registered. With the list emptied first, the default text is "" instead of "temp_,tmp_".
TEST(DriverOptions, AgentDefaultOfPrefixCollapse) {
  auto saved = DigestPfxCollapse();
  DigestPfxCollapse().clear();
  config::Config cfg;
  cfg.Init();
  Options o;
  RegisterOptions(cfg, o);
  EXPECT_EQ(cfg.Options().Lookup("digest-pfx-collapse")->def_value, "");
  EXPECT_TRUE(o.digestPfxCollapse.items.empty());
  // The list is shared with the other tests of this process, and DefaultsAndHiddenSet expects its
  // usual contents, so it must be put back.
  DigestPfxCollapse() = saved;
}

// Registers the entry point's options and the driver's in one registry, then compares plain usage
// with full usage, using the hidden column of kDefaults as the expectation.
TEST(DriverOptions, UsageShowsHiddenOnlyOnRequest) {
  config::Config cfg;
  cstarquery::SetIdentity(cfg);
  std::string out;
  cfg.platform.out = [&](std::string_view t) { out += t; };
  cstarquery::EntryOptions e;
  cstarquery::RegisterEntryOptions(cfg, e);
  Options o;
  RegisterOptions(cfg, o);
  ASSERT_TRUE(cfg.Parse({"--api-token=tok-in-usage"}).ok());

  // The line start and the "=" pin the whole name: looking for "binding" must not match the line
  // of "binding-add-interfaces".
  auto listed = [](const std::string& text, const std::string& name) {
    return text.find("\n  -" + name + "=") != std::string::npos;
  };
  cfg.Usage(false);
  const std::string plain = out;
  // The output callback appends, so without this the full usage would also contain the plain one.
  out.clear();
  cfg.Usage(true);
  const std::string all = out;
  for (const auto& d : kDefaults) {
    EXPECT_EQ(listed(plain, d.name), !d.hidden) << d.name;
    EXPECT_TRUE(listed(all, d.name)) << d.name;
  }
  // These two names are not in kDefaults; they come with the entry point's side of the registry
  // and show that hiding works there too.
  EXPECT_FALSE(listed(plain, "digest-tags"));
  EXPECT_TRUE(listed(all, "digest-tags"));
  EXPECT_TRUE(listed(plain, "slow-query-time"));
  // A token was parsed above, so there is a real value to leak: both forms must print the
  // placeholder and never the token.
  for (const auto* text : {&plain, &all}) {
    EXPECT_NE(text->find("\"<sensitive>\""), std::string::npos);
    EXPECT_EQ(text->find("tok-in-usage"), std::string::npos);
  }
}

}  // namespace
}  // namespace qz::snifferagent
