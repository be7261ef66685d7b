# lmr_add_subdirs(a b c): add each listed sub-folder that has a CMakeLists.txt.
function(lmr_add_subdirs)
  foreach(dir IN LISTS ARGN)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()

# lmr_add_subdirs_all(): add every direct sub-folder that has a CMakeLists.txt.
function(lmr_add_subdirs_all)
  file(GLOB children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(dir IN LISTS children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${dir} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()

# lmr_library(NAME SOURCES_GLOB... DEPS...): a static library from the .cpp files
# of the current folder (and any extra globs), linking DEPS publicly.
#   lmr_library(lmr_fs DEPS lmr_core ICU::uc)
function(lmr_library name)
  cmake_parse_arguments(A "" "" "GLOBS;DEPS;PRIVATE_DEPS" ${ARGN})
  if(NOT A_GLOBS)
    set(A_GLOBS "*.cpp")
  endif()
  set(srcs)
  foreach(g IN LISTS A_GLOBS)
    file(GLOB found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${g})
    list(APPEND srcs ${found})
  endforeach()
  if(NOT srcs)
    # A folder whose sources are not written yet: a header-only stand-in.
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${A_DEPS} ${A_PRIVATE_DEPS})
    return()
  endif()
  add_library(${name} STATIC ${srcs})
  target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
endfunction()

# lmr_gtest(NAME SOURCES... LIBS... LABELS...): one GoogleTest program, its
# tests registered with CTest (each gets the labels given, e.g. "sanitize").
function(lmr_gtest name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  if("sanitize" IN_LIST A_LABELS)
    add_dependencies(lmr_sanitize_tests ${name})
  endif()
  # gtest_discover_tests passes only the first label through, so "sanitize"
  # (which the sanitizer stages select on) goes first.
  set(labels ${A_LABELS})
  if("sanitize" IN_LIST labels)
    list(REMOVE_ITEM labels sanitize)
    list(PREPEND labels sanitize)
  endif()
  list(LENGTH labels nlabels)
  if(nlabels GREATER 0)
    list(GET labels 0 labels)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${A_TIMEOUT} LABELS "${labels}")
endfunction()

# lmr_bench(NAME SOURCES... LIBS...): a Google Benchmark program (never a test).
function(lmr_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} benchmark::benchmark)
endfunction()

# Tests labelled "sanitize" are built by this target in the ASan and TSan stages.
if(NOT TARGET lmr_sanitize_tests)
  add_custom_target(lmr_sanitize_tests)
endif()
