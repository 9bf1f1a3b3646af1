// VokModelPattern.regularize and VokModelPattern.render_template_dir, as the
// Python methods they stand for:
//
//     def regularize(self, node_name: str, node_value):
//         node_value, error_msg = super().regularize(node_name, node_value)
//         if error_msg:
//             return node_value, error_msg
//         if node_name.startswith("design/model/schemas/") and isinstance(node_value, dict):
//             node_value = regularize_json_schema(node_value)
//         return node_value, error_msg
//
//     def render_template_dir(self, runtime_content: dict) -> dict:
//         template_dict = {}
//         for model_name, model_description in self.models:
//             schema_node = self._knowledge_class.load(
//                 target=self.target, version=self.name, key=f"design/model/schemas/{model_name}")
//             if not schema_node:
//                 continue
//             model_schema = Parser.parse_output(schema_node.value)
//             model_code = PythonCompiler.generate_python(model_name, model_schema, key_fields=["_id"])
//             template_dict[f"models/{model_name}.py"] = {"prepare": self._knowledge_class_prepare(
//                 target=self.target, version=self.name,
//                 key=f"prepare/{self.pattern_type}/models/{model_name}.py", value=model_code).save()}
//         return template_dict
#include "accelerators.h"
#include "pattern_methods.h"

#include "checkpoint.h"
#include "critical_section.h"
#include "interpreters.h"
#include "names.h"
#include "protocols.h"
#include "python_level.h"

#include <cstring>
#include <type_traits>

// --- regularize ----------------------------------------------------------------

#if defined(Py_LIMITED_API)

// The stable ABI shows neither a type's MRO nor its namespace: super's own
// proxy does the walk, every time.
static int super_lookup(PyObject *, PyObject *, PyObject *, Ref &, bool &) {
    return 0;
}

#else

// A type's own namespace (a reference of our own).
//   3.12: the built-in static types keep theirs per interpreter, where
//         PyType_GetDict finds it (tp_dict is not it).
static Ref type_namespace(PyObject *type) {
#if PY_VERSION_HEX >= 0x030C0000
    return Ref::steal(PyType_GetDict(reinterpret_cast<PyTypeObject *>(type)));
#else
    return Ref::borrow(reinterpret_cast<PyTypeObject *>(type)->tp_dict);
#endif
}

// A type's MRO, held. With the interpreter lock, the tuple the type holds
// now. In the free-threaded build another thread may set the type's bases
// and replace its MRO meanwhile: the tuple is read as `type.__mro__` reads
// it, through type's own getter (under the lock the interpreter keeps for
// types), never through an attribute a metaclass could override.
static Ref type_mro(PyTypeObject *type) {
#if MODEL_PATTERN_FREE_THREADED
    for (PyGetSetDef *getset = PyType_Type.tp_getset; getset != nullptr && getset->name != nullptr; getset++) {
        if (std::strcmp(getset->name, "__mro__") == 0) {
            Ref mro = Ref::steal(getset->get(reinterpret_cast<PyObject *>(type), getset->closure));
            return mro && PyTuple_Check(mro.get()) ? std::move(mro) : Ref();
        }
    }
    return Ref();
#else
    return Ref::borrow(type->tp_mro);
#endif
}

// Where `super(cls, self).<name>` found the name last time, for type(self) as
// its version tag identifies it (a type's tag is never given to another type
// of the same interpreter; the interpreter clears it whenever the namespaces
// or the MRO it depends on change). Valid only where every namespace the walk
// read holds str keys alone, so that walking again would run no code either.
// `found` is borrowed: a namespace that dropped it would have cleared the tag.
// The tag changes whatever the route of the change (an attribute set on the
// class or a base, `__bases__` assigned, a C call that says it changed the
// type), but another interpreter that shares the class numbers tags on its
// own, and may give the class the number it had here: the walk is
// remembered and trusted only while the main interpreter runs alone
// (interpreters.h).
//   3.11: tags are assigned by the interpreter's attribute lookups, from one
//         process-wide count.
//   3.12 on: as 3.11, a heap type's from the count of the interpreter that
//         looks it up.
struct SuperLookupCache {
    uint64_t alone = 0; // main_interpreter_alone() when filled (0: tag left 0)
    unsigned int tag = 0;
    PyObject *cls = nullptr;
    PyObject *name = nullptr;
    PyObject *found = nullptr; // nullptr: no class after cls has the name
};

