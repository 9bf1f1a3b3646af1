"""Misuses of model_pattern's API: a type checker must report every line
marked "error"."""

from model_pattern import VokModelPattern, regularize_json_schema

pattern = VokModelPattern({})
regularize_json_schema([("properties", {})])  # error: a list is no JSON schema dict
regularize_json_schema({}, {})  # error: one schema only
regularize_json_schema(schema={})  # error: the parameter is json_schema
pattern.regularize("design/model/schemas/M")  # error: the node value is missing
pattern.render_template_dir({}, "extra")  # error: one argument
count: int = pattern.pattern_type  # error: the pattern type is text
VokModelPattern.regularize("n", 1)  # error: called on the class, without self
