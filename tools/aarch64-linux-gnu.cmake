# Cross build for 64-bit ARM Linux with Debian's aarch64-linux-gnu compiler
# (package g++-aarch64-linux-gnu). The C and C++ runtimes are the cross
# compiler's own; CPython's arm64 headers come from the arm64 root
# (tools/arm64-root), named by the build with Python_INCLUDE_DIR, and the
# extension suffix with Python_SOABI (the interpreter that runs the build
# is the host's, which knows only its own).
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
