// The fixed strings and keyword tuples shared by every part of the module.
#include "accelerators.h"
#include "names.h"

#include <initializer_list>

Names names;

static int make_kwnames(PyObject **slot, std::initializer_list<PyObject *> items) {
    PyObject *tuple = PyTuple_New(static_cast<Py_ssize_t>(items.size()));
    if (tuple == nullptr) {
        return -1;
    }
    Py_ssize_t i = 0;
    for (PyObject *item : items) {
        Py_INCREF(item);
        PyTuple_SET_ITEM(tuple, i++, item);
    }
    *slot = tuple;
    return 0;
}

// The compiler's test for interning a str constant of a code object: every
// character an ASCII letter, digit or underscore (the empty string passes).
static bool all_name_chars(const char *text) {
    for (const char *c = text; *c != '\0'; c++) {
        bool name_char = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') ||
                         *c == '_';
        if (!name_char) {
            return false;
        }
    }
    return true;
}

// A str constant as the compiler makes it. New reference or nullptr.
//   free-threaded 3.13: every str constant of a module's code is interned
//   (and so immortal), whatever its characters: the compiler interns them
//   all while importing compiles a module (codeobject.c,
//   should_intern_string), and its compiled cache keeps them so.
PyObject *make_constant(const char *text) {
    PyObject *constant = PyUnicode_FromString(text);
    if (constant != nullptr && (MODEL_PATTERN_FREE_THREADED || all_name_chars(text))) {
        PyUnicode_InternInPlace(&constant);
    }
    return constant;
}

int names_init() {
    static bool ready = false;
    if (ready) {
        return 0;
    }
    // A failure part-way leaves the strings made so far in place; a later
    // attempt overwrites the slots, so at worst a few strings stay alive.
#define MODEL_PATTERN_NAME_INIT(field, text)                           \
    if ((names.field = PyUnicode_InternFromString(text)) == nullptr) { \
        return -1;                                                     \
    }
    MODEL_PATTERN_NAMES(MODEL_PATTERN_NAME_INIT)
#undef MODEL_PATTERN_NAME_INIT
#define MODEL_PATTERN_CONSTANT_INIT(field, text)          \
    if ((names.field = make_constant(text)) == nullptr) { \
        return -1;                                        \
    }
    MODEL_PATTERN_CONSTANTS(MODEL_PATTERN_CONSTANT_INIT)
#undef MODEL_PATTERN_CONSTANT_INIT
    if (make_kwnames(&names.kw_string_field, {names.description, names.default_}) < 0 ||
        make_kwnames(&names.kw_pattern_field, {names.description, names.node_path}) < 0 ||
        make_kwnames(&names.kw_load, {names.target, names.version, names.key}) < 0 ||
        make_kwnames(&names.kw_generate, {names.key_fields}) < 0 ||
        make_kwnames(&names.kw_prepare, {names.target, names.version, names.key, names.value}) < 0) {
        return -1;
    }
    ready = true;
    return 0;
}
