/* codec/serializer.cpp: rows of items -> one VORL string */
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "column_empties.h"
#include "format.h"
#include "globals.h"
#include "growing_string.h"
#include "payload_copy.h"
#include "py_ref.h"
#include "simd.h"
#include "unicode_util.h"
#include "vorl_codec.h"

namespace vorl {

namespace {

// ---- general path: for any iterables and any items ----------------------------------

// Walks one iterable: exact lists and tuples by position, re-reading the length at every
// step (so a walk sees the object's changes from its next step on), anything else
// through the iterator protocol.
class Walk {
public:
    explicit Walk(PyObject *seq) noexcept  // `seq` is borrowed: the caller holds it
        : seq_(seq), positional_(PyList_CheckExact(seq) || PyTuple_CheckExact(seq)) {}

    bool start() noexcept {
        if (positional_) return true;
        iter_ = steal(PyObject_GetIter(seq_));
        return static_cast<bool>(iter_);
    }

    // 1: the next element is in `element`; 0: the walk is over; -1: failure.
    int next(Ref &element) noexcept {
        if (positional_) {
            if (index_ >= Py_SIZE(seq_)) return 0;
            element = borrow(PySequence_Fast_ITEMS(seq_)[index_++]);
            return 1;
        }
        PyObject *obj = Py_TYPE(iter_.get())->tp_iternext(iter_.get());
        if (obj != nullptr) {
            element = steal(obj);
            return 1;
        }
        if (PyErr_Occurred()) {
            if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return -1;
            PyErr_Clear();
        }
        return 0;
    }

private:
    PyObject *seq_;
    bool positional_;
    Ref iter_;
    Py_ssize_t index_ = 0;
};

// `HEX`[index] with the host's own subscription: its result and its exceptions.
PyObject *hex_piece(PyObject *hex, Py_ssize_t index) noexcept {
    Ref key = steal(PyLong_FromSsize_t(index));
    if (!key) return nullptr;
    return PyObject_GetItem(hex, key.get());
}

// Appends the H piece, the length text and the text of one item to `pieces`.
int append_item(PyObject *pieces, PyObject *item) noexcept {
    // Strings, subclass instances included, are written as they are: no __str__ call.
    Ref text = PyUnicode_Check(item) ? borrow(item) : steal(PyObject_Str(item));
    if (!text) return -1;
    Py_ssize_t u16_len = format::utf16_length(text.get());
    int digits = format::decimal_digits(u16_len);
    Ref l_str = steal(PyUnicode_New(digits, 127));
    if (!l_str) return -1;
    format::write_decimal(PyUnicode_1BYTE_DATA(l_str.get()), u16_len, digits);
    // Looked up after the text is formed, so a rebinding by this item's __str__ counts.
    Ref hex = steal(lookup_global(state.str.hex));
    if (!hex) return -1;
    Ref h_piece = steal(hex_piece(hex.get(), digits - 1));
    if (!h_piece) return -1;
    if (PyList_Append(pieces, h_piece.get()) < 0) return -1;
    if (PyList_Append(pieces, l_str.get()) < 0) return -1;
    return PyList_Append(pieces, text.get());
}

PyObject *serialize_general(PyObject *lists) noexcept {
    Ref pieces = steal(PyList_New(0));
    if (!pieces) return nullptr;
    Walk rows(lists);
    if (!rows.start()) return nullptr;
    Ref row;
    for (;;) {
        int got_row = rows.next(row);
        if (got_row < 0) return nullptr;
        if (got_row == 0) break;
        Walk items(row.get());
        if (!items.start()) return nullptr;
        Ref item;
        for (;;) {
            int got_item = items.next(item);
            if (got_item < 0) return nullptr;
            if (got_item == 0) break;
            if (append_item(pieces.get(), item.get()) < 0) return nullptr;
        }
        if (PyList_Append(pieces.get(), state.str.row_terminator) < 0) return nullptr;
    }
    // A non-string H piece (a rebound HEX) fails here, after every row was walked.
    return PyUnicode_Join(state.str.empty, pieces.get());
}

// ---- fast path: exact lists/tuples of exact str, written in one pass -------------------
//
// No host code can run while such input is walked and HEX is read (the module dictionary
// holds only exact str keys, so its lookup compares nothing user-defined). Nothing can
// change meanwhile, so HEX is read once per call and every item is written straight into
// the result as it is met, with the same result as the general path. Anything else makes
// the fast path drop what it wrote and step aside before it has done anything visible.

// HEX's character for every length-field size, and its storage class; sizes HEX has no
// character for are marked with a class no string has.
struct HexTable {
    static constexpr unsigned missing = 0x100;
    Py_UCS4 ch[format::max_length_digits + 1] = {};
    unsigned cls[format::max_length_digits + 1] = {};
};

// Reads HEX when doing so runs no host code and it is an exact str.
bool read_hex_quietly(HexTable &hex) noexcept {
    if (!module_dict_keys_exact()) return false;
    PyObject *value = _PyDict_GetItem_KnownHash(state.module_dict, state.str.hex, PyObject_Hash(state.str.hex));
    if (value == nullptr || !PyUnicode_CheckExact(value)) return false;  // general path decides
    const Py_ssize_t len = PyUnicode_GET_LENGTH(value);
    for (int digits = 1; digits <= format::max_length_digits; ++digits) {
        if (digits <= len) {
            hex.ch[digits] = PyUnicode_READ_CHAR(value, digits - 1);
            hex.cls[digits] = char_class(hex.ch[digits]);
        } else {
            hex.cls[digits] = HexTable::missing;  // the general path raises the IndexError
        }
    }
    return true;
}

inline bool is_exact_sequence(PyObject *obj) noexcept { return PyList_CheckExact(obj) || PyTuple_CheckExact(obj); }

inline bool is_exact_compact_str(PyObject *obj) noexcept {
    return PyUnicode_CheckExact(obj) && PyUnicode_IS_COMPACT(obj);
}

// The first byte of a str's flags, which state.strings reads for the storage class (a
// string whose characters are stored apart from it gets one above every real class, and
// the general path takes it) and where its characters start.
inline unsigned char flags_byte(PyObject *str) noexcept {
    return *reinterpret_cast<const unsigned char *>(&reinterpret_cast<PyASCIIObject *>(str)->state);
}

// Units an item may take beyond its payload: H digit, length field, the row terminator
// after it and the slack that short copies write over.
constexpr Py_ssize_t item_overhead = 1 + format::max_length_digits + 1 + payload_slack;

// A first guess at the result's size and storage class, from a sample spread over the
// table: a sixteenth of the rows, at least 8 and at most 64 of them, and of each up to
// 32 items (a header row, or a first long row, weighs no more than any other; a small
// table is not read twice over). A table the sample reads whole gets its size
// (UCS-4 items aside) and room for the slack; a larger one a sixteenth more than the
// guess, so that the writer rarely has to grow the result. A table whose sampled items are
// mostly one code point above U+00FF (a table of characters: ideographs, emoji) is written
// by a loop that takes such an item as one unit; elsewhere that test would mispredict
// among items of mixed lengths. A table whose empty items keep to their columns (see
// ColumnEmpties) is written by a loop that copies no payload for an empty item.
enum class ItemShape { mixed, wide_characters, column_empties };

struct Estimate {
    Py_ssize_t capacity = 0;
    unsigned cls = 1;
    ItemShape shape = ItemShape::mixed;
};

Estimate estimate(PyObject *const *rows, Py_ssize_t row_count) noexcept {
    constexpr Py_ssize_t sample_items = 32;
    const Py_ssize_t sample_rows = std::clamp<Py_ssize_t>(row_count / 16, 8, 64);
    const Py_ssize_t row_step = row_count <= sample_rows ? 1 : row_count / sample_rows;
    Py_ssize_t rows_seen = 0;
    bool whole = row_count <= sample_rows;
    double units = 0;
    unsigned cls = 1;
    Py_ssize_t items_sampled = 0, wide_characters = 0;
    ColumnEmpties empties;
    for (Py_ssize_t r = 0; r < row_count && rows_seen < sample_rows; r += row_step, ++rows_seen) {
        PyObject *row = rows[r];
        units += 1;
        if (!is_exact_sequence(row)) continue;  // the writer steps aside there
        PyObject *const *items = PySequence_Fast_ITEMS(row);
        const Py_ssize_t item_count = Py_SIZE(row);
        const Py_ssize_t item_step = item_count <= sample_items ? 1 : item_count / sample_items;
        whole = whole && item_step == 1;
        double row_units = 0;
        Py_ssize_t items_seen = 0;
        for (Py_ssize_t k = 0; k < item_count && items_seen < sample_items; k += item_step, ++items_seen) {
            PyObject *item = items[k];
            if (!is_exact_compact_str(item)) break;
            const Py_ssize_t n = PyUnicode_GET_LENGTH(item);
            const unsigned item_class = storage_class(item);
            Py_ssize_t u16_len = n;
            if (item_class == 8) u16_len += count_astral_compact(PyUnicode_4BYTE_DATA(item), n);
            row_units += static_cast<double>(1 + format::decimal_digits(u16_len) + n);
            cls = std::max(cls, item_class);
            wide_characters += n == 1 && item_class >= 4;
            empties.count(items_seen, n);
        }
        items_sampled += items_seen;
        if (items_seen > 0) units += row_units * static_cast<double>(item_count) / static_cast<double>(items_seen);
    }
    double guess = units * static_cast<double>(row_count) / static_cast<double>(rows_seen);
    guess = whole ? guess + item_overhead : guess + guess / 16 + item_overhead;
    // A guess too large to allocate only makes the start smaller.
    Estimate e;
    e.capacity = static_cast<Py_ssize_t>(std::min(guess, static_cast<double>(PY_SSIZE_T_MAX / 8)));
    e.cls = cls;
    if (2 * wide_characters > items_sampled) {
        e.shape = ItemShape::wide_characters;
    } else if (empties.by_column()) {
        e.shape = ItemShape::column_empties;
    }
    return e;
}

enum class Stop { done, widen, fallback, failed };

struct Cursor {
    Py_ssize_t row = 0, item = 0;  // the next item to write
    Py_ssize_t pos = 0;            // units written
    unsigned wanted_class = 0;     // for Stop::widen
    bool hex_read = false;
    HexTable hex;
};

// The heads of short items for HEX's first two characters, made again only when those
// change (a character HEX lacks is made as 0 and never used: see short_limit).
const ShortHeads &short_heads(const HexTable &hex) noexcept {
    ShortHeads &heads = state.heads;
    const Py_UCS4 h1 = hex.cls[1] == HexTable::missing ? 0 : hex.ch[1];
    const Py_UCS4 h2 = hex.cls[2] == HexTable::missing ? 0 : hex.ch[2];
    if (heads.made_for[0] == h1 && heads.made_for[1] == h2) return heads;
    for (Py_ssize_t v = 0; v < ShortHeads::count; ++v) {
        const int digits = format::decimal_digits(v);
        Py_UCS4 head[4] = {digits == 1 ? h1 : h2, 0, 0, 0};
        format::write_decimal(head + 1, v, digits);
        for (int u = 0; u < 4; ++u) {
            heads.ucs1[v][u] = static_cast<Py_UCS1>(head[u]);
            heads.ucs2[v][u] = static_cast<Py_UCS2>(head[u]);
            heads.ucs4[v][u] = head[u];
        }
        heads.units[v] = static_cast<unsigned char>(1 + digits);
    }
    heads.made_for[0] = h1;
    heads.made_for[1] = h2;
    return heads;
}

template <typename Out>
const Out (*heads_in(const ShortHeads &heads) noexcept)[4] {
    if constexpr (sizeof(Out) == 1) return heads.ucs1;
    else if constexpr (sizeof(Out) == 2) return heads.ucs2;
    else return heads.ucs4;
}

// The UTF-16 lengths whose heads come from the table in storage of class out_class: none
// where HEX's first character does not fit it, one digit where only the second does not.
Py_ssize_t short_limit(const HexTable &hex, unsigned out_class) noexcept {
    if (hex.cls[1] > out_class) return 0;
    if (hex.cls[2] > out_class) return 10;
    return ShortHeads::count;
}

// Room for `extra` units at `pos`, grown towards the size the rows written so far predict
// and a little more, little enough that the room left at the end stays with the result.
[[gnu::noinline]] bool make_room(GrowingString &out, const Cursor &at, Py_ssize_t row_count,
                                 Py_ssize_t extra) noexcept {
    double wanted = 0;
    if (at.row > 0) {
        wanted = static_cast<double>(at.pos) * static_cast<double>(row_count) / static_cast<double>(at.row);
        wanted = std::min(wanted + wanted / 32 + static_cast<double>(extra), static_cast<double>(PY_SSIZE_T_MAX / 8));
    }
    return out.reserve(at.pos, extra, static_cast<Py_ssize_t>(wanted));
}

// Where one write loop puts its units: the result's storage, the units written, and the
// last position at which an item of n units fits while pos + n <= limit.
template <typename Out>
struct Sink {
    Out *dst;
    Py_ssize_t pos;
    Py_ssize_t limit;

