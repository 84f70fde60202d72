// The secure side as one system: the outside services and the Brenn chip come up first, then
// qor_keyforge, boardkeeper (which asks the chip about secure JTAG in LCS 3), keyforge and the two
// relays. The AP side then has boardkeeper authenticate and load an NMX and a Hux image, registers
// its boot diary, raises and locks the anti-rollback counters and provisions the key shared with
// the Brenn chip; secure apps get a versioned key, exchange IECS cryptograms, unwrap a keybox and run
// AES-GCM under an opaque key, keyforge's key-service requests answered by boardkeeper and
// qor_keyforge.
//
// Each step is numbered and printed with its virtual time, what was asked and what came back. Under
// it, the way it went ("road"), read from what the relays, the engine model, the Brenn chip and the
// fuses recorded during the step; for a refusal, the apps' log lines of the step ("why"); where a
// figure came from. The summary says what each app served, and in which steps.

#include "secure_side.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <string>

#include "client_uuids.h"
#include "hw/fault.h"
#include "mailbox_status.h"
#include "output.h"
#include "scenario.h"

using namespace secure_side;

namespace {

// The AP's boot diary: the six types whose least version is the running rollback version, and APBL.
const DiaryRow kDiary[] = {{"BL2", 1, 3},  {"OBL", 1, 3},  {"BL31", 2, 4}, {"LDFW", 1, 3},
                           {"TZSW", 2, 4}, {"EPBL", 0, 5}, {"APBL", 0, 2}};
// APBL is left out on purpose of the lookup: its row is registered with the rest of the diary, but
// the expected running version further down is the least over these names alone.
const char* const kRollbackTypes[] = {"BL2", "OBL", "BL31", "LDFW", "TZSW", "EPBL"};

// Two layers can fail. The relay's own status comes first, because the status inside the response
// means something only when a reply arrived. So a relay status of 7 gives "no reply (7)", while a
// reply carrying 3 gives "busy".
std::string mailbox_status(const mailbox_relay::Reply& r) {
  if (r.status != 0) return "no reply (" + std::to_string(r.status) + ")";
  return mailbox_status_name(r.rsp.status);
}

// boardkeeper's mailbox commands by name.
const std::map<uint32_t, const char*> kCommands = {{50, "load NMX"},
                                                   {51, "NMX control"},
                                                   {90, "load Hux"},
                                                   {91, "Hux control"},
                                                   {170, "boot diary"},
                                                   {81, "raise counters"},
                                                   {83, "provision pre-shared key"},
                                                   {84, "key provisioning"},
                                                   {88, "read counter 1"}};

// "command 50 (load NMX)"; with `short_form`, "load NMX".
std::string command_name(uint32_t command, bool short_form = false) {
  // A command missing from the table still gets a readable name, and then `short_form` makes no
  // difference: 50 gives "command 50 (load NMX)" or "load NMX", 99 gives "command 99" both ways.
  auto it = kCommands.find(command);
  if (it == kCommands.end()) return "command " + std::to_string(command);
  return short_form ? it->second : "command " + std::to_string(command) + " (" + it->second + ")";
}

// The key-provisioning sub-protocol that command 84 carries, by sub-command.
const char* const kWkvNames[] = {
    nullptr,      "public key",        "ECDH",           "hardware-key derivation",
    "derivation", "rollback versions", "signed counter", "sub-protocol version"};
// Must stay the index of "rollback versions" in kWkvNames, since the names are looked up by
// sub-command number and the checks on bound versions search for this one.
constexpr uint32_t kWkvRollbackVersions = 5;

// The SSS engine's firmware commands (hw/qor_sss/*_firmware.h) by what they compute.
const std::map<uint32_t, const char*> kEngineCommands = {
    {0x13101, "SHA-256"},       {0x23101, "SHA-256"},
    {0x33101, "SHA-256"},       {0x13201, "HMAC-SHA-256"},
    {0x23201, "HMAC-SHA-256"},  {0x33201, "HMAC-SHA-256"},
    {0x13301, "memory hash"},   {0x23301, "memory hash"},
    {0x14201, "AES"},           {0x24101, "AES"},
    {0x34201, "AES"},           {0x34301, "AES"},
    {0x11601, "RSA check"},     {0x21601, "RSA check"},
    {0x31601, "RSA check"},     {0x41601, "RSA check"},
    {0x12201, "EC public key"}, {0x0F012201, "EC public key"},
    {0x12301, "ECDH"},          {0x0F012301, "ECDH"},
    {0x11101, "ECDSA signing"}, {0x0F011101, "ECDSA signing"},
    {0x21101, "ECDSA signing"}, {0x16101, "random bytes"}};

// Several words share one name, so a tally of names merges variants of the same computation. A
// word without a name is printed in hex; the longest such text is 18 characters and a terminator,
// which fits the 24-byte buffer.
std::string engine_command(uint32_t word) {
  auto it = kEngineCommands.find(word);
  if (it != kEngineCommands.end()) return it->second;
  char text[24];
  std::snprintf(text, sizeof text, "command 0x%X", word);
  return text;
}

// The Brenn chip's methods: keyforge calls the verified-boot app (1) and the keystore app (2),
// boardkeeper the chip's own app 0.
bool boardkeepers_call(const brenn_chip::Request& q) {
  // Whatever has another app id is counted as keyforge's, including calls that chip_method can
  // only print by number.
  return q.app_id == 0;
}

// Both ids have to match, as method numbers are read per app: method 19 is "secure JTAG" only
// under app 0, and app 2 method 19 prints as "app 2 method 19".
std::string chip_method(const brenn_chip::Request& q) {
  if (q.app_id == 1 && q.method_id == 0) return "state query";
  if (q.app_id == 2 && q.method_id == 25) return "KAK";
  if (q.app_id == 0 && q.method_id == 19) return "secure JTAG";
  if (q.app_id == 0 && q.method_id == 23) return "pre-shared key";
  return "app " + std::to_string(q.app_id) + " method " + std::to_string(q.method_id);
}

// boardkeeper's fuse fields (hw/otp/otp_controller.h), to name the fuse bits a step programmed.
struct FuseField {
  // The name is also a key: last_fused finds a field by comparing this text, so renaming one here
  // means renaming it at the caller too.
  std::string name;
  // The field covers the half-open range from `first` to `first + bits`, counted in single fuse
  // bits.
  uint32_t first, bits;
};

// The ranges do not overlap, so field_of may take the first match whatever the order of the list.
// A new field has to keep to that, or its bits are reported under whichever entry comes earlier.
std::vector<FuseField> fuse_fields() {
  std::vector<FuseField> fields = {{"anti-rollback counter 1", 5120, 128},
                                   {"anti-rollback counter 2", 5344, 128},
                                   {"revoke word", 5248, 32},
                                   {"Brenn key copy 1", 11264, 256},
                                   {"Brenn key copy 2", 11520, 256}};
  // Four hashes of 256 bits lie end to end: number 3 starts at 3072 + 768 = 3840 and ends with bit
  // 4095.
  for (uint32_t i = 0; i < 4; ++i)
    fields.push_back({"root key hash " + std::to_string(i), 3072 + 256 * i, 256});
  for (uint32_t j = 0; j < 2; ++j)
    fields.push_back({"APM key hash " + std::to_string(j), 6144 + 256 * j, 256});
  return fields;
}

// "a x2, b": the items in their first order, repeats counted.
std::string tally(const std::vector<std::string>& items) {
  // A vector searched from the front rather than a map, because a map would sort the names and
  // lose the order in which they first appeared. The items a, b, a become {a, 2}, {b, 1}.
  std::vector<std::pair<std::string, size_t>> seen;
  for (const std::string& item : items) {
    auto it = std::find_if(seen.begin(), seen.end(), [&](const auto& s) { return s.first == item; });
    if (it == seen.end())
      seen.push_back({item, 1});
    else
      ++it->second;
  }
  std::string out;
  for (const auto& [item, n] : seen)
    out += (out.empty() ? "" : ", ") + item + (n > 1 ? " x" + std::to_string(n) : "");
  return out;
}

// The separator depends on the text so far being non-empty, not on the position, so an empty part
// at the front leaves no stray separator behind.
std::string join(const std::vector<std::string>& parts, const char* between) {
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : between) + p;
  return out;
}

