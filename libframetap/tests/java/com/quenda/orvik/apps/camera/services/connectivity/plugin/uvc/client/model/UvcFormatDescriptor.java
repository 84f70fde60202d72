package com.quenda.orvik.apps.camera.services.connectivity.plugin.uvc.client.model;

import java.util.Arrays;

/** One format of the camera's first streaming interface, with its frame sizes in order. */
public final class UvcFormatDescriptor {
  private final UvcDescriptorSubtype subtype;
  private final UvcFrameDescriptor[] frames;

  private UvcFormatDescriptor(UvcDescriptorSubtype subtype, UvcFrameDescriptor[] frames) {
    this.subtype = subtype;
    this.frames = frames == null ? null : frames.clone();
  }

  public static UvcFormatDescriptor create(UvcDescriptorSubtype subtype, UvcFrameDescriptor[] frames) {
    return new UvcFormatDescriptor(subtype, frames);
  }

  public UvcDescriptorSubtype getSubtype() { return subtype; }
  public UvcFrameDescriptor[] getFrames() { return frames == null ? null : frames.clone(); }

  @Override
  public String toString() {
    return subtype + " " + Arrays.toString(frames);
  }
}
