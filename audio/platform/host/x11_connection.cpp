// SPDX-License-Identifier: MIT
#include "audio/platform/host/x11_connection.h"

#include <X11/Xauth.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "audio/base/unique_fd.h"

namespace qelo::platform::host {

namespace {

using Clock = X11Connection::Clock;

using Fd = base::UniqueFd;

struct DisplayName {
  std::string protocol;  // "" when the name gives none
  std::string host;
  int number = 0;
  int screen = 0;
};

// [PROTOCOL/][HOST]:NUMBER[.SCREEN]. A name that is a socket's path is not
// taken: no desktop sets one on Linux.
std::optional<DisplayName> parseDisplay(const std::string& name) {
  if (name.empty() || name.front() == '/') return std::nullopt;
  DisplayName parsed;
  char* host = nullptr;
  if (!xcb_parse_display(name.c_str(), &host, &parsed.number, &parsed.screen)) return std::nullopt;
  parsed.host = host;
  std::free(host);
  size_t slash = name.find('/');
  if (slash != std::string::npos && slash < name.rfind(':')) parsed.protocol = name.substr(0, slash);
  return parsed;
}

int msUntil(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? int(left) : 0;
}

struct Connected {
  Fd socket;
  bool timedOut = false;
};

// A stream socket connected to `address` before the deadline.
Connected connectWithin(const sockaddr* address, socklen_t length, Clock::time_point deadline) {
  Connected out;
  Fd fd(socket(address->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return out;
  for (;;) {
    if (connect(fd.get(), address, length) == 0) break;
    if (errno == EAGAIN && address->sa_family == AF_UNIX) {
      // A local listener whose backlog is full: poll cannot wait for room.
      if (Clock::now() >= deadline) {
        out.timedOut = true;
        return out;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    if (errno != EINPROGRESS && errno != EINTR) return out;
    pollfd p{fd.get(), POLLOUT, 0};
    int ready;
    while ((ready = poll(&p, 1, msUntil(deadline))) < 0 && errno == EINTR) {
    }
    if (ready == 0) out.timedOut = true;
    int error = 0;
    socklen_t size = sizeof error;
    if (ready <= 0 || getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) return out;
    break;
  }
  out.socket = std::move(fd);
  return out;
}

// The protocol's host families, as the authority file numbers them.
constexpr unsigned short kFamilyInternet = 0;
constexpr unsigned short kFamilyInternet6 = 6;

// The authority file's entry for one address is looked up under a family
// and an address as the server wrote them: the host name for a local
// connection (a loopback one counts as local), else the peer's address.

struct AuthAddress {
  unsigned short family = FamilyLocal;
  std::string address;
};

AuthAddress localAuthAddress() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) name[0] = '\0';
  return {FamilyLocal, name};
}

AuthAddress authAddressOf(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) return localAuthAddress();
    return {kFamilyInternet, std::string(reinterpret_cast<const char*>(&in->sin_addr), 4)};
  }
  if (address->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) return localAuthAddress();
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      const auto* v4 = reinterpret_cast<const char*>(&in6->sin6_addr) + 12;
      if (static_cast<unsigned char>(v4[0]) == 127) return localAuthAddress();
      return {kFamilyInternet, std::string(v4, 4)};
    }
    return {kFamilyInternet6, std::string(reinterpret_cast<const char*>(&in6->sin6_addr), 16)};
  }
  return localAuthAddress();
}

struct Authority {
  Xauth* entry = nullptr;
  xcb_auth_info_t info{};
  Authority() = default;
  Authority(const Authority&) = delete;
  Authority& operator=(const Authority&) = delete;
  ~Authority() {
    if (entry) XauDisposeAuth(entry);
  }
  xcb_auth_info_t* get() { return entry ? &info : nullptr; }
};

void lookUpAuthority(Authority& out, const AuthAddress& address, int number) {
  std::string display = std::to_string(number);
  char cookie[] = "MIT-MAGIC-COOKIE-1";
  char* types[] = {cookie};
  int lengths[] = {int(sizeof cookie - 1)};
  out.entry =
      XauGetBestAuthByAddr(address.family, static_cast<unsigned short>(address.address.size()), address.address.data(),
                           static_cast<unsigned short>(display.size()), display.data(), 1, types, lengths);
  if (!out.entry) return;
  out.info.namelen = out.entry->name_length;
  out.info.name = out.entry->name;
  out.info.datalen = out.entry->data_length;
  out.info.data = out.entry->data;
}

struct Socket {
  Connected connected;
  AuthAddress auth;
};

Socket connectLocal(int number, Clock::time_point deadline) {
  Socket out;
  out.auth = localAuthAddress();
  const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
  // The abstract name first, as xcb does: it cannot be left behind as a file.
  for (bool abstract : {true, false}) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    size_t offset = abstract ? 1 : 0;
    if (path.size() + offset >= sizeof address.sun_path) return out;
    std::memcpy(address.sun_path + offset, path.data(), path.size());
    auto length = socklen_t(offsetof(sockaddr_un, sun_path) + offset + path.size() + (abstract ? 0 : 1));
    out.connected = connectWithin(reinterpret_cast<const sockaddr*>(&address), length, deadline);
    if (out.connected.socket.get() >= 0 || out.connected.timedOut) return out;
  }
  return out;
}

