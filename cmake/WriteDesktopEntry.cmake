# Writes share/applications/tavro-backup.desktop at install time, with Exec naming the
# installed program's full path, quoted as the freedesktop desktop-entry format requires.

# The path as an Exec argument: in double quotes (with ", `, $ and \ escaped) when it holds a
# reserved character, then with the string escapes of the file (\ doubled) and % doubled.
function(tavro_desktop_exec_argument path out)
  if(path MATCHES "[\n\r]")
    message(FATAL_ERROR "A desktop entry cannot name a program whose path holds a line break: ${path}")
  endif()
  set(value "${path}")
  if(value MATCHES "[ \t\"'\\\\><~|&;$*?#()`]")
    string(REPLACE "\\" "\\\\" value "${value}")
    string(REPLACE "\"" "\\\"" value "${value}")
    string(REPLACE "`" "\\`" value "${value}")
    string(REPLACE "$" "\\$" value "${value}")
    set(value "\"${value}\"")
  endif()
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "%" "%%" value "${value}")
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

function(tavro_write_desktop_entry template)
  set(prefix "${CMAKE_INSTALL_PREFIX}")
  tavro_desktop_exec_argument("${prefix}/bin/tavro-backup" TAVRO_DESKTOP_EXEC)
  # The icon by name where the icon theme is searched; by full path under any other prefix.
  if(prefix STREQUAL "/usr" OR prefix STREQUAL "/usr/local")
    set(TAVRO_DESKTOP_ICON "tavro-backup")
  else()
    set(TAVRO_DESKTOP_ICON "${prefix}/share/icons/hicolor/scalable/apps/tavro-backup.svg")
    string(REPLACE "\\" "\\\\" TAVRO_DESKTOP_ICON "${TAVRO_DESKTOP_ICON}")
  endif()
  set(target "$ENV{DESTDIR}${prefix}/share/applications/tavro-backup.desktop")
  configure_file("${template}" "${target}" @ONLY)
  message(STATUS "Installing: ${target}")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${target}")
  set(CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_MANIFEST_FILES}" PARENT_SCOPE)
endfunction()
