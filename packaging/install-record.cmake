# SPDX-License-Identifier: MIT
# Keeps the record of an installation into a prefix that the uninstall script
# reads (included twice by the install script: GRELT_RECORD_STEP is "begin"
# before the first file is installed and "end" after the last).
#
# A staged installation (DESTDIR set, as cpack makes) is not recorded: its
# files are not in the prefix, and a later uninstall must not remove a copy
# that a package put there.
if(NOT "$ENV{DESTDIR}" STREQUAL "")
  return()
endif()
cmake_path(ABSOLUTE_PATH CMAKE_INSTALL_PREFIX NORMALIZE OUTPUT_VARIABLE _grelt_prefix)
string(REGEX REPLACE "(.)/$" "\\1" _grelt_prefix "${_grelt_prefix}")

if(GRELT_RECORD_STEP STREQUAL "begin")
  # The directories the installation will have to make: the prefix and the
  # destinations, and every directory between them, that do not exist yet.
  set(_grelt_will_make "")
  if(NOT EXISTS "${_grelt_prefix}")
    list(APPEND _grelt_will_make "${_grelt_prefix}")
  endif()
  foreach(_grelt_dest IN LISTS GRELT_INSTALL_DESTINATIONS)
    set(_grelt_dir "${_grelt_prefix}")
    string(REPLACE "/" ";" _grelt_parts "${_grelt_dest}")
    foreach(_grelt_part IN LISTS _grelt_parts)
      string(APPEND _grelt_dir "/${_grelt_part}")
      if(NOT EXISTS "${_grelt_dir}")
        list(APPEND _grelt_will_make "${_grelt_dir}")
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES _grelt_will_make)
  return()
endif()

# After the last file: the files installed, and the directories made, this
# time and by an earlier installation into the same prefix.
string(MD5 _grelt_key "${_grelt_prefix}")
set(_grelt_record "${GRELT_INSTALL_RECORDS}/${_grelt_key}.cmake")
set(grelt_installed_files "")
set(grelt_made_directories "")
if(EXISTS "${_grelt_record}")
  include("${_grelt_record}")
endif()
set(_grelt_files "")
foreach(_grelt_file IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
  cmake_path(ABSOLUTE_PATH _grelt_file NORMALIZE)
  list(APPEND _grelt_files "${_grelt_file}")
  cmake_path(IS_PREFIX _grelt_prefix "${_grelt_file}" NORMALIZE _grelt_inside)
  if(NOT _grelt_inside)
    message(FATAL_ERROR "${_grelt_file} was installed outside the prefix ${_grelt_prefix}")
  endif()
  cmake_path(GET _grelt_file PARENT_PATH _grelt_dir)
  # A new destination must be listed in GRELT_INSTALL_DESTINATIONS, or the
  # directories made for it could not be told from ones that were there.
  set(_grelt_known FALSE)
  foreach(_grelt_dest IN LISTS GRELT_INSTALL_DESTINATIONS)
    if(_grelt_dir STREQUAL "${_grelt_prefix}/${_grelt_dest}")
      set(_grelt_known TRUE)
    endif()
  endforeach()
  if(NOT _grelt_known)
    message(FATAL_ERROR "${_grelt_dir} is not among GRELT_INSTALL_DESTINATIONS (packaging/CMakeLists.txt)")
  endif()
endforeach()
list(APPEND grelt_installed_files ${_grelt_files})
list(REMOVE_DUPLICATES grelt_installed_files)
foreach(_grelt_dir IN LISTS _grelt_will_make)
  if(IS_DIRECTORY "${_grelt_dir}")
    list(APPEND grelt_made_directories "${_grelt_dir}")
  endif()
endforeach()
list(REMOVE_DUPLICATES grelt_made_directories)
file(WRITE "${_grelt_record}"
  "# What cmake --install put into ${_grelt_prefix}\n"
  "set(grelt_installed_files \"${grelt_installed_files}\")\n"
  "set(grelt_made_directories \"${grelt_made_directories}\")\n")
