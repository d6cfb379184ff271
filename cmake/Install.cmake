# The installed layout, under any prefix:
#   bin/tavro-backup, bin/tavro-cli
#   lib/tavro-backup/      the three archiver libraries and the time-entry control library
#   share/applications/tavro-backup.desktop
#   share/icons/hicolor/scalable/apps/tavro-backup.svg
#   share/doc/tavro-backup/help/   the HTML help
# The programs find the libraries at ../lib/tavro-backup from their own folder and the help at
# ../share/doc/tavro-backup/help. The build tree gets a copy of the help at the same place
# relative to build/bin, so a program run from the build tree finds it the same way.
set(TAVRO_INSTALL_LIBDIR lib/tavro-backup)
set(TAVRO_INSTALL_HELPDIR share/doc/tavro-backup/help)

file(GLOB TAVRO_HELP_FILES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/help/*)
foreach(file ${TAVRO_HELP_FILES})
  get_filename_component(name ${file} NAME)
  configure_file(${file} ${CMAKE_BINARY_DIR}/${TAVRO_INSTALL_HELPDIR}/${name} COPYONLY)
endforeach()
install(FILES ${TAVRO_HELP_FILES} DESTINATION ${TAVRO_INSTALL_HELPDIR})

# The libraries are loaded by full path at run time, never linked; the run path is there for
# anything that would link one of them.
foreach(target tavro-backup tavro-cli)
  if(TARGET ${target})
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/../${TAVRO_INSTALL_LIBDIR}")
    install(TARGETS ${target} RUNTIME DESTINATION bin)
  endif()
endforeach()
foreach(target unlha32 cab32 sevenzip hourdial)
  if(TARGET ${target})
    install(TARGETS ${target} LIBRARY DESTINATION ${TAVRO_INSTALL_LIBDIR})
  endif()
endforeach()

if(TARGET tavro-backup)
  install(FILES ${PROJECT_SOURCE_DIR}/resources/icons/app.svg
          DESTINATION share/icons/hicolor/scalable/apps RENAME tavro-backup.svg)
  # The desktop entry names the installed program by its full path, which is known only when
  # installing (cmake --install --prefix may choose another prefix than the configured one).
  install(CODE "include(\"${PROJECT_SOURCE_DIR}/cmake/WriteDesktopEntry.cmake\")
tavro_write_desktop_entry(\"${PROJECT_SOURCE_DIR}/resources/tavro-backup.desktop.in\")")
endif()
