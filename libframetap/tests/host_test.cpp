// Interface claims with the kernel-driver hand-over, the status interrupt transfer and closing.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "camera_fixture.h"

namespace frametap_test {
namespace {

using usb_standin::InEvent;
using usb_standin::Request;
using Log = std::vector<std::string>;

// Counts submissions ever made on the endpoint, finished ones included, so a resubmission shows as
// 2 even after the first transfer has completed.
size_t submissions(const usb_standin::UvcCamera& camera, uint8_t endpoint) {
  size_t n = 0;
  for (const auto& urb : camera.urb_log()) n += urb.endpoint == endpoint;
  return n;
}

// Every test starts with a freshly opened camera whose interface 0 is already detached from its
// kernel driver and claimed.
class Claims : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(cam.open(preset("bulk-uvc10")), UVC_SUCCESS); }
  // The interface log since the open (which detached and claimed interface 0).
  Log log_since_open() {
    Log log = cam.camera->interface_log();
    return Log(log.begin() + 2, log.end());
  }
  OpenCamera cam;
};

// Claiming twice and releasing twice succeeds, yet the log gains a single detach, claim, release
// and attach: the repeats send no request. The mask has one bit per interface, so 0x3 means
// interfaces 0 and 1.
TEST_F(Claims, ClaimAndReleaseHandTheInterfaceOverOnce) {
  EXPECT_EQ(cam.camera->interface_log(), (Log{"detach 0", "claim 0"}));
  EXPECT_EQ(uvc_interface_claim(cam.handle, 1), UVC_SUCCESS);
  EXPECT_EQ(uvc_interface_claim(cam.handle, 1), UVC_SUCCESS);
  EXPECT_EQ(cam.handle->claimed_mask, 0x3u);
  EXPECT_EQ(cam.camera->kernel_driver(1), "usbfs");  // held by this process
  EXPECT_EQ(uvc_interface_release(cam.handle, 1), UVC_SUCCESS);
  EXPECT_EQ(uvc_interface_release(cam.handle, 1), UVC_SUCCESS);
  EXPECT_EQ(log_since_open(), (Log{"detach 1", "claim 1", "release 1", "attach 1"}));
  EXPECT_EQ(cam.camera->kernel_driver(1), "uvcvideo");
  EXPECT_EQ(cam.handle->claimed_mask, 0x1u);
}

TEST_F(Claims, InterfaceNumbersOutsideTheMaskAreRefused) {
  // 32 is the first number past bits 0 to 31, and -1 checks the lower bound. The empty log proves
  // that the refusal comes before any request to the device.
  for (int n : {32, 255, -1}) {
    EXPECT_EQ(uvc_interface_claim(cam.handle, n), UVC_ERROR_INVALID_PARAM) << n;
    EXPECT_EQ(uvc_interface_release(cam.handle, n), UVC_ERROR_INVALID_PARAM) << n;
  }
  EXPECT_TRUE(log_since_open().empty());
}

// Kernel-driver results at claim and release: which let the request go on, which are returned.
TEST_F(Claims, KernelDriverResultsTable) {
  struct Case {
    const char* name;
    Request request;
    int error_number;  // injected errno; 0 for none
    bool driver_bound;
    int claim_status;
    int release_status;
  };
  // After a refused detach or a busy claim nothing is held, so the release that follows has
  // nothing to do and succeeds. A missing driver at attach (ENODATA) is not an error. A busy
  // attach is returned, but the interface was already released by then, so its bit is cleared all
  // the same.
  const Case cases[] = {
      {"driver bound", Request::Detach, 0, true, UVC_SUCCESS, UVC_SUCCESS},
      {"no driver at claim or release", Request::Detach, 0, false, UVC_SUCCESS, UVC_SUCCESS},
      {"detach refused", Request::Detach, EPERM, true, LIBUSB_ERROR_OTHER, UVC_SUCCESS},
      {"claim busy", Request::Claim, EBUSY, true, LIBUSB_ERROR_BUSY, UVC_SUCCESS},
      {"attach finds no driver", Request::Attach, ENODATA, true, UVC_SUCCESS, UVC_SUCCESS},
      {"attach busy", Request::Attach, EBUSY, true, UVC_SUCCESS, LIBUSB_ERROR_BUSY},
  };
  // The rows share one camera, so each has to end with interface 1 released. The driver binding is
  // set anew every time because a row may leave it changed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cam.camera->set_kernel_driver(1, c.driver_bound ? "uvcvideo" : "");
    if (c.error_number) cam.camera->fail_next(c.request, c.error_number);
    EXPECT_EQ(uvc_interface_claim(cam.handle, 1), c.claim_status);
    EXPECT_EQ((cam.handle->claimed_mask & 2u) != 0, c.claim_status == UVC_SUCCESS);
    EXPECT_EQ(uvc_interface_release(cam.handle, 1), c.release_status);
    EXPECT_EQ(cam.handle->claimed_mask & 2u, 0u);
    EXPECT_EQ(cam.camera->claimed_mask() & 2u, 0u);
  }
}

// Unlike a failed attach, a failed release leaves the interface held. Its bit must stay set, or
// the second call would take it for released and do nothing.
TEST_F(Claims, FailedReleaseKeepsTheBit) {
  ASSERT_EQ(uvc_interface_claim(cam.handle, 1), UVC_SUCCESS);
  cam.camera->fail_next(Request::Release, EINVAL);
  EXPECT_EQ(uvc_interface_release(cam.handle, 1), LIBUSB_ERROR_OTHER);
  EXPECT_EQ(cam.handle->claimed_mask, 0x3u);
  EXPECT_EQ(uvc_interface_release(cam.handle, 1), UVC_SUCCESS);
}

