"""The pattern end to end on a sample design.

Reads a design directory (the data model list and one JSON schema per model),
runs every design node through VokModelPattern.regularize, renders the models
with render_template_dir, writes the generated modules, imports each of them,
builds one instance of every model and prints a summary.

    python examples/demo.py [--design DIR] [--output DIR]

Broken input, or an output path that cannot take the files, ends with a
one-line error naming the file or model, exit code 1, and no file written:
everything is checked before anything is written.
"""

import argparse
import dataclasses
import importlib.util
import sys
import tempfile
import typing
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "host"))

from vok_compiler_python.generator import NameCollision, class_name  # noqa: E402
from vok_composer.knowledge import DesignError, read_design_directory, write_template_dir  # noqa: E402

from model_pattern import VokModelPattern  # noqa: E402

SAMPLES = {str: "text", int: 1, float: 1.5, bool: True, type(None): None}


def regularize_all(nodes):
    """Every design node through the pattern's regularize; a reported error stops the run."""
    checker = VokModelPattern(nodes)
    regularized = {}
    for node_name, node_value in nodes.items():
        try:
            value, error = checker.regularize(node_name, node_value)
        except RecursionError:
            raise DesignError(f"{node_name}: nested too deeply") from None
        if error:
            raise DesignError(error)
        regularized[node_name] = value
    return regularized


def sample(annotation, namespace):
    """A value of the given type, for building one instance of each model."""
    if dataclasses.is_dataclass(annotation):
        return build(annotation, namespace)
    origin = typing.get_origin(annotation)
    if origin in (list, dict):
        return origin()
    if origin in (typing.Union, getattr(__import__("types"), "UnionType", None)):
        return sample(typing.get_args(annotation)[0], namespace)
    return SAMPLES.get(annotation, None)


def build(cls, namespace):
    hints = typing.get_type_hints(cls, namespace)
    required = {f.name: sample(hints[f.name], namespace) for f in dataclasses.fields(cls)
                if f.default is dataclasses.MISSING and f.default_factory is dataclasses.MISSING}
    return cls(**required)


def load_module(model, path):
    spec = importlib.util.spec_from_file_location(f"generated_{class_name(model)}", path)
    module = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = module
    # Checking a generated module leaves nothing beside it: the output folder
    # holds the generated files alone.
    saved, sys.dont_write_bytecode = sys.dont_write_bytecode, True
    try:
        spec.loader.exec_module(module)
    finally:
        sys.dont_write_bytecode = saved
    return module


def run(design, output):
    nodes = read_design_directory(design)
    regularized = regularize_all(nodes)
    with tempfile.TemporaryDirectory(prefix="prepare-") as prepare_dir:
        pattern = VokModelPattern(regularized, target="python", name="demo", prepare_dir=prepare_dir)
        try:
            template = pattern.render_template_dir({})
        except NameCollision as error:
            raise DesignError(str(error)) from None
        written = write_template_dir(template, output, pattern.prepare_store)
    models = [name for name, _ in nodes["design/general/data_model_list"]]
    print(f"design {design}: {len(models)} models; output {output}")
    classes = fields = 0
    for model, path in zip(models, written):
        module = load_module(model, path)
        generated = [c for c in vars(module).values()
                     if dataclasses.is_dataclass(c) and c.__module__ == module.__name__]
        classes += len(generated)
        fields += sum(len(dataclasses.fields(c)) for c in generated)
        instance = build(getattr(module, class_name(model)), vars(module))
        print(f"  {path.relative_to(Path(output).resolve())}: {', '.join(c.__name__ for c in generated)}")
        print(f"    key {getattr(type(instance), '__key_fields__', ())}, instance {instance!r}")
    print(f"{len(models)} models, {classes} classes, {fields} fields, {len(written)} files written")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--design", type=Path, default=ROOT / "examples" / "design")
    parser.add_argument("--output", type=Path, default=ROOT / "build" / "demo")
    args = parser.parse_args(argv)
    try:
        run(args.design, args.output)
    except DesignError as error:
        print(f"error: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
