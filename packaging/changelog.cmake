# SPDX-License-Identifier: MIT
# Turns NEWS.md into a change log in Debian's format, which is what a
# package's changelog.gz must hold:
#   cmake -DNEWS=NEWS.md -DOUTPUT=changelog -DPACKAGE=grelt
#         -DMAINTAINER="Name <address>" -P changelog.cmake
#
# NEWS.md has one section per release, "## VERSION (YYYY-MM-DD)", newest
# first; its text becomes the entry's lines: "- " items as "* " items, their
# continuation lines under them, other lines as they are, all indented.
foreach(var NEWS OUTPUT PACKAGE MAINTAINER)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "changelog.cmake: ${var} is not set")
  endif()
endforeach()

# The RFC 5322 date of a day, at midnight UTC.
function(rfc_date year month day out)
  # The day of the week (Sakamoto's method); 0 is Sunday.
  set(offsets 0 3 2 5 0 3 5 1 4 6 2 4)
  math(EXPR index "${month} - 1")
  list(GET offsets ${index} offset)
  set(y ${year})
  if(month LESS 3)
    math(EXPR y "${y} - 1")
  endif()
  math(EXPR weekday "(${y} + ${y} / 4 - ${y} / 100 + ${y} / 400 + ${offset} + ${day}) % 7")
  set(weekdays Sun Mon Tue Wed Thu Fri Sat)
  set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
  list(GET weekdays ${weekday} wd)
  list(GET months ${index} mon)
  math(EXPR day "${day}" OUTPUT_FORMAT DECIMAL)
  if(day LESS 10)
    set(day "0${day}")
  endif()
  set(${out} "${wd}, ${day} ${mon} ${year} 00:00:00 +0000" PARENT_SCOPE)
endfunction()

file(STRINGS ${NEWS} lines ENCODING UTF-8)
set(text "")
set(entry_open FALSE)
set(trailer "")
foreach(line IN LISTS lines)
  if(line MATCHES "^## ([^ ]+) \\(([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])\\)$")
    set(version ${CMAKE_MATCH_1})
    rfc_date(${CMAKE_MATCH_2} ${CMAKE_MATCH_3} ${CMAKE_MATCH_4} date)
    string(REGEX REPLACE "\n+$" "\n" text "${text}")
    string(APPEND text "${trailer}${PACKAGE} (${version}) unstable; urgency=medium\n\n")
    set(trailer "\n -- ${MAINTAINER}  ${date}\n\n")
    set(entry_open TRUE)
  elseif(line MATCHES "^## ")
    message(FATAL_ERROR "changelog.cmake: a release heading is \"## VERSION (YYYY-MM-DD)\", not \"${line}\"")
  elseif(NOT entry_open OR line MATCHES "^# ")
    # The title, and anything before the first release.
  elseif(line STREQUAL "")
    string(APPEND text "\n")
  elseif(line MATCHES "^- (.*)")
    string(APPEND text "  * ${CMAKE_MATCH_1}\n")
  elseif(line MATCHES "^ +(.*)")
    string(APPEND text "    ${CMAKE_MATCH_1}\n")
  else()
    string(APPEND text "  ${line}\n")
  endif()
endforeach()
if(NOT entry_open)
  message(FATAL_ERROR "changelog.cmake: ${NEWS} names no release")
endif()
string(REGEX REPLACE "\n+$" "\n" text "${text}")
string(APPEND text "${trailer}")
string(REGEX REPLACE "\n\n$" "\n" text "${text}")
string(REGEX REPLACE "\n\n\n+" "\n\n" text "${text}")
file(WRITE ${OUTPUT} "${text}")
