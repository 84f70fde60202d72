package com.quenda.orvik.apps.camera.services.connectivity.plugin.uvc.client.testing;

import java.lang.reflect.Method;

/** Checks that a classpath variant of the harness shows the fault it stands for. */
public final class HarnessVariantTest {
  private static final String MODEL =
      "com.quenda.orvik.apps.camera.services.connectivity.plugin.uvc.client.model.";
  private static final String CLIENT =
      "com.quenda.orvik.apps.camera.services.connectivity.plugin.uvc.client.";

  private static boolean hasMethod(String className, String name, int parameters) throws Exception {
    for (Method m : Class.forName(className).getDeclaredMethods()) {
      if (m.getName().equals(name) && m.getParameterCount() == parameters) {
        return true;
      }
    }
    return false;
  }

  private static Object getByValue(int value) throws Exception {
    return Class.forName(MODEL + "UvcDescriptorSubtype").getMethod("getByValue", int.class)
        .invoke(null, value);
  }

  public static void main(String[] args) throws Exception {
    boolean ok;
    switch (args[0]) {
      case "frame_create_signature":
        ok = !hasMethod(MODEL + "UvcFrameDescriptor", "create", 9)
            && hasMethod(MODEL + "UvcFrameDescriptor", "create", 3);
        break;
      case "subtype_without_17":
        ok = getByValue(17) == null && getByValue(16) != null;
        break;
      case "subtype_throws":
        try {
          getByValue(4);
          ok = false;
        } catch (java.lang.reflect.InvocationTargetException e) {
          ok = e.getCause() instanceof IllegalStateException;
        }
        break;
      case "no_on_new_frame":
        ok = !hasMethod(CLIENT + "FrametapImpl", "onNewFrame", 1)
            && hasMethod(CLIENT + "FrametapImpl", "nativeCreate", 1);
        break;
      case "no_frame_class":
        try {
          Class.forName(MODEL + "UvcFrameDescriptor");
          ok = false;
        } catch (ClassNotFoundException e) {
          // the rest of the model is still there
          ok = Class.forName(MODEL + "UvcFormatDescriptor") != null && getByValue(5) != null;
        }
        break;
      default:
        ok = false;
    }
    System.out.println(args[0] + (ok ? ": 1 passed, 0 failed" : ": 0 passed, 1 failed"));
    System.exit(ok ? 0 : 1);
  }
}
