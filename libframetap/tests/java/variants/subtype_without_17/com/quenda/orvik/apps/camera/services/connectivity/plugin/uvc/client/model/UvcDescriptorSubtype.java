package com.quenda.orvik.apps.camera.services.connectivity.plugin.uvc.client.model;

/** Variant that knows no frame-based frame (17): getByValue(17) answers null. */
public enum UvcDescriptorSubtype {
  UNCOMPRESSED_FORMAT(4),
  UNCOMPRESSED_FRAME(5),
  MJPEG_FORMAT(6),
  MJPEG_FRAME(7),
  FRAME_BASED_FORMAT(16);

  private final int value;

  UvcDescriptorSubtype(int value) {
    this.value = value;
  }

  public int getValue() {
    return value;
  }

  public static UvcDescriptorSubtype getByValue(int value) {
    for (UvcDescriptorSubtype subtype : values()) {
      if (subtype.value == value) {
        return subtype;
      }
    }
    return null;
  }
}
