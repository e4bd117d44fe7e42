/*
 * Checks how a device name and a comma-separated bind list become the concrete addresses to
 * capture on. FakeHost supplies the interface lists through the callbacks of a DeviceEnv, so
 * results do not depend on the machine, and a test can change the fake between calls. The tests
 * compare sorted bind texts, error texts and complete log output, the latter by capturing standard
 * error and reducing it with LogLines. Only the last test reads the real interfaces.
 */
#include "capture/devices.h"

#include <gtest/gtest.h>

#include "capture/bindings/fixture.h"

namespace qz::sniffer {
namespace {

using qz::testing::LogLevelScope;
using qz::testing::LogLines;

xnet::IPBytes V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return {a, b, c, d}; }
// Fills the address from the front with head and sets byte 15 to last, leaving zeros between:
// V6({0xfe, 0x80}, 5) is fe80::5. The head must not exceed 16 bytes, since the loop does not
// check.
xnet::IPBytes V6(std::initializer_list<uint8_t> head, uint8_t last) {
  xnet::IPBytes ip(16, 0);
  size_t i = 0;
  for (uint8_t b : head) ip[i++] = b;
  ip[15] = last;
  return ip;
}
const xnet::IPBytes kLo6 = V6({}, 1);
const xnet::IPBytes kLink6 = V6({0xfe, 0x80}, 5);
const xnet::IPBytes kGlobal6 = V6({0x20, 0x01, 0x0d, 0xb8}, 7);

// A fake host: lo (127.0.0.1/8, ::1/128), eth0 (10.0.0.5/24, fe80::5/64, 2001:db8::7/64),
// v6only (2001:db8::7/64), bad (addresses cannot be listed), bare (no address).
struct FakeHost {
  // Read anew on each listing, so a test may edit it after construction.
  std::vector<OsInterface> ifs;
  // When set, the whole interface listing fails, unlike the error of "bad", which belongs to one
  // interface.
  bool fail = false;
  int namespaceCalls = 0;
  DeviceEnv env;

