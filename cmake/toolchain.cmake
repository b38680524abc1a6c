# Compiler settings shared by every target of the project.

# ccache may reuse objects built with the test suites' precompiled header: the
# header is made from the same flags, so its defines and time stamps are safe.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(TL_CCACHE_LAUNCHER env CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${TL_CCACHE_LAUNCHER})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${TL_CCACHE_LAUNCHER})
endif()

# Line tables and function names are all that stack traces, sanitizer reports and
# profiles need; full debug information (-g) doubles the compile time of the test
# suites for variable locations nobody reads. -DTL_FULL_DEBUG_INFO=ON keeps -g.
option(TL_FULL_DEBUG_INFO "Full debug information (-g) instead of line tables (-g1)" OFF)
if(NOT TL_FULL_DEBUG_INFO)
  foreach(lang C CXX)
    foreach(config RELWITHDEBINFO DEBUG)
      string(REGEX REPLACE "(^| )-g( |$)" "\\1-g1\\2" CMAKE_${lang}_FLAGS_${config}
             "${CMAKE_${lang}_FLAGS_${config}}")
    endforeach()
  endforeach()
endif()

# lld links the large test programs several times faster than GNU ld.
find_program(TL_LLD ld.lld)
if(TL_LLD)
  add_link_options(-fuse-ld=lld)
endif()

if(TL_SANITIZE)
  # -O1 in the Debug build: the sanitized tests run in about 0.4 of their time at -O0
  # (measured on the engine suite) for a little more compile time; reports keep their lines.
  # At -O1 under ASan GCC 12 reports false maybe-uninitialized warnings inside
  # libstdc++ (std::function in std::regex); the normal build keeps that warning.
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined
                      $<$<CONFIG:Debug>:-O1> $<$<CONFIG:Debug>:-Wno-maybe-uninitialized>)
  add_link_options(-fsanitize=address,undefined)
  # Programs are linked without PIE: every test runs in a process of its own and many
  # start the server or the daemon, and the loader's relocation of the large
  # instrumented data was about a third of each sanitized process's start.
  add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
endif()

if(TL_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# Fuzzing builds with clang: the library is instrumented for coverage, the fuzz
# targets link libFuzzer's main.
if(TL_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# Our own code builds with warnings as errors under g++ (the project's compiler); the
# clang fuzzing build keeps the warnings but does not fail on them.
# Third-party code does not pass through this.
function(tl_strict_warnings target)
  if(TL_FUZZ)
    target_compile_options(${target} PRIVATE -Wall -Wextra)
  else()
    target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
  endif()
endfunction()

# Library code builds as unity sources: a batch of a folder's modules is compiled as
# one translation unit, which reads the shared headers (standard library, OpenSSL,
# the base runtime) once per batch instead of once per module. Warnings and -Werror
# apply as before. -DTL_UNITY_BUILD=OFF compiles every module on its own, as a check
# that each one includes what it uses. Every module names itself for the assertion
# macros in its own AS_MODULE constant: within a unity source each module's constant
# gets a name of its own. Modules whose file-local helpers share a name with another
# module's are left out of the batches (SKIP_UNITY_BUILD_INCLUSION).
option(TL_UNITY_BUILD "Compile library modules in unity batches" ON)
set(TL_UNITY_BATCH_SIZE 8 CACHE STRING "Modules per unity source of the libraries")
# tl_unity_build(target [EXCLUDE module.cpp ...]): paths relative to the calling folder.
function(tl_unity_build target)
  cmake_parse_arguments(arg "" "" "EXCLUDE" ${ARGN})
  if(TL_UNITY_BUILD)
    list(TRANSFORM arg_EXCLUDE PREPEND "${CMAKE_CURRENT_SOURCE_DIR}/")
    foreach(file IN LISTS arg_EXCLUDE)
      if(NOT EXISTS "${file}")
        message(FATAL_ERROR "tl_unity_build(${target}): no module ${file}")
      endif()
    endforeach()
    if(arg_EXCLUDE)
      set_source_files_properties(${arg_EXCLUDE} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
    set_target_properties(${target} PROPERTIES
      UNITY_BUILD ON
      UNITY_BUILD_BATCH_SIZE ${TL_UNITY_BATCH_SIZE}
      UNITY_BUILD_UNIQUE_ID TL_UNITY_ID
      UNITY_BUILD_CODE_BEFORE_INCLUDE
        "#define TL_UNITY_CAT2(a, b) a##b\n#define TL_UNITY_CAT(a, b) TL_UNITY_CAT2(a, b)\n#define AS_MODULE TL_UNITY_CAT(AS_MODULE_, TL_UNITY_ID)"
      UNITY_BUILD_CODE_AFTER_INCLUDE "#undef AS_MODULE")
  endif()
endfunction()
