/* codec/parser.cpp: one VORL string -> a list of rows of str */
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "format.h"
#include "globals.h"
#include "list_append.h"
#include "narrow_copy.h"
#include "parse_error.h"
#include "py_ref.h"
#include "simd.h"
#include "unicode_util.h"
#include "vorl_codec.h"

namespace vorl {

namespace {

// ---- rows ------------------------------------------------------------------------------

// The capacities appends give, read off the host's own lists once, so a row built in one
// step is indistinguishable from one built by appends (sys.getsizeof included). While
// they are not known, rows are appended.
constexpr Py_ssize_t known_capacities = ListCapacities::known;
static_assert(RowBuffer::inline_capacity <= known_capacities);

void learn_capacities() noexcept {
    Ref probe = steal(PyList_New(0));
    if (!probe) {
        PyErr_Clear();
        return;
    }
    Py_ssize_t table[known_capacities + 1] = {0};
    for (Py_ssize_t k = 1; k <= known_capacities; ++k) {
        if (PyList_Append(probe.get(), Py_None) < 0) {
            PyErr_Clear();
            return;
        }
        table[k] = reinterpret_cast<PyListObject *>(probe.get())->allocated;
    }
    std::memcpy(state.lists.capacity_after, table, sizeof table);
}

}  // namespace

// A new list holding the buffered items, which leave the buffer.
PyObject *RowBuffer::make_list() noexcept {
    PyObject *list = PyList_New(0);
    if (list == nullptr) return nullptr;
    const Py_ssize_t n = count_;
    if (n == 0) return list;
#ifndef Py_GIL_DISABLED
    // The host keeps a list's items in storage from PyMem_Malloc (PyMem_Free on release).
    if (capacity_after_ != nullptr) {
        PyObject **storage = PyMem_New(PyObject *, capacity_after_[n]);
        if (storage == nullptr) {
            Py_DECREF(list);
            return PyErr_NoMemory();
        }
        std::memcpy(storage, items_, static_cast<size_t>(n) * sizeof(PyObject *));
        auto *l = reinterpret_cast<PyListObject *>(list);
        l->ob_item = storage;
        l->allocated = capacity_after_[n];
        Py_SET_SIZE(l, n);
        count_ = 0;
        return list;
    }
#endif
    for (Py_ssize_t k = 0; k < n; ++k) {
        if (PyList_Append(list, items_[k]) < 0) {
            Py_DECREF(list);
            return nullptr;
        }
    }
    for (Py_ssize_t k = 0; k < n; ++k) Py_DECREF(items_[k]);
    count_ = 0;
    return list;
}

bool RowBuffer::push_to_list(PyObject *item) noexcept {
    if (list_ == nullptr) {
        list_ = make_list();
        if (list_ == nullptr) {
            Py_DECREF(item);
            return false;
        }
        count_ = inline_capacity;  // so that every further item comes here
    }
    return list_append_steal(list_, item) == 0;
}

PyObject *RowBuffer::take_list() noexcept {
    if (list_ == nullptr) return make_list();
    count_ = 0;
    return std::exchange(list_, nullptr);
}

namespace {

// The result list and the items of the row being read. A row enters `out` at its
// terminator.
struct ParseState {
    PyObject *text;
    Py_ssize_t length;
    // The general paths: PyUnicode_Substring, rows grown by appends, and wide payloads
    // scanned one code point at a time.
    bool general;
    Ref out;
    RowBuffer row;
};

// ---- payloads ----------------------------------------------------------------------------
//
// Each yields exactly what PyUnicode_Substring gives: the shared empty string, the host's
// one-character string, otherwise a new compact string of the narrowest width that holds
// its widest character. The OR of the code units stands in for their maximum: the width
// limits 0x80, 0x100 and 0x10000 are powers of two, so both fall on the same side.

// Copies `bytes` >= 1 bytes from src to dst, where the 8 bytes before each of them may be
// read and written: short copies take two fixed-size moves, without a branch on which of
// the sizes below 16 it is (payloads of mixed lengths would mispredict one). A copy of
// fewer than 8 bytes moves the 8 that end where it ends.
inline void copy_into_fresh(unsigned char *dst, const unsigned char *src, size_t bytes) noexcept {
    if (bytes <= 16) [[likely]] {
        const auto tail = static_cast<std::ptrdiff_t>(bytes) - 8;
        const std::ptrdiff_t head = tail < 0 ? tail : 0;
        uint64_t first, last;
        std::memcpy(&first, src + head, 8);
        std::memcpy(&last, src + tail, 8);
        std::memcpy(dst + head, &first, 8);
        std::memcpy(dst + tail, &last, 8);
        return;
    }
    std::memcpy(dst, src, bytes);
}

// src[0 .. n), n >= 1, as a new compact string of storage `Out`, ASCII when `ascii`:
// what PyUnicode_New and a copy give, less PyUnicode_New's tests of arguments that cannot
// be wrong here (n is at most the length of a text held at a width no narrower, so the
// size cannot overflow). The characters go in before the header's fields: a same-width
// copy may write the 8 bytes before them, which belong to this header (src, inside the
// text, has the text's header before it). The object is whole when the host first sees
// it in PyObject_Init.
template <typename Out, bool ascii, typename Unit>
inline PyObject *copy_payload(const Unit *src, Py_ssize_t n) noexcept {
    static_assert(!ascii || sizeof(Out) == 1);
    constexpr size_t header = ascii ? sizeof(PyASCIIObject) : sizeof(PyCompactUnicodeObject);
    static_assert(header >= 8 && sizeof(PyASCIIObject) >= 8);
    void *block = PyObject_Malloc(header + static_cast<size_t>(n + 1) * sizeof(Out));
    if (block == nullptr) return PyErr_NoMemory();
    auto *dst = reinterpret_cast<Out *>(static_cast<char *>(block) + header);
    if constexpr (sizeof(Out) == sizeof(Unit)) {
        copy_into_fresh(reinterpret_cast<unsigned char *>(dst), reinterpret_cast<const unsigned char *>(src),
                        static_cast<size_t>(n) * sizeof(Out));
    } else {
        copy_narrowing(dst, src, n);
    }
    dst[n] = 0;
    auto *head = static_cast<PyASCIIObject *>(block);
    head->length = n;
    head->hash = -1;
    decltype(head->state) flags{};  // not interned, not static
    flags.kind = sizeof(Out);
    flags.compact = 1;
    flags.ascii = ascii;
    head->state = flags;
    if constexpr (!ascii) {
        auto *compact = static_cast<PyCompactUnicodeObject *>(block);
        compact->utf8_length = 0;
        compact->utf8 = nullptr;
    }
    PyObject *item = PyObject_Init(static_cast<PyObject *>(block), &PyUnicode_Type);
    check_new_string(item);
    return item;
}

// The OR of src[0 .. n), n >= 1, in 8-byte words; the 8 bytes before src may be read
// (src lies in a text, after its header). Up to 16 bytes take two words without a branch
// on the size: the 8 bytes that end where the units end, shifted to drop what lies
// before them (the word's low end on little-endian, its high end on big-endian), and for
// 8 bytes or more the first 8 too. Longer runs take a word at a time, the last
// overlapping the one before (an OR takes a unit twice harmlessly). Every word starts on
// a unit, so its lanes are units, folded onto one at the end.
template <typename Unit>
inline Py_UCS4 or_units(const Unit *src, Py_ssize_t n) noexcept {
    const auto *bytes = reinterpret_cast<const unsigned char *>(src);
    const size_t size = static_cast<size_t>(n) * sizeof(Unit);
    uint64_t ored, word;
    if (size <= 16) [[likely]] {
        std::memcpy(&word, bytes + size - 8, 8);
        const unsigned drop = size < 8 ? static_cast<unsigned>(64 - 8 * size) : 0;
        uint64_t first;
        std::memcpy(&first, size < 8 ? bytes + size - 8 : bytes, 8);
#if PY_LITTLE_ENDIAN
        word >>= drop;
#else
        word <<= drop;
#endif
        ored = word | (size < 8 ? 0 : first);
    } else {
        ored = 0;
        for (size_t k = 0; k + 8 < size; k += 8) {
            std::memcpy(&word, bytes + k, 8);
            ored |= word;
        }
        std::memcpy(&word, bytes + size - 8, 8);
        ored |= word;
    }
    if constexpr (sizeof(Unit) < 8) ored |= ored >> 32;
    if constexpr (sizeof(Unit) < 4) ored |= ored >> 16;
    if constexpr (sizeof(Unit) < 2) ored |= ored >> 8;
    return static_cast<Py_UCS4>(ored & ((uint64_t{1} << (8 * sizeof(Unit) - 1) << 1) - 1));
}

// src[0 .. n) as a str; `ored` is the OR of its units.
template <typename Unit>
inline PyObject *make_payload(const Unit *src, Py_ssize_t n, Py_UCS4 ored) noexcept {
    if (n <= 1) {
        if (n == 0) return Py_NewRef(state.str.empty);
        // The host's own string for a character below U+0100; any other is made here.
        if (ored < 0x100) return PyUnicode_FromOrdinal(src[0]);
    }
    if (ored < 0x80) return copy_payload<Py_UCS1, true>(src, n);
    if (ored < 0x100) return copy_payload<Py_UCS1, false>(src, n);
    if constexpr (sizeof(Unit) >= 2) {
        if (ored < 0x10000) return copy_payload<Py_UCS2, false>(src, n);
    }
    if constexpr (sizeof(Unit) == 4) return copy_payload<Py_UCS4, false>(src, n);
    return nullptr;  // not reached: a unit of this width is below the limits above
}

// src[0 .. n) of a narrow text as a str. `ascii_text`: the whole text is ASCII, so its
// payloads are too and need no scan for their width.
template <bool ascii_text, typename Unit>
inline PyObject *make_narrow_payload(const Unit *src, Py_ssize_t n) noexcept {
    if constexpr (ascii_text) {
        if (n <= 1) {
            if (n == 0) return Py_NewRef(state.str.empty);
            return PyUnicode_FromOrdinal(src[0]);
        }
        return copy_payload<Py_UCS1, true>(src, n);
    } else {
        return make_payload(src, n, n > 0 ? or_units(src, n) : 0);
    }
}

// Appends the current row to `out`.
inline bool close_row(ParseState &st) noexcept {
    PyObject *row = st.row.take_list();
    if (row == nullptr) return false;
    return list_append_steal(st.out.get(), row) == 0;
}

// Storage widths 1 and 2: every code point is one UTF-16 unit, so positions are indices.
// `ascii_text`: the whole text is ASCII, so no payload needs a scan for its width.
template <typename Unit, bool ascii_text>
PyObject *parse_narrow(ParseState &st, const Unit *data) noexcept {
    const Py_ssize_t length = st.length;
    Py_ssize_t i = 0;
    for (;;) {
        const Py_UCS4 ch = data[i];
        Py_ssize_t j = i + 1;
        if (ch == format::row_terminator) {
            if (!close_row(st)) return nullptr;
            if (j == length) return st.out.release();
            i = j;
            continue;
        }
        const Py_ssize_t H_digits = format::decode_h_digit(ch);
        if (H_digits < 0) return raise_parse_error(ParseError::token(ch, i));
        // The length field and one character after it must fit before any is examined.
        const Py_ssize_t char_start = i + 1 + H_digits;
        if (char_start >= length) return raise_parse_error(ParseError::end_of_input());
        // Up to 16 digits: 64 bits hold any length field, whatever the width of Py_ssize_t.
        int64_t n = 0;
        // One or two length characters, the common case, without a branch on which:
        // data[i + 2] lies in the text either way (i + 2 <= char_start < length).
        const Py_UCS4 d0 = format::digit_value(data[i + 1]);
        const Py_UCS4 d1 = format::digit_value(data[i + 2]);
        const bool two = H_digits == 2;
        if (H_digits <= 2 && !((d0 > 9) | (two & (d1 > 9)))) [[likely]] {
            n = two ? static_cast<Py_ssize_t>(d0 * 10 + d1) : static_cast<Py_ssize_t>(d0);
        } else {
            for (; j < char_start; ++j) {
                const Py_UCS4 c = data[j];
                const Py_UCS4 d = format::digit_value(c);
                if (d > 9) return raise_parse_error(ParseError::token(c, j));
                n = n * 10 + static_cast<int64_t>(d);
            }
        }
        // At most 16 digits: n < 10^16, so the sum cannot overflow, and it is checked
        // against the text before it becomes an index. Some character, the next H digit or
        // the terminator, must follow the payload.
        const int64_t payload_end = char_start + n;
        if (payload_end >= length) return raise_parse_error(ParseError::end_of_input());
        const auto end = static_cast<Py_ssize_t>(payload_end);
        PyObject *item = st.general ? PyUnicode_Substring(st.text, char_start, end)
                                    : make_narrow_payload<ascii_text>(data + char_start, static_cast<Py_ssize_t>(n));
        if (item == nullptr || !st.row.push(item)) return nullptr;
        i = end;
    }
}

constexpr uint64_t bytes_of_one = 0x0101010101010101;

// The UTF-16 length of each of the eight code points from p (1, or 2 above U+FFFF), one
// byte each, the first in the lowest byte.
inline uint64_t unit_counts8(const Py_UCS4 *p) noexcept {
#if defined(VORL_SSE2_X64)
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 4));
    // A signed compare serves: no code point reaches 2^31.
    const __m128i bmp_max = _mm_set1_epi32(0xFFFF);
    const __m128i astral = _mm_packs_epi16(
        _mm_packs_epi32(_mm_cmpgt_epi32(low, bmp_max), _mm_cmpgt_epi32(high, bmp_max)), _mm_setzero_si128());
    return bytes_of_one + (static_cast<uint64_t>(_mm_cvtsi128_si64(astral)) & bytes_of_one);
#else
    uint64_t counts = 0;
    for (int k = 0; k < 8; ++k) counts |= static_cast<uint64_t>(1 + (p[k] > 0xFFFF)) << (8 * k);
    return counts;
#endif
}

