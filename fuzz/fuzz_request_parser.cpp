// The request side of the browser API: the guarded parse of a request text,
// the action row lookup, the typed member readers and the answer envelope
// with its serialisation. A parse either refuses with the documented
// exceptions or yields a value within the size and depth limits; the readers
// refuse only with std::invalid_argument; every answer serialises to JSON
// that parses again.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

#include "gateway/action_table.h"
#include "gateway/gateway_impl.h"

namespace {

namespace api = plintera::driver::api;
using json = nlohmann::json;

[[noreturn]] void violated(const char* what) {
  std::fputs(what, stderr);
  std::fputs("\n", stderr);
  std::abort();
}

int depth(const json& value) {
  if (!value.is_structured()) return 0;
  int deepest = 0;
  for (const auto& element : value) deepest = std::max(deepest, depth(element));
  return deepest + 1;
}

template <typename Call>
void refused_only_as_documented(Call call) {
  try {
    call();
  } catch (const std::invalid_argument&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  json request;
  try {
    request = api::parse_request(text);
  } catch (const std::invalid_argument&) {
    return 0;
  } catch (const json::exception&) {
    return 0;
  }
  if (text.size() > api::kRequestLimit) violated("a request over the size limit was parsed");
  if (depth(request) > api::kRequestDepth) violated("a request over the depth limit was parsed");

  std::string action = "OTHER";
  refused_only_as_documented([&] { action = api::text(request, "action"); });
  const api::ActionSpec row = api::spec(action);
  if (row.success_code.size() != 8 || row.error_code.size() != 8) violated("action codes");

  for (const char* name : {"x", "y", "z", "distance", "feedRate", "value", "resumeLine", "connectionType"}) {
    refused_only_as_documented([&] {
      const double value = api::motion_number(request, name, 0, true);
      if (!std::isfinite(value)) violated("a motion number that is not finite");
      refused_only_as_documented([&] { (void)api::motion_float(value); });
      refused_only_as_documented([&] { (void)api::motion_integer(value); });
    });
    refused_only_as_documented([&] {
      if (!std::isfinite(api::number(request, name, 1, true))) violated("a number that is not finite");
    });
  }
  for (const char* name : {"userId", "fileType", "batchId", "command", "port"}) {
    refused_only_as_documented([&] { (void)api::text(request, name); });
  }

  for (const char* status : {"success", "error", "progress"}) {
    const std::string out =
        plintera::driver::serialize_message(api::response(status, row.type, row.error_code, request));
    if (json::parse(out, nullptr, false).is_discarded()) violated("an answer that is not JSON");
  }
  refused_only_as_documented([&] { (void)api::parse_action_request(text); });
  return 0;
}
