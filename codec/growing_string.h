/* codec/growing_string.h: a result string written in place, grown and widened as it fills */
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>

#include "py_ref.h"
#include "unicode_util.h"

namespace vorl {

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
// cut to its length at the end. Until finish() nobody else sees it.
class GrowingString {
public:
    // An empty result with room for `capacity` code points of storage class `cls`.
    bool start(Py_ssize_t capacity, unsigned cls) noexcept {
        str_ = steal(PyUnicode_New(capacity, class_maxchar(cls)));
        capacity_ = capacity;
        class_ = cls;
        return static_cast<bool>(str_);
    }

    unsigned storage_class() const noexcept { return class_; }
    Py_ssize_t capacity() const noexcept { return capacity_; }
    void *data() const noexcept { return PyUnicode_DATA(str_.get()); }
    int kind() const noexcept { return PyUnicode_KIND(str_.get()); }

    // Room for `extra` more units after the `used` ones: at least an eighth more than now,
    // or `wanted` when that is more.
    [[gnu::noinline]] bool reserve(Py_ssize_t used, Py_ssize_t extra, Py_ssize_t wanted) noexcept {
        const Py_ssize_t needed = used + extra;
        if (needed <= capacity_) return true;
        // An eighth more, or up to the most a Py_ssize_t counts (reached where it has 32 bits).
        const Py_ssize_t roomy =
            std::max({needed, capacity_ + std::min(capacity_ / 8, PY_SSIZE_T_MAX - capacity_), wanted});
        if (resize(roomy)) return true;
        if (roomy == needed || !PyErr_ExceptionMatches(PyExc_MemoryError)) return false;
        PyErr_Clear();
        return resize(needed);
    }

    // Rewrites the `used` units written so far in the wider storage class `cls`.
    [[gnu::noinline]] bool widen(Py_ssize_t used, unsigned cls) noexcept {
        Ref wider = steal(PyUnicode_New(capacity_, class_maxchar(cls)));
        if (!wider) return false;
        with_units(str_.get(), [&](const auto *src) {
            with_units(wider.get(), [&](auto *dst) {
                if constexpr (sizeof(*dst) >= sizeof(*src)) copy_units(dst, src, used);
            });
        });
        str_ = std::move(wider);
        class_ = cls;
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
    unsigned class_ = 1;
};

}  // namespace vorl
