/* codec/bytes_writer.cpp: rows of str -> one encoded text, without the text as a str first */
#include "bytes_writer.h"

#include <algorithm>
#include <cstring>

#include "column_empties.h"
#include "format.h"
#include "fresh_pages.h"
#include "globals.h"
#include "payload_copy.h"
#include "py_ref.h"
#include "state.h"
#include "unicode_util.h"
#include "vorl_codec.h"

namespace vorl {

namespace {

using Byte = unsigned char;

// ---- the output ---------------------------------------------------------------------------

// A bytes object filled in place and grown as it fills; nobody else sees it until taken.
// The writer is given room a run at a time (capacity()) where the block is large, its
// pages mapped in ahead.
class ByteBuffer {
public:
    // Room for every write, past what it declares: the short copies' slack.
    static constexpr Py_ssize_t slack = 2 * payload_slack;

    bool start(Py_ssize_t capacity) noexcept {
        bytes_ = steal(PyBytes_FromStringAndSize(nullptr, capacity + slack));
        capacity_ = capacity;
        room_ = 0;
        if (!bytes_) return false;
        map_room(0);
        return true;
    }

    Byte *at(Py_ssize_t pos) const noexcept { return reinterpret_cast<Byte *>(PyBytes_AS_STRING(bytes_.get())) + pos; }
    // Bytes the writer may fill (and the slack past them) before it asks for more with reserve().
    Py_ssize_t capacity() const noexcept { return room_; }
    bool started() const noexcept { return static_cast<bool>(bytes_); }

    // Room for `extra` bytes after `used`: at least half as much again as now.
    [[gnu::noinline]] bool reserve(Py_ssize_t used, Py_ssize_t extra) noexcept {
        if (used + extra <= room_) return true;
        if (used + extra <= capacity_) {
            map_room(used + extra);
            return true;
        }
        // Half as much again, or up to the most a Py_ssize_t counts (reached where it has 32 bits).
        const Py_ssize_t wanted =
            std::max(used + extra, capacity_ + std::min(capacity_ / 2, PY_SSIZE_T_MAX - capacity_));
        PyObject *bytes = bytes_.release();
        if (_PyBytes_Resize(&bytes, wanted + slack) < 0) return false;  // released on failure
        bytes_ = steal(bytes);
        capacity_ = wanted;
        map_room(used + extra);
        return true;
    }

    // The first `used` bytes as the result; the buffer is empty afterwards.
    PyObject *take(Py_ssize_t used) noexcept {
        PyObject *bytes = bytes_.release();
        if (_PyBytes_Resize(&bytes, used) < 0) return nullptr;
        return bytes;
    }

private:
    void map_room(Py_ssize_t needed) noexcept {
        const size_t end = map_ahead(at(0), static_cast<size_t>(room_), static_cast<size_t>(needed),
                                     static_cast<size_t>(capacity_ + slack));
        room_ = std::min(capacity_, static_cast<Py_ssize_t>(end));
    }

