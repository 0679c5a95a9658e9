/* codec/list_append.h: appending to a list the parser owns */
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace vorl {

// Appends `item`, stealing the reference (also on failure). While the list has a free
// slot the item goes straight into it; otherwise PyList_Append grows the list.
inline int list_append_steal(PyObject *list, PyObject *item) noexcept {
    auto *l = reinterpret_cast<PyListObject *>(list);
    const Py_ssize_t n = Py_SIZE(l);
    // A list that grew only by appends never holds more than twice its length, so any
    // free slot is one an append would use without a resize.
    if (n < l->allocated) {
        l->ob_item[n] = item;
        Py_SET_SIZE(l, n + 1);
        return 0;
    }
    int status = PyList_Append(list, item);
    Py_DECREF(item);
    return status;
}


// The capacity a list has after k appends, for k up to RowBuffer::inline_capacity, read
// off the host's own lists the first time; null when they cannot be learnt.
const Py_ssize_t *row_capacities() noexcept;

// The row being read. Its first `inline_capacity` items are held here (with their
// references) until the row's terminator, when they move into a new list in one step; a
// row that outgrows them becomes its list at once and takes every further item by append.
class RowBuffer {
public:
    static constexpr Py_ssize_t inline_capacity = 64;

    // `capacity_after`: the capacity a list has after k appends, k up to inline_capacity,
    // for rows made in one step at the capacity appends would give them; null: every row
    // is built by appends.
    explicit RowBuffer(const Py_ssize_t *capacity_after) noexcept : capacity_after_(capacity_after) {}
    RowBuffer(const RowBuffer &) = delete;
    RowBuffer &operator=(const RowBuffer &) = delete;
    ~RowBuffer() {
        if (list_ != nullptr) {
            Py_DECREF(list_);
        } else {
            for (Py_ssize_t k = 0; k < count_; ++k) Py_DECREF(items_[k]);
        }
    }

    // Takes over `item` (a new reference; released also on failure).
    bool push(PyObject *item) noexcept {
        if (count_ < inline_capacity) [[likely]] {
            items_[count_++] = item;
            return true;
        }
        return push_to_list(item);
    }

    // The row as a new list; the buffer starts the next row empty.
    PyObject *take_list() noexcept;

private:
    // Past inline_capacity items (count_ then stays there): the list, made on the first call.
    bool push_to_list(PyObject *item) noexcept;
    PyObject *make_list() noexcept;

    const Py_ssize_t *capacity_after_;
    PyObject *list_ = nullptr;  // the row's list once it outgrew items_; it holds them all
    Py_ssize_t count_ = 0;
    PyObject *items_[inline_capacity];
};

}  // namespace vorl
