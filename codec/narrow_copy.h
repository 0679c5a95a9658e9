/* codec/narrow_copy.h: copying a text's code units into a new string of narrower storage */
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <cstring>

#include "simd.h"
#include "unicode_util.h"

namespace vorl {

// A payload of a wide text whose widest character fits a narrower storage is copied eight
// code points a step, the last step ending where the payload ends. A payload shorter than
// eight therefore reads up to seven units before its start, inside the text (after at
// least an H digit and a length character) or its header, and writes up to seven units
// before its copy, into the new string's header, which is filled in after the copy.
inline constexpr Py_ssize_t narrow_step = 8;

// A payload starts two units into its text at the earliest; a text wider than one byte
// has the longer header.
static_assert(sizeof(PyCompactUnicodeObject) >= (narrow_step - 1 - 2) * sizeof(Py_UCS4),
              "a step reaching before a text's first payload stays in the text's header");
static_assert(sizeof(PyASCIIObject) >= (narrow_step - 1) * sizeof(Py_UCS2),
              "a step reaching before a copy stays in the new string's header");

namespace narrow_detail {

#if defined(VORL_SSE2)

inline __m128i load(const void *p) noexcept { return _mm_loadu_si128(static_cast<const __m128i *>(p)); }

// Eight UCS-4 code points below 0x10000 as eight UCS-2 units. The signed pack saturates
// at 0x7FFF, so the units are moved into the signed range and back.
inline __m128i pack_to_ucs2(const Py_UCS4 *src) noexcept {
    const __m128i bias32 = _mm_set1_epi32(0x8000);
    const __m128i packed = _mm_packs_epi32(_mm_sub_epi32(load(src), bias32), _mm_sub_epi32(load(src + 4), bias32));
    return _mm_xor_si128(packed, _mm_set1_epi16(static_cast<short>(0x8000)));
}

// Eight units below 0x100 as eight bytes in the low half.
inline __m128i pack_to_ucs1(const Py_UCS4 *src) noexcept {
    const __m128i words = _mm_packs_epi32(load(src), load(src + 4));  // below 0x100: no saturation
    return _mm_packus_epi16(words, words);
}

inline __m128i pack_to_ucs1(const Py_UCS2 *src) noexcept {
    const __m128i words = load(src);
    return _mm_packus_epi16(words, words);
}

// narrow_step units from src as Out units at dst.
template <typename Out, typename In>
inline void narrow_one_step(Out *dst, const In *src) noexcept {
    if constexpr (sizeof(Out) == 2) {
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst), pack_to_ucs2(src));
    } else {
        _mm_storel_epi64(reinterpret_cast<__m128i *>(dst), pack_to_ucs1(src));
    }
}

#else  // portable: one unit at a time

template <typename Out, typename In>
inline void narrow_one_step(Out *dst, const In *src) noexcept {
    for (Py_ssize_t k = 0; k < narrow_step; ++k) dst[k] = static_cast<Out>(src[k]);
}

#endif

}  // namespace narrow_detail

// Copies src[0 .. n), n >= 1, every unit of which fits Out, into dst (Out narrower than
// In), with the reach before both described above.
template <typename Out, typename In>
inline void copy_narrowing(Out *dst, const In *src, Py_ssize_t n) noexcept {
    static_assert(sizeof(Out) < sizeof(In));
    for (Py_ssize_t at = 0; at < n - narrow_step; at += narrow_step) {
        narrow_detail::narrow_one_step(dst + at, src + at);
    }
    narrow_detail::narrow_one_step(dst + n - narrow_step, src + n - narrow_step);
}

}  // namespace vorl