#if defined(VORL_SSE2_X64)
// The OR of the four lanes.
inline Py_UCS4 fold_or(__m128i lanes) noexcept {
    lanes = _mm_or_si128(lanes, _mm_shuffle_epi32(lanes, 0x4E));
    lanes = _mm_or_si128(lanes, _mm_shuffle_epi32(lanes, 0xB1));
    return static_cast<Py_UCS4>(_mm_cvtsi128_si32(lanes));
}
#endif

// The OR of p[0 .. take), 1 <= take <= 8; p[0 .. 8) must be readable.
inline Py_UCS4 or_lanes(const Py_UCS4 *p, int take) noexcept {
#if defined(VORL_SSE2_X64)
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 4));
    const __m128i count = _mm_set1_epi32(take);
    const __m128i keep_low = _mm_cmpgt_epi32(count, _mm_setr_epi32(0, 1, 2, 3));
    const __m128i keep_high = _mm_cmpgt_epi32(count, _mm_setr_epi32(4, 5, 6, 7));
    return fold_or(_mm_or_si128(_mm_and_si128(low, keep_low), _mm_and_si128(high, keep_high)));
#else
    Py_UCS4 ored = 0;
    for (int k = 0; k < take; ++k) ored |= p[k];
    return ored;
#endif
}

