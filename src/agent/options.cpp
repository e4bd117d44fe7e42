/*
 * Holds the driver's option record and ties its fields to option names. RegisterOptions puts the
 * record back to its defaults and then gives the registry the address of each field, so that
 * parsing writes straight into the record the agent reads afterwards. The values of support-ipv6
 * and tag-delimiters live in other modules and are reset separately. DigestPfxCollapse is copied
 * during registration, so an agent has to change it before that.
 */
#include "agent/options.h"

#include "digest/options.h"
#include "metrics/metricsagent/link.h"

namespace qz::snifferagent {

// The names registered below can still be set although usage leaves them out. query-log,
// max-sample-length, samples-per-interval and sample-distribution-factor have no Add call in
// RegisterOptions.
const std::vector<std::string> kHiddenOptions = {
    "robust-rate",          "robust-timeout",
    "dump-file",            "fetch-config",
    "profiling",            "query-log",
    "query-log-buffer-size", "pid-dir",
    "mysql-metrics-uri",    "sample-batch-size",
    "max-sample-length",    "samples-per-interval",
    "sample-distribution-factor", "capture-mode",
    "capture-subsampling",  "subsample-scaling",
    "tag-with-conn-id-level", "block-fanout",
    "override-os-certs",    "skip-certs",
    "digest-stopwords",     "query-audit-pattern",
    "enable-audit-first-filter", "autolimit-digest-rate",
    "binding-add-interfaces",
};

// RegisterOptions does not read this list; it repeats the order of the Add calls by hand. Adding,
// removing or moving an option means changing both places.
const std::vector<std::string> kRegistrationOrder = {
    "tag-with-conn-id-level", "robust-rate", "robust-timeout", "aggr-uri", "proxy-uri", "api-uri",
    "override-os-certs", "skip-certs", "aggr-bin-proto", "sample-batch-size", "api-token", "query-obfuscation",
    "dump-file", "capture-device", "capture-mode", "capture-buflen", "capture-snaplen", "capture-timeout",
    "support-ipv6", "vlan-level", "vlan-id", "binding-add-interfaces", "max-conn", "binding",
    "capture-subsampling", "subsample-scaling", "log-dir", "log-type", "log-max-size", "log-max-backups",
    "profiling", "fetch-config", "query-log-buffer-size", "tag-delimiters", "lock-dir", "pid-dir",
    "stream-length-limit", "disable-sampling", "dyn-sample-text", "query-comment-pattern", "max-digest-length",
    "mysql-metrics-uri", "run-dir", "max-query-slots", "digest-pfx-collapse", "digest-stopwords",
    "query-whitelist-pattern", "query-blacklist-pattern", "query-audit-pattern", "tag-blacklist",
    "enable-audit-first-filter", "num-procs", "digest-queue-size", "block-fanout", "debug-queries",
    "autolimit-digest-rate",
};

Options& Flags() {
  // Created on first use and never deleted, so tasks that are still running while the process ends
  // can go on reading it.
  static auto* o = new Options();
  return *o;
}

std::vector<std::string>& DigestPfxCollapse() {
  // These are defaults, not the live option: RegisterOptions copies them into the record, and
  // later changes here do not reach that copy. An agent that clears the list first starts with an
  // empty digest-pfx-collapse.
  static auto* v = new std::vector<std::string>{"temp_", "tmp_"};
  return *v;
}

bool& ReportIncompletePayload() {
  // Not a registered option, so no configuration source sets it; the agent's entry code switches
  // it on before the driver starts.
  static bool v = false;
  return v;
}

// The registry is given addresses, so `o` must stay alive and in place for as long as options are
// parsed.
void RegisterOptions(config::Config& cfg, Options& o) {
  // The reset must come first: done after parsing it would wipe the parsed values, and done after
  // the next line it would empty the prefix list, which Options itself leaves empty.
  o = Options();
  o.digestPfxCollapse.items = DigestPfxCollapse();
  cfg.Hide(kHiddenOptions);

  // The process-wide values registered here start from their defaults.
  auto& ipv6 = queryagent::SupportIPv6();
  // This value lies outside `o`, so the reset above does not touch it; without this line a second
  // registration would start from the earlier choice.
  ipv6.choice = "auto";
  (void)digest::TagDelimiters().Set("= ");

  cfg.Add(&o.tagWithConnIdLevel, "tag-with-conn-id-level", "Tag each query with its connection id");
  cfg.Add(&o.robustRate, "robust-rate", "Maximum permitted panics per second");
  cfg.Add(&o.robustTimeout, "robust-timeout", "Maximum permitted time for exceeding --robust-rate");
  cfg.Add(&o.aggrUri, "aggr-uri", "The URI of the Talmaris qz-aggregator agent");
  cfg.Add(&o.proxyUri, "proxy-uri", "The URI for a http, https or socks5 proxy");
  cfg.Add(&o.apiUri, "api-uri", "The URI of the Talmaris API");
  cfg.Add(&o.overrideOsCerts, "override-os-certs",
          "Use embedded CA certificates instead of the ones supplied by the OS");
  cfg.Add(&o.skipCerts, "skip-certs",
          "Make TLS accept any certificate presented by the server and any host name in that certificate");
  cfg.Add(&o.aggrBinProto, "aggr-bin-proto", "Use the binary protocol when sending to qz-aggregator");
  cfg.Add(&o.sampleBatchSize, "sample-batch-size", "DEPRECATED");
  cfg.Sensitive("api-token");
  cfg.Add(&o.apiToken, "api-token", "The token to use for API communications");
  cfg.Add(&o.queryObfuscation, "query-obfuscation",
          core::Sprintf("Obfuscate SQL: %d=raw, %d=digest, %d=checksum", 0, 1, 2));
  cfg.Add(&o.dumpFile, "dump-file", "Read from this tcpdump file");
  cfg.Add(&o.captureDevice, "capture-device", "device to listen on; 'any' will listen on all in Linux");
  cfg.Add(&o.captureMode, "capture-mode", "Mode to use in TCP sniffer: AUTO, ASYNC or SYNC");
  cfg.Add(&o.captureBuflen, "capture-buflen", "Buffer size, in bytes, for the packet sniffer");
  cfg.Add(&o.captureSnaplen, "capture-snaplen", "Maximum snapshot length to capture");
  cfg.Add(&o.captureTimeout, "capture-timeout", "Maximum time to wait before emptying capture buffer");
  cfg.Add(&ipv6, "support-ipv6", "Enable support for capturing IPv6 packets");
  cfg.Add(&o.vlanLevel, "vlan-level", "Support this many VLAN tags in a packet");
  cfg.Add(&o.vlanId, "vlan-id", "The first VLAN header should match this id");
  cfg.Add(&o.bindingAddInterfaces, "binding-add-interfaces",
          "Comma separated additional bind strings formatted as interfaceRegex:port");
  cfg.Add(&o.maxConn, "max-conn", "Track at most this many connections");
  cfg.Add(&o.binding, "binding", "This is a list of comma separated bind strings as seen in /proc/net/tcp");
  // The value is an exponent, not a ratio: 3 means one connection in 2**3 = 8, while 8 would mean
  // one in 256.
  cfg.Add(&o.captureSubsampling, "capture-subsampling",
          "Capture one connection in 2**n. Default 2**0 = 1, so all connections");
  cfg.Add(&o.subsampleScaling, "subsample-scaling", "Adjust stats to subsampling frequency");
  cfg.Add(&o.logDir, "log-dir", "Directory where this program will write its log (for --log-type=file)");
  cfg.Add(&o.logType, "log-type", "Output type for logging (file|syslog|stderr)");
  // Zero lifts the limit here and in log-max-backups. The defaults are 50 MB per log and 5 logs
  // kept.
  cfg.Add(&o.logMaxSize, "log-max-size", "Max. size (in MB) for the log; zero to disable rotation");
  cfg.Add(&o.logMaxBackups, "log-max-backups", "Max. number of logs to keep (0=infinite)");
  cfg.Add(&o.profiling, "profiling", "Run-time profiling of this program as <type>/<interval>, e.g. cpu/30s");
  cfg.Add(&o.fetchConfig, "fetch-config", "Fetch configuration from, and report it to, the API");
  cfg.Add(&o.queryLogBufferSize, "query-log-buffer-size", "Buffer size, in bytes, for the query log.");
  // The first character separates name from value and the second separates tags, so the default "=
  // " fits text such as a=1 b=2.
  cfg.Add(&digest::TagDelimiters(), "tag-delimiters",
          "A 2-character string representing the delimiters between name-value pairs and tags, respectively");
  cfg.Add(&o.lockDir, "lock-dir", "Directory where this program will write its lock file");
  cfg.Add(&o.pidDir, "pid-dir", "Directory where this program will write its PID file");
  cfg.Add(&o.streamLengthLimit, "stream-length-limit",
          "Max. number of packets to track per stream per connection. (To cap memory/gc)");
  // Also decides, through NeedText in the entry code, whether decoded events carry their query
  // text: with sampling off, it is kept only if a query log is set.
  cfg.Add(&o.disableSampling, "disable-sampling", "Do not take full-text samples of queries");
  cfg.Add(&o.dynSampleText, "dyn-sample-text",
          "Allow dynamically enabling full query sampling when instructed by supervisor");
  // Any non-empty value, '*' included, makes the entry code set the decoder's comment-collecting
  // digest flag; the empty default leaves it off.
  cfg.Add(&o.queryCommentPattern, "query-comment-pattern",
          "Whether samples should be restricted to query comments: '' No, '*' Yes, '...' regexp describing "
          "desired part of comment.");
  cfg.Add(&o.maxDigestLength, "max-digest-length", "Max length of query text to be digested (-1=infinite)");
  cfg.Add(&o.mysqlMetricsUri, "mysql-metrics-uri", "The URI of the Talmaris qz-mysql-metrics agent (DEPRECATED)");
  cfg.Add(&o.runDir, "run-dir", "Base run directory for Talmaris's agents");
  cfg.Add(&o.maxQuerySlots, "max-query-slots", "Max number of query digests to remember");
  cfg.Add(&o.digestPfxCollapse, "digest-pfx-collapse",
          "List of comma separated prefixes that trigger aggresive digesting of the rest of the identifier");
  cfg.Add(&o.digestStopwords, "digest-stopwords", "List of comma separated words that trigger digest truncation");
  // An empty pattern has opposite meanings in this pair: here it lets all queries be sampled, in
  // the blacklist it excludes none.
  cfg.Add(&o.queryWhitelistPattern, "query-whitelist-pattern",
          "Regular expression describing the queries that should be sampled. If not specified defaults to all "
          "queries. Operates independently of query-blacklist-pattern.");
  cfg.Add(&o.queryBlacklistPattern, "query-blacklist-pattern",
          "Regular expression describing the queries that should not be sampled. If not specified defaults to "
          "no queries. Operates independently of query-whitelist-pattern.");
  cfg.Add(&o.queryAuditPattern, "query-audit-pattern",
          "Regular expression describing the queries that should be audited. Queries that match this pattern "
          "will be sampled at the first occurrence.");
  cfg.Add(&o.tagBlacklist, "tag-blacklist", "List of comma separated tags to be ignored");
  cfg.Add(&o.enableAuditFirstFilter, "enable-audit-first-filter", "Enable the audit-first query sample filter");
  cfg.Add(&o.numProcs, "num-procs", "Number of processors that may run this program's tasks at once");
  // Becomes the capacity of the driver's droppedSamples queue between sampling and the sample
  // outcomes, 500 by default.
  cfg.Add(&o.digestQueueSize, "digest-queue-size",
          "The number of query digests to queue for sending to the api at a time. If more queries than this "
          "are seen in a second they will be discarded, and we will try to send the digest the next time we "
          "see the query.");
  // Off by default, so a full sampling queue costs samples but does not hold up the fan-out, which
  // also feeds the per-query metrics. Setting it trades that for complete delivery.
  cfg.Add(&o.blockFanout, "block-fanout",
          "If set, don't let the fanout task drop query events when the downstream channel is full.");
  cfg.Add(&o.debugQueries, "debug-queries", "csv list of query ids to debug");
  cfg.Add(&o.autolimitDigestRate, "autolimit-digest-rate", "Automatically set digest levels to limit digest rate");
}

}  // namespace qz::snifferagent
