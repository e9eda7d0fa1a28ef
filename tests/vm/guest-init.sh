#!/bin/busybox sh
# SPDX-License-Identifier: Apache-2.0
# The guest's first process: the kernel's own USB serial drivers, then the
# run's scenario (/scenario.sh, appended to the initramfs by tests/vm/vm.py),
# then power off. Everything the host reads comes on the console (ttyS0), one
# "@@" line per fact; files come base64-encoded between "@@file" and "@@end".
/bin/busybox --install -s /bin
export PATH=/bin
mount -t devtmpfs dev /dev
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t tmpfs tmp /tmp
# The order of their dependencies: each module needs the ones before it.
for module in usb-common usbcore xhci-hcd xhci-pci usbserial ftdi_sio; do
    insmod "/lib/modules/$module.ko" || echo "@@error insmod $module"
done
echo "@@booted $(cut -d' ' -f1 /proc/uptime)"

# Seconds since boot, to the hundredth, as the guest's clock has them.
uptime_s() { cut -d' ' -f1 /proc/uptime; }

# Waits up to $2 seconds for the device $1 to appear (or, with $3 = gone, to go).
wait_device() {
    i=0
    while [ "$i" -lt $(( $2 * 10 )) ]; do
        if [ "${3:-}" = gone ]; then [ -e "$1" ] || return 0; else [ -e "$1" ] && return 0; fi
        sleep 0.1
        i=$(( i + 1 ))
    done
    echo "@@error device $1 did not ${3:-appear} within $2 s"
    return 1
}

# Sends file $2 to the host under the name $1.
send_file() {
    echo "@@file $1"
    [ -f "$2" ] && base64 "$2"
    echo "@@end"
}

# Runs the tool as run $1 with the remaining arguments, standard input empty;
# its standard output shows on the console as it comes (for the host to act
# on) and goes whole to the host afterwards, with its standard error and
# status.
run_tool() {
    name="$1"
    shift
    echo "@@start $name $(uptime_s)"
    ( /bin/TessarilFwUpgrade "$@" </dev/null 2>"/tmp/$name.err"; echo $? >"/tmp/$name.status" ) |
        tee "/tmp/$name.out"
    echo
    echo "@@status $name $(cat "/tmp/$name.status") $(uptime_s)"
    send_file "$name.out" "/tmp/$name.out"
    send_file "$name.err" "/tmp/$name.err"
}

# Waits for the host's word $1 (a line on the console's input), at most $2 s.
wait_host() {
    echo "@@waiting $1"
    word=""
    read -t "$2" word </dev/console
    [ "$word" = "$1" ] || echo "@@error no word $1 from the host within $2 s (got '$word')"
}

. /scenario.sh
echo "@@done"
sync
poweroff -f
