# whisper.cpp inside the program (the in-process local Whisper engine).
#
# GLASOPIS_WITH_WHISPER=OFF builds the program without it: the engine then reports that local
# Whisper is not installed. GLASOPIS_WHISPER_SOURCE_DIR may point at any whisper.cpp 1.9.x source
# tree; left empty, the pinned source is fetched into the build tree once (cmake/fetch_whisper.cmake).
#
# whisper.cpp is built as static libraries, always optimised as Release (the project's own
# RelWithDebInfo flags would only make it slower and bigger), portable (GGML_NATIVE=OFF; set
# GLASOPIS_WHISPER_NATIVE=ON to tune it for the building machine) and with OpenMP. Its examples are
# configured but left out of the default build: `cmake --build build --target whisper-cli` builds
# whisper.cpp's own command-line program for the benchmark, and the tests that talk to a real
# Whisper server make the test build compile whisper-server.

option(GLASOPIS_WITH_WHISPER "Build the in-process Whisper engine (whisper.cpp)" ON)
set(GLASOPIS_WHISPER_SOURCE_DIR "" CACHE PATH "A whisper.cpp 1.9.x source tree; empty: fetch the pinned one")
option(GLASOPIS_WHISPER_NATIVE "Tune whisper.cpp for this machine's CPU (not portable)" OFF)

if(GLASOPIS_WITH_WHISPER)
  set(_whisper_src "${GLASOPIS_WHISPER_SOURCE_DIR}")
  if(NOT _whisper_src)
    set(_whisper_src "${CMAKE_BINARY_DIR}/third_party/whisper.cpp")
    if(NOT EXISTS "${_whisper_src}/CMakeLists.txt")
      execute_process(
        COMMAND "${CMAKE_COMMAND}" "-DDEST=${_whisper_src}" -P "${CMAKE_CURRENT_LIST_DIR}/fetch_whisper.cmake"
        RESULT_VARIABLE _whisper_fetch_rc)
      if(NOT _whisper_fetch_rc EQUAL 0)
        message(FATAL_ERROR "Could not fetch whisper.cpp. Set GLASOPIS_WHISPER_SOURCE_DIR to a whisper.cpp "
                            "1.9.x source tree, or configure with -DGLASOPIS_WITH_WHISPER=OFF.")
      endif()
    endif()
  endif()
  get_filename_component(_whisper_src "${_whisper_src}" ABSOLUTE)
  if(NOT EXISTS "${_whisper_src}/CMakeLists.txt")
    message(FATAL_ERROR "${_whisper_src} holds no whisper.cpp source tree (GLASOPIS_WHISPER_SOURCE_DIR)")
  endif()

  file(STRINGS "${_whisper_src}/CMakeLists.txt" _whisper_project REGEX "project\\(\"whisper\\.cpp\" VERSION")
  string(REGEX MATCH "VERSION ([0-9]+\\.[0-9]+\\.[0-9]+)" _ "${_whisper_project}")
  set(GLASOPIS_WHISPER_VERSION "${CMAKE_MATCH_1}")
  if(NOT GLASOPIS_WHISPER_VERSION MATCHES "^1\\.9\\.")
    message(FATAL_ERROR "${_whisper_src} is whisper.cpp '${GLASOPIS_WHISPER_VERSION}', 1.9.x is needed")
  endif()
  message(STATUS "whisper.cpp ${GLASOPIS_WHISPER_VERSION} from ${_whisper_src}")
  # Goes along with the packages, which carry whisper.cpp's code inside the program.
  set(GLASOPIS_WHISPER_LICENSE "${_whisper_src}/LICENSE")

  block()
    # Plain variables: whisper.cpp's options take them as given (policy CMP0077), while a user can
    # still choose a GPU backend with -DGGML_CUDA=ON and the like.
    set(CMAKE_POLICY_DEFAULT_CMP0077 NEW)
    set(CMAKE_AUTOMOC OFF)  # no Qt in whisper.cpp
    set(BUILD_SHARED_LIBS OFF)
    set(GGML_NATIVE ${GLASOPIS_WHISPER_NATIVE})
    set(GGML_OPENMP ON)
    set(GGML_CCACHE OFF)  # the project's compiler launcher already uses ccache
    set(WHISPER_BUILD_TESTS OFF)
    set(WHISPER_BUILD_EXAMPLES ON)  # excluded from the default build below; whisper-cli is for bench/
    set(WHISPER_BUILD_SERVER ON)  # excluded from the default build too; see glasopis_needs_whisper_server
    set(WHISPER_ALL_WARNINGS OFF)
    set(WHISPER_CURL OFF)
    set(WHISPER_SDL2 OFF)
    # Third-party code: its warnings are not ours to fix.
    if(MSVC)
      set(_no_warnings " /w")
    else()
      set(_no_warnings " -w")
    endif()
    foreach(_lang C CXX)
      string(APPEND CMAKE_${_lang}_FLAGS "${_no_warnings}")
      foreach(_config RELWITHDEBINFO DEBUG MINSIZEREL)
        set(CMAKE_${_lang}_FLAGS_${_config} "${CMAKE_${_lang}_FLAGS_RELEASE}")
      endforeach()
    endforeach()
    add_subdirectory("${_whisper_src}" "${CMAKE_BINARY_DIR}/whisper.cpp-build" EXCLUDE_FROM_ALL SYSTEM)
  endblock()
  if(MINGW AND TARGET ggml-cpu)
    # Debian's MinGW-w64 headers lack a structure ggml's Windows code needs (see the file).
    target_compile_options(ggml-cpu PRIVATE "SHELL:-include \"${PROJECT_SOURCE_DIR}/cmake/mingw_ggml_compat.h\"")
  endif()
endif()

# The engine's sources: the whisper.cpp one or the not-installed one, never both.
function(glasopis_select_whisper_engine target)
  if(GLASOPIS_WITH_WHISPER)
    target_sources(${target} PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src/engines/whisper_inprocess.cpp")
    target_link_libraries(${target} PRIVATE whisper)
  else()
    target_sources(${target} PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src/engines/whisper_inprocess_stub.cpp")
  endif()
endfunction()

# The Whisper benchmark runs whisper.cpp's own whisper-cli beside the program's engine; it does not
# make the default build compile whisper-cli (build the targets whisper-cli and whisper-quantize
# first; the latter writes the q8_0 models of its table).
function(glasopis_whisper_bench_setup)
  if(NOT TARGET bench_whisper)
    return()
  endif()
  target_compile_definitions(bench_whisper PRIVATE GLASOPIS_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  if(GLASOPIS_WITH_WHISPER AND TARGET whisper-cli)
    target_compile_definitions(bench_whisper PRIVATE GLASOPIS_WHISPER_CLI="$<TARGET_FILE:whisper-cli>")
  endif()
  if(GLASOPIS_WITH_WHISPER AND TARGET whisper-quantize)
    target_compile_definitions(bench_whisper PRIVATE GLASOPIS_WHISPER_QUANTIZE="$<TARGET_FILE:whisper-quantize>")
  endif()
endfunction()

# A test that starts whisper.cpp's own server gets it built first and its path as
# GLASOPIS_WHISPER_SERVER; without whisper.cpp the test finds no such definition and skips.
function(glasopis_needs_whisper_server target)
  if(GLASOPIS_WITH_WHISPER AND TARGET whisper-server)
    add_dependencies(${target} whisper-server)
    target_compile_definitions(${target} PRIVATE GLASOPIS_WHISPER_SERVER="$<TARGET_FILE:whisper-server>")
  endif()
endfunction()
