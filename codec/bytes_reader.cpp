/* codec/bytes_reader.cpp: encoded bytes -> rows of str, without decoding the whole text first */
#include "bytes_reader.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "format.h"
#include "parse_error.h"
#include "py_ref.h"
#include "state.h"
#include "unicode_util.h"
#include "vorl_codec.h"

namespace vorl {

namespace {

using Bytes = const unsigned char *;

// Why reading stopped before an item or a row terminator. Every one of them is either an
// error of the decoded text or a window that ends too soon; which, is found out slowly
// (ByteRowReader::resolve) or, for a whole text, by parsing its decoded text.
enum Stop : int {
    at_end = 1,     // no unit left where an item or ';' starts
    bad_head,       // the H digit or a length character is not one
    payload_short,  // the window ends inside the payload, or right after it
    payload_invalid,
    straddle,  // the declared length ends inside a character above U+FFFF
    failed,    // host exception
};

// What one reading sees of its input.
struct Input {
    Bytes data;
    Py_ssize_t size;
    Py_ssize_t safe_from;  // payloads from here on have 8 readable bytes before them
    bool general;
    bool surrogatepass;
    PayloadScan *scan = nullptr;  // a text read in windows: where a cut payload's reading stands
};

// The 8-byte word whose last n bytes (in memory order) hold 0x80 and the rest 0.
constexpr std::array<uint64_t, 9> make_tail_masks() {
    std::array<uint64_t, 9> masks{};
    for (int n = 0; n <= 8; ++n) {
        std::array<unsigned char, 8> bytes{};
        for (int k = 8 - n; k < 8; ++k) bytes[static_cast<size_t>(k)] = 0x80;
        masks[static_cast<size_t>(n)] = std::bit_cast<uint64_t>(bytes);
    }
    return masks;
}
constexpr std::array<uint64_t, 9> tail_masks = make_tail_masks();

// Whether p[0 .. n) is ASCII; the 8 bytes before p may be read. Up to 8 bytes take the one
// word that ends where they end, masked to theirs.
inline bool all_ascii(Bytes p, Py_ssize_t n) noexcept {
    uint64_t word;
    if (n <= 8) [[likely]] {
        std::memcpy(&word, p + n - 8, 8);
        return (word & tail_masks[static_cast<size_t>(n)]) == 0;
    }
    uint64_t ored = 0;
    for (Py_ssize_t k = 0; k + 8 < n; k += 8) {
        std::memcpy(&word, p + k, 8);
        ored |= word;
    }
    std::memcpy(&word, p + n - 8, 8);
    return ((ored | word) & tail_masks[8]) == 0;
}

// ---- strings from encoded payloads ----------------------------------------------------------
//
// Each is what the decoded text's substring would be: the shared empty string, the host's
// one-character strings, otherwise the narrowest storage that holds the widest character.

PyObject *one_char(Py_UCS4 cp) noexcept { return PyUnicode_FromOrdinal(static_cast<int>(cp)); }

// Valid UTF-8 only: each sequence's size is read off its lead byte.
template <typename Out>
void decode_utf8_into(Out *dst, Bytes p, Bytes end) noexcept {
    while (p < end) {
        const Py_UCS4 b = *p;
        if (b < 0x80) {
            *dst++ = static_cast<Out>(b);
            ++p;
        } else if (b < 0xE0) {
            *dst++ = static_cast<Out>((b & 0x1F) << 6 | (p[1] & 0x3Fu));
            p += 2;
        } else if (b < 0xF0) {
            *dst++ = static_cast<Out>((b & 0x0F) << 12 | (p[1] & 0x3Fu) << 6 | (p[2] & 0x3Fu));
            p += 3;
        } else {
            *dst++ = static_cast<Out>((b & 0x07) << 18 | (p[1] & 0x3Fu) << 12 | (p[2] & 0x3Fu) << 6 | (p[3] & 0x3Fu));
            p += 4;
        }
    }
}

// The size of the sequence at p when it is valid UTF-8 whole before `end`, else 0 (then
// decoded the slow way, which tells why). A three-byte one is a surrogate only from ED A0
// on; a four-byte one lies between U+10000 (F0 90) and U+10FFFF (F4 8F).
inline int valid_sequence(Bytes p, Bytes end, bool surrogatepass) noexcept {
    if (end - p < 4) return 0;
    const unsigned char b = p[0], c1 = p[1];
    if ((c1 & 0xC0) != 0x80) return 0;
    if (b >= 0xC2 && b < 0xE0) return 2;
    if ((p[2] & 0xC0) != 0x80) return 0;
    if ((b & 0xF0) == 0xE0) {
        if (b == 0xE0 && c1 < 0xA0) return 0;
        if (b == 0xED && c1 >= 0xA0 && !surrogatepass) return 0;
        return 3;
    }
    if (b < 0xF0 || b > 0xF4 || (p[3] & 0xC0) != 0x80) return 0;
    if ((b == 0xF0 && c1 < 0x90) || (b == 0xF4 && c1 >= 0x90)) return 0;
    return 4;
}

// The code point of the valid four-byte sequence at p.
inline Py_UCS4 astral_at(Bytes p) noexcept {
    return (p[0] & 0x07u) << 18 | (p[1] & 0x3Fu) << 12 | (p[2] & 0x3Fu) << 6 | (p[3] & 0x3Fu);
}

// Valid UTF-8 p[0 .. end) of `chars` code points, the widest of them in the storage width
// of `widest`.
PyObject *utf8_string(Bytes p, Bytes end, Py_ssize_t chars, Py_UCS4 widest) noexcept {
    if (chars <= 1) {
        if (chars == 0) return Py_NewRef(state.str.empty);
        return one_char(utf8::decode(p, end, true).cp);
    }
    PyObject *str = PyUnicode_New(chars, widest);
    if (str == nullptr) return nullptr;
    with_units(str, [&](auto *dst) { decode_utf8_into(dst, p, end); });
    check_new_string(str);
    return str;
}

template <bool big, typename Out>
void decode_utf16_into(Out *dst, Bytes p, Py_ssize_t units) noexcept {
    for (Py_ssize_t k = 0; k < units; ++k) {
        Py_UCS4 u = utf16::unit<big>(p + 2 * k);
        if (u >= 0xD800 && u < 0xDC00 && k + 1 < units) {
            const Py_UCS4 low = utf16::unit<big>(p + 2 * k + 2);
            if ((low & 0xFC00) == 0xDC00) {
                u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
                ++k;
            }
        }
        *dst++ = static_cast<Out>(u);
    }
}

// `units` UTF-16 units at p making `chars` code points OR-ing to `ored`.
template <bool big>
PyObject *utf16_string(Bytes p, Py_ssize_t units, Py_ssize_t chars, Py_UCS4 ored) noexcept {
    if (chars <= 1) {
        if (chars == 0) return Py_NewRef(state.str.empty);
        return one_char(units == 1 ? utf16::unit<big>(p) : ored);
    }
    PyObject *str = PyUnicode_New(chars, width_maxchar(ored));
    if (str == nullptr) return nullptr;
    with_units(str, [&](auto *dst) { decode_utf16_into<big>(dst, p, units); });
    check_new_string(str);
    return str;
}

// The host's own decoder for one payload: the general path.
PyObject *host_decoded(const Input &in, Encoding encoding, Bytes p, Py_ssize_t bytes) noexcept {
    const char *errors = in.surrogatepass ? "surrogatepass" : "strict";
    const auto *chars = reinterpret_cast<const char *>(p);
    if (encoding == Encoding::utf8) return PyUnicode_DecodeUTF8(chars, bytes, errors);
    int order = encoding == Encoding::utf16be ? 1 : -1;  // never read as a byte order mark
    return PyUnicode_DecodeUTF16(chars, bytes, errors, &order);
}

// ---- the two sources -----------------------------------------------------------------------
//
// A source reads the units of heads (H digit, length field, ';') and takes payloads. Both
// report the payload's end and whether it held a character above U+FFFF.

struct Taken {
    PyObject *item = nullptr;
    Py_ssize_t end = 0;     // past the payload; for payload_invalid, the bad byte
    Py_UCS4 straddled = 0;  // for straddle: the character whose low half lies past the end
    Py_ssize_t chars = 0;   // code points of the payload
    bool astral = false;
};

struct Utf8Source {
    static constexpr Encoding encoding = Encoding::utf8;
    static constexpr Py_ssize_t unit = 1;
    static Py_UCS4 head(Bytes p) noexcept { return *p; }

