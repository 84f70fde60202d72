// Video streams from the simulated camera through the real libusb: bulk, isochronous and status
// interrupt transfers completing on an event thread, and the stream faults.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "libusb_fixture.h"

namespace usb_standin::testing {
namespace {

// A session with the streaming interface claimed and a format/frame committed.
class Stream : public ::testing::Test {
 protected:
  // A failed step leaves bFormatIndex at 0, which differs from the formats 1 and 2 used here, so
  // the check also catches a failed open or claim.
  void open(const char* name, uint8_t format = 1, uint8_t frame = 1) {
    committed = s.open_streaming(name, format, frame);
    ASSERT_EQ(committed.bFormatIndex, format);
  }

  // Submits `count` transfers that resubmit themselves until `frames_wanted` frames arrived, and
  // returns the frames put back together from the payloads.
  std::vector<std::vector<uint8_t>> receive(std::vector<std::unique_ptr<Transfer>>& transfers,
                                            size_t frames_wanted) {
    // Transfers are taken in rotation, in the order they were submitted, because that is the order
    // in which the endpoint fills them and Reassembler needs the payloads in sequence. The list
    // must not be empty, and its transfers must be new: submitted starts at 0 and is compared with
    // the running calls count of each transfer.
    Reassembler frames;
    EventThread events(s.ctx);
    std::vector<int> submitted(transfers.size(), 0);
    for (size_t i = 0; i < transfers.size(); ++i) {
      EXPECT_EQ(libusb_submit_transfer(transfers[i]->transfer), 0);
      ++submitted[i];
    }
    size_t next = 0;
    while (frames.frames.size() < frames_wanted) {
      Transfer& t = *transfers[next];
      // Waits for the latest submission of this transfer: after two submissions it takes a calls
      // count of 2, so the earlier completion is not read twice.
      if (!t.wait(submitted[next])) {
        ADD_FAILURE() << "transfer " << next << " did not complete";
        break;
      }
      EXPECT_EQ(t.thread, events.id());
      EXPECT_EQ(t.status, LIBUSB_TRANSFER_COMPLETED);
      if (t.transfer->type == LIBUSB_TRANSFER_TYPE_ISOCHRONOUS) {
        size_t offset = 0;
        for (const auto& p : t.packets) {
          EXPECT_EQ(p.status, LIBUSB_TRANSFER_COMPLETED);
          frames.add(t.data.data() + offset, p.actual_length);
          // Advances by the length reserved for the packet, not by what arrived. With 3072-byte
          // packets the third one starts at 6144 even if the first two were short. Empty packets
          // are ignored by add.
          offset += p.length;
        }
      } else {
        frames.add(t.data.data(), static_cast<size_t>(t.actual_length));
      }
      // Once enough frames are in, this transfer stays idle, and the final wait for it returns at
      // once.
      if (frames.frames.size() < frames_wanted) {
        EXPECT_EQ(libusb_submit_transfer(t.transfer), 0);
        ++submitted[next];
      }
      next = (next + 1) % transfers.size();
    }
    // Every transfer is back before the event thread stops.
    for (size_t i = 0; i < transfers.size(); ++i) {
      // The result is ignored because an idle transfer has nothing to cancel. A pending one still
      // gets its callback, which raises calls to the number awaited below. Only then may the
      // callers free the transfers.
      libusb_cancel_transfer(transfers[i]->transfer);
      EXPECT_TRUE(transfers[i]->wait(submitted[i]));
    }
    return frames.frames;
  }

