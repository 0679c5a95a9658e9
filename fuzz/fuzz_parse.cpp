/* fuzz/fuzz_parse.cpp: libFuzzer target for vorl.parse on texts of every storage width */
#include <cstring>
#include <string>
#include <vector>

#include "harness.h"
#include "text_source.h"

using namespace vorl_fuzz;

namespace {

// The only two message forms accepted from parse: the end-of-input text, or the token prefix, one
// character, the middle and a decimal position.
constexpr char end_of_input[] = "Unexpected end of input";
constexpr char token_prefix[] = "Unexpected token '";
constexpr char token_middle[] = "' at position ";

// The message, as code points.
std::vector<uint32_t> code_points_of(PyObject *str) {
    // Each code point is read through PyUnicode_READ_CHAR, so strings of any storage width give
    // the same vector.
    std::vector<uint32_t> cps(static_cast<size_t>(PyUnicode_GET_LENGTH(str)));
    for (size_t i = 0; i < cps.size(); ++i) cps[i] = PyUnicode_READ_CHAR(str, static_cast<Py_ssize_t>(i));
    return cps;
}

// Compares code points with the bytes of an ASCII text; the bounds test keeps the loop from
// reading past the end of `cps`.
bool has_ascii_at(const std::vector<uint32_t> &cps, size_t at, const char *text) {
    const size_t n = std::strlen(text);
    if (at + n > cps.size()) return false;
    for (size_t i = 0; i < n; ++i) {
        if (cps[at + i] != static_cast<unsigned char>(text[i])) return false;
    }
    return true;
}

// Empty when the SyntaxError message is the end-of-input text, or names a character that
// stands at the named UTF-16 position of `text`; otherwise what is wrong with it.
std::string message_problem(PyObject *message, PyObject *text) {
    // A str subclass as message is rejected before any content is examined.
    if (!PyUnicode_CheckExact(message)) return "the message is no exact str";
    if (PyUnicode_CompareWithASCIIString(message, end_of_input) == 0) return {};
    const std::vector<uint32_t> m = code_points_of(message);
    const size_t prefix = sizeof token_prefix - 1;
    const size_t middle = sizeof token_middle - 1;
    // The token form needs at least the prefix, one character, the middle and one digit. For
    // "Unexpected token 'x' at position 12", the prefix is 18 code points, 'x' sits at index 18,
    // the middle takes 14, and the digits start at 33.
    if (!has_ascii_at(m, 0, token_prefix) || m.size() < prefix + 1 + middle + 1 ||
        !has_ascii_at(m, prefix + 1, token_middle)) {
        return "the message has neither known form";
    }
    // The named character is a single code point, so an astral one takes one place in the message
    // but two UTF-16 units in the text.
    const uint32_t ch = m[prefix];
    uint64_t position = 0;
    const size_t digits_at = prefix + 1 + middle;
    // Nineteen decimal digits still fit in uint64_t; a twentieth could overflow the accumulation
    // below.
    if (m.size() - digits_at > 19) return "the position is too long";
    for (size_t i = digits_at; i < m.size(); ++i) {
        if (m[i] < '0' || m[i] > '9') return "the position is no decimal number";
        position = position * 10 + (m[i] - '0');
    }
    // A lone "0" is allowed, but "012" is not.
    if (m.size() - digits_at > 1 && m[digits_at] == '0') return "the position has a leading zero";
    // Positions count UTF-16 units, so they are checked against the text's units and not its code
    // points.
    const std::vector<uint32_t> units = utf16_units(text);
    // Example: ch = 0x1F600 gives 0xF600 after the subtraction, so the high unit is 0xD800 + 0x3D
    // = 0xD83D and the low unit is 0xDC00 + 0x200 = 0xDE00. Both units must exist, hence the bound
    // on position + 1.
    if (ch > 0xFFFF) {
        if (position + 1 >= units.size()) return "the position lies outside the text";
        if (units[position] != 0xD800 + ((ch - 0x10000) >> 10) ||
            units[position + 1] != 0xDC00 + ((ch - 0x10000) & 0x3FF)) {
            return "the astral character named is not at its position";
        }
        return {};
    }
    // A character up to 0xFFFF, including a lone surrogate, is one unit.
    if (position >= units.size()) return "the position lies outside the text";
    if (units[position] != ch) return "the character named is not at its position";
    return {};
}

// A comparison that raises counts as unequal; its error is cleared so later calls do not start
// with an exception pending.
bool equal(PyObject *a, PyObject *b) {
    const int eq = PyObject_RichCompareBool(a, b, Py_EQ);
    if (eq < 0) PyErr_Clear();
    return eq == 1;
}

// Checks the module's outcome against the plain-Python reader of the tests.
void compare_with_reference(PyObject *text, PyObject *result, PyObject *exc, const uint8_t *data, size_t size) {
    // Null unless VORL_FUZZ_REFERENCE named a directory at start-up; without it this check is
    // skipped.
    PyObject *reference = interpreter().reference;
    if (reference == nullptr) return;
    PyObject *want = PyObject_CallMethod(reference, "decode", "O", text);
    PyObject *want_exc = PyErr_GetRaisedException();
    // The reference accepted the text, so the module must have succeeded with equal rows.
    if (want != nullptr) {
        if (result == nullptr || !equal(result, want)) {
            broken("the reference reads the text, the module does not agree", data, size,
                   "module: " + show(result != nullptr ? result : exc) + "\nreference: " + show(want));
        }
    } else {
        // The reference rejected the text, so the module must also have raised, the reference's
        // exception must be a SyntaxError, and both must carry equal args; got_args is null when
        // the module succeeded.
        PyObject *want_args = PyObject_GetAttrString(want_exc, "args");
        PyObject *got_args = exc != nullptr ? PyObject_GetAttrString(exc, "args") : nullptr;
        if (want_args == nullptr || got_args == nullptr || !PyErr_GivenExceptionMatches(want_exc, PyExc_SyntaxError) ||
            !equal(want_args, got_args)) {
            broken("the reference rejects the text otherwise", data, size,
                   "module: " + show(result != nullptr ? result : exc) + "\nreference: " + show(want_exc));
        }
        Py_XDECREF(want_args);
        Py_XDECREF(got_args);
    }
    Py_XDECREF(want);
    Py_XDECREF(want_exc);
}

void check_success(PyObject *text, PyObject *result, const uint8_t *data, size_t size) {
    Interpreter &it = interpreter();
    if (!is_row_list(result)) broken("parse gave no list of lists of exact str", data, size, show(result));
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    // Every text parse accepts must end in ';'.
    if (PyUnicode_READ_CHAR(text, n - 1) != ';') broken("a text that does not end in ';' parsed", data, size);
    PyObject *exc;
    // Round trip: the parsed rows are written with stringify and read back. The written form may
    // be no longer than the text, and it must parse to equal rows.
    PyObject *again = call(it.stringify, result, &exc, data, size);
    if (again == nullptr) broken("stringify failed on a parse result", data, size, show(exc));
    if (!PyUnicode_CheckExact(again) || PyUnicode_GET_LENGTH(again) > n) {
        broken("the written form is no str, or longer than the text read", data, size, show(again));
    }
    PyObject *back = call(it.parse, again, &exc, data, size);
    if (back == nullptr || !equal(back, result)) {
        broken("the written form does not read back to the same rows", data, size,
               show(again) + " -> " + show(back != nullptr ? back : exc));
    }
    // `back` is non-null here, because broken aborts otherwise.
    Py_DECREF(back);
    Py_DECREF(again);
}

void check_failure(PyObject *text, PyObject *exc, const uint8_t *data, size_t size) {
    // The second test demands the exact type; a SyntaxError subclass fails it even though the
    // first test would pass.
    if (!PyErr_GivenExceptionMatches(reinterpret_cast<PyObject *>(Py_TYPE(exc)), PyExc_SyntaxError) ||
        Py_TYPE(exc) != reinterpret_cast<PyTypeObject *>(PyExc_SyntaxError)) {
        broken("parse failed with something other than SyntaxError", data, size, show(exc));
    }
    PyObject *args = PyObject_GetAttrString(exc, "args");
    // The args must be a 1-tuple holding only the message.
    if (args == nullptr || !PyTuple_CheckExact(args) || PyTuple_GET_SIZE(args) != 1) {
        broken("the SyntaxError does not carry exactly the message", data, size, show(args));
    }
    // The message is borrowed from `args` and is used before `args` is released.
    const std::string problem = message_problem(PyTuple_GET_ITEM(args, 0), text);
    if (!problem.empty()) broken(problem.c_str(), data, size, show(PyTuple_GET_ITEM(args, 0)) + " for " + show(text));
    Py_DECREF(args);
}

// True when two parse results are the same down to what a caller can observe: equal rows
// of equal strings, every list of the same capacity (sys.getsizeof), every string in the
// same storage, and the empty and one-character Latin-1 strings the host's shared ones.
bool same_rows(PyObject *a, PyObject *b) {
    // Besides the length, the lists' allocated capacity must match, since sys.getsizeof reveals
    // it.
    const auto same_list = [](PyObject *x, PyObject *y) {
        return PyList_GET_SIZE(x) == PyList_GET_SIZE(y) &&
               reinterpret_cast<PyListObject *>(x)->allocated == reinterpret_cast<PyListObject *>(y)->allocated;
    };
    if (!same_list(a, b)) return false;
    for (Py_ssize_t r = 0; r < PyList_GET_SIZE(a); ++r) {
        PyObject *row_a = PyList_GET_ITEM(a, r);
        PyObject *row_b = PyList_GET_ITEM(b, r);
        if (!same_list(row_a, row_b)) return false;
        for (Py_ssize_t k = 0; k < PyList_GET_SIZE(row_a); ++k) {
            PyObject *x = PyList_GET_ITEM(row_a, k);
            PyObject *y = PyList_GET_ITEM(row_b, k);
            // Equal characters are not enough: the storage kind and the ASCII flag must match as
            // well.
            if (PyUnicode_Compare(x, y) != 0 || PyUnicode_KIND(x) != PyUnicode_KIND(y) ||
                PyUnicode_IS_ASCII(x) != PyUnicode_IS_ASCII(y)) {
                return false;
            }
            const Py_ssize_t n = PyUnicode_GET_LENGTH(x);
            if ((n == 0 || (n == 1 && PyUnicode_READ_CHAR(x, 0) < 0x100)) && x != y) return false;
        }
    }
    return true;
}

}  // namespace

