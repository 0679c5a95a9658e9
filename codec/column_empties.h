/* codec/column_empties.h: whether a table's empty items fall by column, from a sample */
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>

namespace vorl {

// Sampled items counted by their place in the row (the first `columns` places): how many,
// and how many empty. A table whose empty items mostly keep to their columns (records with
// optional fields) is written by a loop that copies nothing for an empty item; there that
// test predicts well, where empty items fall at random it mispredicts.
class ColumnEmpties {
public:
    static constexpr Py_ssize_t columns = 32;

    void count(Py_ssize_t place, Py_ssize_t length) noexcept {
        if (place >= columns) return;
        items_[place] += 1;
        empties_[place] += length == 0;
    }

    // A quarter or more of the items empty, and nine in ten of them empty or not as most
    // of their column is.
    bool by_column() const noexcept {
        Py_ssize_t items = 0, empties = 0, as_their_column = 0;
        for (Py_ssize_t c = 0; c < columns; ++c) {
            items += items_[c];
            empties += empties_[c];
            as_their_column += std::max(empties_[c], items_[c] - empties_[c]);
        }
        return empties > 0 && 4 * empties >= items && 10 * as_their_column >= 9 * items;
    }

private:
    Py_ssize_t items_[columns] = {};
    Py_ssize_t empties_[columns] = {};
};

}  // namespace vorl
