#!/usr/bin/python3
"""The real-stack test bed: Debian's own kernel in a QEMU guest, run from the host.

    realstack.py prepare          fetch and unpack the kernel, build the initramfs, pick KVM or TCG
    realstack.py run SCENARIO     boot one guest that runs tests/realstack/scenarios/SCENARIO.py

The guest sees this machine's root filesystem read-only over 9p under a RAM overlay, the
kernel's modules over a second share, and a results folder over a third; it has no network
device. It runs the scenario as root, writes the scenario's output and exit status into the
results folder, and powers itself off. A guest that outlives its bound is killed.

For the scenarios that install it, the build's Debian package is in the results folder too.

Environment: KORVALE_REALSTACK_DIR (the work folder, in the build tree), KORVALE_BIN.
"""
import os
import pathlib
import shutil
import subprocess
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
SOURCE = HERE.parents[1]
BINARY = pathlib.Path(os.environ.get("KORVALE_BIN", SOURCE / "build" / "korvale")).resolve()
# Where the guest finds them (see the initramfs's init).
GUEST_INIT = "/korvale/source/" + str(HERE.relative_to(SOURCE) / "guest-init")
GUEST_BINARY = "/korvale/build/" + BINARY.name
WORK = pathlib.Path(os.environ.get("KORVALE_REALSTACK_DIR", HERE.parents[1] / "build" / "realstack"))
KERNEL = WORK / "kernel"
INITRAMFS = WORK / "initramfs.cpio.gz"
ACCEL = WORK / "accel"

# What the initramfs needs to mount the shared root: 9p over virtio-pci, and overlayfs.
BOOT_MODULES = ["virtio_pci", "9pnet_virtio", "9p", "overlay"]

INIT = r"""#!/bin/busybox sh
/bin/busybox --install -s /bin
mkdir -p /proc /sys /dev /lower /rw /newroot
mount -t proc proc /proc
mount -t devtmpfs dev /dev
for m in $(cat /modules.order); do insmod /modules/$m || echo "insmod $m failed"; done
opts=trans=virtio,version=9p2000.L,msize=512000
mount -t 9p -o $opts,ro,cache=loose hostroot /lower || { echo "no hostroot"; poweroff -f; }
mount -t tmpfs -o mode=0755 rw /rw
mkdir -p /rw/upper /rw/work
mount -t overlay -o lowerdir=/lower,upperdir=/rw/upper,workdir=/rw/work overlay /newroot
ver=$(uname -r)
mkdir -p /newroot/lib/modules/$ver /newroot/realstack
mount -t 9p -o $opts,ro,cache=loose modules /newroot/lib/modules/$ver
mount -t 9p -o $opts results /newroot/realstack
# The source tree and the build, at fixed places: on the host they may sit anywhere, under /tmp too,
# which the guest covers with a tmpfs of its own.
mkdir -p /newroot/korvale/source /newroot/korvale/build
mount -t 9p -o $opts,ro,cache=loose source /newroot/korvale/source
mount -t 9p -o $opts,ro,cache=loose build /newroot/korvale/build
mount --move /dev /newroot/dev
init=$(sed -n 's/.*korvale.init=\([^ ]*\).*/\1/p' /proc/cmdline)
umount /proc
[ -f "/newroot$init" ] || { echo "no guest init $init"; poweroff -f; }
exec switch_root /newroot /bin/sh "$init"
"""


def log(msg):
    print(f"realstack: {msg}", flush=True)


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, **kw)


def kernel_release():
    found = sorted((KERNEL / "lib" / "modules").glob("*"))
    return found[-1].name if found else None


