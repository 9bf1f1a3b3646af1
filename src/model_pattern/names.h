// The fixed strings of the module, made once at the first initialisation and
// kept for the life of the process.
//
// Names (of modules, globals, attributes, keywords) are interned, as the
// compiler interns every name a code object uses, so lookups and comparisons
// with them hit the interpreter's pointer-equality fast paths.
//
// Constants are the string literals of the Python the module stands for,
// and they can end up in what it returns or hands to other code. Each is made
// as the compiler makes a str constant of a code object: interned only when
// every character is an ASCII letter, digit or underscore ("id", "prepare"),
// otherwise a str of its own ("$ref", "Pattern Type"), one object for every
// call but not the interned one. Programs can tell the two apart (`is` with
// `sys.intern(...)`), so each constant follows that rule.
#pragma once

#include "ref.h"

// X(field, text)
#define MODEL_PATTERN_NAMES(X)                                          \
    X(dunder_import, "__import__")                                      \
    X(dunder_name, "__name__")                                          \
    X(dunder_module, "__module__")                                      \
    X(dunder_doc, "__doc__")                                            \
    X(dunder_qualname, "__qualname__")                                  \
    X(dunder_annotations, "__annotations__")                            \
    X(dunder_builtins, "__builtins__")                                  \
    X(dunder_mro_entries, "__mro_entries__")                            \
    X(dunder_prepare, "__prepare__")                                    \
    X(dunder_getitem, "__getitem__")                                    \
    X(dunder_orig_bases, "__orig_bases__")                              \
    X(co_name, "co_name")                                               \
    X(co_qualname, "co_qualname")                                       \
    X(co_varnames, "co_varnames")                                       \
    X(co_argcount, "co_argcount")                                       \
    X(co_consts, "co_consts")                                           \
    X(cell_contents, "cell_contents")                                   \
    X(name, "name")                                                     \
    X(copy, "copy")                                                     \
    X(deepcopy, "deepcopy")                                             \
    X(vok_fields, "vok_fields")                                         \
    X(StringField, "StringField")                                       \
    X(vok_composer_parser, "vok_composer.parser")                       \
    X(Parser, "Parser")                                                 \
    X(vok_composer, "vok_composer")                                     \
    X(PatternField, "PatternField")                                     \
    X(Pattern, "Pattern")                                               \
    X(vok_compiler_python, "vok_compiler_python")                       \
    X(PythonCompiler, "PythonCompiler")                                 \
    X(regularize_json_schema, "regularize_json_schema")                 \
    X(VokModelPattern, "VokModelPattern")                               \
    X(_type_value, "_type_value")                                       \
    X(pattern_type, "pattern_type")                                     \
    X(models, "models")                                                 \
    X(description, "description")                                       \
    X(default_, "default")                                              \
    X(node_path, "node_path")                                           \
    X(list, "list")                                                     \
    X(str, "str")                                                       \
    X(dict, "dict")                                                     \
    X(regularize, "regularize")                                         \
    X(render_template_dir, "render_template_dir")                       \
    X(node_name, "node_name")                                           \
    X(runtime_content, "runtime_content")                               \
    X(return_, "return")                                                \
    X(json_schema, "json_schema")                                       \
    X(items, "items")                                                   \
    X(get, "get")                                                       \
    X(update, "update")                                                 \
    X(super, "super")                                                   \
    X(startswith, "startswith")                                         \
    X(_knowledge_class, "_knowledge_class")                             \
    X(_knowledge_class_prepare, "_knowledge_class_prepare")             \
    X(load, "load")                                                     \
    X(target, "target")                                                 \
    X(version, "version")                                               \
    X(key, "key")                                                       \
    X(value, "value")                                                   \
    X(parse_output, "parse_output")                                     \
    X(generate_python, "generate_python")                               \
    X(key_fields, "key_fields")                                         \
    X(save, "save")                                                     \
    X(_deepcopy_dispatch, "_deepcopy_dispatch")                         \
    X(_deepcopy_dict, "_deepcopy_dict")                                 \
    X(_deepcopy_list, "_deepcopy_list")                                 \
    X(_deepcopy_atomic, "_deepcopy_atomic")                             \
    X(_atomic_types, "_atomic_types")                                   \
    X(_keep_alive, "_keep_alive")                                       \
    X(KeyError, "KeyError")

// X(field, text). A text used both ways ("id", "type") is listed here once:
// made only of name characters, it is interned by either rule.
#define MODEL_PATTERN_CONSTANTS(X)                                      \
    X(empty, "")                                                        \
    X(vok_model, "vok_model")                                           \
    X(Pattern_Type, "Pattern Type")                                     \
    X(Python_Data_Models, "Python Data Models")                         \
    X(data_model_list, "design/general/data_model_list")                \
    X(properties, "properties")                                         \
    X(definitions, "definitions")                                       \
    X(type, "type")                                                     \
    X(object, "object")                                                 \
    X(_id, "_id")                                                       \
    X(id, "id")                                                         \
    X(ref, "$ref")                                                      \
    X(definitions_prefix, "#/definitions/")                             \
    X(schema_prefix, "design/model/schemas/")                           \
    X(prepare, "prepare")                                               \
    X(prepare_prefix, "prepare/")                                       \
    X(models_infix, "/models/")                                         \
    X(models_prefix, "models/")                                         \
    X(py_suffix, ".py")

struct Names {
#define MODEL_PATTERN_NAME_FIELD(field, text) PyObject *field;
    MODEL_PATTERN_NAMES(MODEL_PATTERN_NAME_FIELD)
    MODEL_PATTERN_CONSTANTS(MODEL_PATTERN_NAME_FIELD)
#undef MODEL_PATTERN_NAME_FIELD

    // Keyword-name tuples of the calls the module makes, in call order.
    PyObject *kw_string_field;  // ("description", "default")
    PyObject *kw_pattern_field; // ("description", "node_path")
    PyObject *kw_load;          // ("target", "version", "key")
    PyObject *kw_generate;      // ("key_fields",)
    PyObject *kw_prepare;       // ("target", "version", "key", "value")
};

extern Names names;

// A str constant of the module's code, made as the compiler makes it (see
// above). New reference, or nullptr with the exception set.
PyObject *make_constant(const char *text);

// Creates the strings on the first call; later calls do nothing. -1 on error.
int names_init();