// A host name goes to the resolver, which takes its own time. One lookup at
// a time, on a thread of its own: one the deadline gave up on goes on, and
// the next listing waits for it (for the same name, usually) rather than
// starting another.
class HostLookup {
 public:
  // The addresses of host:port, for freeaddrinfo; null when there are none or
  // the deadline came first (then timedOut is set).
  addrinfo* resolve(const std::string& host, const std::string& port, Clock::time_point deadline, bool& timedOut) {
    std::lock_guard lock(mutex_);
    if (pending_ && (pending_->host != host || pending_->port != port)) {
      if (!pending_->finishedBy(deadline)) {
        timedOut = true;
        return nullptr;
      }
      pending_.reset();
    }
    if (!pending_) {
      pending_ = std::make_shared<Pending>();
      pending_->host = host;
      pending_->port = port;
      // The thread holds the lookup as long as it runs; whoever lets go of it last frees it.
      try {
        std::thread([lookup = pending_] { lookup->run(); }).detach();
      } catch (const std::system_error&) {
        pending_.reset();
        return nullptr;
      }
    }
    if (!pending_->finishedBy(deadline)) {
      timedOut = true;
      return nullptr;
    }
    addrinfo* result = pending_->take();
    pending_.reset();
    return result;
  }

 private:
  struct Pending {
    std::string host, port;
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    addrinfo* result = nullptr;

    ~Pending() {
      if (result) freeaddrinfo(result);
    }
    void run() {
      pthread_setname_np(pthread_self(), "qelo-resolver");
      addrinfo hints{};
      hints.ai_socktype = SOCK_STREAM;
      hints.ai_flags = AI_NUMERICSERV;
      addrinfo* found = nullptr;
      if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) found = nullptr;
      std::lock_guard lock(mutex);
      result = found;
      done = true;
      finished.notify_all();
    }
    bool finishedBy(Clock::time_point deadline) {
      std::unique_lock lock(mutex);
      return finished.wait_until(lock, deadline, [this] { return done; });
    }
    addrinfo* take() {
      std::lock_guard lock(mutex);
      addrinfo* out = result;
      result = nullptr;
      return out;
    }
  };

  std::mutex mutex_;
  std::shared_ptr<Pending> pending_;
};

HostLookup& hostLookup() {
  // Never destroyed: a lookup given up on may still be running at exit.
  static auto* lookup = new HostLookup;
  return *lookup;
}

struct Addresses {
  addrinfo* list = nullptr;
  Addresses() = default;
  Addresses(const Addresses&) = delete;
  Addresses& operator=(const Addresses&) = delete;
  ~Addresses() {
    if (list) freeaddrinfo(list);
  }
};

// "localhost" is the loopback addresses, a numeric address itself; any
// other name is looked up.
Socket connectTcp(std::string host, int number, Clock::time_point deadline) {
  Socket out;
  // An IPv6 address may come in brackets, keeping its colons apart from the display's.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (number < 0 || number > 65535 - 6000) return out;
  const std::string port = std::to_string(6000 + number);
  std::vector<std::string> numeric;
  if (host.empty() || host == "localhost") numeric = {"127.0.0.1", "::1"};
  std::vector<std::unique_ptr<Addresses>> found;
  for (const std::string& h : numeric.empty() ? std::vector<std::string>{host} : numeric) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    auto addresses = std::make_unique<Addresses>();
    if (getaddrinfo(h.c_str(), port.c_str(), &hints, &addresses->list) == 0) found.push_back(std::move(addresses));
  }
  if (found.empty() && numeric.empty()) {
    auto addresses = std::make_unique<Addresses>();
    addresses->list = hostLookup().resolve(host, port, deadline, out.connected.timedOut);
    if (!addresses->list) return out;
    found.push_back(std::move(addresses));
  }
  for (const auto& addresses : found) {
    for (addrinfo* a = addresses->list; a; a = a->ai_next) {
      out.connected = connectWithin(a->ai_addr, a->ai_addrlen, deadline);
      if (out.connected.socket.get() >= 0) {
        int on = 1;
        setsockopt(out.connected.socket.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        out.auth = authAddressOf(a->ai_addr);
        return out;
      }
      if (out.connected.timedOut) return out;
    }
  }
  return out;
}

}  // namespace

X11Connection::Opened X11Connection::open(const std::string& name, Clock::time_point deadline) {
  Opened out;
  const char* display = name.empty() ? std::getenv("DISPLAY") : name.c_str();
  if (display == nullptr) return out;
  auto parsed = parseDisplay(display);
  if (!parsed) return out;

  Socket socket;
  const std::string& protocol = parsed->protocol;
  if (protocol == "unix" || (protocol.empty() && (parsed->host.empty() || parsed->host == "unix"))) {
    socket = connectLocal(parsed->number, deadline);
  } else if (protocol.empty() || protocol == "tcp" || protocol == "inet" || protocol == "inet6") {
    socket = connectTcp(parsed->host, parsed->number, deadline);
  }
  if (socket.connected.socket.get() < 0) {
    if (socket.connected.timedOut) out.failure = Failure::kTimedOut;
    return out;
  }

  Authority authority;
  lookUpAuthority(authority, socket.auth, parsed->number);
  auto watch = std::make_unique<SocketDeadline>(socket.connected.socket.get(), deadline);
  if (!watch->ok()) return out;
  // xcb owns the descriptor from here on, also when it fails; the watch
  // keeps a duplicate of its own.
  xcb_connection_t* c = xcb_connect_to_fd(socket.connected.socket.release(), authority.get());
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    if (watch->expired()) out.failure = Failure::kTimedOut;
    return out;
  }
  out.connection.reset(new X11Connection(c, parsed->screen, std::move(watch)));
  return out;
}

X11Connection::~X11Connection() {
  xcb_disconnect(connection_);
  // deadline_ goes after: its duplicate of the socket outlives xcb's.
}

}  // namespace qelo::platform::host
