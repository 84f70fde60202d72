// The JNI bridge of the camera application's USB camera plug-in: one native handle per opened
// camera, the camera's formats as Java model objects, and each frame handed to onNewFrame.
//
// Nothing is cached: every call looks its classes and methods up again. Every failed lookup, Java
// allocation or Java call is logged and its pending exception cleared, so Java sees 0, null or
// false and never an exception from this library.
#include <jni.h>

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "frametap/uvc.h"
#include "orvik/log.h"

namespace {

// Turns Java calls on a jlong handle into calls on the USB Video Class driver, and the driver's
// frames into Java calls. Creation wraps a file descriptor and returns the address of a heap
// record holding a global reference, the host and the camera. That record is also the context
// passed to streaming, so it must stay allocated until the camera is closed. Format queries walk
// the driver's linked lists and build Java objects through static factories. Frames travel the
// other way, on a stream thread that gets its JNI environment from the VM saved at load time.
constexpr const char* kTag = "FrametapNative";
#define FRAMETAP_MODEL "com/quenda/orvik/apps/camera/services/connectivity/plugin/uvc/client/model/"
constexpr const char* kSubtypeClass = FRAMETAP_MODEL "UvcDescriptorSubtype";
constexpr const char* kFrameClass = FRAMETAP_MODEL "UvcFrameDescriptor";
constexpr const char* kFormatClass = FRAMETAP_MODEL "UvcFormatDescriptor";
#undef FRAMETAP_MODEL

// The signatures are assembled from the class paths above, so a renamed model class changes both
// the lookup and the signature. A mismatch with the Java side appears only at run time, as a
// failed method lookup.
const std::string kGetByValueSignature = std::string("(I)L") + kSubtypeClass + ";";
// The seven ints are width, height, default, minimum and maximum interval, interval step and
// interval type; the int array carries the discrete intervals.
const std::string kFrameCreateSignature =
    std::string("(L") + kSubtypeClass + ";IIIIIII[I)L" + kFrameClass + ";";
const std::string kFormatCreateSignature =
    std::string("(L") + kSubtypeClass + ";[L" + kFrameClass + ";)L" + kFormatClass + ";";

// Set in JNI_OnLoad and read later from other threads. The VM pointer is valid on any thread,
// whereas a JNIEnv belongs to the thread it was obtained on.
JavaVM* g_vm = nullptr;

// Allocated with calloc and released with free, so it must stay a plain record without
// constructors. The camera refers to the host and has to be closed before the host is destroyed.
struct frametap_handle {
  jobject object;  // global reference to the FrametapImpl that created the handle
  uvc_host* host;
  uvc_camera_handle* camera;
};

// Java must pass a value that nativeCreate returned and nativeDestroy has not yet released. 0, the
// result of a failed creation, becomes null, which the entry points test for.
frametap_handle* from_java(jlong value) {
  return reinterpret_cast<frametap_handle*>(static_cast<intptr_t>(value));
}

// Clears a pending exception; true when there was one.
bool clear_exception(JNIEnv* env) {
  if (!env->ExceptionCheck()) return false;
  env->ExceptionClear();
  return true;
}

// FindClass leaves an exception pending on failure, and most JNI functions may not be called in
// that state, so it is cleared before anything else runs. The caller owns the returned local
// reference and deletes it.
jclass find_class(JNIEnv* env, const char* path) {
  jclass cls = env->FindClass(path);
  if (!cls) {
    clear_exception(env);
    __orvik_log_print(ORVIK_LOG_WARN, kTag, "No such class: %s", path);
  }
  return cls;
}

// A static factory's answer; null (and no pending exception) when it threw.
jobject call_factory(JNIEnv* env, jclass cls, jmethodID method, ...) {
  va_list args;
  va_start(args, method);
  jobject result = env->CallStaticObjectMethodV(cls, method, args);
  va_end(args);
  // A factory that returns null without throwing gives the same answer as one that throws, so
  // callers have a single failure to handle.
  if (clear_exception(env) && result) {
    env->DeleteLocalRef(result);
    result = nullptr;
  }
  return result;
}

// A static method; `shown` names it in the log line ("No such method in <shown><signature>").
jmethodID find_static_method(JNIEnv* env, jclass cls, const char* name, const std::string& signature,
                             const char* shown) {
  // A method ID is not an object reference, so unlike the class it needs no DeleteLocalRef. It
  // stays valid while the class is loaded.
  jmethodID method = env->GetStaticMethodID(cls, name, signature.c_str());
  if (!method) {
    clear_exception(env);
    __orvik_log_print(ORVIK_LOG_WARN, kTag, "No such method in %s%s", shown, signature.c_str());
  }
  return method;
}

jobject subtype_by_value(JNIEnv* env, unsigned value) {
  jclass cls = find_class(env, kSubtypeClass);
  if (!cls) return nullptr;
  jobject result = nullptr;
  jmethodID get_by_value =
      find_static_method(env, cls, "getByValue", kGetByValueSignature, "UvcDescriptorSubtype: getByValue");
  if (get_by_value) {
    // The value goes through C varargs, where nothing converts it to the type in the signature;
    // the cast makes it the jint that "(I)" promises.
    result = call_factory(env, cls, get_by_value, static_cast<jint>(value));
    if (!result) __orvik_log_print(ORVIK_LOG_WARN, kTag, "No such enum in UvcDescriptorSubtype: %u", value);
  }
  env->DeleteLocalRef(cls);
  return result;
}

jobject descriptor_subtype(JNIEnv* env, unsigned value) {
  jobject subtype = subtype_by_value(env, value);
  if (!subtype) __orvik_log_print(ORVIK_LOG_WARN, kTag, "Could not create UvcDescriptorSubtype!");
  return subtype;
}

// Builds one Java frame descriptor: the subtype object first, then the interval array, then the
// factory call. A missing subtype or class gives null, and the caller owns a non-null result.
jobject convert_frame(JNIEnv* env, const uvc_frame_desc* frame) {
  jobject subtype = descriptor_subtype(env, frame->bDescriptorSubtype);
  if (!subtype) return nullptr;
  const size_t count = frame->bFrameIntervalType;
  // A continuous frame has interval type 0 and gets an empty array; its range is in the minimum,
  // maximum and step values instead.
  jintArray intervals = env->NewIntArray(static_cast<jsize>(count));
  // A failed allocation does not end the conversion: create is still called, with null in place of
  // the array.
  if (!intervals) {
    clear_exception(env);
    __orvik_log_print(ORVIK_LOG_WARN, kTag, "Could not allocate an int array of length %zu!", count);
  } else if (count > 0) {
    // Copies bFrameIntervalType values and leaves out the terminating 0: with type 3, three of the
    // four stored values reach Java. Java has no unsigned int, so a value above 0x7FFFFFFF arrives
    // as a negative number with the same bits.
    env->SetIntArrayRegion(intervals, 0, static_cast<jsize>(count),
                           reinterpret_cast<const jint*>(frame->intervals));
  }
  jclass cls = find_class(env, kFrameClass);
  if (!cls) {
    env->DeleteLocalRef(intervals);
    env->DeleteLocalRef(subtype);
    return nullptr;
  }
  jobject result = nullptr;
  jmethodID create =
      find_static_method(env, cls, "create", kFrameCreateSignature, "UvcFrameDescriptor: create");
  if (create) {
    // Order and types must follow kFrameCreateSignature exactly, since varargs are not checked.
    // The casts also widen the 8- and 16-bit fields without changing their values.
    result = call_factory(
        env, cls, create, subtype, static_cast<jint>(frame->wWidth), static_cast<jint>(frame->wHeight),
        static_cast<jint>(frame->dwDefaultFrameInterval), static_cast<jint>(frame->dwMinFrameInterval),
        static_cast<jint>(frame->dwMaxFrameInterval), static_cast<jint>(frame->dwFrameIntervalStep),
        static_cast<jint>(frame->bFrameIntervalType), intervals);
    if (!result) __orvik_log_print(ORVIK_LOG_WARN, kTag, "Could not create UvcFrameDescriptor!");
  }
  // Local references would otherwise last until the native method returns to Java. One query
  // converts every frame of every format, so they are dropped here to keep the local reference
  // table from filling up.
  env->DeleteLocalRef(cls);
  env->DeleteLocalRef(intervals);
  env->DeleteLocalRef(subtype);
  return result;
}

// An object array of `count` elements of class `path`, each made by convert(i); null on failure.
template <typename Convert>
jobjectArray build_array(JNIEnv* env, const char* path, size_t count, Convert convert) {
  jclass cls = find_class(env, path);
  if (!cls) return nullptr;
  // The elements start as null. A count of 0 gives an empty array, which callers can tell from the
  // null that means failure.
  jobjectArray array = env->NewObjectArray(static_cast<jsize>(count), cls, nullptr);
  if (!array) {
    clear_exception(env);
    __orvik_log_print(ORVIK_LOG_WARN, kTag, "Could not allocate an object array of length %zu!", count);
  } else {
    for (size_t i = 0; i < count; ++i) {
      // A failed conversion stores null at its index and the loop goes on, so positions in the
      // array still match those in the driver's list.
      jobject element = convert(i);
      env->SetObjectArrayElement(array, static_cast<jsize>(i), element);
      env->DeleteLocalRef(element);
    }
  }
  env->DeleteLocalRef(cls);
  return array;
}

template <typename T>
size_t list_length(const T* item) {
  size_t n = 0;
  for (; item; item = item->next) ++n;
  return n;
}

// The index must be below list_length of the same list, as the walk does not test for the end. It
// starts from the head each time: filling an array from four items takes 0 + 1 + 2 + 3 = 6 steps,
// fine for short descriptor lists.
template <typename T>
const T* list_at(const T* item, size_t index) {
  while (index-- > 0) item = item->next;
  return item;
}

// Nests the conversions: the frame array is built first because create takes it as an argument. A
// missing array ends the conversion, while a single frame that failed is only a null element in
// it.
jobject convert_format(JNIEnv* env, const uvc_format_desc* format) {
  jobject subtype = descriptor_subtype(env, format->bDescriptorSubtype);
  if (!subtype) return nullptr;
  jobjectArray frames = build_array(env, kFrameClass, list_length(format->frames),
                                    [&](size_t i) { return convert_frame(env, list_at(format->frames, i)); });
  if (!frames) {
    env->DeleteLocalRef(subtype);
    return nullptr;
  }
  jclass cls = find_class(env, kFormatClass);
  if (!cls) {
    env->DeleteLocalRef(frames);
    env->DeleteLocalRef(subtype);
    return nullptr;
  }
  jobject result = nullptr;
  jmethodID create = find_static_method(env, cls, "create", kFormatCreateSignature, "UvcFormatDescriptor: ");
  if (create) result = call_factory(env, cls, create, subtype, frames);
  env->DeleteLocalRef(cls);
  env->DeleteLocalRef(frames);
  env->DeleteLocalRef(subtype);
  return result;
}

// Asks the VM for the environment instead of taking one as a parameter. On a thread not attached
// to the VM, GetEnv fails; the function then logs and returns with the reference still held.
void release_global_reference(jobject object) {
  JNIEnv* env = nullptr;
  if (!g_vm || g_vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6) != JNI_OK) {
    __orvik_log_print(ORVIK_LOG_WARN, kTag, "JNI environment is not available during destruction!");
    return;
  }
  env->DeleteGlobalRef(object);
}