TEST(Release, InterfaceWithAlternateSettingsGoesBackToSettingZeroFirst) {
  OpenCamera cam;
  ASSERT_EQ(cam.open(preset("iso-uvc11")), UVC_SUCCESS);
  ASSERT_EQ(uvc_interface_claim(cam.handle, 1), UVC_SUCCESS);
  // Moves the interface off setting 0 so that the reset is visible in the log. It has to precede
  // the release, as an interface can be switched only while it is claimed.
  ASSERT_EQ(libusb_set_interface_alt_setting(cam.handle->usb_handle, 1, 3), 0);
  EXPECT_EQ(uvc_interface_release(cam.handle, 1), UVC_SUCCESS);
  Log log = cam.camera->interface_log();
  EXPECT_EQ(Log(log.end() - 3, log.end()), (Log{"alt 1 0", "release 1", "attach 1"}));
}

// What the status transfer does after each kind of completion.
TEST(StatusTransfer, ResubmittedOrNotByCompletion) {
  struct Case {
    const char* name;
    InEvent event;
    bool resubmitted;
  };
  const Case cases[] = {
      {"status packet", InEvent::payload({0x01, 0x01, 0x00, 0x00}), true},
      {"stall", InEvent::stall(), true},
      {"overflow", InEvent::overflow(), true},
      {"error", InEvent::error(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenCamera cam;
    ASSERT_EQ(cam.open(preset("bulk-uvc10")), UVC_SUCCESS);
    // The first transfer submitted by the open is the status transfer, with a 32-byte buffer.
    ASSERT_EQ(cam.camera->urb_log().at(0).buffer_length, 32);
    ASSERT_EQ(submissions(*cam.camera, 0x83), 1u);
    cam.camera->queue_status(c.event);
    // One submission from the open, plus one more if the completion leads to a resubmission.
    const size_t expected = c.resubmitted ? 2 : 1;
    // Completions are handled on another thread, so the counts are polled together. For the error
    // row the submission count is already 1 before the event is handled; the drained queue and the
    // zero pending transfers are what show that it was.
    ASSERT_TRUE(cam.camera->wait_until([&] {
      return cam.camera->queued_events(0x83) == 0 && cam.camera->reapable_urbs() == 0 &&
             submissions(*cam.camera, 0x83) == expected &&
             cam.camera->pending_urbs(0x83) == (c.resubmitted ? 1u : 0u);
    }));
    cam.close();
    // Closing cancels the pending transfer, and that cancellation must not cause another
    // submission.
    EXPECT_EQ(submissions(*cam.camera, 0x83), expected);
    EXPECT_EQ(cam.camera->pending_urbs(0x83), 0u);
  }
}

TEST(StatusTransfer, FailedSubmitFailsTheOpenAndSaysSo) {
  auto def = preset("bulk-uvc10");
  OpenCamera cam;
  // Built by hand instead of through open(), because the failure has to be injected after the
  // camera exists and before it is wrapped.
  cam.camera = usb_standin::UvcCamera::create(def);
  cam.camera->fail_next(Request::Submit, ENOMEM);
  ASSERT_EQ(uvc_host_create(nullptr, &cam.host), UVC_SUCCESS);
  ::testing::internal::CaptureStderr();
  int status = uvc_camera_wrap(cam.camera->fd(), cam.host, &cam.handle);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, LIBUSB_ERROR_NO_MEM);
  EXPECT_NE(err.find("uvc: device has a status interrupt endpoint, but unable to read from it\n"),
            std::string::npos);
  EXPECT_EQ(cam.handle, nullptr);
  EXPECT_EQ(cam.host->open_cameras, nullptr);
  // The open is undone completely: no event thread, no claim, and interface 0 back with its kernel
  // driver.
  EXPECT_FALSE(cam.host->event_thread_started);
  EXPECT_EQ(cam.camera->claimed_mask(), 0u);
  EXPECT_EQ(cam.camera->kernel_driver(0), "uvcvideo");
}

TEST(Close, LeavesNothingClaimedReferencedOrInFlight) {
  OpenCamera cam;
  ASSERT_EQ(cam.open(preset("two-streams")), UVC_SUCCESS);
  ASSERT_TRUE(cam.host->event_thread_started);
  ASSERT_EQ(uvc_interface_claim(cam.handle, 1), UVC_SUCCESS);
  ASSERT_EQ(uvc_interface_claim(cam.handle, 2), UVC_SUCCESS);
  // Bits 0, 1 and 2: the control interface from the open and the two streaming interfaces claimed
  // above. Closing has to release the caller's claims as well as its own.
  ASSERT_EQ(cam.camera->claimed_mask(), 0x7u);
  cam.close();
  EXPECT_EQ(cam.camera->claimed_mask(), 0u);
  EXPECT_EQ(cam.camera->pending_urbs(0x83), 0u);
  EXPECT_EQ(cam.camera->reapable_urbs(), 0u);
  for (uint8_t n = 0; n < 3; ++n) EXPECT_EQ(cam.camera->kernel_driver(n), "uvcvideo") << int(n);
}

TEST(Close, UnpluggedCameraClosesToo) {
  OpenCamera cam;
  ASSERT_EQ(cam.open(preset("bulk-uvc10")), UVC_SUCCESS);
  // From here on the device is gone, yet closing must still return and leave no status transfer
  // pending.
  cam.camera->unplug();
  cam.close();
  EXPECT_EQ(cam.handle, nullptr);
  EXPECT_EQ(cam.camera->pending_urbs(0x83), 0u);
}

}  // namespace
}  // namespace frametap_test
