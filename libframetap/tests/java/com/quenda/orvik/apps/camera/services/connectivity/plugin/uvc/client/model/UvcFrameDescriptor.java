package com.quenda.orvik.apps.camera.services.connectivity.plugin.uvc.client.model;

import java.util.Arrays;

/** One frame size of a format, with its frame intervals in 100 ns units. */
public final class UvcFrameDescriptor {
  private final UvcDescriptorSubtype subtype;
  private final int width;
  private final int height;
  private final int defaultFrameInterval;
  private final int minFrameInterval;
  private final int maxFrameInterval;
  private final int frameIntervalStep;
  private final int frameIntervalType;
  private final int[] frameIntervals;

  private UvcFrameDescriptor(UvcDescriptorSubtype subtype, int width, int height,
      int defaultFrameInterval, int minFrameInterval, int maxFrameInterval, int frameIntervalStep,
      int frameIntervalType, int[] frameIntervals) {
    this.subtype = subtype;
    this.width = width;
    this.height = height;
    this.defaultFrameInterval = defaultFrameInterval;
    this.minFrameInterval = minFrameInterval;
    this.maxFrameInterval = maxFrameInterval;
    this.frameIntervalStep = frameIntervalStep;
    this.frameIntervalType = frameIntervalType;
    this.frameIntervals = frameIntervals == null ? null : frameIntervals.clone();
  }

  /** frameIntervals is empty for a continuous frame (then min, max and step describe it). */
  public static UvcFrameDescriptor create(UvcDescriptorSubtype subtype, int width, int height,
      int defaultFrameInterval, int minFrameInterval, int maxFrameInterval, int frameIntervalStep,
      int frameIntervalType, int[] frameIntervals) {
    return new UvcFrameDescriptor(subtype, width, height, defaultFrameInterval, minFrameInterval,
        maxFrameInterval, frameIntervalStep, frameIntervalType, frameIntervals);
  }

  public UvcDescriptorSubtype getSubtype() { return subtype; }
  public int getWidth() { return width; }
  public int getHeight() { return height; }
  public int getDefaultFrameInterval() { return defaultFrameInterval; }
  public int getMinFrameInterval() { return minFrameInterval; }
  public int getMaxFrameInterval() { return maxFrameInterval; }
  public int getFrameIntervalStep() { return frameIntervalStep; }
  public int getFrameIntervalType() { return frameIntervalType; }
  public int[] getFrameIntervals() { return frameIntervals == null ? null : frameIntervals.clone(); }

  @Override
  public String toString() {
    return subtype + " " + width + "x" + height + " default " + defaultFrameInterval + " min "
        + minFrameInterval + " max " + maxFrameInterval + " step " + frameIntervalStep + " type "
        + frameIntervalType + " " + Arrays.toString(frameIntervals);
  }
}