// The class is taken from the object, not looked up by path. On a thread attached from native
// code, FindClass uses the system class loader, which does not know the application's classes.
void deliver_frame(JNIEnv* env, jobject object, const uvc_video_frame* frame) {
  jclass cls = env->GetObjectClass(object);
  if (!cls) {
    clear_exception(env);
    __orvik_log_print(ORVIK_LOG_WARN, kTag, "Global object class cannot be found!");
    return;
  }
  jmethodID on_new_frame = env->GetMethodID(cls, "onNewFrame", "(Ljava/nio/ByteBuffer;)V");
  if (!on_new_frame) {
    clear_exception(env);
    __orvik_log_print(ORVIK_LOG_WARN, kTag, "The onNewFrame(ByteBuffer) callback method cannot be found!");
  } else {
    // The buffer wraps the frame record without a copy; it is valid only during the call.
    jobject buffer = env->NewDirectByteBuffer(frame->data, static_cast<jlong>(frame->data_bytes));
    if (buffer) {
      // The call is synchronous, so the frame memory stays in place while Java reads it. The
      // stream reuses that memory for later frames, so Java has to copy whatever it wants to keep.
      env->CallVoidMethod(object, on_new_frame, buffer);
      env->DeleteLocalRef(buffer);
    }
    // Covers both a failed buffer creation and an exception thrown by onNewFrame. Left pending, it
    // would still be there for the JNI calls that follow.
    clear_exception(env);
  }
  env->DeleteLocalRef(cls);
}

