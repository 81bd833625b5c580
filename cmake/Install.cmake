# Install rules. A firmware install (prefix /usr, configuration in /etc, as
# Buildroot and Yocto configure it) lays out:
#   /usr/sbin/cardlinkd, /usr/bin/cardctl, /usr/bin/cardsim
#   /usr/share/cardlink/unit/sbin/*, conf/   copied to /mnt/nand1-2/kelmor/
#   /etc/init.d/S50cardlinkd
#   /usr/lib/systemd/system/cardlinkd.service
#   /usr/share/cardlink/wireshark/cardlink.lua
# With the default relative CMAKE_INSTALL_SYSCONFDIR the init script goes to
# PREFIX/etc/init.d instead.
include(GNUInstallDirs)

option(CARDLINK_INSTALL_INIT "Install the init script and the systemd unit" ON)
option(CARDLINK_INSTALL_WIRESHARK "Install the Wireshark dissector" ON)
# Not under CMAKE_INSTALL_LIBDIR: systemd looks in lib/ whatever the
# multiarch library folder is.
set(CARDLINK_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
    "Folder of the systemd unit, absolute or under the prefix")

set(_cardlink_source "${CMAKE_CURRENT_LIST_DIR}/..")
set(_cardlink_share "${CMAKE_INSTALL_DATADIR}/cardlink")

install(TARGETS cardlinkd RUNTIME DESTINATION "${CMAKE_INSTALL_SBINDIR}")
install(TARGETS cardctl cardsim RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")

install(DIRECTORY "${_cardlink_source}/unit/sbin" DESTINATION "${_cardlink_share}/unit"
        FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
                         GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# Empty: the daemon writes rfid_auth there, the scripts their state and logs.
install(DIRECTORY DESTINATION "${_cardlink_share}/unit/conf")

# Installs FILE into DESTINATION with every /usr/sbin/cardlinkd in it replaced
# by where this install puts the daemon. Done at install time, since
# `cmake --install --prefix` may change the prefix after configuring.
function(_cardlink_install_naming_daemon file destination)
  get_filename_component(name "${file}" NAME)
  set(copy "${CMAKE_CURRENT_BINARY_DIR}/cardlink-install/${name}")
  install(CODE "
    set(sbindir [==[${CMAKE_INSTALL_SBINDIR}]==])
    if(NOT IS_ABSOLUTE \"\${sbindir}\")
      set(sbindir \"\${CMAKE_INSTALL_PREFIX}/\${sbindir}\")
    endif()
    file(READ [==[${file}]==] text)
    string(REPLACE /usr/sbin/cardlinkd \"\${sbindir}/cardlinkd\" text \"\${text}\")
    file(WRITE [==[${copy}]==] \"\${text}\")
  ")
  install(FILES "${copy}" DESTINATION "${destination}" ${ARGN})
endfunction()

if(CARDLINK_INSTALL_INIT)
  _cardlink_install_naming_daemon("${_cardlink_source}/packaging/S50cardlinkd"
    "${CMAKE_INSTALL_SYSCONFDIR}/init.d"
    PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
                GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  _cardlink_install_naming_daemon("${_cardlink_source}/packaging/cardlinkd.service"
    "${CARDLINK_SYSTEMD_UNIT_DIR}")
endif()

if(CARDLINK_INSTALL_WIRESHARK)
  install(FILES "${_cardlink_source}/packaging/wireshark/cardlink.lua"
          DESTINATION "${_cardlink_share}/wireshark")
endif()
