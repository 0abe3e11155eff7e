/*
 * Computes the job fingerprint, a SHA-256 digest written as 64 lowercase hex digits, over bytes
 * given in one or more update calls. update fills a 64-byte pending buffer, hashes whole blocks
 * straight from the caller's memory and keeps the remainder, while total_ counts every byte.
 * digest pads the remainder with the marker and bit length, compresses the last one or two blocks
 * and formats the eight state words. The block compression is either a portable loop or, on x86-64
 * processors reporting the tested SHA and SSE4.1 feature bits, the processor's SHA extensions;
 * both update the same eight-word state. digest finishes the state in place, so it is called once,
 * after the last update.
 */
#include "gcode/fingerprint.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace plintera::driver {

namespace {

using State = std::array<std::uint32_t, 8>;

// Caps total input below 2^61 bytes so the bit length total_ * 8 always fits in 64 bits.
constexpr std::uint64_t kMaxInputBytes = (std::uint64_t{1} << 61) - 1;

constexpr State kInitialState = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

alignas(16) constexpr std::uint32_t kRoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr std::uint32_t rotr(std::uint32_t x, int n) {
  return (x >> n) | (x << (32 - n));
}

// Reads four bytes as one big-endian word, whatever the host byte order.
std::uint32_t load_be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

void compress_portable(State& state, const unsigned char* blocks, std::size_t count) {
  for (; count > 0; --count, blocks += 64) {
    std::uint32_t w[64];
    // The first 16 schedule words come straight from the block; words 16 to 63 are derived from
    // earlier ones.
    for (int i = 0; i < 16; ++i) w[i] = load_be32(blocks + 4 * i);
    for (int i = 16; i < 64; ++i) {
      const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int i = 0; i < 64; ++i) {
      const std::uint32_t s1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
      const std::uint32_t ch = (e & f) ^ (~e & g);
      const std::uint32_t t1 = h + s1 + ch + kRoundConstants[i] + w[i];
      const std::uint32_t s0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
      const std::uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
      const std::uint32_t t2 = s0 + maj;
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    // Adding the working variables back into the state chains this block to the next.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

#if defined(__x86_64__)
// The same compression with the processor's SHA extensions. The state is
// kept in the ABEF/CDGH register layout those instructions use.
__attribute__((target("sha,sse4.1"))) void compress_sha_ni(State& state, const unsigned char* blocks,
                                                           std::size_t count) {
  const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0]));     // A B C D
  __m128i state1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4]));  // E F G H
  tmp = _mm_shuffle_epi32(tmp, 0xB1);                                             // B A D C
  state1 = _mm_shuffle_epi32(state1, 0x1B);                                       // H G F E
  // Packs the eight words into the two-register layout the SHA round instructions take.
  __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);                               // A B E F
  state1 = _mm_blend_epi16(state1, tmp, 0xF0);                                    // C D G H

  // kRoundConstants is 16-byte aligned, so each group of four constants loads with an aligned
  // load.
  const auto* k = reinterpret_cast<const __m128i*>(kRoundConstants);
  for (; count > 0; --count, blocks += 64) {
    const __m128i saved0 = state0;
    const __m128i saved1 = state1;
    __m128i msg[4];
    for (int i = 0; i < 4; ++i) {
      msg[i] =
          _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * i)), byte_swap);
    }
    // Sixteen groups of four rounds; the schedule runs three groups ahead.
    for (int group = 0; group < 16; ++group) {
      // msg[g & 3] holds the four schedule words for rounds 4g to 4g+3; the four registers are
      // reused in rotation.
      __m128i& current = msg[group & 3];
      __m128i m = _mm_add_epi32(current, _mm_load_si128(k + group));
      // Each rnds2 runs two rounds using the low two words of m; the shuffle moves the high two
      // down for the next pair.
      state1 = _mm_sha256rnds2_epu32(state1, state0, m);
      m = _mm_shuffle_epi32(m, 0x0E);
      state0 = _mm_sha256rnds2_epu32(state0, state1, m);
      if (group >= 3 && group < 15) {
        // W[g+1] += alignr(W[g], W[g-1]); W[g+1] = msg2(W[g+1], W[g])
        __m128i& w_next = msg[(group + 1) & 3];
        const __m128i& w_cur = msg[group & 3];
        const __m128i& w_prev = msg[(group + 3) & 3];
        w_next = _mm_add_epi32(w_next, _mm_alignr_epi8(w_cur, w_prev, 4));
        w_next = _mm_sha256msg2_epu32(w_next, w_cur);
      }
      if (group >= 1 && group < 13) {
        // Start the schedule of group+3: W[g-1] = msg1(W[g-1], W[g]).
        __m128i& w_prev = msg[(group + 3) & 3];
        w_prev = _mm_sha256msg1_epu32(w_prev, msg[group & 3]);
      }
    }
    // Adds the saved state back, as the portable loop does per block.
    state0 = _mm_add_epi32(state0, saved0);
    state1 = _mm_add_epi32(state1, saved1);
  }

  // Converts the two registers back to the plain A to H order before storing.
  tmp = _mm_shuffle_epi32(state0, 0x1B);        // F E B A
  state1 = _mm_shuffle_epi32(state1, 0xB1);     // D C H G
  state0 = _mm_blend_epi16(tmp, state1, 0xF0);  // D C B A
  state1 = _mm_alignr_epi8(state1, tmp, 8);     // H G F E
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), state0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), state1);
}
#endif

