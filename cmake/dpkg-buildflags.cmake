# SPDX-License-Identifier: MIT
# Debian's build flags, as a package build gets them from dpkg-buildflags
# (DEB_BUILD_MAINT_OPTIONS and DEB_*FLAGS_APPEND are honoured, since
# dpkg-buildflags reads them).  CMake has no place of its own for the
# preprocessor's flags, so CPPFLAGS (with -D_FORTIFY_SOURCE=2) go into the C
# and C++ flags; LDFLAGS go into every kind of link.  Used as the toolchain
# file of the release-dpkg preset, so the first configure takes the flags and
# the cache keeps them.
find_program(GRELT_DPKG_BUILDFLAGS dpkg-buildflags REQUIRED)

function(grelt_dpkg_buildflag name out)
  # From the source tree, so its -ffile-prefix-map names the tree.
  execute_process(COMMAND ${GRELT_DPKG_BUILDFLAGS} --get ${name}
    WORKING_DIRECTORY ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/..
    OUTPUT_VARIABLE value OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "dpkg-buildflags --get ${name} failed")
  endif()
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

grelt_dpkg_buildflag(CPPFLAGS cppflags)
grelt_dpkg_buildflag(CFLAGS cflags)
grelt_dpkg_buildflag(CXXFLAGS cxxflags)
grelt_dpkg_buildflag(LDFLAGS ldflags)
set(CMAKE_C_FLAGS_INIT "${cflags} ${cppflags}")
set(CMAKE_CXX_FLAGS_INIT "${cxxflags} ${cppflags}")
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "${ldflags}")
endforeach()
