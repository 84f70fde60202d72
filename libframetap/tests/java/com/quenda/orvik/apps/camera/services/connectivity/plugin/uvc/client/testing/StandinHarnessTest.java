package com.quenda.orvik.apps.camera.services.connectivity.plugin.uvc.client.testing;

import com.quenda.orvik.apps.camera.services.connectivity.plugin.uvc.client.model.UvcDescriptorSubtype;
import com.quenda.orvik.apps.camera.services.connectivity.plugin.uvc.client.model.UvcFormatDescriptor;
import com.quenda.orvik.apps.camera.services.connectivity.plugin.uvc.client.model.UvcFrameDescriptor;

/** The JVM side reaches the stand-in: cameras by preset, opened by the real libusb in this JVM. */
public final class StandinHarnessTest {
  private static int passed;
  private static int failed;

  private static void check(boolean condition, String what) {
    if (condition) {
      passed++;
    } else {
      failed++;
      System.out.println("FAILED: " + what);
    }
  }

  public static void main(String[] args) {
    int bulk = SimCamera.create("bulk-uvc10");
    int quirk = SimCamera.create("marker-quirk");
    check(bulk >= 0 && quirk >= 0 && bulk != quirk, "cameras get descriptors of their own");
    check(SimCamera.create("no-such-camera") == -1, "unknown preset");

    check(StandinProbe.deviceIds(bulk) == 0x1d6b0102, "libusb in the JVM reads the bulk camera");
    check(StandinProbe.deviceIds(quirk) == 0x05ac8501, "and the marker camera");
    check(StandinProbe.claimAndKeep(bulk, 1) == 0, "claim with the driver hand-over");
    check(SimCamera.claimedMask(bulk) == 0x2, "the camera saw the claim");
    String[] log = SimCamera.interfaceLog(bulk);
    check(log.length == 2 && log[0].equals("detach 1") && log[1].equals("claim 1"),
        "interface log " + String.join(",", log));
    check(SimCamera.queueFrames(bulk, 1, 2) == 0, "no frames before a commit");
    check(SimCamera.queueFault(bulk, 1, "stall") && !SimCamera.queueFault(bulk, 1, "bogus"),
        "fault kinds");
    check(SimCamera.queuePayload(bulk, 1, new byte[] {2, (byte) 0x80, 1})
        && !SimCamera.queuePayload(-5, 1, new byte[] {2, (byte) 0x80}), "raw payloads");
    check(SimCamera.queuedFrame(bulk, 0) == null, "and none recorded");
    String[] controls = SimCamera.controlLog(bulk);
    boolean onlyGetConfiguration = controls.length == 2;  // one per wrap
    for (String line : controls) {
      onlyGetConfiguration &= line.equals("80 08 0000 0000 1 0");
    }
    check(onlyGetConfiguration, "control log " + String.join(",", controls));

    SimCamera.unplug(quirk);
    check(StandinProbe.deviceIds(quirk) < 0, "an unplugged camera cannot be opened");
    check(SimCamera.destroy(quirk) && !SimCamera.destroy(quirk), "destroy once");
    check(SimCamera.claimedMask(quirk) == -1, "a destroyed camera is unknown");
    check(StandinProbe.deviceIds(0) == -1, "a descriptor that is no camera: LIBUSB_ERROR_IO");

    // The model classes the native bridge builds.
    check(UvcDescriptorSubtype.getByValue(17) == UvcDescriptorSubtype.FRAME_BASED_FRAME, "subtype 17");
    check(UvcDescriptorSubtype.getByValue(8) == null, "unknown subtype");
    int[] intervals = {333333, 666666};
    UvcFrameDescriptor frame = UvcFrameDescriptor.create(
        UvcDescriptorSubtype.UNCOMPRESSED_FRAME, 640, 480, 333333, 0, 0, 0, 2, intervals);
    intervals[0] = 1;
    check(frame.getFrameIntervals()[0] == 333333 && frame.getWidth() == 640
        && frame.getFrameIntervalType() == 2, "frame keeps its own copy");
    UvcFormatDescriptor format = UvcFormatDescriptor.create(
        UvcDescriptorSubtype.UNCOMPRESSED_FORMAT, new UvcFrameDescriptor[] {frame, null});
    check(format.getFrames().length == 2 && format.getFrames()[1] == null, "null frame kept in place");

    check(SimCamera.destroy(bulk), "destroy the bulk camera");
    System.out.println(passed + " passed, " + failed + " failed");
    System.exit(failed == 0 ? 0 : 1);
  }
}