    Ref bytes_;
    Py_ssize_t capacity_ = 0;
    Py_ssize_t room_ = 0;  // no more than capacity_
};

// ---- items ----------------------------------------------------------------------------------

// HEX's character for every length-field size, where it is ASCII (one byte in every
// encoding here); 0 where HEX has none or it is wider: such items take the general path.
struct AsciiHex {
    Byte ch[format::max_length_digits + 1] = {};
};

// Reads HEX when doing so runs no host code (every key of the module's dictionary an
// exact str) and it is an exact str.
bool read_ascii_hex(AsciiHex &hex) noexcept {
    if (!module_dict_keys_exact()) return false;
    PyObject *value = _PyDict_GetItem_KnownHash(state.module_dict, state.str.hex, PyObject_Hash(state.str.hex));
    if (value == nullptr || !PyUnicode_CheckExact(value)) return false;
    const Py_ssize_t len = std::min<Py_ssize_t>(PyUnicode_GET_LENGTH(value), format::max_length_digits);
    for (Py_ssize_t k = 0; k < len; ++k) {
        const Py_UCS4 ch = PyUnicode_READ_CHAR(value, k);
        hex.ch[k + 1] = ch < 0x80 ? static_cast<Byte>(ch) : 0;
    }
    return true;
}

// Where each storage's code points go, and the most bytes one of them takes.
struct Utf8Sink {
    static constexpr int unit = 1;
    static constexpr Py_ssize_t most[5] = {0, 2, 3, 0, 4};  // by storage width
    static Byte *put(Byte *dst, Py_UCS4 cp) noexcept { return dst + utf8::write(dst, cp); }
    // An ASCII string's storage as it is (may write up to payload_slack bytes more).
    static Byte *put_ascii(Byte *dst, const Py_UCS1 *src, Py_ssize_t n) noexcept {
        copy_payload(dst, src, n);
        return dst + n;
    }
};

template <bool big>
struct Utf16Sink {
    static constexpr int unit = 2;
    static constexpr Py_ssize_t most[5] = {0, 2, 2, 0, 4};
    static Byte *put(Byte *dst, Py_UCS4 cp) noexcept {
        if (cp < 0x10000) {
            utf16::put<big>(dst, cp);
            return dst + 2;
        }
        cp -= 0x10000;
        utf16::put<big>(dst, 0xD800 + (cp >> 10));
        utf16::put<big>(dst + 2, 0xDC00 + (cp & 0x3FF));
        return dst + 4;
    }
    static Byte *put_ascii(Byte *dst, const Py_UCS1 *src, Py_ssize_t n) noexcept {
        return put_narrow(dst, src, n, true);
    }
    // Code points of a 1- or 2-byte storage, one unit each: loops compilers vectorize, the
    // surrogates looked for only where the codec refuses them (null then).
    template <typename Unit>
    static Byte *put_narrow(Byte *dst, const Unit *src, Py_ssize_t n, bool surrogatepass) noexcept {
        if constexpr (sizeof(Unit) == 2) {
            if (!surrogatepass) {
                unsigned found = 0;
                for (Py_ssize_t k = 0; k < n; ++k) found |= (src[k] & 0xF800u) == 0xD800u;
                if (found != 0) return nullptr;
            }
        }
        constexpr bool native = big != static_cast<bool>(PY_LITTLE_ENDIAN);
        for (Py_ssize_t k = 0; k < n; ++k) {
            const uint16_t u = src[k];
            const uint16_t v = native ? u : static_cast<uint16_t>(u << 8 | u >> 8);
            std::memcpy(dst + 2 * k, &v, 2);
        }
        return dst + 2 * n;
    }
};

// Eight code units at once are ASCII: a word of them has no bit above the low seven of a
// unit set (the same test in either byte order).
template <typename Unit>
inline bool ascii_units(const Unit *src) noexcept {
    constexpr uint64_t high[] = {0, 0x8080808080808080, 0xFF80FF80FF80FF80, 0, 0xFFFFFF80FFFFFF80};
    uint64_t ored = 0;
    for (size_t k = 0; k < sizeof(Unit); ++k) {
        uint64_t word;
        std::memcpy(&word, reinterpret_cast<const Byte *>(src) + 8 * k, 8);
        ored |= word;
    }
    return (ored & high[sizeof(Unit)]) == 0;
}

// Each Latin-1 character's UTF-8, written as two bytes of which the first one or two count.
struct Latin1Utf8 {
    Byte bytes[256][2] = {};
    constexpr Latin1Utf8() noexcept {
        for (unsigned c = 0; c < 256; ++c) {
            bytes[c][0] = static_cast<Byte>(c < 0x80 ? c : 0xC0 | c >> 6);
            bytes[c][1] = static_cast<Byte>(0x80 | (c & 0x3F));
        }
    }
};
inline constexpr Latin1Utf8 latin1_utf8;

// Latin-1 as UTF-8, eight characters a step with no branch on any of them (the room counts
// two bytes a character). The last step ends where the text ends and skips the characters
// before its part, which may lie in the header of a text shorter than eight; a skipped
// one's writes are overwritten by the next.
static_assert(sizeof(PyCompactUnicodeObject) >= 7, "a short text's last step stays in its string");

inline Byte *put_latin1_step(Byte *dst, const Py_UCS1 *src, unsigned skip) noexcept {
    for (unsigned j = 0; j < 8; ++j) {
        const unsigned c = src[j];
        std::memcpy(dst, latin1_utf8.bytes[c], 2);
        dst += (1 + (c >> 7)) & (0u - static_cast<unsigned>(j >= skip));
    }
    return dst;
}

inline Byte *put_latin1_utf8(Byte *dst, const Py_UCS1 *src, Py_ssize_t n) noexcept {
    Py_ssize_t k = 0;
    for (; n - k >= 8; k += 8) {
        if (ascii_units(src + k)) {
            std::memcpy(dst, src + k, 8);
            dst += 8;
        } else {
            dst = put_latin1_step(dst, src + k, 0);
        }
    }
    if (k < n) dst = put_latin1_step(dst, src + n - 8, static_cast<unsigned>(8 - (n - k)));
    return dst;
}

// Encodes the n code points of `src`; null when one is a surrogate the codec refuses.
// Runs of eight ASCII units take one test.
template <typename Sink, typename Unit>
Byte *put_units(Byte *dst, const Unit *src, Py_ssize_t n, bool surrogatepass) noexcept {
    Py_ssize_t k = 0;
    while (k < n) {
        if (n - k >= 8 && ascii_units(src + k)) {
            for (int j = 0; j < 8; ++j) dst = Sink::put(dst, src[k + j]);
            k += 8;
            continue;
        }
        const Py_ssize_t stop = std::min(n, k + 8);
        for (; k < stop; ++k) {
            const Py_UCS4 cp = src[k];
            if constexpr (sizeof(Unit) > 1) {
                if (is_surrogate(cp) && !surrogatepass) [[unlikely]]
                    return nullptr;
            }
            dst = Sink::put(dst, cp);
        }
    }
    return dst;
}

// An item's code points: UTF-16 takes those of 1- and 2-byte storage as runs of units.
template <typename Sink, typename Unit>
Byte *put_item_units(Byte *dst, const Unit *src, Py_ssize_t n, bool surrogatepass) noexcept {
    if constexpr (Sink::unit == 2 && sizeof(Unit) < 4) {
        return Sink::put_narrow(dst, src, n, surrogatepass);
    } else if constexpr (sizeof(Unit) == 1) {
        return put_latin1_utf8(dst, src, n);
    } else {
        return put_units<Sink>(dst, src, n, surrogatepass);
    }
}

// The UTF-8 a string keeps of itself once something asked for it (null when it has none).
inline const char *cached_utf8(PyObject *str) noexcept { return reinterpret_cast<PyCompactUnicodeObject *>(str)->utf8; }

enum class Stop { done, fallback, failed };

// An item's H digit and length field for every UTF-16 length below 100, in a sink's
// units: four bytes, of which the first `size` count.
struct Heads {
    static constexpr Py_ssize_t count = 100;
    Byte text[count][8] = {};
    unsigned char size[count] = {};
};

// Where a write stands: the bytes written, HEX as read, and the heads made from it.
struct Cursor {
    Py_ssize_t row = 0;
    Py_ssize_t pos = 0;
    AsciiHex hex;
    bool hex_read = false;
    Py_ssize_t short_heads = 0;  // lengths below this take `heads`
    // The table's empty items keep to their columns: an empty one is worth a test that
    // skips its copy, which elsewhere would mispredict.
    bool column_empties = false;
    Heads heads;
};

template <typename Sink>
Byte *put_head(Byte *dst, Byte h, Py_ssize_t u16_len, int digits) noexcept {
    Byte head[1 + format::max_length_digits];
    head[0] = h;
    format::write_decimal(head + 1, u16_len, digits);
    for (int k = 0; k <= digits; ++k) dst = Sink::put(dst, head[k]);
    return dst;
}

template <typename Sink>
bool start_row_writing(Cursor &c) noexcept {
    if (!read_ascii_hex(c.hex)) return false;
    c.hex_read = true;
    if (c.hex.ch[1] == 0 || c.hex.ch[2] == 0) return true;
    for (Py_ssize_t v = 0; v < Heads::count; ++v) {
        const int digits = format::decimal_digits(v);
        c.heads.size[v] =
            static_cast<unsigned char>(put_head<Sink>(c.heads.text[v], c.hex.ch[digits], v, digits) - c.heads.text[v]);
    }
    c.short_heads = Heads::count;
    return true;
}

// Writes one row of exact str items at c.pos. Done, or why it stopped: an item of another
// type, a character the codec cannot carry, a HEX that cannot be read quietly or has no
// ASCII character for a length (the general path then gives the result or the error).
template <typename Sink>
Stop write_row(PyObject *row, ByteBuffer &out, Cursor &c, bool surrogatepass) noexcept {
    if (!PyList_CheckExact(row) && !PyTuple_CheckExact(row)) return Stop::fallback;
    PyObject *const *items = PySequence_Fast_ITEMS(row);
    const Py_ssize_t count = Py_SIZE(row);
    if (count > 0 && !c.hex_read && !start_row_writing<Sink>(c)) return Stop::fallback;
    constexpr Py_ssize_t head_room = Sink::unit * (2 + format::max_length_digits);
    Py_ssize_t pos = c.pos;
    Byte *base = out.at(0);
    Py_ssize_t capacity = out.capacity();
    const bool skip_empty = Sink::unit == 1 && c.column_empties;  // an empty UTF-16 copy is no work
    for (Py_ssize_t k = 0; k < count; ++k) {
        PyObject *item = items[k];
        if (Py_TYPE(item) != &PyUnicode_Type) [[unlikely]]
            return Stop::fallback;
        const Py_ssize_t n = PyUnicode_GET_LENGTH(item);
        const bool ascii = PyUnicode_IS_ASCII(item);
        const int kind = PyUnicode_KIND(item);
        const void *data = PyUnicode_DATA(item);
        Py_ssize_t u16_len = n;
        if (kind == PyUnicode_4BYTE_KIND) u16_len += count_astral_compact(static_cast<const Py_UCS4 *>(data), n);
        // In 64 bits: a 32-bit Py_ssize_t may not hold the product, nor the sum.
        const int64_t most = ascii ? Sink::unit * static_cast<int64_t>(n) : Sink::most[kind] * static_cast<int64_t>(n);
        if (pos + head_room + most > capacity) [[unlikely]] {
            // A result past what Py_ssize_t counts: the general path raises the host's error.
            if (!format::countable(pos, head_room + most)) return Stop::fallback;
            if (!out.reserve(pos, head_room + static_cast<Py_ssize_t>(most))) return Stop::failed;
            base = out.at(0);
            capacity = out.capacity();
        }
        Byte *dst = base + pos;
        if (u16_len < c.short_heads) [[likely]] {
            std::memcpy(dst, c.heads.text[u16_len], sizeof c.heads.text[0]);
            dst += c.heads.size[u16_len];
        } else {
            const int digits = format::decimal_digits(u16_len);
            if (c.hex.ch[digits] == 0) return Stop::fallback;
            dst = put_head<Sink>(dst, c.hex.ch[digits], u16_len, digits);
        }
        if (ascii) {
            if (!skip_empty || n != 0) dst = Sink::put_ascii(dst, static_cast<const Py_UCS1 *>(data), n);
        } else if (const char *utf8 = Sink::unit == 1 ? cached_utf8(item) : nullptr) {
            const Py_ssize_t size = reinterpret_cast<PyCompactUnicodeObject *>(item)->utf8_length;
            copy_bytes(dst, utf8, static_cast<size_t>(size));  // reads nothing before utf8
            dst += size;
        } else {
            dst = with_units(kind, const_cast<void *>(data),
                             [&](const auto *units) { return put_item_units<Sink>(dst, units, n, surrogatepass); });
            if (dst == nullptr) return Stop::fallback;
        }
        pos = dst - base;
    }
    if (pos + Sink::unit > capacity && !out.reserve(pos, Sink::unit)) return Stop::failed;
    c.pos = Sink::put(out.at(pos), format::row_terminator) - out.at(0);
    return Stop::done;
}

template <typename Sink>
Stop write_row_for(PyObject *row, ByteBuffer &out, Cursor &c, ByteCodec codec) noexcept {
    return write_row<Sink>(row, out, c, codec.surrogatepass);
}

Stop write_one_row(PyObject *row, ByteBuffer &out, Cursor &c, ByteCodec codec) noexcept {
    switch (codec.encoding) {
    case Encoding::utf8: return write_row_for<Utf8Sink>(row, out, c, codec);
    case Encoding::utf16le: return write_row_for<Utf16Sink<false>>(row, out, c, codec);
    default: return write_row_for<Utf16Sink<true>>(row, out, c, codec);
    }
}

// A first guess at the encoded size of a list of rows, from up to 64 of them spread over
// it: each item's head and its characters at the most bytes their storage can take; and
// whether its empty items keep to their columns.
struct Estimate {
    Py_ssize_t capacity;
    bool column_empties;
};

Estimate estimate(PyObject *const *rows, Py_ssize_t count, ByteCodec codec) noexcept {
    ColumnEmpties empties;
    const Py_ssize_t sample = std::min<Py_ssize_t>(count, 64);
    const Py_ssize_t step = count / sample;
    double bytes = 0;
    for (Py_ssize_t r = 0; r < count && r / step < sample; r += step) {
        PyObject *row = rows[r];
        bytes += 1;
        if (!PyList_CheckExact(row) && !PyTuple_CheckExact(row)) continue;
        for (Py_ssize_t k = 0; k < Py_SIZE(row); ++k) {
            PyObject *item = PySequence_Fast_ITEMS(row)[k];
            if (!PyUnicode_CheckExact(item)) continue;
            const Py_ssize_t n = PyUnicode_GET_LENGTH(item);
            const int kind = PyUnicode_IS_ASCII(item) ? 1 : PyUnicode_KIND(item) + 1;
            bytes += 3 + static_cast<double>(n * std::min(kind, 3));
            empties.count(k, n);
        }
    }
    const double guess =
        bytes * static_cast<double>(codec.unit_bytes()) * static_cast<double>(count) / static_cast<double>(sample);
    return {static_cast<Py_ssize_t>(std::min(guess * 1.0625 + 64, static_cast<double>(PY_SSIZE_T_MAX / 4))),
            empties.by_column()};
}

// The general route for `rows`: serialize, then encode.
PyObject *encoded(PyObject *rows, ByteCodec codec) noexcept {
    Ref text = steal(serialize(rows));
    if (!text) return nullptr;
    return PyUnicode_AsEncodedString(text.get(), codec.name(), codec.errors());
}

}  // namespace

PyObject *serialize_bytes(PyObject *rows, ByteCodec codec) noexcept {
    if (!state.general_paths && (PyList_CheckExact(rows) || PyTuple_CheckExact(rows))) {
        const Py_ssize_t count = Py_SIZE(rows);
        if (count == 0) return PyBytes_FromStringAndSize(nullptr, 0);
        ByteBuffer out;
        const Estimate guess = estimate(PySequence_Fast_ITEMS(rows), count, codec);
        if (!out.start(guess.capacity)) return nullptr;
        Cursor c;
        c.column_empties = guess.column_empties;
        Stop why = Stop::done;
        for (; c.row < count && why == Stop::done; ++c.row)
            why = write_one_row(PySequence_Fast_ITEMS(rows)[c.row], out, c, codec);
        if (why == Stop::done) return out.take(c.pos);
        if (why == Stop::failed) return nullptr;
    }
    return encoded(rows, codec);
}

int dump_rows(PyObject *rows, PyObject *write, ByteCodec codec, Py_ssize_t piece) noexcept {
    ByteBuffer out;
    Cursor c;
    const auto flush = [&]() noexcept {
        if (c.pos == 0) return true;
        Ref bytes = steal(out.take(c.pos));
        c.pos = 0;
        if (!bytes) return false;
        Ref written = steal(PyObject_CallOneArg(write, bytes.get()));
        return static_cast<bool>(written);
    };
    // One row the general way, after what the fast way wrote before it.
    const auto write_general = [&](PyObject *row) noexcept {
        if (!flush()) return false;
        Ref one = steal(PyTuple_Pack(1, row));
        Ref bytes = one ? steal(encoded(one.get(), codec)) : Ref();
        return bytes && Ref(PyObject_CallOneArg(write, bytes.get()), Ref::steal);
    };
    const auto write_any = [&](PyObject *row) noexcept {
        if (state.general_paths) return write_general(row);
        if (!out.started() && !out.start(piece)) return false;
        switch (write_one_row(row, out, c, codec)) {
        case Stop::done: break;
        case Stop::failed: return false;
        case Stop::fallback: return write_general(row);
        }
        return c.pos < piece || flush();
    };
    if (PyList_CheckExact(rows) || PyTuple_CheckExact(rows)) {
        // By position, the length read again at every step, as serialize walks it.
        for (Py_ssize_t r = 0; r < Py_SIZE(rows); ++r) {
            Ref row = borrow(PySequence_Fast_ITEMS(rows)[r]);
            if (!write_any(row.get())) return -1;
        }
    } else {
        Ref iter = steal(PyObject_GetIter(rows));
        if (!iter) return -1;
        while (Ref row = steal(PyIter_Next(iter.get()))) {
            if (!write_any(row.get())) return -1;
        }
        if (PyErr_Occurred()) return -1;
    }
    return flush() ? 0 : -1;
}

}  // namespace vorl
