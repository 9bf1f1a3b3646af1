"""Parsing of generated or stored outputs in the stand-in host framework."""

import json


class Parser:
    @staticmethod
    def parse_output(output):
        """A JSON schema, given as a dict or as JSON text, as a dict."""
        if isinstance(output, dict):
            return output
        if isinstance(output, (str, bytes, bytearray)):
            value = json.loads(output)
            if not isinstance(value, dict):
                raise ValueError(f"expected a JSON object, got {type(value).__name__}")
            return value
        raise TypeError(f"cannot parse output of type {type(output).__name__}")