static SuperLookupCache super_cache;

#if MODEL_PATTERN_USE_TYPE_VERSIONS
static_assert(std::is_same_v<decltype(PyTypeObject::tp_version_tag), decltype(SuperLookupCache::tag)>,
              "the cache keeps the type's version tag as the type holds it: a wider tag would be cut, and "
              "another type's tag could then match");

static bool super_cache_holds(PyTypeObject *type, PyObject *cls, PyObject *name) {
    return type->tp_version_tag != 0 && super_cache.tag == type->tp_version_tag && super_cache.cls == cls &&
           super_cache.name == name && super_cache.alone == main_interpreter_alone();
}

static void super_cache_fill(PyTypeObject *type, PyObject *cls, PyObject *name, PyObject *found, bool plain) {
    super_cache.alone = main_interpreter_alone();
    super_cache.tag = plain && super_cache.alone != 0 ? type->tp_version_tag : 0;
    super_cache.cls = cls;
    super_cache.name = name;
    super_cache.found = found;
}
#else
static bool super_cache_holds(PyTypeObject *, PyObject *, PyObject *) {
    return false;
}

static void super_cache_fill(PyTypeObject *, PyObject *, PyObject *, PyObject *, bool) {}
#endif

// The first class after cls in type(self)'s MRO whose namespace holds the
// name, as super's walk finds it: 1 with `found` (a new reference), 0 when
// none does, -1 with the exception a lookup raised; `no_mro` when the type
// has none to walk (another thread is setting it up).
constexpr int no_mro = -2;

static int super_walk(PyTypeObject *start, PyObject *cls, PyObject *name, bool known, Ref &found) {
    if (known) {
        found = Ref::borrow(super_cache.found);
        return found ? 1 : 0;
    }
    Ref mro = type_mro(start); // held: a lookup could replace the type's MRO
    if (!mro) {
        PyErr_Clear();
        return no_mro;
    }
    Py_ssize_t n = PyTuple_GET_SIZE(mro.get()), i = 0;
    while (i + 1 < n && PyTuple_GET_ITEM(mro.get(), i) != cls) {
        i++;
    }
    bool plain = MODEL_PATTERN_USE_TYPE_VERSIONS; // no lookup could have run code (read for the cache only)
    for (i++; i < n; i++) {
        Ref ns = type_namespace(PyTuple_GET_ITEM(mro.get(), i));
        if (!ns) {
            continue;
        }
        plain = plain && keys_are_exact_str(ns.get());
        int status = dict_get_ref(ns.get(), name, found);
        if (status != 0) {
            if (status > 0) {
                super_cache_fill(start, cls, name, found.get(), plain && mro.get() == start->tp_mro);
            }
            return status;
        }
    }
    super_cache_fill(start, cls, name, nullptr, plain && mro.get() == start->tp_mro);
    return 0;
}

