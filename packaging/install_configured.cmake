# Runs at install time, when CMAKE_INSTALL_PREFIX is the prefix the files really go under: /usr for
# the package CPack builds, whatever `cmake --install --prefix` names otherwise. The polkit action
# and the desktop entry name installed paths, so they are written from it here rather than at
# configure time, when the prefix may still be CMake's /usr/local.
#   korvelant_packaging_source, korvelant_packaging_binary, korvelant_libexec: set by the caller.
set(KORVELANT_INSTALLED_HELPER "${CMAKE_INSTALL_PREFIX}/${korvelant_libexec}/korvelant-network-helper")
set(KORVELANT_INSTALLED_PROGRAM "${CMAKE_INSTALL_PREFIX}/bin/korvelant-desktop")

set(configured "${korvelant_packaging_binary}/installed")
configure_file("${korvelant_packaging_source}/local.korvelant.desktop.policy.in"
               "${configured}/local.korvelant.desktop.policy" @ONLY)
configure_file("${korvelant_packaging_source}/local.korvelant.desktop.desktop.in"
               "${configured}/local.korvelant.desktop.desktop" @ONLY)

file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/share/polkit-1/actions" TYPE FILE
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
     FILES "${configured}/local.korvelant.desktop.policy")
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/share/applications" TYPE FILE
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
     FILES "${configured}/local.korvelant.desktop.desktop")