// The OR of p[0 .. n), n >= 1, where the seven code points before p may be read: eight
// a step, the last step ending where the run ends (for fewer than eight, the lanes before
// the run masked off).
inline Py_UCS4 or_code_points(const Py_UCS4 *p, Py_ssize_t n) noexcept {
#if defined(VORL_SSE2_X64)
    const auto load = [](const Py_UCS4 *q) noexcept { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(q)); };
    const Py_UCS4 *last = p + n - 8;
    __m128i low = load(last);
    __m128i high = load(last + 4);
    if (n < 8) {
        const __m128i count = _mm_set1_epi32(static_cast<int>(n));
        low = _mm_and_si128(low, _mm_cmpgt_epi32(count, _mm_setr_epi32(7, 6, 5, 4)));
        high = _mm_and_si128(high, _mm_cmpgt_epi32(count, _mm_setr_epi32(3, 2, 1, 0)));
    }
    __m128i ored = _mm_or_si128(low, high);
    for (const Py_UCS4 *q = p; q < last; q += 8) ored = _mm_or_si128(ored, _mm_or_si128(load(q), load(q + 4)));
    return fold_or(ored);
#else
    Py_UCS4 ored = 0;
    for (Py_ssize_t k = 0; k < n; ++k) ored |= p[k];
    return ored;