// `super(cls, self).<name>` for the built-in super in its plain case (self
// an instance of the class cls), without making the proxy, as the
// interpreter's own LOAD_SUPER_ATTR does from 3.12 on: the first class after
// cls in type(self)'s MRO whose namespace holds the name, its value bound
// through its descriptor as super binds it. For a method descriptor (a
// function, say) `method` is the unbound one and `unbound` says that self
// goes first, as a bound method would put it. 1 when found; 2 when no class
// after cls has it (the proxy's own attributes are then what super reads);
// 0, with nothing done that shows, when the case is not the plain one; -1
// with the exception a lookup raised.
static int super_lookup(PyObject *cls, PyObject *self, PyObject *name, Ref &method, bool &unbound) {
    PyTypeObject *start = Py_TYPE(self);
    // A cached walk was made for this very type with cls in its MRO.
    bool known = super_cache_holds(start, cls, name);
    if (!known && (!PyType_Check(cls) || PyType_Check(self) ||
                   !PyType_IsSubtype(start, reinterpret_cast<PyTypeObject *>(cls)) || start->tp_mro == nullptr)) {
        return 0;
    }
    Ref found;
    int walked = super_walk(start, cls, name, known, found);
    if (walked == no_mro) {
        return 0;
    }
    if (walked <= 0) {
        return walked < 0 ? -1 : 2;
    }
    PyObject *value = found.get();
    unbound = PyType_HasFeature(Py_TYPE(value), Py_TPFLAGS_METHOD_DESCRIPTOR);
    descrgetfunc get = Py_TYPE(value)->tp_descr_get;
    method = unbound || get == nullptr ? std::move(found)
                                       : Ref::steal(get(value, self, reinterpret_cast<PyObject *>(start)));
    return method ? 1 : -1;
}

#endif

// `super().regularize(node_name, node_value)`, with `super` resolved as a
// global at call time and given the class from the `__class__` reference.
static PyObject *base_regularize(FunctionObject *fn, PyObject *self, PyObject *node_name, PyObject *node_value) {
    // PyCell_Get (cell_get), not PyCell_GET: without the interpreter lock a
    // cell is read under its critical section, as the interpreter reads it,
    // and another thread may be storing into it.
    Ref class_ref = Ref::steal(cell_get(PyTuple_GET_ITEM(fn->closure, 0)));
    PyObject *cls = class_ref.get();
    if (cls == nullptr && PyErr_Occurred()) {
        return nullptr;
    }
    if (cls == nullptr) {
        PyErr_Format(PyExc_NameError,
                     "cannot access free variable '%s' where it is not associated with a value in "
                     "enclosing scope",
                     "__class__");
        return nullptr;
    }
    static GlobalCache super_cache;
    Ref super = Ref::steal(load_global(fn->globals, fn->builtins, names.super, super_cache));
    if (!super) {
        return nullptr;
    }
    int found = 0;
    Ref method;
    bool unbound = false;
    if (super.get() == reinterpret_cast<PyObject *>(&PySuper_Type)) {
        found = super_lookup(cls, self, names.regularize, method, unbound);
        if (found < 0) {
            return nullptr;
        }
    }
    PyObject *args[] = {self, node_name, node_value};
    if (found == 1) {
        return unbound ? PyObject_Vectorcall(method.get(), args, 3, nullptr)
                       : PyObject_Vectorcall(method.get(), args + 1, 2, nullptr);
    }
    PyObject *super_args[] = {class_ref.get(), self};
    Ref proxy = Ref::steal(PyObject_Vectorcall(super.get(), super_args, 2, nullptr));
    if (!proxy) {
        return nullptr;
    }
    // Not in the MRO: super's getattr goes on to the proxy's own attributes.
    method = Ref::steal(found == 2 ? PyObject_GenericGetAttr(proxy.get(), names.regularize)
                                   : PyObject_GetAttr(proxy.get(), names.regularize));
    return method ? PyObject_Vectorcall(method.get(), args + 1, 2, nullptr) : nullptr;
}

// `node_name.startswith("design/model/schemas/") and isinstance(node_value, dict)`
static int is_schema_node(PyObject *node_name, PyObject *node_value) {
    int truth;
    if (PyUnicode_CheckExact(node_name)) {
        // str.startswith itself: nothing of the name's own can run.
        truth = static_cast<int>(PyUnicode_Tailmatch(node_name, names.schema_prefix, 0, PY_SSIZE_T_MAX, -1));
    } else {
        Ref starts = Ref::steal(PyObject_CallMethodOneArg(node_name, names.startswith, names.schema_prefix));
        truth = starts ? PyObject_IsTrue(starts.get()) : -1;
    }
    if (truth <= 0) {
        return truth;
    }
    return PyObject_IsInstance(node_value, reinterpret_cast<PyObject *>(&PyDict_Type));
}

