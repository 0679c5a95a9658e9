/* codec/payload_copy.h: copying a compact string's code points into an equal or wider result */
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <cstring>

#include "format.h"
#include "simd.h"
#include "unicode_util.h"

namespace vorl {

// Short payloads take fixed-size moves with no branch on their length; longer ones a
// plain copy. Every function here may write up to `payload_slack` units past dst + n:
// the caller owns that room and writes over it afterwards. Sources are the storage of
// compact strings, whose header (at least 16 bytes) lies right before their data.
inline constexpr Py_ssize_t payload_slack = 16;

static_assert(sizeof(PyASCIIObject) >= 16, "a compact string's header covers a short read");

namespace payload_detail {

#if defined(VORL_SSE2)

// A count for the 64-bit lane shifts: only its low 64 bits count, and 64 or more (a
// negative count included) clears the lane.
inline __m128i shift_count(long long bits) noexcept {
#if defined(__x86_64__)
    return _mm_cvtsi64_si128(bits);
#else
    return _mm_set_epi64x(0, bits);
#endif
}

// Stores the 16 bytes `v` at dst as Out units (zero-extending narrower In units).
template <typename Out, typename In>
inline void store_widened(Out *dst, __m128i v) noexcept {
    const __m128i zero = _mm_setzero_si128();
    auto *out = reinterpret_cast<__m128i *>(dst);
    if constexpr (sizeof(Out) == sizeof(In)) {
        _mm_storeu_si128(out, v);
    } else if constexpr (sizeof(In) == 1 && sizeof(Out) == 2) {
        _mm_storeu_si128(out, _mm_unpacklo_epi8(v, zero));
        _mm_storeu_si128(out + 1, _mm_unpackhi_epi8(v, zero));
    } else if constexpr (sizeof(In) == 1) {
        const __m128i low = _mm_unpacklo_epi8(v, zero), high = _mm_unpackhi_epi8(v, zero);
        _mm_storeu_si128(out, _mm_unpacklo_epi16(low, zero));
        _mm_storeu_si128(out + 1, _mm_unpackhi_epi16(low, zero));
        _mm_storeu_si128(out + 2, _mm_unpacklo_epi16(high, zero));
        _mm_storeu_si128(out + 3, _mm_unpackhi_epi16(high, zero));
    } else {
        _mm_storeu_si128(out, _mm_unpacklo_epi16(v, zero));
        _mm_storeu_si128(out + 1, _mm_unpackhi_epi16(v, zero));
    }
}

// The 16 bytes that end where the n units at src end, shifted down by whole bytes in
// vector registers (a window assembled from two general registers would pass through
// memory and stall the load). Each 64-bit lane shift by 64 or more gives zero, so one
// formula serves every shift from 0 to 128 bits.
template <typename In>
inline __m128i short_window_vector(const In *src, Py_ssize_t n) noexcept {
    const __m128i window = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + n) - 1);
    const auto bits = static_cast<long long>(128 - 8 * sizeof(In) * static_cast<size_t>(n));
    const __m128i upper = _mm_srli_si128(window, 8);
    return _mm_or_si128(
        _mm_or_si128(_mm_srl_epi64(window, shift_count(bits)), _mm_sll_epi64(upper, shift_count(64 - bits))),
        _mm_srl_epi64(upper, shift_count(bits - 64)));
}

// Copies 0 <= n * sizeof(In) <= 16 bytes: the 16 bytes that end where the payload ends,
// shifted down to its start.
template <typename Out, typename In>
inline void copy_short(Out *dst, const In *src, Py_ssize_t n) noexcept {
    store_widened<Out, In>(dst, short_window_vector(src, n));
}

