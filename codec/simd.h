/* codec/simd.h: which vector kernels a build compiles, and the prefetch hint */
#pragma once

// SSE2 kernels where the compiler targets SSE2 (x86-64 always, 32-bit x86 with -msse2),
// unless VORL_SCALAR asks for the portable code alone: what every other CPU runs, built
// on x86 too so that it is tested there.
#if defined(__SSE2__) && !defined(VORL_SCALAR)
#define VORL_SSE2 1
#include <emmintrin.h>
#endif

// Kernels that also move 64-bit lanes to and from general registers.
#if defined(VORL_SSE2) && defined(__x86_64__)
#define VORL_SSE2_X64 1
#endif

namespace vorl {

// A hint that p will be read soon; nothing where the compiler offers no such builtin.
inline void prefetch([[maybe_unused]] const void *p) noexcept {
#if defined(__GNUC__)
    __builtin_prefetch(p);
#endif
}

}  // namespace vorl