def fetch_kernel():
    """Debian's current kernel package, unpacked into the build tree (never installed)."""
    if kernel_release() and (KERNEL / "vmlinuz").exists():
        return
    def depends():
        out = subprocess.run(["apt-cache", "depends", "linux-image-amd64"], capture_output=True,
                             text=True).stdout
        return [l.split(":", 1)[1].strip() for l in out.splitlines()
                if l.strip().startswith("Depends:") and "linux-image-" in l]
    pkgs = depends()
    if not pkgs:
        run(["apt-get", "update", "-q"], stdout=subprocess.DEVNULL)
        pkgs = depends()
    if not pkgs:
        sys.exit("realstack: apt-cache knows no linux-image-amd64")
    dl = WORK / "download"
    shutil.rmtree(dl, ignore_errors=True)
    dl.mkdir(parents=True)
    os.chmod(dl, 0o777)  # apt's download user writes here
    run(["apt-get", "download", "-q", pkgs[0]], cwd=dl, stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL)
    deb = next(dl.glob("*.deb"))
    shutil.rmtree(KERNEL, ignore_errors=True)
    run(["dpkg-deb", "-x", str(deb), str(KERNEL)])
    release = kernel_release()
    shutil.copy(next((KERNEL / "boot").glob("vmlinuz-*")), KERNEL / "vmlinuz")
    run(["depmod", "-b", str(KERNEL), release])
    shutil.rmtree(dl)
    log(f"kernel {release} from {deb.name}")


def build_initramfs():
    release = kernel_release()
    root = WORK / "initramfs"
    shutil.rmtree(root, ignore_errors=True)
    (root / "bin").mkdir(parents=True)
    (root / "modules").mkdir()
    shutil.copy("/bin/busybox", root / "bin" / "busybox")
    order = []
    for module in BOOT_MODULES:
        out = subprocess.run(["modprobe", "-d", str(KERNEL), "-S", release, "--show-depends", module],
                             capture_output=True, text=True, check=True).stdout
        for line in out.splitlines():
            path = pathlib.Path(line.split()[1])
            if path.name not in order:
                order.append(path.name)
                shutil.copy(path, root / "modules" / path.name)
    (root / "modules.order").write_text("\n".join(order) + "\n")
    (root / "init").write_text(INIT)
    os.chmod(root / "init", 0o755)
    files = subprocess.run(["find", "."], cwd=root, capture_output=True, check=True).stdout
    cpio = subprocess.run(["cpio", "-o", "-H", "newc", "--quiet", "-R", "0:0"], cwd=root,
                          input=files, capture_output=True, check=True).stdout
    tmp = INITRAMFS.with_suffix(".tmp")
    subprocess.run(["gzip", "-1"], input=cpio, stdout=tmp.open("wb"), check=True)
    tmp.rename(INITRAMFS)


# What the guest's kernel prints when a CPU has spun in it for over 20 s. Seen under TCG while
# systemd set up its cgroups, before anything of ours ran; such a guest never ends by itself.
LOCKUP = b"watchdog: BUG: soft lockup"


def boot(name, results, accel, bound, memory="1024"):
    """One guest; returns True when it powered itself off within the bound, LOCKUP when its
    kernel locked up (the guest is killed at once), False otherwise."""
    results.mkdir(parents=True, exist_ok=True)
    console = results / "console.log"
    cmd = ["qemu-system-x86_64", "-accel", accel, "-m", memory, "-smp", "2", "-nodefaults",
           "-no-user-config", "-nographic", "-no-reboot", "-nic", "none",
           "-serial", f"file:{console}", "-monitor", "none",
           "-kernel", str(KERNEL / "vmlinuz"), "-initrd", str(INITRAMFS),
           "-append", f"console=ttyS0 panic=-1 loglevel=4 rdinit=/init korvale.init={GUEST_INIT} "
                      f"korvale.scenario={name}",
           "-virtfs", "local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap",
           "-virtfs", f"local,path={KERNEL / 'lib' / 'modules' / kernel_release()},mount_tag=modules,"
                      "security_model=none,readonly=on",
           "-virtfs", f"local,path={results},mount_tag=results,security_model=none",
           "-virtfs", f"local,path={SOURCE},mount_tag=source,security_model=none,readonly=on",
           "-virtfs", f"local,path={BINARY.parent},mount_tag=build,security_model=none,readonly=on"]
    if accel == "tcg":
        cmd[cmd.index("-accel") + 1] = "tcg,thread=multi"
    started = time.monotonic()
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=(results / "qemu.log").open("wb"))
    try:
        while True:
            try:
                proc.wait(timeout=1)
                return True
            except subprocess.TimeoutExpired:
                pass
            if time.monotonic() - started > bound:
                log(f"{name}: guest killed after {bound} s")
                return False
            if console.exists() and LOCKUP in console.read_bytes():
                log(f"{name}: the guest's kernel locked up; guest killed")
                return LOCKUP
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        (results / "seconds").write_text(f"{time.monotonic() - started:.1f}\n")


