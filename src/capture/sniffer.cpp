/*
 * Builds a sniffer over a live device or a capture file, runs its capture loop and takes it down
 * again. The factories open a source and end in NewWithSource, whose setup installs the filter;
 * driver settings are filled in between that and Run. Run checks its limit, then runLoop registers
 * the sniffer, passes packets to onPacket and closes the connections. Afterwards Run deregisters,
 * closes the source and breaks the loops of the sniffers still registered. runLoop registers and
 * empties the table under snifferMutex, but releases it while packets flow and connections close.
 */
#include "capture/sniffer.h"

#include <thread>

#include "capture/conntask.h"
#include "capture/netns.h"
#include "core/kit/fault.h"
#include "core/kit/gofmt.h"
#include "core/log/log.h"

namespace qz::sniffer {

// A second sniffer started on the same device name replaces the first one's entry, so
// GetPacketStats and Run compare the pointer before they rely on it.
std::map<std::string, std::shared_ptr<TcpConnectionSniffer>> sniffersByDevice;

namespace {

// Two binds a and b on eth0 give "eth0(a | b)", or "eth0(Error a | b)" with an error.
std::string DeviceText(const std::string& name, const std::vector<TcpAddr>& binds, bool err) {
  std::string b;
  for (size_t i = 0; i < binds.size(); ++i) {
    if (i > 0) b += " | ";
    b += binds[i].String();
  }
  return core::Sprintf("%s(%s%s)", name, err ? "Error " : "", b);
}

// A capture file whose frames the decoder cannot take is refused, naming its link type.
core::Status CheckFileLinkType(const std::string& fileName, pcap::Pcap& h) {
  const int32_t dlt = h.Datalink();
  if (pkt::DecodableLinkType(dlt)) return core::Ok();
  // Closed here because the callers return the error at once, before they build a generator around
  // the handle.
  h.Close();
  return core::Error(core::Sprintf("capture file %s: link type %s (%d) is not supported (EN10MB, NULL, "
                                   "LINUX_SLL and LINUX_SLL2 are)",
                                   fileName, pcap::LinkTypeName(dlt), dlt));
}

}  // namespace

BindingMap MakeBindingMap(const std::vector<TcpAddr>& binds) {
  std::vector<tcpConnectionKey> keys;
  keys.reserve(binds.size());
  for (const TcpAddr& b : binds) keys.push_back(KeyOfAddr(b.IP, b.Port));
  return BindingMap(std::move(keys));
}

void nukeAllSniffers() {
  try {
    // The sources are collected under the lock and broken after its release. The shared references
    // keep each source alive even if its sniffer resets its handle meanwhile, and the inner try
    // lets the remaining sources be asked when one throws.
    std::vector<std::shared_ptr<TcpPacketGenerator>> sources;
    {
      std::lock_guard<std::mutex> g(snifferMutex);
      for (auto& [name, s] : sniffersByDevice) {
        if (s && s->handle) sources.push_back(s->handle);
      }
    }
    for (auto& src : sources) {
      try {
        src->BreakLoop();
      } catch (...) {
      }
    }
  } catch (...) {
  }
}

core::Status TcpConnectionSniffer::setup(const SetupParams& p, TcpConnectionHandlerFactory factory,
                                         const std::string& deviceName,
                                         const std::vector<TcpAddr>& binds,
                                         const std::optional<core::Error>& deviceErr,
                                         const std::string& deviceText) {
  device = deviceName;
  if (binds.empty() || deviceErr) {
    std::string text = deviceText.empty() ? DeviceText(deviceName, binds, deviceErr.has_value()) : deviceText;
    return core::Error(core::Sprintf("sniffer.setup error: %v", text));
  }
  std::string filter = DeviceFilter(*handle, deviceName, binds, p.subsampling, p.vlanLevel, p.vlanId);
  // Installed before the fields below change, so a refused filter leaves the factory and bindings
  // as they were.
  if (core::Status st = InstallFilter(*handle, deviceName, filter); !st.ok()) return st;
  std::lock_guard<std::mutex> g(snifferMutex);
  connections.clear();
  handlerFactory = std::move(factory);
  supportIPv6 = p.supportIPv6;
  captureResponses = p.captureResponses;
  bindings = binds;
  return core::Ok();
}

core::Result<TcpConnectionSniffer::Ptr> TcpConnectionSniffer::NewWithSource(
    std::shared_ptr<TcpPacketGenerator> source, const std::string& device,
    const std::vector<TcpAddr>& binds, const std::optional<core::Error>& deviceErr,
    const std::string& deviceText, const SetupParams& p, TcpConnectionHandlerFactory factory) {
  // The constructor is private, which rules out std::make_shared.
  Ptr s(new TcpConnectionSniffer());
  s->handle = std::move(source);
  if (core::Status st = s->setup(p, std::move(factory), device, binds, deviceErr, deviceText); !st.ok()) {
    return st.error();
  }
  return s;
}

core::Result<TcpConnectionSniffer::Ptr> TcpConnectionSniffer::NewTcpConnectionSniffer(
    const Netdevice& device, int bufLen, int snapLen, int timeoutMs, bool supportIPv6, int vlanLevel,
    int vlanId, bool captureResponses, uint8_t subsampling,
    std::shared_ptr<SynResponseChan> synResponses, TcpConnectionHandlerFactory factory) {
  (void)synResponses;
  auto h = customPcapOpenLive(device.Name, bufLen, snapLen, false, timeoutMs,
                              [] { return ps::SetDefaultNetNamespace(); });
  if (!h.ok()) {
    return core::Error(core::Sprintf("Openlive(%s) failed: %s", device.Name, h.error().Text()));
  }
  if (const int32_t dlt = h.value()->Datalink(); !pkt::DecodableLinkType(dlt)) {
    // The device is kept (the bindings chose it) but none of its frames can be decoded.
    log::Writef(log::ERROR, "[%s] link type %s (%d) is not supported: no packet of this device is decoded",
                device.Name, pcap::LinkTypeName(dlt), dlt);
  }
  SetupParams p{supportIPv6, vlanLevel, vlanId, subsampling, captureResponses};
  // A device that carries an error is still opened first; setup then turns device.Err into the
  // returned error.
  return NewWithSource(std::make_shared<LibpcapTcpPacketGenerator>(h.value()), device.Name,
                       device.Binds, device.Err, device.String(), p, std::move(factory));
}

core::Result<TcpConnectionSniffer::Ptr> TcpConnectionSniffer::NewTcpDumpSniffer(
    const std::string& fileName, const std::string& bindings, bool supportIPv6, int vlanLevel,
    int vlanId, bool captureResponses, uint8_t subsampling,
    std::shared_ptr<SynResponseChan> synResponses, TcpConnectionHandlerFactory factory) {
  (void)synResponses;
  pcap::Opened o = pcap::Pcap::OpenOffline(fileName);
  if (!o.err.ok()) {
    return core::Error(core::Sprintf("OpenOffline(%s) failed: %s\n", fileName, o.err.error().Text()));
  }
  if (core::Status st = CheckFileLinkType(fileName, *o.handle); !st.ok()) return st.error();
  // A problem with the bindings text that is recorded in dev.Err comes back as an error from
  // setup, after the file was opened.
  Netdevice dev = DenormalizeBindings(bindings, supportIPv6, true, kTestDevice);
  SetupParams p{supportIPv6, vlanLevel, vlanId, subsampling, captureResponses};
  return NewWithSource(std::make_shared<LibpcapTcpPacketGenerator>(o.handle), dev.Name, dev.Binds,
                       dev.Err, dev.String(), p, std::move(factory));
}

core::Result<TcpConnectionSniffer::Ptr> TcpConnectionSniffer::NewFileSniffer(
    const std::string& fileName, const std::vector<TcpAddr>& binds, const SetupParams& p,
    std::shared_ptr<SynResponseChan> synResponses, TcpConnectionHandlerFactory factory) {
  (void)synResponses;
  pcap::Opened o = pcap::Pcap::OpenOffline(fileName);
  if (!o.err.ok()) {
    return core::Error(core::Sprintf("OpenOffline(%s) failed: %s\n", fileName, o.err.error().Text()));
  }
  if (core::Status st = CheckFileLinkType(fileName, *o.handle); !st.ok()) return st.error();
  // The binds arrive as addresses, so there is no device error to pass on; setup still refuses an
  // empty list.
  return NewWithSource(std::make_shared<LibpcapTcpPacketGenerator>(o.handle), kTestDevice, binds,
                       std::nullopt, "", p, std::move(factory));
}

core::Result<stat::Stat> TcpConnectionSniffer::GetPacketStats() {
  std::lock_guard<std::mutex> g(snifferMutex);
  auto it = sniffersByDevice.find(device);
  // Counts as not running when the device has no entry, when the entry belongs to another sniffer,
  // or when Run has already released the handle.
  if (it == sniffersByDevice.end() || it->second.get() != this || !handle) return ErrEOF();
  return ReadPacketStats(handle.get(), connections.size());
}

// Works in three stages: register and capture, close the table, wait for the decoding tasks. An
// exception from any of them goes to Run, which still deregisters and closes the source.
void TcpConnectionSniffer::runLoop(int maxConns) {
  // Built once and captured by reference in the packet callback, so a later change to bindings
  // does not reach a running loop.
  BindingMap bindingMap = MakeBindingMap(bindings);
  std::shared_ptr<TcpPacketGenerator> source;
  {
    std::lock_guard<std::mutex> g(snifferMutex);
    // Run has already limited maxConns to 1..kMaxConnections, so the cast cannot wrap.
    idleConnByUsage = std::make_unique<u64dllist::List>(uint32_t(maxConns));
    forgetAllEntries();
    AttachByteTotals(&byteTotals);
    sniffersByDevice[device] = shared_from_this();
    source = handle;
  }
  // The handle was opened in the joined namespace; the loop only passes through the pin.
  NetNamespacePin pin = netnsPin ? netnsPin : NetNamespacePin([] { return ps::SetDefaultNetNamespace(); });
  if (std::function<void()> release = pin()) release();
  // Run resets the handle when it ends, so a second Run of the same sniffer returns here without
  // capturing.
  if (!source) return;

  int rc = source->LoopWithCallbackAllocless(
      0, [this, &bindingMap](pkt::TcpPacket& p) { return onPacket(p, bindingMap); });
  // A capture error is only logged: the connections are closed as at the end of a file, and Run
  // still answers Ok.
  if (rc == -1) log::Writef(log::ERROR, "[%s] TCP sniffer: capture error: %s", device, source->LastError());

  std::unordered_map<tcpConnectionKey, std::shared_ptr<tcpConnection>> table;
  {
    std::lock_guard<std::mutex> g(snifferMutex);
    handlerFactory = nullptr;
    forgetAllEntries();
    // The table is taken out under the lock so that closeConnection can run below without it. The
    // entry cache points into the table's nodes and is emptied first.
    table.swap(connections);
  }
  for (auto& [key, c] : table) closeConnection(*c);
  table.clear();

  const auto start = std::chrono::steady_clock::now();
  int32_t active = 0;
  for (;;) {
    // The deadline is tested before the count, so on a timeout active keeps the last count read.
    // Counts of 2, 2 and 0 end the wait on the third pass, after two sleeps of 1 ms.
    if (std::chrono::steady_clock::now() - start >= std::chrono::seconds(5)) break;
    active = activeAsyncConns.load();
    if (active <= 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (active != 0) {
    log::Warnf("[%s] TCP sniffer: exiting with %d async conns still active", device, active);
  } else {
    log::Debugf("[%s] TCP sniffer: exiting", device);
  }
  std::lock_guard<std::mutex> g(snifferMutex);
  connections.clear();
  idleConnByUsage.reset();
}

core::Status TcpConnectionSniffer::Run(int maxConns) {
  // 1048576 is accepted, 1048577 and 0 are refused. A refusal changes nothing, so Run can be
  // called again with a valid limit.
  if (maxConns < 1 || maxConns > kMaxConnections) {
    return core::Error(core::Sprintf("max-conn %d out of range 1..%d", maxConns, kMaxConnections));
  }
  // Keeps this object alive to the end of Run, even if erasing the registry entry drops the last
  // other reference.
  Ptr self = shared_from_this();
  try {
    runLoop(maxConns);
  } catch (...) {
    std::string stack;
    std::string text = core::DescribeException(std::current_exception(), &stack);
    // When the exception brought no stack of its own, the stack of this handler is logged instead.
    // The cleanup below runs either way.
    if (stack.empty()) stack = core::CaptureStackTrace();
    log::Warnln("TCP sniffer exiting with panic:", device, text, stack);
  }
  try {
    {
      std::lock_guard<std::mutex> g(snifferMutex);
      auto it = sniffersByDevice.find(device);
      if (it != sniffersByDevice.end() && it->second == self) sniffersByDevice.erase(it);
      DetachByteTotals(&byteTotals);
      // Closed and reset under the lock, so GetPacketStats, which uses the handle under the same
      // lock, finds either an open source or none.
      if (handle) handle->Close();
      handle.reset();
    }
    // The end of one sniffer stops the others too. The call stays outside the block above because
    // nukeAllSniffers locks snifferMutex itself, and a std::mutex cannot be locked twice by one
    // thread.
    nukeAllSniffers();
  } catch (...) {
  }
  return core::Ok();
}

namespace {
core::Status RunSniffer(core::Result<TcpConnectionSniffer::Ptr> s, const FileSnifferOptions& o) {
  // Errors from opening the file or setting the filter pass through unchanged. The options must be
  // copied before Run, which blocks until the capture has ended.
  if (!s.ok()) return s.error();
  TcpConnectionSniffer& sn = *s.value();
  sn.ConnectionEvent = o.events;
  sn.syncMode = o.mode;
  sn.flushTimeUnit = o.flushTimeUnit;
  sn.pool = o.pool;
  sn.queueBudget = o.queueBudget;
  return sn.Run(o.maxConns);
}
}  // namespace

core::Status RunFileSniffer(const std::string& fileName, const std::vector<TcpAddr>& binds,
                            TcpConnectionHandlerFactory factory, const FileSnifferOptions& o) {
  return RunSniffer(TcpConnectionSniffer::NewFileSniffer(fileName, binds, o.setup, nullptr, std::move(factory)), o);
}


core::Status RunFileSniffer(const std::string& fileName, const std::string& bindings,
                            TcpConnectionHandlerFactory factory, const FileSnifferOptions& o) {
  const SetupParams& p = o.setup;
  // The setup is taken apart here and put together again in NewTcpDumpSniffer, so a field added to
  // SetupParams has to be passed through both; the overload above hands it over whole.
  return RunSniffer(TcpConnectionSniffer::NewTcpDumpSniffer(fileName, bindings, p.supportIPv6, p.vlanLevel,
                                                            p.vlanId, p.captureResponses, p.subsampling,
                                                            nullptr, std::move(factory)),
                    o);
}

}  // namespace qz::sniffer
