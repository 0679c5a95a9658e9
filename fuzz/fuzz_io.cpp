/* fuzz/fuzz_io.cpp: libFuzzer target for vorl_io.loads and vorl_io.iter_rows on bytes */
#include <cstdint>
#include <string>

#include "harness.h"

// The vorl_io module's initializer, registered as a built-in beside vorl by LLVMFuzzerInitialize,
// so the checks' import vorl_io finds it.
extern "C" PyObject *PyInit_vorl_io(void);

using namespace vorl_fuzz;

namespace {

// The checks, in Python: each route against the composition vorl.parse(data.decode(...)).
// run() returns a record of what both routes gave, compared across the two paths by the
// caller; it raises AssertionError where a route departs from the composition.
constexpr char checks[] = R"PY(
import io
import vorl
import vorl_io

# The last exception outcome() met.
raised = None

def outcome(func):
    global raised
    try:
        return ("ok", func())
    except (SyntaxError, UnicodeDecodeError) as e:
        raised = e
        return (type(e), e.args)

def expect(ok, *what):
    if not ok:
        raise AssertionError(" | ".join(map(repr, what)))

# The bytes that failed to decode: start, end and reason. (The error's args keep the first
# place the decoder called its handler at, which surrogatepass may have passed.)
def failing(error, offset=0):
    return (offset + error.start, offset + error.end, error.reason)

def run(data, encoding, errors, decode_errors, buffer_size):
    kw = {"encoding": encoding} if errors is None else {"encoding": encoding, "errors": errors}
    composed = outcome(lambda: vorl.parse(data.decode(encoding, decode_errors)))
    loaded = outcome(lambda: vorl_io.loads(data, **kw))
    expect(loaded == composed, "loads", loaded, "composition", composed)

    rows = []
    it = vorl_io.iter_rows(io.BytesIO(data), buffer_size=buffer_size, **kw)
    streamed = outcome(lambda: rows.extend(it))
    streamed_error = raised
    # The rows handed out are those of the text before the row where reading stopped.
    before = data[:it.offset].decode(encoding, decode_errors)
    expect(len(before) == it.characters, "characters", it.characters, before)
    expect(len(before.encode("utf-16-le", "surrogatepass")) // 2 == it.position, "position", it.position, before)
    expect(rows == (vorl.parse(before) if before else []), "rows before", rows, before)
    expect(it.rows == len(rows), "rows counted", it.rows, len(rows))
    if composed[0] != UnicodeDecodeError:
        expect(streamed == (("ok", None) if composed[0] == "ok" else composed), "iter_rows", streamed, composed)
        if composed[0] == "ok":
            expect(rows == composed[1], "rows", rows, composed[1])
        return loaded, streamed, rows
    outcome(lambda: data.decode(encoding, decode_errors))
    failed = failing(raised)
    if streamed[0] is UnicodeDecodeError:
        # The same bytes, met in a window that starts at the row.
        expect(failing(streamed_error, it.offset) == failed, "decode error", streamed, it.offset, failed)
    else:
        # An unexpected token before the bytes that do not decode: parse finds it in the
        # text before them too, or finds that text ending where a field needs more.
        expect(streamed[0] is SyntaxError and streamed[1][0].startswith("Unexpected token"), "iter_rows",
               streamed, composed)
        prefix = data[:failed[0]].decode(encoding, decode_errors)
        expect(outcome(lambda: vorl.parse(prefix)) in (streamed, (SyntaxError, ("Unexpected end of input",))),
               "syntax error", streamed, prefix)
    return loaded, streamed, rows
)PY";

// One way of reading the bytes: encoding and errors go to vorl_io, and decode_errors goes to
// bytes.decode on the composition's side. run() requires both sides to decode alike, so each entry
// pairs an errors value with the decode_errors it must match.
struct Codec {
    const char *encoding;
    const char *errors;  // as given to vorl_io; null: its default
    const char *decode_errors;
};
// Chosen by data[0] % codec_count, so every entry is reachable from the first byte alone.
constexpr Codec codecs[] = {
    {"utf-8", nullptr, "strict"},
    {"utf-8", "surrogatepass", "surrogatepass"},
    {"utf-16-le", nullptr, "surrogatepass"},
    {"utf-16-be", nullptr, "surrogatepass"},
    {"utf-16-le", "strict", "strict"},
};
// Five; it is the modulus that picks the codec and the divisor that leaves the rest of the first
// byte for the buffer size.
constexpr int codec_count = sizeof codecs / sizeof codecs[0];
// Small buffers put their ends inside length fields, characters and surrogate pairs.
constexpr int buffer_sizes[] = {1, 2, 3, 4, 5, 7, 16, 4096};

// Set once by load_checks and called twice for each input; it is borrowed from a namespace dict
// that is never released, so it lives as long as the process.
PyObject *run_function = nullptr;

// Runs the checks source as a module body in a fresh namespace; its imports need vorl and vorl_io
// already registered, so it runs only after start_interpreter.
void load_checks() {
    PyObject *globals = PyDict_New();
    // Without __builtins__ in the namespace, the source's import statements and names such as len
    // and repr would not resolve.
    if (globals == nullptr || PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins()) < 0) {
        fail_python("no namespace for the checks");
    }
    // Py_file_input runs the source as statements; on success the returned value is None, which is
    // released at once.
    PyObject *done = PyRun_String(checks, Py_file_input, globals, globals);
    if (done == nullptr) fail_python("the checks do not load");
    Py_DECREF(done);
    run_function = PyDict_GetItemString(globals, "run");  // borrowed; globals is kept
    if (run_function == nullptr) fail_python("the checks lack run");
}

}  // namespace

