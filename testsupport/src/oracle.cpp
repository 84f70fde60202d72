/*
 * Runs Python as a child process with a pipe for each of its standard streams, and returns its
 * exit status and both outputs. The public functions only build the argument list or split the
 * answer into lines; spawn_python starts and reaps the child, and exchange moves the data between
 * the two steps. The exit status is collected only after both outputs have ended.
 */
#include "testsupport/oracle.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

extern char** environ;

namespace testsupport {

namespace {

struct Pipe {
  int fd[2] = {-1, -1};
  // Close-on-exec keeps the original descriptors out of the child, which gets just the dup2 copies
  // at 0, 1 and 2. A child that inherited the write end of its own stdin would never see end of
  // file.
  bool open() { return pipe2(fd, O_CLOEXEC) == 0; }
  void close_end(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
  ~Pipe() {
    close_end(0);
    close_end(1);
  }
};

// Feeds stdin and drains stdout and stderr together, so a large answer never blocks the child.
void exchange(int to_child, int from_out, int from_err, const std::string& input, OracleResult& r) {
  size_t written = 0;
  // With nothing to send, closing at once is what tells the child that its input has ended.
  if (input.empty()) {
    ::close(to_child);
    to_child = -1;
  }
  char buf[65536];
  while (from_out >= 0 || from_err >= 0) {
    pollfd fds[3];
    int n = 0;
    int idx_in = -1, idx_out = -1, idx_err = -1;
    if (to_child >= 0) {
      idx_in = n;
      fds[n++] = {to_child, POLLOUT, 0};
    }
    if (from_out >= 0) {
      idx_out = n;
      fds[n++] = {from_out, POLLIN, 0};
    }
    if (from_err >= 0) {
      idx_err = n;
      fds[n++] = {from_err, POLLIN, 0};
    }
    if (poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Error events count as well as POLLOUT: when the child has closed its stdin, the write fails
    // and this end is closed, while its outputs are still read.
    if (idx_in >= 0 && fds[idx_in].revents) {
      ssize_t w = ::write(to_child, input.data() + written, input.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      if (w < 0 || written == input.size()) {
        ::close(to_child);
        to_child = -1;
      }
    }
    auto drain = [&](int idx, int& fd, std::string& sink) {
      // A hang-up without data also passes this test; the read then returns 0, and the stream is
      // closed and leaves the poll set.
      if (idx < 0 || !fds[idx].revents) return;
      ssize_t got = ::read(fd, buf, sizeof buf);
      if (got > 0) {
        sink.append(buf, static_cast<size_t>(got));
      } else {
        ::close(fd);
        fd = -1;
      }
    };
    drain(idx_out, from_out, r.out);
    drain(idx_err, from_err, r.err);
  }
  if (to_child >= 0) ::close(to_child);
}

OracleResult spawn_python(std::vector<std::string> argv_words, const std::string& input) {
  OracleResult r;
  Pipe in, out, err;
  if (!in.open() || !out.open() || !err.open()) {
    r.err = "pipe failed";
    return r;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.fd[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out.fd[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err.fd[1], 2);

  // -B: an oracle that imports a script beside it leaves no bytecode in the source tree.
  argv_words.insert(argv_words.begin(), {kOraclePython, "-B"});
  // These pointers refer into the strings of argv_words, so that vector must stay unchanged until
  // the spawn.
  std::vector<char*> argv;
  for (auto& w : argv_words) argv.push_back(w.data());
  argv.push_back(nullptr);

  // A closed pipe must not kill the test binary while it feeds the oracle.
  signal(SIGPIPE, SIG_IGN);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, kOraclePython, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    // posix_spawn returns the error number itself, so rc is decoded here and not errno.
    r.err = std::string("cannot start ") + kOraclePython + ": " + std::strerror(rc);
    return r;
  }
  // The parent must give up its copies of the child's ends: the reads on stdout and stderr reach
  // end of file only when no write end is left open.
  in.close_end(0);
  out.close_end(1);
  err.close_end(1);
  int to_child = in.fd[1], from_out = out.fd[0], from_err = err.fd[0];
  in.fd[1] = out.fd[0] = err.fd[0] = -1;  // exchange() closes them
  exchange(to_child, from_out, from_err, input, r);

  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

}  // namespace

OracleResult run_oracle(const std::string& script, const std::vector<std::string>& args,
                        const std::string& input) {
  std::vector<std::string> words{script};
  words.insert(words.end(), args.begin(), args.end());
  return spawn_python(std::move(words), input);
}

OracleResult run_oracle_code(const std::string& code, const std::vector<std::string>& args,
                             const std::string& input) {
  std::vector<std::string> words{"-c", code};
  words.insert(words.end(), args.begin(), args.end());
  return spawn_python(std::move(words), input);
}

std::vector<std::string> run_oracle_lines(const std::string& script, const std::vector<std::string>& lines,
                                          OracleResult* result) {
  std::string input;
  for (const std::string& l : lines) input += l + "\n";
  OracleResult r = run_oracle(script, {}, input);
  std::vector<std::string> out;
  std::istringstream answers(r.out);
  // An empty line counts as an empty answer, but the final newline adds none: "a\n\nb\n" gives
  // three answers.
  for (std::string line; std::getline(answers, line);) out.push_back(line);
  if (result) *result = std::move(r);
  return out;
}

}  // namespace testsupport
