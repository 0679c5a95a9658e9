/* codec/unicode_util.h: copying code units between storage widths, and string checks */
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <cstring>

#ifdef VORL_CHECK_CONSISTENCY
// Exported by the interpreter; checks a string's flags, width and contents.
extern "C" int _PyUnicode_CheckConsistency(PyObject *op, int check_content);
#endif

namespace vorl {

// Copies `n` bytes. Up to 16 bytes take two overlapping fixed-size moves each, which
// compile to plain loads and stores instead of a call.
inline void copy_bytes(void *dst, const void *src, size_t n) noexcept {
    auto *d = static_cast<unsigned char *>(dst);
    const auto *s = static_cast<const unsigned char *>(src);
    if (n > 16) {
        std::memcpy(d, s, n);
    } else if (n >= 8) {
        uint64_t head, tail;
        std::memcpy(&head, s, 8);
        std::memcpy(&tail, s + n - 8, 8);
        std::memcpy(d, &head, 8);
        std::memcpy(d + n - 8, &tail, 8);
    } else if (n >= 4) {
        uint32_t head, tail;
        std::memcpy(&head, s, 4);
        std::memcpy(&tail, s + n - 4, 4);
        std::memcpy(d, &head, 4);
        std::memcpy(d + n - 4, &tail, 4);
    } else if (n > 0) {
        // 1 to 3 bytes: first, middle and last (some of them the same byte).
        const unsigned char first = s[0], middle = s[n >> 1], last = s[n - 1];
        d[0] = first;
        d[n >> 1] = middle;
        d[n - 1] = last;
    }
}

// Copies `n` code units from `src` to `dst`, converting between storage widths. Where the
// widths match it is a byte copy; otherwise each unit is widened or narrowed (narrowing
// only where the caller knows every unit fits).
template <typename Out, typename In>
inline void copy_units(Out *dst, const In *src, Py_ssize_t n) noexcept {
    if constexpr (sizeof(Out) == sizeof(In)) {
        copy_bytes(dst, src, static_cast<size_t>(n) * sizeof(Out));
    } else {
        for (Py_ssize_t i = 0; i < n; ++i) dst[i] = static_cast<Out>(src[i]);
    }
}

// Calls f with the storage `data` of width `kind` as a pointer to its unit type
// (Py_UCS1, Py_UCS2 or Py_UCS4); every instantiation must return the same type.
template <typename F>
inline decltype(auto) with_units(int kind, void *data, F &&f) noexcept {
    switch (kind) {
    case PyUnicode_1BYTE_KIND: return f(static_cast<Py_UCS1 *>(data));
    case PyUnicode_2BYTE_KIND: return f(static_cast<Py_UCS2 *>(data));
    default: return f(static_cast<Py_UCS4 *>(data));
    }
}

// The same for a string's own storage.
template <typename F>
inline decltype(auto) with_units(PyObject *str, F &&f) noexcept {
    return with_units(PyUnicode_KIND(str), PyUnicode_DATA(str), static_cast<F &&>(f));
}

// Copies the `n` code points of `src` into `dst`, widening where `Out` is wider than the
// source's storage. `Out` is never narrower: the caller sized the result for the widest
// character.
template <typename Out>
inline void copy_chars(Out *dst, PyObject *src, Py_ssize_t n) noexcept {
    with_units(src, [&](const auto *units) { copy_units(dst, units, n); });
}

// The maxchar argument of PyUnicode_New for the narrowest storage holding `widest`, a
// string's largest code point or any value with the same highest set bit (an OR of its
// code points: the width limits 0x80, 0x100 and 0x10000 are powers of two).
inline Py_UCS4 width_maxchar(Py_UCS4 widest) noexcept {
    if (widest < 0x80) return 0x7F;
    if (widest < 0x100) return 0xFF;
    if (widest < 0x10000) return 0xFFFF;
    return 0x10FFFF;
}

// src[0 .. n) of ASCII code units as a str, made as the parser makes its payloads; the 8
// bytes before src must be readable.
PyObject *ascii_payload(const Py_UCS1 *src, Py_ssize_t n) noexcept;

// Debug builds check every string the codec makes by hand.
inline void check_new_string([[maybe_unused]] PyObject *str) noexcept {
#ifdef VORL_CHECK_CONSISTENCY
    if (!_PyUnicode_CheckConsistency(str, 1)) Py_FatalError("vorl: inconsistent string");
#endif
}

}  // namespace vorl