// Both steps happen once per process, before any input; every input then reuses this interpreter
// and run_function.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    start_interpreter("vorl_io", PyInit_vorl_io);
    load_checks();
    return 0;
}

// The first byte chooses the encoding and the buffer size; the rest is the file.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // An empty input has no selector byte, so it is skipped.
    if (size == 0) return 0;
    const Codec &codec = codecs[data[0] % codec_count];
    // Example: data[0] = 23 picks codecs[23 % 5 = 3], which is utf-16-be, and buffer_sizes[(23 / 5
    // = 4) % 8 = 4], which is five bytes. The quotient runs from 0 to 51, so every buffer size
    // meets every codec.
    const int buffer_size = buffer_sizes[(data[0] / codec_count) % (sizeof buffer_sizes / sizeof buffer_sizes[0])];
    // The tuple matches run(data, encoding, errors, decode_errors, buffer_size). The z format
    // turns a null errors into None, and run() then leaves the errors keyword out.
    PyObject *args =
        Py_BuildValue("(y#szsi)", reinterpret_cast<const char *>(data + 1), static_cast<Py_ssize_t>(size - 1),
                      codec.encoding, codec.errors, codec.decode_errors, buffer_size);
    if (args == nullptr) broken("the arguments could not be made", data, size);
    Outcome fast, general;
    // The same checks run once on the fast paths and once on the general ones. The switch is set
    // back to 0 afterwards so the next input starts on the fast paths. PyErr_GetRaisedException
    // clears the indicator, so the second call starts with no exception pending.
    vorl_testing_use_general_paths(0);
    fast.result = PyObject_Call(run_function, args, nullptr);
    fast.exc = PyErr_GetRaisedException();
    vorl_testing_use_general_paths(1);
    general.result = PyObject_Call(run_function, args, nullptr);
    general.exc = PyErr_GetRaisedException();
    vorl_testing_use_general_paths(0);
    // A null result means run() raised, for instance the AssertionError of a failed expect.
    if (fast.result == nullptr) broken("a route departs from the composition (fast paths)", data, size, show(fast.exc));
    if (general.result == nullptr) {
        broken("a route departs from the composition (general paths)", data, size, show(general.exc));
    }
    // Each run returns (loaded, streamed, rows). A comparison that itself raises gives -1 and also
    // counts as disagreement.
    const int eq = PyObject_RichCompareBool(fast.result, general.result, Py_EQ);
    if (eq != 1) {
        broken("the fast and the general path disagree", data, size,
               "fast: " + show(fast.result) + "\ngeneral: " + show(general.result));
    }
    // The results and exceptions are released by the Outcome destructors at the end of scope.
    Py_DECREF(args);
    return 0;
}
