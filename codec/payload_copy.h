/* codec/payload_copy.h: copying a string's code points into a wider or equal result */
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <cstring>

#include "unicode_util.h"

namespace vorl {

// Short strings take fixed-size moves with no branch on their length; longer ones a
// plain copy. Every function here may write up to `payload_slack` units past dst + n:
// the caller owns that room and writes over it afterwards.
inline constexpr Py_ssize_t payload_slack = 16;

namespace payload_detail {

// 16 bytes of units, and the same units widened to each wider width.
typedef Py_UCS1 ucs1x16 __attribute__((vector_size(16)));
typedef Py_UCS2 ucs2x8 __attribute__((vector_size(16)));
typedef Py_UCS4 ucs4x4 __attribute__((vector_size(16)));
typedef Py_UCS2 ucs2x16 __attribute__((vector_size(32)));
typedef Py_UCS4 ucs4x16 __attribute__((vector_size(64)));
typedef Py_UCS4 ucs4x8 __attribute__((vector_size(32)));

template <typename In>
struct Lanes;
template <>
struct Lanes<Py_UCS1> {
    using type = ucs1x16;
    using to2 = ucs2x16;
    using to4 = ucs4x16;
};
template <>
struct Lanes<Py_UCS2> {
    using type = ucs2x8;
    using to2 = ucs2x8;
    using to4 = ucs4x8;
};
template <>
struct Lanes<Py_UCS4> {
    using type = ucs4x4;
    using to2 = void;
    using to4 = ucs4x4;
};

template <typename In>
using lanes16 = typename Lanes<In>::type;

// Stores the 16 bytes `v` (16 / sizeof(In) units) at dst as Out units.
template <typename Out, typename In>
inline void store_widened(Out *dst, lanes16<In> v) noexcept {
    if constexpr (sizeof(Out) == sizeof(In)) {
        std::memcpy(dst, &v, 16);
    } else if constexpr (sizeof(Out) == 2) {
        const auto wide = __builtin_convertvector(v, typename Lanes<In>::to2);
        std::memcpy(dst, &wide, sizeof wide);
    } else {
        const auto wide = __builtin_convertvector(v, typename Lanes<In>::to4);
        std::memcpy(dst, &wide, sizeof wide);
    }
}

}  // namespace payload_detail

// Copies the n code units at `src` (n * sizeof(In) <= 16) to `dst`. The 16 bytes that end
// where the string ends are read and shifted down: every byte read lies inside the
// string's own object, whose header (at least 16 bytes) comes right before a compact
// string's data. The units shifted in past the payload are zero.
template <typename Out, typename In>
inline void copy_short(Out *dst, const In *src, Py_ssize_t n) noexcept {
    unsigned __int128 window;
    std::memcpy(&window, reinterpret_cast<const unsigned char *>(src + n) - 16, 16);
    // An empty payload shifts by 0 (128 masked) and leaves only slack behind.
    const auto shift = static_cast<unsigned>(128 - 8 * sizeof(In) * static_cast<size_t>(n)) & 127u;
    window >>= shift;
    payload_detail::lanes16<In> v;
    std::memcpy(&v, &window, 16);
    payload_detail::store_widened<Out, In>(dst, v);
}

// The same for 16 < n * sizeof(In) <= 32: the first and the last 16 bytes, overlapping.
template <typename Out, typename In>
inline void copy_medium(Out *dst, const In *src, Py_ssize_t n) noexcept {
    constexpr Py_ssize_t per16 = 16 / sizeof(In);
    payload_detail::lanes16<In> head, tail;
    std::memcpy(&head, src, 16);
    std::memcpy(&tail, src + n - per16, 16);
    payload_detail::store_widened<Out, In>(dst, head);
    payload_detail::store_widened<Out, In>(dst + n - per16, tail);
}

// Copies the n code points of a compact string's storage `src` into dst, widening them
// to Out (never narrower than In).
template <typename Out, typename In>
inline void copy_payload(Out *dst, const In *src, Py_ssize_t n) noexcept {
    static_assert(sizeof(Out) >= sizeof(In));
    static_assert(sizeof(PyASCIIObject) >= 16, "a compact string's header covers the short read");
    const auto bytes = static_cast<size_t>(n) * sizeof(In);
    if (bytes <= 16) [[likely]] {
        copy_short(dst, src, n);
    } else if (bytes <= 32) {
        copy_medium(dst, src, n);
    } else {
        copy_units(dst, src, n);
    }
}

}  // namespace vorl
