SUMMARY = "cardlinkd, the daemon of an access-control unit"
DESCRIPTION = "Joins the RFID reader on /dev/ttyS0 and the access controller \
on TCP port 1888; with cardctl, cardsim and the unit's sample folder."
LICENSE = "CLOSED"

# Set CARDLINK_GIT_URI in local.conf or a bbappend, or build a checkout with
# externalsrc: INHERIT += "externalsrc", EXTERNALSRC:pn-cardlink = "/path".
CARDLINK_GIT_URI ?= "git://git.invalid/cardlink.git;protocol=https;branch=main"
SRC_URI = "${CARDLINK_GIT_URI}"
SRCREV ?= "${AUTOREV}"
PV = "0.1+git${SRCPV}"
S = "${WORKDIR}/git"

inherit cmake update-rc.d systemd

# cmake.bbclass passes the prefix and an absolute sysconfdir (/etc).
EXTRA_OECMAKE = "-DBUILD_TESTING=OFF \
                 -DCARDLINK_SYSTEMD_UNIT_DIR=${systemd_system_unitdir} \
                 -DCARDLINK_INSTALL_WIRESHARK=OFF"

INITSCRIPT_NAME = "cardlinkd"
INITSCRIPT_PARAMS = "defaults 50"

SYSTEMD_SERVICE:${PN} = "cardlinkd.service"

do_install:append() {
	# update-rc.d makes the rcN.d links that give it its place.
	mv ${D}${sysconfdir}/init.d/S50cardlinkd ${D}${sysconfdir}/init.d/cardlinkd
}

FILES:${PN} += "${datadir}/cardlink"
RDEPENDS:${PN} = "${VIRTUAL-RUNTIME_base-utils}"
