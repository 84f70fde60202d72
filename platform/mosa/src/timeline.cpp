// Plays nanoapp scenario timelines on the runtime.
#include <mosa/timeline.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

namespace mosa {
namespace {

// Reads a scenario line by line and acts it out on a runtime of its own. Play cuts off the
// comment, splits the rest into words and gives them to Run, which matches the first word and the
// form of its arguments to an action. Messages to the host come back through a listener and are
// printed by Print, while expectations, loads and unloads go through Check. The number of failed
// checks is the result. Names given in the timeline are mapped to instance ids in `apps_`, so a
// nanoapp must be loaded before a line can name it.
constexpr double kNanosPerSecond = 1e9;

std::string Hex(const Bytes& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// "0aff" gives the bytes 0x0a and 0xff. A lone "-" stands for no bytes, because an empty word
// cannot be written in a timeline. On failure `out` may hold the bytes read so far.
bool ParseHex(const std::string& text, Bytes& out) {
  out.clear();
  if (text == "-") return true;
  if (text.size() % 2 != 0) return false;
  for (size_t i = 0; i < text.size(); i += 2) {
    char* end = nullptr;
    std::string pair = text.substr(i, 2);
    unsigned long value = std::strtoul(pair.c_str(), &end, 16);
    // Both characters must have been used: "1g" stops after one and is refused.
    if (end != pair.c_str() + 2) return false;
    out.push_back(static_cast<uint8_t>(value));
  }
  return true;
}

bool ParseNumber(const std::string& text, uint64_t& out) {
  char* end = nullptr;
  // strtoull reports overflow through errno and does not clear it on success. Base 0 accepts
  // prefixes, so "0x1F" is 31 and "010" is 8.
  errno = 0;
  out = std::strtoull(text.c_str(), &end, 0);
  return !text.empty() && *end == '\0' && errno == 0;
}

bool ParseDouble(const std::string& text, double& out) {
  char* end = nullptr;
  out = std::strtod(text.c_str(), &end);
  // Refuses "inf" and "nan", and also values too large for a double, which strtod turns into
  // infinity.
  return !text.empty() && *end == '\0' && std::isfinite(out);
}

// Holds its runtime as a member, and since a second runtime aborts the process, one Player must be
// gone before the next is made. The output and the decoders are held by reference and must outlive
// it.
class Player {
 public:
  Player(const TimelineOutput& output, const MessageDecoders& decoders, Options options)
      : output_(output), decoders_(decoders), runtime_(options), start_(runtime_.Now()) {
    runtime_.SetHostMessageListener([this](const HostMessage& m) { Print(m); });
  }

  int Play(const std::string& text) {
    std::istringstream lines(text);
    std::string line;
    for (int number = 1; std::getline(lines, line); ++number) {
      const size_t hash = line.find('#');
      comment_ = hash == std::string::npos ? "" : line.substr(line.find_first_not_of("# \t", hash));
      // For an empty text find_last_not_of gives npos, and npos + 1 wraps to 0, so the erase is
      // harmless.
      comment_.erase(comment_.find_last_not_of(" \t\r") + 1);
      // Everything from the first '#' on is gone before the words are split, so no argument can
      // contain that character, not even the text of expect-log.
      line = line.substr(0, hash);
      std::istringstream words(line);
      std::vector<std::string> args;
      for (std::string word; words >> word;) args.push_back(word);
      if (args.empty()) continue;
      // A line that cannot be played counts as a failed check, and the timeline goes on with the
      // next one.
      if (!Run(args, line)) Check(false, "line " + std::to_string(number) + ": cannot play \"" + line + "\"");
    }
    // Nanoapps still loaded at the end are unloaded so that their leaks are checked too. Names are
    // copied first because Unload erases from `apps_`; the sound peer is left out because the
    // runtime refuses to unload peers.
    std::vector<std::string> loaded;
    for (const auto& [name, id] : apps_)
      if (id != sound_) loaded.push_back(name);
    for (const std::string& name : loaded) Unload(name);
    return failures_;
  }

 private:
  void Check(bool ok, const std::string& what) {
    if (!ok) ++failures_;
    output_.check(ok, what);
  }

  // Time since the timeline began, not the runtime's absolute time: 1.5 seconds in, it reads
  // "+1.500s".
  std::string Stamp() const {
    char text[32];
    std::snprintf(text, sizeof text, "%+.3fs",
                  static_cast<double>(runtime_.Now() - start_) / kNanosPerSecond);
    return text;
  }

  // "1 byte", "2 bytes".
  static std::string Count(size_t n, const std::string& noun) {
    return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
  }

  // Falls back to the number for unknown ids. That includes a nanoapp whose Load has not yet
  // returned, since its name is entered only afterwards.
  std::string NameOf(uint32_t id) const {
    for (const auto& [name, app] : apps_)
      if (app == id) return name;
    return std::to_string(id);
  }

  void Print(const HostMessage& m) {
    std::string name = NameOf(m.sender_instance_id);
    // Decoders are looked up by timeline name and message type; without a match the bytes are
    // shown in hex.
    auto decoder = decoders_.find({name, m.message_type});
    std::string body = decoder != decoders_.end() ? decoder->second(m.bytes) : Hex(m.bytes);
    char permissions[48] = "";
    if (m.permissions == MOSA_PERMISSION_AUDIO)
      std::snprintf(permissions, sizeof permissions, ", audio permission");
    else if (m.permissions != MOSA_PERMISSION_NONE)
      std::snprintf(permissions, sizeof permissions, ", permissions 0x%x", m.permissions);
    char head[192];
    std::snprintf(head, sizeof head, "%s %s -> host 0x%04x type %u%s (%s): ", Stamp().c_str(), name.c_str(),
                  m.host_endpoint, m.message_type, permissions, Count(m.bytes.size(), "byte").c_str());
    // The body is appended outside the fixed buffer, so a long message is not cut, whereas an
    // overlong head is.
    output_.note(head + body);
  }

  bool App(const std::string& name, uint32_t& out) {
    auto it = apps_.find(name);
    if (it == apps_.end()) return false;
    out = it->second;
    return true;
  }

  // The name must be in `apps_`, since the lookup would otherwise create an entry with id 0. A
  // failing result may read "foo unloads, 2 heap blocks left, left on: timer 3".
  void Unload(const std::string& name) {
    UnloadReport report = runtime_.Unload(apps_[name]);
    apps_.erase(name);
    std::string what = name + " unloads";
    if (report.leaked_blocks > 0) what += ", " + Count(report.leaked_blocks, "heap block") + " left";
    for (const std::string& item : report.released) what += ", left on: " + item;
    Check(report.ok, what);
  }

  // Returns false when no action fits. Argument checks are part of each condition, so a wrong
  // count, a malformed number or an unknown name falls through to the end. A failed expectation
  // still returns true, because the line itself was played.
  bool Run(const std::vector<std::string>& a, const std::string& line) {
    const std::string& op = a[0];
    uint64_t n1 = 0, n2 = 0, n3 = 0;
    double d1 = 0, d2 = 0, d3 = 0;
    uint32_t app = 0;
    Bytes bytes;
    if (op == "load" && (a.size() == 2 || (a.size() == 4 && a[2] == "as"))) {
      // A slash marks a path; a bare name is looked up in the nanoapp directory. "load foo as a"
      // loads foo and makes it known as "a".
      std::string path = a[1].find('/') != std::string::npos ? a[1] : NanoappPath(a[1]);
      std::string name = a.size() == 4 ? a[3] : a[1];
      uint32_t id = runtime_.Load(path);
      Check(id != 0, "load " + name +
                         (id != 0 ? " as instance " + std::to_string(id) : ": " + runtime_.LastLoadError()));
      // After a failed load the name stays unknown, so later lines that use it cannot be played
      // either.
      if (id != 0) apps_[name] = id;
      return true;
    }
    if (op == "endpoint" && (a.size() == 3 || a.size() == 4) && ParseNumber(a[1], n1) && n1 <= 0xFFFF) {
      runtime_.AddHostEndpoint({static_cast<uint16_t>(n1), a[2], a.size() == 4 ? a[3] : ""});
      return true;
    }
    if (op == "sound-detection" && (a.size() == 1 || (a.size() == 2 && a[1] == "stopped"))) {
      sound_ = runtime_.AddSoundDetectionPeer(a.size() == 1);
      // Entered under a fixed name, so that lines can address the peer and output can name it like
      // a nanoapp.
      apps_.emplace("sound-detection", sound_);
      return true;
    }
    if ((op == "at" || op == "after") && a.size() == 2 && ParseDouble(a[1], d1) && d1 >= 0) {
      // Rounded rather than cut, so a decimal fraction that a double holds slightly too small does
      // not lose a nanosecond. "at" counts from the start and "after" from the present; an "at" in
      // the past leaves the clock where it is.
      uint64_t ns = static_cast<uint64_t>(std::llround(d1 * kNanosPerSecond));
      if (op == "at")
        runtime_.AdvanceTo(start_ + ns);
      else
        runtime_.AdvanceBy(ns);
      return true;
    }
    if (op == "host" && a.size() == 5 && App(a[1], app) && ParseNumber(a[2], n1) && n1 <= 0xFFFF &&
        ParseNumber(a[3], n2) && n2 <= UINT32_MAX && ParseHex(a[4], bytes)) {
      // The line's comment says what the bytes ask for; the bytes themselves stand in for a missing one.
      output_.note(Stamp() + " host 0x" + Hex({static_cast<uint8_t>(n1 >> 8), static_cast<uint8_t>(n1)}) +
                   " -> " + a[1] + " type " + std::to_string(n2) + " (" + Count(bytes.size(), "byte") +
                   "): " + (comment_.empty() ? a[4] : comment_));
      // Sent after the note, so that any replies printed during the call appear below the request.
      runtime_.SendHostMessage(app, static_cast<uint16_t>(n1), static_cast<uint32_t>(n2), bytes);
      return true;
    }
    if (op == "event" && a.size() == 5 && App(a[1], app) && ParseNumber(a[2], n1) && n1 <= UINT32_MAX &&
        ParseNumber(a[3], n2) && n2 <= 0xFFFF && ParseHex(a[4], bytes)) {
      // The second argument is the sender's instance id and the third the event type; the range
      // tests above keep the casts from dropping bits.
      runtime_.Inject(app, static_cast<uint32_t>(n1), static_cast<uint16_t>(n2), bytes);
      return true;
    }
    if (op == "accel" && a.size() == 4 && ParseDouble(a[1], d1) && ParseDouble(a[2], d2) &&
        ParseDouble(a[3], d3)) {
      // Captured by value below, because the profile is used long after this call has ended.
      std::array<float, 3> v{static_cast<float>(d1), static_cast<float>(d2), static_cast<float>(d3)};
      runtime_.SetThreeAxisProfile([v](uint64_t) { return v; });
      return true;
    }
    if (op == "light" && a.size() == 2 && ParseDouble(a[1], d1)) {
      runtime_.SetLightProfile([lux = static_cast<float>(d1)](uint64_t) { return lux; });
      return true;
    }
    if (op == "audio" && a.size() == 2 && a[1] == "silence") {
      runtime_.SetAudioWaveform(Runtime::Silence());
      return true;
    }
    if (op == "audio" && a.size() == 4 && a[1] == "sine" && ParseDouble(a[2], d1) && ParseDouble(a[3], d2)) {
      runtime_.SetAudioWaveform(Runtime::Sine(d1, d2));
      return true;
    }
    if (op == "audio" && a.size() == 4 && a[1] == "noise" && ParseDouble(a[2], d1) && ParseNumber(a[3], n1)) {
      runtime_.SetAudioWaveform(Runtime::Noise(d1, static_cast<uint32_t>(n1)));
      return true;
    }
    if (op == "oneshot" && a.size() == 2 && ParseNumber(a[1], n1) && n1 <= 0xFF) {
      size_t got = runtime_.TriggerOneShot(static_cast<uint8_t>(n1));
      output_.note(Stamp() + " sensor type " + a[1] + " fired for " + Count(got, "nanoapp"));
      return true;
    }
    if (op == "awake" && a.size() == 2 && ParseNumber(a[1], n1) && n1 <= 1) {
      runtime_.SetHostAwake(n1 == 1);
      return true;
    }
    if (op == "disconnect" && a.size() == 2 && ParseNumber(a[1], n1) && n1 <= 0xFFFF) {
      runtime_.DisconnectHost(static_cast<uint16_t>(n1));
      return true;
    }
    if (op == "dump" && a.size() == 1) {
      // Runs the queue until idle, so the dumps collected below are complete. Apps with an empty
      // dump print nothing.
      runtime_.TriggerDebugDump();
      for (const auto& [name, id] : apps_) {
        std::string dump = runtime_.DebugDump(id);
        if (!dump.empty()) output_.note(Stamp() + " dump of " + name + ":\n" + dump);
      }
      return true;
    }
    // Needs an earlier "sound-detection" line; while `sound_` is 0 the line counts as one that
    // cannot be played.
    if ((op == "sound-start" || op == "sound-stop") && a.size() == 1 && sound_ != 0) {
      if (op == "sound-start")
        runtime_.StartPeer(sound_);
      else
        runtime_.StopPeer(sound_);
      return true;
    }
    if (op == "sound-result" && a.size() == 2 && sound_ != 0 && ParseHex(a[1], bytes)) {
      size_t sent = runtime_.SendSoundDetectionResult(bytes);
      output_.note(Stamp() + " sound-detection result to " + Count(sent, "client"));
      return true;
    }
    if (op == "unload" && a.size() == 2 && App(a[1], app) && app != sound_) {
      Unload(a[1]);
      return true;
    }
    if (op == "expect-host" && a.size() == 4 && App(a[1], app) && ParseNumber(a[2], n1) &&
        ParseNumber(a[3], n3)) {
      size_t count = 0;
      // Adds 1 for each message that matches both sender and type. The count covers the whole
      // list, not just messages since the last expectation.
      for (const HostMessage& m : runtime_.HostMessages())
        count += m.sender_instance_id == app && m.message_type == n1;
      Check(count == n3,
            a[1] + " sent " + Count(count, "host message") + " of type " + a[2] + " (expected " + a[3] + ")");
      return true;
    }
    if (op == "expect-log" && a.size() >= 2) {
      // Taken from the line rather than from the words, so that runs of spaces inside the text
      // survive. HasLog compares whole texts, so a mere part of a log line does not match.
      std::string text = line.substr(line.find("expect-log") + std::string("expect-log").size());
      text.erase(0, text.find_first_not_of(" \t"));
      text.erase(text.find_last_not_of(" \t\r") + 1);
      Check(runtime_.HasLog(text), "log \"" + text + "\"");
      return true;
    }
    return false;
  }

  const TimelineOutput& output_;
  const MessageDecoders& decoders_;
  // Must stay declared before `start_`, whose initializer reads this runtime's clock.
  Runtime runtime_;
  const uint64_t start_;
  std::map<std::string, uint32_t> apps_;
  std::string comment_;  // of the line being played
  uint32_t sound_ = 0;
  int failures_ = 0;
};

}  // namespace

int PlayTimeline(const std::string& text, const TimelineOutput& output, const MessageDecoders& decoders,
                 Options options) {
  return Player(output, decoders, options).Play(text);
}

// A file that cannot be opened is reported as a failed check and counts as one failure, so callers
// need to test nothing but the result.
int PlayTimelineFile(const std::string& path, const TimelineOutput& output, const MessageDecoders& decoders,
                     Options options) {
  std::ifstream file(path);
  if (!file) {
    output.check(false, "open timeline " + path);
    return 1;
  }
  std::stringstream text;
  text << file.rdbuf();
  return PlayTimeline(text.str(), output, decoders, options);
}

}  // namespace mosa
