/*
 * Turns a 64-bit seed into a repeatable stream of words and that stream into normal samples. The
 * seed is stretched into a key, the key fills a state whose counter moves on by one per block, and
 * each block hands out sixteen words in order. The sampler takes words in pairs and draws more
 * after a rejection, so samples use varying amounts of the stream. Adding, dropping or reordering
 * a draw therefore shifts what later calls return.
 */
#include "util/rng.h"

#include <bit>
#include <cassert>
#include <cmath>

namespace lorq {

// ---- ChaCha block function ------------------------------------------------------------------

void chacha_quarter_round(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d) {
  a += b;
  d = std::rotl(d ^ a, 16);
  c += d;
  b = std::rotl(b ^ c, 12);
  a += b;
  d = std::rotl(d ^ a, 8);
  c += d;
  b = std::rotl(b ^ c, 7);
}

ChaChaState chacha_input_state(const std::array<uint32_t, 8>& key, uint64_t counter,
                               uint64_t stream) {
  ChaChaState s{};
  s[0] = 0x61707865;  // "expa"
  s[1] = 0x3320646e;  // "nd 3"
  s[2] = 0x79622d32;  // "2-by"
  s[3] = 0x6b206574;  // "te k"
  for (size_t i = 0; i < 8; ++i) s[4 + i] = key[i];
  s[12] = static_cast<uint32_t>(counter);
  s[13] = static_cast<uint32_t>(counter >> 32);
  s[14] = static_cast<uint32_t>(stream);
  s[15] = static_cast<uint32_t>(stream >> 32);
  return s;
}

ChaChaState chacha_block(const ChaChaState& input, int rounds) {
  // The loop does two rounds per pass, so an odd number would be rounded up: 11 would run 12.
  assert(rounds > 0 && rounds % 2 == 0);
  ChaChaState w = input;
  for (int r = 0; r < rounds; r += 2) {
    // Column round.
    chacha_quarter_round(w[0], w[4], w[8], w[12]);
    chacha_quarter_round(w[1], w[5], w[9], w[13]);
    chacha_quarter_round(w[2], w[6], w[10], w[14]);
    chacha_quarter_round(w[3], w[7], w[11], w[15]);
    // Diagonal round.
    chacha_quarter_round(w[0], w[5], w[10], w[15]);
    chacha_quarter_round(w[1], w[6], w[11], w[12]);
    chacha_quarter_round(w[2], w[7], w[8], w[13]);
    chacha_quarter_round(w[3], w[4], w[9], w[14]);
  }
  // Without this addition the rounds could be run backwards from the output to the key.
  for (size_t i = 0; i < 16; ++i) w[i] += input[i];
  return w;
}

// ---- Generator ------------------------------------------------------------------------------

std::array<uint32_t, 8> pcg32_expand_seed(uint64_t seed) {
  constexpr uint64_t kMultiplier = 0x5851F42D4C957F2DULL;
  constexpr uint64_t kIncrement = 0xA17654E46FBE17F3ULL;
  std::array<uint32_t, 8> key{};
  uint64_t state = seed;
  for (auto& word : key) {
    // Advances before the output is taken, so seed 0 draws its first word from kIncrement and not
    // from zero.
    state = state * kMultiplier + kIncrement;
    const auto xorshifted = static_cast<uint32_t>(((state >> 18) ^ state) >> 27);
    word = std::rotr(xorshifted, static_cast<int>(state >> 59));
  }
  return key;
}

ChaCha12Rng::ChaCha12Rng(uint64_t seed)
    : input_(chacha_input_state(pcg32_expand_seed(seed), 0, 0)) {}

void ChaCha12Rng::refill() {
  // Uses the counter before it is advanced, so the first block has counter 0.
  block_ = chacha_block(input_, kRounds);
  // Advance the 64-bit counter in words 12 (low) and 13 (high).
  if (++input_[12] == 0) ++input_[13];
  index_ = 0;
}

uint32_t ChaCha12Rng::next_u32() {
  if (index_ >= block_.size()) refill();
  return block_[index_++];
}

uint64_t ChaCha12Rng::next_u64() {
  // Separate statements fix which word is drawn first; within one expression the order of the two
  // calls would be unspecified.
  const uint64_t low = next_u32();
  const uint64_t high = next_u32();
  return low | (high << 32);
}

// ---- Normal samples -------------------------------------------------------------------------

namespace {

double normal_density(double x) { return std::exp(-0.5 * x * x); }

NormalZiggurat build_normal_ziggurat() {
  NormalZiggurat z;
  constexpr int n = NormalZiggurat::kLayers;
  const double r = NormalZiggurat::kR;
  const double v = NormalZiggurat::kV;
  z.x[0] = v / normal_density(r);
  z.x[1] = r;
  // Fills x[2] to x[255]. The last edge is set to 0 directly, since rounding could push the
  // logarithm's argument above 1 and make the root NaN.
  for (int i = 1; i < n - 1; ++i) {
    z.x[i + 1] = std::sqrt(-2.0 * std::log(normal_density(z.x[i]) + v / z.x[i]));
  }
  z.x[n] = 0.0;
  for (int i = 0; i <= n; ++i) z.fx[i] = normal_density(z.x[i]);
  return z;
}

// This is 2^-53. The shifted value has 53 bits, which a double holds exactly, so the largest
// result is 1 - 2^-53 and stays below 1.
constexpr double kTwoPowMinus53 = 1.0 / 9007199254740992.0;

// Bits 11-63 as a uniform in [0, 1).
double unit_closed_open(uint64_t bits) { return static_cast<double>(bits >> 11) * kTwoPowMinus53; }

// Bits 11-63 as a uniform in (0, 1], safe for a logarithm.
double unit_open_closed(uint64_t bits) {
  // Adding 1 moves the range: all bits zero gives 2^-53, all ones gives exactly 1.
  return static_cast<double>((bits >> 11) + 1) * kTwoPowMinus53;
}

}  // namespace

const NormalZiggurat& normal_ziggurat() {
  static const NormalZiggurat tables = build_normal_ziggurat();
  return tables;
}

double standard_normal(ChaCha12Rng& rng) {
  const NormalZiggurat& z = normal_ziggurat();
  for (;;) {
    const uint64_t bits = rng.next_u64();
    const size_t i = static_cast<size_t>(bits & 0xff);
    const bool negative = ((bits >> 8) & 1) != 0;
    const double x = unit_closed_open(bits) * z.x[i];

    // Left of the next edge the whole height of the layer lies under the curve, so no density is
    // needed. In layer 255 that edge is 0, so the wedge test decides.
    if (x < z.x[i + 1]) return negative ? -x : x;

    // The candidate was at or beyond r, so its value is dropped and only its sign is kept.
    if (i == 0) {
      // Tail beyond r (Marsaglia): x = -ln(U1) / r, y = -ln(U2), accepted when 2y >= x^2.
      const double r = NormalZiggurat::kR;
      double tx;
      double ty;
      do {
        tx = -std::log(unit_open_closed(rng.next_u64())) / r;
        ty = -std::log(unit_open_closed(rng.next_u64()));
      } while (ty + ty < tx * tx);
      return negative ? -(r + tx) : r + tx;
    }

    // Wedge between x[i + 1] and x[i]: a height uniform in [f(x[i]), f(x[i + 1])).
    const double y = z.fx[i] + (z.fx[i + 1] - z.fx[i]) * unit_closed_open(rng.next_u64());
    // On rejection the loop draws a new layer and sign too; keeping the old layer would distort
    // the distribution.
    if (y < normal_density(x)) return negative ? -x : x;
  }
}

float standard_normal_f32(ChaCha12Rng& rng) { return static_cast<float>(standard_normal(rng)); }

}  // namespace lorq
