# The handler's include direction, checked at build time:
#   cmake -DKIV_DIR=<kiv source dir> -DKIV_AREAS=<areas, bottom first, ';' or ','>
#         [-DKIV_ALLOW=<file>header|...>] [-DKIV_STAMP=<file to touch on success>] -P kiv_layers.cmake
# An area's files may include their own area's headers and those of the areas listed before it.
# `kiv.h` (next to the areas) is part of the lowest area. An include of a higher area's header
# fails the build with one line per edge, unless the edge "area/file>area/header" is in KIV_ALLOW.
cmake_minimum_required(VERSION 3.25)

if(NOT KIV_DIR OR NOT KIV_AREAS)
  message(FATAL_ERROR "kiv-layers: KIV_DIR and KIV_AREAS are required")
endif()
string(REPLACE "|" ";" allow "${KIV_ALLOW}")
string(REPLACE "," ";" KIV_AREAS "${KIV_AREAS}")

# Each header's area, by where the file lives; a header name must be unique across the areas so
# that "kiv_x.h" and "area/kiv_x.h" name the same file.
list(GET KIV_AREAS 0 bottom)
set(area_of_kiv.h ${bottom})
set(rank 0)
foreach(area IN LISTS KIV_AREAS)
  set(rank_of_${area} ${rank})
  math(EXPR rank "${rank} + 1")
  file(GLOB headers RELATIVE ${KIV_DIR}/${area} ${KIV_DIR}/${area}/*.h)
  foreach(h IN LISTS headers)
    if(DEFINED area_of_${h})
      message(FATAL_ERROR "kiv-layers: header ${h} is in both ${area_of_${h}} and ${area}")
    endif()
    set(area_of_${h} ${area})
  endforeach()
endforeach()

file(GLOB present LIST_DIRECTORIES true RELATIVE ${KIV_DIR} ${KIV_DIR}/*)
foreach(dir IN LISTS present)
  if(IS_DIRECTORY ${KIV_DIR}/${dir} AND NOT DEFINED rank_of_${dir})
    message(FATAL_ERROR "kiv-layers: area ${dir} has no place in the declared order")
  endif()
endforeach()

set(upward "")
set(used_allow "")
foreach(area IN LISTS KIV_AREAS)
  file(GLOB files RELATIVE ${KIV_DIR}/${area} ${KIV_DIR}/${area}/*.h ${KIV_DIR}/${area}/*.cpp)
  foreach(f IN LISTS files)
    file(STRINGS ${KIV_DIR}/${area}/${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" inc "${line}")
      get_filename_component(name "${inc}" NAME)
      if(NOT DEFINED area_of_${name})
        continue()  # not a handler header (common/, include/, system)
      endif()
      set(to ${area_of_${name}})
      if(rank_of_${to} LESS_EQUAL rank_of_${area})
        continue()
      endif()
      set(edge "${area}/${f}>${to}/${name}")
      if(edge IN_LIST allow)
        list(APPEND used_allow "${edge}")
        continue()
      endif()
      string(APPEND upward
        "  kiv/${area}/${f} includes ${inc}: ${area} -> ${to} goes upward\n")
    endforeach()
  endforeach()
endforeach()

foreach(edge IN LISTS allow)
  if(NOT edge IN_LIST used_allow)
    message(WARNING "kiv-layers: allowed edge ${edge} no longer exists; drop it from the list")
  endif()
endforeach()

if(upward)
  message(FATAL_ERROR
    "kiv-layers: a lower area includes a higher one (order, bottom first: ${KIV_AREAS}):\n"
    "${upward}"
    "Move the declaration down to the area that owns it, or call up through the hook table "
    "kiv/core/kiv_core_hooks.h.")
endif()
if(KIV_STAMP)
  file(TOUCH ${KIV_STAMP})
endif()