def choose_accel():
    """KVM only where it boots this kernel to the shared root; TCG otherwise."""
    if ACCEL.exists():
        return ACCEL.read_text().strip()
    accel = "tcg"
    if os.access("/dev/kvm", os.R_OK | os.W_OK):
        probe = WORK / "probe-kvm"
        shutil.rmtree(probe, ignore_errors=True)
        if boot("probe", probe, "kvm", 15) is True and \
                (probe / "status").exists() and (probe / "status").read_text().strip() == "0":
            accel = "kvm"
    ACCEL.write_text(accel + "\n")
    return accel


def prepare():
    WORK.mkdir(parents=True, exist_ok=True)
    fetch_kernel()
    build_initramfs()
    log(f"kernel {kernel_release()}, accelerator {choose_accel()}")


# The scenarios that install the build's Debian package in their guest.
PACKAGED = {"location_service"}


def build_package(results):
    """The build's Debian package, in the results folder (which the guest sees as /realstack),
    for the scenarios that install it; made apart from the build tree's own."""
    build = BINARY.parent
    run(["cpack", "-G", "DEB", "--config", str(build / "CPackConfig.cmake"), "-B",
         str(results / "package")], cwd=build, stdout=subprocess.DEVNULL)


def run_scenario(name, bound):
    if not (HERE / "scenarios" / f"{name}.py").exists():
        sys.exit(f"realstack: no scenario {name}")
    results = WORK / "results" / name
    shutil.rmtree(results, ignore_errors=True)
    accel = ACCEL.read_text().strip() if ACCEL.exists() else "tcg"
    results.mkdir(parents=True)
    if name in PACKAGED:
        build_package(results)
    started = time.monotonic()
    for attempt in (1, 2):
        left = int(bound - (time.monotonic() - started))
        (results / "env").write_text(f"KORVALE_BIN={GUEST_BINARY}\n"
                                     f"KORVALE_GUEST_BOUND={left - 30}\n")
        finished = boot(name, results, accel, left)
        # A locked-up guest kernel says nothing of what runs in it: boot once more, in the time
        # left. A second lockup fails the scenario.
        if finished is not LOCKUP or attempt == 2 or left < 120:
            break
        for stale in ("console.log", "output.log", "status"):
            (results / stale).unlink(missing_ok=True)
    finished = finished is True
    output = results / "output.log"
    if output.exists():
        sys.stdout.write(output.read_text(errors="replace"))
    status = (results / "status").read_text().strip() if (results / "status").exists() else None
    log(f"{name}: {accel}, {(results / 'seconds').read_text().strip()} s, status {status}")
    if not finished or status != "0":
        console = results / "console.log"
        if console.exists():
            sys.stdout.write("--- guest console (last lines) ---\n")
            sys.stdout.write("\n".join(console.read_text(errors="replace").splitlines()[-40:]) + "\n")
        return 1
    return 0


if __name__ == "__main__":
    if len(sys.argv) >= 2 and sys.argv[1] == "prepare":
        prepare()
    elif len(sys.argv) >= 3 and sys.argv[1] == "run":
        bound = int(sys.argv[3]) if len(sys.argv) > 3 else 600
        sys.exit(run_scenario(sys.argv[2], bound))
    else:
        sys.exit(__doc__)
