################################################################################
#
# cardlink
#
################################################################################

CARDLINK_VERSION = 0.1
# This file lives in the source tree, packaging/buildroot/cardlink/. Copied
# elsewhere (a BR2_EXTERNAL tree, package/), point CARDLINK_OVERRIDE_SRCDIR
# in local.mk at the source tree, or set SITE to its git repository with
# CARDLINK_SITE_METHOD = git.
CARDLINK_SITE = $(CARDLINK_PKGDIR)/../../..
CARDLINK_SITE_METHOD = local
CARDLINK_LICENSE = MIT
CARDLINK_LICENSE_FILES = LICENSE
# The tree is copied as it is: not its build folders.
CARDLINK_OVERRIDE_SRCDIR_RSYNC_EXCLUSIONS = --filter=':- .gitignore'
# Out of the source folder: the programs cardctl and cardsim would land on
# their own source folders.
CARDLINK_SUPPORTS_IN_SOURCE_BUILD = NO

# Init files come from the hooks below, for the init system in use, at the
# paths the install rules use with prefix /usr.
CARDLINK_CONF_OPTS = \
	-DBUILD_TESTING=OFF \
	-DCMAKE_INSTALL_SYSCONFDIR=/etc \
	-DCARDLINK_INSTALL_INIT=OFF \
	-DCARDLINK_INSTALL_WIRESHARK=OFF

define CARDLINK_INSTALL_INIT_SYSV
	$(INSTALL) -D -m 0755 $(@D)/packaging/S50cardlinkd \
		$(TARGET_DIR)/etc/init.d/S50cardlinkd
endef

define CARDLINK_INSTALL_INIT_SYSTEMD
	$(INSTALL) -D -m 0644 $(@D)/packaging/cardlinkd.service \
		$(TARGET_DIR)/usr/lib/systemd/system/cardlinkd.service
endef

ifeq ($(BR2_PACKAGE_CARDLINK_UNIT_FOLDER),y)
define CARDLINK_INSTALL_UNIT_FOLDER
	mkdir -p $(TARGET_DIR)/mnt/nand1-2/kelmor
	cp -a $(TARGET_DIR)/usr/share/cardlink/unit/. $(TARGET_DIR)/mnt/nand1-2/kelmor/
endef
CARDLINK_POST_INSTALL_TARGET_HOOKS += CARDLINK_INSTALL_UNIT_FOLDER
endif

$(eval $(cmake-package))

# Without an override the site is the folder three up from this file, and
# the eval above has made it the override: for a copy of this file that is
# whatever folder holds the copy, which would be rsynced and fail in cmake.
ifeq ($(BR2_PACKAGE_CARDLINK),y)
ifneq ($(CARDLINK_OVERRIDE_SRCDIR),)
ifeq ($(wildcard $(CARDLINK_OVERRIDE_SRCDIR)/CMakeLists.txt),)
$(error cardlink: no source tree at $(abspath $(CARDLINK_OVERRIDE_SRCDIR)): \
	a cardlink.mk copied out of the cardlink tree needs CARDLINK_OVERRIDE_SRCDIR \
	in local.mk, set to that tree)
endif
endif
endif