using CompressFn = void (*)(State&, const unsigned char*, std::size_t);

CompressFn select_compress() {
#if defined(__x86_64__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  // Both leaf-1 feature bits must be set together with the leaf-7 SHA bit before the accelerated
  // path is chosen.
  const bool sse41 = __get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & (1u << 19)) && (ecx & (1u << 9));
  const bool sha = __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) && (ebx & (1u << 29));
  if (sse41 && sha) return compress_sha_ni;
#endif
  return compress_portable;
}

}  // namespace

JobFingerprint::JobFingerprint() : state_(kInitialState) {
  // The processor is probed once, on the first constructor call; later objects reuse the chosen
  // function.
  static const CompressFn compress = select_compress();
  compress_ = compress;
}

// Always uses the portable compression, whatever the processor reports.
JobFingerprint::JobFingerprint(detail::PortableBlocks)
    : compress_(compress_portable), state_(kInitialState) {}

void JobFingerprint::update(std::string_view bytes) {
  // Written as a subtraction so the check cannot itself overflow; total_ never exceeds
  // kMaxInputBytes.
  if (bytes.size() > kMaxInputBytes - total_) throw std::length_error("SHA-256 input is too large");
  total_ += bytes.size();
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t size = bytes.size();
  // Tops up a partly filled pending block first; if the new bytes still do not complete it,
  // nothing is compressed.
  if (pending_size_ > 0) {
    const std::size_t take = std::min(size, sizeof pending_ - pending_size_);
    std::memcpy(pending_ + pending_size_, data, take);
    pending_size_ += take;
    data += take;
    size -= take;
    if (pending_size_ < sizeof pending_) return;
    compress_(state_, pending_, 1);
    pending_size_ = 0;
  }
  // Whole blocks are hashed where they lie, never copied.
  const std::size_t whole_blocks = size / 64;
  if (whole_blocks > 0) compress_(state_, data, whole_blocks);
  // Fewer than 64 bytes remain here, and they are kept for the next update or for digest.
  pending_size_ = size % 64;
  if (pending_size_ > 0) std::memcpy(pending_, data + whole_blocks * 64, pending_size_);
}

std::string JobFingerprint::digest() {
  // The tail, the 0x80 marker, zero bytes and the bit length fill one or two
  // final blocks.
  unsigned char tail[128] = {};
  const std::size_t rest = pending_size_;
  if (rest > 0) std::memcpy(tail, pending_, rest);
  tail[rest] = 0x80;
  // One block fits the remainder, the marker and eight length bytes only if the remainder is under
  // 56 bytes; e.g. 55 bytes put the marker at 55 and the length at 56 to 63, while 56 bytes need
  // two blocks.
  const std::size_t tail_blocks = rest < 56 ? 1 : 2;
  const std::uint64_t bit_length = total_ * 8;
  for (int i = 0; i < 8; ++i) {
    // Writes the bit length big-endian into the last eight bytes of the final block.
    tail[tail_blocks * 64 - 1 - i] = static_cast<unsigned char>(bit_length >> (8 * i));
  }
  compress_(state_, tail, tail_blocks);

  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex(64, '0');
  for (int word = 0; word < 8; ++word) {
    for (int nibble = 0; nibble < 8; ++nibble) {
      // Each state word becomes eight hex digits, most significant nibble first.
      hex[word * 8 + nibble] = kHex[(state_[word] >> (28 - 4 * nibble)) & 0xF];
    }
  }
  return hex;
}

// One-shot form: a fresh fingerprint over all bytes, with the compression chosen for this
// processor.
std::string fingerprint_job(std::string_view bytes) {
  JobFingerprint fingerprint;
  fingerprint.update(bytes);
  return fingerprint.digest();
}

std::string detail::fingerprint_job_portable(std::string_view bytes) {
  JobFingerprint fingerprint{detail::PortableBlocks{}};
  fingerprint.update(bytes);
  return fingerprint.digest();
}

}  // namespace plintera::driver