    static constexpr Py_ssize_t short_units = 16;

    // The payload of n <= short_units units at byte s, each sequence decoded as it is
    // checked; -1 for anything but valid characters that fill n units exactly (the loop
    // of take then tells what).
    static int take_short(const Input &in, Py_ssize_t s, Py_ssize_t n, Taken &t) noexcept {
        Py_UCS4 chars[short_units];
        Bytes r = in.data + s;
        Bytes const end = in.data + in.size;
        Py_ssize_t units = 0, count = 0;
        Py_UCS4 ored = 0;
        while (units < n) {
            const Py_UCS4 b = *r;
            Py_UCS4 cp = b;
            int size = 1;
            if (b >= 0x80) {
                size = valid_sequence(r, end, in.surrogatepass);
                if (size == 2) cp = (b & 0x1F) << 6 | (r[1] & 0x3Fu);
                else if (size == 3) cp = (b & 0x0F) << 12 | (r[1] & 0x3Fu) << 6 | (r[2] & 0x3Fu);
                else if (size == 4) cp = astral_at(r);
                else return -1;
            }
            chars[count++] = cp;
            ored |= cp;
            units += 1 + (cp > 0xFFFF);
            r += size;
        }
        if (units > n) return -1;
        t.end = r - in.data;
        t.chars = count;
        t.astral = units > count;
        if (count == 1) {
            t.item = one_char(chars[0]);
        } else {
            t.item = PyUnicode_New(count, width_maxchar(ored));
            if (t.item != nullptr) {
                with_units(t.item, [&](auto *dst) { copy_units(dst, chars, count); });
                check_new_string(t.item);
            }
        }
        return t.item != nullptr ? 0 : failed;
    }

