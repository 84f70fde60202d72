package com.quenda.orvik.apps.camera.services.connectivity.plugin.uvc.client.testing;

import com.quenda.orvik.apps.camera.services.connectivity.plugin.uvc.client.FrametapImpl;
import com.quenda.orvik.apps.camera.services.connectivity.plugin.uvc.client.model.UvcDescriptorSubtype;
import com.quenda.orvik.apps.camera.services.connectivity.plugin.uvc.client.model.UvcFormatDescriptor;
import com.quenda.orvik.apps.camera.services.connectivity.plugin.uvc.client.model.UvcFrameDescriptor;
import java.io.FileDescriptor;
import java.io.FileInputStream;
import java.lang.reflect.Field;
import java.nio.ByteBuffer;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;

/**
 * The native library in this JVM, as the camera application calls it, against simulated cameras.
 * args[0] names the run: "bridge" (the whole round on the harness classes) or a classpath variant.
 */
public final class FrametapBridgeTest {
  private static final String SUBTYPE =
      "com/quenda/orvik/apps/camera/services/connectivity/plugin/uvc/client/model/UvcDescriptorSubtype";
  private static final String FRAME =
      "com/quenda/orvik/apps/camera/services/connectivity/plugin/uvc/client/model/UvcFrameDescriptor";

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

  /** Frames as onNewFrame received them, copied during the call. */
  private static final class Frames implements FrametapImpl.FrameListener {
    final List<byte[]> frames = new ArrayList<>();
    boolean allDirect = true;
    boolean onMainThread;

    @Override
    public synchronized void onFrame(ByteBuffer frame) {
      allDirect &= frame.isDirect() && frame.capacity() == frame.remaining();
      onMainThread |= Thread.currentThread().getName().equals("main");
      byte[] copy = new byte[frame.remaining()];
      frame.get(copy);
      frames.add(copy);
      notifyAll();
    }

    synchronized boolean waitFor(int count) throws InterruptedException {
      long end = System.currentTimeMillis() + 10000;
      while (frames.size() < count && System.currentTimeMillis() < end) {
        wait(100);
      }
      return frames.size() >= count;
    }

    synchronized int size() {
      return frames.size();
    }
  }

  private static List<String> log() {
    return Arrays.asList(SimCamera.takeLog());
  }

  private static boolean logged(List<String> lines, String line) {
    return lines.contains(line);
  }

  /** Queues frames one at a time and checks each arrives byte for byte. */
  private static void streamFrames(int fd, Frames frames, int count, String what)
      throws InterruptedException {
    int first = frames.size();
    for (int i = 0; i < count; i++) {
      int queuedBefore = queuedCount(fd);
      check(SimCamera.queueFrames(fd, 1, 1) == 1, what + ": frame queued");
      check(frames.waitFor(first + i + 1), what + ": frame " + i + " arrives");
      byte[] sent = SimCamera.queuedFrame(fd, queuedBefore);
      synchronized (frames) {
        check(i + first < frames.frames.size() && Arrays.equals(frames.frames.get(first + i), sent),
            what + ": frame " + i + " byte for byte");
      }
    }
  }

  private static int queuedCount(int fd) {
    int n = 0;
    while (SimCamera.queuedFrame(fd, n) != null) {
      n++;
    }
    return n;
  }

  private static int fdOf(FileInputStream in) throws Exception {
    Field field = FileDescriptor.class.getDeclaredField("fd");
    field.setAccessible(true);
    return field.getInt(in.getFD());
  }

