# Progress of a build or a test run, for scripts/sim.sh and scripts/test.sh (sourced). The whole
# output of the command goes to a log file in the build tree; the screen gets one status line,
# rewritten in place on a terminal, or a plain line every 10 seconds elsewhere (a CI log) and the
# last one at the end.

progress_every=10
progress_columns=$({ stty size </dev/tty | cut -d' ' -f2; } 2>/dev/null) || true
[ -n "$progress_columns" ] || progress_columns=80

# Shows the status line $1 (in a CI log: when its interval is over).
progress_status() {
  if [ -t 1 ]; then
    printf '\r\033[K%s' "${1:0:$((progress_columns - 1))}"
  elif [ $((SECONDS - progress_shown)) -ge $progress_every ]; then
    echo "$1"
    progress_shown=$SECONDS
    progress_unshown=
  else
    progress_unshown=$1
  fi
}

# Clears the status line on a terminal, so that other output starts at the left.
progress_clear() {
  if [ -t 1 ]; then printf '\r\033[K'; fi
}

# Ends the status lines: clears a terminal's, prints a CI log's last one.
progress_end() {
  progress_clear
  if [ -n "$progress_unshown" ]; then echo "$progress_unshown"; fi
}

# build_with_progress LOG COMMAND...: runs a build, appending its output to LOG and showing ninja's
# "[step/steps] what" lines and its last word ("ninja: no work to do."); returns the build's status.
build_with_progress() {
  local log=$1 line progress_shown=$SECONDS progress_unshown=
  shift
  "$@" 2>&1 | tee -a "$log" | {
    while IFS= read -r line; do
      if [[ $line == \[*/*\]\ * || $line == ninja:\ * ]]; then progress_status "build: $line"; fi
    done
    progress_end
  }
  return "${PIPESTATUS[0]}"
}

# test_with_progress LOG COMMAND...: runs CTest, writing its output to LOG and showing the count of
# finished and failed tests, each failed test's result line and output, and CTest's summary (which
# also names the skipped tests); returns CTest's status.
test_with_progress() {
  local log=$1 line finished failed=0 progress_shown=$SECONDS progress_unshown=
  shift
  "$@" 2>&1 | tee "$log" | {
    while IFS= read -r line; do
      if [[ $line =~ ^\ *([0-9]+/[0-9]+)\ Test\ +#[0-9]+: ]]; then
        finished=${BASH_REMATCH[1]}
        if [[ ! $line =~ (\ Passed|\*Skipped|\*Not\ Run\ \(Disabled\))\ +[0-9.]+\ sec$ ]]; then
          failed=$((failed + 1))
          progress_clear
          echo "$line"
        fi
        progress_status "tests: $finished finished, $failed failed"
      elif [[ ! $line =~ ^\ *Start\ +[0-9]+: ]]; then
        # a failed test's output, or CTest's own lines: its summary comes after the last count
        if [[ $line =~ ^[0-9]+%\ tests\ passed ]]; then
          progress_end
          progress_unshown=
        fi
        progress_clear
        echo "$line"
      fi
    done
    progress_end
  }
  return "${PIPESTATUS[0]}"
}