PyObject *regularize_body(FunctionObject *fn, PyObject *const *args) {
    PyObject *self = args[0], *node_name = args[1];
    Ref result = Ref::steal(base_regularize(fn, self, node_name, args[2]));
    if (!result) {
        return nullptr;
    }
    Ref node_value, error_msg;
    if (unpack_two(result.get(), node_value, error_msg) < 0) {
        return nullptr;
    }
    result = Ref();
    int in_error = PyObject_IsTrue(error_msg.get());
    if (in_error < 0) {
        return nullptr;
    }
    if (!in_error) {
        int schema_node = is_schema_node(node_name, node_value.get());
        if (schema_node < 0) {
            return nullptr;
        }
        if (schema_node) {
            static GlobalCache cache;
            Ref regularize =
                Ref::steal(load_global(fn->globals, fn->builtins, names.regularize_json_schema, cache));
            if (!regularize) {
                return nullptr;
            }
            node_value = Ref::steal(PyObject_CallOneArg(regularize.get(), node_value.get()));
            if (!node_value) {
                return nullptr;
            }
        }
    }
    PyObject *pair = PyTuple_New(2);
    if (pair != nullptr) {
        PyTuple_SET_ITEM(pair, 0, node_value.release());
        PyTuple_SET_ITEM(pair, 1, error_msg.release());
    }
    return pair;
}

// --- render_template_dir --------------------------------------------------------

// `self.<field>.<method>`, reading the attribute of the instance anew.
static PyObject *attribute_of_attribute(PyObject *obj, PyObject *field, PyObject *name) {
    Ref holder = Ref::steal(PyObject_GetAttr(obj, field));
    return holder ? PyObject_GetAttr(holder.get(), name) : nullptr;
}

// `self._knowledge_class.load(target=..., version=..., key=...)`
static PyObject *load_schema_node(PyObject *self, PyObject *model_name) {
    Ref load = Ref::steal(attribute_of_attribute(self, names._knowledge_class, names.load));
    if (!load) {
        return nullptr;
    }
    Ref target = Ref::steal(PyObject_GetAttr(self, names.target));
    if (!target) {
        return nullptr;
    }
    Ref version = Ref::steal(PyObject_GetAttr(self, names.name));
    if (!version) {
        return nullptr;
    }
    Ref key = Ref::steal(f_string(names.schema_prefix, model_name));
    if (!key) {
        return nullptr;
    }
    PyObject *args[] = {target.get(), version.get(), key.get()};
    return PyObject_Vectorcall(load.get(), args, 0, names.kw_load);
}

// `<Global>.<method>`, the global resolved now.
static PyObject *global_method(FunctionObject *fn, PyObject *global, PyObject *name, GlobalCache &cache) {
    Ref holder = Ref::steal(load_global(fn->globals, fn->builtins, global, cache));
    return holder ? PyObject_GetAttr(holder.get(), name) : nullptr;
}

// Parser.parse_output(schema_node.value), then
// PythonCompiler.generate_python(model_name, model_schema, key_fields=["_id"]).
static PyObject *generate_code(FunctionObject *fn, PyObject *model_name, PyObject *schema_node) {
    static GlobalCache parser_cache, compiler_cache;
    Ref parse_output = Ref::steal(global_method(fn, names.Parser, names.parse_output, parser_cache));
    if (!parse_output) {
        return nullptr;
    }
    Ref value = Ref::steal(PyObject_GetAttr(schema_node, names.value));
    if (!value) {
        return nullptr;
    }
    Ref model_schema = Ref::steal(PyObject_CallOneArg(parse_output.get(), value.get()));
    if (!model_schema) {
        return nullptr;
    }
    Ref generate_python =
        Ref::steal(global_method(fn, names.PythonCompiler, names.generate_python, compiler_cache));
    if (!generate_python) {
        return nullptr;
    }
    Ref key_fields = Ref::steal(PyList_New(1));
    if (!key_fields) {
        return nullptr;
    }
    PyList_SET_ITEM(key_fields.get(), 0, Py_NewRef(names._id));
    PyObject *args[] = {model_name, model_schema.get(), key_fields.get()};
    return PyObject_Vectorcall(generate_python.get(), args, 2, names.kw_generate);
}

