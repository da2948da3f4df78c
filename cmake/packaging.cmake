# How the program is installed and packed.
#
# Two layouts:
# - the system layout (the default build): bin/glasopis, bin/glasopis-cli, the speaker worker in
#   share/glasopis, and on Linux the menu entry, icons, AppStream data and manual pages; CPack
#   makes a Debian package of it (prefix /usr). The data root is ~/Glasopis.
# - the portable layout (GLASOPIS_PACKAGED=ON): one folder with both programs, the worker, Qt's
#   Russian translation and, where the platform needs them, Qt's libraries; the data root is that
#   folder. CPack packs it as a .tar.gz (.zip on Windows).
#
# scripts/dev.sh package configures one build of each and runs CPack in both.

include(GNUInstallDirs)

if(GLASOPIS_PACKAGED)
  set(GLASOPIS_INSTALL_BINDIR ".")
  set(GLASOPIS_INSTALL_WORKERDIR ".")
else()
  set(GLASOPIS_INSTALL_BINDIR "${CMAKE_INSTALL_BINDIR}")
  set(GLASOPIS_INSTALL_WORKERDIR "${CMAKE_INSTALL_DATADIR}/glasopis")
endif()
# The program finds the installed worker relative to its own folder, whatever the prefix.
cmake_path(RELATIVE_PATH GLASOPIS_INSTALL_WORKERDIR BASE_DIRECTORY "${GLASOPIS_INSTALL_BINDIR}"
           OUTPUT_VARIABLE GLASOPIS_WORKER_DIR_FROM_PROGRAM)
if(GLASOPIS_WORKER_DIR_FROM_PROGRAM STREQUAL "")
  set(GLASOPIS_WORKER_DIR_FROM_PROGRAM ".")
endif()

set(GLASOPIS_PACKAGE_MAINTAINER "Glasopis developers <packages@glasopis.app>"
    CACHE STRING "Maintainer named in the Debian package")
set(GLASOPIS_PROJECT_LICENSE "LicenseRef-proprietary"
    CACHE STRING "The project's licence as an SPDX expression, for the AppStream data")

