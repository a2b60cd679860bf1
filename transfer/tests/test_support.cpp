// SPDX-License-Identifier: MIT
#include "test_support.h"

#include "digest.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qelo::transfer::test {

// Gives the tests temporary directories, plain file helpers, a way to run a program with its input
// and both outputs on pipes, and snapshots of a directory tree. Setup errors throw
// std::runtime_error, which ends the test. A typical test builds a Layout, writes files into it,
// sends a request through runRequest and compares the result line and the tree. The directory goes
// away with its TempDir, so a test must keep that object alive as long as it uses the paths.
TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "qelo-transfer-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Tests leave read-only or odd entries behind; make every directory
  // writable so the removal cannot stop half-way.
  for (auto it = fs::recursive_directory_iterator(path_, ignored); it != fs::recursive_directory_iterator();
       it.increment(ignored)) {
    // is_directory follows links, so links are ruled out separately; otherwise the change of
    // permissions would land on a directory outside the tree.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
  }
  // Takes an error code because an exception leaving a destructor would end the whole test run.
  fs::remove_all(path_, ignored);
}

void writeFile(const fs::path& path, std::string_view content, mode_t mode) {
  // The mode given here is reduced by the umask and has no effect on a file that already exists.
  // The fchmod after writing sets the exact mode in both cases.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error("cannot create " + path.string());
  std::size_t done = 0;
  // write may take fewer bytes than offered, so the loop goes on from where the last call stopped.
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n <= 0) throw std::runtime_error("cannot write " + path.string());
    done += static_cast<std::size_t>(n);
  }
  ::fchmod(fd, mode);
  ::close(fd);
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Uses lstat, so a link whose target is gone still counts as an entry.
bool entryExists(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

mode_t permissionsOf(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) throw std::runtime_error("no entry " + path.string());
  // Keeps the set-user-ID, set-group-ID and sticky bits along with the nine permission bits.
  return st.st_mode & 07777;
}

std::string sha(std::string_view bytes) { return qelo::transfer::digest(bytes); }

Outcome runProgram(const std::vector<std::string>& argv, std::string_view input, const fs::path& cwd) {
  ::signal(SIGPIPE, SIG_IGN);  // the program may stop reading early
  int in[2], out[2], err[2];
  // Close-on-exec removes the child's copies of the pipe ends at exec, while the copies dup2 makes
  // on 0, 1 and 2 stay open. If the child kept the write end of its own input, it would never see
  // the end of that input.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe");
  }
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // 127 is also the status for a failed execv, so a wrong working directory and a missing
    // program look alike to the caller.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  std::size_t done = 0;
  while (done < input.size()) {
    const ssize_t n = ::write(in[1], input.data() + done, input.size() - done);
    if (n <= 0) break;  // EPIPE: the program refused before reading it all
    done += static_cast<std::size_t>(n);
  }
  ::close(in[1]);
  Outcome outcome;
  struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&outcome.out, &outcome.err};
  // Counts the pipes still open. Both are watched together, so a program that fills one of them is
  // not left blocked while the other is being read.
  for (int open = 2; open > 0;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("poll");
    }
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, including a hang-up without data; read then returns 0 and the
      // pipe is closed. Setting its descriptor to -1 makes poll skip that slot from then on.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Follows the shell's convention: a program ended by SIGKILL, signal 9, gives 137.
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return outcome;
}

Outcome runTransfer(std::string_view input, const fs::path& cwd) {
  Outcome outcome = runProgram({QELO_TRANSFER_BIN}, input, cwd);
  // The program's only channel is its result line; a sanitizer report or
  // any other text on standard error is a fault wherever it shows.
  EXPECT_EQ(outcome.err, "");
  return outcome;
}

Outcome runRequest(const nlohmann::json& request, const fs::path& cwd) {
  return runTransfer(std::string_view(request.dump()), cwd);
}

nlohmann::json rootRequest(const fs::path& root, const std::string& relative, const std::string& operation) {
  struct stat st {};
  // stat follows links, so for a root given as a link the numbers are those of the directory
  // behind it.
  if (::stat(root.c_str(), &st) != 0) throw std::runtime_error("no root " + root.string());
  return {{"operation", operation},
          {"root", root.string()},
          {"relative", relative},
          {"rootDev", std::to_string(st.st_dev)},
          {"rootIno", std::to_string(st.st_ino)}};
}

Tree snapshot(const fs::path& dir) {
  Tree tree;
  for (const auto& item : fs::recursive_directory_iterator(dir)) {
    struct stat st {};
    if (::lstat(item.path().c_str(), &st) != 0) continue;
    Entry entry;
    entry.mode = st.st_mode & 07777;
    // With the inode recorded, a file replaced by another with the same content still shows up as
    // a difference between two snapshots.
    entry.inode = st.st_ino;
    entry.links = st.st_nlink;
    if (S_ISREG(st.st_mode)) {
      entry.type = 'f';
      entry.data = readFile(item.path());
    } else if (S_ISDIR(st.st_mode)) {
      entry.type = 'd';
      entry.links = 0;  // changes with subdirectories; the entries show those
    } else if (S_ISLNK(st.st_mode)) {
      entry.type = 'l';
      entry.data = fs::read_symlink(item.path()).string();
    } else {
      entry.type = 'o';
    }
    tree[fs::relative(item.path(), dir).string()] = entry;
  }
  return tree;
}

void PrintTo(const Entry& entry, std::ostream* os) {
  *os << entry.type << " mode " << std::oct << entry.mode << std::dec << " ino " << entry.inode << " links "
      << entry.links << " data \"" << entry.data.substr(0, 40) << "\"";
}

// Creates just the two directories. The target, witness, backup and blob are paths until a test
// writes them. The paths are built from tmp, so tmp has to stay the first member.
Layout::Layout() {
  fs::create_directory(root);
  fs::create_directory(priv);
}

nlohmann::json Layout::request(const std::string& operation, const std::optional<std::string>& expected,
                               const std::optional<std::string>& desired) const {
  nlohmann::json r = rootRequest(root, "t.txt", operation);
  // Takes the content itself and stores its digest, so tests can state what they expect as plain
  // text. An empty string is hashed like any other content; nullopt alone becomes null.
  r["expected"] = expected ? nlohmann::json(sha(*expected)) : nlohmann::json(nullptr);
  r["desired"] = desired ? nlohmann::json(sha(*desired)) : nlohmann::json(nullptr);
  r["witness"] = witnessName;
  r["backup"] = backup.string();
  r["blob"] = blob.string();
  return r;
}

}  // namespace qelo::transfer::test
