"""A typed user of model_pattern: type checkers in strict mode must find
nothing wrong here, and must see these types."""

from typing import Any, assert_type

from model_pattern import VokModelPattern, regularize_json_schema
from vok_composer import PatternField
from vok_fields import StringField

schema: dict[str, Any] = {"properties": {"_id": {"type": "string"}, "a": {"type": "object"}}}
assert_type(regularize_json_schema(schema), dict[str, Any])
assert_type(regularize_json_schema(json_schema=schema), dict[str, Any])

pattern = VokModelPattern({"design/general/data_model_list": [["M", "a model"]], "design/model/schemas/M": schema})
value, error = pattern.regularize("design/model/schemas/M", schema)
assert_type(pattern.regularize(node_name="n", node_value=1), tuple[Any, Any])
assert_type(pattern.render_template_dir({}), dict[str, dict[str, Any]])

assert_type(VokModelPattern.pattern_type, StringField)
assert_type(pattern.pattern_type, str)
assert_type(VokModelPattern.models, PatternField)
assert_type(pattern.models, Any)
print(value, error, pattern.pattern_type.upper())
