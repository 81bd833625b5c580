// The unit's built-in names: the controller's port and listen backlog, the
// reader's device and its lock folder, the card file's paths, the scripts'
// command lines. The daemon has no configuration.
#ifndef CARDLINK_BUILTIN_UNIT_NAMES_H
#define CARDLINK_BUILTIN_UNIT_NAMES_H

constexpr int kControllerPort = 1888;
constexpr int kListenBacklog = 3;

constexpr const char* kSerialDevice = "/dev/ttyS0";
// Where serial tools keep their lines' lock files: LCK.. and the device's
// base name, its owner's pid as "%10d\n".
constexpr const char* kLockFolder = "/var/lock";

constexpr const char* kAuthFilePath = "/mnt/nand1-2/kelmor/conf/rfid_auth";
constexpr const char* kOldAuthFilePath = "/mnt/nand1-2/kelmor/conf/_rfid_auth";

constexpr const char* kRelayCommand = "/mnt/nand1-2/kelmor/sbin/relay.sh & >> /dev/null";
constexpr const char* kCheckCardFormat = "/mnt/nand1-2/kelmor/sbin/CheckCard.sh \"%s\"";
constexpr const char* kReaderControlCommand = "/mnt/nand1-2/kelmor/sbin/RFIDControl.sh CHECK";
// %s: the card number's ten digits.
constexpr const char* kNotifyFormat = "/mnt/nand1-2/kelmor/sbin/rfid_short.sh %s >> /dev/null";

#endif