// Runs on the stream's frame thread, which is attached to the VM for each frame.
void on_frame(const uvc_video_frame* frame, void* context) {
  auto* handle = static_cast<frametap_handle*>(context);
  if (!handle) return;
  JNIEnv* env = nullptr;
  // Three outcomes: an attached thread uses its environment as it is, a detached one is attached
  // for this frame, and any other status drops the frame.
  jint status = g_vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6);
  bool attached = false;
  if (status == JNI_EDETACHED) {
    status = g_vm->AttachCurrentThread(reinterpret_cast<void**>(&env), nullptr);
    if (status != JNI_OK) {
      __orvik_log_print(ORVIK_LOG_ERROR, kTag, "Error attaching current thread! (%d)", status);
      return;
    }
    attached = true;
  } else if (status != JNI_OK) {
    return;
  }
  deliver_frame(env, handle->object, frame);
  // Detaches only what was attached here. A thread that already belonged to the VM keeps its
  // attachment, which its Java callers still need.
  if (attached) g_vm->DetachCurrentThread();
}

}  // namespace

// The VM finds native methods by this name, built from the package, the class and the method.
// Moving or renaming FrametapImpl in Java means changing the prefix here.
#define FRAMETAP_NATIVE(name) \
  Java_com_quenda_orvik_apps_camera_services_connectivity_plugin_uvc_client_FrametapImpl_##name

