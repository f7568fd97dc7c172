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

# kivo_write_layers(FILE GRAPH_DIR): the layers recorded so far, one a line, lowest first:
# "<target> <folder>... : <layer below>...". GRAPH_DIR gets, once the whole project is read (every
# target_link_libraries call made, in any directory), one file per target of the project, each
# "<target> <type> : <library>..." with what the target links: its own and its interface link
# libraries, generator expressions evaluated by CMake as it generates the build, plus aliases.txt
# ("<alias> <target>" for each alias named there). The layer check follows that graph through
# every library, so a layer reaching one it does not stand on (LINK kivo_shell, a helper library
# linking it, a generator expression naming it) fails like an include.
function(kivo_write_layers file graph_dir)
  get_property(lines GLOBAL PROPERTY KIVO_LAYER_LINES)
  file(CONFIGURE OUTPUT ${file} CONTENT "${lines}" @ONLY)
  # (a deferred call reads its arguments when it runs: the folder goes in as text now)
  cmake_language(EVAL CODE "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]] CALL _kivo_write_link_graph [[${graph_dir}]])")
endfunction()

# Every target defined in `dir` and the directories below it, into `out`.
function(_kivo_targets_below dir out)
  get_property(found DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    _kivo_targets_below(${sub} below)
    list(APPEND found ${below})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(_kivo_write_link_graph graph_dir)
  file(REMOVE_RECURSE ${graph_dir})
  _kivo_targets_below(${CMAKE_SOURCE_DIR} targets)
  set(aliases "")
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|INTERFACE_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    set(items "")
    foreach(property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
      get_target_property(value ${target} ${property})
      if(value)
        list(APPEND items ${value})
      endif()
    endforeach()
    # What may be evaluated only while linking counts as linked: a private dependency in the
    # interface ($<LINK_ONLY:x>), a library with a link feature ($<LINK_LIBRARY:feature,x>).
    string(REPLACE "$<LINK_ONLY:" "$<1:" items "${items}")
    string(REGEX REPLACE "\\$<(LINK_LIBRARY|LINK_GROUP):[^,>]*," "$<1:" items "${items}")
    string(REGEX REPLACE "\\$<(LINK_LANGUAGE|HOST_LINK|DEVICE_LINK)(:[^>]*)?>" "1" items "${items}")
    # Aliases (kivo::fs for kivo_fs) are named by the words of the items, generator expressions included.
    string(REGEX MATCHALL "[A-Za-z0-9_.+-]+(::[A-Za-z0-9_.+-]+)*" words "${items}")
    list(REMOVE_DUPLICATES words)
    foreach(word ${words})
      if(TARGET "${word}")
        get_target_property(aliased "${word}" ALIASED_TARGET)
        if(aliased)
          string(APPEND aliases "${word} ${aliased}\n")
        endif()
      endif()
    endforeach()
    string(REPLACE ";" " " items "${items}")
    file(GENERATE OUTPUT ${graph_dir}/${target}.txt CONTENT "${target} ${type} : ${items}\n" TARGET ${target})
  endforeach()
  file(WRITE ${graph_dir}/aliases.txt "${aliases}")
endfunction()
