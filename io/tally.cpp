/* io/tally.cpp: the figures `vorl stats` prints, counted over a batch of rows in one pass */
#include "tally.h"

#include <algorithm>
#include <iterator>

#include "../codec/format.h"
#include "../codec/py_ref.h"

namespace vorl::io {

namespace {

// Running totals for one batch. fewest starts at PY_SSIZE_T_MAX, and most and longest start at -1,
// so the first row or item always replaces them. tally reads a longest still at -1 as a batch
// without items.
struct Figures {
    Py_ssize_t rows = 0, items = 0, empty_rows = 0, empty_items = 0;
    Py_ssize_t fewest = PY_SSIZE_T_MAX, most = -1;
    Py_ssize_t chars = 0, units = 0;
    Py_ssize_t widths[3] = {};  // 1, 2, 4 bytes a character
    Py_ssize_t longest = -1, longest_row = 0, longest_item = 0;
};

// Subclasses of list and tuple are refused. This is what lets count read the item arrays directly
// through PySequence_Fast_ITEMS.
bool sequence(PyObject *obj) noexcept { return PyList_CheckExact(obj) || PyTuple_CheckExact(obj); }

// Nothing here runs host code (exact lists and tuples, str read through its storage), so
// the batch cannot change while it is counted.
bool count(PyObject *rows, Figures &f) noexcept {
    if (!sequence(rows)) {
        PyErr_Format(PyExc_TypeError, "_tally() takes a list of rows, not %.100s", Py_TYPE(rows)->tp_name);
        return false;
    }
    // The row count is read once, before the loop, because nothing during the count can resize the
    // batch.
    f.rows = Py_SIZE(rows);
    for (Py_ssize_t r = 0; r < f.rows; ++r) {
        PyObject *row = PySequence_Fast_ITEMS(rows)[r];
        if (!sequence(row)) {
            PyErr_Format(PyExc_TypeError, "_tally(): row %zd is %.100s, not a list", r, Py_TYPE(row)->tp_name);
            return false;
        }
        const Py_ssize_t size = Py_SIZE(row);
        f.items += size;
        // A bool adds as 0 or 1, so empty rows are counted without a branch.
        f.empty_rows += size == 0;
        f.fewest = std::min(f.fewest, size);
        f.most = std::max(f.most, size);
        for (Py_ssize_t k = 0; k < size; ++k) {
            PyObject *item = PySequence_Fast_ITEMS(row)[k];
            // Unlike rows, items pass PyUnicode_Check, so str subclasses are accepted here and
            // read through their str storage.
            if (!PyUnicode_Check(item)) {
                PyErr_Format(PyExc_TypeError, "_tally(): row %zd, item %zd is %.100s, not str", r, k,
                             Py_TYPE(item)->tp_name);
                return false;
            }
            const Py_ssize_t n = PyUnicode_GET_LENGTH(item);
            const int kind = PyUnicode_KIND(item);
            // Code points and UTF-16 units are summed apart because a character above U+FFFF is
            // one code point but two UTF-16 units.
            const Py_ssize_t units = format::utf16_length(item);
            f.empty_items += n == 0;
            f.chars += n;
            f.units += units;
            // Maps the storage kind 1, 2 or 4 to index 0, 1 or 2; any other kind lands in the last
            // slot.
            ++f.widths[kind == PyUnicode_1BYTE_KIND ? 0 : kind == PyUnicode_2BYTE_KIND ? 1 : 2];
            // The strict > keeps the first of several equally long items. An empty item (0 units)
            // still beats the starting -1, so longest is at least 0 once any item is seen.
            if (units > f.longest) {
                f.longest = units;
                f.longest_row = r;
                f.longest_item = k;
            }
        }
    }
    return true;
}

}  // namespace

PyObject *tally(PyObject *, PyObject *rows) noexcept {
    Figures f;
    if (!count(rows, f)) return nullptr;
    // any_item from longest >= 0 matches items > 0, since every item sets longest on its first
    // comparison.
    const bool any_row = f.rows > 0, any_item = f.longest >= 0;
    const struct {
        Py_ssize_t value;
        bool present;  // else None
    } fields[] = {
        {f.rows, true},
        {f.items, true},
        {f.empty_rows, true},
        {f.empty_items, true},
        {f.fewest, any_row},
        {f.most, any_row},
        {f.chars, true},
        {f.units, true},
        {f.widths[0], true},
        {f.widths[1], true},
        {f.widths[2], true},
        {f.longest, true},
        {f.longest_row, any_item},
        {f.longest_item, any_item},
    };
    // The tuple's slots start out null and are filled in order; an early return drops the partly
    // filled tuple through out.
    Ref out = steal(PyTuple_New(std::size(fields)));
    if (!out) return nullptr;
    for (size_t k = 0; k < std::size(fields); ++k) {
        PyObject *value = fields[k].present ? PyLong_FromSsize_t(fields[k].value) : Py_NewRef(Py_None);
        if (value == nullptr) return nullptr;
        // PyTuple_SET_ITEM steals value, so no release follows.
        PyTuple_SET_ITEM(out.get(), static_cast<Py_ssize_t>(k), value);
    }
    return out.release();
}

}  // namespace vorl::io
