package com.quenda.orvik.apps.camera.services.connectivity.plugin.uvc.client;

import com.quenda.orvik.apps.camera.services.connectivity.plugin.uvc.client.model.UvcFormatDescriptor;
import java.nio.ByteBuffer;

/**
 * The Java half of the USB camera plug-in: one native handle per opened camera. Whoever uses the
 * class loads the native library first (System.load with its path).
 */
public class FrametapImpl {
  /** Receives each frame; the buffer wraps native memory and is valid only during the call. */
  public interface FrameListener {
    void onFrame(ByteBuffer frame);
  }

  private final FrameListener listener;

  public FrametapImpl() {
    this(null);
  }

  public FrametapImpl(FrameListener listener) {
    this.listener = listener;
  }

  public native long nativeCreate(int fd);

  public native void nativeDestroy(long handle);

  public native UvcFormatDescriptor[] nativeFormatDescriptors(long handle);

  public native boolean nativeStartStreaming(
      long handle, int pixelFormat, int width, int height, int fps);

  public native void nativeStopStreaming(long handle);

  /** Called by the native library on its frame thread, once per frame. */
  protected void onNewFrame(ByteBuffer frame) {
    if (listener != null) {
      listener.onFrame(frame);
    }
  }
}
