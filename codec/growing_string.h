/* codec/growing_string.h: a result string written in place, grown and widened as it fills */
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <cstring>

#include "fresh_pages.h"
#include "payload_copy.h"
#include "py_ref.h"
#include "simd.h"
#include "state.h"
#include "unicode_util.h"

namespace vorl {

// Moves n units from src to the wider units at dst, where each unit's new place lies no
// lower than its old one: from the last to the first, sixteen bytes of units a step, so
// that every unit is read before anything is written over it.
template <typename Out, typename In>
inline void widen_upwards(Out *dst, const In *src, Py_ssize_t n) noexcept {
    static_assert(sizeof(Out) > sizeof(In));
    Py_ssize_t i = n;
#if defined(VORL_SSE2)
    constexpr Py_ssize_t step = 16 / sizeof(In);
    for (; i >= step; i -= step) {
        const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i - step));
        payload_detail::store_widened<Out, In>(dst + i - step, units);
    }
#endif
    while (i > 0) {
        --i;
        dst[i] = static_cast<Out>(src[i]);
    }
}

// Storage class of a string: 1 ASCII, 2 Latin-1, 4 UCS-2, 8 UCS-4. The widest class of
// the parts decides the storage of a string made of them, as it does for a join.
inline unsigned storage_class(PyObject *str) noexcept {
    return 2 * PyUnicode_KIND(str) - (PyUnicode_IS_ASCII(str) ? 1u : 0u);
}

inline unsigned char_class(Py_UCS4 ch) noexcept { return ch < 0x80 ? 1 : ch < 0x100 ? 2 : ch < 0x10000 ? 4 : 8; }

inline Py_UCS4 class_maxchar(unsigned cls) noexcept {
    return width_maxchar(cls <= 1 ? 0 : cls == 2 ? 0x80 : cls == 4 ? 0x100 : 0x10000);
}

// A fresh str used as the buffer of its own result: code points are written straight
// into its storage, the capacity grows in place (a large block is remapped by realloc
// rather than copied), the storage widens when a wider part arrives, and the string is
// cut to its length at the end. Until finish() nobody else sees it. The writer is given
// room a run at a time (capacity()) where the block is large, its pages mapped in ahead.
class GrowingString {
public:
    // An empty result with room for `capacity` code points of storage class `cls`.
    bool start(Py_ssize_t capacity, unsigned cls) noexcept {
        str_ = steal(PyUnicode_New(capacity, class_maxchar(cls)));
        capacity_ = capacity;
        class_ = cls;
        if (!str_) return false;
        room_ = 0;
        map_room(0);
        return true;
    }

    unsigned storage_class() const noexcept { return class_; }
    // Units the writer may fill before it asks for more with reserve().
    Py_ssize_t capacity() const noexcept { return room_; }
    void *data() const noexcept { return PyUnicode_DATA(str_.get()); }
    int kind() const noexcept { return PyUnicode_KIND(str_.get()); }

    // Room for `extra` more units after the `used` ones: at least an eighth more than now,
    // or `wanted` when that is more.
    [[gnu::noinline]] bool reserve(Py_ssize_t used, Py_ssize_t extra, Py_ssize_t wanted) noexcept {
        const Py_ssize_t needed = used + extra;
        if (needed <= room_) return true;
        if (needed <= capacity_) {
            map_room(needed);
            return true;
        }
        // An eighth more, or up to the most a Py_ssize_t counts (reached where it has 32 bits).
        const Py_ssize_t roomy =
            std::max({needed, capacity_ + std::min(capacity_ / 8, PY_SSIZE_T_MAX - capacity_), wanted});
        if (!resize(roomy)) {
            if (roomy == needed || !PyErr_ExceptionMatches(PyExc_MemoryError)) return false;
            PyErr_Clear();
            if (!resize(needed)) return false;
        }
        map_room(needed);
        return true;
    }

