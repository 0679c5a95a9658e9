/* codec/bytes_reader.h: VORL rows read straight from encoded bytes, whole or a window at a time */
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "byte_encodings.h"
#include "list_append.h"

namespace vorl {

// Parses the encoded text data[0 .. size) into a new list of rows: exactly what parsing
// its decoded text gives, or the decoder's exception. `padded`: the 8 bytes before data
// may be read. Returns a new reference, or null with the host's exception set.
PyObject *parse_bytes(const unsigned char *data, Py_ssize_t size, bool padded, ByteCodec codec) noexcept;

// Bytes of input the reader sees at one time: the window data[0 .. size), the 8 bytes
// before it readable; `final`: nothing follows it.
struct ByteWindow {
    const unsigned char *data;
    Py_ssize_t size;
    bool final;
};

// How far reading a payload got when its window ended inside it, so that the next window
// (which starts where the previous one did) goes on from there: a long item is read once.
struct PayloadScan {
    Py_ssize_t payload = -1;  // where the payload starts in the window; -1: nothing kept
    Py_ssize_t scanned = 0;   // where reading stopped: the start of a character
    Py_ssize_t units = 0;     // UTF-16 units before it, and those of characters above U+FFFF
    Py_ssize_t astrals = 0;
    unsigned top = 0;  // the greatest lead byte so far
    Py_UCS4 last = 0;  // the last character above U+FFFF
};

// Reads rows one at a time from a text that arrives in windows, each starting where the
// row being read starts (the caller keeps the bytes from there on when it moves to the
// next window): a UnicodeDecodeError's object is the window. Errors are those parsing the
// decoded text gives (the same SyntaxError, at the same UTF-16 position), except that
// bytes which do not decode are reported where reading meets them: a SyntaxError found
// before them comes first.
class ByteRowReader {
public:
    enum class Status {
        row,     // a row is in *row, pos is past its ';'
        done,    // the text ended after its last row
        more,    // the window ends inside an item: pos is where it starts
        failed,  // exception set
    };

    explicit ByteRowReader(ByteCodec codec) noexcept;

    Status next_row(const ByteWindow &window, Py_ssize_t &pos, PyObject **row) noexcept;

    // UTF-16 units and code points of the text before `pos` after the last call.
    Py_ssize_t u16_position() const noexcept { return u16_pos_; }
    Py_ssize_t char_position() const noexcept { return char_pos_; }

private:
    Status resolve(const ByteWindow &window, Py_ssize_t item, int kind) noexcept;

    ByteCodec codec_;
    bool general_;
    bool rows_seen_ = false;    // a row ended: the text may end after it
    bool astral_seen_ = false;  // a code point above U+FFFF was read
    Py_ssize_t u16_pos_ = 0;
    Py_ssize_t char_pos_ = 0;
    Py_UCS4 straddled_ = 0;  // the character a declared length ended inside
    PayloadScan scan_;
    RowBuffer row_;
};

}  // namespace vorl