// What the apps and stand-ins recorded during one step.
struct Step {
  // Stays 0 for the boot record; end() gives later steps their number.
  int number = 0;
  std::vector<std::string> keyforge;  // the ports keyforge served, in order
  std::vector<WkvExchange> wkv;
  // Holds only commands whose count rose during the step. The map sorts by port and then command,
  // so it does not tell which request came first.
  std::map<std::pair<std::string, uint32_t>, uint32_t> mailbox;  // boardkeeper's, by port and command
  std::vector<hw::qor_sss::CommandRecord> engine;
  std::vector<brenn_chip::Request> chip;
  std::vector<uint32_t> fuses;   // programmed
  std::vector<std::string> log;  // "tag: text"
};

// Copies what was appended after the first `from` elements: with 5 records and a mark of 3, the
// last two. The mark is capped at the size, so a list that became shorter gives an empty result
// instead of an iterator past the end.
template <typename T>
std::vector<T> since(const std::vector<T>& all, size_t from) {
  return {all.begin() + std::min(from, all.size()), all.end()};
}

// How many of something each step saw, in step order (step 0 is the boot).
using ByStep = std::vector<std::pair<int, size_t>>;

// Takes the scenario from step to step: each step's records, its printed lines, and the summary of
// what each app served in which step (step 0 is the boot).
class Trail {
 public:
  // Has to be built after the boot and before the first request. The marks are still zero here, so
  // the first record takes in everything up to now; a request sent earlier would be counted as
  // boot work.
  Trail(SecureSide& side, sim::Report& report) : side_(side), report_(report) {
    steps_.push_back(record());  // the boot
  }

