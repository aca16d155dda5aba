// Deterministic random source of the multi-vector encoder: a ChaCha stream generator with 12
// rounds keyed from a 64-bit seed, and a ziggurat sampler of the standard normal distribution.
//
// The stream is part of the stored format in effect: an encoder rebuilt from the same seed must
// draw the same matrices, so nothing here may change the sequence a seed produces.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace lorq {

// ---- ChaCha block function ------------------------------------------------------------------

// The sixteen 32-bit words of a ChaCha state.
using ChaChaState = std::array<uint32_t, 16>;

// One quarter round on a, b, c, d (in place).
void chacha_quarter_round(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d);

// The input state for a 256-bit key (eight little-endian words), a 64-bit block counter and a
// 64-bit stream number. Layout: words 0-3 the "expand 32-byte k" constants, 4-11 the key,
// 12 the counter's low half, 13 its high half, 14 the stream's low half, 15 its high half.
// (A 32-bit counter with a 96-bit nonce n0 n1 n2 is the same state with
// counter = counter32 | n0 << 32 and stream = n1 | n2 << 32.)
ChaChaState chacha_input_state(const std::array<uint32_t, 8>& key, uint64_t counter,
                               uint64_t stream);

// The block function: `rounds` rounds (an even number; column and diagonal rounds alternate)
// applied to a copy of `input`, then the input added word by word.
ChaChaState chacha_block(const ChaChaState& input, int rounds);

// ---- Generator ------------------------------------------------------------------------------

// The 256-bit key derived from a 64-bit seed: eight outputs of the PCG32 step, the first output
// becoming key word 0 (bytes 0-3, little-endian). The state starts at the seed; each step sets
//   state = state * 0x5851F42D4C957F2D + 0xA17654E46FBE17F3 (mod 2^64)
// and outputs rotate_right(uint32(((state >> 18) ^ state) >> 27), state >> 59).
std::array<uint32_t, 8> pcg32_expand_seed(uint64_t seed);

// ChaCha with 12 rounds, key from pcg32_expand_seed(seed), stream 0, block counter from 0.
// Output words are handed out in block order; a new block (counter + 1) is computed when the
// current one is used up.
class ChaCha12Rng {
 public:
  static constexpr int kRounds = 12;

  explicit ChaCha12Rng(uint64_t seed);

  uint32_t next_u32();

  // Two consecutive words of the stream, the first one the low half:
  //   next_u64() == next_u32() | uint64_t(next_u32()) << 32
  // (a pair may straddle two blocks).
  uint64_t next_u64();

 private:
  void refill();

  ChaChaState input_{};
  ChaChaState block_{};
  size_t index_ = 16;  // next word of block_ to hand out; 16 = exhausted
};

// ---- Normal samples -------------------------------------------------------------------------

// The ziggurat for the standard normal density f(x) = exp(-x^2 / 2) (unnormalised) with 256
// layers of equal area v, the base layer being the rectangle [0, r) x [0, f(r)) plus the tail
// beyond r. x[0] = v / f(r) (the virtual width of the base layer), x[1] = r,
// x[i + 1] = f^-1(f(x[i]) + v / x[i]), x[256] = 0; fx[i] = f(x[i]) (fx[256] = 1).
struct NormalZiggurat {
  static constexpr int kLayers = 256;
  static constexpr double kR = 3.6541528853610088;
  static constexpr double kV = 0.00492867323399;

  std::array<double, kLayers + 1> x{};
  std::array<double, kLayers + 1> fx{};
};

// The tables, computed once on first use.
const NormalZiggurat& normal_ziggurat();

// A standard normal sample. Each attempt takes one next_u64() output u:
//   bits 0-7   the layer i,
//   bit 8      the sign (set = negative),
//   bits 11-63 a uniform in [0, 1): (u >> 11) * 2^-53, scaled by x[i] to the candidate;
//   bits 9-10  unused.
// A candidate below x[i + 1] is accepted at once. Otherwise, in layer 0 the tail beyond r is
// sampled by Marsaglia's method (one next_u64() per uniform, each mapped into (0, 1]); in the
// other layers a further next_u64() gives the height (bits 11-63 as above) for the wedge test
// against the density, and a rejected attempt starts over.
double standard_normal(ChaCha12Rng& rng);

// standard_normal rounded to the nearest float.
float standard_normal_f32(ChaCha12Rng& rng);

}  // namespace lorq
