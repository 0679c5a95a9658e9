/* codec/state.h: the module's process-wide state, in one place */
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

namespace vorl {

// The constant strings, each named once: member, text, interned. Interned ones are the
// names the module binds or matches by identity; every hash is computed when made.
#define VORL_CONSTANT_STRINGS(X)                     \
    X(lists, "lists", true)                          \
    X(vorl, "vorl", true)                            \
    X(hex, "HEX", true)                              \
    X(end_of_input, "ErrUnexpectedEndOfInput", true) \
    X(add_note, "add_note", true)                    \
    X(subclass_note, subclass_note_text, false)      \
    X(row_terminator, ";", false)                    \
    X(empty, "", false)                              \
    X(module_name, "vorl", false)                    \
    X(sys, "sys", true)                              \
    X(stringify, "stringify", true)                  \
    X(parse, "parse", true)                          \
    X(all, "__all__", true)                          \
    X(utf16_codec, "UTF16_CODEC", true)              \
    X(test, "__test__", true)                        \
    X(ret, "return", true)                           \
    X(str, "str", false)                             \
    X(list, "list", false)                           \
    X(byteorder, "byteorder", true)                  \
    X(big, "big", false)

struct ConstantStrings {
#define VORL_DECLARE_CONSTANT(member, text, intern) PyObject *member = nullptr;
    VORL_CONSTANT_STRINGS(VORL_DECLARE_CONSTANT)
#undef VORL_DECLARE_CONSTANT
};

// Storage a list has after k appends to an empty list, k up to `known`, read off the
// host's own lists; capacity_after[1] == 0 while not known.
struct ListCapacities {
    static constexpr Py_ssize_t known = 64;
    Py_ssize_t capacity_after[known + 1] = {};
};

// What the first byte of a str's flags (PyASCIIObject.state) says, for every value of it,
// so that a hot loop reads an item's storage class and data offset with one load each
// instead of unpacking bit fields. Known only where kind, compact and ascii all live in
// that byte (`usable`).
struct StringLayout {
    static constexpr unsigned short not_compact = 0x200;  // above every storage class
    bool usable = false;
    unsigned short storage_class[256] = {};  // 1 ASCII, 2 Latin-1, 4 UCS-2, 8 UCS-4; else not_compact
    unsigned char data_offset[256] = {};     // where a compact string's characters start
};

// The head of an item (its H digit and length field) for every UTF-16 length below
// `count`, in each storage width, made from the H digits in `made_for` and kept until HEX
// changes them. Each head is four units; those past its own `units` are slack that the
// payload after it is written over.
struct ShortHeads {
    static constexpr Py_ssize_t count = 100;
    Py_UCS4 made_for[2] = {0xFFFFFFFF, 0xFFFFFFFF};  // no code point: not made yet
    // 1 + digits of each length: read from here, not computed, since computing it from the
    // length (2 + (length >= 10)) made the write loop 2.4x slower on mixed short lengths.
    unsigned char units[count] = {};
    Py_UCS1 ucs1[count][4] = {};
    Py_UCS2 ucs2[count][4] = {};
    Py_UCS4 ucs4[count][4] = {};
};

// Everything the module keeps between calls. The module declares no per-module state:
// this one object is the process's, which is why only one interpreter may load it.
// Written by the create and exec steps during import; read by every call.
struct ProcessState {
    int64_t interpreter_record = -1;    // id of the first interpreter that ran the create step
    PyObject *module_record = nullptr;  // strong; released only when its exec step fails
    bool entered_in_modules = false;    // the exec step made sys.modules["vorl"] itself

    PyObject *module_dict = nullptr;  // strong, the namespace the globals are read from
    // Keys of module_dict that are not exact str, kept by a dictionary watcher while
    // dict_watched: -1 when not known (an event the count cannot follow).
    int dict_watcher = -1;
    bool dict_watched = false;
    Py_ssize_t odd_keys = -1;
    PyObject *builtins = nullptr;  // strong
    ConstantStrings str;           // made once; live until the process ends
    bool constants_made = false;
    PyTypeObject *function_type = nullptr;

    // The general paths for every call: from VORL_FORCE_GENERAL at import, or set by the
    // test hook between calls.
    bool general_paths = false;
    // A result whose storage is at least this large widens within its own block: glibc's
    // allocator maps such a block apart whatever its threshold (which rises to at most
    // this size) and grows it by remapping its pages; growing a smaller block may copy it.
    // Set lower by the test hook, so that small tables take that way too.
    size_t large_result_bytes = size_t{32} << 20;
    ListCapacities lists;
    StringLayout strings;
    ShortHeads heads;  // the serializer's, for the H digits of its latest call
};

extern ProcessState state;

// Makes the constant strings once. Returns 0, or -1 with an exception set (nothing kept).
int make_constant_strings() noexcept;

// Reads VORL_FORCE_GENERAL into state.general_paths.
void read_path_setting() noexcept;

// Fills state.strings from the flags' bit fields as this build lays them out.
void learn_string_layout() noexcept;

}  // namespace vorl
