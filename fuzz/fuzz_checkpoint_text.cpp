// Arbitrary bytes through the checkpoint text reader: no crash, no sanitizer
// report; a decoded record encodes back to exactly the same record. The input
// is also tried with a correct trailer, so the field readers are reached.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "gcode/checkpoint_text.h"
#include "gcode/fingerprint.h"

namespace {

void check(const std::string& text) {
  using namespace plintera::driver;
  try {
    const Checkpoint record = decode_checkpoint(text);
    if (decode_checkpoint(encode_checkpoint(record)) != record) std::abort();
  } catch (const std::invalid_argument&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 20000) return 0;
  const std::string body(reinterpret_cast<const char*>(data), size);
  check(body);
  check(body + "SHA256 " + plintera::driver::fingerprint_job(body) + "\n");
  return 0;
}
