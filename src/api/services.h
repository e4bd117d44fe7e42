// The service handles of the API client: one per group of endpoints, each pointing back to the
// Client that made it. Endpoint operations are members of these handles (defined with the
// services); the handles without operations need none.
#pragma once

namespace qz::apiclient {

class Client;

struct AgentsService {
  Client* client = nullptr;
};
struct AssertsService {
  Client* client = nullptr;
};
struct EventsService {
  Client* client = nullptr;
};
struct HostsService {
  Client* client = nullptr;
};
struct InstallTokensService {
  Client* client = nullptr;
};
struct MetricsService {
  Client* client = nullptr;
};
struct PingService {
  Client* client = nullptr;
};
struct QueriesService {
  Client* client = nullptr;
};

}  // namespace qz::apiclient
