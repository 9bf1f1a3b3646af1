// The pattern class, made as a `class VokModelPattern(Pattern):` statement
// makes it: bases resolved through __mro_entries__, the metaclass chosen from
// the bases, the namespace from __prepare__, the class body's writes in
// source order, __orig_bases__, the metaclass call, and only then the
// `__class__` reference of `regularize` filled and the class bound.
#include "pattern_class.h"

#include "function.h"
#include "names.h"
#include "pattern_methods.h"
#include "protocols.h"
#include "python_level.h"
#include "signatures.h"

#include <initializer_list>

// Stored as the class's __doc__ by run_class_body, through make_constant, as the class body's
// first constant.
static const char class_doc[] =
    "Python data model Structure\n"
    "\n"
    "    Input Design Nodes:\n"
    "        * model list: List of (model name, model description)\n"
    "            * each data model is saved in design/model/schemas/<model_name>\n"
    "\n"
    "    Output:\n"
    "        * models/<model_name>.py\n"
    "    ";

// The attribute if reading it works; any failure counts as absent.
static PyObject *optional_attr(PyObject *obj, PyObject *name) {
    PyObject *value = PyObject_GetAttr(obj, name);
    if (value == nullptr) {
        // Every exception is cleared, not only AttributeError, so a caller gets null with nothing
        // pending and treats the attribute as absent.
        PyErr_Clear();
    }
    return value;
}

// Declared bases to resolved bases: a non-class base with __mro_entries__
// stands for every item of what that returns.
static PyObject *resolve_bases(PyObject *declared) {
    // Collected in a list and turned into a tuple only at the end, since __mro_entries__ may yield
    // any number of bases.
    Ref resolved = Ref::steal(PyList_New(0));
    if (!resolved) {
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(declared); i++) {
        PyObject *base = PyTuple_GET_ITEM(declared, i);
        // A class is kept as it stands without asking for __mro_entries__; for anything else, an
        // absent or unreadable __mro_entries__ also keeps the base unchanged.
        Ref entries_of = Ref::steal(PyType_Check(base) ? nullptr : optional_attr(base, names.dunder_mro_entries));
        if (!entries_of) {
            if (PyList_Append(resolved.get(), base) < 0) {
                return nullptr;
            }
            continue;
        }
        // __mro_entries__ receives the whole declared tuple, not only this base, as a class
        // statement passes it.
        Ref entries = Ref::steal(PyObject_CallOneArg(entries_of.get(), declared));
        if (!entries) {
            return nullptr;
        }
        Ref iterator = Ref::steal(PyObject_GetIter(entries.get()));
        if (!iterator) {
            return nullptr;
        }
        // Each item is appended in order, so a base whose entries are (A, B) becomes A then B
        // among the resolved bases. PyIter_Next gives null both at the end and on error, and the
        // check after the loop tells these apart.
        while (Ref entry = Ref::steal(PyIter_Next(iterator.get()))) {
            if (PyList_Append(resolved.get(), entry.get()) < 0) {
                return nullptr;
            }
        }
        if (PyErr_Occurred()) {
            return nullptr;
        }
    }
    return PyList_AsTuple(resolved.get());
}

// The most derived metaclass of the bases' types. Borrowed reference.
static PyObject *select_metaclass(PyObject *bases) {
    Py_ssize_t count = PyTuple_GET_SIZE(bases);
    // With no bases the winner starts as `type` itself; otherwise as the first base's type, which
    // the loop then compares with itself first, harmlessly.
    PyTypeObject *winner = count ? Py_TYPE(PyTuple_GET_ITEM(bases, 0)) : &PyType_Type;
    for (Py_ssize_t i = 0; i < count; i++) {
        PyTypeObject *type = Py_TYPE(PyTuple_GET_ITEM(bases, i));
        // A winner already at least as derived as this base's type stays; a more derived type
        // replaces it; two unrelated metaclasses, such as M and N where neither subclasses the
        // other, are a conflict.
        if (PyType_IsSubtype(winner, type)) {
            continue;
        }
        if (PyType_IsSubtype(type, winner)) {
            winner = type;
            continue;
        }
        PyErr_SetString(PyExc_TypeError,
                        "metaclass conflict: the metaclass of a derived class must be a (non-strict) "
                        "subclass of the metaclasses of all its bases");
        return nullptr;
    }
    // Borrowed from a base's type, which the bases tuple held by the caller keeps alive.
    return reinterpret_cast<PyObject *>(winner);
}

