// Magnitude spectra of 2048-sample real frames, several frames at a time.
//
// The transform is a forward, unnormalised DFT in single precision: a
// 1024-point complex FFT (radix 4, self-sorting) of the frame's even and
// odd samples, then the split that turns it into the real frame's spectrum.
// Each SIMD lane carries its own frame, so every step is the same
// arithmetic on all lanes and a frame's result does not depend on which
// lane it ran in. Magnitudes are hypot(re, im) of the single-precision
// spectrum, rounded once from double precision.
//
// The twiddle tables are made once per process; an instance owns its work
// buffers and allocates nothing after construction. One instance per thread.
#pragma once

#include <cstddef>
#include <vector>

namespace melvra::modules {

class RealFft2048 {
 public:
  static constexpr std::size_t kSize = 2048;
  static constexpr std::size_t kBins = kSize / 2;
  static constexpr std::size_t kLanes = 4;

  RealFft2048();

  // For each of the `count` (at most kLanes) frames, frames[l][j] × window[j]
  // for j < kSize is transformed and |X[k]| for bin_begin <= k < bin_end
  // (bin_end <= kBins) is written to out[l][k - bin_begin].
  void magnitudes(const float* const* frames, std::size_t count, const float* window, std::size_t bin_begin,
                  std::size_t bin_end, float* const* out);

 private:
  struct Lanes;
  std::vector<float> buffer_a_;
  std::vector<float> buffer_b_;
};

}  // namespace melvra::modules