#endif
}

// Storage width 4: code-point index and UTF-16 index side by side; every position
// reported is a UTF-16 index from the start of the text.
PyObject *parse_wide(ParseState &st, const Py_UCS4 *buf) noexcept {
    const Py_ssize_t length = st.length;
    Py_ssize_t char_idx = 0;
    Py_ssize_t u16_idx = 0;
    for (;;) {
        const Py_UCS4 ch = buf[char_idx];
        if (ch == format::row_terminator) {
            if (!close_row(st)) return nullptr;
            ++char_idx;
            ++u16_idx;
            if (char_idx == length) return st.out.release();
            continue;
        }
        const Py_ssize_t H_digits = format::decode_h_digit(ch);
        if (H_digits < 0) return raise_parse_error(ParseError::token(ch, u16_idx));
        ++char_idx;
        ++u16_idx;
        // Looser than the narrow bound: a length field that ends the text is still read,
        // so its bad characters are reported as tokens.
        if (char_idx + H_digits > length) return raise_parse_error(ParseError::end_of_input());
        // 64 bits at any width of Py_ssize_t: a length past the text runs into its end
        // below, and only a length the text held becomes a position.
        int64_t target_u16_len = 0;
        for (Py_ssize_t k = 0; k < H_digits; ++k) {
            const Py_UCS4 c = buf[char_idx];
            const Py_UCS4 d = format::digit_value(c);
            if (d > 9) return raise_parse_error(ParseError::token(c, u16_idx));
            target_u16_len = target_u16_len * 10 + static_cast<int64_t>(d);
            ++char_idx;
            ++u16_idx;
        }
        const Py_ssize_t char_start = char_idx;
        // Units still to take; -1 at the end when the last code point taken is above
        // U+FFFF and its second unit lies past the declared end.
        int64_t units_left = target_u16_len;
        Py_UCS4 cp = 0;    // the last code point taken
        Py_UCS4 ored = 0;  // the payload's code points OR-ed, for its width
        // Most payloads of a wide text hold no character above U+FFFF: where the next
        // target_u16_len code points lie in the text and are all below it, they are the
        // payload, one unit each, found without counting (a payload starts two code points
        // into the text at the earliest, so the seven before it may be read).
        // A payload of two units that starts above U+FFFF is that one code point (an
        // ideograph of the extensions, an emoji): taken without the vector steps. At the
        // end of the text this reads the NUL after it, which is below.
        if (!st.general && units_left == 2 && buf[char_idx] > 0xFFFF) {
            cp = buf[char_idx++];
            ored = cp;
            units_left = 0;
        } else if (!st.general && units_left > 0 && units_left <= length - char_idx) {
            ored = or_code_points(buf + char_idx, units_left);
            if (ored <= 0xFFFF) {
                char_idx += units_left;
                units_left = 0;
            } else {
                ored = 0;
            }
        }
        while (units_left > 0) {
            if (length - char_idx >= 8 && !st.general) {
                const Py_UCS4 *lanes = buf + char_idx;
                // Most payloads of a wide text hold no character above U+FFFF: where the
                // next units_left code points (up to eight) are all below it, each is one
                // unit and they are taken without counting.
                const int bmp_take = units_left < 8 ? static_cast<int>(units_left) : 8;
                const Py_UCS4 bmp_ored = or_lanes(lanes, bmp_take);
                if (bmp_ored <= 0xFFFF) {
                    ored |= bmp_ored;
                    char_idx += bmp_take;
                    units_left -= bmp_take;
                    continue;
                }
                // Eight code points at once: byte k of `sums` is the UTF-16 length of the
                // first k + 1 (at most 16, so no byte carries into the next).
                const uint64_t sums = unit_counts8(lanes) * bytes_of_one;
                const auto eight = static_cast<Py_ssize_t>(sums >> 56);
                if (units_left > eight) {
                    ored |= or_lanes(lanes, 8);
                    char_idx += 8;
                    units_left -= eight;
                    continue;
                }
                // The code points whose running length is still below units_left form a
                // prefix of the eight; the payload ends with the one after them. Per
                // byte, (0x80 | (units_left - 1)) - sum keeps its top bit exactly when
                // the sum is below units_left, and never borrows (both at most 16).
                const uint64_t below =
                    ((static_cast<uint64_t>(0x80 | (units_left - 1)) * bytes_of_one) - sums) & (bytes_of_one << 7);
                const int take = 1 + static_cast<int>((((below >> 7) * bytes_of_one) >> 56));
                ored |= or_lanes(lanes, take);
                cp = lanes[take - 1];
                units_left -= static_cast<int64_t>((sums >> (8 * (take - 1))) & 0xFF);
                char_idx += take;
                break;
            }
            if (char_idx >= length) return raise_parse_error(ParseError::end_of_input());
            cp = buf[char_idx++];
            ored |= cp;
            units_left -= cp > 0xFFFF ? 2 : 1;
        }
        // A character above U+FFFF whose low half lies past the declared end: reported
        // as that low surrogate, at its UTF-16 index. Tested before the end of text.
        if (units_left < 0) {
            const Py_UCS4 low_surrogate_code = 0xDC00 + (cp & 0x3FF);
            return raise_parse_error(
                ParseError::token(low_surrogate_code, static_cast<Py_ssize_t>(u16_idx + target_u16_len)));
        }
        if (char_idx >= length) return raise_parse_error(ParseError::end_of_input());
        PyObject *item = st.general ? PyUnicode_Substring(st.text, char_start, char_idx)
                                    : make_payload(buf + char_start, char_idx - char_start, ored);
        if (item == nullptr || !st.row.push(item)) return nullptr;
        u16_idx += static_cast<Py_ssize_t>(target_u16_len);
    }
}

}  // namespace

