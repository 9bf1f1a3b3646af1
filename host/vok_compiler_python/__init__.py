"""Python code generation of the stand-in host framework."""

from vok_compiler_python.generator import PythonCompiler

__all__ = ["PythonCompiler"]
