// The device file under the real libusb: wrapping, interfaces and the kernel driver, control
// transfers, cancel, close and unplug.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "libusb_fixture.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/lsan_interface.h>
// Allocations made while this object is alive are left out of LeakSanitizer's report. It declares
// a local variable, so the exemption lasts until the enclosing block ends; keep that block as
// small as possible. Without AddressSanitizer the macro expands to nothing.
#define STANDIN_LSAN_IGNORE_SCOPE __lsan::ScopedDisabler lsan_ignore
#endif
#endif
#ifndef STANDIN_LSAN_IGNORE_SCOPE
#define STANDIN_LSAN_IGNORE_SCOPE
#endif

namespace usb_standin::testing {
namespace {

using ::testing::ElementsAre;

// Puts a pipe next to a live camera and checks that ioctl, poll and libusb treat the pipe as an
// ordinary descriptor, even when one poll call mixes the two kinds.
TEST(DeviceFile, OtherDescriptorsKeepTheirOwnBehaviour) {
  auto camera = UvcCamera::create(preset("bulk-uvc10"));
  ASSERT_NE(camera, nullptr);
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  ASSERT_EQ(write(pipe_fds[1], "abc", 3), 3);

  int available = -1;
  ASSERT_EQ(ioctl(pipe_fds[0], FIONREAD, &available), 0);
  EXPECT_EQ(available, 3);
  // usbfs reports a URB ready to be reaped as POLLOUT, so that is the event asked of the camera.
  // No URB was submitted, so poll counts one ready descriptor, the pipe with its three unread
  // bytes.
  struct pollfd fds[2] = {{pipe_fds[0], POLLIN, 0}, {camera->fd(), POLLOUT, 0}};
  ASSERT_EQ(poll(fds, 2, 0), 1);
  EXPECT_EQ(fds[0].revents, POLLIN);
  EXPECT_EQ(fds[1].revents, 0) << "nothing to reap yet";

  // A usbfs request on a pipe is the C library's business: it fails as it does without us.
  unsigned interface = 0;
  // Cleared first so that the ENOTTY below can come from this ioctl and not from an earlier call.
  errno = 0;
  EXPECT_EQ(ioctl(pipe_fds[0], _IOR('U', 15, unsigned int), &interface), -1);
  EXPECT_EQ(errno, ENOTTY);

  Session s;
  // Must come before libusb_init: with a null context the option applies to contexts created
  // later, and it stops libusb from scanning for devices on the host.
  ASSERT_EQ(libusb_set_option(nullptr, LIBUSB_OPTION_NO_DEVICE_DISCOVERY), 0);
  ASSERT_EQ(libusb_init(&s.ctx), 0);
  EXPECT_EQ(libusb_wrap_sys_device(s.ctx, pipe_fds[0], &s.handle), LIBUSB_ERROR_IO);
  EXPECT_EQ(s.handle, nullptr);
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}

// Closing a camera has to forget its descriptor number, because the kernel hands the same number
// to the next file opened. A stale entry would answer usbfs requests meant for an unrelated file.
TEST(DeviceFile, ReusedDescriptorNumberIsNoLongerTheDevice) {
  int number;
  {
    auto camera = UvcCamera::create(preset("bulk-uvc10"));
    ASSERT_NE(camera, nullptr);
    number = camera->fd();
    auto other = UvcCamera::create(preset("bulk-uvc10"));  // keeps the registry non-empty
    ASSERT_NE(other, nullptr);
    camera.reset();
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Guards the premise of the test: if /dev/null got some other number, the ENOTTY check below
    // would prove nothing about reuse.
    ASSERT_EQ(fd, number) << "the lowest free number is taken again";
    unsigned interface = 0;
    errno = 0;
    EXPECT_EQ(ioctl(fd, _IOR('U', 15, unsigned int), &interface), -1);
    EXPECT_EQ(errno, ENOTTY);
    close(fd);
  }
}

TEST(DeviceFile, WrapReadsTheDescriptorsAndTheActiveConfiguration) {
  Session s;
  CameraDefinition def = preset("iso-uvc11");
  def.vendor_id = 0x1234;
  def.product_id = 0x5678;
  // The extra configuration takes value 1 and goes in front, so the camera's own becomes value 2.
  // Code that simply took the first configuration would then fail the checks below.
  def.leading_configurations.push_back(build_configuration(preset("bulk-uvc10"), 1));
  ASSERT_EQ(s.open(def), 0);
  libusb_device* dev = libusb_get_device(s.handle);
  libusb_device_descriptor dd{};
  ASSERT_EQ(libusb_get_device_descriptor(dev, &dd), 0);
  EXPECT_EQ(dd.idVendor, 0x1234);
  EXPECT_EQ(dd.idProduct, 0x5678);
  EXPECT_EQ(dd.bNumConfigurations, 2);
  EXPECT_EQ(libusb_get_device_speed(dev), LIBUSB_SPEED_HIGH);
  int config = -1;
  ASSERT_EQ(libusb_get_configuration(s.handle, &config), 0);
  EXPECT_EQ(config, 2) << "the camera's own configuration is the active one";
  libusb_config_descriptor* cfg = nullptr;
  ASSERT_EQ(libusb_get_active_config_descriptor(dev, &cfg), 0);
  EXPECT_EQ(cfg->bConfigurationValue, 2);
  // Five settings on the streaming interface, numbered 0 to 4.
  EXPECT_EQ(cfg->interface[1].num_altsetting, 5);
  // The descriptor was allocated by libusb for the caller, who has to free it.
  libusb_free_config_descriptor(cfg);
  libusb_config_descriptor* missing = nullptr;
  // The second argument is a zero-based index, not a configuration value: with two configurations,
  // 0 and 1 exist and 2 is the first one past the end.
  EXPECT_EQ(libusb_get_config_descriptor(dev, 2, &missing), LIBUSB_ERROR_NOT_FOUND);
}

// Walks interface 1 through a full cycle, from driver to detached, claimed, released and driver
// again, and tries the calls that are illegal in between.
TEST(DeviceFile, ClaimHandsTheInterfaceOverFromTheKernelDriver) {
  Session s;
  ASSERT_EQ(s.open(preset("bulk-uvc10")), 0);
  UvcCamera& cam = *s.camera;
  EXPECT_EQ(libusb_kernel_driver_active(s.handle, 1), 1);
  EXPECT_EQ(libusb_claim_interface(s.handle, 1), LIBUSB_ERROR_BUSY) << "the driver still has it";
  EXPECT_EQ(libusb_detach_kernel_driver(s.handle, 1), 0);
  EXPECT_EQ(libusb_detach_kernel_driver(s.handle, 1), LIBUSB_ERROR_NOT_FOUND) << "no driver left";
  EXPECT_EQ(libusb_claim_interface(s.handle, 1), 0);
  EXPECT_EQ(cam.kernel_driver(1), "usbfs");
  // A claimed interface has usbfs as its driver. libusb does not count that as a kernel driver, so
  // the answer is the same as for no driver at all.
  EXPECT_EQ(libusb_detach_kernel_driver(s.handle, 1), LIBUSB_ERROR_NOT_FOUND) << "we hold it";
  EXPECT_EQ(libusb_attach_kernel_driver(s.handle, 1), LIBUSB_ERROR_BUSY);
  // Bit n stands for interface n, so interface 1 alone gives 1 << 1 = 0x2.
  EXPECT_EQ(cam.claimed_mask(), 0x2u);
  EXPECT_EQ(libusb_release_interface(s.handle, 1), 0);
  EXPECT_EQ(libusb_attach_kernel_driver(s.handle, 1), 0);
  EXPECT_EQ(cam.kernel_driver(1), "uvcvideo");
  // 7 is a number libusb accepts, so the refusal comes from the device, which has no such
  // interface. 40 is beyond libusb's limit of 32 interfaces and is refused as a bad argument.
  EXPECT_EQ(libusb_claim_interface(s.handle, 7), LIBUSB_ERROR_NOT_FOUND);
  EXPECT_EQ(libusb_claim_interface(s.handle, 40), LIBUSB_ERROR_INVALID_PARAM);
  // The log holds successful changes only: the refused claims, detaches and attach above leave no
  // entry.
  EXPECT_THAT(cam.interface_log(), ElementsAre("detach 1", "claim 1", "release 1", "attach 1"));

  // An interface nobody drives: detach finds nothing and attach finds no driver to bind.
  cam.set_kernel_driver(0, "");
  EXPECT_EQ(libusb_detach_kernel_driver(s.handle, 0), LIBUSB_ERROR_NOT_FOUND);
  EXPECT_EQ(libusb_claim_interface(s.handle, 0), 0);
  EXPECT_EQ(libusb_release_interface(s.handle, 0), 0);
  EXPECT_EQ(libusb_attach_kernel_driver(s.handle, 0), LIBUSB_ERROR_NOT_FOUND);
}

// Arms one errno per case and checks the libusb code it turns into. The mapping depends on the
// request: EINVAL becomes INVALID_PARAM for a detach but NOT_FOUND for an alternate setting.
TEST(DeviceFile, InjectedFailuresReachLibusbAsItsOwnCodes) {
  struct Case {
    Request request;
    int error_number;
    int expected;
  };
  const Case cases[] = {
      {Request::Detach, EPERM, LIBUSB_ERROR_OTHER},  {Request::Detach, EINVAL, LIBUSB_ERROR_INVALID_PARAM},
      {Request::Claim, EBUSY, LIBUSB_ERROR_BUSY},    {Request::Claim, ENOENT, LIBUSB_ERROR_NOT_FOUND},
      {Request::Attach, EBUSY, LIBUSB_ERROR_BUSY},   {Request::Attach, ENODATA, LIBUSB_ERROR_NOT_FOUND},
      {Request::Release, EPERM, LIBUSB_ERROR_OTHER}, {Request::SetInterface, EINVAL, LIBUSB_ERROR_NOT_FOUND},
  };
  for (const Case& c : cases) {
    // A new session per case, so neither driver state nor an unused failure carries over to the
    // next one.
    Session s;
    ASSERT_EQ(s.open(preset("iso-uvc11")), 0);
    // Armed before the preparatory calls in the switch. It waits for its own kind of request, so
    // in the Claim cases the detach still succeeds and the claim is what fails.
    s.camera->fail_next(c.request, c.error_number);
    int got = 0;
    switch (c.request) {
      case Request::Detach:
        got = libusb_detach_kernel_driver(s.handle, 1);
        break;
      case Request::Claim:
        ASSERT_EQ(libusb_detach_kernel_driver(s.handle, 1), 0);
        got = libusb_claim_interface(s.handle, 1);
        break;
      case Request::Attach:
        ASSERT_EQ(libusb_detach_kernel_driver(s.handle, 1), 0);
        got = libusb_attach_kernel_driver(s.handle, 1);
        break;
      case Request::Release:
      case Request::SetInterface:
        // Both requests need an interface that is already claimed, so they share the detach and
        // claim.
        ASSERT_EQ(libusb_detach_kernel_driver(s.handle, 1), 0);
        ASSERT_EQ(libusb_claim_interface(s.handle, 1), 0);
        got = c.request == Request::Release ? libusb_release_interface(s.handle, 1)
                                            : libusb_set_interface_alt_setting(s.handle, 1, 2);
        break;
      default:
        // A request added to the table without a branch here fails instead of comparing the
        // initial 0.
        FAIL();
    }
    EXPECT_EQ(got, c.expected) << static_cast<int>(c.request) << " errno " << c.error_number;
  }
}

TEST(DeviceFile, AlternateSettingsFollowTheConfiguration) {
  Session s;
  ASSERT_EQ(s.open(preset("iso-uvc11")), 0);
  ASSERT_EQ(libusb_detach_kernel_driver(s.handle, 1), 0);
  ASSERT_EQ(libusb_claim_interface(s.handle, 1), 0);
  EXPECT_EQ(libusb_set_interface_alt_setting(s.handle, 1, 4), 0);
  EXPECT_EQ(s.camera->alt_setting(1), 4);
  // The valid settings are 0 to 4, so 5 is the first one refused. The refusal must leave setting 4
  // in place and add nothing to the log.
  EXPECT_EQ(libusb_set_interface_alt_setting(s.handle, 1, 5), LIBUSB_ERROR_NOT_FOUND);
  EXPECT_EQ(s.camera->alt_setting(1), 4);
  EXPECT_EQ(libusb_set_interface_alt_setting(s.handle, 1, 0), 0);
  EXPECT_THAT(s.camera->interface_log(), ElementsAre("detach 1", "claim 1", "alt 1 4", "alt 1 0"));
}

// Runs a probe negotiation against a 26-byte and a 34-byte camera: read the maximum, set a block,
// send one of the wrong length, then read back what the camera settled on.
TEST(DeviceFile, ProbeControlAnswersWithTheBlockOfTheCamerasVersion) {
  struct Case {
    const char* preset;
    size_t length;
    uint32_t clock;  // in the 34-byte answer only
    // Frame intervals count units of 100 ns: 2000000 is 200 ms or 5 frames a second, and 666666 is
    // about 15.
    uint32_t max_interval;
    uint32_t small_frame_bytes;  // frame 2 of format 1
  };
  for (const Case& c : {Case{"bulk-uvc10", 26, 0, 2000000, 320 * 240 * 2},
                        Case{"iso-uvc11", 34, 48000000, 666666, 160 * 120 * 2}}) {
    Session s;
    ASSERT_EQ(s.open(preset(c.preset)), 0);
    // Longer than either answer, so the returned length is the camera's choice and not the
    // buffer's limit. The 0xEE filler makes bytes the camera did not write stand out.
    std::vector<uint8_t> block(48, 0xEE);
    EXPECT_EQ(libusb_control_transfer(s.handle, 0xA1, kUvcGetMax, kProbeControl, 1, block.data(), 48, 0),
              static_cast<int>(c.length));
    ProbeControl max = decode_probe(std::span(block.data(), c.length));
    EXPECT_EQ(max.bFormatIndex, 2);
    EXPECT_EQ(max.bFrameIndex, 2);
    EXPECT_EQ(max.dwFrameInterval, c.max_interval);

    ProbeControl asked;
    asked.bmHint = 1;
    asked.bFormatIndex = 1;
    asked.bFrameIndex = 2;
    asked.dwFrameInterval = 333333;
    block = encode_probe(asked, c.length);
    const auto len = static_cast<uint16_t>(c.length);
    EXPECT_EQ(libusb_control_transfer(s.handle, 0x21, kUvcSetCur, kProbeControl, 1, block.data(), len, 0),
              len);
    // For the 26-byte camera this makes 34 bytes, the other version's valid length, so a block
    // that is well formed elsewhere must stall too. For the 34-byte camera it makes 42.
    std::vector<uint8_t> wrong(c.length + 8, 0);
    EXPECT_EQ(libusb_control_transfer(s.handle, 0x21, kUvcSetCur, kProbeControl, 1, wrong.data(),
                                      static_cast<uint16_t>(wrong.size()), 0),
              LIBUSB_ERROR_PIPE)
        << "a block of the wrong length stalls";
    std::vector<uint8_t> answer(c.length, 0);
    ASSERT_EQ(libusb_control_transfer(s.handle, 0xA1, kUvcGetCur, kProbeControl, 1, answer.data(), len, 0),
              len);
    // These are still the values of the accepted request: had the stalled all-zero block been
    // stored, frame 2 and the interval would be gone. The frame size was not set in the request;
    // the camera fills it in.
    ProbeControl got = decode_probe(answer);
    EXPECT_EQ(got.bFrameIndex, 2);
    EXPECT_EQ(got.dwFrameInterval, 333333u);
    EXPECT_EQ(got.dwMaxVideoFrameSize, c.small_frame_bytes);
    EXPECT_EQ(got.dwClockFrequency, c.clock);

    auto log = s.camera->control_log();
    ASSERT_GE(log.size(), 4u);
    // Counted from the end, since opening the camera may log transfers too. The last four are
    // GET_MAX, the accepted SET_CUR, the refused SET_CUR and GET_CUR, so size - 3 is the accepted
    // one and size - 2 the refused one.
    const ControlRecord& set = log[log.size() - 3];
    EXPECT_EQ(set.setup.bmRequestType, 0x21);
    EXPECT_EQ(set.setup.wValue, kProbeControl);
    EXPECT_EQ(set.setup.wIndex, 1);
    EXPECT_EQ(set.data, block) << "the OUT data stage as sent";
    EXPECT_EQ(log[log.size() - 2].status, -EPIPE);
  }
}

// Queues three faults with overlapping filters and checks which one each request uses up. When
// several match, the one added first wins.
TEST(DeviceFile, ScriptedControlFaults) {
  Session s;
  ASSERT_EQ(s.open(preset("iso-uvc11")), 0);
  std::vector<uint8_t> block(34, 0);
  ControlFault short_answer;
  short_answer.bRequest = kUvcGetCur;
  short_answer.action = ControlFault::Action::Short;
  short_answer.short_length = 2;
  s.camera->control_fault(short_answer);
  ControlFault stall;
  // Matches on the control alone, whatever the request, and lasts for two transfers.
  stall.wValue = kProbeControl;
  stall.count = 2;
  s.camera->control_fault(stall);
  ControlFault error;
  error.bRequest = kUvcGetMax;
  error.action = ControlFault::Action::Error;
  s.camera->control_fault(error);

  // Both the short answer and the stall match this request. The short answer was added first, so
  // two bytes come back and the stall keeps its count of 2.
  EXPECT_EQ(libusb_control_transfer(s.handle, 0xA1, kUvcGetCur, kProbeControl, 1, block.data(), 34, 0), 2);
  EXPECT_EQ(libusb_control_transfer(s.handle, 0xA1, kUvcGetCur, kProbeControl, 1, block.data(), 34, 0),
            LIBUSB_ERROR_PIPE);
  // Asks for the commit control so that the stall, tied to the probe control, does not match. The
  // GET_MAX error applies and one stall is left for the next call.
  EXPECT_EQ(libusb_control_transfer(s.handle, 0xA1, kUvcGetMax, kCommitControl, 1, block.data(), 34, 0),
            LIBUSB_ERROR_IO);
  EXPECT_EQ(libusb_control_transfer(s.handle, 0xA1, kUvcGetCur, kProbeControl, 1, block.data(), 34, 0),
            LIBUSB_ERROR_PIPE);
  EXPECT_EQ(libusb_control_transfer(s.handle, 0xA1, kUvcGetCur, kProbeControl, 1, block.data(), 34, 0), 34)
      << "every fault is used up";
  EXPECT_EQ(libusb_control_transfer(s.handle, 0xA1, kUvcGetCur, kProbeControl, 0, block.data(), 34, 0),
            LIBUSB_ERROR_PIPE)
      << "the control interface has no probe control";
}

TEST(DeviceFile, CancelCompletesOnceOnTheEventThread) {
  Session s;
  ASSERT_EQ(s.open(preset("bulk-uvc10")), 0);
  ASSERT_EQ(libusb_detach_kernel_driver(s.handle, 1), 0);
  ASSERT_EQ(libusb_claim_interface(s.handle, 1), 0);
  EventThread events(s.ctx);
  Transfer t;
  t.fill_bulk(s.handle, 0x81, 0x8000);
  EXPECT_EQ(libusb_cancel_transfer(t.transfer), LIBUSB_ERROR_NOT_FOUND) << "never submitted";
  ASSERT_EQ(libusb_submit_transfer(t.transfer), 0);
  // The 0x8000-byte transfer reaches the camera as a single URB, which is why one discard is
  // expected at the end.
  ASSERT_TRUE(s.camera->wait_until([&] { return s.camera->pending_urbs(0x81) == 1; }));
  // Success means only that the cancel was requested. The transfer stays in flight until its
  // callback has run, hence the wait before the status is read.
  EXPECT_EQ(libusb_cancel_transfer(t.transfer), 0);
  ASSERT_TRUE(t.wait());
  EXPECT_EQ(t.status, LIBUSB_TRANSFER_CANCELLED);
  EXPECT_EQ(t.thread, events.id());
  EXPECT_EQ(libusb_cancel_transfer(t.transfer), LIBUSB_ERROR_NOT_FOUND) << "no longer in flight";
  // The cancels before submission and after completion were refused without a discard reaching the
  // device.
  EXPECT_EQ(s.camera->discards(), 1u);
  EXPECT_EQ(t.calls, 1);
}

TEST(DeviceFile, HeldTransferEndsWithLibusbsTimeOut) {
  Session s;
  ASSERT_NE(s.open_streaming("bulk-uvc10").bFormatIndex, 0);
  // The first event holds the first transfer without data; the second is a three-byte payload for
  // whichever transfer comes next.
  s.camera->queue_in(0x81, {InEvent::nak(), InEvent::payload({2, 0x80, 7})});
  EventThread events(s.ctx);
  Transfer first, second;
  // 30 ms for the transfer that will be held; 0 below means no timeout, so the second can end only
  // through its payload.
  first.fill_bulk(s.handle, 0x81, 64, 30);
  second.fill_bulk(s.handle, 0x81, 64, 0);
  ASSERT_EQ(libusb_submit_transfer(first.transfer), 0);
  ASSERT_EQ(libusb_submit_transfer(second.transfer), 0);
  ASSERT_TRUE(first.wait());
  EXPECT_EQ(first.status, LIBUSB_TRANSFER_TIMED_OUT);
  ASSERT_TRUE(second.wait()) << "the payload after the held one goes to the next transfer";
  EXPECT_EQ(second.status, LIBUSB_TRANSFER_COMPLETED);
  EXPECT_EQ(second.actual_length, 3);
}

TEST(DeviceFile, CloseWithTransfersInFlightLeavesTheirMemoryAlone) {
  Session s;
  ASSERT_NE(s.open_streaming("bulk-uvc10").bFormatIndex, 0);
  {
    EventThread events(s.ctx);
    // On the heap so that it can be freed while the camera still has the URB; a late write into it
    // would then show up under AddressSanitizer.
    auto t = std::make_unique<Transfer>();
    t->fill_bulk(s.handle, 0x81, 512);
    {
      // libusb keeps the URB of a transfer that a close drops: its leak, not ours.
      STANDIN_LSAN_IGNORE_SCOPE;
      ASSERT_EQ(libusb_submit_transfer(t->transfer), 0);
    }
    ASSERT_TRUE(s.camera->wait_until([&] { return s.camera->pending_urbs(0x81) == 1; }));
    s.close_handle();  // libusb drops the transfer without a callback
    EXPECT_EQ(t->calls, 0);
    t.reset();  // and the memory is gone
  }
  // The camera completes the dropped URB now; nobody reaps it, so nothing is written anywhere.
  s.camera->queue_payloads(1, {{2, 0x80, 1, 2, 3}});
  EXPECT_EQ(s.camera->pending_urbs(0x81), 0u);
  // The URB has completed but was never collected, so it waits in the device file. Data is handed
  // over on reaping, which no one does any more.
  EXPECT_EQ(s.camera->reapable_urbs(), 1u);
  // Closing the libusb handle does not close a wrapped descriptor, and claims belong to the open
  // file. Interface 1 therefore still shows as bit 0x2.
  EXPECT_EQ(s.camera->claimed_mask(), 0x2u) << "claims stay with the open device file";
}

TEST(DeviceFile, UnplugEndsEveryTransferAndLaterRequests) {
  Session s;
  ASSERT_EQ(s.open(preset("bulk-uvc10")), 0);
  ASSERT_EQ(libusb_detach_kernel_driver(s.handle, 0), 0);
  ASSERT_EQ(libusb_claim_interface(s.handle, 0), 0);
  ASSERT_EQ(libusb_detach_kernel_driver(s.handle, 1), 0);
  ASSERT_EQ(libusb_claim_interface(s.handle, 1), 0);
  Transfer bulk, status;
  bulk.fill_bulk(s.handle, 0x81, 1024);
  status.fill_interrupt(s.handle, 0x83, 32);
  ASSERT_EQ(libusb_submit_transfer(bulk.transfer), 0);
  ASSERT_EQ(libusb_submit_transfer(status.transfer), 0);
  // No event thread is running yet, which fixes the order: the device is gone before libusb has
  // had a chance to complete either transfer.
  s.camera->unplug();
  // Nobody handles events yet: the transfers are still libusb's, and cancelling says the device
  // is gone.
  EXPECT_EQ(libusb_cancel_transfer(bulk.transfer), LIBUSB_ERROR_NO_DEVICE);
  // A failed cancel does not run the callback; the completion is still to come through event
  // handling.
  EXPECT_EQ(bulk.calls, 0);
  {
    // Handling events is what makes libusb notice the loss and complete both transfers with
    // NO_DEVICE on this thread.
    EventThread events(s.ctx);
    ASSERT_TRUE(bulk.wait());
    ASSERT_TRUE(status.wait());
    EXPECT_EQ(bulk.status, LIBUSB_TRANSFER_NO_DEVICE);
    EXPECT_EQ(status.status, LIBUSB_TRANSFER_NO_DEVICE);
    EXPECT_EQ(status.thread, events.id());
  }
  EXPECT_EQ(libusb_submit_transfer(bulk.transfer), LIBUSB_ERROR_NO_DEVICE);
  EXPECT_EQ(libusb_release_interface(s.handle, 1), LIBUSB_ERROR_NO_DEVICE);
  std::vector<uint8_t> block(26);
  EXPECT_EQ(libusb_control_transfer(s.handle, 0xA1, kUvcGetCur, kProbeControl, 1, block.data(), 26, 0),
            LIBUSB_ERROR_NO_DEVICE);
  // The refused resubmission reports its error through the return value alone, so the count stays
  // at the one callback from the unplug.
  EXPECT_EQ(bulk.calls, 1);
}

}  // namespace
}  // namespace usb_standin::testing
