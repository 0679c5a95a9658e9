/* io/row_iterator.cpp: vorl_io.RowIterator, the rows of a binary file read a window at a time */
#include "row_iterator.h"

#include <cstring>
#include <new>

#include "../codec/bytes_reader.h"
#include "../codec/py_ref.h"

namespace vorl::io {

namespace {

// The buffer keeps this many bytes before the window, so that readers may look 8 bytes
// before any payload.
constexpr Py_ssize_t front = 16;

// Throughout, 0 <= start <= end <= capacity holds. The bytes before `start` belong to rows already
// returned, and `item` is measured from `start`.
struct RowIterator {
    PyObject_HEAD
    PyObject *file;
    // Exactly one of `readinto` and `read` is non-null, depending on what the file offered when
    // the iterator was made.
    PyObject *readinto;  // the file's readinto, or null: its read is used
    PyObject *read;
    ByteRowReader *reader;
    unsigned char *buffer;  // front + capacity bytes
    Py_ssize_t capacity;
    // The window always begins at the current row, so a row is never split between the buffer and
    // bytes already discarded.
    Py_ssize_t start, end;          // the window: buffer[front + start .. front + end), from the row's start
    Py_ssize_t item;                // where the next item starts in the window
    // consumed + start is the file offset of the current row's first byte.
    Py_ssize_t consumed;            // bytes of the file before the buffer
    Py_ssize_t row_u16, row_chars;  // the row's start in the text: UTF-16 units, code points
    Py_ssize_t rows;                // rows returned
    // Set when a read returned zero bytes; the window then holds everything left in the file.
    bool final;                     // the file has no more bytes
    bool finished;                  // done or failed: every further call ends the iteration
};

RowIterator *as_iterator(PyObject *self) noexcept { return reinterpret_cast<RowIterator *>(self); }

// Reads into buffer[front + at .. front + at + room). Returns the bytes read, or -1.
Py_ssize_t read_into(RowIterator *it, Py_ssize_t at, Py_ssize_t room) noexcept {
    // Reads always land after the `front` bytes, so the slack kept before the window is never
    // overwritten.
    unsigned char *dst = it->buffer + front + at;
    if (it->readinto != nullptr) {
        // The memoryview exposes the raw buffer as writable memory for the file to fill.
        Ref view = steal(PyMemoryView_FromMemory(reinterpret_cast<char *>(dst), room, PyBUF_WRITE));
        if (!view) return -1;
        Ref count = steal(PyObject_CallOneArg(it->readinto, view.get()));
        // A file that kept the view must not reach the buffer later.
        Ref released = steal(PyObject_CallMethod(view.get(), "release", nullptr));
        if (!count) return -1;
        if (!released) return -1;
        // A readinto that returns None, as non-blocking raw files do when no data is ready, cannot
        // be told apart from a real count, so it is an error.
        if (count.get() == Py_None) {
            PyErr_SetString(PyExc_BlockingIOError, "iter_rows: the file has no bytes ready (non-blocking)");
            return -1;
        }
        const Py_ssize_t n = PyNumber_AsSsize_t(count.get(), PyExc_OverflowError);
        if (n == -1 && PyErr_Occurred()) return -1;
        // A count above `room` would move `end` past the capacity, and a negative one would move
        // it backwards. Both are refused.
        if (n < 0 || n > room) {
            PyErr_Format(PyExc_ValueError, "iter_rows: readinto() returned %zd for a buffer of %zd bytes", n, room);
            return -1;
        }
        return n;
    }
    // The fallback asks read() for exactly the room left and copies the result in.
    Ref data = steal(PyObject_CallFunction(it->read, "n", room));
    if (!data) return -1;
    Py_buffer view;
    if (PyObject_GetBuffer(data.get(), &view, PyBUF_SIMPLE) < 0) {
        PyErr_Format(PyExc_TypeError, "iter_rows needs a binary file: read() returned %.100s",
                     Py_TYPE(data.get())->tp_name);
        return -1;
    }
    const Py_ssize_t n = view.len;
    // More bytes than asked for would not fit after `end`.
    if (n > room) {
        PyBuffer_Release(&view);
        PyErr_Format(PyExc_ValueError, "iter_rows: read(%zd) returned %zd bytes", room, n);
        return -1;
    }
    std::memcpy(dst, view.buf, static_cast<size_t>(n));
    PyBuffer_Release(&view);
    return n;
}

// More bytes after the window: the window (the row read so far) moves to the front of the
// buffer, which doubles when the window fills it (one row larger than the buffer).
// Returns false with an exception set.
bool refill(RowIterator *it) noexcept {
    // `kept` is the part of the row read so far, which must survive the move.
    const Py_ssize_t kept = it->end - it->start;
    // Bytes before `start` are discarded and `consumed` grows by them, so the offset stays exact.
    // Example: capacity 8, start 5, end 8 moves 3 bytes to the front, consumed grows by 5, end
    // becomes 3, and up to 5 more bytes are read.
    if (it->start > 0) {
        std::memmove(it->buffer + front, it->buffer + front + it->start, static_cast<size_t>(kept));
        it->consumed += it->start;
        it->start = 0;
        it->end = kept;
    }
    // The buffer grows only when a single unfinished row fills it. Example: capacity 8, start 0,
    // end 8 becomes capacity 16, and up to 8 more bytes are read.
    if (kept == it->capacity) {
        const Py_ssize_t wider = it->capacity * 2;
        // The reallocation keeps the `front` bytes as well as the kept contents.
        auto *grown = static_cast<unsigned char *>(PyMem_Realloc(it->buffer, static_cast<size_t>(front + wider)));
        if (grown == nullptr) {
            PyErr_NoMemory();
            return false;
        }
        it->buffer = grown;
        it->capacity = wider;
    }
    // At least one byte of room is always asked for: either bytes were discarded, the buffer
    // doubled, or `end` was already below `capacity`. A result of 0 can therefore only mean the
    // end of the file.
    const Py_ssize_t n = read_into(it, it->end, it->capacity - it->end);
    if (n < 0) return false;
    it->end += n;
    it->final = n == 0;
    return true;
}

PyObject *next_row(PyObject *self) noexcept {
    RowIterator *it = as_iterator(self);
    // After the end or a failure, each call returns null. Only the call that met a failure leaves
    // an exception set.
    if (it->finished) return nullptr;
    for (;;) {
        // The window is rebuilt on every pass, because refill may move the bytes or reallocate the
        // buffer.
        const ByteWindow window{it->buffer + front + it->start, it->end - it->start, it->final};
        PyObject *row = nullptr;
        const ByteRowReader::Status status = it->reader->next_row(window, it->item, &row);
        switch (status) {
        // `start` moves past the row's bytes by `item`, and `item` restarts at 0 for the next row.
        // The reader's positions, read after this row, mark where the next row starts.
        case ByteRowReader::Status::row:
            it->start += it->item;
            it->item = 0;
            it->row_u16 = it->reader->u16_position();
            it->row_chars = it->reader->char_position();
            ++it->rows;
            return row;
        // `item` is kept, so after the refill the reader resumes at the same item. If the refill
        // fails, the iterator ends with that exception set.
        case ByteRowReader::Status::more:
            if (refill(it)) continue;
            [[fallthrough]];
        case ByteRowReader::Status::done:
        case ByteRowReader::Status::failed: it->finished = true; return nullptr;
        }
    }
}

// Instances of a heap type hold a reference to their type, so the type is visited too.
int traverse(PyObject *self, visitproc visit, void *arg) {
    RowIterator *it = as_iterator(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(it->file);
    Py_VISIT(it->readinto);
    Py_VISIT(it->read);
    return 0;
}

int clear(PyObject *self) {
    RowIterator *it = as_iterator(self);
    Py_CLEAR(it->file);
    Py_CLEAR(it->readinto);
    Py_CLEAR(it->read);
    return 0;
}

// The object is untracked before its references are dropped, so the collector never sees it half
// cleared. The reader and the buffer are not Python objects, so they are freed here and not in
// `clear`. The type is released last, after the memory is freed.
void dealloc(PyObject *self) {
    RowIterator *it = as_iterator(self);
    PyObject_GC_UnTrack(self);
    clear(self);
    delete it->reader;
    PyMem_Free(it->buffer);
    PyTypeObject *type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

// Example: with consumed 5 and start 3, the next row starts at byte 8 of the file.
PyObject *get_offset(PyObject *self, void *) {
    RowIterator *it = as_iterator(self);
    return PyLong_FromSsize_t(it->consumed + it->start);
}

PyObject *get_position(PyObject *self, void *) { return PyLong_FromSsize_t(as_iterator(self)->row_u16); }

PyObject *get_characters(PyObject *self, void *) { return PyLong_FromSsize_t(as_iterator(self)->row_chars); }

PyObject *get_rows(PyObject *self, void *) { return PyLong_FromSsize_t(as_iterator(self)->rows); }

PyGetSetDef getset[] = {
    {"offset", get_offset, nullptr, "Where the row after those returned starts: bytes of the file before it.", nullptr},
    {"position", get_position, nullptr, "Where that row starts in the text, in UTF-16 units.", nullptr},
    {"characters", get_characters, nullptr, "Where that row starts in the text, in code points.", nullptr},
    {"rows", get_rows, nullptr, "How many rows were returned.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(dealloc)},
    {Py_tp_traverse, reinterpret_cast<void *>(traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(clear)},
    {Py_tp_iter, reinterpret_cast<void *>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void *>(next_row)},
    {Py_tp_getset, getset},
    {Py_tp_doc, const_cast<char *>("The rows of a binary file, read a buffer at a time (made by iter_rows).")},
    {0, nullptr},
};

// Instances cannot be made from Python: only row_iterator_new creates them.
PyType_Spec spec = {
    "vorl_io.RowIterator",
    sizeof(RowIterator),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    slots,
};

PyTypeObject *type = nullptr;

}  // namespace

// The type is created on the first call and kept for the life of the process; later calls return 0
// at once.
int row_iterator_ready() noexcept {
    if (type != nullptr) return 0;
    type = reinterpret_cast<PyTypeObject *>(PyType_FromSpec(&spec));
    return type != nullptr ? 0 : -1;
}

PyTypeObject *row_iterator_type() noexcept { return type; }

PyObject *row_iterator_new(PyObject *file, ByteCodec codec, Py_ssize_t buffer_size) noexcept {
    PyObject *readinto = nullptr;
    // A missing readinto is not an error: the call returns 0 and leaves `readinto` null.
    if (PyObject_GetOptionalAttrString(file, "readinto", &readinto) < 0) return nullptr;
    Ref readinto_ref = steal(readinto);
    Ref read;
    // `read` is looked up only when there is no readinto.
    if (!readinto_ref) {
        read = steal(PyObject_GetAttrString(file, "read"));
        if (!read) {
            // Only a missing attribute becomes the TypeError; any other error from looking up read
            // passes through unchanged.
            if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
                PyErr_Format(PyExc_TypeError, "iter_rows needs a binary file (with readinto or read), not %.100s",
                             Py_TYPE(file)->tp_name);
            }
            return nullptr;
        }
    }
    // `buffer_size` is at least 1 here, checked by size_from, so the first read asks for at least
    // one byte.
    auto *buffer = static_cast<unsigned char *>(PyMem_Malloc(static_cast<size_t>(front + buffer_size)));
    if (buffer == nullptr) return PyErr_NoMemory();
    auto *reader = new (std::nothrow) ByteRowReader(codec);
    if (reader == nullptr) {
        PyMem_Free(buffer);
        return PyErr_NoMemory();
    }
    // If allocating the object fails, the reader and the buffer are freed, since no iterator owns
    // them yet.
    RowIterator *it = PyObject_GC_New(RowIterator, type);
    if (it == nullptr) {
        delete reader;
        PyMem_Free(buffer);
        return nullptr;
    }
    it->file = Py_NewRef(file);
    it->readinto = readinto_ref.release();
    it->read = read.release();
    it->reader = reader;
    it->buffer = buffer;
    it->capacity = buffer_size;
    // Every position and count starts at 0, and `final` starts false, so the first call to next
    // reads from the file.
    it->start = it->end = it->item = it->consumed = it->row_u16 = it->row_chars = it->rows = 0;
    it->final = false;
    it->finished = false;
    // Tracking starts only after every field is set, so traverse never sees an uninitialised
    // pointer.
    PyObject_GC_Track(reinterpret_cast<PyObject *>(it));
    return reinterpret_cast<PyObject *>(it);
}

}  // namespace vorl::io
