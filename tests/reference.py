"""The module's functions as plain Python: what the extension must be
indistinguishable from. Tests run both on the same inputs and compare calls,
results and errors; the benchmarks time both."""

from copy import deepcopy

from vok_composer import Pattern, PatternField
from vok_composer.parser import Parser
from vok_compiler_python import PythonCompiler
from vok_fields import StringField


def regularize_json_schema(json_schema: dict) -> dict:
    output = deepcopy(json_schema)
    properties = output["properties"]
    properties = {("id" if k == "_id" else k): v for k, v in properties.items()}
    embeds = {k: {"$ref": f"#/definitions/{k}"} for k, v in properties.items() if v.get("type", None) == "object"}
    new_definition = {k: properties[k] for k in embeds}
    if new_definition:
        if "definitions" in output:
            output["definitions"].update(new_definition)
        else:
            output["definitions"] = new_definition
    properties.update(embeds)
    output["properties"] = properties
    return output


class PyModelPattern(Pattern):
    pattern_type = StringField(description="Pattern Type", default="vok_model")
    models: list = PatternField(description="Python Data Models", node_path="design/general/data_model_list")

    def regularize(self, node_name: str, node_value):
        node_value, error_msg = super().regularize(node_name, node_value)
        if error_msg:
            return node_value, error_msg
        if node_name.startswith("design/model/schemas/") and isinstance(node_value, dict):
            node_value = regularize_json_schema(node_value)
        return node_value, error_msg

    def render_template_dir(self, runtime_content: dict) -> dict:
        template_dict = {}
        for model_name, model_description in self.models:
            schema_node = self._knowledge_class.load(
                target=self.target, version=self.name, key=f"design/model/schemas/{model_name}"
            )
            if not schema_node:
                continue
            model_schema = Parser.parse_output(schema_node.value)
            model_code = PythonCompiler.generate_python(model_name, model_schema, key_fields=["_id"])
            template_dict[f"models/{model_name}.py"] = {
                "prepare": self._knowledge_class_prepare(
                    target=self.target,
                    version=self.name,
                    key=f"prepare/{self.pattern_type}/models/{model_name}.py",
                    value=model_code,
                ).save()
            }
        return template_dict