// No extra module is registered; only vorl is built in.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    start_interpreter();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::vector<uint32_t> cps = code_points(data, size);
    // The code points are handed over in 4-byte form, and PyUnicode_FromKindAndData stores them in
    // the narrowest kind that holds them, so inputs reach every storage width.
    PyObject *text = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, cps.data(), static_cast<Py_ssize_t>(cps.size()));
    if (text == nullptr) broken("the text could not be made", data, size);
    // The same text on the fast and on the general paths: the same rows, or the same
    // exception.
    Outcome fast = call_on(false, interpreter().parse, text, data, size);
    Outcome general = call_on(true, interpreter().parse, text, data, size);
    // Only the fast outcome is held to the invariants; the general outcome is then required to
    // match it.
    if (fast.result != nullptr) {
        check_success(text, fast.result, data, size);
    } else {
        check_failure(text, fast.exc, data, size);
    }
    // A success must be matched by a success with the same_rows result, and a failure by an
    // exception of the same type and args; a success on one path and a failure on the other is a
    // disagreement.
    if (fast.result != nullptr ? general.result == nullptr || !same_rows(fast.result, general.result)
                               : general.exc == nullptr || !same_exception(fast.exc, general.exc)) {
        broken("the fast and the general path disagree", data, size,
               "fast: " + show(fast.get()) + "\ngeneral: " + show(general.get()));
    }
    // Only the fast outcome is compared with the reference, since the general one has already been
    // shown to match it.
    compare_with_reference(text, fast.result, fast.exc, data, size);
    // The Outcome destructors release both paths' results and exceptions.
    Py_DECREF(text);
    return 0;
}