  // A secure-world client's request to keyforge, part of the current step.
  Received call(const uuid_t& client, const char* port, const Bytes& request) {
    // Noted before the call goes out, so the road names the port even when the request is refused
    // or gets no reply.
    served_by_keyforge(port);
    return side_.call(client, port, request);
  }
  // Keeps what follows the last dot, so "a.b.c" is noted as "c". The port name must contain a dot,
  // because the result of strrchr is used without a test.
  void served_by_keyforge(const char* port) { keyforge_.push_back(std::strrchr(port, '.') + 1); }

  // Ends a step: its check line, its road, and for a refusal (or a failed check) the apps' log
  // lines of the step. The step's records stay for the lines that explain its figures.
  const Step& end(bool ok, bool refusal, const std::string& what) {
    // Closes the books on everything since the previous end(), so a step's requests must all be
    // made before this call, and one call makes one step however many requests it covers.
    steps_.push_back(record());
    // This reference, also returned to the caller, points into steps_. The next end() may move the
    // vector's elements, so callers must finish with it, or copy what they need, before ending
    // another step.
    Step& s = steps_.back();
    // The boot occupies index 0, so the first step ended here is number 1 and a step's number
    // equals its index.
    s.number = static_cast<int>(steps_.size() - 1);
    report_.check(ok, "%s %3d  %s", sim::since_start(side_.world.now_ns(), true).c_str(), s.number,
                  what.c_str());
    detail("road: " + road(s));
    if (!s.fuses.empty()) detail("fuses programmed: " + fuses(s.fuses));
    if (refusal || !ok) {
      if (s.log.empty()) detail("why: no app logged a reason");
      for (const std::string& line : s.log) detail("why: " + line);
    }
    return s;
  }

  // A line under the current step; a check there, for where a figure of the step came from.
  void detail(const std::string& text) { report_.note("%s%s", kIndent, text.c_str()); }
  // check() gets a shorter indent than detail(): the pointer skips as many blanks as the "ok: " or
  // "FAILED: " mark has characters, 4 or 8, which lines the text up with the notes around it. No
  // step is opened, so the numbering does not move.
  bool explain(bool ok, const std::string& text) {
    return report_.check(ok, "%s%s", kIndent + std::strlen(ok ? "ok: " : "FAILED: "), text.c_str());
  }

  // The last step whose fuses changed the field named `field`.
  int last_fused(const std::string& field) const {
    // Searches backwards so that the latest change wins. The result 0 means the boot and -1 means
    // no recorded step touched the field; a caller that wants a numbered step has to test for more
    // than 0.
    for (auto s = steps_.rbegin(); s != steps_.rend(); ++s)
      for (uint32_t bit : s->fuses)
        if (field_of(bit) == field) return s->number;
    return -1;
  }

  // Regroups the stored steps by app and by what was asked. It sees only steps already closed by
  // end(), so anything requested after the last one is missing from the figures.
  void summary() const {
    std::map<std::string, ByStep> keyforge, chip;
    std::map<uint32_t, ByStep> image_port, otp_port;
    ByStep engine;
    // The steps are walked in ascending order, which add() relies on to merge repeated entries.
    for (const Step& s : steps_) {
      for (const std::string& port : s.keyforge) add(keyforge[port], s.number);
      // The mailbox records hold counts instead of single requests, so a count of 3 is entered as
      // three calls of add(), which counts one at a time.
      for (const auto& [port_command, n] : s.mailbox)
        for (uint32_t i = 0; i < n; ++i)
          add((port_command.first == mailbox_relay::kOtpPort ? otp_port : image_port)[port_command.second],
              s.number);
      for (size_t i = 0; i < s.engine.size(); ++i) add(engine, s.number);
      for (const brenn_chip::Request& q : s.chip)
        add(chip[std::string(boardkeepers_call(q) ? "boardkeeper's " : "keyforge's ") + chip_method(q)],
            s.number);
    }
    // Turns command numbers into short names after the counting is done, so the printed order
    // follows the command numbers and not the alphabet.
    auto by_command = [](const std::map<uint32_t, ByStep>& by_number) {
      std::vector<std::pair<std::string, ByStep>> named;
      for (const auto& [command, by_step] : by_number)
        named.push_back({command_name(command, true), by_step});
      return named;
    };
    report_.note("keyforge served %s", served({keyforge.begin(), keyforge.end()}, "request").c_str());
    report_.note("boardkeeper served on %s %s", mailbox_relay::kImagePort,
                 served(by_command(image_port), "request").c_str());
    report_.note("boardkeeper served on %s %s", mailbox_relay::kOtpPort,
                 served(by_command(otp_port), "request").c_str());
    report_.note("qor_keyforge ran %s on the SSS engine (%s)",
                 sim::count(total(engine), "firmware command").c_str(), where(engine).c_str());
    report_.note("the Brenn chip answered %s", served({chip.begin(), chip.end()}, "call").c_str());
  }

 private:
  // Needs at least the 8 characters of "FAILED: ", because explain() moves its pointer that far
  // into it.
  static constexpr const char* kIndent = "                   ";  // under the step's text