// self._knowledge_class_prepare(target=..., version=..., key=..., value=model_code).save()
static PyObject *save_prepare_document(PyObject *self, PyObject *model_name, PyObject *model_code) {
    Ref prepare = Ref::steal(PyObject_GetAttr(self, names._knowledge_class_prepare));
    if (!prepare) {
        return nullptr;
    }
    Ref target = Ref::steal(PyObject_GetAttr(self, names.target));
    if (!target) {
        return nullptr;
    }
    Ref version = Ref::steal(PyObject_GetAttr(self, names.name));
    if (!version) {
        return nullptr;
    }
    Ref pattern_type = Ref::steal(PyObject_GetAttr(self, names.pattern_type));
    if (!pattern_type) {
        return nullptr;
    }
    // f"prepare/{self.pattern_type}/models/{model_name}.py"
    Ref type_text = Ref::steal(format_text(pattern_type.get()));
    if (!type_text) {
        return nullptr;
    }
    Ref model_text = Ref::steal(format_text(model_name));
    if (!model_text) {
        return nullptr;
    }
    Ref model_file = Ref::steal(
        join_text({names.prepare_prefix, type_text.get(), names.models_infix, model_text.get(), names.py_suffix}));
    if (!model_file) {
        return nullptr;
    }
    PyObject *args[] = {target.get(), version.get(), model_file.get(), model_code};
    Ref document = Ref::steal(PyObject_Vectorcall(prepare.get(), args, 0, names.kw_prepare));
    if (!document) {
        return nullptr;
    }
    return PyObject_CallMethodNoArgs(document.get(), names.save);
}

// Renders one model into `template_dict`; a false schema node skips it.
static int render_model(FunctionObject *fn, PyObject *self, PyObject *model_name, PyObject *template_dict) {
    Ref schema_node = Ref::steal(load_schema_node(self, model_name));
    if (!schema_node) {
        return -1;
    }
    int present = PyObject_IsTrue(schema_node.get());
    if (present <= 0) {
        return present;
    }
    Ref model_code = Ref::steal(generate_code(fn, model_name, schema_node.get()));
    if (!model_code) {
        return -1;
    }
    Ref saved = Ref::steal(save_prepare_document(self, model_name, model_code.get()));
    if (!saved) {
        return -1;
    }
    Ref entry = Ref::steal(PyDict_New());
    if (!entry || PyDict_SetItem(entry.get(), names.prepare, saved.get()) < 0) {
        return -1;
    }
    Ref output_path = Ref::steal(f_string(names.models_prefix, model_name, names.py_suffix));
    if (!output_path) {
        return -1;
    }
    return PyDict_SetItem(template_dict, output_path.get(), entry.get());
}

PyObject *render_template_dir_body(FunctionObject *fn, PyObject *const *args) {
    PyObject *self = args[0];
    Ref template_dict = Ref::steal(PyDict_New());
    if (!template_dict) {
        return nullptr;
    }
    Ref models = Ref::steal(PyObject_GetAttr(self, names.models));
    if (!models) {
        return nullptr;
    }
    Ref iterator = Ref::steal(PyObject_GetIter(models.get()));
    if (!iterator) {
        return nullptr;
    }
    Checkpoint checkpoint;
    while (Ref entry = Ref::steal(PyIter_Next(iterator.get()))) {
        Ref model_name, model_description;
        if (unpack_two(entry.get(), model_name, model_description) < 0 ||
            render_model(fn, self, model_name.get(), template_dict.get()) < 0 || checkpoint.pass() < 0) {
            return nullptr;
        }
    }
    return PyErr_Occurred() ? nullptr : template_dict.release();
}