# The pieces installed on a Linux desktop: menu entry, icons, AppStream data, manual pages and the
# documents a Debian package carries.
function(_glasopis_install_desktop_files)
  set(_packaging "${PROJECT_SOURCE_DIR}/packaging")
  set(_out "${PROJECT_BINARY_DIR}/packaging")
  install(FILES "${_packaging}/glasopis.desktop" DESTINATION "${CMAKE_INSTALL_DATADIR}/applications")
  install(FILES "${_packaging}/glasopis.svg" DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps")
  install(FILES "${_packaging}/glasopis-256.png" DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps"
          RENAME glasopis.png)
  configure_file("${_packaging}/app.glasopis.Glasopis.metainfo.xml.in"
                 "${_out}/app.glasopis.Glasopis.metainfo.xml" @ONLY)
  install(FILES "${_out}/app.glasopis.Glasopis.metainfo.xml" DESTINATION "${CMAKE_INSTALL_DATADIR}/metainfo")

  # The manual pages come from the programs' own help texts; Debian wants them compressed with
  # gzip -9n (no name, no time stamp: the same bytes on every build).
  find_program(GZIP_PROGRAM gzip REQUIRED)
  add_executable(glasopis-manpage "${_packaging}/manpage.cpp" "${PROJECT_SOURCE_DIR}/src/cli/help.cpp"
                                  "${PROJECT_SOURCE_DIR}/src/ui/command_line.cpp")
  target_include_directories(glasopis-manpage PRIVATE "${PROJECT_SOURCE_DIR}/src" "${PROJECT_BINARY_DIR}/generated")
  # The help lists the providers of the engines' registry, which the service reads.
  target_link_libraries(glasopis-manpage PRIVATE glasopis_service)
  target_compile_options(glasopis-manpage PRIVATE ${GLASOPIS_WARNINGS})
  set(_pages "")
  foreach(_program glasopis glasopis-cli)
    set(_page "${_out}/${_program}.1.gz")
    add_custom_command(
      OUTPUT "${_page}"
      COMMAND glasopis-manpage ${_program} ${GLASOPIS_SOURCE_DATE} "${_out}/${_program}.1"
      COMMAND "${GZIP_PROGRAM}" -9nf "${_out}/${_program}.1"
      DEPENDS glasopis-manpage
      COMMENT "Manual page ${_program}(1)"
      VERBATIM)
    list(APPEND _pages "${_page}")
  endforeach()
  add_custom_target(glasopis-manpages ALL DEPENDS ${_pages})
  install(FILES ${_pages} DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")

  # A package built from this tree is its own upstream, so its changelog is changelog.gz.
  set(_doc "${CMAKE_INSTALL_DATADIR}/doc/glasopis")
  file(CONFIGURE OUTPUT "${_out}/changelog" CONTENT
       "glasopis (${PROJECT_VERSION}) unstable; urgency=medium\n\n  * Built from ${GLASOPIS_VERSION_TEXT}.\n\n -- ${GLASOPIS_PACKAGE_MAINTAINER}  ${GLASOPIS_SOURCE_TIME_RFC2822}\n")
  add_custom_command(
    OUTPUT "${_out}/changelog.gz"
    COMMAND "${GZIP_PROGRAM}" -9nkf "${_out}/changelog"
    DEPENDS "${_out}/changelog"
    VERBATIM)
  add_custom_target(glasopis-changelog ALL DEPENDS "${_out}/changelog.gz")
  install(FILES "${_out}/changelog.gz" DESTINATION "${_doc}")
  install(FILES "${_out}/copyright" DESTINATION "${_doc}")
endfunction()

# The copyright file names this program and the whisper.cpp code built into it, with its licence.
function(_glasopis_write_copyright path)
  set(_text "Гласопис (Glasopis)\n\nCopyright: the Glasopis developers\nLicence: ${GLASOPIS_PROJECT_LICENSE}\n")
  if(GLASOPIS_WITH_WHISPER AND EXISTS "${GLASOPIS_WHISPER_LICENSE}")
    file(READ "${GLASOPIS_WHISPER_LICENSE}" _whisper_license)
    string(APPEND _text "\nThe program contains whisper.cpp ${GLASOPIS_WHISPER_VERSION} and its ggml library:\n\n"
                        "${_whisper_license}")
  endif()
  file(WRITE "${path}" "${_text}")
endfunction()

# The Windows folder cross-built on Linux (scripts/dev.sh windows): Qt's libraries and plugins, the
# MinGW runtime, the other libraries' DLLs and FFmpeg from the prefix scripts/windows-toolchain.sh
# filled, found through the programs' import tables (cmake/windows_runtime.cmake), plus every
# licence that comes with them.
function(_glasopis_install_windows_runtime)
  set(GLASOPIS_WINDOWS_PREFIX "$ENV{GLASOPIS_WINDOWS_PREFIX}" CACHE PATH "Prefix of the cross-built Windows libraries")
  find_program(GLASOPIS_MINGW_OBJDUMP NAMES x86_64-w64-mingw32-objdump REQUIRED)
  find_program(GLASOPIS_MINGW_STRIP NAMES x86_64-w64-mingw32-strip REQUIRED)
  execute_process(COMMAND "${CMAKE_CXX_COMPILER}" -print-file-name=libstdc++-6.dll
                  OUTPUT_VARIABLE _libstdcxx OUTPUT_STRIP_TRAILING_WHITESPACE)
  get_filename_component(_gcc_runtime_dir "${_libstdcxx}" DIRECTORY)
  set(_search "${QT6_INSTALL_PREFIX}/${QT6_INSTALL_BINS}" "${GLASOPIS_WINDOWS_PREFIX}/bin" "${_gcc_runtime_dir}"
              /usr/x86_64-w64-mingw32/lib)
  set(_plugin_groups platforms styles tls imageformats multimedia networkinformation iconengines)
  install(CODE "
    set(PROGRAMS \"\${CMAKE_INSTALL_PREFIX}/$<TARGET_FILE_NAME:glasopis>\" \"\${CMAKE_INSTALL_PREFIX}/$<TARGET_FILE_NAME:glasopis-cli>\")
    set(PLUGIN_DIR \"${QT6_INSTALL_PREFIX}/${QT6_INSTALL_PLUGINS}\")
    set(PLUGIN_GROUPS \"${_plugin_groups}\")
    set(SEARCH_DIRS \"${_search}\")
    set(OBJDUMP \"${GLASOPIS_MINGW_OBJDUMP}\")
    set(STRIP \"${GLASOPIS_MINGW_STRIP}\")
    set(DEST \"\${CMAKE_INSTALL_PREFIX}\")
    include(\"${PROJECT_SOURCE_DIR}/cmake/windows_runtime.cmake\")
  ")
  # Qt finds its plugins and translations beside the programs through qt.conf.
  file(WRITE "${PROJECT_BINARY_DIR}/packaging/qt.conf" "[Paths]\r\nPrefix = .\r\nPlugins = plugins\r\nTranslations = translations\r\n")
  install(FILES "${PROJECT_BINARY_DIR}/packaging/qt.conf" DESTINATION .)
  set(_qm_dir "${QT6_INSTALL_PREFIX}/${QT6_INSTALL_TRANSLATIONS}")
  foreach(_qm qt_ru.qm qtmultimedia_ru.qm)
    if(EXISTS "${_qm_dir}/${_qm}")
      install(FILES "${_qm_dir}/${_qm}" DESTINATION translations)
    endif()
  endforeach()
  if(EXISTS "${GLASOPIS_WINDOWS_PREFIX}/ffmpeg/bin/ffmpeg.exe")
    install(PROGRAMS "${GLASOPIS_WINDOWS_PREFIX}/ffmpeg/bin/ffmpeg.exe" DESTINATION .)
  else()
    message(WARNING "No ffmpeg.exe in ${GLASOPIS_WINDOWS_PREFIX}/ffmpeg/bin: the folder will need FFmpeg on the PATH")
  endif()
  if(EXISTS "${GLASOPIS_WINDOWS_PREFIX}/share/licenses")
    install(DIRECTORY "${GLASOPIS_WINDOWS_PREFIX}/share/licenses/" DESTINATION licenses)
  endif()
endfunction()

macro(glasopis_install_and_package)
  install(TARGETS glasopis glasopis-cli RUNTIME DESTINATION "${GLASOPIS_INSTALL_BINDIR}")
  install(FILES "${PROJECT_SOURCE_DIR}/workers/diarize_worker.py" DESTINATION "${GLASOPIS_INSTALL_WORKERDIR}")

  set(CPACK_PACKAGE_NAME glasopis)
  set(CPACK_PACKAGE_VENDOR "The Glasopis developers")
  set(CPACK_PACKAGE_CONTACT "${GLASOPIS_PACKAGE_MAINTAINER}")
  set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "turns audio and video recordings into text and study material")
  set(CPACK_STRIP_FILES ON)
  set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
      OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  string(TOLOWER "${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}" _platform)

  if(GLASOPIS_PACKAGED)
    set(_qt_ru "${QT6_INSTALL_PREFIX}/${QT6_INSTALL_TRANSLATIONS}/qtbase_ru.qm")
    if(EXISTS "${_qt_ru}")
      install(FILES "${_qt_ru}" DESTINATION translations)
    else()
      message(WARNING "${_qt_ru} is missing: the portable folder's standard buttons and dialogs stay in English")
    endif()
    _glasopis_write_copyright("${PROJECT_BINARY_DIR}/packaging/COPYRIGHT.txt")
    install(FILES "${PROJECT_BINARY_DIR}/packaging/COPYRIGHT.txt" DESTINATION .)
    if(WIN32 AND CMAKE_CROSSCOMPILING)
      _glasopis_install_windows_runtime()
      set(CPACK_GENERATOR ZIP)
    elseif(WIN32)
      # Windows has no Qt of its own: windeployqt puts the libraries, plugins and Qt's translations
      # beside the programs, in the flat layout of this folder. Linux takes Qt from the distribution.
      set(_deploy "${PROJECT_BINARY_DIR}/packaging/deploy_qt.cmake")
      file(GENERATE OUTPUT "${_deploy}" CONTENT "include(\"${QT_DEPLOY_SUPPORT}\")
qt_deploy_runtime_dependencies(
  EXECUTABLE \"$<TARGET_FILE_NAME:glasopis>\"
  ADDITIONAL_EXECUTABLES \"$<TARGET_FILE_NAME:glasopis-cli>\"
  BIN_DIR . LIB_DIR . PLUGINS_DIR plugins
  GENERATE_QT_CONF)
")
      install(SCRIPT "${_deploy}")
      set(CPACK_GENERATOR ZIP)
    else()
      set(CPACK_GENERATOR TGZ)
    endif()
    # The archive holds one folder of this name: the program's folder and its data root.
    set(CPACK_PACKAGE_FILE_NAME "glasopis-${PROJECT_VERSION}-portable-${_platform}")
    set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  elseif(UNIX AND NOT APPLE)
    _glasopis_write_copyright("${PROJECT_BINARY_DIR}/packaging/copyright")
    _glasopis_install_desktop_files()
    set(CPACK_GENERATOR DEB)
    set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_SECTION sound)
    set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
    # Debian shows these lines as they are: at most 79 characters each.
    string(CONCAT CPACK_PACKAGE_DESCRIPTION
           "Glasopis transcribes recordings with local Whisper (whisper.cpp, built in)\n"
           "or the Deepgram cloud service, and makes a learning guide, a summary, notes,\n"
           "a checklist, questions and answers, timestamps, subtitles and a view by\n"
           "speaker from the text. Results are exported as Markdown, plain text, SubRip\n"
           "or Word. The interface is in Russian; glasopis-cli runs the same jobs from a\n"
           "terminal.")
    # Libraries come from dpkg-shlibdeps. What the program starts or loads at run time, it cannot
    # see: FFmpeg, Qt's platform plugins, Qt's own Russian texts, Python for the speaker worker.
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "ffmpeg, qt6-qpa-plugins")
    set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qt6-translations-l10n")
    set(CPACK_DEBIAN_PACKAGE_SUGGESTS "python3-venv")
    set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  endif()
  include(CPack)
endmacro()
