# The version both programs report: the project's version and, when the source is a git clone of
# its own, the commit it was built from ("0.1.0 (git 0123456789ab)").
#
# The commit is read at configure time; CMake configures again whenever this clone's HEAD moves
# (a commit, a checkout), so a build never names an older commit than the one it was built from.

set(GLASOPIS_REVISION "")
set(_commit_time "")
find_package(Git QUIET)
if(GIT_FOUND)
  function(_glasopis_git out)
    execute_process(COMMAND "${GIT_EXECUTABLE}" ${ARGN}
                    WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
                    OUTPUT_VARIABLE _output OUTPUT_STRIP_TRAILING_WHITESPACE
                    ERROR_QUIET RESULT_VARIABLE _rc)
    if(NOT _rc EQUAL 0)
      set(_output "")
    endif()
    set(${out} "${_output}" PARENT_SCOPE)
  endfunction()

  # A source archive unpacked inside some other repository is not a clone of this project.
  _glasopis_git(_toplevel rev-parse --show-toplevel)
  if(_toplevel)
    file(REAL_PATH "${_toplevel}" _toplevel)
    file(REAL_PATH "${PROJECT_SOURCE_DIR}" _source)
  endif()
  if(_toplevel AND _toplevel STREQUAL _source)
    _glasopis_git(GLASOPIS_REVISION rev-parse --short=12 HEAD)
    _glasopis_git(_commit_time log -1 --format=%ct HEAD)
    # HEAD itself (a checkout), the reflog of HEAD (every commit) and the branch's own ref.
    _glasopis_git(_ref rev-parse --symbolic-full-name HEAD)
    set(_watched HEAD logs/HEAD)
    if(_ref MATCHES "^refs/")
      list(APPEND _watched "${_ref}")
    endif()
    foreach(_name IN LISTS _watched)
      _glasopis_git(_path rev-parse --git-path "${_name}")
      if(_path)
        get_filename_component(_path "${_path}" ABSOLUTE BASE_DIR "${PROJECT_SOURCE_DIR}")
        if(EXISTS "${_path}")
          set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_path}")
        endif()
      endif()
    endforeach()
  endif()
endif()

# The date of the source, for the release notes and manual pages: the commit's date in a clone,
# else SOURCE_DATE_EPOCH or today.
if(_commit_time MATCHES "^[0-9]+$")
  set(_saved_epoch "$ENV{SOURCE_DATE_EPOCH}")
  set(ENV{SOURCE_DATE_EPOCH} "${_commit_time}")
  string(TIMESTAMP GLASOPIS_SOURCE_DATE "%Y-%m-%d" UTC)
  string(TIMESTAMP GLASOPIS_SOURCE_TIME_RFC2822 "%a, %d %b %Y %H:%M:%S +0000" UTC)
  set(ENV{SOURCE_DATE_EPOCH} "${_saved_epoch}")
else()
  string(TIMESTAMP GLASOPIS_SOURCE_DATE "%Y-%m-%d" UTC)
  string(TIMESTAMP GLASOPIS_SOURCE_TIME_RFC2822 "%a, %d %b %Y %H:%M:%S +0000" UTC)
endif()

set(GLASOPIS_VERSION_TEXT "${PROJECT_VERSION}")
if(GLASOPIS_REVISION)
  string(APPEND GLASOPIS_VERSION_TEXT " (git ${GLASOPIS_REVISION})")
endif()
message(STATUS "Glasopis ${GLASOPIS_VERSION_TEXT}")
