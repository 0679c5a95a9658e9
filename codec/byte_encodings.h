/* codec/byte_encodings.h: the encodings a VORL text travels in as bytes, one code point at a time */
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <cstring>

namespace vorl {

enum class Encoding : unsigned char { utf8, utf16le, utf16be };

// An encoding and the one error handler besides "strict" that is taken: "surrogatepass",
// which lets lone surrogates through (UTF-16 always carries them as single units).
struct ByteCodec {
    Encoding encoding = Encoding::utf8;
    bool surrogatepass = false;

    const char *name() const noexcept {
        switch (encoding) {
        case Encoding::utf8: return "utf-8";
        case Encoding::utf16le: return "utf-16-le";
        default: return "utf-16-be";
        }
    }
    const char *errors() const noexcept { return surrogatepass ? "surrogatepass" : "strict"; }
    Py_ssize_t unit_bytes() const noexcept { return encoding == Encoding::utf8 ? 1 : 2; }
};

inline bool is_surrogate(Py_UCS4 cp) noexcept { return (cp & 0xFFFFF800) == 0xD800; }

// One code point read from encoded bytes: its value and how many bytes it took, or why
// there is none.
struct Decoded {
    enum class Status { ok, truncated, invalid };
    Status status;
    Py_UCS4 cp = 0;
    Py_ssize_t size = 0;
};

// ---- UTF-8 -------------------------------------------------------------------------------
//
// The host's decoder accepts exactly RFC 3629 UTF-8: no overlong forms, nothing above
// U+10FFFF, no surrogates unless the handler lets them through (ED A0..BF, each decoded
// alone: two in a row stay two code points).

namespace utf8 {

// Bytes of the sequence a lead byte starts (0: no lead byte), and the range its second
// byte must lie in.
struct Lead {
    unsigned char size, low, high;
};

inline Lead lead(unsigned char b, bool surrogatepass) noexcept {
    if (b < 0x80) return {1, 0, 0};
    if (b < 0xC2) return {0, 0, 0};
    if (b < 0xE0) return {2, 0x80, 0xBF};
    if (b == 0xE0) return {3, 0xA0, 0xBF};
    if (b == 0xED) return {3, 0x80, static_cast<unsigned char>(surrogatepass ? 0xBF : 0x9F)};
    if (b < 0xF0) return {3, 0x80, 0xBF};
    if (b == 0xF0) return {4, 0x90, 0xBF};
    if (b < 0xF4) return {4, 0x80, 0xBF};
    if (b == 0xF4) return {4, 0x80, 0x8F};
    return {0, 0, 0};
}

// The code point at p (p < end). `truncated`: a valid start cut off by `end`.
inline Decoded decode(const unsigned char *p, const unsigned char *end, bool surrogatepass) noexcept {
    const unsigned char b = p[0];
    if (b < 0x80) return {Decoded::Status::ok, b, 1};
    const Lead l = lead(b, surrogatepass);
    if (l.size == 0) return {Decoded::Status::invalid};
    Py_UCS4 cp = b & (0x7F >> l.size);
    for (int k = 1; k < l.size; ++k) {
        if (p + k >= end) return {Decoded::Status::truncated};
        const unsigned char c = p[k];
        if (k == 1 ? (c < l.low || c > l.high) : (c & 0xC0) != 0x80) return {Decoded::Status::invalid};
        cp = (cp << 6) | (c & 0x3F);
    }
    return {Decoded::Status::ok, cp, l.size};
}

// UTF-8 bytes of one code point: 1 to 4.
inline int size_of(Py_UCS4 cp) noexcept { return 1 + (cp >= 0x80) + (cp >= 0x800) + (cp >= 0x10000); }

// Writes cp (any value up to U+10FFFF, surrogates as three bytes) and returns its size.
inline int write(unsigned char *dst, Py_UCS4 cp) noexcept {
    if (cp < 0x80) {
        dst[0] = static_cast<unsigned char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        dst[0] = static_cast<unsigned char>(0xC0 | (cp >> 6));
        dst[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        dst[0] = static_cast<unsigned char>(0xE0 | (cp >> 12));
        dst[1] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
        dst[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        return 3;
    }
    dst[0] = static_cast<unsigned char>(0xF0 | (cp >> 18));
    dst[1] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
    dst[2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
    dst[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    return 4;
}

// Bytes from p before the first that is not ASCII, looking at no more than n of them.
// Eight a step, read as words: a byte's top bit is the same in either byte order.
inline Py_ssize_t ascii_prefix(const unsigned char *p, Py_ssize_t n) noexcept {
    constexpr uint64_t top_bits = 0x8080808080808080;
    Py_ssize_t k = 0;
    for (; k + 8 <= n; k += 8) {
        uint64_t word;
        std::memcpy(&word, p + k, 8);
        if (word & top_bits) break;
    }
    while (k < n && p[k] < 0x80) ++k;
    return k;
}

}  // namespace utf8

// ---- UTF-16 ------------------------------------------------------------------------------
//
// Units in a named byte order, read byte by byte so that the machine's own order does not
// matter. The host's decoder joins a high surrogate and the low one after it into one
// code point; any other surrogate stays alone (with "surrogatepass", which UTF-16 always
// has here unless "strict" is asked for).

namespace utf16 {

template <bool big>
inline Py_UCS4 unit(const unsigned char *p) noexcept {
    return big ? static_cast<Py_UCS4>(p[0] << 8 | p[1]) : static_cast<Py_UCS4>(p[1] << 8 | p[0]);
}

template <bool big>
inline void put(unsigned char *p, Py_UCS4 u) noexcept {
    p[big ? 0 : 1] = static_cast<unsigned char>(u >> 8);
    p[big ? 1 : 0] = static_cast<unsigned char>(u);
}

// The code point at p (p < end). A high surrogate whose partner would be the next unit
// is `truncated` while that unit lies past `end` and more bytes may follow (`final`: none).
template <bool big>
inline Decoded decode(const unsigned char *p, const unsigned char *end, bool surrogatepass, bool final) noexcept {
    if (end - p < 2) return {final ? Decoded::Status::invalid : Decoded::Status::truncated};
    const Py_UCS4 u = unit<big>(p);
    if (!is_surrogate(u)) return {Decoded::Status::ok, u, 2};
    if (u < 0xDC00 && (end - p >= 4 || !final)) {
        if (end - p < 4) return {Decoded::Status::truncated};
        const Py_UCS4 low = unit<big>(p + 2);
        if ((low & 0xFC00) == 0xDC00) return {Decoded::Status::ok, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00), 4};
    }
    if (!surrogatepass) return {Decoded::Status::invalid};
    return {Decoded::Status::ok, u, 2};
}

}  // namespace utf16

// The code point at p in `codec`'s encoding (p < end); `final`: no bytes follow `end`, so
// a sequence it cuts off is invalid.
inline Decoded decode_one(const ByteCodec &codec, const unsigned char *p, const unsigned char *end,
                          bool final) noexcept {
    Decoded d;
    switch (codec.encoding) {
    case Encoding::utf8: d = utf8::decode(p, end, codec.surrogatepass); break;
    case Encoding::utf16le: d = utf16::decode<false>(p, end, codec.surrogatepass, final); break;
    default: d = utf16::decode<true>(p, end, codec.surrogatepass, final); break;
    }
    if (d.status == Decoded::Status::truncated && final) d.status = Decoded::Status::invalid;
    return d;
}

}  // namespace vorl
