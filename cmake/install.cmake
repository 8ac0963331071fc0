# `cmake --install BUILD --prefix P` makes P a complete OrvaneDir: every program in bin/, the
# libraries user application servers link in lib/ with their headers in usrinc/, the sample
# configuration and the content types in config/, and the directories a node writes to. The
# layout is described in docs/guide.md ("Install").

# The node's programs, the script servers and the administration tools.
set(OV_INSTALL_PROGRAMS mox pyl kiv cravel tefa vold stenk halst gramc ungramc dalv korad fenrod
    peltra tralp fassd gaund brelk)
foreach(t ${OV_INSTALL_PROGRAMS})
  if(TARGET ${t})
    install(TARGETS ${t} RUNTIME DESTINATION bin)
  endif()
endforeach()
# Every installable program, for scripts/run's build (ovinstall-programs).
add_custom_target(ovinstall-programs)
foreach(t ${OV_INSTALL_PROGRAMS} nort nort_static korad_api ovadmin_jni)
  if(TARGET ${t})
    add_dependencies(ovinstall-programs ${t})
  endif()
endforeach()

foreach(t nort nort_static korad_api ovadmin_jni)
  if(TARGET ${t})
    install(TARGETS ${t} LIBRARY DESTINATION lib ARCHIVE DESTINATION lib)
  endif()
endforeach()
install(DIRECTORY ${PROJECT_SOURCE_DIR}/usrinc/ DESTINATION usrinc FILES_MATCHING PATTERN "*.h")

# The sample configuration and the content types: an operator's own copy is never replaced.
foreach(f orvane.m mime.types)
  install(CODE "
    set(dst \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/config/${f}\")
    if(EXISTS \"\${dst}\")
      message(STATUS \"Kept: \${dst}\")
    else()
      file(INSTALL \"${PROJECT_SOURCE_DIR}/examples/${f}\" DESTINATION \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/config\")
    endif()")
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/examples/orvane.service DESTINATION examples)

# Directories the node and the tools write to: documents, logs, the manager's socket and PID
# file, user application servers and their service tables.
foreach(d config docs log log/usr path appbin svct)
  install(DIRECTORY DESTINATION ${d})
endforeach()
