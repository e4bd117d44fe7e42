// Answers from outside peers: the vendor API's text maps (configuration fetch and report) and
// the parameter store's pages.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "api/records_json.h"
#include "net/ssm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_discarded()) (void)qz::apiclient::DecodeTextMap(doc);
  (void)qz::ssm::ParsePage(text);
  return 0;
}