    // The payload of n UTF-16 units at byte s.
    static int take(const Input &in, Py_ssize_t s, Py_ssize_t n, Taken &t) noexcept {
        Bytes p = in.data + s;
        PayloadScan *const scan = in.scan;
        const bool resumed = scan != nullptr && scan->payload == s;
        // Common case: n ASCII bytes, and one more after them.
        if (!resumed && n < in.size - s && s >= in.safe_from && all_ascii(p, n)) [[likely]] {
            t.item = in.general ? host_decoded(in, encoding, p, n) : ascii_payload(p, n);
            t.end = s + n;
            t.chars = n;
            return t.item != nullptr ? 0 : failed;
        }
        // A short payload with characters beyond ASCII, and 4 bytes after its longest
        // possible end (so that every sequence is checked whole): decoded in one pass.
        if (!resumed && !in.general && n <= short_units && 3 * n + 4 <= in.size - s) {
            const int stop = take_short(in, s, n, t);
            if (stop >= 0) return stop;
        }
        Bytes r = p;
        Bytes const end = in.data + in.size;
        Py_ssize_t units = 0, astrals = 0;
        unsigned top = 0;  // the greatest lead byte, which tells the storage width
        Py_UCS4 last = 0;
        if (resumed) {
            r = in.data + scan->scanned;
            units = scan->units;
            astrals = scan->astrals;
            top = scan->top;
            last = scan->last;
        }
        // The window ends inside the payload: what was read of it is kept for the next one.
        const auto cut = [&]() noexcept {
            if (scan != nullptr) *scan = {s, r - in.data, units, astrals, top, last};
            return payload_short;
        };
        while (units < n) {
            if (r >= end) return cut();
            const unsigned b = *r;
            if (b < 0x80) {
                const Py_ssize_t run = utf8::ascii_prefix(r, std::min(n - units, end - r));
                r += run;
                units += run;
                continue;
            }
            top = std::max(top, b);
            const int size = valid_sequence(r, end, in.surrogatepass);
            if (size == 4) {
                last = astral_at(r);
                ++astrals;
                units += 2;
                r += 4;
                continue;
            }
            if (size != 0) [[likely]] {
                ++units;
                r += size;
                continue;
            }
            const Decoded d = utf8::decode(r, end, in.surrogatepass);
            if (d.status == Decoded::Status::truncated) return cut();
            if (d.status == Decoded::Status::invalid) {
                t.end = r - in.data;
                return payload_invalid;
            }
            const bool astral = d.cp > 0xFFFF;
            units += 1 + astral;
            astrals += astral;
            last = d.cp;
            r += d.size;
        }
        if (units > n) {
            t.straddled = last;
            return straddle;
        }
        if (r >= end) return cut();
        t.end = r - in.data;
        t.chars = units - astrals;
        t.astral = astrals > 0;
        if (in.general) {
            t.item = host_decoded(in, encoding, p, r - p);
        } else {
            // A lone character above U+FFFF is the one just decoded.
            const Py_UCS4 widest = top < 0x80 ? 0x7F : top < 0xC4 ? 0xFF : top < 0xF0 ? 0xFFFF : 0x10FFFF;
            t.item = t.chars == 1 && t.astral ? one_char(last) : utf8_string(p, r, t.chars, widest);
        }
        return t.item != nullptr ? 0 : failed;
    }
};

template <bool big>
struct Utf16Source {
    static constexpr Encoding encoding = big ? Encoding::utf16be : Encoding::utf16le;
    static constexpr Py_ssize_t unit = 2;
    static Py_UCS4 head(Bytes p) noexcept { return utf16::unit<big>(p); }

