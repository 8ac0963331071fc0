# The handler's call direction, checked at link time beside the include check (kiv_layers.cmake):
#   kiv_link_check(<prefix> AREAS <area>... [SOURCES <file>...])
# For each area, bottom first, a program <prefix>_link_<area> is built from the object libraries
# <prefix>_<area> of that area and of every area before it, with SOURCES (a main and empty hook
# tables). An object library is linked whole, so a call or a variable of an area higher up, one
# that an area reached through a declaration of its own instead of the hook table, leaves an
# undefined symbol and fails the build. The programs are never run (and are left empty).
function(kiv_link_check prefix)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "AREAS;SOURCES")
  set(linked "")
  set(empty ${CMAKE_CURRENT_BINARY_DIR}/${prefix}_link_emptied)
  file(WRITE ${empty} "")
  foreach(area IN LISTS arg_AREAS)
    list(APPEND linked ${prefix}_${area})
    add_executable(${prefix}_link_${area} ${arg_SOURCES})
    target_link_libraries(${prefix}_link_${area} PRIVATE ${linked})
    # Only the link's verdict matters: no symbols or debug sections are written, and the program
    # is emptied once linked (the programs of a Debug tree would take some 500 MB); the emptied
    # file is newer than the objects, so it is linked again only when one of them changes.
    target_link_options(${prefix}_link_${area} PRIVATE LINKER:--strip-all)
    add_custom_command(TARGET ${prefix}_link_${area} POST_BUILD
                       COMMAND ${CMAKE_COMMAND} -E copy ${empty} $<TARGET_FILE:${prefix}_link_${area}>
                       VERBATIM)
  endforeach()
endfunction()
