// regularize_json_schema: a deep copy of the schema in which the property
// "_id" is named "id" and every object-typed property has moved into
// "definitions", leaving a "$ref" reference in its place. It is written as
// the steps of the Python it stands for,
//
//     output = deepcopy(json_schema)
//     properties = output["properties"]
//     properties = {("id" if k == "_id" else k): v for k, v in properties.items()}
//     embeds = {k: {"$ref": f"#/definitions/{k}"}
//               for k, v in properties.items() if v.get("type", None) == "object"}
//     new_definition = {k: properties[k] for k in embeds}
//     if new_definition:
//         if "definitions" in output:
//             output["definitions"].update(new_definition)
//         else:
//             output["definitions"] = new_definition
//     properties.update(embeds)
//     output["properties"] = properties
//     return output
//
// and every operation on the caller's data goes through the generic protocol
// that this Python would use, so user types see the same calls.
#include "schema.h"

#include "checkpoint.h"
#include "critical_section.h"
#include "fast_copy.h"
#include "layout.h"
#include "names.h"
#include "protocols.h"

// The draws `d.items()`'s iterator makes over an exact dict, read in place.
// The iterator makes the same checks before each draw: a size changed since
// the start, or an entry found after as many as the dict held at the start,
// ends the loop with its RuntimeError. Where other threads run (the
// free-threaded build), each draw reads the dict under its critical section,
// as the iterator's does, and holds its item before the section ends.
class ItemDraws {
public:
    explicit ItemDraws(PyObject *dict)
        : dict_(Ref::borrow(dict)), size_(PyDict_GET_SIZE(dict)), remaining_(size_), cursor_(cursor_over(dict)) {}

    // 1 with the next item held, 0 at the end, -1 with the iterator's error.
    int next(Ref &key, Ref &value) {
        CriticalSection section(dict_.get());
        if (PyDict_GET_SIZE(dict_.get()) != size_) {
            PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
            return -1;
        }
        PyObject *k, *v;
        if (!cursor_.next(&k, &v)) {
            return 0;
        }
        if (remaining_-- == 0) {
            PyErr_SetString(PyExc_RuntimeError, "dictionary keys changed during iteration");
            return -1;
        }
        key = Ref::borrow(k);
        value = Ref::borrow(v);
        return 1;
    }

private:
    static DictCursor cursor_over(PyObject *dict) {
        CriticalSection section(dict);
        return DictCursor(dict);
    }

    Ref dict_; // held, as the iterator holds it
    Py_ssize_t size_, remaining_;
    DictCursor cursor_;
};

// `for key, value in d.items():` over an exact dict. Both references are held
// while `visit` runs, as the iterator's item tuple holds them.
template <typename Visit>
static int for_each_dict_item(PyObject *dict, Checkpoint &checkpoint, Visit visit) {
    ItemDraws draws(dict);
    for (;;) {
        Ref key, value;
        int drawn = draws.next(key, value);
        if (drawn <= 0) {
            return drawn;
        }
        if (visit(key.get(), value.get()) < 0 || checkpoint.pass() < 0) {
            return -1;
        }
    }
}

// Calls `visit(key, value)` for each item of `mapping.items()`, each item
// unpacked into two, with the checkpoint after each. 0 or -1.
template <typename Visit>
static int for_each_item(PyObject *mapping, Checkpoint &checkpoint, Visit visit) {
    // An exact dict's `items` cannot be replaced, and its items iterate as above.
    if (PyDict_CheckExact(mapping)) {
        return for_each_dict_item(mapping, checkpoint, visit);
    }
    Ref items = Ref::steal(PyObject_CallMethodNoArgs(mapping, names.items));
    if (!items) {
        return -1;
    }
    Ref iterator = Ref::steal(PyObject_GetIter(items.get()));
    if (!iterator) {
        return -1;
    }
    while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
        Ref key, value;
        if (unpack_two(item.get(), key, value) < 0 || visit(key.get(), value.get()) < 0 ||
            checkpoint.pass() < 0) {
            return -1;
        }
    }
    return PyErr_Occurred() ? -1 : 0;
}

// Key pass: a new dict of the properties with "_id" renamed to "id".
static PyObject *rename_id(PyObject *properties, Checkpoint &checkpoint) {
    // A dict of str keys laid out as insertion lays it out: the comprehension
    // would run no code but str comparisons, so its dict can be made at once.
    // (With work pending for the interpreter, the loop below does it at the
    // first entry, as the comprehension would.)
    if (PyDict_CheckExact(properties) && !checkpoint.pending()) {
        if (PyObject *renamed = dict_copy_renamed(properties, names._id, names.id)) {
            return renamed;
        }
        if (PyErr_Occurred()) {
            return nullptr;
        }
    }
    Ref renamed = Ref::steal(PyDict_New());
    if (!renamed) {
        return nullptr;
    }
    int status = for_each_item(properties, checkpoint, [&](PyObject *name, PyObject *schema) {
        int is_id = equals_str(name, names._id);
        if (is_id < 0) {
            return -1;
        }
        return PyDict_SetItem(renamed.get(), is_id ? names.id : name, schema);
    });
    return status < 0 ? nullptr : renamed.release();
}