// The class namespace: what the metaclass's __prepare__ returns, or a dict.
static PyObject *prepare_namespace(PyObject *metaclass, PyObject *bases) {
    Ref prepare = Ref::steal(optional_attr(metaclass, names.dunder_prepare));
    if (!prepare) {
        // Without __prepare__ the namespace is a plain dict.
        return PyDict_New();
    }
    // Called as __prepare__(name, bases) with no keywords, as the class statement declares none.
    PyObject *args[] = {names.VokModelPattern, bases};
    Ref ns = Ref::steal(PyObject_Vectorcall(prepare.get(), args, 2, nullptr));
    if (!ns) {
        return nullptr;
    }
    // Only the presence of __getitem__ is checked to accept the result as a mapping.
    Ref getitem = Ref::steal(optional_attr(ns.get(), names.dunder_getitem));
    if (getitem) {
        return ns.release();
    }
    Ref meta_name = Ref::steal(PyObject_GetAttr(metaclass, names.dunder_name));
    if (!meta_name) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            return nullptr;
        }
        PyErr_Clear();
        meta_name = Ref::steal(PyUnicode_FromString("<metaclass>"));
        if (!meta_name) {
            return nullptr;
        }
    }
    Ref ns_type_name = Ref::steal(PyType_GetName(Py_TYPE(ns.get())));
    // If the type's name cannot be read, its exception replaces the TypeError; null is returned
    // either way.
    if (ns_type_name) {
        PyErr_Format(PyExc_TypeError, "%S.__prepare__() must return a mapping, not %S", meta_name.get(),
                     ns_type_name.get());
    }
    return nullptr;
}

// --- class-body name lookups ------------------------------------------------

// An ordinary name: the class namespace, then the module's globals and builtins.
static PyObject *load_name(PyObject *ns, PyObject *globals, PyObject *builtins, PyObject *name) {
    PyObject *value = namespace_item(ns, name);
    // namespace_item gives null without an exception when the name is absent, which is the only
    // case that goes on to the next scope.
    if (value != nullptr || PyErr_Occurred()) {
        return value;
    }
    return load_global(globals, builtins, name);
}

// A built-in type name: the class namespace, else the type itself.
static PyObject *load_type_name(PyObject *ns, PyObject *name, PyTypeObject *type) {
    PyObject *value = namespace_item(ns, name);
    // Names of built-in types skip globals and builtins: absent from the namespace, the type
    // object itself is used.
    if (value != nullptr || PyErr_Occurred()) {
        return value;
    }
    return Py_NewRef(reinterpret_cast<PyObject *>(type));
}

// A name that only the class namespace can hold.
static PyObject *load_class_local(PyObject *ns, PyObject *name) {
    PyObject *value = namespace_item(ns, name);
    if (value != nullptr || PyErr_Occurred()) {
        return value;
    }
    // Absent from the class namespace, the name raises NameError.
    return raise_name_error(name);
}

// --- the class body ---------------------------------------------------------

// `target = Field(<kw>=<v1>, <kw>=<v2>)` for a field class named `field_name`.
static int assign_field(PyObject *ns, PyObject *globals, PyObject *builtins, PyObject *target,
                        PyObject *field_name, PyObject *first, PyObject *second, PyObject *kwnames) {
    // The field class is resolved at call time like any name in the class body, so a namespace
    // entry shadows the global.
    Ref field_class = Ref::steal(load_name(ns, globals, builtins, field_name));
    if (!field_class) {
        return -1;
    }
    PyObject *args[] = {first, second};
    // No positional arguments: both values are passed as keywords named by `kwnames`, which must
    // therefore hold exactly two names.
    Ref field = Ref::steal(PyObject_Vectorcall(field_class.get(), args, 0, kwnames));
    if (!field) {
        return -1;
    }
    // PyObject_SetItem, not a dict call, so a mapping returned by __prepare__ sees every write.
    return PyObject_SetItem(ns, target, field.get());
}

static int assign_regularize(PyObject *ns, PyObject *globals, PyObject *codes, PyObject *cell) {
    Ref str_type = Ref::steal(load_type_name(ns, names.str, &PyUnicode_Type));
    Ref annotations = Ref::steal(PyDict_New());
    if (!str_type || !annotations || PyDict_SetItem(annotations.get(), names.node_name, str_type.get()) < 0) {
        return -1;
    }
    Ref qualname = Ref::steal(PyUnicode_FromString("VokModelPattern.regularize"));
    // The closure's only cell is the `__class__` reference that super() in regularize reads;
    // create_pattern_class fills it once the class exists.
    Ref closure = Ref::steal(PyTuple_Pack(1, cell));
    // A failure anywhere in this chain leaves a null that carries forward, so that one check below
    // catches a failed name, lookup or qualified name.
    PyObject *code = qualname ? signature_code(codes, qualname.get()) : nullptr;
    // A method's qualified name is its code object's, as for a function made
    // by the interpreter: the compiler's own str, interned where this
    // version's compiler interns qualified names (3.13 on) and not before.
    Ref compiled_qualname = Ref::steal(code ? code_qualname(code) : nullptr);
    if (!closure || !compiled_qualname) {
        return -1;
    }
    Ref method = Ref::steal(function_new(regularize_body, code, compiled_qualname.get(), globals, annotations.get(),
                                         closure.get()));
    if (!method) {
        return -1;
    }
    return PyObject_SetItem(ns, names.regularize, method.get());
}

