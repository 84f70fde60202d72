package com.quenda.orvik.apps.camera.services.connectivity.plugin.uvc.client.model;

/** Variant whose getByValue throws, as a broken Java side might. */
public enum UvcDescriptorSubtype {
  UNCOMPRESSED_FORMAT;

  public static UvcDescriptorSubtype getByValue(int value) {
    throw new IllegalStateException("getByValue(" + value + ") refused");
  }
}
