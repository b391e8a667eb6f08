#include "acme/challenge_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <vector>

#include "base/thread.h"
#include "safe/safe.h"

namespace dodive::acme::detail {

namespace {

using Clock = std::chrono::steady_clock;

// A request's header is read up to this much; what it names is answered either way.
constexpr size_t kMaxRequest = 16384;

// Does not own fd: serve closes it when it drops the entry, so moving a Conn between queues is
// harmless.
struct Conn {
  int fd = -1;
  Clock::time_point deadline;
  std::string in;
  std::string out;  // the answer, once the request is in
  size_t written = 0;
  bool answering = false;
};

// Takes the second word of the request as target: "GET /x HTTP/1.1" gives "/x". The method is not
// looked at, and the match is exact, so "/x?a=1" gets the 404.
std::string Answer(const std::string& request, const std::string& path,
                   const std::string& keyAuth) {
  std::string target;
  if (size_t sp = request.find(' '); sp != std::string::npos) {
    size_t sp2 = request.find_first_of(" \r\n", sp + 1);
    target = request.substr(sp + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp - 1);
  }
  if (target == path) {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
           std::to_string(keyAuth.size()) + "\r\nConnection: close\r\n\r\n" + keyAuth;
  }
  const std::string body = "404 page not found\n";
  return "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// Reads what has arrived; true once the connection is done with (closed by the peer before
// anything could be answered, or failed).
bool ReadSome(Conn& c) {
  char buf[2048];
  for (;;) {
    ssize_t n = ::read(c.fd, buf, sizeof buf);
    if (n > 0) {
      c.in.append(buf, static_cast<size_t>(n));
      // Searches the whole buffer, as the blank line may arrive split over two reads. The size is
      // checked after the append, so up to 16383 + 2048 = 18431 bytes can be held.
      if (c.in.find("\r\n\r\n") != std::string::npos || c.in.size() >= kMaxRequest) {
        c.answering = true;
        return false;
      }
      continue;
    }
    if (n == 0) {
      // The client has sent all it will: what it asked for is answered.
      c.answering = !c.in.empty();
      return c.in.empty();
    }
    if (errno == EINTR) continue;
    return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

// Writes what the socket takes; true once the answer is out or the write failed.
bool WriteSome(Conn& c) {
  while (c.written < c.out.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error; otherwise SIGPIPE could end the
    // whole process.
    ssize_t n = ::send(c.fd, c.out.data() + c.written, c.out.size() - c.written, MSG_NOSIGNAL);
    if (n > 0) {
      c.written += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
  }
  return true;
}

}  // namespace

Result<std::unique_ptr<ChallengeServer>> ChallengeServer::Start(
    int port, std::string path, std::string keyAuth, std::chrono::milliseconds deadline) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Errf("listen tcp 127.0.0.1:{}: {}", port, std::strerror(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
    // Saved first, since close may overwrite errno.
    int e = errno;
    ::close(fd);
    return Errf("listen tcp 127.0.0.1:{}: {}", port, std::strerror(e));
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int e = errno;
    ::close(fd);
    return Errf("listen tcp 127.0.0.1:{}: eventfd: {}", port, std::strerror(e));
  }
  // From here the object owns both descriptors.
  std::unique_ptr<ChallengeServer> s(
      new ChallengeServer(fd, wake, std::move(path), std::move(keyAuth), deadline));
  auto t = StartThread([p = s.get()] { safe::Recover("acme-http01-serve", [p] { p->serve(); }); });
  if (!t) return std::unexpected(t.error());  // the destructor closes both descriptors
  s->thread_ = std::move(*t);
  return s;
}

ChallengeServer::ChallengeServer(int listenFd, int wakeFd, std::string path, std::string keyAuth,
                                 std::chrono::milliseconds deadline)
    : listen_fd_(listenFd),
      wake_fd_(wakeFd),
      path_(std::move(path)),
      key_auth_(std::move(keyAuth)),
      deadline_(deadline) {}

// The port actually bound, which the kernel picks when Start was given 0. Gives 0 once Stop has
// closed the listener.
int ChallengeServer::Port() const {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

ChallengeServer::~ChallengeServer() {
  Stop();
}

// Joins before closing, so serve never polls a closed or reused descriptor. A later call, such as
// the destructor's, finds no thread and both descriptors at -1 and does nothing.
void ChallengeServer::Stop() {
  if (!stop_.exchange(true)) {
    uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
  listen_fd_ = wake_fd_ = -1;
}

void ChallengeServer::serve() {
  std::deque<Conn> conns;  // in the order they came
  std::vector<pollfd> ps;
  while (!stop_.load()) {
    ps.clear();
    ps.push_back({wake_fd_, POLLIN, 0});
    ps.push_back({listen_fd_, POLLIN, 0});
    auto now = Clock::now();
    int timeout = -1;
    for (const auto& c : conns) {
      ps.push_back({c.fd, static_cast<short>(c.answering ? POLLOUT : POLLIN), 0});
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(c.deadline - now).count();
      // The cast cuts 0.4 ms down to 0; the added 1 prevents a busy loop just before the deadline.
      // Without connections the timeout stays -1 and poll waits for an event.
      int ms = static_cast<int>(std::clamp<int64_t>(left + 1, 0, 1000));
      timeout = timeout < 0 ? ms : std::min(timeout, ms);
    }
    int n = ::poll(ps.data(), ps.size(), timeout);
    // After EINTR the revents are still 0 from the setup, so the pass only checks deadlines.
    if (n < 0 && errno != EINTR) break;
    if (stop_.load() || (ps[0].revents & POLLIN)) break;
    now = Clock::now();
    // The connections first (their entries in ps follow the two fixed ones, in order).
    std::vector<bool> done(conns.size(), false);
    for (size_t i = 0; i < conns.size(); ++i) {
      Conn& c = conns[i];
      const short ev = ps[i + 2].revents;
      // Also true for POLLHUP and POLLERR; the read or send then reports the failure.
      if (ev != 0) {
        if (!c.answering) {
          done[i] = ReadSome(c);
          if (!done[i] && c.answering) c.out = Answer(c.in, path_, key_auth_);
        }
        if (!done[i] && c.answering) done[i] = WriteSome(c);
      }
      if (!done[i] && now >= c.deadline) done[i] = true;
    }
    std::deque<Conn> kept;
    for (size_t i = 0; i < conns.size(); ++i) {
      if (done[i])
        ::close(conns[i].fd);
      else
        kept.push_back(std::move(conns[i]));
    }
    conns.swap(kept);
    // Accepting comes last, because new entries in conns have no counterpart in ps yet.
    if (ps[1].revents & POLLIN) {
      for (;;) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) break;
        // When full, the oldest connection gives way, so idle clients cannot keep a new one out.
        if (conns.size() >= kMaxConnections) {
          ::close(conns.front().fd);
          conns.pop_front();
        }
        // The deadline counts from the accept and is not extended by progress.
        conns.push_back(Conn{fd, now + deadline_, {}, {}, 0, false});
      }
    }
  }
  for (auto& c : conns) ::close(c.fd);
}

}  // namespace dodive::acme::detail