  private static void bridge() throws Exception {
    // Not a USB device.
    try (FileInputStream devNull = new FileInputStream("/dev/null")) {
      log();
      check(new FrametapImpl().nativeCreate(fdOf(devNull)) == 0, "no handle for /dev/null");
      check(logged(log(), "6 FrametapNative: Error wrapping UVC file descriptor! (-1)"), "wrap failure logged");
    }

    // Handle 0 does nothing.
    FrametapImpl none = new FrametapImpl();
    none.nativeDestroy(0);
    none.nativeStopStreaming(0);
    check(none.nativeFormatDescriptors(0) == null, "no formats for handle 0");
    check(!none.nativeStartStreaming(0, 3, 640, 480, 30), "no stream for handle 0");

    int fd = SimCamera.create("bulk-uvc10");
    Frames frames = new Frames();
    FrametapImpl camera = new FrametapImpl(frames);
    long handle = camera.nativeCreate(fd);
    check(handle != 0, "handle for the bulk camera");
    check(SimCamera.claimedMask(fd) == 1, "control interface claimed");

    UvcFormatDescriptor[] formats = camera.nativeFormatDescriptors(handle);
    check(formats != null && formats.length == 2, "two formats");
    UvcFormatDescriptor yuy2 = formats[0];
    check(yuy2.getSubtype() == UvcDescriptorSubtype.UNCOMPRESSED_FORMAT, "YUY2 is uncompressed");
    UvcFrameDescriptor[] yuy2Frames = yuy2.getFrames();
    check(yuy2Frames.length == 2, "two YUY2 frames");
    UvcFrameDescriptor vga = yuy2Frames[0];
    check(vga.getSubtype() == UvcDescriptorSubtype.UNCOMPRESSED_FRAME && vga.getWidth() == 640
        && vga.getHeight() == 480 && vga.getDefaultFrameInterval() == 333333
        && vga.getFrameIntervalType() == 2
        && Arrays.equals(vga.getFrameIntervals(), new int[] {333333, 666666}), "640x480 " + vga);
    check(yuy2Frames[1].getWidth() == 320
        && Arrays.equals(yuy2Frames[1].getFrameIntervals(), new int[] {333333}), "320x240");
    UvcFormatDescriptor mjpeg = formats[1];
    check(mjpeg.getSubtype() == UvcDescriptorSubtype.MJPEG_FORMAT, "MJPEG");
    UvcFrameDescriptor continuous = mjpeg.getFrames()[1];
    check(continuous.getSubtype() == UvcDescriptorSubtype.MJPEG_FRAME
        && continuous.getFrameIntervals().length == 0 && continuous.getFrameIntervalType() == 0
        && continuous.getMinFrameInterval() == 333333 && continuous.getMaxFrameInterval() == 2000000
        && continuous.getFrameIntervalStep() == 333333, "continuous frame " + continuous);
    check(log().isEmpty(), "nothing logged for the formats");

    check(camera.nativeStartStreaming(handle, 3, 640, 480, 30), "YUY2 640x480@30 starts");
    streamFrames(fd, frames, 3, "YUY2");
    check(frames.allDirect && !frames.onMainThread, "direct buffers on the frame thread");
    camera.nativeStopStreaming(handle);
    check(SimCamera.pendingTransfers(fd, 0x81) == 0, "no transfer after stop");
    int delivered = frames.size();
    SimCamera.queueFrames(fd, 1, 1);
    Thread.sleep(100);
    check(frames.size() == delivered, "no frame after stop");

    check(camera.nativeStartStreaming(handle, 7, 1280, 720, 30), "MJPEG 1280x720@30 starts again");
    SimCamera.waitForQueueDrained(fd, 1, 5000);  // the frame queued while stopped
    frames.waitFor(delivered + 1);
    streamFrames(fd, frames, 2, "MJPEG");

    check(!camera.nativeStartStreaming(handle, 3, 800, 600, 30), "800x600 is not offered");
    check(logged(log(), "6 FrametapNative: Error getting stream control in format (3) at 800x600@30fps! (-51)"),
        "negotiation failure logged");
    camera.nativeStopStreaming(handle);

    // Destroying a running stream stops it first.
    check(camera.nativeStartStreaming(handle, 3, 320, 240, 30), "320x240 starts");
    streamFrames(fd, frames, 1, "320x240");
    camera.nativeDestroy(handle);
    check(SimCamera.claimedMask(fd) == 0, "nothing claimed after destroy");
    check(SimCamera.pendingTransfers(fd, 0x81) == 0 && SimCamera.pendingTransfers(fd, 0x83) == 0,
        "nothing in flight after destroy");
    check(SimCamera.destroy(fd), "camera destroyed");

    // Only the first streaming interface's formats.
    int two = SimCamera.create("two-streams");
    FrametapImpl second = new FrametapImpl();
    long h2 = second.nativeCreate(two);
    UvcFormatDescriptor[] firstOnly = second.nativeFormatDescriptors(h2);
    check(firstOnly != null && firstOnly.length == 1
        && firstOnly[0].getSubtype() == UvcDescriptorSubtype.UNCOMPRESSED_FORMAT, "first interface only");
    second.nativeDestroy(h2);
    SimCamera.destroy(two);
  }

  /** Formats on a classpath whose model classes are broken: nulls and log lines, no exception. */
  private static void variant(String name) throws Exception {
    int fd = SimCamera.create("bulk-uvc10");
    Frames frames = new Frames();
    FrametapImpl camera = new FrametapImpl(frames);
    long handle = camera.nativeCreate(fd);
    check(handle != 0, "handle");
    log();
    if (name.equals("no_on_new_frame")) {
      check(camera.nativeStartStreaming(handle, 3, 320, 240, 30), "starts");
      SimCamera.queueFrames(fd, 1, 1);
      boolean seen = false;
      for (int i = 0; i < 100 && !seen; i++) {
        Thread.sleep(50);
        seen = logged(log(), "5 FrametapNative: The onNewFrame(ByteBuffer) callback method cannot be found!");
      }
      check(seen, "missing onNewFrame logged");
    } else {
      UvcFormatDescriptor[] formats = camera.nativeFormatDescriptors(handle);
      List<String> lines = log();
      check(formats != null && formats.length == 2, "an array of two formats");
      switch (name) {
        case "frame_create_signature":
          check(logged(lines, "5 FrametapNative: No such method in UvcFrameDescriptor: create(L" + SUBTYPE
              + ";IIIIIII[I)L" + FRAME + ";"), "missing create logged " + lines);
          check(formats[0] != null && formats[0].getFrames().length == 2 && formats[0].getFrames()[0] == null,
              "formats with null frames");
          break;
        case "no_frame_class":
          check(logged(lines, "5 FrametapNative: No such class: " + FRAME), "missing class logged " + lines);
          check(formats[0] == null && formats[1] == null, "null formats");
          break;
        case "subtype_throws":
          check(logged(lines, "5 FrametapNative: No such enum in UvcDescriptorSubtype: 4")
              && logged(lines, "5 FrametapNative: Could not create UvcDescriptorSubtype!"),
              "subtype failure logged " + lines);
          check(formats[0] == null && formats[1] == null, "null formats");
          break;
        default:
          check(false, "unknown variant " + name);
      }
    }
    camera.nativeDestroy(handle);
    check(SimCamera.claimedMask(fd) == 0, "nothing claimed after destroy");
    SimCamera.destroy(fd);
  }

  public static void main(String[] args) throws Exception {
    System.load(System.getProperty("frametap.library"));
    if (args[0].equals("bridge")) {
      bridge();
    } else {
      variant(args[0]);
    }
    System.out.println(args[0] + ": " + passed + " passed, " + failed + " failed");
    System.exit(failed == 0 ? 0 : 1);
  }
}