  Session s;
  ProbeControl committed;
};

// The fixture's open would commit, so the steps before it are done by hand. The transfer submitted
// before the commit stays pending and is completed by a payload queued later.
TEST_F(Stream, NothingFlowsBeforeTheCommit) {
  ASSERT_EQ(s.open(preset("bulk-uvc10")), 0);
  ASSERT_EQ(libusb_detach_kernel_driver(s.handle, 1), 0);
  ASSERT_EQ(libusb_claim_interface(s.handle, 1), 0);
  s.camera->queue_payloads(1, {{2, 0x80, 1}});
  EventThread events(s.ctx);
  Transfer t;
  t.fill_bulk(s.handle, 0x81, 64);
  ASSERT_EQ(libusb_submit_transfer(t.transfer), 0);
  // The timeout is the expected result here, so it is kept to 100 ms.
  EXPECT_FALSE(t.wait(1, 100));
  EXPECT_EQ(s.camera->queued_events(0x81), 1u);
  s.camera->clear_in(0x81);
  // One byte longer than the cleared payload, so that actual_length tells the two apart: 4 against
  // 3.
  s.camera->queue_payloads(1, {{2, 0x80, 1, 2}});
  ASSERT_FALSE(negotiate_and_commit(s.handle, 1, 1, 1, 333333, 26).empty());
  ASSERT_TRUE(t.wait());
  EXPECT_EQ(t.actual_length, 4) << "the cleared payload never went out";
}

// Frames of 640 x 480 at two bytes per pixel are 614400 bytes, far more than one 32768-byte
// payload, so each has to be put back together from several transfers.
TEST_F(Stream, BulkFramesArriveWhole) {
  open("bulk-uvc10");
  EXPECT_EQ(committed.dwMaxPayloadTransferSize, 0x8000u);
  EXPECT_EQ(committed.dwMaxVideoFrameSize, 640u * 480 * 2);
  PayloadOptions options;
  options.header_length = 12;
  std::vector<std::vector<uint8_t>> sent = s.camera->queue_test_frames(1, 3, options);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].size(), 640u * 480 * 2);
  std::vector<std::unique_ptr<Transfer>> transfers;
  for (int i = 0; i < 4; ++i) {
    transfers.push_back(std::make_unique<Transfer>());
    // The buffer takes the largest payload the camera committed to, header included; a smaller one
    // could end in an overflow.
    transfers.back()->fill_bulk(s.handle, 0x81, static_cast<int>(committed.dwMaxPayloadTransferSize));
  }
  std::vector<std::vector<uint8_t>> got = receive(transfers, 3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got, sent);
  const UrbRecord first = s.camera->urb_log().back();
  // A transfer divided among several URBs would log a smaller length than the 32768 bytes asked
  // for.
  EXPECT_EQ(first.buffer_length, 0x8000) << "one URB per bulk transfer";
}

TEST_F(Stream, IsochronousFramesArriveWhole) {
  open("iso-uvc11");
  // Alternate setting 0 has no streaming endpoint, so one with bandwidth is selected before
  // anything is submitted. In 0x1400 the low 11 bits give 1024 bytes and the next two bits give 2
  // additional transactions, hence 3 x 1024 = 3072.
  ASSERT_EQ(libusb_set_interface_alt_setting(s.handle, 1, 4), 0);
  EXPECT_EQ(s.camera->payload_limit(1), 3072u) << "0x1400: 1024 bytes, 3 per microframe";
  std::vector<std::vector<uint8_t>> sent = s.camera->queue_test_frames(1, 2);
  std::vector<std::unique_ptr<Transfer>> transfers;
  for (int i = 0; i < 6; ++i) {
    transfers.push_back(std::make_unique<Transfer>(8));
    transfers.back()->fill_iso(s.handle, 0x81, 8, 3072);
  }
  EXPECT_EQ(receive(transfers, 2), sent);
  const UrbRecord urb = s.camera->urb_log().back();
  // 0 is the usbfs URB type for isochronous transfers.
  EXPECT_EQ(urb.type, 0);
  EXPECT_EQ(urb.packet_lengths, std::vector<unsigned>(8, 3072));
}