// Copies 0 <= n * sizeof(In) <= 64 bytes without a branch on the length (payloads of
// mixed lengths would mispredict one): up to three 16-byte moves from the start, then
// the last 16 bytes in place. A payload shorter than 16 bytes makes the moves read where
// its last 16 bytes start (inside its object) and write slack that the last move,
// shifted down to the payload's start, writes over.
template <typename Out, typename In>
inline void copy_within_64(Out *dst, const In *src, Py_ssize_t n) noexcept {
    constexpr Py_ssize_t per16 = 16 / sizeof(In);
    const Py_ssize_t over = n - per16;                         // > 0: longer than 16 bytes
    const Py_ssize_t past = over > 0 ? over : 0;               // where the last 16 bytes start
    const Py_ssize_t second = past < per16 ? past : per16;     // then [16, 32) or the last 16
    const Py_ssize_t third = past > per16 ? past - per16 : 0;  // then the 16 before the last
    const Py_ssize_t shorter = over > 0 ? 0 : over;            // reads of a shorter payload
    const auto move = [&](Py_ssize_t at) noexcept {
        store_widened<Out, In>(dst + at, _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + at + shorter)));
    };
    move(0);
    move(second);
    move(third);
    store_widened<Out, In>(dst + past, short_window_vector(src + past, n - past));
}

// Lanes of four code points above U+FFFF, as bits 0 to 3.
inline unsigned astral_lanes(__m128i v) noexcept {
    return static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(v, _mm_set1_epi32(0xFFFF)))));
}

inline constexpr unsigned char bits_of_4[16] = {0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4};

inline constexpr unsigned char bits_of_8[256] = {
#define VORL_B2(n) n, n + 1, n + 1, n + 2
#define VORL_B4(n) VORL_B2(n), VORL_B2(n + 1), VORL_B2(n + 1), VORL_B2(n + 2)
#define VORL_B6(n) VORL_B4(n), VORL_B4(n + 1), VORL_B4(n + 1), VORL_B4(n + 2)
    VORL_B6(0), VORL_B6(1), VORL_B6(1), VORL_B6(2)
#undef VORL_B6
#undef VORL_B4
#undef VORL_B2
};

// A UCS-4 string of two code points or more may be read as its last 64 bytes: a header
// of 56 bytes (64-bit builds) covers what lies before a shorter one.
inline constexpr bool header_covers_64 = sizeof(PyCompactUnicodeObject) >= 64 - 2 * sizeof(Py_UCS4);

// Code points above U+FFFF among the n of UCS-4 storage. Up to 16 of them are read as
// the four vectors that end where the string ends (from the header on where it is
// shorter), the lanes before the string masked off: no branch on the length. Where the
// header is shorter, they go four at a time like longer strings.
inline Py_ssize_t count_astral(const Py_UCS4 *src, Py_ssize_t n) noexcept {
    if (n <= 1) return n == 1 && src[0] > 0xFFFF;
    if (header_covers_64 && n <= 16) {
        const auto *end = reinterpret_cast<const __m128i *>(src + n);
        const unsigned lanes = astral_lanes(_mm_loadu_si128(end - 4)) | astral_lanes(_mm_loadu_si128(end - 3)) << 4 |
                               astral_lanes(_mm_loadu_si128(end - 2)) << 8 |
                               astral_lanes(_mm_loadu_si128(end - 1)) << 12;
        const unsigned ours = lanes >> (16 - n);
        return bits_of_8[ours & 0xFF] + bits_of_8[ours >> 8];
    }
    Py_ssize_t hits = 0, i = 0;
    for (; n - i > 4; i += 4)
        hits += bits_of_4[astral_lanes(_mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i)))];
    // The last four: the first 4 - (n - i) of them are counted already.
    const unsigned last = astral_lanes(_mm_loadu_si128(reinterpret_cast<const __m128i *>(src + n - 4)));
    return hits + bits_of_4[(last >> (4 - (n - i))) & 0xF];
}

