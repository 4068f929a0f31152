# Shared compile settings and helpers for every target of the project.

add_library(qv_warnings INTERFACE)
target_compile_options(qv_warnings INTERFACE -Wall -Wextra $<$<BOOL:${QV_WERROR}>:-Werror>)

# GCC's own warnings that some sources turn off (false positives of its
# optimiser and of its thread sanitizer in headers not ours); clang has
# neither, and refuses a warning option it does not know under -Werror.
set(QV_NO_MAYBE_UNINITIALIZED $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>)
set(QV_NO_TSAN_WARNING $<$<AND:$<CXX_COMPILER_ID:GNU>,$<STREQUAL:${QV_SANITIZE},tsan>>:-Wno-tsan>)

if(QV_SANITIZE STREQUAL "asan")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(QV_SANITIZE STREQUAL "tsan")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT QV_SANITIZE STREQUAL "")
  message(FATAL_ERROR "QV_SANITIZE must be empty, asan or tsan")
endif()

# Fuzzing needs coverage from the libraries too, not only from the targets.
if(QV_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# Assertions name the module that failed by its path in the tree without its
# extension ("lib/string/str"); each source gets that path as QV_SOURCE_PATH.
function(qv_set_source_paths)
  foreach(src IN LISTS ARGN)
    get_filename_component(abs "${src}" ABSOLUTE)
    file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${abs}")
    string(REGEX REPLACE "\\.[^./]*$" "" rel "${rel}")
    set_property(SOURCE "${abs}" APPEND PROPERTY COMPILE_DEFINITIONS "QV_SOURCE_PATH=\"${rel}\"")
  endforeach()
endfunction()

# Collects the .cpp files of the given folders (relative to the current source
# directory) into OUT_VAR.
function(qv_glob_sources OUT_VAR)
  set(all)
  foreach(dir IN LISTS ARGN)
    file(GLOB found CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp")
    list(APPEND all ${found})
  endforeach()
  list(SORT all)
  set(${OUT_VAR} ${all} PARENT_SCOPE)
endfunction()