TEST_F(Stream, SuperSpeedPacketsUseTheCompanionsBytesPerInterval) {
  open("ss-uvc15", 2, 1);
  ASSERT_EQ(libusb_set_interface_alt_setting(s.handle, 1, 2), 0);
  // 8192 is more than the 3072 bytes a high-speed endpoint can carry per microframe, so the packet
  // size field read the high-speed way could not give this limit.
  EXPECT_EQ(s.camera->payload_limit(1), 8192u);
  std::vector<std::vector<uint8_t>> sent = s.camera->queue_test_frames(1, 2);
  // 12 bits per pixel: 460800 bytes.
  EXPECT_EQ(sent[0].size(), 640u * 480 * 3 / 2);
  std::vector<std::unique_ptr<Transfer>> transfers;
  for (int i = 0; i < 4; ++i) {
    transfers.push_back(std::make_unique<Transfer>(8));
    transfers.back()->fill_iso(s.handle, 0x81, 8, 8192);
  }
  EXPECT_EQ(receive(transfers, 2), sent);
}

// No event thread runs at first, so the finished URB waits in the camera and the callback does not
// run. Keep synchronous libusb calls out of the stretch between the submit and the failed wait:
// they handle events themselves and could run the callback on the test thread.
TEST_F(Stream, CompletionsRunOnlyWhereEventsAreHandled) {
  open("bulk-uvc10");
  s.camera->queue_payloads(1, {{2, 0x80, 9, 9}});
  Transfer t;
  t.fill_bulk(s.handle, 0x81, 64);
  ASSERT_EQ(libusb_submit_transfer(t.transfer), 0);
  EXPECT_EQ(s.camera->reapable_urbs(), 1u) << "the camera answered at once";
  EXPECT_FALSE(t.wait(1, 100)) << "but nobody handles events yet";
  EventThread events(s.ctx);
  ASSERT_TRUE(t.wait());
  EXPECT_EQ(t.thread, events.id());
  EXPECT_EQ(std::vector<uint8_t>(t.data.begin(), t.data.begin() + 4), (std::vector<uint8_t>{2, 0x80, 9, 9}));
}

// One transfer is submitted again for each scripted event, so submission i meets event i and the
// wait asks for i + 1 calls. An empty payload is a successful transfer of 0 bytes. The 100-byte
// payload overflows the 64-byte buffer and reports the 64 bytes that fit, while a bare overflow
// event reports 0.
TEST_F(Stream, BulkFaultsGiveTheirTransferStatus) {
  open("bulk-uvc10");
  s.camera->queue_in(0x81, {InEvent::stall(), InEvent::error(), InEvent::overflow(), InEvent::payload({}),
                            InEvent::payload(std::vector<uint8_t>(100, 7)), InEvent::payload({2, 0x80, 1}),
                            InEvent::unplug()});
  struct Expect {
    libusb_transfer_status status;
    int actual_length;
  };
  const Expect expected[] = {{LIBUSB_TRANSFER_STALL, 0},     {LIBUSB_TRANSFER_ERROR, 0},
                             {LIBUSB_TRANSFER_OVERFLOW, 0},  {LIBUSB_TRANSFER_COMPLETED, 0},
                             {LIBUSB_TRANSFER_OVERFLOW, 64}, {LIBUSB_TRANSFER_COMPLETED, 3},
                             {LIBUSB_TRANSFER_NO_DEVICE, 0}, {LIBUSB_TRANSFER_NO_DEVICE, 0}};
  EventThread events(s.ctx);
  Transfer t;
  t.fill_bulk(s.handle, 0x81, 64);
  for (size_t i = 0; i < std::size(expected); ++i) {
    ASSERT_EQ(libusb_submit_transfer(t.transfer), 0) << i;
    ASSERT_TRUE(t.wait(static_cast<int>(i) + 1)) << i;
    EXPECT_EQ(t.status, expected[i].status) << i;
    EXPECT_EQ(t.actual_length, expected[i].actual_length) << i;
    if (i == 6) break;  // the unplug: nothing can be submitted afterwards
  }
  // After the unplug the error comes from the submit itself, with no further callback.
  EXPECT_EQ(libusb_submit_transfer(t.transfer), LIBUSB_ERROR_NO_DEVICE);
  EXPECT_TRUE(s.camera->unplugged());
}

