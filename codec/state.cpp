/* codec/state.cpp: the one definition of the process-wide state */
#include "state.h"

#include <cstdlib>
#include <cstring>
#include <utility>

namespace vorl {

ProcessState state;

namespace {

constexpr const char *subclass_note_text =
    "vorl checks annotated built-in argument types more strictly than PEP 484 does and rejects "
    "subclasses of built-in types. Passing subclasses requires building the module with "
    "annotation-based argument typing switched off.";

PyObject *make_string(const char *text, bool intern) noexcept {
    PyObject *s = intern ? PyUnicode_InternFromString(text) : PyUnicode_FromString(text);
    if (s != nullptr && PyObject_Hash(s) == -1) Py_CLEAR(s);
    return s;
}

}  // namespace

int make_constant_strings() noexcept {
    if (state.constants_made) return 0;
    ConstantStrings made;
    PyObject **slots[] = {
#define VORL_CONSTANT_SLOT(member, text, intern) &made.member,
        VORL_CONSTANT_STRINGS(VORL_CONSTANT_SLOT)
#undef VORL_CONSTANT_SLOT
    };
    struct Source {
        const char *text;
        bool intern;
    } sources[] = {
#define VORL_CONSTANT_SOURCE(member, text, intern) {text, intern},
        VORL_CONSTANT_STRINGS(VORL_CONSTANT_SOURCE)
#undef VORL_CONSTANT_SOURCE
    };
    static_assert(sizeof slots / sizeof slots[0] == sizeof sources / sizeof sources[0]);
    for (size_t k = 0; k < sizeof slots / sizeof slots[0]; ++k) {
        *slots[k] = make_string(sources[k].text, sources[k].intern);
        if (*slots[k] == nullptr) {
            for (PyObject **slot : slots) Py_CLEAR(*slot);
            return -1;
        }
    }
    state.str = made;
    state.constants_made = true;
    return 0;
}

void read_path_setting() noexcept {
    const char *flag = std::getenv("VORL_FORCE_GENERAL");
    state.general_paths = flag != nullptr && flag[0] != '\0' && std::strcmp(flag, "0") != 0;
}

void learn_string_layout() noexcept {
    using Flags = decltype(PyASCIIObject::state);
    StringLayout &layout = state.strings;
    Flags all{};
    all.kind = 7;
    all.compact = 1;
    all.ascii = 1;
    unsigned char bytes[sizeof(Flags)];
    std::memcpy(bytes, &all, sizeof bytes);
    layout.usable = true;
    for (size_t k = 1; k < sizeof bytes; ++k) layout.usable = layout.usable && bytes[k] == 0;
    if (!layout.usable) return;
    for (unsigned value = 0; value < 256; ++value) {
        Flags flags{};
        const auto byte = static_cast<unsigned char>(value);
        std::memcpy(&flags, &byte, 1);
        unsigned short cls = StringLayout::not_compact;
        if (flags.compact) {
            if (flags.kind == PyUnicode_1BYTE_KIND) cls = flags.ascii ? 1 : 2;
            if (flags.kind == PyUnicode_2BYTE_KIND && !flags.ascii) cls = 4;
            if (flags.kind == PyUnicode_4BYTE_KIND && !flags.ascii) cls = 8;
        }
        layout.storage_class[value] = cls;
        layout.data_offset[value] =
            static_cast<unsigned char>(flags.ascii ? sizeof(PyASCIIObject) : sizeof(PyCompactUnicodeObject));
    }
}

}  // namespace vorl

// Test hook, built only with VORL_TEST_HOOKS: chooses the paths of the calls that follow
// (nonzero: the general paths), so tests compare both in one process. Reached through
// ctypes, never through the module's namespace. Returns the previous choice.
#ifdef VORL_TEST_HOOKS
// Exported beside the init function; the build hides every other symbol.
#if defined(_WIN32)
#define VORL_TEST_HOOK_EXPORT __declspec(dllexport)
#elif defined(__GNUC__)
#define VORL_TEST_HOOK_EXPORT __attribute__((visibility("default")))
#else
#define VORL_TEST_HOOK_EXPORT
#endif
extern "C" VORL_TEST_HOOK_EXPORT int vorl_testing_use_general_paths(int general) {
    const bool previous = vorl::state.general_paths;
    vorl::state.general_paths = general != 0;
    return previous ? 1 : 0;
}

// Test hook: the storage size from which a result widens within its own block (0: every
// result). Returns the previous size.
extern "C" VORL_TEST_HOOK_EXPORT size_t vorl_testing_large_result_bytes(size_t bytes) {
    return std::exchange(vorl::state.large_result_bytes, bytes);
}
#endif
