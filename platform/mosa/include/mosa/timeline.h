// Scenario timelines for nanoapps: a small text that loads nanoapps and plays sensor readings, audio,
// host messages and peer events on virtual time, printing the host messages the nanoapps send.
//
// One command per line; '#' starts a comment. Times are seconds (decimals allowed) from the start.
//   load <module> [as <name>]        a fw_nanoapp module by target name, or a path containing '/'
//   endpoint <id> <package> [<tag>]  a host endpoint with its package name
//   sound-detection [stopped]        the scripted sound-detection nanoapp (app number 0x001030)
//   at <s> | after <s>               advance virtual time to, or by, some seconds
//   host <app> <endpoint> <type> <hex|->      a host message to a nanoapp
//   event <app> <sender> <type> <hex|->       an event injected from any sender
//   accel <x> <y> <z> | light <lux>  the sensor values from now on
//   audio silence | sine <hz> <amplitude> | noise <sigma> <seed>
//   oneshot <sensor type>            fires a one-shot sensor (2 instant motion, 3 stationary)
//   awake 0|1 | disconnect <endpoint> | dump
//   sound-start | sound-stop | sound-result <hex>
//   unload <app>                     ends it and checks its heap
//   expect-host <app> <type> <count> checks how many host messages of a type the nanoapp sent
//   expect-log <text>                checks that some log line equals the rest of the line
// Numbers take C syntax (0x42). Every nanoapp still loaded at the end is unloaded and checked.
#ifndef MOSA_TIMELINE_H
#define MOSA_TIMELINE_H

#include <mosa/runtime.h>

#include <functional>
#include <map>
#include <string>
#include <utility>

namespace mosa {

// Turns a host message's bytes into a readable line.
using MessageDecoder = std::function<std::string(const Bytes& bytes)>;
// Decoders by (nanoapp name, message type).
using MessageDecoders = std::map<std::pair<std::string, uint32_t>, MessageDecoder>;

struct TimelineOutput {
  std::function<void(const std::string& line)> note;
  std::function<void(bool ok, const std::string& what)> check;
};

// Plays a timeline; returns the number of failed checks (a malformed line counts as one).
int PlayTimeline(const std::string& text, const TimelineOutput& output, const MessageDecoders& decoders = {},
                 Options options = {});
int PlayTimelineFile(const std::string& path, const TimelineOutput& output,
                     const MessageDecoders& decoders = {}, Options options = {});

}  // namespace mosa

#endif  // MOSA_TIMELINE_H
