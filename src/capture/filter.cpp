/*
 * Opens live capture handles, and turns a device's bind addresses into the text of a capture
 * filter and installs it. DeviceFilter gets the address clauses from BuildFilter and, when VLAN
 * tags are wanted, passes them through AddVlanClauses with the link type of the source.
 * InstallFilter hands the finished text to the source and closes that source if the text is
 * refused.
 */
#include "capture/filter.h"

#include "core/kit/gofmt.h"
#include "core/log/log.h"

namespace qz::sniffer {

namespace {
// Runs fn on each way out of the open, failures included. It is declared before the handle, so the
// thread leaves the namespace last.
struct Release {
  std::function<void()> fn;
  ~Release() {
    if (fn) fn();
  }
};
}  // namespace

core::Result<std::shared_ptr<pcap::Pcap>> customPcapOpenLive(const std::string& device,
                                                             int32_t bufferSize, int32_t snaplen,
                                                             bool promisc, int32_t timeoutMs,
                                                             const NetNamespacePin& pin) {
  Release release;
  if (pin) release.fn = pin();
  if (timeoutMs < 10) timeoutMs = 10;

  pcap::Opened o = pcap::Pcap::Create(device);
  std::shared_ptr<pcap::Pcap> h = o.handle;
  auto fail = [&](const char* step, const core::Error& e) {
    log::Warnln(step, e.Text());
    h->Close();
    return e;
  };
  if (!o.err.ok()) return fail("Create failed:", o.err.error());
  // These settings must come before Activate: libpcap refuses to change them on an activated
  // handle.
  if (core::Status s = h->SetBufferSize(bufferSize); !s.ok()) return fail("SetBufferSize failed:", s.error());
  if (core::Status s = h->SetSnaplen(snaplen); !s.ok()) return fail("SetSnaplen failed:", s.error());
  if (promisc) {
    // Not fatal: the capture goes on without promiscuous mode.
    if (core::Status s = h->SetPromisc(true); !s.ok()) log::Println("Cannot set promiscuous mode");
  }
  if (core::Status s = h->SetTimeout(timeoutMs); !s.ok()) return fail("SetTimeout failed:", s.error());
  if (core::Status s = h->Activate(); !s.ok()) return fail("Activate failed:", s.error());
  return h;
}

std::string BuildFilter(const std::vector<TcpAddr>& binds, uint8_t subsampling) {
  const unsigned n = subsampling > 8 ? 8 : subsampling;
  std::string mask;
  // n = 3 gives "&7": a client port passes when its low three bits are zero, one port in 8. n = 8
  // leaves the mask empty, so the whole low byte must be zero, one port in 256.
  if (n >= 1 && n <= 7) mask = "&" + std::to_string((1u << n) - 1);

  bool anyIPv6 = false;
  bool samePort = true;
  for (const TcpAddr& b : binds) {
    uint8_t v4[4];
    if (!b.To4(v4)) anyIPv6 = true;
    if (b.Port != binds.front().Port) samePort = false;
  }
  // "tcp" matches IPv4 and IPv6, the other form IPv4 only. The backslash is needed because tcp is
  // also a keyword of the filter language.
  std::string f = anyIPv6 ? "tcp and (" : "ip proto \\tcp and (";

  // With one common port the port is tested once per direction and only the hosts are listed.
  // Subsampling needs its own test per bind, so it takes the other branch.
  if (samePort && binds.size() > 1 && n == 0) {
    std::string d, s;
    for (size_t i = 0; i < binds.size(); i++) {
      if (i > 0) {
        d += " or ";
        s += " or ";
      }
      d += "dst host " + binds[i].IPString();
      s += "src host " + binds[i].IPString();
    }
    const int port = binds.front().Port;
    f += core::Sprintf("(dst port %d and (%s)) or (src port %d and (%s))", port, d, port, s);
  } else {
    for (size_t i = 0; i < binds.size(); i++) {
      const TcpAddr& b = binds[i];
      const std::string a = b.IPString();
      const int port = b.Port;
      uint8_t v4[4];
      if (i > 0) f += " or ";
      // tcp[1] is the low byte of the source port, tcp[3] that of the destination port; each
      // clause tests the client's side. libpcap does not support tcp[] on IPv6, so those binds are
      // not subsampled.
      if (n > 0 && b.To4(v4)) {
        f += core::Sprintf(
            "(dst host %s and dst port %d and tcp[1]%s=0) or (src host %s and src port %d and tcp[3]%s=0)",
            a, port, mask, a, port, mask);
      } else {
        f += core::Sprintf("(dst host %s and dst port %d) or (src host %s and src port %d)", a, port, a,
                           port);
      }
    }
  }
  f += ")";
  return f;
}

std::optional<std::string> AddVlanClauses(const std::string& f, int vlanLevel, int vlanId,
                                          int32_t datalink) {
  if (vlanLevel <= 0) return f;
  if (datalink != 1) return std::nullopt;
  const std::string e = "(" + f + ")";
  std::string out = e;
  // Each "vlan" shifts the decoding of what follows by one tag, so the untagged form must come
  // first. Level 2 with id 5 gives "(f) or ((vlan 5) and (f)) or (vlan and (f))": the id binds
  // only the first tag.
  for (int k = 0; k < vlanLevel; k++) {
    if (k == 0 && vlanId != 0) {
      out += core::Sprintf(" or ((vlan %d) and %s)", vlanId, e);
    } else {
      out += " or (vlan and " + e + ")";
    }
  }
  return out;
}

std::string DeviceFilter(TcpPacketGenerator& source, const std::string& device,
                         const std::vector<TcpAddr>& binds, uint8_t subsampling, int vlanLevel,
                         int vlanId) {
  std::string f = BuildFilter(binds, subsampling);
  if (vlanLevel <= 0) return f;
  const int32_t dlt = source.Datalink();
  std::optional<std::string> v = AddVlanClauses(f, vlanLevel, vlanId, dlt);
  if (!v) {
    log::Debugln("Cannot support VLAN in", device, "due to DLT:", dlt, "!= DLT_EN10MB");
    return f;
  }
  return *v;
}

core::Status InstallFilter(TcpPacketGenerator& source, const std::string& device,
                           const std::string& filter) {
  std::string f = filter;
  core::Result<uint32_t> r = source.Setfilter(f);
  static const std::string kEscaped = "ip proto \\tcp";
  if (!r.ok() && r.error().Text().find("unknown ip proto") != std::string::npos) {
    size_t at = f.find(kEscaped);
    if (at != std::string::npos) {
      // f itself is changed, so the error and the log line show the text tried last.
      f.replace(at, kEscaped.size(), "tcp");
      r = source.Setfilter(f);
    }
  }
  if (!r.ok()) {
    source.Close();
    return core::Error(
        core::Sprintf("Error: setting filter [%s] on %s failed: %s", f, device, r.error().Text()));
  }
  log::Printf("[%s] Applying filter [%d]: %s", device, *r, f);
  return core::Ok();
}

}  // namespace qz::sniffer
