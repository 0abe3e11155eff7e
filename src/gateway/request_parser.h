// The parse of request texts too large to parse on the service loop: one
// background thread parses them in the order they were submitted, and the
// loop takes the results with `poll`. The parse itself is
// parse_request_text, the same the loop runs for small texts, so a request
// reads the same whichever thread parsed it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace plintera::driver {

// One request text as parsed by api::parse_request: the value, or the
// refusal text of a text that did not parse (the value is then discarded).
struct ParsedRequest {
  nlohmann::json value{nlohmann::json::value_t::discarded};
  std::string refusal;
};

// api::parse_request without exceptions; a refusal text is cut to
// kRefusalBytes. Safe on any thread.
inline constexpr std::size_t kRefusalBytes = 512;
ParsedRequest parse_request_text(std::string_view text);

class RequestParser {
 public:
  struct Result {
    std::uint64_t number = 0;  // what `submit` was given
    ParsedRequest parsed;
  };

  RequestParser();
  // Drops the texts not yet parsed and joins the thread.
  ~RequestParser();
  RequestParser(const RequestParser&) = delete;
  RequestParser& operator=(const RequestParser&) = delete;

  // Queues `text` for the parse under `number`; never waits for a parse.
  // The thread starts with the first text. Loop thread only.
  void submit(std::uint64_t number, std::string text);
  // The results of the parses done since the last call, in submit order.
  // Never waits for a parse. Loop thread only.
  std::vector<Result> poll();
  // Hands a parsed request to the thread, which frees it there: a large
  // value costs the loop no more than this call to let go. Loop thread only.
  void release(nlohmann::json value);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace plintera::driver