    static int take(const Input &in, Py_ssize_t s, Py_ssize_t n, Taken &t) noexcept {
        // The payload, and the unit after it (which also tells a straddling pair).
        if (in.size - s < 2 * n + 2) return payload_short;
        Bytes p = in.data + s;
        Py_UCS4 ored = 0;
        bool surrogates = false;
        for (Py_ssize_t k = 0; k < n; ++k) {
            const Py_UCS4 u = utf16::unit<big>(p + 2 * k);
            ored |= u;
            surrogates |= is_surrogate(u);
        }
        Py_ssize_t chars = n;
        if (surrogates) {
            ored = 0;
            chars = 0;
            for (Py_ssize_t k = 0; k < n; ++chars) {
                const Decoded d = utf16::decode<big>(p + 2 * k, p + 2 * n + 2, in.surrogatepass, true);
                if (d.status != Decoded::Status::ok) {
                    t.end = s + 2 * k;
                    return payload_invalid;
                }
                if (d.size == 4 && k + 1 == n) {
                    t.straddled = d.cp;
                    return straddle;
                }
                ored |= d.cp;
                k += d.size / 2;
            }
            t.astral = ored > 0xFFFF;
        }
        t.end = s + 2 * n;
        t.chars = chars;
        t.item = in.general ? host_decoded(in, encoding, p, 2 * n) : utf16_string<big>(p, n, chars, ored);
        return t.item != nullptr ? 0 : failed;
    }
};

// ---- the loop -----------------------------------------------------------------------------

// Where the loop stands: the byte offset of the next item or ';', and its UTF-16 position.
struct Cursor {
    Py_ssize_t pos = 0;
    Py_ssize_t u16 = 0;
    Py_ssize_t chars = 0;  // code points before pos
    bool astral = false;
    Py_UCS4 straddled = 0;  // after a straddle stop
};

// Reads items and row terminators from c.pos on. `whole`: the input is the whole text, and
// every closed row goes into `out` until the text ends after one (returns 0); otherwise
// one row is read into *row (returns 0). Otherwise returns the Stop, c.pos at the item
// where it stopped (failed: with an exception set).
template <typename Source, bool whole>
int read_rows(const Input &in, Cursor &c, RowBuffer &rb, PyObject *out, PyObject **row) noexcept {
    constexpr Py_ssize_t U = Source::unit;
    const Py_ssize_t size = in.size;
    Bytes const data = in.data;
    Py_ssize_t i = c.pos;
    for (;;) {
        if constexpr (!whole) {
            if (size - i < U) {
                c.pos = i;
                return at_end;
            }
        }
        const Py_UCS4 ch = Source::head(data + i);
        if (ch == format::row_terminator) {
            PyObject *closed = rb.take_list();
            if (closed == nullptr) return failed;
            i += U;
            if constexpr (whole) {
                if (list_append_steal(out, closed) < 0) return failed;
                if (i == size) {
                    c.pos = i;
                    return 0;
                }
                if (size - i < U) return at_end;  // half a unit after the last row
                continue;
            } else {
                *row = closed;
                c.pos = i;
                c.u16 += 1;
                c.chars += 1;
                return 0;
            }
        }
        const Py_ssize_t H_digits = format::decode_h_digit(ch);
        // The length field and a unit after it must be in the window before it is read.
        const Py_ssize_t s = i + U * (1 + H_digits);
        if (H_digits < 0 || s >= size) [[unlikely]] {
            c.pos = i;
            return H_digits < 0 ? bad_head : payload_short;
        }
        // Up to 16 digits: 64 bits hold any length field, whatever the width of Py_ssize_t.
        int64_t n = 0;
        for (Py_ssize_t j = i + U; j < s; j += U) {
            const Py_UCS4 d = format::digit_value(Source::head(data + j));
            if (d > 9) [[unlikely]] {
                c.pos = i;
                return bad_head;
            }
            n = n * 10 + static_cast<int64_t>(d);
        }
        // A narrower Py_ssize_t takes a length past every byte left as one just past them:
        // a payload needs a byte a unit at least, so either runs out of input alike.
        if constexpr (sizeof(Py_ssize_t) < sizeof(int64_t)) n = std::min<int64_t>(n, size - s + 1);
        Taken t;
        const int stop = Source::take(in, s, static_cast<Py_ssize_t>(n), t);
        if (stop != 0) [[unlikely]] {
            c.pos = i;
            c.straddled = t.straddled;
            return stop;
        }
        if (!rb.push(t.item)) return failed;
        if constexpr (!whole) {
            c.u16 += 1 + H_digits + static_cast<Py_ssize_t>(n);
            c.chars += 1 + H_digits + t.chars;
            c.astral |= t.astral;
        }
        i = t.end;
    }
}

template <typename Source>
PyObject *parse_whole(const Input &in) noexcept {
    Ref out = steal(PyList_New(0));
    if (!out) return nullptr;
    RowBuffer rb(in.general ? nullptr : row_capacities());
    Cursor c;
    const int stop = read_rows<Source, true>(in, c, rb, out.get(), nullptr);
    if (stop == 0) return out.release();
    if (stop == failed) return nullptr;
    return Py_NewRef(Py_None);  // an error of the text: found by parsing its decoded text
}

// Raises the decoder's own exception for the bytes data[0 .. size), which hold a sequence
// it refuses. Returns false.
[[gnu::cold]] bool raise_undecodable(const ByteCodec &codec, Bytes data, Py_ssize_t size) noexcept {
    PyObject *text = PyUnicode_Decode(reinterpret_cast<const char *>(data), size, codec.name(), codec.errors());
    if (text == nullptr) return false;
    Py_DECREF(text);
    PyErr_Format(PyExc_SystemError, "vorl: %s bytes both refused and decoded", codec.name());
    return false;
}

}  // namespace

ByteRowReader::ByteRowReader(ByteCodec codec) noexcept
    : codec_(codec), general_(state.general_paths), row_(general_ ? nullptr : row_capacities()) {}

ByteRowReader::Status ByteRowReader::next_row(const ByteWindow &window, Py_ssize_t &pos, PyObject **row) noexcept {
    const Input in{window.data, window.size, 0, general_, codec_.surrogatepass, &scan_};
    Cursor c{pos, u16_pos_, char_pos_, astral_seen_};
    int stop;
    switch (codec_.encoding) {
    case Encoding::utf8: stop = read_rows<Utf8Source, false>(in, c, row_, nullptr, row); break;
    case Encoding::utf16le: stop = read_rows<Utf16Source<false>, false>(in, c, row_, nullptr, row); break;
    default: stop = read_rows<Utf16Source<true>, false>(in, c, row_, nullptr, row); break;
    }
    pos = c.pos;
    u16_pos_ = c.u16;
    char_pos_ = c.chars;
    astral_seen_ = c.astral;
    straddled_ = c.straddled;
    // A kept scan belongs to the payload the window ended in, at offsets from the row's start.
    if (stop != payload_short) scan_.payload = -1;
    if (stop == 0) {
        rows_seen_ = true;
        return Status::row;
    }
    if (stop == failed) return Status::failed;
    return resolve(window, pos, stop);
}

// Why reading stopped at the item starting at byte `item`, told character by character
// as parsing the decoded text would tell it: more input needed, the end of the text, or
// the error and its place. Only the characters of one head are looked at, and the rest
// of the window once the text is known to end inside this item.
ByteRowReader::Status ByteRowReader::resolve(const ByteWindow &w, Py_ssize_t item, int stop) noexcept {
    Bytes const data = w.data;
    const Py_ssize_t size = w.size;
    const auto undecodable = [&]() noexcept {
        raise_undecodable(codec_, data, size);
        return Status::failed;
    };
    const auto error = [&](ParseError e) noexcept {
        raise_parse_error(e);
        return Status::failed;
    };
    // The text ends inside this item: bytes that do not decode come first.
    const auto all_decode = [&]() noexcept {
        Ref text = steal(PyUnicode_Decode(reinterpret_cast<const char *>(data), size, codec_.name(), codec_.errors()));
        return static_cast<bool>(text);
    };
    const auto ends_here = [&]() noexcept { return all_decode() ? error(ParseError::end_of_input()) : Status::failed; };
    if (stop == at_end) {
        if (!w.final) return Status::more;
        if (size == item && rows_seen_) return Status::done;
        return ends_here();
    }
    if (stop == payload_invalid) return undecodable();

    // The head's characters: the H digit, the length field and one more.
    constexpr int most = 18;
    Py_UCS4 chars[most];
    int count = 0;
    Decoded::Status last = Decoded::Status::ok;
    for (Py_ssize_t p = item; count < most && p < size;) {
        const Decoded d = decode_one(codec_, data + p, data + size, w.final);
        last = d.status;
        if (d.status != Decoded::Status::ok) break;
        chars[count++] = d.cp;
        p += d.size;
    }
    if (count == 0) return last == Decoded::Status::invalid ? undecodable() : Status::more;
    const Py_ssize_t H_digits = format::decode_h_digit(chars[0]);
    if (H_digits < 0) return error(ParseError::token(chars[0], u16_pos_));
    // The first character of the length field that is no digit, among those read.
    const auto first_bad = [&](Py_ssize_t upto) noexcept {
        for (Py_ssize_t j = 1; j <= upto && j <= H_digits; ++j)
            if (format::digit_value(chars[j]) > 9) return j;
        return Py_ssize_t{0};
    };
    const Py_ssize_t after = count - 1;  // characters read after the H digit
    if (after < H_digits + 1) {
        // The window ended (inside a character, or after the last one read).
        const bool cut = last == Decoded::Status::truncated || (last == Decoded::Status::ok && count < most);
        if (cut && !w.final) return Status::more;
        const Py_ssize_t bad = first_bad(after);
        if (!cut) return bad ? error(ParseError::token(chars[bad], u16_pos_ + bad)) : undecodable();
        // The text ends within the head. A text with a character above U+FFFF anywhere
        // reads a length field that ends the text; any other needs one character more.
        bool wide = astral_seen_;
        for (int k = 0; k < count; ++k) wide |= chars[k] > 0xFFFF;
        if (!all_decode()) return Status::failed;
        if (wide && after == H_digits && bad) return error(ParseError::token(chars[bad], u16_pos_ + bad));
        return error(ParseError::end_of_input());
    }
    if (const Py_ssize_t bad = first_bad(H_digits)) return error(ParseError::token(chars[bad], u16_pos_ + bad));
    int64_t n = 0;
    for (Py_ssize_t j = 1; j <= H_digits; ++j) n = n * 10 + static_cast<int64_t>(format::digit_value(chars[j]));
    if (stop == straddle) {
        // Reported as the low half, at its own UTF-16 position (the payload was in the window).
        const auto at = u16_pos_ + 1 + H_digits + static_cast<Py_ssize_t>(n);
        return error(ParseError::token(0xDC00 + (straddled_ & 0x3FF), at));
    }
    // The payload, or the character after it, lies past the window.
    if (!w.final) return Status::more;
    return ends_here();
}

PyObject *parse_bytes(const unsigned char *data, Py_ssize_t size, bool padded, ByteCodec codec) noexcept {
    if (size >= codec.unit_bytes()) {
        const Input in{data, size, padded ? 0 : 8, state.general_paths, codec.surrogatepass};
        PyObject *rows;
        switch (codec.encoding) {
        case Encoding::utf8: rows = parse_whole<Utf8Source>(in); break;
        case Encoding::utf16le: rows = parse_whole<Utf16Source<false>>(in); break;
        default: rows = parse_whole<Utf16Source<true>>(in); break;
        }
        if (rows != Py_None) return rows;
        Py_DECREF(rows);
    }
    // Malformed text or bytes: what decoding it and parsing the text give, exceptions
    // included.
    Ref text = steal(PyUnicode_Decode(reinterpret_cast<const char *>(data), size, codec.name(), codec.errors()));
    if (!text) return nullptr;
    return parse(text.get());
}

}  // namespace vorl