static int assign_render_template_dir(PyObject *ns, PyObject *globals, PyObject *codes) {
    Ref annotations = Ref::steal(PyDict_New());
    if (!annotations) {
        return -1;
    }
    // Both annotations are dict, looked up anew for each key in the order the signature lists
    // them.
    for (PyObject *key : {names.runtime_content, names.return_}) {
        Ref dict_type = Ref::steal(load_type_name(ns, names.dict, &PyDict_Type));
        if (!dict_type || PyDict_SetItem(annotations.get(), key, dict_type.get()) < 0) {
            return -1;
        }
    }
    Ref qualname = Ref::steal(PyUnicode_FromString("VokModelPattern.render_template_dir"));
    PyObject *code = qualname ? signature_code(codes, qualname.get()) : nullptr;
    Ref compiled_qualname = Ref::steal(code ? code_qualname(code) : nullptr);
    if (!compiled_qualname) {
        return -1;
    }
    Ref method = Ref::steal(function_new(render_template_dir_body, code, compiled_qualname.get(), globals,
                                         annotations.get(), nullptr));
    if (!method) {
        return -1;
    }
    return PyObject_SetItem(ns, names.render_template_dir, method.get());
}

static int run_class_body(PyObject *ns, PyObject *globals, PyObject *builtins, PyObject *codes,
                          PyObject *cell) {
    // __module__ comes from the globals' __name__, written first as the class body writes it.
    Ref module_name = Ref::steal(load_global(globals, builtins, names.dunder_name));
    if (!module_name || PyObject_SetItem(ns, names.dunder_module, module_name.get()) < 0) {
        return -1;
    }
    Ref doc = Ref::steal(make_constant(class_doc)); // the class body's first constant
    if (!doc || PyObject_SetItem(ns, names.dunder_doc, doc.get()) < 0 ||
        PyObject_SetItem(ns, names.dunder_qualname, names.VokModelPattern) < 0) {
        return -1;
    }
    // The annotations dict exists before any annotated assignment, as the compiler sets it up.
    Ref annotations = Ref::steal(PyDict_New());
    if (!annotations || PyObject_SetItem(ns, names.dunder_annotations, annotations.get()) < 0 ||
        PyObject_SetItem(ns, names._type_value, names.vok_model) < 0) {
        return -1;
    }
    if (assign_field(ns, globals, builtins, names.pattern_type, names.StringField, names.Pattern_Type,
                     names.vok_model, names.kw_string_field) < 0 ||
        assign_field(ns, globals, builtins, names.models, names.PatternField, names.Python_Data_Models,
                     names.data_model_list, names.kw_pattern_field) < 0) {
        return -1;
    }
    // models: list
    Ref list_type = Ref::steal(load_type_name(ns, names.list, &PyList_Type));
    if (!list_type) {
        return -1;
    }
    // Read back from the namespace rather than using the dict made above, so a namespace that
    // replaced __annotations__ gets the write.
    Ref class_annotations = Ref::steal(load_class_local(ns, names.dunder_annotations));
    if (!class_annotations || PyObject_SetItem(class_annotations.get(), names.models, list_type.get()) < 0) {
        return -1;
    }
    if (assign_regularize(ns, globals, codes, cell) < 0) {
        return -1;
    }
    return assign_render_template_dir(ns, globals, codes);
}

int create_pattern_class(PyObject *globals, PyObject *codes) {
    // Resolved once here and passed to every class-body lookup.
    PyObject *builtins = builtins_for(globals);
    if (builtins == nullptr) {
        return -1;
    }
    Ref pattern = Ref::steal(load_global(globals, builtins, names.Pattern));
    if (!pattern) {
        return -1;
    }
    Ref declared = Ref::steal(PyTuple_Pack(1, pattern.get()));
    if (!declared) {
        return -1;
    }
    Ref bases = Ref::steal(resolve_bases(declared.get()));
    if (!bases) {
        return -1;
    }
    // Borrowed: `bases` holds the object it comes from for the rest of this function.
    Ref metaclass = Ref::borrow(select_metaclass(bases.get()));
    if (!metaclass) {
        return -1;
    }
    Ref ns = Ref::steal(prepare_namespace(metaclass.get(), bases.get()));
    if (!ns) {
        return -1;
    }
    // The `__class__` reference of `regularize`: empty until the class exists.
    Ref cell = Ref::steal(cell_new(nullptr));
    if (!cell || run_class_body(ns.get(), globals, builtins, codes, cell.get()) < 0) {
        return -1;
    }
    // Compared by equality, so (Pattern,) resolving to (Pattern,) writes no __orig_bases__.
    int bases_changed = PyObject_RichCompareBool(bases.get(), declared.get(), Py_NE);
    if (bases_changed < 0 ||
        (bases_changed && PyObject_SetItem(ns.get(), names.dunder_orig_bases, declared.get()) < 0)) {
        return -1;
    }
    // metaclass(name, bases, namespace), with no keywords.
    PyObject *args[] = {names.VokModelPattern, bases.get(), ns.get()};
    Ref cls = Ref::steal(PyObject_Vectorcall(metaclass.get(), args, 3, nullptr));
    // Filled only after the metaclass returns, so the method refers to the finished class.
    if (!cls || cell_set(cell.get(), cls.get()) < 0) {
        return -1;
    }
    // Bound last: any earlier failure leaves no VokModelPattern in the module.
    return PyDict_SetItem(globals, names.VokModelPattern, cls.get());
}
