# Puts the DLLs and Qt plugins that the Windows programs load beside them in the portable folder,
# when the Windows build is cross-compiled on Linux (no windeployqt runs there). Run at install
# time by cmake/packaging.cmake with:
#   PROGRAMS      the installed .exe files
#   PLUGIN_DIR    Qt's plugin folder;  PLUGIN_GROUPS  the plugin subfolders to copy
#   SEARCH_DIRS   where DLLs are looked for, in order (Qt's bin, the toolchain prefix, MinGW's runtime)
#   OBJDUMP STRIP the MinGW tools;     DEST  the folder of the programs
#
# Each file's imports are read with objdump -p, recursively; Windows matches DLL names without
# regard to case, so the lookup does too. Names found nowhere are Windows' own (KERNEL32.dll...).

# Run from an install script, where no project has set the policies this file needs.
cmake_policy(PUSH)
cmake_policy(VERSION 3.25)

set(_pending ${PROGRAMS})
foreach(_group IN LISTS PLUGIN_GROUPS)
  file(GLOB _plugins "${PLUGIN_DIR}/${_group}/*.dll")
  foreach(_plugin IN LISTS _plugins)
    get_filename_component(_name "${_plugin}" NAME)
    # The window draws through qwindows alone; Direct2D, "minimal" and "offscreen" are for other
    # uses (2.7 MB the folder need not carry).
    if(_group STREQUAL "platforms" AND _name MATCHES "^q(direct2d|minimal|offscreen)d?\\.dll$")
      continue()
    endif()
    file(INSTALL "${_plugin}" DESTINATION "${DEST}/plugins/${_group}")
    list(APPEND _pending "${DEST}/plugins/${_group}/${_name}")
  endforeach()
endforeach()

# lower-case name -> full path of every DLL on offer
set(_offer_names "")
foreach(_dir IN LISTS SEARCH_DIRS)
  file(GLOB _dlls "${_dir}/*.dll")
  foreach(_dll IN LISTS _dlls)
    get_filename_component(_name "${_dll}" NAME)
    string(TOLOWER "${_name}" _lower)
    if(NOT DEFINED _offer_${_lower})
      set(_offer_${_lower} "${_dll}")
    endif()
  endforeach()
endforeach()

set(_seen "")
set(_copied "")
while(_pending)
  list(POP_FRONT _pending _file)
  execute_process(COMMAND "${OBJDUMP}" -p "${_file}" OUTPUT_VARIABLE _dump RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "objdump could not read ${_file}")
  endif()
  string(REGEX MATCHALL "DLL Name: [^\n]+" _imports "${_dump}")
  foreach(_import IN LISTS _imports)
    string(REGEX REPLACE "^DLL Name: " "" _name "${_import}")
    string(STRIP "${_name}" _name)
    string(TOLOWER "${_name}" _lower)
    if(_lower IN_LIST _seen)
      continue()
    endif()
    list(APPEND _seen "${_lower}")
    if(DEFINED _offer_${_lower})
      get_filename_component(_base "${_offer_${_lower}}" NAME)
      file(INSTALL "${_offer_${_lower}}" DESTINATION "${DEST}")
      execute_process(COMMAND "${STRIP}" --strip-unneeded "${DEST}/${_base}")
      list(APPEND _pending "${DEST}/${_base}")
      list(APPEND _copied "${_base}")
    endif()
  endforeach()
endwhile()
list(SORT _copied)
message(STATUS "Windows runtime DLLs: ${_copied}")
cmake_policy(POP)