// Copies 16 < `bytes` <= 64 bytes as four 16-byte moves: the first two and the last two
// of a 32-byte span at each end, which cover the range for any such length.
inline void copy_up_to_64(void *dst, const void *src, size_t bytes) noexcept {
    const auto *s = static_cast<const unsigned char *>(src);
    auto *d = static_cast<unsigned char *>(dst);
    const size_t second = bytes < 32 ? bytes - 16 : 16;
    const size_t third = bytes < 32 ? 0 : bytes - 32;
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + second));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + third));
    const __m128i z = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + bytes - 16));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(d), a);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(d + second), b);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(d + third), c);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(d + bytes - 16), z);
}

// Copies n units, n * sizeof(In) >= 16, widening them: 16 bytes of units a step, the last
// step ending where the payload ends (over units the step before wrote already). Written
// out rather than left to the compiler, whose vector loop varied from build to build.
template <typename Out, typename In>
inline void copy_widening(Out *dst, const In *src, Py_ssize_t n) noexcept {
    constexpr Py_ssize_t per16 = 16 / sizeof(In);
    for (Py_ssize_t i = 0; i < n - per16; i += per16)
        store_widened<Out, In>(dst + i, _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i)));
    store_widened<Out, In>(dst + n - per16, _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + n - per16)));
}

template <typename Out, typename In>
inline void copy_medium(Out *dst, const In *src, Py_ssize_t n) noexcept {
    const auto bytes = static_cast<size_t>(n) * sizeof(In);
    if constexpr (sizeof(Out) == sizeof(In)) {
        copy_up_to_64(dst, src, bytes);
    } else {
        if (bytes > 32) return copy_widening(dst, src, n);
        constexpr Py_ssize_t per16 = 16 / sizeof(In);
        store_widened<Out, In>(dst, _mm_loadu_si128(reinterpret_cast<const __m128i *>(src)));
        store_widened<Out, In>(dst + n - per16, _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + n - per16)));
    }
}

#else  // portable: plain copies

template <typename Out, typename In>
inline void copy_short(Out *dst, const In *src, Py_ssize_t n) noexcept {
    copy_units(dst, src, n);
}

template <typename Out, typename In>
inline void copy_within_64(Out *dst, const In *src, Py_ssize_t n) noexcept {
    copy_units(dst, src, n);
}

template <typename Out, typename In>
inline void copy_medium(Out *dst, const In *src, Py_ssize_t n) noexcept {
    copy_units(dst, src, n);
}

template <typename Out, typename In>
inline void copy_widening(Out *dst, const In *src, Py_ssize_t n) noexcept {
    copy_units(dst, src, n);
}

inline Py_ssize_t count_astral(const Py_UCS4 *src, Py_ssize_t n) noexcept { return format::count_astral(src, n); }

#endif

}  // namespace payload_detail

// Copies the n code points of a compact string's storage `src` into dst, widening them
// to Out (never narrower than In).
template <typename Out, typename In>
inline void copy_payload(Out *dst, const In *src, Py_ssize_t n) noexcept {
    static_assert(sizeof(Out) >= sizeof(In));
    const auto bytes = static_cast<size_t>(n) * sizeof(In);
    // One-byte payloads of short-item tables rarely pass 16 bytes; wider ones straddle
    // it (eight UCS-2 code points), so for them up to 64 bytes take one branch-free copy.
    constexpr size_t branch_free = sizeof(In) == 1 ? 16 : 64;
    if (bytes <= branch_free) [[likely]] {
        if constexpr (sizeof(In) == 1) {
            payload_detail::copy_short(dst, src, n);
        } else {
            payload_detail::copy_within_64(dst, src, n);
        }
    } else if (bytes <= 64) {
        payload_detail::copy_medium(dst, src, n);
    } else if constexpr (sizeof(Out) > sizeof(In)) {
        payload_detail::copy_widening(dst, src, n);
    } else {
        copy_units(dst, src, n);
    }
}

// Code points above U+FFFF among the n of a compact UCS-4 string's storage.
inline Py_ssize_t count_astral_compact(const Py_UCS4 *src, Py_ssize_t n) noexcept {
    return payload_detail::count_astral(src, n);
}

}  // namespace vorl
