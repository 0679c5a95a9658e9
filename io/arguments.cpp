/* io/arguments.cpp: argument binding with the host's own messages, and the codec arguments */
#include "arguments.h"

#include "../codec/py_ref.h"

namespace vorl::io {

// The checks run in a fixed order: too many positional arguments, then each keyword in turn
// (unknown, then already given), then missing required ones. The first failure sets TypeError and
// returns false, leaving `values` partly filled.
bool bind_arguments(const Signature &sig, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                    PyObject **values) noexcept {
    if (nargs > sig.positional) {
        PyErr_Format(PyExc_TypeError, "%s() takes at most %d positional argument%s (%zd given)", sig.function,
                     sig.positional, sig.positional == 1 ? "" : "s", nargs);
        return false;
    }
    // Every slot is set here, so a slot still null after the keyword loop means the argument was
    // not given at all.
    for (int k = 0; k < sig.count; ++k) values[k] = k < nargs ? args[k] : nullptr;
    const Py_ssize_t nkw = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
    // In a vectorcall the keyword values follow the positional ones in `args`, in the order of
    // `kwnames`, which is why the i-th name's value is args[nargs + i].
    for (Py_ssize_t i = 0; i < nkw; ++i) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, i);
        int k = 0;
        while (k < sig.count && !PyUnicode_EqualToUTF8(key, sig.names[k])) ++k;
        if (k == sig.count) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", sig.function, key);
            return false;
        }
        // A slot already filled was given by position or by an earlier keyword. For example,
        // dumps(r, rows=r) fails here for 'rows'.
        if (values[k] != nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", sig.function, sig.names[k]);
            return false;
        }
        values[k] = args[nargs + i];
    }
    // Required parameters are always the first `required` ones, so only those slots are checked.
    // For dump (required 2), a missing 'file' reports pos 2.
    for (int k = 0; k < sig.required; ++k) {
        if (values[k] == nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %d)", sig.function, sig.names[k],
                         k + 1);
            return false;
        }
    }
    return true;
}

namespace {

// The codec registry's own name for `encoding` ("UTF8" and "utf_8" are "utf-8").
PyObject *canonical_name(PyObject *encoding) noexcept {
    // Returns a new reference to codecs.lookup(encoding).name, or null with the registry's
    // exception set.
    Ref codecs = steal(PyImport_ImportModule("codecs"));
    if (!codecs) return nullptr;
    Ref info = steal(PyObject_CallMethod(codecs.get(), "lookup", "O", encoding));
    if (!info) return nullptr;
    return PyObject_GetAttrString(info.get(), "name");
}

bool encoding_from(PyObject *encoding, Encoding &out) noexcept {
    if (encoding == nullptr) {
        out = Encoding::utf8;
        return true;
    }
    if (!PyUnicode_Check(encoding)) {
        PyErr_Format(PyExc_TypeError, "encoding must be str, not %.100s", Py_TYPE(encoding)->tp_name);
        return false;
    }
    const auto named = [&](PyObject *name) noexcept {
        if (PyUnicode_EqualToUTF8(name, "utf-8")) out = Encoding::utf8;
        else if (PyUnicode_EqualToUTF8(name, "utf-16-le")) out = Encoding::utf16le;
        else if (PyUnicode_EqualToUTF8(name, "utf-16-be")) out = Encoding::utf16be;
        else return false;
        return true;
    };
    // The three exact names are tried first, so the usual spellings never import codecs. Any other
    // spelling goes through the registry, so "UTF8" comes back as "utf-8".
    if (named(encoding)) return true;
    Ref name = steal(canonical_name(encoding));
    // An encoding the registry does not know fails here with the registry's own exception, not
    // with the ValueError below.
    if (!name) return false;
    if (PyUnicode_Check(name.get()) && named(name.get())) return true;
    PyErr_Format(PyExc_ValueError, "encoding must be 'utf-8', 'utf-16-le' or 'utf-16-be', not %R", encoding);
    return false;
}

}  // namespace

bool codec_from(PyObject *encoding, PyObject *errors, ByteCodec &codec) noexcept {
    if (!encoding_from(encoding, codec.encoding)) return false;
    // With no `errors`, UTF-8 is strict and both UTF-16 codecs pass lone surrogates through.
    if (errors == nullptr || errors == Py_None) {
        codec.surrogatepass = codec.encoding != Encoding::utf8;
        return true;
    }
    // A value that is not str, or any other error handler name, falls through to the ValueError.
    if (PyUnicode_Check(errors)) {
        if (PyUnicode_EqualToUTF8(errors, "strict")) {
            codec.surrogatepass = false;
            return true;
        }
        if (PyUnicode_EqualToUTF8(errors, "surrogatepass")) {
            codec.surrogatepass = true;
            return true;
        }
    }
    PyErr_Format(PyExc_ValueError, "errors must be None, 'strict' or 'surrogatepass', not %R", errors);
    return false;
}

Py_ssize_t size_from(PyObject *value, Py_ssize_t default_size, const char *name) noexcept {
    if (value == nullptr) return default_size;
    // Because -1 is also a possible result, only PyErr_Occurred tells a conversion failure apart.
    // An int too large for Py_ssize_t raises OverflowError. A plain -1 goes on to the ValueError
    // below.
    const Py_ssize_t size = PyNumber_AsSsize_t(value, PyExc_OverflowError);
    if (size == -1 && PyErr_Occurred()) return -1;
    if (size < 1) {
        PyErr_Format(PyExc_ValueError, "%s must be at least 1, not %zd", name, size);
        return -1;
    }
    return size;
}

}  // namespace vorl::io
