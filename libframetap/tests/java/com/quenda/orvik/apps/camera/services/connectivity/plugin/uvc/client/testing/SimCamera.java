package com.quenda.orvik.apps.camera.services.connectivity.plugin.uvc.client.testing;

/**
 * Simulated USB cameras for JVM tests. The JVM runs with the device-file stand-in preloaded
 * (LD_PRELOAD) so that libusb, wherever it is loaded from, talks to these cameras; the natives live
 * in the stand-in's JNI library, whose path the system property "usb.standin.jni" gives.
 *
 * Presets: "bulk-uvc10", "iso-uvc11", "ss-uvc15", "two-streams", "marker-quirk" (see the
 * stand-in's uvc_descriptors.h). The camera's streaming interfaces are numbered 1, 2, ...
 */
public final class SimCamera {
  static {
    System.load(System.getProperty("usb.standin.jni"));
  }

  private SimCamera() {}

  /** A new camera; returns its device file descriptor, or -1 for an unknown preset. */
  public static native int create(String preset);

  /** Drops the camera and closes its descriptor; false when fd is not a camera. */
  public static native boolean destroy(int fd);

  /**
   * Queues count known frames of the committed format and size on a streaming interface and
   * returns how many were queued (0 before a commit, -1 for an unknown camera).
   */
  public static native int queueFrames(int fd, int interfaceNumber, int count);

  /** Queues one raw payload (header included) on a streaming interface's data endpoint. */
  public static native boolean queuePayload(int fd, int interfaceNumber, byte[] payload);

  /**
   * Queues a fault on a streaming interface's data endpoint: "stall", "error", "overflow", "nak"
   * (the transfer waits for its time-out), "unplug" or "empty" (a zero-length payload); false for
   * another kind.
   */
  public static native boolean queueFault(int fd, int interfaceNumber, String kind);

  /** The bytes of the index-th frame queued with queueFrames (0-based), or null. */
  public static native byte[] queuedFrame(int fd, int index);

  /** Waits until every queued payload of the interface went into a transfer. */
  public static native boolean waitForQueueDrained(int fd, int interfaceNumber, int timeoutMs);

  /** The camera goes away: transfers end, later requests fail. */
  public static native void unplug(int fd);

  /** Bit n set while interface n is claimed; -1 for an unknown camera. */
  public static native int claimedMask(int fd);

  public static native int altSetting(int fd, int interfaceNumber);

  public static native int pendingTransfers(int fd, int endpoint);

  /** "claim N", "release N", "alt N A", "detach N", "attach N", in order. */
  public static native String[] interfaceLog(int fd);

  /** One line per control request: "bmRequestType bRequest wValue wIndex" in hex, wLength, status. */
  public static native String[] controlLog(int fd);

  /** The phone-OS log lines written since the last call, each "priority tag: text". */
  public static native String[] takeLog();
}