  // Each source keeps a growing record of the whole run; this takes the part that is new and moves
  // the mark forward. Taking it is therefore one-time: a second call with no activity in between
  // returns an empty step.
  Step record() {
    Step s;
    s.keyforge = std::move(keyforge_);
    // A moved-from vector is valid but its content is unspecified, so it is cleared explicitly
    // before the next step adds port names.
    keyforge_.clear();
    const std::string logs = side_.world.logs();
    // substr throws when the start lies beyond the end, hence the cap on the mark.
    s.log = sim::log_lines(logs.substr(std::min(logs_, logs.size())));
    logs_ = logs.size();
    const std::vector<WkvExchange> wkv = side_.wkv_record.exchanges();
    s.wkv = since(wkv, wkv_);
    wkv_ = wkv.size();
    // The relay gives running totals per port and command, not a list, so the step's share is a
    // subtraction: 2 before and 5 now means 3 in this step. The lookup in mailbox_ creates a zero
    // for a pair not seen before, which makes its whole total count as new.
    const std::map<std::pair<std::string, uint32_t>, uint32_t> answered = side_.relay->counts();
    for (const auto& [key, n] : answered)
      if (n > mailbox_[key]) s.mailbox[key] = n - mailbox_[key];
    // Replaced only after the differences are taken; done earlier, every difference would be zero
    // and the road would lose its boardkeeper hop.
    mailbox_ = answered;
    const std::vector<hw::qor_sss::CommandRecord> engine = side_.qor_keyforge_port.hw.mailbox.commands();
    s.engine = since(engine, engine_);
    engine_ = engine.size();
    const std::vector<brenn_chip::Request> chip = side_.chip.requests();
    s.chip = since(chip, chip_);
    chip_ = chip.size();
    const std::vector<uint32_t> fused = side_.boardkeeper_board.otp.programmed();
    s.fuses = since(fused, fuses_);
    fuses_ = fused.size();
    return s;
  }

  // keyforge -> wkv relay -> mailbox relay -> boardkeeper -> qor_keyforge and the Brenn chip, as far
  // as the step went.
  static std::string road(const Step& s) {
    // The hops follow the fixed layout of the system, not the time of each record. A step with
    // several requests is therefore drawn as one merged path.
    std::vector<std::string> hops;
    // The chip can appear twice in one road: directly behind keyforge for its own calls, and at
    // the end for those boardkeeper made. Splitting by caller keeps the two apart.
    std::vector<std::string> keyforge_chip, boardkeeper_chip;
    for (const brenn_chip::Request& q : s.chip)
      (boardkeepers_call(q) ? boardkeeper_chip : keyforge_chip).push_back(chip_method(q));
    if (!s.keyforge.empty()) hops.push_back("keyforge " + tally(s.keyforge));
    if (!keyforge_chip.empty()) hops.push_back("Brenn chip (" + tally(keyforge_chip) + ")");
    if (!s.wkv.empty()) {
      std::vector<std::string> asked;
      for (const WkvExchange& e : s.wkv) asked.push_back(wkv_outcome(e));
      hops.push_back("wkv relay (" + tally(asked) + ")");
    }
    if (!s.mailbox.empty()) {
      hops.push_back("mailbox relay");
      std::vector<std::string> commands;
      for (const auto& [port_command, n] : s.mailbox)
        commands.push_back(command_name(port_command.second) + (n > 1 ? " x" + std::to_string(n) : ""));
      hops.push_back("boardkeeper " + join(commands, ", "));
    }
    // The engine and the chip are both reached from boardkeeper, so they are joined by "and" into
    // one last hop; separate hops would read as if one called the other.
    std::vector<std::string> called;
    if (!s.engine.empty()) {
      std::vector<std::string> commands;
      for (const hw::qor_sss::CommandRecord& c : s.engine) commands.push_back(engine_command(c.command));
      called.push_back("qor_keyforge (" + tally(commands) + ")");
    }
    if (!boardkeeper_chip.empty()) called.push_back("Brenn chip (" + tally(boardkeeper_chip) + ")");
    if (!called.empty()) hops.push_back(join(called, " and "));
    if (hops.empty()) return "nothing reached an app";
    // keyforge's hop is pushed first, so when it exists and is the only one, neither relay nor the
    // chip or engine recorded anything in the step.
    if (hops.size() == 1 && !s.keyforge.empty()) hops.back() += ", nothing left the secure world";
    return join(hops, " -> ");
  }

  static std::string wkv_outcome(const WkvExchange& e) {
    std::string name = sim::NamedValues{kWkvNames}(e.sub_command);
    // The tests go from the outermost layer inwards: no answer at all, then a mailbox error, then
    // a reply without a status, then the sub-protocol's own status. Each later value is meaningful
    // only once the earlier tests have passed, and the last line dereferences the status only
    // after the test for an empty reply. Success prints the bare name.
    if (!e.answered) return name + ": no answer from boardkeeper";
    if (e.mailbox_status != 0) return name + ": " + mailbox_status_name(e.mailbox_status);
    if (!e.status) return name + ": empty reply";
    return *e.status == 0 ? name : name + ": " + std::to_string(*e.status);
  }