// Four events are spread over six packets. Faults show up only in the packet descriptors, so the
// transfer as a whole still counts as completed. The 200-byte payload is cut to its 128-byte
// packet.
TEST_F(Stream, IsochronousPacketsCarryTheirOwnStatus) {
  open("iso-uvc11");
  ASSERT_EQ(libusb_set_interface_alt_setting(s.handle, 1, 1), 0);  // 128-byte packets
  s.camera->queue_in(0x81, {InEvent::payload({2, 0x81, 5}), InEvent::error(),
                            InEvent::payload(std::vector<uint8_t>(200, 1)), InEvent::stall()});
  EventThread events(s.ctx);
  Transfer t(6);
  t.fill_iso(s.handle, 0x81, 6, 128);
  ASSERT_EQ(libusb_submit_transfer(t.transfer), 0);
  ASSERT_TRUE(t.wait());
  EXPECT_EQ(t.status, LIBUSB_TRANSFER_COMPLETED);
  ASSERT_EQ(t.packets.size(), 6u);
  EXPECT_EQ(t.packets[0].status, LIBUSB_TRANSFER_COMPLETED);
  EXPECT_EQ(t.packets[0].actual_length, 3u);
  EXPECT_EQ(t.packets[1].status, LIBUSB_TRANSFER_ERROR);
  EXPECT_EQ(t.packets[2].status, LIBUSB_TRANSFER_OVERFLOW);
  EXPECT_EQ(t.packets[2].actual_length, 128u);
  EXPECT_EQ(t.packets[3].status, LIBUSB_TRANSFER_STALL);
  EXPECT_EQ(t.packets[4].actual_length, 0u) << "the script ran out: empty packets";
  EXPECT_EQ(t.data[0], 2);
  // Packet 2 starts at byte 256 although packet 1 delivered nothing, so offsets follow the packet
  // lengths and not the received bytes.
  EXPECT_EQ(t.data[2 * 128], 1) << "packet data sits at its packet's offset";
}

// Nothing is queued for the endpoint, so each transfer is still pending when its setting or
// interface is given up, and that step is what completes it.
TEST_F(Stream, LeavingTheAlternateSettingOrTheInterfaceEndsItsTransfers) {
  open("iso-uvc11");
  ASSERT_EQ(libusb_set_interface_alt_setting(s.handle, 1, 2), 0);
  EventThread events(s.ctx);
  Transfer iso(2), bulk_like(2);
  iso.fill_iso(s.handle, 0x81, 2, 1024);
  ASSERT_EQ(libusb_submit_transfer(iso.transfer), 0);
  ASSERT_EQ(libusb_set_interface_alt_setting(s.handle, 1, 0), 0);
  ASSERT_TRUE(iso.wait());
  EXPECT_EQ(iso.packets[0].status, LIBUSB_TRANSFER_NO_DEVICE) << "the endpoint went away";
  Transfer no_endpoint(1);
  no_endpoint.fill_iso(s.handle, 0x81, 1, 1024);
  EXPECT_EQ(libusb_submit_transfer(no_endpoint.transfer), LIBUSB_ERROR_IO)
      << "alternate setting 0 has no endpoint";

  // Brings the endpoint back for the second half, which releases the interface instead. Only the
  // completion and the empty pending list are checked there, not the status.
  ASSERT_EQ(libusb_set_interface_alt_setting(s.handle, 1, 2), 0);
  bulk_like.fill_iso(s.handle, 0x81, 2, 1024);
  ASSERT_EQ(libusb_submit_transfer(bulk_like.transfer), 0);
  ASSERT_EQ(libusb_release_interface(s.handle, 1), 0);
  ASSERT_TRUE(bulk_like.wait());
  EXPECT_EQ(s.camera->pending_urbs(0x81), 0u);
}

