/* codec/format.h: the VORL text format's alphabet, digit rules and UTF-16 counting */
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace vorl::format {

inline constexpr Py_UCS4 row_terminator = ';';
inline constexpr const char *hex_alphabet = "0123456789abcdef";
inline constexpr const char *end_of_input_message = "Unexpected end of input";

// Longest decimal text of a non-negative Py_ssize_t.
inline constexpr int max_length_digits = 19;

// Whether `used + extra` units (extra >= 0) can be counted by a Py_ssize_t. Always where
// it has 64 bits, as no string comes near 2^62 units; a 32-bit one reaches its limit at
// 2 GiB, which a table may pass.
inline bool countable(Py_ssize_t used, int64_t extra) noexcept {
    if constexpr (sizeof(Py_ssize_t) < sizeof(int64_t)) return extra <= PY_SSIZE_T_MAX - used;
    return true;
}

// H digit -> number of length characters (1 to 16), or -1 when `ch` is no H digit.
// Clearing bit 0x20 folds exactly 'a'-'f' onto 'A'-'F'; every other code point,
// including everything above U+00FF, stays outside 0x41-0x46.
inline Py_ssize_t decode_h_digit(Py_UCS4 ch) noexcept {
    if (ch <= 0x2F) return -1;
    if (ch <= 0x39) return static_cast<Py_ssize_t>(ch) - 0x2F;
    Py_UCS4 folded = ch & ~static_cast<Py_UCS4>(0x20);
    if (folded >= 0x41 && folded <= 0x46) return static_cast<Py_ssize_t>(folded) - 0x36;
    return -1;
}

// Value of a length character, or a value above 9 when it is no ASCII digit.
inline Py_UCS4 digit_value(Py_UCS4 c) noexcept { return c - 0x30; }

// Number of characters in the decimal text of `value` (value >= 0).
inline int decimal_digits(Py_ssize_t value) noexcept {
    auto v = static_cast<uint64_t>(value);
    // Short items dominate: one well-predicted compare, then no branch on the count (the
    // sign of 9 - v, which compilers do not turn back into a branch).
    if (v < 100) [[likely]]
        return 1 + static_cast<int>((9 - v) >> 63);
    int digits = 1;
    while (v >= 10000) {
        v /= 10000;
        digits += 4;
    }
    if (v >= 10) ++digits;
    if (v >= 100) ++digits;
    if (v >= 1000) ++digits;
    return digits;
}

// Writes the decimal text of `value` into dst[0 .. digits) (digits from decimal_digits).
template <typename Unit>
inline void write_decimal(Unit *dst, Py_ssize_t value, int digits) noexcept {
    auto v = static_cast<uint64_t>(value);
    for (int k = digits - 1; k >= 0; --k) {
        dst[k] = static_cast<Unit>('0' + v % 10);
        v /= 10;
    }
}

// The length fields of 0 to 99 as two units each: a one-digit field followed by a copy
// of its digit (slack the caller writes over).
template <typename Unit>
struct ShortLengthTexts {
    Unit text[100][2];
    constexpr ShortLengthTexts() noexcept : text{} {
        for (int v = 0; v < 100; ++v) {
            text[v][0] = static_cast<Unit>('0' + (v < 10 ? v : v / 10));
            text[v][1] = static_cast<Unit>('0' + v % 10);
        }
    }
};

template <typename Unit>
inline constexpr ShortLengthTexts<Unit> short_length_texts{};

// write_decimal without a branch on the count for values below 100, at the price of
// writing dst[1] also for a one-digit value: the caller must own that slot and write it
// again afterwards.
template <typename Unit>
inline void write_decimal_over(Unit *dst, Py_ssize_t value, int digits) noexcept {
    if (static_cast<uint64_t>(value) < 100) [[likely]] {
        std::memcpy(dst, short_length_texts<Unit>.text[value], sizeof(Unit) * 2);
        return;
    }
    write_decimal(dst, value, digits);
}

// count_astral of more than four code points: in blocks whose 32-bit count cannot
// overflow, a loop compilers vectorize for the CPU at hand. Out of line, so that it does
// not crowd the loops that call it.
[[gnu::noinline]] inline Py_ssize_t count_astral_blocks(const Py_UCS4 *data, Py_ssize_t n) noexcept {
#ifdef VORL_LANE_BUDGET
    // Debug builds count in blocks of a few code points, so that the tests reach the sum
    // over blocks (otherwise it takes a string of 2^30 code points).
    constexpr Py_ssize_t block = 4 * VORL_LANE_BUDGET;
#else
    constexpr Py_ssize_t block = Py_ssize_t{1} << 30;
#endif
    Py_ssize_t hits = 0;
    for (Py_ssize_t start = 0; start < n; start += block) {
        const Py_ssize_t end = n - start < block ? n : start + block;
        uint32_t block_hits = 0;
        for (Py_ssize_t i = start; i < end; ++i) block_hits += static_cast<uint32_t>(data[i] > 0xFFFF);
        hits += static_cast<Py_ssize_t>(block_hits);
    }
    return hits;
}

// Number of code points above U+FFFF: each adds a second UTF-16 unit. Up to four are
// tested one at a time.
inline Py_ssize_t count_astral(const Py_UCS4 *data, Py_ssize_t n) noexcept {
    if (n > 4) return count_astral_blocks(data, n);
    Py_ssize_t hits = 0;
    for (Py_ssize_t i = 0; i < n; ++i) hits += static_cast<Py_ssize_t>(data[i] > 0xFFFF);
    return hits;
}

// UTF-16 length of a string (any storage, subclass instances included).
inline Py_ssize_t utf16_length(PyObject *str) noexcept {
    Py_ssize_t n = PyUnicode_GET_LENGTH(str);
    if (PyUnicode_KIND(str) != PyUnicode_4BYTE_KIND) return n;
    return n + count_astral(static_cast<const Py_UCS4 *>(PyUnicode_DATA(str)), n);
}

}  // namespace vorl::format
