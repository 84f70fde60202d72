package com.quenda.orvik.apps.camera.services.connectivity.plugin.uvc.client;

import com.quenda.orvik.apps.camera.services.connectivity.plugin.uvc.client.model.UvcFormatDescriptor;
import java.nio.ByteBuffer;

/** Variant without onNewFrame: the bridge cannot deliver frames. */
public class FrametapImpl {
  public interface FrameListener {
    void onFrame(ByteBuffer frame);
  }

  public FrametapImpl(FrameListener listener) {}

  public native long nativeCreate(int fd);

  public native void nativeDestroy(long handle);

  public native UvcFormatDescriptor[] nativeFormatDescriptors(long handle);

  public native boolean nativeStartStreaming(
      long handle, int pixelFormat, int width, int height, int fps);

  public native void nativeStopStreaming(long handle);
}
