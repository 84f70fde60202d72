package com.quenda.orvik.apps.camera.services.connectivity.plugin.uvc.client.model;

/** Subtypes of the video-streaming format and frame descriptors. */
public enum UvcDescriptorSubtype {
  UNCOMPRESSED_FORMAT(4),
  UNCOMPRESSED_FRAME(5),
  MJPEG_FORMAT(6),
  MJPEG_FRAME(7),
  FRAME_BASED_FORMAT(16),
  FRAME_BASED_FRAME(17);

  private final int value;

  UvcDescriptorSubtype(int value) {
    this.value = value;
  }

  public int getValue() {
    return value;
  }

  /** The subtype with this descriptor value, or null for any other value. */
  public static UvcDescriptorSubtype getByValue(int value) {
    for (UvcDescriptorSubtype subtype : values()) {
      if (subtype.value == value) {
        return subtype;
      }
    }
    return null;
  }
}