    // Rewrites the `used` units written so far in the wider storage class `cls`.
    [[gnu::noinline]] bool widen(Py_ssize_t used, unsigned cls) noexcept {
        const auto old_width = static_cast<size_t>(kind());
        if (static_cast<size_t>(capacity_) * old_width < state.large_result_bytes) {
            Ref wider = steal(PyUnicode_New(capacity_, class_maxchar(cls)));
            if (!wider) return false;
            with_units(str_.get(), [&](const auto *src) {
                with_units(wider.get(), [&](auto *dst) {
                    if constexpr (sizeof(*dst) >= sizeof(*src)) copy_units(dst, src, used);
                });
            });
            str_ = std::move(wider);
            class_ = cls;
            room_ = used;
            map_room(used);
            return true;
        }
        // A block this large is remapped as it grows, its pages kept: the units move up
        // within it, the last first, instead of into new pages faulted in beside it. Never
        // ASCII afterwards, so the header is the longer one.
        const bool was_ascii = PyUnicode_IS_ASCII(str_.get());
        const size_t old_header = was_ascii ? sizeof(PyASCIIObject) : sizeof(PyCompactUnicodeObject);
        const size_t new_width = cls <= 2 ? 1 : cls == 4 ? 2 : 4;
        const Py_ssize_t capacity = capacity_;
        const size_t bytes = sizeof(PyCompactUnicodeObject) + static_cast<size_t>(capacity + 1) * new_width;
        if (!resize(static_cast<Py_ssize_t>((bytes - old_header + old_width - 1) / old_width) - 1)) return false;
        PyObject *str = str_.get();
        auto *base = reinterpret_cast<unsigned char *>(str);
        void *src = base + old_header;
        void *dst = base + sizeof(PyCompactUnicodeObject);
        with_units(static_cast<int>(old_width), src, [&](const auto *from) {
            with_units(static_cast<int>(new_width), dst, [&](auto *to) {
                if constexpr (sizeof(*to) > sizeof(*from)) {
                    widen_upwards(to, from, used);
                } else if constexpr (sizeof(*to) == sizeof(*from)) {
                    std::memmove(to, from, static_cast<size_t>(used) * sizeof(*to));  // ASCII to Latin-1
                }
            });
        });
        auto *head = reinterpret_cast<PyCompactUnicodeObject *>(str);
        auto flags = head->_base.state;
        flags.kind = static_cast<unsigned>(new_width);
        flags.ascii = 0;
        head->_base.state = flags;
        head->utf8_length = 0;
        head->utf8 = nullptr;
        capacity_ = capacity;
        class_ = cls;
        set_length(capacity);
        room_ = used;
        map_room(used);
        return true;
    }

    // The result: the first `used` units. Room left over of up to an eighth (the size
    // guess's margin and its sampling error) stays with the string: cutting it off would
    // hand the allocator a smaller block than the next call of the same size asks for.
    // Above glibc's mmap threshold, which rises to the size of the last mapped block
    // freed, every such call would then map (and fault in) fresh pages; a block no
    // smaller than the next request lets that request come from the reused heap.
    PyObject *finish(Py_ssize_t used) noexcept {
        if (capacity_ - used <= used / 8 + spare_units) {
            set_length(used);
        } else if (!resize(used)) {
            return nullptr;
        }
        check_new_string(str_.get());
        return str_.release();
    }

    // Room a result may keep without being cut.
    static constexpr Py_ssize_t spare_units = 64;

private:
    // Room for at least `needed` units, the pages past room_ mapped in where the block is large.
    void map_room(Py_ssize_t needed) noexcept {
        const auto width = static_cast<size_t>(kind());
        const size_t end = map_ahead(data(), static_cast<size_t>(room_) * width, static_cast<size_t>(needed) * width,
                                     static_cast<size_t>(capacity_) * width);
        room_ = static_cast<Py_ssize_t>(end / width);
    }

    bool resize(Py_ssize_t length) noexcept {
        // Unshared, never hashed and not interned, so the host resizes it in place
        // (PyUnicode_Resize keeps the object on failure).
        PyObject *str = str_.release();
        const int rc = PyUnicode_Resize(&str, length);
        str_ = steal(str);
        if (rc < 0) return false;
        capacity_ = length;
        return true;
    }

    // The string is still private: its length may shrink in place, with the terminating
    // NUL every str carries after its last code point.
    void set_length(Py_ssize_t length) noexcept {
        PyObject *str = str_.get();
        reinterpret_cast<PyASCIIObject *>(str)->length = length;
        PyUnicode_WRITE(PyUnicode_KIND(str), PyUnicode_DATA(str), length, 0);
    }

    Ref str_;
    Py_ssize_t capacity_ = 0;
    Py_ssize_t room_ = 0;  // no more than capacity_
    unsigned class_ = 1;
};

}  // namespace vorl
