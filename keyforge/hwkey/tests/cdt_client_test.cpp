// The CDT flag client against the stand-in: values, the service's own status, and every malformed
// reply with its status and log line.

#include <functional>

#include "hwkey_fixture.h"

namespace hwkey_test {
namespace {

TEST_F(HwkeyTest, CdtFlagReads) {
  const uint32_t channels_before = world_.resources(app_).channels;
  // Eight different bytes, so a value cut to 32 bits or with its halves swapped would not compare
  // equal.
  cdt_script().set_flag(3, 0x1122334455667788ull);
  uint64_t value = 0;
  EXPECT_EQ(as_app([&] { return cdt_service_get_flag(3, &value); }), 0);
  EXPECT_EQ(value, 0x1122334455667788ull);

  struct Row {
    const char* name;
    std::function<void()> script;
    int status;
    const char* log;
  };
  // A full payload is 16 bytes: taking 8 off leaves the 8 that ShortPayload's log line reports,
  // and taking 17 off cuts one byte into the header. Lengths wrong for the message itself fail in
  // the read with ERR_BAD_LEN; a readable reply with too little payload gives ERR_IO.
  const Row rows[] = {
      {"ServiceStatus", [] { cdt_script().fail_flag(3, ERR_NOT_FOUND); }, ERR_NOT_FOUND,
       "cdt_service_get_flag: request failed (-2)\n"},
      {"WrongReplyCommand", [] { cdt_script().set_reply_command(5); }, ERR_NOT_VALID,
       "cdt_service_send_req: invalid response id (0x5) for cmd (0x2)\n"},
      {"WrongFlag", [] { cdt_script().set_reply_flag(9); }, ERR_IO,
       "cdt_service_get_flag: bad response flag (9)\n"},
      {"ShortPayload", [] { cdt_script().faults.push(services::ReplyFault::resize(-8)); }, ERR_IO,
       "cdt_service_get_flag: bad response size (8)\n"},
      {"TooLong", [] { cdt_script().faults.push(services::ReplyFault::resize(1)); }, ERR_BAD_LEN,
       "cdt_service_send_req: failed read_msg (-32)\n"},
      {"BelowHeader", [] { cdt_script().faults.push(services::ReplyFault::resize(-17)); }, ERR_BAD_LEN,
       "cdt_service_send_req: failed read_msg (-32)\n"},
      {"HangUp", [] { cdt_script().faults.push(services::ReplyFault::hang_up()); }, ERR_NO_MSG,
       "cdt_service_send_req: failed read_msg (-4)\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The reset drops the previous row's fault, and flag 3 is set again so that the row's script
    // is the only reason for the read to fail.
    cdt_script().reset();
    cdt_script().set_flag(3, 1);
    world_.clear_logs();
    row.script();
    // Differs from the flag's value of 1, so the check below shows that a failed read leaves the
    // output alone.
    value = 77;
    EXPECT_EQ(as_app([&] { return cdt_service_get_flag(3, &value); }), row.status);
    EXPECT_EQ(value, 77u);
    EXPECT_TRUE(logged("lib_cdt", row.log)) << world_.logs();
  }
  EXPECT_EQ(world_.resources(app_).channels, channels_before) << "each exchange closes its channel";
}

}  // namespace
}  // namespace hwkey_test
