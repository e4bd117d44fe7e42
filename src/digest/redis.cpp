/*
 * Turns a compact list of rule rows into a hash map from command name to its argument rule, and
 * keeps the process-wide flags word beside it. Each row states limits and lists once for a group
 * of commands, and the builder expands it into one independent entry per name. The accessor holds
 * the map in a function-local static, and a reference initialised at namespace scope calls it
 * during start-up, so the build normally happens before main. Keys are lower case and lookups are
 * exact, so a name in mixed case has to pass through the lower-caser first.
 */
#include "digest/redis.h"

#include <initializer_list>

namespace qz::redis {

std::atomic<DigestFlags> CurrentFlags{1};

namespace {

// Rows fill this by position, so field order matters: the two limits share a type, and swapping
// them would still compile.
struct Group {
  uint32_t min_args;
  uint32_t max_args;
  // Copied unchanged into each entry: nullopt stays absent, which differs from a present list such
  // as {-1}.
  std::optional<std::vector<int64_t>> digest;
  std::optional<std::vector<std::string>> sub;
  std::vector<std::string> commands;
};

using D = std::vector<int64_t>;
using S = std::vector<std::string>;
// The largest uint32_t, so a plain count <= maxArgs test holds for every 32-bit count.
constexpr uint32_t U = kUnbounded;
const auto kNoDigest = std::nullopt;
const auto kNoSub = std::nullopt;

CmdMapType Build() {
  // Runs as part of the build, so the first CommandTable() call also sets the flags back to 1.
  CurrentFlags.exchange(1);
  const std::vector<Group> groups = {
      {0, 0, kNoDigest, kNoSub,
       {"bgrewriteaof", "bgsave", "dbsize", "discard", "exec", "flushall", "flushdb", "lastsave",
        "monitor", "multi", "ping", "quit", "randomkey", "role", "save", "time", "unwatch"}},
      {0, 0, kNoDigest, S{"slots"}, {"cluster"}},
      {0, 1, D{-1}, kNoSub, {"info", "shutdown"}},
      {0, 1, D{-1}, S{"object", "segfault"}, {"debug"}},
      {0, U, kNoDigest, kNoSub, {"punsubscribe", "sync"}},
      {0, U, kNoDigest, S{"channels", "numpat", "numsub"}, {"pubsub"}},
      {0, U, kNoDigest, S{"count", "getkeys", "info", ""}, {"command"}},
      {0, U, D{0}, S{"exists", "flush", "kill", "load"}, {"script"}},
      {0, U, D{0}, S{"get", "resetstat", "rewrite", "set"}, {"config"}},
      {0, U, D{0}, S{"getname", "kill", "list", "pause", "setname"}, {"client"}},
      {0, U, D{0, 1, 2}, kNoSub, {"unsubscribe"}},
      {1, 1, kNoDigest, kNoSub, {"auth", "echo", "keys", "select"}},
      {1, 1, D{-1}, kNoSub,
       {"decr", "dump", "exists", "get", "hgetall", "hkeys", "hlen", "hvals", "incr", "llen",
        "lpop", "persist", "pttl", "rpop", "scard", "smembers", "spop", "strlen", "ttl", "type",
        "zcard"}},
      {1, 1, D{-1}, S{"encoding", "idletime", "refcount"}, {"object"}},
      {1, 2, D{0}, kNoSub, {"slowlog", "srandmember"}},
      {1, 3, D{0}, kNoSub, {"bitcount"}},
      {1, 5, D{1, 3}, kNoSub, {"scan"}},
      {1, U, kNoDigest, kNoSub, {"psubscribe"}},
      {1, U, D{0}, kNoSub, {"sort"}},
      {1, U, D{0, 1, 2}, kNoSub,
       {"del", "mget", "pfcount", "sdiff", "sinter", "subscribe", "sunion", "watch"}},
      {2, 2, D{-1}, kNoSub, {"hexists", "hget", "move", "rename", "renamenx", "rpoplpush", "slaveof"}},
      {2, 2, D{0}, kNoSub,
       {"append", "decrby", "expire", "expireat", "getbit", "getset", "incrby", "incrbyfloat",
        "lindex", "lpushx", "pexpire", "pexpireat", "publish", "rpushx", "setnx", "sismember",
        "zrank", "zrevrank", "zscore"}},
      {2, 4, D{-1}, kNoSub, {"bitpos"}},
      {2, 5, D{0, 2, 4}, kNoSub, {"set"}},
      {2, 6, D{0, 2, 4}, kNoSub, {"hscan", "sscan", "zscan"}},
      {2, U, kNoDigest, kNoSub, {"eval"}},
      {2, U, D{0}, kNoSub, {"evalsha", "lpush", "pfadd", "rpush", "sadd", "srem", "zrem"}},
      {2, U, D{0, 1, 2}, kNoSub, {"blpop", "brpop", "hdel", "hmget", "pfmerge"}},
      {2, U, D{0, 2, 4}, kNoSub, {"mset", "msetnx"}},
      {2, U, D{0, 1, 2, 3}, kNoSub, {"sdiffstore", "sinterstore", "sunionstore"}},
      {3, 3, D{-1}, kNoSub, {"brpoplpush", "hincrbyfloat"}},
      {3, 3, D{0}, kNoSub,
       {"getrange", "lrange", "lrem", "lset", "ltrim", "psetex", "restore", "setbit", "setex",
        "setrange", "substr", "zcount", "zincrby", "zlexcount", "zremrangebylex",
        "zremrangebyrank", "zremrangebyscore"}},
      {3, 3, D{0, 1}, kNoSub, {"hincrby", "hset", "hsetnx", "smove"}},
      {3, 4, D{0, 3}, kNoSub, {"zrange", "zrevrange"}},
      {3, 6, D{0, 3}, kNoSub, {"zrangebylex", "zrevrangebylex"}},
      {3, 7, D{0, 3, 4}, kNoSub, {"zrangebyscore", "zrevrangebyscore"}},
      {3, U, D{0}, kNoSub, {"zadd"}},
      {3, U, D{0, 2, 3}, kNoSub, {"zinterstore", "zunionstore"}},
      {3, U, D{0, 1, 2, 3}, kNoSub, {"bitop"}},
      {3, U, D{0, 1, 3, 5}, kNoSub, {"hmset"}},
      {4, 4, D{0, 1, 2}, kNoSub, {"linsert"}},
      {5, 7, D{-1}, kNoSub, {"migrate"}},
  };
  CmdMapType table;
  table.reserve(154);
  for (const auto& g : groups) {
    for (const auto& name : g.commands) {
      CmdType c;
      c.minArgs = g.min_args;
      c.maxArgs = g.max_args;
      c.digest = g.digest;
      if (g.sub) {
        // The optional must hold a map before the loop dereferences it; rows without a list leave
        // it absent.
        c.subCmd.emplace();
        for (const auto& s : *g.sub) (*c.subCmd)[s] = 1;
      }
      // emplace keeps an existing entry, so a name listed in two rows would silently take the rule
      // of the earlier one.
      table.emplace(name, std::move(c));
    }
  }
  return table;
}

}  // namespace

const CmdMapType& CommandTable() {
  // Initialised once even when threads race here; later calls return the same map without running
  // Build again.
  static const CmdMapType table = Build();
  return table;
}

std::string LowerCase(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // An explicit range test, independent of locale: 'G' (71) becomes 'g' (103), while digits and
    // bytes of UTF-8 sequences fall outside it.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return out;
}

namespace {
// Built once at process start, like the rest of the module's state.
[[maybe_unused]] const CmdMapType& g_built_at_start = CommandTable();
}  // namespace

}  // namespace qz::redis