const Py_ssize_t *row_capacities() noexcept {
    if (state.lists.capacity_after[1] == 0) learn_capacities();
    return state.lists.capacity_after[1] != 0 ? state.lists.capacity_after : nullptr;
}

PyObject *ascii_payload(const Py_UCS1 *src, Py_ssize_t n) noexcept { return make_narrow_payload<true>(src, n); }

PyObject *parse(PyObject *text) noexcept {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    if (length == 0) return raise_parse_error(ParseError::end_of_input());
    const bool general = state.general_paths;
    if (state.lists.capacity_after[1] == 0 && !general) learn_capacities();
    const bool sized_rows = !general && state.lists.capacity_after[1] != 0;
    ParseState st{text, length, general, {}, RowBuffer(sized_rows ? state.lists.capacity_after : nullptr)};
    st.out = steal(PyList_New(0));
    if (!st.out) return nullptr;
    switch (PyUnicode_KIND(text)) {
    case PyUnicode_1BYTE_KIND:
        if (PyUnicode_IS_ASCII(text)) return parse_narrow<Py_UCS1, true>(st, PyUnicode_1BYTE_DATA(text));
        return parse_narrow<Py_UCS1, false>(st, PyUnicode_1BYTE_DATA(text));
    case PyUnicode_2BYTE_KIND: return parse_narrow<Py_UCS2, false>(st, PyUnicode_2BYTE_DATA(text));
    default: return parse_wide(st, PyUnicode_4BYTE_DATA(text));
    }
}

}  // namespace vorl
