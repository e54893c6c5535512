#include "frame/simd.h"

namespace tamsorin::frame_detail {

Simd best_simd() {
#if defined(__x86_64__)
  // The AVX2 loops also use SSSE3 shuffles, which every AVX2 processor has.
  static const Simd best = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("ssse3") ? Simd::Avx2 : Simd::Sse2;
  return best;
#else
  return Simd::Plain;
#endif
}

std::vector<Simd> available_simd() {
  std::vector<Simd> v{Simd::Plain};
  if (best_simd() >= Simd::Sse2) v.push_back(Simd::Sse2);
  if (best_simd() >= Simd::Avx2) v.push_back(Simd::Avx2);
  return v;
}

const char* simd_name(Simd s) {
  switch (s) {
    case Simd::Plain:
      return "plain";
    case Simd::Sse2:
      return "sse2";
    case Simd::Avx2:
      return "avx2";
  }
  return "?";
}

}  // namespace tamsorin::frame_detail
