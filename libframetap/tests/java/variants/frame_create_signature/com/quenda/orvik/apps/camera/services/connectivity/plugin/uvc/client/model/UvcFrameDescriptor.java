package com.quenda.orvik.apps.camera.services.connectivity.plugin.uvc.client.model;

/** Variant whose create has another signature (no interval array): the bridge finds no create. */
public final class UvcFrameDescriptor {
  private UvcFrameDescriptor() {}

  public static UvcFrameDescriptor create(UvcDescriptorSubtype subtype, int width, int height) {
    return new UvcFrameDescriptor();
  }
}