// `schema.get("type", None) == "object"`: 1, 0 or -1.
static int is_embedded_object(PyObject *schema) {
    Ref type;
    // dict.get cannot be overridden on an exact dict, and the lookup below
    // makes the same key comparisons the method would.
    if (PyDict_CheckExact(schema)) {
        PyObject *found;
        if (!MODEL_PATTERN_FREE_THREADED && str_keyed_get(schema, names.type, &found)) {
            type = Ref::borrow(found); // in place: nothing else runs meanwhile
        } else if (dict_get_ref(schema, names.type, type) < 0) {
            return -1;
        }
        if (!type) {
            type = Ref::borrow(Py_None);
        }
    } else {
        PyObject *args[] = {schema, names.type, Py_None};
        type = Ref::steal(PyObject_VectorcallMethod(names.get, args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
        if (!type) {
            return -1;
        }
    }
    return equals_str(type.get(), names.object);
}

// {"$ref": f"#/definitions/{name}"}
static PyObject *make_reference(PyObject *name) {
    Ref target = Ref::steal(f_string(names.definitions_prefix, name));
    Ref reference = Ref::steal(PyDict_New());
    if (!target || !reference || PyDict_SetItem(reference.get(), names.ref, target.get()) < 0) {
        return nullptr;
    }
    return reference.release();
}

// Embed pass: a reference for each object-typed property, by name.
static PyObject *find_embeds(PyObject *properties, Checkpoint &checkpoint) {
    Ref embeds = Ref::steal(PyDict_New());
    if (!embeds) {
        return nullptr;
    }
    int status = for_each_item(properties, checkpoint, [&](PyObject *name, PyObject *schema) {
        int embedded = is_embedded_object(schema);
        if (embedded <= 0) {
            return embedded;
        }
        Ref reference = Ref::steal(make_reference(name));
        return reference ? PyDict_SetItem(embeds.get(), name, reference.get()) : -1;
    });
    return status < 0 ? nullptr : embeds.release();
}

// Definition pass: the schema of each embedded property, by name.
// `properties` and `embeds` are the dicts made by the two passes before.
static PyObject *collect_definitions(PyObject *properties, PyObject *embeds, Checkpoint &checkpoint) {
    Ref definitions = Ref::steal(PyDict_New());
    if (!definitions) {
        return nullptr;
    }
    int status = for_each_dict_item(embeds, checkpoint, [&](PyObject *name, PyObject *) {
        Ref schema = Ref::steal(PyObject_GetItem(properties, name));
        return schema ? PyDict_SetItem(definitions.get(), name, schema.get()) : -1;
    });
    return status < 0 ? nullptr : definitions.release();
}

// Adds the new definitions to `output`: extends an existing "definitions"
// in place with its own `update`, else stores the dict itself.
static int store_definitions(PyObject *output, PyObject *new_definition) {
    int present = PySequence_Contains(output, names.definitions);
    if (present < 0) {
        return -1;
    }
    if (!present) {
        return PyObject_SetItem(output, names.definitions, new_definition);
    }
    Ref definitions = Ref::steal(PyObject_GetItem(output, names.definitions));
    if (!definitions) {
        return -1;
    }
    Ref result = Ref::steal(PyObject_CallMethodOneArg(definitions.get(), names.update, new_definition));
    return result ? 0 : -1;
}

// The end of a call that failed in one of the passes. When pending work
// ended it, what the call made for itself (the Python's locals) is released
// once the exception has reached the caller, as the traceback releases the
// Python's frame (pending_work.h): the caller has the exception at once, not
// after the release of a copy as large as the schema. nullptr.
template <typename... Locals>
static PyObject *failed(const Checkpoint &checkpoint, Locals &...locals) {
    if (checkpoint.interrupted()) {
        Leftovers leftovers;
        (leftovers.add(std::move(locals)), ...);
        leftovers.release_after_raise();
    }
    return nullptr;
}

PyObject *regularize_json_schema_body(FunctionObject *fn, PyObject *const *args) {
    PyObject *json_schema = args[0];
    static GlobalCache deepcopy_cache;
    Ref deepcopy = Ref::steal(load_global(fn->globals, fn->builtins, names.deepcopy, deepcopy_cache));
    if (!deepcopy) {
        return nullptr;
    }
    Ref output = Ref::steal(call_deepcopy(deepcopy.get(), json_schema));
    if (!output) {
        return nullptr;
    }
    Ref original = Ref::steal(PyObject_GetItem(output.get(), names.properties));
    if (!original) {
        return nullptr;
    }
    Checkpoint checkpoint;
    Ref properties = Ref::steal(rename_id(original.get(), checkpoint));
    if (!properties) {
        return failed(checkpoint, output);
    }
    original = Ref(); // the name now stands for the rebuilt dict
    Ref embeds = Ref::steal(find_embeds(properties.get(), checkpoint));
    if (!embeds) {
        return failed(checkpoint, output, properties);
    }
    Ref new_definition = Ref::steal(collect_definitions(properties.get(), embeds.get(), checkpoint));
    if (!new_definition) {
        return failed(checkpoint, output, properties, embeds);
    }
    if (PyDict_GET_SIZE(new_definition.get()) > 0 && store_definitions(output.get(), new_definition.get()) < 0) {
        return nullptr;
    }
    if (PyDict_Update(properties.get(), embeds.get()) < 0 ||
        PyObject_SetItem(output.get(), names.properties, properties.get()) < 0) {
        return nullptr;
    }
    return output.release();
}