  // The end of a field is exclusive: bit 5247 still belongs to anti-rollback counter 1, while 5248
  // is the revoke word. A bit in no listed field, such as 5300, is named by its number.
  static std::string field_of(uint32_t bit) {
    for (const FuseField& f : fuse_fields())
      if (bit >= f.first && bit < f.first + f.bits) return f.name;
    return "fuse " + std::to_string(bit);
  }

  // Groups the bits by field in the order the fields were first touched. Bits 5120, 5121 and 5344
  // read as "2 bits of anti-rollback counter 1, bit 5344 of anti-rollback counter 2": a lone bit
  // is named, several are only counted.
  static std::string fuses(const std::vector<uint32_t>& bits) {
    std::vector<std::pair<std::string, std::vector<uint32_t>>> by_field;
    for (uint32_t bit : bits) {
      const std::string field = field_of(bit);
      auto it =
          std::find_if(by_field.begin(), by_field.end(), [&](const auto& f) { return f.first == field; });
      // insert returns an iterator to the new element, so `it` is good for the push below even
      // when the vector had to grow.
      if (it == by_field.end()) it = by_field.insert(by_field.end(), {field, {}});
      it->second.push_back(bit);
    }
    std::vector<std::string> parts;
    for (const auto& [field, field_bits] : by_field)
      parts.push_back((field_bits.size() == 1 ? "bit " + std::to_string(field_bits[0])
                                              : sim::count(field_bits.size(), "bit")) +
                      " of " + field);
    return join(parts, ", ");
  }

  // Looks only at the last entry, so one list must be fed in ascending step order. Steps 3, 4, 4
  // give {3, 1}, {4, 2}; the order 4, 3, 4 would leave two entries for step 4.
  static void add(ByStep& by_step, int step) {
    if (by_step.empty() || by_step.back().first != step)
      by_step.push_back({step, 1});
    else
      ++by_step.back().second;
  }
  static size_t total(const ByStep& by_step) {
    size_t n = 0;
    for (const auto& [step, k] : by_step) n += k;
    return n;
  }
  // "at boot 1, steps 3, 4 x2"
  static std::string where(const ByStep& by_step) {
    std::vector<std::string> parts, steps;
    for (const auto& [step, n] : by_step) {
      // The boot shows its count even when it is 1, since it has no step number to print instead;
      // a step shows a count only from 2 up.
      if (step == 0)
        parts.push_back("at boot " + std::to_string(n));
      else
        steps.push_back(std::to_string(step) + (n > 1 ? " x" + std::to_string(n) : ""));
    }
    // Singular or plural follows the number of distinct steps, not of requests: two requests in
    // step 19 alone read "step 19 x2".
    if (!steps.empty()) parts.push_back((steps.size() == 1 ? "step " : "steps ") + join(steps, ", "));
    return join(parts, ", ");
  }
  // "3 requests: hwaes x2 (step 19 x2), hwkeybox (step 18)"
  static std::string served(const std::vector<std::pair<std::string, ByStep>>& by_what, const char* noun) {
    // The leading figure sums all entries while the parts are built, so it agrees with the list
    // behind it. With nothing served the colon is dropped and only the zero count is left.
    size_t n = 0;
    std::vector<std::string> parts;
    for (const auto& [what, by_step] : by_what) {
      n += total(by_step);
      parts.push_back(what + (total(by_step) > 1 ? " x" + std::to_string(total(by_step)) : "") + " (" +
                      where(by_step) + ")");
    }
    return sim::count(n, noun) + (parts.empty() ? "" : ": " + join(parts, ", "));
  }

  // Both references are borrowed, so the secure side and the report have to outlive the trail.
  SecureSide& side_;
  sim::Report& report_;
  std::vector<Step> steps_;
  // Ports noted since the last end(). Unlike the other records, which are read from the models and
  // relays, this one is filled by the trail itself and misses requests that go around call().
  std::vector<std::string> keyforge_;
  // Lengths already consumed from each growing record: characters for the log, elements for the
  // others.
  size_t logs_ = 0, wkv_ = 0, engine_ = 0, chip_ = 0, fuses_ = 0;
  std::map<std::pair<std::string, uint32_t>, uint32_t> mailbox_;
};

}  // namespace

