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

# kivo_add_layer(TARGET [OBJECT] FOLDERS dir... [BELOW layer...] [LINK lib...]): one layer of
# src/ as a library of every .cpp below its folders (static, or an object library with OBJECT).
# BELOW names the layers it stands on, LINK the third-party libraries it uses; both are linked
# publicly. The layer, its folders and BELOW are recorded for kivo_write_layers, so that the
# include check knows the same order the build links in.
function(kivo_add_layer target)
  cmake_parse_arguments(ARG "OBJECT" "" "FOLDERS;BELOW;LINK" ${ARGN})
  set(sources)
  foreach(folder ${ARG_FOLDERS})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${folder}/*.cpp)
    list(APPEND sources ${found})
  endforeach()
  if(NOT sources)
    message(FATAL_ERROR "${target}: no sources below ${ARG_FOLDERS}")
  endif()
  foreach(below ${ARG_BELOW})
    get_property(known GLOBAL PROPERTY KIVO_LAYERS)
    if(NOT below IN_LIST known)
      message(FATAL_ERROR "${target}: ${below} is not a layer defined before it")
    endif()
  endforeach()
  if(ARG_OBJECT)
    add_library(${target} OBJECT ${sources})
  else()
    add_library(${target} STATIC ${sources})
  endif()
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC ${ARG_BELOW} ${ARG_LINK})
  target_compile_options(${target} PRIVATE ${KIVO_WARNINGS})
  set_property(GLOBAL APPEND PROPERTY KIVO_LAYERS ${target})
  string(REPLACE ";" " " folders "${ARG_FOLDERS}")
  string(REPLACE ";" " " below "${ARG_BELOW}")
  set_property(GLOBAL APPEND_STRING PROPERTY KIVO_LAYER_LINES "${target} ${folders} : ${below}\n")
endfunction()

# kivo_write_layers(FILE LINKS_FILE): the layers recorded so far, one a line, lowest first:
# "<target> <folder>... : <layer below>...". LINKS_FILE gets, per layer, what the target links in
# the end (its own and its interface link libraries, as generated, so that a target_link_libraries
# call anywhere in the project counts): "<target> : <library>...". The layer check compares the
# two, so a layer linking one it does not stand on (LINK kivo_shell, say) fails like an include.
function(kivo_write_layers file links_file)
  get_property(lines GLOBAL PROPERTY KIVO_LAYER_LINES)
  file(CONFIGURE OUTPUT ${file} CONTENT "${lines}" @ONLY)
  get_property(layers GLOBAL PROPERTY KIVO_LAYERS)
  set(links "")
  foreach(layer ${layers})
    set(own "$<TARGET_PROPERTY:${layer},LINK_LIBRARIES>")
    set(interface "$<TARGET_PROPERTY:${layer},INTERFACE_LINK_LIBRARIES>")
    string(APPEND links "${layer} : $<JOIN:$<REMOVE_DUPLICATES:${own};${interface}>, >\n")
  endforeach()
  file(GENERATE OUTPUT ${links_file} CONTENT "${links}")
endfunction()
