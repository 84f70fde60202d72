package com.quenda.orvik.apps.camera.services.connectivity.plugin.uvc.client.testing;

/** Opens a device file with the real libusb from inside the JVM (the harness's own check). */
final class StandinProbe {
  static {
    System.load(System.getProperty("usb.standin.probe"));
  }

  private StandinProbe() {}

  /** (idVendor << 16) | idProduct of the wrapped device, or libusb's negative status. */
  static native int deviceIds(int fd);

  /** Claims an interface with the kernel-driver hand-over and keeps it claimed; libusb's status. */
  static native int claimAndKeep(int fd, int interfaceNumber);
}
