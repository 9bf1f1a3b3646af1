"""Type stub for model_pattern: the Python data-model pattern of the vok framework."""

from copy import deepcopy as deepcopy
from typing import Any, ClassVar

from vok_compiler_python import PythonCompiler as PythonCompiler
from vok_composer import Pattern as Pattern
from vok_composer import PatternField as PatternField
from vok_composer.parser import Parser as Parser
from vok_fields import StringField as StringField

def regularize_json_schema(json_schema: dict) -> dict: ...

class VokModelPattern(Pattern):
    _type_value: ClassVar[str]
    pattern_type: Any
    models: list
    def regularize(self, node_name: str, node_value: Any) -> tuple[Any, Any]: ...
    def render_template_dir(self, runtime_content: dict) -> dict: ...
