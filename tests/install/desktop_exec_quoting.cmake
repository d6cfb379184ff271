# The Exec value of the desktop entry for program paths that need quoting and escaping:
# cmake -DSOURCE_DIR=<source> -P desktop_exec_quoting.cmake
include("${SOURCE_DIR}/cmake/WriteDesktopEntry.cmake")

function(expect path wanted)
  tavro_desktop_exec_argument("${path}" got)
  if(NOT got STREQUAL wanted)
    message(SEND_ERROR "for [${path}]: got [${got}], wanted [${wanted}]")
  endif()
endfunction()

# Path, then the text after "Exec=" in the file. Inside double quotes ", `, $ and \ get a
# backslash; the file's own string escapes then double every backslash; % is always doubled.
expect("/usr/bin/tavro-backup" "/usr/bin/tavro-backup")
expect("/opt/my apps/bin/tavro-backup" "\"/opt/my apps/bin/tavro-backup\"")
expect("/opt/it's/tavro-backup" "\"/opt/it's/tavro-backup\"")
expect("/opt/a\"b/tavro-backup" "\"/opt/a\\\\\"b/tavro-backup\"")
expect("/opt/$HOME/tavro-backup" "\"/opt/\\\\$HOME/tavro-backup\"")
expect("/opt/back\\slash/tavro-backup" "\"/opt/back\\\\\\\\slash/tavro-backup\"")
expect("/opt/`id`/tavro-backup" "\"/opt/\\\\`id\\\\`/tavro-backup\"")
expect("/opt/100%/tavro-backup" "/opt/100%%/tavro-backup")
expect("/opt/a b%c/tavro-backup" "\"/opt/a b%%c/tavro-backup\"")
expect("/opt/(x);y/tavro-backup" "\"/opt/(x);y/tavro-backup\"")
