# Run by cmake --install: makes the router's configuration directory and
# puts the example file there, unless a configuration is there already (it
# holds the operator's keys and bridges; a reinstall must not replace it).
# file(INSTALL) puts DESTDIR in front of the destination itself.
set(dir "/etc/vezivazu/zavaz")
set(conf "$ENV{DESTDIR}${dir}/viderezedu.yaml")
if(EXISTS "${conf}")
  message(STATUS "Kept: ${conf}")
else()
  # Its key and passphrases are secrets: readable by root alone.
  file(INSTALL "${VZ_EXAMPLE_CONFIG}" DESTINATION "${dir}" PERMISSIONS OWNER_READ OWNER_WRITE)
endif()
