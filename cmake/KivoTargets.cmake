# Helpers that turn a folder of sources into a target.

# kivo_add_proto(TARGET ROOT FILE): protoc + grpc_cpp_plugin at build time.
function(kivo_add_proto target root file)
  get_filename_component(stem ${file} NAME_WE)
  get_filename_component(dir ${file} DIRECTORY)
  set(gen ${CMAKE_BINARY_DIR}/gen)
  set(outs ${gen}/${dir}/${stem}.pb.cc ${gen}/${dir}/${stem}.pb.h
           ${gen}/${dir}/${stem}.grpc.pb.cc ${gen}/${dir}/${stem}.grpc.pb.h)
  add_custom_command(
    OUTPUT ${outs}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${gen}
    COMMAND protobuf::protoc --proto_path=${root} --cpp_out=${gen} --grpc_out=${gen}
            --plugin=protoc-gen-grpc=$<TARGET_FILE:gRPC::grpc_cpp_plugin> ${root}/${file}
    DEPENDS ${root}/${file} protobuf::protoc gRPC::grpc_cpp_plugin
    COMMENT "protoc: ${file}"
    VERBATIM)
  add_library(${target} STATIC ${outs})
  target_include_directories(${target} SYSTEM PUBLIC ${gen})
  target_link_libraries(${target} PUBLIC gRPC::grpc++ protobuf::libprotobuf)
endfunction()

# kivo_add_folder_library(TARGET FOLDERS dir... LINK lib...): a static library of every
# .cpp below the folders; an empty library while a folder has no sources yet.
function(kivo_add_folder_library target)
  cmake_parse_arguments(ARG "" "" "FOLDERS;LINK" ${ARGN})
  set(sources)
  foreach(folder ${ARG_FOLDERS})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${folder}/*.cpp)
    list(APPEND sources ${found})
  endforeach()
  if(NOT sources)
    set(empty ${CMAKE_BINARY_DIR}/empty/${target}.cpp)
    file(WRITE ${empty} "// ${target} has no sources yet\n")
    set(sources ${empty})
  endif()
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC ${ARG_LINK})
  target_compile_options(${target} PRIVATE ${KIVO_WARNINGS})
endfunction()
