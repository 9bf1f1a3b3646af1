# Cross build for 64-bit ARM Linux with Debian's aarch64-linux-gnu compiler
# (package g++-aarch64-linux-gnu). The C and C++ runtimes are the cross
# compiler's own; CPython's arm64 headers come from the arm64 roots
# (tools/aarch64-wheel headers), named by the build with
# MODEL_PATTERN_PYTHON_INCLUDE_DIRS, and the extension suffix with
# MODEL_PATTERN_SOABI (CMakeLists.txt: the interpreter that runs the build
# knows only its own platform).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# Programs (the interpreter, the build tools) are the host's; libraries and
# headers are the target's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
