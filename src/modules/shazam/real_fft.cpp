#include "modules/shazam/real_fft.h"

#include <cmath>
#include <numbers>
#include <utility>

namespace melvra::modules {

namespace {

// Four lanes of single precision: one SSE register on x86-64.
using V4 = float __attribute__((vector_size(16)));
struct Cx {
  V4 re;
  V4 im;
};
static_assert(sizeof(Cx) == 2 * RealFft2048::kLanes * sizeof(float));
static_assert(__STDCPP_DEFAULT_NEW_ALIGNMENT__ >= alignof(Cx));

constexpr std::size_t kHalf = RealFft2048::kBins;  // points of the complex transform

// exp(-2πik/1024) for the complex passes and exp(-2πik/2048) for the split,
// each computed in double precision and rounded once.
struct Twiddles {
  float half_re[kHalf];
  float half_im[kHalf];
  float full_re[kHalf];
  float full_im[kHalf];
};

const Twiddles& twiddles() {
  static const Twiddles table = [] {
    Twiddles t{};
    for (std::size_t k = 0; k < kHalf; ++k) {
      const double half = 2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(kHalf);
      const double full = half / 2.0;
      t.half_re[k] = static_cast<float>(std::cos(half));
      t.half_im[k] = static_cast<float>(-std::sin(half));
      t.full_re[k] = static_cast<float>(std::cos(full));
      t.full_im[k] = static_cast<float>(-std::sin(full));
    }
    return t;
  }();
  return table;
}

inline Cx times(const Cx& a, float wr, float wi) { return {a.re * wr - a.im * wi, a.re * wi + a.im * wr}; }

// One self-sorting radix-4 pass over `n`-point sub-transforms at stride `s`.
void radix4_pass(const Cx* x, Cx* y, std::size_t n, std::size_t s, const Twiddles& t) {
  const std::size_t m = n / 4;
  for (std::size_t p = 0; p < m; ++p) {
    const float w1r = t.half_re[p * s], w1i = t.half_im[p * s];
    const float w2r = t.half_re[2 * p * s], w2i = t.half_im[2 * p * s];
    const float w3r = t.half_re[3 * p * s], w3i = t.half_im[3 * p * s];
    for (std::size_t q = 0; q < s; ++q) {
      const Cx& a = x[q + s * p];
      const Cx& b = x[q + s * (p + m)];
      const Cx& c = x[q + s * (p + 2 * m)];
      const Cx& d = x[q + s * (p + 3 * m)];
      const Cx apc{a.re + c.re, a.im + c.im};
      const Cx amc{a.re - c.re, a.im - c.im};
      const Cx bpd{b.re + d.re, b.im + d.im};
      const Cx bmd{b.re - d.re, b.im - d.im};
      y[q + s * (4 * p)] = {apc.re + bpd.re, apc.im + bpd.im};
      y[q + s * (4 * p + 1)] = times({amc.re + bmd.im, amc.im - bmd.re}, w1r, w1i);
      y[q + s * (4 * p + 2)] = times({apc.re - bpd.re, apc.im - bpd.im}, w2r, w2i);
      y[q + s * (4 * p + 3)] = times({amc.re - bmd.im, amc.im + bmd.re}, w3r, w3i);
    }
  }
}

}  // namespace

RealFft2048::RealFft2048() : buffer_a_(kHalf * 2 * kLanes), buffer_b_(kHalf * 2 * kLanes) { (void)twiddles(); }

void RealFft2048::magnitudes(const float* const* frames, std::size_t count, const float* window,
                             std::size_t bin_begin, std::size_t bin_end, float* const* out) {
  const Twiddles& t = twiddles();
  Cx* x = reinterpret_cast<Cx*>(buffer_a_.data());
  Cx* y = reinterpret_cast<Cx*>(buffer_b_.data());

  // Even samples become the real parts, odd samples the imaginary parts.
  for (std::size_t n = 0; n < kHalf; ++n) {
    Cx z{};
    for (std::size_t l = 0; l < count; ++l) {
      z.re[l] = frames[l][2 * n] * window[2 * n];
      z.im[l] = frames[l][2 * n + 1] * window[2 * n + 1];
    }
    x[n] = z;
  }
  for (std::size_t n = kHalf, s = 1; n > 1; n /= 4, s *= 4) {
    radix4_pass(x, y, n, s, t);
    std::swap(x, y);
  }

  // X[k] = E[k] + W^k O[k], with E and O the spectra of the even and odd
  // samples taken apart from Z[k] and conj(Z[1024 - k]).
  for (std::size_t k = bin_begin; k < bin_end; ++k) {
    const Cx& zk = x[k];
    const Cx& zm = x[(kHalf - k) % kHalf];
    const V4 er = (zk.re + zm.re) * 0.5f;
    const V4 ei = (zk.im - zm.im) * 0.5f;
    const V4 dr = (zk.re - zm.re) * 0.5f;
    const V4 di = (zk.im + zm.im) * 0.5f;
    const float wr = t.full_re[k], wi = t.full_im[k];
    const V4 re = er + wr * di + wi * dr;
    const V4 im = ei - wr * dr + wi * di;
    // hypot(re, im): exact squares and one rounding of their sum in double
    // precision, then the root rounded to single precision.
    float magnitude[kLanes];
    for (std::size_t l = 0; l < kLanes; ++l) {
      const double r = re[l], i = im[l];
      magnitude[l] = static_cast<float>(__builtin_sqrt(r * r + i * i));
    }
    for (std::size_t l = 0; l < count; ++l) out[l][k - bin_begin] = magnitude[l];
  }
}

}  // namespace melvra::modules
