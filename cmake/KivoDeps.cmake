# Third-party packages, all from Debian (see scripts/setup.sh).
find_package(Threads REQUIRED)
# Debian's protobuf 3.21 has no CMake config: CMake's FindProtobuf gives protobuf::libprotobuf/protoc.
find_package(Protobuf REQUIRED)
find_package(gRPC CONFIG REQUIRED)
find_package(CURL REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(Backward CONFIG REQUIRED)
find_package(PkgConfig REQUIRED)
# grep -P of the shell's utilities.
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
# Development.Embed only for the test program that embeds the interpreter.
find_package(Python 3.11 COMPONENTS Interpreter Development.Module OPTIONAL_COMPONENTS Development.Embed REQUIRED)

# Standalone Asio is header-only and has no CMake package on Debian.
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(asio INTERFACE)
target_include_directories(asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
target_compile_definitions(asio INTERFACE ASIO_NO_DEPRECATED)
target_link_libraries(asio INTERFACE Threads::Threads)

# The disk cache's checksums use xxHash inline (header only, XXH_INLINE_ALL): only its header is needed.
find_path(XXHASH_INCLUDE_DIR xxhash.h REQUIRED)
