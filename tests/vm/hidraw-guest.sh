# Runs as /test.sh inside the VM (busybox sh): the driver needs /dev/uhid and
# the hid-generic driver, which /init has loaded.
[ -c /dev/uhid ] || { echo "guest: no /dev/uhid"; exit 3; }
echo "guest: kernel $(uname -r)"
ORVEL_SIM=/bin/orvel-sim /bin/vm_hidraw_driver --gtest_color=no
