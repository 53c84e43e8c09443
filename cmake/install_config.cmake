# Run by cmake --install: makes the router's configuration directory and
# puts the example file there, unless a configuration is there already (it
# holds the operator's keys and bridges; a reinstall must not replace it):
# then the new example goes beside it, as viderezedu.yaml.example, for the
# operator to compare. file(INSTALL) puts DESTDIR in front of the destination.
set(dir "/etc/vezivazu/zavaz")
set(conf "$ENV{DESTDIR}${dir}/viderezedu.yaml")
# Its key and passphrases are secrets: readable by root alone.
set(mode PERMISSIONS OWNER_READ OWNER_WRITE)
if(EXISTS "${conf}")
  message(STATUS "Kept: ${conf}")
  file(INSTALL "${VZ_EXAMPLE_CONFIG}" DESTINATION "${dir}" RENAME viderezedu.yaml.example ${mode})
else()
  file(INSTALL "${VZ_EXAMPLE_CONFIG}" DESTINATION "${dir}" ${mode})
endif()