// The status endpoint 0x83 is used through interface 0, so the test claims that one and skips the
// fixture's open, which claims interface 1. No stream is committed, and status events arrive all
// the same.
TEST_F(Stream, StatusInterruptTransfers) {
  ASSERT_EQ(s.open(preset("bulk-uvc10")), 0);
  ASSERT_EQ(libusb_detach_kernel_driver(s.handle, 0), 0);
  ASSERT_EQ(libusb_claim_interface(s.handle, 0), 0);
  s.camera->queue_status(InEvent::payload({0x01, 0x01, 0x00, 0x02}));
  s.camera->queue_status(InEvent::stall());
  EventThread events(s.ctx);
  Transfer t;
  t.fill_interrupt(s.handle, 0x83, 32);
  ASSERT_EQ(libusb_submit_transfer(t.transfer), 0);
  ASSERT_TRUE(t.wait());
  EXPECT_EQ(t.status, LIBUSB_TRANSFER_COMPLETED);
  EXPECT_EQ(t.actual_length, 4);
  EXPECT_EQ(t.thread, events.id());
  ASSERT_EQ(libusb_submit_transfer(t.transfer), 0);
  // The count includes the first completion; wait(1) would return at once with the old status.
  ASSERT_TRUE(t.wait(2));
  EXPECT_EQ(t.status, LIBUSB_TRANSFER_STALL);
  const UrbRecord urb = s.camera->urb_log().back();
  // 1 is the usbfs URB type for interrupt transfers.
  EXPECT_EQ(urb.type, 1);
  EXPECT_EQ(urb.endpoint, 0x83);
  EXPECT_EQ(urb.buffer_length, 32);
  Transfer wrong;
  wrong.fill_bulk(s.handle, 0x83, 32);
  EXPECT_EQ(libusb_submit_transfer(wrong.transfer), LIBUSB_ERROR_IO) << "not a bulk endpoint";
}

// Each offset gets its own session, and the fixture's s stays unopened. The locals are destroyed
// in reverse order: the transfer, then the event thread, then the session whose context that
// thread uses.
TEST_F(Stream, MarkerCameraFramesCarryTheMarkerAtTheChosenOffset) {
  for (size_t offset : {size_t{2}, size_t{3}}) {
    Session session;
    ASSERT_EQ(session.open_streaming("marker-quirk", 1, 2).bFrameIndex, 2);
    PayloadOptions options;
    options.marker_offset = offset;
    std::vector<uint8_t> frame = test_frame(70000, 5);
    session.camera->queue_frame(1, frame, options);
    EventThread events(session.ctx);
    Transfer t;
    t.fill_bulk(session.handle, 0x81, 0x8000);
    std::vector<uint8_t> raw;
    // The first transfer carries only the header. The 70000 data bytes then take three transfers
    // of up to 32768: two full ones and one of 4464.
    for (int i = 1; i <= 4; ++i) {
      ASSERT_EQ(libusb_submit_transfer(t.transfer), 0);
      ASSERT_TRUE(t.wait(i));
      std::vector<uint8_t> payload(t.data.begin(), t.data.begin() + t.actual_length);
      if (i == 1) {
        // The marker takes 12 bytes after the offset, so the header is 14 bytes for offset 2 and
        // 15 for offset 3, and its first byte says so.
        ASSERT_EQ(payload.size(), offset + 12);
        EXPECT_EQ(payload[0], offset + 12);
        EXPECT_TRUE(std::equal(std::begin(kHeaderMarker), std::end(kHeaderMarker),
                               payload.begin() + static_cast<ptrdiff_t>(offset)));
      } else {
        raw.insert(raw.end(), payload.begin(), payload.end());
      }
    }
    EXPECT_EQ(raw.size(), frame.size());
    EXPECT_EQ(raw, frame) << "data payloads have no header";
  }
}

}  // namespace
}  // namespace usb_standin::testing