SIM_SCENARIO(secure_side_system, "secure-side",
             "keyforge, qor_keyforge, boardkeeper, the Brenn chip and the relays as one system") {
  SecureSide side;
  const bool booted = side.boot();
  // Printed before the test of `booted`, so a boot that fails still shows how far it came and
  // which part did not come up.
  for (const BootStep& s : side.boot_steps())
    report.check(s.ok, "%s  boot: %s", sim::since_start(s.at_ns, true).c_str(), s.what.c_str());
  if (!booted) return;
  report.note("virtual time moves only while an app sleeps or waits for a time-out");
  report.note(
      "each step: its number, what was asked and what came back; below it the road it took (from the "
      "records of the relays, the engine, the chip and the fuses), and why for a refusal");
  Trail trail(side, report);

  // ---- The AP side through the mailbox relay ----
  const Image nmx = build_image({"magic=NMXF", "key=" + trusted_key_pem("nmxf"), "body_len=65536",
                                 "nmx.load_addr=0x80000000", "nmx.region_start=0x7FF00000",
                                 "nmx.fw_size=0x10000", "nmx.version=1", "nmx.prot_level=1"});
  // The address handed over is the same one the image states as its nmx.load_addr, and the body
  // length of 65536 equals its nmx.fw_size of 0x10000. Change them together.
  mailbox_relay::Reply r = side.send_image(50, nmx, 0x80000000);
  trail.end(r.answers(50) && r.rsp.status == 0, false,
            "NMX image with a body of " + sim::count(nmx.body.size(), "byte") +
                " authenticated and loaded: " + mailbox_status(r));
  const Image hux = build_image({"magic=HUX", "key=" + trusted_key_pem("hux"), "body_len=16384",
                                 "hux.load_addr=0x90000000", "hux.fw_size=0x10000", "hux.bl_offset=64",
                                 "hux.bl_len=128", "cfg_bytes.64=" + std::string(256, 'e')});
  r = side.send_image(90, hux, 0x90000000);
  trail.end(r.answers(90) && r.rsp.status == 0, false,
            "Hux image with a body of " + sim::count(hux.body.size(), "byte") +
                " authenticated and loaded: " + mailbox_status(r));
  for (uint32_t control : {51u, 91u}) {
    r = side.mailbox(mailbox_relay::kImagePort, {.command = control, .args = {1}});  // start
    trail.end(r.answers(control) && r.rsp.status == 0, false,
              std::string(control == 51 ? "NMX" : "Hux") + " started: " + mailbox_status(r));
  }

  // Registered ahead of the keyforge steps, because the versioned keys below are checked against
  // versions taken from these rows.
  const uint32_t diary = side.register_boot_diary({std::begin(kDiary), std::end(kDiary)});
  std::string rows;
  for (const DiaryRow& row : kDiary)
    rows += (rows.empty() ? "" : ", ") + row.type + " " + std::to_string(row.version);
  trail.end(diary == 0, false,
            "AP boot diary of " + sim::count(std::size(kDiary), "entry", "entries") +
                " registered (versions " + rows + "): " + mailbox_status_name(diary));

  r = side.mailbox(mailbox_relay::kOtpPort, {.command = 81, .args = {2, 1}});
  trail.end(r.answers(81) && r.rsp.status == 0, false,
            "command 81 {2, 1}: anti-rollback counter 1 raised to 2, counter 2 to 1: " + mailbox_status(r));
  r = side.mailbox(mailbox_relay::kOtpPort, {.command = 81, .args = {3, 1}});
  // The refusal is the expected result here: status 131 makes the check pass, and the refusal flag
  // makes end() print the log lines anyway. `again` is read right away, before the next end() can
  // invalidate it.
  const Step& again = trail.end(r.answers(81) && r.rsp.status == 131, true,
                                "command 81 {3, 1}, a second raise in this boot: " + mailbox_status(r));
  // A refusing status alone would not show that the counter was left as it was; the fuse record
  // does.
  trail.explain(again.fuses.empty(), "no fuse programmed");
  r = side.mailbox(mailbox_relay::kOtpPort, {.command = 88});
  // A reply without values becomes 0, which fails the comparison with 2 below instead of reading
  // past an empty list.
  const uint32_t counter1 = r.values().empty() ? 0u : r.values()[0];
  // Names the step that last changed the counter. If the refused raise had programmed a bit, its
  // later number would appear here.
  const int fused_in = trail.last_fused("anti-rollback counter 1");
  trail.end(r.answers(88) && r.values().size() == 1 && counter1 == 2, false,
            "command 88 reads anti-rollback counter 1: " + std::to_string(counter1) +
                (fused_in > 0 ? ", as step " + std::to_string(fused_in) + " fused it" : ""));

  r = side.mailbox(mailbox_relay::kOtpPort, {.command = 83});
  // Asked of the chip model itself after the command, so a success status without a key at the
  // other end fails the step.
  const bool psk_held = side.chip.psk().has_value();
  trail.end(r.answers(83) && r.rsp.status == 0 && psk_held, false,
            "command 83, pre-shared key provisioned: " + mailbox_status(r) + ", the Brenn chip holds " +
                (psk_held ? "32 bytes" : "none"));

  // ---- keyforge's clients ----
  Received kak = trail.call(kKeystoreUuid, kHwkeyPort, keyslot_request("com.orvik.halden.vaultry.kak"));
  // Compares the key the client got, after the reply header, with the one the chip holds. The test
  // for a value comes first because the optional must not be dereferenced when empty.
  const bool handed = side.chip.kak().has_value() && *side.chip.kak() == tail(kak.bytes, kHwkeyHeader);
  trail.end(get32(kak.bytes, 8) == 0 && handed, false,
            "the keystore reads its KAK, which keyforge hands to the Brenn chip");

  // Where the rollback versions keyforge binds keys to come from: boardkeeper's answer to the
  // sub-command that asks for them, which it computes from the diary and "dev/otp".
  uint32_t diary_least = UINT32_MAX;
  std::vector<std::string> least_types;
  for (const DiaryRow& row : kDiary) {
    // Rows outside the rollback types are skipped, so a low version there cannot pull the expected
    // value down.
    if (std::find(std::begin(kRollbackTypes), std::end(kRollbackTypes), row.type) == std::end(kRollbackTypes))
      continue;
    // The three statements depend on their order. With versions 4, 3, 3 the first row is listed,
    // the second is lower and clears the list before adding itself, and the third ties and joins
    // it, leaving two names and a least of 3. Lowering the minimum first would keep the list from
    // being cleared.
    if (row.version < diary_least) least_types.clear();
    if (row.version <= diary_least) least_types.push_back(row.type);
    diary_least = std::min(diary_least, row.version);
  }
  // Gives the running and the committed version, in that order, from the first successful exchange
  // of the step that asked for them. It returns copies, so the result outlives the step reference.
  auto versions_of = [](const Step& s) -> std::optional<std::pair<uint32_t, uint32_t>> {
    for (const WkvExchange& e : s.wkv)
      if (e.sub_command == kWkvRollbackVersions && e.status == 0 && e.values.size() >= 2)
        return std::pair{e.values[0], e.values[1]};
    return std::nullopt;
  };

  Received key =
      trail.call(kClientK3Uuid, kHwkeyPort, versioned_request({.source = 1, .version = -1, .key_size = 32}));
  // The version the key was bound to is read from the reply, because the request passes -1 and
  // does not name one.
  const uint32_t running = get32(key.bytes, 20);
  const Step& versioned =
      trail.end(get32(key.bytes, 8) == 0 && tail(key.bytes, kVersionedHeader).size() == 32, false,
                "versioned key of 32 bytes for client K3, bound to running rollback version " +
                    std::to_string(running));
  const auto asked = versions_of(versioned);
  // Ties keyforge's figure to what crossed the relay in this same step; with no such exchange
  // recorded the check fails. The next check ties the figure to the diary, so the number is
  // followed back to its source.
  trail.explain(
      asked && asked->first == running,
      "version " + std::to_string(running) + ": boardkeeper's answer to wkv rollback versions (" +
          (asked ? "running " + std::to_string(asked->first) + ", committed " + std::to_string(asked->second)
                 : "none seen in this step") +
          ")");
  trail.explain(running == diary_least,
                "running " + std::to_string(running) + ": the least diary version of " +
                    join({std::begin(kRollbackTypes), std::end(kRollbackTypes)}, ", ") + " (" +
                    join(least_types, ", ") + " have " + std::to_string(diary_least) + ")");
  Received shared =
      trail.call(kClientK3Uuid, kHwkeyPort,
                 versioned_request({.source = 0, .version = -1, .shared = true, .key_size = 16}));
  const uint32_t committed = get32(shared.bytes, 20);
  const Step& shared_step = trail.end(
      get32(shared.bytes, 8) == 0 && tail(shared.bytes, kVersionedHeader).size() == 16, false,
      "shared versioned key of 16 bytes, bound to committed rollback version " + std::to_string(committed));
  const auto asked_committed = versions_of(shared_step);
  const uint32_t otp_committed = static_cast<uint32_t>(side.settings.committed_version);
  // The committed version is capped by the running one: with 3 running and 5 reported by the
  // fuses' settings the key is bound to 3, with 2 reported to 2. All three figures have to agree
  // with that.
  trail.explain(asked_committed && asked_committed->second == committed &&
                    committed == std::min(asked_committed->first, otp_committed),
                "committed " + std::to_string(committed) +
                    ": boardkeeper's answer to wkv rollback versions, the "
                    "lesser of the running version " +
                    std::to_string(asked_committed ? asked_committed->first : 0) +
                    " and the committed version " + std::to_string(otp_committed) +
                    " that \"dev/otp\" reports");

  Received too_new =
      trail.call(kClientK3Uuid, kHwkeyPort, versioned_request({.source = 1, .version = 9, .key_size = 32}));
  // Besides the error status, the reply must end with its header, which shows that no key bytes
  // came with the refusal.
  trail.end(get32(too_new.bytes, 8) == 1 && too_new.bytes.size() == kVersionedHeader, true,
            "a key bound to version 9, above the running one, is refused (HWKEY_ERR_GENERIC)");

  const std::string message = "the secure side speaks as one";
  Received sealed =
      trail.call(kClientIUuid, kHwiecsPort,
                 iecs_seal_request(std::nullopt, std::nullopt, Bytes(message.begin(), message.end())));
  const Bytes cryptogram = tail(sealed.bytes, kIecsReplyHeader);
  // The cryptogram is 172 bytes longer than its content: the 29 bytes of this message become 201.
  trail.end(get32(sealed.bytes, 4) == 0 && cryptogram.size() == message.size() + 172, false,
            "IECS: the device seals " + sim::count(message.size(), "byte") + " into a cryptogram of " +
                sim::count(cryptogram.size(), "byte"));
  Received opened =
      trail.call(kClientIUuid, kHwiecsPort, iecs_open_request(std::nullopt, std::nullopt, cryptogram));
  const Bytes clear = tail(opened.bytes, kIecsReplyHeader);
  trail.end(get32(opened.bytes, 4) == 0 && std::string(clear.begin(), clear.end()) == message, false,
            "IECS: the device opens and verifies it");
  // Works on a copy. Flipping one bit is enough to make the authentication fail, and the test for
  // empty keeps a failed seal from being indexed.
  Bytes changed = cryptogram;
  if (!changed.empty()) changed[131] ^= 1;  // the counter is authenticated
  Received refused =
      trail.call(kClientIUuid, kHwiecsPort, iecs_open_request(std::nullopt, std::nullopt, changed));
  trail.end(refused.bytes.size() == 8 && get32(refused.bytes, 4) == 5, true,
            "IECS: with its counter changed it does not authenticate (IECS_STATUS_AUTH_FAILED)");

  // A keybox from the built-in sender: its content key sealed for the device, then the content.
  const Bytes content_key(32, 0x6b), nonce(12, 0x4e);
  const std::string content = "provisioned attestation material";
  Received header = trail.call(kClientIUuid, kHwiecsPort,
                               iecs_seal_request(std::nullopt, kKeyboxSenderPrivateKey, content_key));
  trail.end(get32(header.bytes, 4) == 0, false, "IECS: the keybox sender seals a content key for the device");
  // The keybox is built in a fixed order: the sealed content key, the nonce, then the content
  // sealed under that key. The same nonce must go into seal_content and into the box.
  Bytes keybox = tail(header.bytes, kIecsReplyHeader);
  keybox.insert(keybox.end(), nonce.begin(), nonce.end());
  const Bytes sealed_content = seal_content(content_key, nonce, Bytes(content.begin(), content.end()));
  keybox.insert(keybox.end(), sealed_content.begin(), sealed_content.end());
  Received unwrapped = trail.call(kKeystoreUuid, kHwkeyboxPort, keybox_request(keybox));
  const Bytes opened_content = tail(unwrapped.bytes, 16);
  // Compares the content itself and not just the status, so the step passes only if the content
  // key was recovered and the content decrypted with it.
  trail.end(
      get32(unwrapped.bytes, 4) == 0 && std::string(opened_content.begin(), opened_content.end()) == content,
      false,
      "keybox of " + sim::count(keybox.size(), "byte") + " unwrapped to " +
          sim::count(opened_content.size(), "byte") + " of content");

  // AES-GCM under the app loader's opaque key: the token lives while its key-service channel does.
  halden::testing::Client& loader = side.world.client(kAppLoaderUuid);
  handle_t hwkey = loader.connect(kHwkeyPort);
  Received token = loader.call(hwkey, keyslot_request("com.orvik.halden.apploader.encrypt.key.1"));
  // The token request went over the loader's own open channel instead of trail.call(), so its port
  // has to be noted by hand or the road and the summary would miss it.
  trail.served_by_keyforge(kHwkeyPort);
  const Bytes tok = tail(token.bytes, kHwkeyHeader), iv(12, 0x11), aad = {'a', 'a', 'd'};
  const Bytes text = {'f', 'i', 'r', 'm', 'w', 'a', 'r', 'e', ' ', 'b', 'l', 'o', 'b'};
  Received enc = trail.call(kAppLoaderUuid, kHwaesPort, gcm_request(tok, true, iv, aad, text));
  // The reply holds 8 bytes of header, a ciphertext as long as the text, then the tag: for these
  // 13 bytes the ciphertext starts at 8 and the tag at 21.
  const Bytes ct = slice(enc.bytes, 8, text.size()), tag = slice(enc.bytes, 8 + text.size(), 16);
  Received dec = trail.call(kAppLoaderUuid, kHwaesPort, gcm_request(tok, false, iv, aad, ct, tag));
  // One check covers all three requests. The comparison of ciphertext and text is there because an
  // engine that merely copied its input would otherwise pass the round trip.
  trail.end(get32(token.bytes, 8) == 0 && get32(enc.bytes, 4) == 0 && ct != text &&
                get32(dec.bytes, 4) == 0 && slice(dec.bytes, 8, text.size()) == text,
            false,
            "AES-GCM under an opaque token: " + sim::count(text.size(), "byte") +
                " sealed with a 16-byte tag and opened again");
  // Closed only after the decryption, since the token would no longer be usable in either
  // direction once the channel is gone.
  loader.close(hwkey);

  // ---- What each app served, and in which steps ----
  trail.summary();
  std::vector<halden::testing::Leak> leaks = side.shut_down();
  // Each leak is listed by app before the check, which by itself would say only that something was
  // left.
  for (const halden::testing::Leak& l : leaks) report.note("leak: %s: %s", l.app.c_str(), l.what.c_str());
  report.check(leaks.empty(), "nothing left behind at shutdown");
  // Read after the shutdown, so misuse of a model while the apps are stopped counts as well.
  report.check(hw::fault_count() == 0, "no model saw a misuse");
}