  // The callbacks keep a pointer to this object, so it must stay in place and outlive every copy
  // of env that is still called.
  FakeHost() {
    ifs = {
        {1, "lo", kIfUp | kIfLoopback | kIfRunning, {{V4(127, 0, 0, 1), 8}, {kLo6, 128}}, std::nullopt},
        {2, "eth0", kIfUp | kIfBroadcast | kIfMulticast, {{V4(10, 0, 0, 5), 24}, {kLink6, 64}, {kGlobal6, 64}},
         std::nullopt},
        {3, "v6only", kIfUp, {{kGlobal6, 64}}, std::nullopt},
        {4, "bad", kIfUp, {}, core::Error("route ip+net: permission denied")},
        {5, "bare", 0, {}, std::nullopt},
    };
    env.interfaces = [this]() -> core::Result<std::vector<OsInterface>> {
      if (fail) return core::Error("route ip+net: netlinkrib: too many open files");
      return ifs;
    };
    // Lists eth0 before lo, the reverse of ifs, so that the listing test can tell the two sources
    // apart and see that their order is kept.
    env.pcapDevices = []() -> core::Result<std::vector<pcap::Interface>> {
      pcap::Interface lo;
      lo.Name = "lo";
      lo.Flags = pcap::kFlagUp | pcap::kFlagLoopback;
      lo.Addresses = {{127, 0, 0, 1}, kLo6};
      pcap::Interface eth;
      eth.Name = "eth0";
      eth.Flags = pcap::kFlagUp;
      eth.Addresses = {{10, 0, 0, 5}};
      return std::vector<pcap::Interface>{eth, lo};
    };
    // Runs the function on the calling thread and only counts; no namespace is entered.
    env.inNamespace = [this](const std::function<void()>& fn) {
      namespaceCalls++;
      fn();
    };
  }
};

// Keeps the order of the binds, so comparisons with it also check the sorting.
std::vector<std::string> BindTexts(const Netdevice& d) {
  std::vector<std::string> out;
  for (const auto& b : d.Binds) out.push_back(b.String());
  return out;
}

TEST(Devices, Expansion) {
  FakeHost host;
  host.ifs[0].Addrs.push_back({V4(127, 0, 0, 1), 8});  // listed twice: expands once
  using V = std::vector<std::string>;
  struct Case {
    const char* device;
    const char* binds;
    bool ipv6;
    V want;
    bool loopback;
  };
  const Case cases[] = {
      {kTestDevice, "127.0.0.1:9042", false, {"127.0.0.1:9042"}, false},
      {kTestDevice, "[::]:9042", true, {"127.0.0.1:9042", "[::1]:9042"}, false},
      {kTestDevice, "[::]:9042", false, {"127.0.0.1:9042"}, false},
      {"any", "0.0.0.0:9042", false, {"10.0.0.5:9042", "127.0.0.1:9042"}, false},
      {"any", "0.0.0.0:9042", true, {"10.0.0.5:9042", "127.0.0.1:9042"}, false},
      {"any", "[::]:9042", true,
       {"10.0.0.5:9042", "127.0.0.1:9042", "[2001:db8::7]:9042", "[::1]:9042", "[fe80::5]:9042"}, false},
      {"any", "[::]:9042", false, {"10.0.0.5:9042", "127.0.0.1:9042"}, false},
      {"any", "[2001:db8::7]:9042,127.0.0.1:9042", false, {"127.0.0.1:9042"}, false},
      {"any", "[2001:db8::7]:9042,127.0.0.1:9042", true, {"127.0.0.1:9042", "[2001:db8::7]:9042"}, false},
      {"any", "127.0.0.1:9042,0.0.0.0:9042,127.0.0.1:9042", false, {"10.0.0.5:9042", "127.0.0.1:9042"}, false},
      {"any", "10.0.0.9:7000,10.0.0.1:9042", false, {"10.0.0.1:9042", "10.0.0.9:7000"}, false},
      {"any", "nonsense,10.0.0.1:9042", false, {"10.0.0.1:9042"}, false},
      {"lo", "0.0.0.0:9042", true, {"127.0.0.1:9042"}, true},
      {"lo", "[::]:9042", true, {"127.0.0.1:9042", "[::1]:9042"}, true},
      {"v6only", "127.0.0.1:9042", true, {}, false},
      {"v6only", "[2001:db8::7]:9042", false, {}, false},
      {"v6only", "[2001:db8::7]:9042", true, {"[2001:db8::7]:9042"}, false},
      {"eth0", "[::]:9042", true, {"10.0.0.5:9042", "[2001:db8::7]:9042", "[fe80::5]:9042"}, false},
      {"nosuch", "0.0.0.0:9042", false, {}, false},
      {"bad", "0.0.0.0:9042", false, {}, false},
      {"bare", "0.0.0.0:9042", false, {}, false},
  };
  for (const auto& c : cases) {
    Netdevice d = DenormalizeBindings(c.binds, c.ipv6, true, c.device, host.env);
    // An unknown device, one whose addresses cannot be listed and one without addresses yield no
    // binds, yet they are not errors.
    EXPECT_FALSE(d.Err) << c.device << " " << c.binds;
    EXPECT_EQ(d.Name, c.device);
    EXPECT_EQ(BindTexts(d), c.want) << c.device << " " << c.binds << " ipv6=" << c.ipv6;
    // Loopback is reported for the device named "lo" only; "any" and the test device stay false
    // even when their binds are loopback addresses.
    EXPECT_EQ(d.IsLoopback, c.loopback) << c.device;
  }
  // The total equals one pass through the namespace hook per case, with the test device and the
  // unknown name included in the count.
  EXPECT_EQ(host.namespaceCalls, int(std::size(cases)));
}

TEST(Devices, ErrorsOfAnyAndAddresslessDevices) {
  FakeHost host;
  host.fail = true;
  Netdevice d = DenormalizeBindings("0.0.0.0:9042", false, true, "any", host.env);
  ASSERT_TRUE(d.Err);
  EXPECT_EQ(d.Err->Text(), "iface any error retrieving addresses: route ip+net: netlinkrib: too many open files");
  // The empty device name selects "any", and a device that carries an error is left out of the
  // returned list.
  EXPECT_TRUE(GetCaptureDevices("", "0.0.0.0:9042", false, true, host.env).empty());

  host.fail = false;
  // The listing succeeds now, but no interface has an address. For "any" that is an error, while
  // the single device "bare" above gave none. Only the prefix of the message is fixed here.
  host.ifs = {{1, "x", kIfUp, {}, std::nullopt}};
  d = DenormalizeBindings("0.0.0.0:9042", false, true, "any", host.env);
  ASSERT_TRUE(d.Err);
  EXPECT_EQ(d.Err->Text().rfind("iface any error retrieving addresses: ", 0), 0u) << d.Err->Text();

  // Addresses that are not IP addresses at all.
  host.ifs = {{1, "odd", kIfUp, {{xnet::IPBytes{1, 2}, 8}}, std::nullopt}};
  // The two-byte address fits neither the 4-byte nor the 16-byte form, so the device has an
  // address but supports no family.
  d = DenormalizeBindings("0.0.0.0:9042", false, true, "odd", host.env);
  ASSERT_TRUE(d.Err);
  EXPECT_EQ(d.Err->Text(), "iface odd does not support IPv4 nor IPv6");
  // The flag words come first, each followed by a space, and then the binds; with no binds the
  // space stays before the closing bracket.
  EXPECT_EQ(d.String(), "odd(Error )");
  EXPECT_TRUE(GetCaptureDevices("odd", "0.0.0.0:9042", false, true, host.env).empty());

  // A device without binds and without error stays in the list.
  FakeHost h2;
  // Contrast with "odd" above: what removes a device is its error, not an empty bind list.
  auto devs = GetCaptureDevices("nosuch", "0.0.0.0:9042", false, true, h2.env);
  ASSERT_EQ(devs.size(), 1u);
  EXPECT_TRUE(devs[0].Binds.empty());
  devs = GetCaptureDevices("", "127.0.0.1:9042", false, true, h2.env);
  ASSERT_EQ(devs.size(), 1u);
  EXPECT_EQ(devs[0].String(), "any(127.0.0.1:9042)");
}

TEST(Devices, PortAndString) {
  Netdevice d{"lo", {TcpAddr{{127, 0, 0, 1}, 9042}, TcpAddr{kLo6, 9042}}, true, std::nullopt};
  EXPECT_EQ(d.Port(), 9042);
  EXPECT_EQ(d.String(), "lo(IsLoopback 127.0.0.1:9042 | [::1]:9042)");
  // Port() gives a number only if the binds agree on it. With 9042 and 7000 mixed, or with no
  // binds left, it is -1.
  d.Binds[1].Port = 7000;
  EXPECT_EQ(d.Port(), -1);
  d.Binds.clear();
  EXPECT_EQ(d.Port(), -1);
  d.Err = core::Error("x");
  EXPECT_EQ(d.String(), "lo(Error IsLoopback )");
}

TEST(Devices, LogLinesAndQuietMode) {
  FakeHost host;
  // The per-address lines are written at DEBUG, so a higher level would hide part of the expected
  // output.
  LogLevelScope lv(log::DEBUG);
  (void)usePcapPackage();  // its once-only line is not part of what follows
  ::testing::internal::CaptureStderr();
  Netdevice loud = DenormalizeBindings("0.0.0.0:9042,[2001:db8::7]:9042,[::]:7000,junk", false, false, "any", host.env);
  auto lines = LogLines(::testing::internal::GetCapturedStderr());
  // Entries are logged in the order given, and addresses in interface order, with 2001:db8::7
  // twice because eth0 and v6only both have it. The closing Bind lines follow the sorted result
  // instead, so port 7000 precedes 9042 for each address.
  std::vector<std::string> want = {
      "INFO bindingscsv 0.0.0.0:9042,[2001:db8::7]:9042,[::]:7000,junk iface any",
      "INFO iface any addresses: [127.0.0.1/8 ::1/128 10.0.0.5/24 fe80::5/64 2001:db8::7/64 2001:db8::7/64]",
      "INFO ResolveTCPAddr 0.0.0.0:9042 => 0.0.0.0:9042 (IPv4)",
      "DEBUG tcpAddr IP IsUnspecified",
      "DEBUG if 127.0.0.1/8 ip 127.0.0.1 (IPv4)",
      "DEBUG if ::1/128 ip ::1 (IPv6) -- skipping (bind is IPv4)",
      "DEBUG if 10.0.0.5/24 ip 10.0.0.5 (IPv4)",
      "DEBUG if fe80::5/64 ip fe80::5 (IPv6) -- skipping (bind is IPv4)",
      "DEBUG if 2001:db8::7/64 ip 2001:db8::7 (IPv6) -- skipping (bind is IPv4)",
      "DEBUG if 2001:db8::7/64 ip 2001:db8::7 (IPv6) -- skipping (bind is IPv4)",
      "INFO ResolveTCPAddr [2001:db8::7]:9042 => [2001:db8::7]:9042 (IPv6) -- skipping (specific IPv6)",
      "INFO ResolveTCPAddr [::]:7000 => [::]:7000 (IPv6) => 0.0.0.0:7000 (IPv4)",
      "DEBUG tcpAddr IP IsUnspecified",
      "DEBUG if 127.0.0.1/8 ip 127.0.0.1 (IPv4)",
      "DEBUG if ::1/128 ip ::1 (IPv6) -- skipping (bind is IPv4)",
      "DEBUG if 10.0.0.5/24 ip 10.0.0.5 (IPv4)",
      "DEBUG if fe80::5/64 ip fe80::5 (IPv6) -- skipping (bind is IPv4)",
      "DEBUG if 2001:db8::7/64 ip 2001:db8::7 (IPv6) -- skipping (bind is IPv4)",
      "DEBUG if 2001:db8::7/64 ip 2001:db8::7 (IPv6) -- skipping (bind is IPv4)",
      "WARN Unable to resolve TCP address junk: address junk: invalid TCP address",
      "INFO Bind: 10.0.0.5:7000 (IPv4)",
      "INFO Bind: 10.0.0.5:9042 (IPv4)",
      "INFO Bind: 127.0.0.1:7000 (IPv4)",
      "INFO Bind: 127.0.0.1:9042 (IPv4)",
  };
  EXPECT_EQ(lines, want);

  ::testing::internal::CaptureStderr();
  // This device has no IPv4 address, so the IPv4 bind is skipped although it is valid; only the
  // IPv6 bind remains.
  Netdevice v6 = DenormalizeBindings("127.0.0.1:9042,[2001:db8::7]:1", true, false, "v6only", host.env);
  lines = LogLines(::testing::internal::GetCapturedStderr());
  want = {
      "INFO bindingscsv 127.0.0.1:9042,[2001:db8::7]:1 iface v6only",
      "INFO iface v6only has addr: [2001:db8::7/64]",
      "INFO ResolveTCPAddr 127.0.0.1:9042 => 127.0.0.1:9042 (IPv4) -- skipping (iface !IPv4)",
      "INFO ResolveTCPAddr [2001:db8::7]:1 => [2001:db8::7]:1 (IPv6)",
      "DEBUG ip 2001:db8::7 (IPv6)",
      "INFO Bind: [2001:db8::7]:1 (IPv6)",
  };
  EXPECT_EQ(lines, want);
  EXPECT_FALSE(v6.Err);

  ::testing::internal::CaptureStderr();
  // These three calls end before a bind is resolved, hence two lines each in the expected output.
  // The test device goes on to resolution.
  DenormalizeBindings("0.0.0.0:1", false, false, "nosuch", host.env);
  DenormalizeBindings("0.0.0.0:1", false, false, "bad", host.env);
  DenormalizeBindings("0.0.0.0:1", false, false, "bare", host.env);
  DenormalizeBindings("127.0.0.1:1", false, false, kTestDevice, host.env);
  lines = LogLines(::testing::internal::GetCapturedStderr());
  want = {
      "INFO bindingscsv 0.0.0.0:1 iface nosuch",
      "INFO no iface matches nosuch",
      "INFO bindingscsv 0.0.0.0:1 iface bad",
      "INFO iface bad err: route ip+net: permission denied",
      "INFO bindingscsv 0.0.0.0:1 iface bare",
      "INFO iface bare has no addr",
      "INFO bindingscsv 127.0.0.1:1 iface QZtestDEV",
      "INFO testing device addr: [127.0.0.1/8 ::1/128]",
      "INFO ResolveTCPAddr 127.0.0.1:1 => 127.0.0.1:1 (IPv4)",
      "DEBUG ip 127.0.0.1 (IPv4)",
      "INFO Bind: 127.0.0.1:1 (IPv4)",
  };
  EXPECT_EQ(lines, want);

  ::testing::internal::CaptureStderr();
  host.fail = true;
  DenormalizeBindings("0.0.0.0:1", false, false, "any", host.env);
  host.fail = false;
  lines = LogLines(::testing::internal::GetCapturedStderr());
  // The first line is the usual one with the bind list and is not compared; the check on the count
  // protects the index below.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "WARN iface any error retrieving addresses: route ip+net: netlinkrib: too many open files");

  // Quiet: the same results and not one line.
  ::testing::internal::CaptureStderr();
  // The level is still DEBUG here, so the silence comes from the quiet argument alone.
  Netdevice quiet =
      DenormalizeBindings("0.0.0.0:9042,[2001:db8::7]:9042,[::]:7000,junk", false, true, "any", host.env);
  for (const char* dev : {"nosuch", "bad", "v6only", "lo", kTestDevice}) {
    DenormalizeBindings("127.0.0.1:9042,[::]:1", true, true, dev, host.env);
  }
  host.fail = true;
  DenormalizeBindings("0.0.0.0:1", false, true, "any", host.env);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // Being quiet must not change the outcome, so both runs with the same input have to agree.
  EXPECT_EQ(BindTexts(quiet), BindTexts(loud));
}

TEST(Devices, SniffableDeviceIPs) {
  FakeHost host;
  host.ifs.push_back({6, "eth1", kIfUp,
                      {{V4(10, 0, 0, 5), 24}, {V4(169, 254, 1, 1), 16}, {V4(192, 168, 1, 2), 24},
                       {V4(224, 0, 0, 1), 4}, {V4(0, 0, 0, 0), 0}, {V4(255, 255, 255, 255), 32},
                       {V6({0xff, 0x02}, 1), 128}, {V6({0x20, 0x01, 0x0d, 0xb8}, 9), 64}},
                      std::nullopt});
  // Carries both an address and an error. The address matches "^eth" by name, so its absence below
  // shows that the error excludes the interface.
  host.ifs.push_back({7, "eth2bad", kIfUp, {{V4(10, 9, 9, 9), 8}}, core::Error("denied")});
  auto texts = [](const std::vector<xnet::IPBytes>& ips) {
    std::vector<std::string> out;
    for (const auto& ip : ips) {
      EXPECT_TRUE(ip.size() == 4 || ip.size() == 16);
      out.push_back(xnet::IPText(ip));
    }
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(texts(SniffableDeviceIPs("^eth", false, host.env)), (V{"10.0.0.5", "192.168.1.2"}));
  EXPECT_EQ(texts(SniffableDeviceIPs("^eth", true, host.env)),
            (V{"10.0.0.5", "2001:db8::7", "192.168.1.2", "2001:db8::9"}));
  // The pattern is searched for anywhere in the name, so "th1" finds eth1 without an anchor.
  EXPECT_EQ(texts(SniffableDeviceIPs("th1", true, host.env)), (V{"10.0.0.5", "192.168.1.2", "2001:db8::9"}));
  EXPECT_EQ(texts(SniffableDeviceIPs("^lo$", true, host.env)), V{});
  // A pattern that is not a valid regular expression gives an empty result instead of an
  // exception.
  EXPECT_EQ(texts(SniffableDeviceIPs("(", true, host.env)), V{});
  // The empty pattern matches every name, yet lo adds nothing because loopback addresses are left
  // out.
  EXPECT_EQ(texts(SniffableDeviceIPs("", false, host.env)), (V{"10.0.0.5", "192.168.1.2"}));
  EXPECT_EQ(SniffableDeviceIPs("eth0", false, host.env)[0].size(), 4u);
}

TEST(Devices, InterfaceListingLines) {
  FakeHost host;
  LogLevelScope lv(log::INFO);
  ::testing::internal::CaptureStderr();
  detail::LogInterfaces(host.env);
  auto lines = LogLines(::testing::internal::GetCapturedStderr());
  ASSERT_EQ(lines.size(), 2u);
  // Addresses from pcap print without a prefix length, while the interface list below has one.
  EXPECT_EQ(lines[0],
            "INFO IFlist/pcap: <Iface: eth0 Flags: up Addrs: [10.0.0.5]> <Iface: lo Flags: up|loopback Addrs: "
            "[127.0.0.1 ::1]>");
  // An interface without flags prints 0, and the error of "bad" shows only as an empty address
  // list.
  EXPECT_EQ(lines[1],
            "INFO IFlist/net: <Iface: lo Flags: up|loopback|running Addrs: [127.0.0.1/8 ::1/128]> <Iface: eth0 "
            "Flags: up|broadcast|multicast Addrs: [10.0.0.5/24 fe80::5/64 2001:db8::7/64]> <Iface: v6only Flags: up "
            "Addrs: [2001:db8::7/64]> <Iface: bad Flags: up Addrs: []> <Iface: bare Flags: 0 Addrs: []>");
  EXPECT_EQ(host.namespaceCalls, 1);

  // The copied callbacks still point at host, so only the two replaced below behave differently.
  DeviceEnv broken = host.env;
  broken.pcapDevices = []() -> core::Result<std::vector<pcap::Interface>> { return core::Error("no permission"); };
  broken.interfaces = []() -> core::Result<std::vector<OsInterface>> { return std::vector<OsInterface>{}; };
  ::testing::internal::CaptureStderr();
  detail::LogInterfaces(broken);
  lines = LogLines(::testing::internal::GetCapturedStderr());
  // A failed listing and an empty one are worded differently, and the first failing does not stop
  // the second.
  EXPECT_EQ(lines, (std::vector<std::string>{"WARN IFlist/pcap: cannot list network interfaces: no permission",
                                             "WARN IFlist/net: no network interfaces detected"}));

  // Only the first call of the process lists (an earlier test may have made it).
  logInterfacesInfo(host.env);
  // Taken after the first call, since whether that one listed anything depends on the tests run
  // before it in this process.
  int calls = host.namespaceCalls;
  ::testing::internal::CaptureStderr();
  logInterfacesInfo(host.env);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(host.namespaceCalls, calls);
}

TEST(Devices, RealInterfacesHaveLoopback) {
  auto ifs = ListOsInterfaces();
  ASSERT_TRUE(ifs.ok()) << ifs.error().Text();
  bool lo = false;
  for (const auto& i : ifs.value()) {
    if ((i.Flags & kIfLoopback) == 0) continue;
    for (const auto& a : i.Addrs) {
      if (a.String() == "127.0.0.1/8") lo = true;
    }
  }
  EXPECT_TRUE(lo);
  // Passes no environment, so the default one and the real "lo" are used.
  Netdevice d = DenormalizeBindings("127.0.0.1:9042", false, true, "lo");
  EXPECT_TRUE(d.IsLoopback);
  EXPECT_EQ(BindTexts(d), std::vector<std::string>{"127.0.0.1:9042"});
}

}  // namespace
}  // namespace qz::sniffer