extern "C" {

// Runs when the library is loaded, before Java can call a native method, so g_vm is set before a
// frame can arrive.
JNIEXPORT jint JNI_OnLoad(JavaVM* vm, void* /*reserved*/) {
  g_vm = vm;
  return JNI_VERSION_1_6;
}

JNIEXPORT jlong JNICALL FRAMETAP_NATIVE(nativeCreate)(JNIEnv* env, jobject thiz, jint fd) {
  // Zeroed memory leaves host and camera null until their steps succeed.
  auto* handle = static_cast<frametap_handle*>(calloc(1, sizeof(frametap_handle)));
  if (!handle) return 0;
  // `thiz` is a local reference that ends with this call. The frame thread uses the object later,
  // which takes a global reference; that in turn keeps the Java object from being collected until
  // nativeDestroy.
  handle->object = env->NewGlobalRef(thiz);
  // With a null context libusb applies the option to contexts created afterwards, so this has to
  // come before uvc_host_create. The camera is opened from the given descriptor and needs no
  // device scan.
  int status = libusb_set_option(nullptr, LIBUSB_OPTION_NO_DEVICE_DISCOVERY);
  if (status != 0) {
    __orvik_log_print(ORVIK_LOG_ERROR, kTag, "Error setting USB option! (%d)", status);
  } else if ((status = uvc_host_create(nullptr, &handle->host)) < 0) {
    __orvik_log_print(ORVIK_LOG_ERROR, kTag, "Error initializing UVC! (%d)", status);
  } else if ((status = uvc_camera_wrap(fd, handle->host, &handle->camera)) < 0) {
    __orvik_log_print(ORVIK_LOG_ERROR, kTag, "Error wrapping UVC file descriptor! (%d)", status);
    // Only the wrap step can fail with a host already in existence, so the host is destroyed in
    // this branch and not in the shared cleanup below.
    uvc_host_destroy(handle->host);
    handle->host = nullptr;
  }
  if (status == 0) return static_cast<jlong>(reinterpret_cast<intptr_t>(handle));
  release_global_reference(handle->object);
  free(handle);
  return 0;
}

JNIEXPORT void JNICALL FRAMETAP_NATIVE(nativeDestroy)(JNIEnv* /*env*/, jobject /*thiz*/, jlong value) {
  frametap_handle* handle = from_java(value);
  // Refused inside onNewFrame: the frame thread cannot wait for itself.
  if (!handle || uvc_camera_in_frame_callback(handle->camera)) return;
  // Closing comes first because a frame still being delivered uses handle->object and the record
  // itself. The global reference and the memory are given up once the camera and the host are
  // gone.
  uvc_camera_close(handle->camera);
  uvc_host_destroy(handle->host);
  release_global_reference(handle->object);
  free(handle);
}

JNIEXPORT jobjectArray JNICALL FRAMETAP_NATIVE(nativeFormatDescriptors)(JNIEnv* env, jobject /*thiz*/,
                                                                        jlong value) {
  frametap_handle* handle = from_java(value);
  if (!handle || !handle->camera) return nullptr;
  // Only the first streaming interface is reported. A camera without one, or without formats,
  // gives an empty array, while null stands for a bad handle or a failed array.
  const uvc_vs_interface* first = handle->camera->info->stream_interfaces;
  const uvc_format_desc* formats = first ? first->formats : nullptr;
  jobjectArray result = build_array(env, kFormatClass, list_length(formats),
                                    [&](size_t i) { return convert_format(env, list_at(formats, i)); });
  if (!result) __orvik_log_print(ORVIK_LOG_WARN, kTag, "Could not create UvcFormatDescriptor!");
  return result;
}

JNIEXPORT jboolean JNICALL FRAMETAP_NATIVE(nativeStartStreaming)(JNIEnv* /*env*/, jobject /*thiz*/,
                                                                 jlong value, jint pixel_format, jint width,
                                                                 jint height, jint fps) {
  frametap_handle* handle = from_java(value);
  if (!handle || !handle->camera) return JNI_FALSE;
  // Negotiation fills this block from the requested format, size and rate, and the same block then
  // starts the stream. Streaming is not attempted when negotiation fails.
  uvc_stream_params params{};
  int status = uvc_params_negotiate(handle->camera, &params, pixel_format, width, height, fps);
  if (status < 0) {
    __orvik_log_print(ORVIK_LOG_ERROR, kTag,
                      "Error getting stream control in format (%d) at %dx%d@%dfps! (%d)", pixel_format, width,
                      height, fps, status);
    return JNI_FALSE;
  }
  // The handle itself is the callback context, and on_frame reads its object for each frame.
  status = uvc_streaming_begin(handle->camera, &params, on_frame, handle);
  if (status < 0) {
    __orvik_log_print(ORVIK_LOG_ERROR, kTag, "Error starting streaming in format (%d) at %dx%d@%dfps! (%d)",
                      pixel_format, width, height, fps, status);
    return JNI_FALSE;
  }
  return JNI_TRUE;
}

JNIEXPORT void JNICALL FRAMETAP_NATIVE(nativeStopStreaming)(JNIEnv* /*env*/, jobject /*thiz*/, jlong value) {
  // Ends the camera's streams and leaves the handle allocated; nativeDestroy is still needed to
  // release it.
  frametap_handle* handle = from_java(value);
  if (handle && handle->camera) uvc_streaming_end_all(handle->camera);
}

}  // extern "C"
