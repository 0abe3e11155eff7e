#include "platform/deflate.h"

#include <zlib.h>

#include <algorithm>
#include <stdexcept>

namespace plintera::platform {

namespace {

constexpr std::size_t kPiece = 32768;
// zlib counts in uInt: feed larger inputs in slices of at most this size.
constexpr std::size_t kMaxSlice = 1u << 30;

}  // namespace

std::string deflate_raw(std::string_view bytes) {
  z_stream stream{};
  if (deflateInit2(&stream, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("Cannot initialize screen download compression");
  }
  std::string out;
  std::size_t offset = 0;
  int rc = Z_OK;
  char piece[kPiece];
  do {
    if (stream.avail_in == 0 && offset < bytes.size()) {
      const std::size_t slice = std::min(kMaxSlice, bytes.size() - offset);
      stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data() + offset));
      stream.avail_in = static_cast<uInt>(slice);
      offset += slice;
    }
    const int flush = offset == bytes.size() ? Z_FINISH : Z_NO_FLUSH;
    stream.next_out = reinterpret_cast<Bytef*>(piece);
    stream.avail_out = static_cast<uInt>(kPiece);
    rc = deflate(&stream, flush);
    if (rc == Z_STREAM_ERROR || (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)) {
      deflateEnd(&stream);
      throw std::runtime_error("Screen compression failed");
    }
    out.append(piece, kPiece - stream.avail_out);
  } while (rc != Z_STREAM_END);
  deflateEnd(&stream);
  return out;
}

std::string inflate_raw(std::string_view bytes, std::size_t max_output) {
  z_stream stream{};
  if (inflateInit2(&stream, -15) != Z_OK) throw std::runtime_error("Invalid deflate stream");
  std::string out;
  std::size_t offset = 0;
  int rc = Z_OK;
  char piece[kPiece];
  for (;;) {
    if (stream.avail_in == 0 && offset < bytes.size()) {
      const std::size_t slice = std::min(kMaxSlice, bytes.size() - offset);
      stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data() + offset));
      stream.avail_in = static_cast<uInt>(slice);
      offset += slice;
    }
    stream.next_out = reinterpret_cast<Bytef*>(piece);
    stream.avail_out = static_cast<uInt>(kPiece);
    rc = inflate(&stream, Z_NO_FLUSH);
    const std::size_t produced = kPiece - stream.avail_out;
    const bool failed = (rc != Z_OK && rc != Z_STREAM_END) || out.size() + produced > max_output;
    if (failed) break;
    out.append(piece, produced);
    if (rc == Z_STREAM_END) {
      const bool trailing = stream.avail_in != 0 || offset < bytes.size();
      inflateEnd(&stream);
      if (trailing) throw std::runtime_error("Invalid deflate stream");
      return out;
    }
    if (produced == 0 && stream.avail_in == 0 && offset == bytes.size()) break;  // input ended early
  }
  inflateEnd(&stream);
  throw std::runtime_error("Invalid deflate stream");
}

std::uint32_t crc32(std::string_view bytes, std::uint32_t crc) {
  uLong value = crc;
  std::size_t offset = 0;
  while (offset < bytes.size()) {
    const std::size_t slice = std::min(kMaxSlice, bytes.size() - offset);
    value = ::crc32(value, reinterpret_cast<const Bytef*>(bytes.data() + offset), static_cast<uInt>(slice));
    offset += slice;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace plintera::platform
