"""Type stubs for model_pattern, the Python data-model pattern of the vok
design-to-code framework (a CPython extension module)."""

from copy import deepcopy as deepcopy
from typing import Any, ClassVar

from vok_compiler_python import PythonCompiler as PythonCompiler
from vok_composer import Pattern as Pattern
from vok_composer import PatternField as PatternField
from vok_composer.parser import Parser as Parser
from vok_fields import StringField as StringField

def regularize_json_schema(json_schema: dict[str, Any]) -> dict[str, Any]:
    """A regularised deep copy of a data model's JSON schema.

    The property "_id" becomes "id", and every property of type "object"
    moves into "definitions", leaving {"$ref": "#/definitions/<name>"} in its
    place. The schema passed in is not changed. The copy is made by whatever
    `deepcopy` the module holds when called.
    """

class VokModelPattern(Pattern):
    """Python data model Structure

    Input Design Nodes:
        * model list: List of (model name, model description)
            * each data model is saved in design/model/schemas/<model_name>

    Output:
        * models/<model_name>.py
    """

    _type_value: ClassVar[str]
    """The pattern's type for the host framework: "vok_model"."""

    pattern_type: StringField
    """The host's StringField ("Pattern Type", default "vok_model"): the field
    itself on the class, its text on an instance."""

    models: PatternField
    """The host's PatternField for "design/general/data_model_list": the field
    itself on the class; on an instance, the (model name, model description)
    pairs of that design node."""

    def regularize(self, node_name: str, node_value: Any) -> tuple[Any, Any]:
        """Checks one design node: (node value, error message).

        The base pattern's check runs first; when it reports no error (the
        message is false) and the node is a schema node
        ("design/model/schemas/<model>") whose value is a dict, the value comes
        back through `regularize_json_schema`.
        """

    def render_template_dir(self, runtime_content: dict[str, Any]) -> dict[str, dict[str, Any]]:
        """The template dict: "models/<model>.py" -> {"prepare": <saved document>}.

        For each model of `models` with a schema node, Python code is generated
        by the host's PythonCompiler (key field "_id") and saved as a prepare
        document. `runtime_content` is not read.
        """
