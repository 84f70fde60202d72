"""Checks that the compiled harness classes have exactly the members the native bridge looks up."""
import subprocess
import sys

javap, classes = sys.argv[1], sys.argv[2]
pkg = "com/quenda/orvik/apps/camera/services/connectivity/plugin/uvc/client"
subtype = pkg + "/model/UvcDescriptorSubtype"
frame = pkg + "/model/UvcFrameDescriptor"
fmt = pkg + "/model/UvcFormatDescriptor"

expected = {
    subtype: [("getByValue", "(I)L" + subtype + ";", True)],
    frame: [("create", "(L" + subtype + ";IIIIIII[I)L" + frame + ";", True)],
    fmt: [("create", "(L" + subtype + ";[L" + frame + ";)L" + fmt + ";", True)],
    pkg + "/FrametapImpl": [
        ("nativeCreate", "(I)J", False),
        ("nativeDestroy", "(J)V", False),
        ("nativeFormatDescriptors", "(J)[L" + fmt + ";", False),
        ("nativeStartStreaming", "(JIIII)Z", False),
        ("nativeStopStreaming", "(J)V", False),
        ("onNewFrame", "(Ljava/nio/ByteBuffer;)V", False),
    ],
}

failures = 0
for cls, members in expected.items():
    out = subprocess.run([javap, "-s", "-p", "-cp", classes, cls.replace("/", ".")],
                         capture_output=True, text=True, check=True).stdout.splitlines()
    # javap prints each member's declaration line followed by "descriptor: ..."
    found = {}
    for i, line in enumerate(out[:-1]):
        nxt = out[i + 1].strip()
        if nxt.startswith("descriptor:") and "(" in line:
            name = line.split("(")[0].split()[-1].split(".")[-1]
            found.setdefault(name, []).append((nxt.split(":", 1)[1].strip(), " static " in " " + line))
    for name, signature, static in members:
        if (signature, static) not in found.get(name, []):
            print("missing %s.%s %s%s; have %s" % (cls, name, "static " if static else "",
                                                   signature, found.get(name)))
            failures += 1
        if name.startswith("native") and " native " not in " ".join(
                l for l in out if (name + "(") in l):
            print("%s.%s is not native" % (cls, name))
            failures += 1
print("%d signature(s) wrong" % failures)
sys.exit(1 if failures else 0)