    void reload(const GrowingString &out) noexcept {
        dst = static_cast<Out *>(out.data());
        limit = out.capacity() - item_overhead;
    }
};

// Writes one item the short step does not take: one that needs more room, is wider than
// the storage or is not compact, or whose length field is not in the table. Done, or why
// it stopped (the sink unchanged but for growth).
template <typename Out>
[[gnu::noinline]] Stop write_item_slowly(PyObject *item, Sink<Out> &sink, GrowingString &out, Cursor &at,
                                         Py_ssize_t row_count) noexcept {
    const unsigned out_class = out.storage_class();
    const unsigned char flags = flags_byte(item);
    const unsigned item_class = state.strings.storage_class[flags];
    const Py_ssize_t n = PyUnicode_GET_LENGTH(item);
    if (static_cast<int64_t>(sink.pos) + n > sink.limit) {
        // A result past what Py_ssize_t counts: the general path raises the host's error.
        if (!format::countable(sink.pos, int64_t{n} + item_overhead)) return Stop::fallback;
        at.pos = sink.pos;
        if (!make_room(out, at, row_count, n + item_overhead)) return Stop::failed;
        sink.reload(out);
    }
    // A part of class `cls` this storage cannot take: a wider storage, or (a string stored
    // apart from its object, a character HEX lacks) the general path.
    const auto too_wide = [&](unsigned cls) noexcept {
        at.wanted_class = cls;
        return cls >= HexTable::missing ? Stop::fallback : Stop::widen;
    };
    if (item_class > out_class) return too_wide(item_class);
    const void *src = reinterpret_cast<const char *>(item) + state.strings.data_offset[flags];
    const auto put = [&](const auto *units, Py_ssize_t u16_len) noexcept {
        const int digits = format::decimal_digits(u16_len);
        if (at.hex.cls[digits] > out_class) return too_wide(at.hex.cls[digits]);
        Out *dst = sink.dst;
        Py_ssize_t pos = sink.pos;
        dst[pos] = static_cast<Out>(at.hex.ch[digits]);
        // The slot after a one-digit length field is slack: the payload is written over it.
        format::write_decimal_over(dst + pos + 1, u16_len, digits);
        pos += 1 + digits;
        // Never wider than Out here: the item's class was checked above.
        if constexpr (sizeof(*units) <= sizeof(Out)) copy_payload(dst + pos, units, n);
        sink.pos = pos + n;
        return Stop::done;
    };
    if (item_class <= 2) return put(static_cast<const Py_UCS1 *>(src), n);
    if (item_class == 4) return put(static_cast<const Py_UCS2 *>(src), n);
    const auto *units = static_cast<const Py_UCS4 *>(src);
    return put(units, n + count_astral_compact(units, n));
}

// Reading the items is most of a large table's time: they are objects spread over the
// heap, each met once. So the rows ahead of the one being written are fetched in three
// steps, each from what the step before fetched: a row object twelve rows ahead, its item
// array eight rows ahead, its items four rows ahead (a row of another type is left to the
// writer). Four rows ahead took 7 to 18% off the CPU time on real tables; two and eight
// did no better, one less.
inline void prefetch_ahead(PyObject *const *rows, Py_ssize_t r, Py_ssize_t row_count) noexcept {
    constexpr Py_ssize_t d = 4;
    if (r + 3 * d < row_count) prefetch(rows[r + 3 * d]);
    if (r + 2 * d < row_count) {
        PyObject *row = rows[r + 2 * d];
        if (PyList_CheckExact(row)) prefetch(reinterpret_cast<PyListObject *>(row)->ob_item);
    }
    if (r + d < row_count) {
        PyObject *row = rows[r + d];
        if (is_exact_sequence(row)) {
            PyObject *const *items = PySequence_Fast_ITEMS(row);
            const Py_ssize_t n = Py_SIZE(row);
            for (Py_ssize_t k = 0; k < n; ++k) prefetch(items[k]);
        }
    }
}

// Writes items from the cursor on into storage of unit Out, until the rows end or an item
// needs what this storage cannot give. The loop over items takes the common item (an
// exact compact str that fits the storage and the room, with a length below 100) in a
// few fixed-size moves and hands every other one to write_item_slowly.
// `shape` (see Estimate): wide_characters writes a one-code-point item of two or four bytes
// as one unit; column_empties copies nothing for an empty item. Not inlined: each loop
// then gets the registers to itself (3 to 8% fewer instructions on every table than when
// they were inlined into the caller).
template <typename Out, ItemShape shape>
[[gnu::noinline]] Stop write_rows(PyObject *const *rows, Py_ssize_t row_count, GrowingString &out,
                                  Cursor &at) noexcept {
    constexpr bool wide_characters = shape == ItemShape::wide_characters;
    const unsigned out_class = out.storage_class();
    Sink<Out> sink{nullptr, at.pos, 0};
    sink.reload(out);
    // Heads of UTF-16 lengths below head_limit come from the table.
    const Out(*heads)[4] = nullptr;
    const unsigned char *head_units = state.heads.units;
    Py_ssize_t head_limit = 0;
    const auto take_heads = [&]() noexcept {
        heads = heads_in<Out>(short_heads(at.hex));
        head_limit = short_limit(at.hex, out_class);
    };
    if (at.hex_read) take_heads();
    const unsigned short *storage_class = state.strings.storage_class;
    const unsigned char *data_offset = state.strings.data_offset;
    PyTypeObject *const str_type = &PyUnicode_Type;
    const auto stop = [&](Stop why, Py_ssize_t r, Py_ssize_t k) noexcept {
        at.row = r;
        at.item = k;
        at.pos = sink.pos;
        return why;
    };
    for (Py_ssize_t r = at.row, k = at.item; r < row_count; ++r, k = 0) {
        prefetch_ahead(rows, r, row_count);
        PyObject *row = rows[r];
        if (!is_exact_sequence(row)) return stop(Stop::fallback, r, k);
        PyObject *const *items = PySequence_Fast_ITEMS(row);
        const Py_ssize_t item_count = Py_SIZE(row);
        if (item_count > k && !at.hex_read) [[unlikely]] {
            if (!read_hex_quietly(at.hex)) return stop(Stop::fallback, r, k);
            at.hex_read = true;
            take_heads();
        }
        at.row = r;  // what make_room predicts from
        if (sink.pos > sink.limit) [[unlikely]] {
            at.pos = sink.pos;
            if (!make_room(out, at, row_count, item_overhead)) return stop(Stop::failed, r, k);
            sink.reload(out);
        }
        Out *dst = sink.dst;
        Py_ssize_t pos = sink.pos;
        Py_ssize_t limit = sink.limit;
        for (; k < item_count; ++k) {
            PyObject *item = items[k];
            if (Py_TYPE(item) != str_type) [[unlikely]] {
                sink.pos = pos;
                return stop(Stop::fallback, r, k);
            }
            const unsigned char flags = flags_byte(item);
            const unsigned item_class = storage_class[flags];
            const Py_ssize_t n = PyUnicode_GET_LENGTH(item);
            // Only read once the class says compact.
            const void *src = reinterpret_cast<const char *>(item) + data_offset[flags];
            const auto put_short = [&](const auto *units, Py_ssize_t u16_len) noexcept {
                if (u16_len >= head_limit) return false;
                // Four units at once; the payload, or what follows an empty one, is written
                // over the slack.
                std::memcpy(dst + pos, heads[u16_len], sizeof heads[0]);
                pos += head_units[u16_len];
                if (shape != ItemShape::column_empties || n != 0) copy_payload(dst + pos, units, n);
                pos += n;
                return true;
            };
            const auto put_one = [&](Py_UCS4 ch) noexcept {
                const Py_ssize_t u16_len = ch > 0xFFFF ? 2 : 1;
                if (u16_len >= head_limit) return false;
                std::memcpy(dst + pos, heads[u16_len], sizeof heads[0]);
                pos += head_units[u16_len];
                dst[pos++] = static_cast<Out>(ch);
                return true;
            };
            bool written = false;
            // In 64 bits: a 32-bit Py_ssize_t may not hold the sum.
            if (static_cast<int64_t>(pos) + n <= limit && item_class <= out_class) [[likely]] {
                if constexpr (sizeof(Out) == 1) {
                    written = put_short(static_cast<const Py_UCS1 *>(src), n);
                } else if (item_class == 2 * sizeof(Out)) {
                    // The commonest storage of a wide result's items first.
                    const auto *units = static_cast<const Out *>(src);
                    if (wide_characters && n == 1) {
                        written = put_one(units[0]);
                    } else {
                        Py_ssize_t u16_len = n;
                        if constexpr (sizeof(Out) == 4) u16_len += count_astral_compact(units, n);
                        written = put_short(units, u16_len);
                    }
                } else if (item_class <= 2) {
                    written = put_short(static_cast<const Py_UCS1 *>(src), n);
                } else if constexpr (sizeof(Out) == 4) {
                    const auto *units = static_cast<const Py_UCS2 *>(src);
                    written = wide_characters && n == 1 ? put_one(units[0]) : put_short(units, n);
                }
            }
            if (!written) [[unlikely]] {
                sink.pos = pos;
                const Stop why = write_item_slowly(item, sink, out, at, row_count);
                if (why != Stop::done) return stop(why, r, k);
                // It may have grown the storage (never widened it: that stops).
                dst = sink.dst;
                pos = sink.pos;
                limit = sink.limit;
            }
        }
        dst[pos++] = static_cast<Out>(format::row_terminator);
        sink.pos = pos;
    }
    return stop(Stop::done, row_count, 0);
}

// The loop for the table's shape (a table of wide characters has no one-byte storage).
template <typename Out>
Stop write_rows_shaped(ItemShape shape, PyObject *const *rows, Py_ssize_t row_count, GrowingString &out,
                       Cursor &at) noexcept {
    if (shape == ItemShape::column_empties) return write_rows<Out, ItemShape::column_empties>(rows, row_count, out, at);
    if constexpr (sizeof(Out) > 1) {
        if (shape == ItemShape::wide_characters)
            return write_rows<Out, ItemShape::wide_characters>(rows, row_count, out, at);
    }
    return write_rows<Out, ItemShape::mixed>(rows, row_count, out, at);
}

// 1: done (result or exception); 0: the general path must serialize.
int serialize_fast(PyObject *lists, PyObject **result) noexcept {
    if (!is_exact_sequence(lists) || !state.strings.usable) return 0;
    PyObject *const *rows = PySequence_Fast_ITEMS(lists);
    const Py_ssize_t row_count = Py_SIZE(lists);
    if (row_count == 0) {
        *result = Py_NewRef(state.str.empty);
        return 1;
    }
    const Estimate guess = estimate(rows, row_count);
    GrowingString out;
    *result = nullptr;
    if (!out.start(guess.capacity, guess.cls)) return 1;
    Cursor at;
    for (;;) {
        Stop why;
        switch (out.kind()) {
        case PyUnicode_1BYTE_KIND: why = write_rows_shaped<Py_UCS1>(guess.shape, rows, row_count, out, at); break;
        case PyUnicode_2BYTE_KIND: why = write_rows_shaped<Py_UCS2>(guess.shape, rows, row_count, out, at); break;
        default: why = write_rows_shaped<Py_UCS4>(guess.shape, rows, row_count, out, at); break;
        }
        switch (why) {
        case Stop::done: *result = out.finish(at.pos); return 1;
        case Stop::fallback: return 0;
        case Stop::failed: return 1;
        case Stop::widen:
            if (!out.widen(at.pos, at.wanted_class)) return 1;
            break;
        }
    }
}

}  // namespace

PyObject *serialize(PyObject *lists) noexcept {
    if (!state.general_paths) {
        PyObject *result;
        if (serialize_fast(lists, &result)) return result;
    }
    return serialize_general(lists);
}

}  // namespace vorl
