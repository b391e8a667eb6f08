/*
 * Sends commands to HAProxy's Unix sockets in two ways. SocketClient keeps one connection in
 * prompt mode, recognises the end of a reply by the prompt and retries once on a fresh connection;
 * the one-shot functions open a connection per command and read until it is closed. Both use
 * non-blocking descriptors and poll against a fixed deadline, so many small reads cannot stretch
 * an exchange. The client's connection and read buffer are guarded by its mutex, which the public
 * methods take and the private helpers expect to be held.
 */
#include "haproxy/socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "textfmt/textfmt.h"

namespace dodive::haproxy {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kReaderSize = 512 * 1024;
constexpr size_t kGreetingLimit = 64;

// The first letter is lowered because the text follows a prefix: "connect: connection refused".
std::string ErrnoText(int e) {
  if (e == ETIMEDOUT) return "i/o timeout";
  std::string s = std::strerror(e);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// Rounds down, so less than a millisecond left counts as 0, which WaitFor reports as a timeout.
// The cap keeps the value within an int.
int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return 0;
  return static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
}

// Waits until fd is ready for `events` or the deadline passes; 0 on readiness, else an errno.
int WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    int ms = RemainingMs(deadline);
    if (ms == 0) return ETIMEDOUT;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, ms);
    if (n < 0) {
      // The remaining time is computed afresh after a signal, so interruptions do not extend the
      // wait.
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return ETIMEDOUT;
    // Readiness also covers a hang-up or socket error; the caller's next read or send brings that
    // to light.
    return 0;
  }
}

// Opens a non-blocking connection to the Unix socket at path; the fd or an error text.
Result<int> Dial(const std::string& path, std::chrono::milliseconds timeout) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must be shorter than sun_path, so that the zeroed structure leaves a terminating NUL
  // behind it.
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) {
    return Err("connect: invalid socket path");
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Errf("socket: {}", ErrnoText(errno));
  auto deadline = Clock::now() + timeout;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    int e = errno;
    if (e != EINPROGRESS && e != EAGAIN) {
      ::close(fd);
      return Errf("connect: {}", ErrnoText(e));
    }
    // A full listen queue: wait for the connection to complete.
    if (int w = WaitFor(fd, POLLOUT, deadline); w != 0) {
      ::close(fd);
      return Errf("connect: {}", ErrnoText(w));
    }
    int soerr = 0;
    socklen_t len = sizeof(soerr);
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
    if (soerr != 0) {
      ::close(fd);
      return Errf("connect: {}", ErrnoText(soerr));
    }
  }
  return fd;
}

Status WriteAll(int fd, std::string_view data, Clock::time_point deadline) {
  size_t off = 0;
  while (off < data.size()) {
    // send may accept only part of the data, hence the offset. MSG_NOSIGNAL turns a closed peer
    // into an EPIPE error instead of a SIGPIPE that could end the process.
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (int w = WaitFor(fd, POLLOUT, deadline); w != 0) return Err(ErrnoText(w));
      continue;
    }
    return Err(ErrnoText(errno));
  }
  return Ok();
}

// A command goes out as one line: a line break inside would smuggle in a second command.
Status CheckCommandText(std::string_view command) {
  // The explicit length 3 is needed because a plain literal would end at the NUL and leave it out
  // of the search.
  if (command.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos) {
    return Errf("invalid command {}: line break or NUL inside", textfmt::Quote(command));
  }
  return Ok();
}

// HAProxy answers a command it does not know with a help text that begins "Unknown command";
// that text is not data of the command asked for.
Status CheckUnknownCommand(std::string_view command, std::string_view reply) {
  std::string_view t = textfmt::TrimSpace(reply);
  if (!t.starts_with("Unknown command")) return Ok();
  // Only the first line goes into the error, not the whole help text. The error kind lets callers
  // tell a refused command from a broken connection.
  std::string_view first = t.substr(0, t.find('\n'));
  return std::unexpected(
      Error(fmt::format("{}: {}", textfmt::Quote(command), textfmt::TrimSpace(first)),
            std::string(kRefusedKind)));
}

}  // namespace

// Opens nothing yet; the first Send connects.
SocketClient::SocketClient(std::string path, SocketTimeouts timeouts)
    : path_(std::move(path)), timeouts_(timeouts) {}

SocketClient::~SocketClient() {
  closeConn();
}

bool SocketClient::Connected() {
  std::lock_guard l(mu_);
  return conn_ >= 0;
}

// Can be called repeatedly, since -1 marks the closed state. Unread bytes are dropped with the
// buffer, so they cannot be taken for a reply on the next connection.
void SocketClient::closeConn() {
  if (conn_ >= 0) ::close(conn_);
  conn_ = -1;
  buf_.clear();
  buf_.shrink_to_fit();
  rpos_ = rlen_ = 0;
}

// Expects no open connection. Each failure after dialling closes it again, so conn_ is only left
// set once the prompt has been seen.
Status SocketClient::connect() {
  auto fd = Dial(path_, timeouts_.dial);
  if (!fd) return Errf("dial {}: {}", path_, fd.error().message);
  conn_ = *fd;
  buf_.assign(kReaderSize, 0);
  rpos_ = rlen_ = 0;
  auto deadline = Clock::now() + timeouts_.greeting;
  if (auto w = WriteAll(conn_, "prompt\n", deadline); !w) {
    closeConn();
    return Errf("send prompt: {}", w.error().message);
  }
  // The greeting is "\n> "; the prompt marker must show up within the first 64 bytes.
  char prev = 0;
  size_t seen = 0;
  while (seen < kGreetingLimit) {
    // Reading a block and checking it byte by byte finds "> " even when its two characters arrive
    // in separate reads.
    if (rpos_ == rlen_) {
      int w = WaitFor(conn_, POLLIN, deadline);
      ssize_t got = 0;
      if (w == 0) {
        got = ::read(conn_, buf_.data(), buf_.size());
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (got < 0) w = errno;
      }
      // End of file leaves w at 0, so the message below can tell it from an errno.
      if (w != 0 || got <= 0) {
        closeConn();
        return Errf("read prompt greeting: {}", w != 0 ? ErrnoText(w) : std::string("EOF"));
      }
      rpos_ = 0;
      rlen_ = static_cast<size_t>(got);
    }
    char c = buf_[rpos_++];
    ++seen;
    if (prev == '>' && c == ' ') return Ok();
    prev = c;
  }
  closeConn();
  return Err("HAProxy prompt not received within 64 bytes");
}

Result<std::string> SocketClient::readUntilPrompt(Clock::time_point deadline) {
  std::string reply;
  for (;;) {
    if (rpos_ == rlen_) {
      int w = WaitFor(conn_, POLLIN, deadline);
      if (w != 0) return Errf("read: {}", ErrnoText(w));
      ssize_t got = ::read(conn_, buf_.data(), buf_.size());
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (got < 0) return Errf("read: {}", ErrnoText(errno));
      if (got == 0) return Err("read: EOF");
      rpos_ = 0;
      rlen_ = static_cast<size_t>(got);
    }
    size_t old = reply.size();
    reply.append(buf_.data() + rpos_, rlen_ - rpos_);
    rpos_ = rlen_;
    // The prompt is three bytes long, so up to two of them may have come with the previous read.
    // Stepping back by two catches a split prompt without searching a long reply from its start
    // each time.
    size_t from = old >= 2 ? old - 2 : 0;
    size_t at = reply.find("\n> ", from);
    if (at != std::string::npos) {
      // Bytes after the prompt stay in the reader for the next exchange.
      size_t rest = reply.size() - (at + 3);
      // For a read of "ab\n> cd" the prompt is at 2 and rest is 7 - 5 = 2, so the reader is set
      // back to "cd" and the reply becomes "ab".
      rpos_ = rlen_ - rest;
      reply.resize(at);
      return reply;
    }
  }
}

Result<std::string> SocketClient::doSend(std::string_view command) {
  // One deadline covers both the write and the whole reply.
  auto deadline = Clock::now() + timeouts_.exchange;
  std::string line(command);
  line.push_back('\n');
  if (auto w = WriteAll(conn_, line, deadline); !w) return Errf("write: {}", w.error().message);
  return readUntilPrompt(deadline);
}

Result<std::string> SocketClient::Send(std::string_view command) {
  DODIVE_TRY(CheckCommandText(command));
  Result<std::string> r;
  {
    std::lock_guard l(mu_);
    if (conn_ < 0) DODIVE_TRY(connect());
    r = doSend(command);
    if (!r) {
      // After a failure the connection may still deliver a late reply, which would be taken for
      // the answer to the next command, so it is replaced before the retry. A failure does not
      // show whether HAProxy already ran the command; the retry can make it run a second time.
      closeConn();
      if (auto c = connect(); !c) return Wrapped(c.error(), "socket reconnect");
      r = doSend(command);
      if (!r) closeConn();
    }
  }
  if (!r) return r;
  // A refused command is an intact exchange, so it neither triggers the retry nor closes the
  // connection.
  DODIVE_TRY(CheckUnknownCommand(command, *r));
  return r;
}

void SocketClient::Reset() {
  std::lock_guard l(mu_);
  closeConn();
}

void SocketClient::Close() {
  std::lock_guard l(mu_);
  // The farewell is best effort: its result is ignored, and it may wait a second at most for a
  // full socket.
  if (conn_ >= 0) {
    (void)WriteAll(conn_, "quit\n", Clock::now() + std::chrono::seconds(1));
  }
  closeConn();
}

namespace {

Result<std::string> OneShot(const std::string& path, std::string_view command,
                            const SocketTimeouts& timeouts, bool half_close,
                            uint32_t* peer_uid = nullptr) {
  DODIVE_TRY(CheckCommandText(command));
  auto fd = Dial(path, timeouts.dial);
  if (!fd) return Errf("connect to socket {}: {}", path, fd.error().message);
  // The peer's user id is read before anything is written, so a failure here means the command was
  // not sent.
  if (peer_uid) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(*fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
      int e = errno;
      ::close(*fd);
      return Errf("socket {}: peer credentials: {}", path, std::strerror(e));
    }
    *peer_uid = cred.uid;
  }
  auto deadline = Clock::now() + timeouts.oneshot;
  std::string line(command);
  line.push_back('\n');
  if (auto w = WriteAll(*fd, line, deadline); !w) {
    ::close(*fd);
    return Errf("write command: {}", w.error().message);
  }
  // Closing the write side tells the peer that no further command follows, while the reply can
  // still be read.
  if (half_close) ::shutdown(*fd, SHUT_WR);
  // Read until HAProxy closes the connection; a reply cut off by the deadline is returned
  // as far as it arrived.
  std::string reply;
  char block[4096];
  for (;;) {
    if (WaitFor(*fd, POLLIN, deadline) != 0) break;
    ssize_t got = ::read(*fd, block, sizeof(block));
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (got <= 0) break;
    reply.append(block, static_cast<size_t>(got));
  }
  ::close(*fd);
  DODIVE_TRY(CheckUnknownCommand(command, reply));
  return reply;
}

}  // namespace

Result<std::string> SendCommand(const std::string& path, std::string_view command,
                                const SocketTimeouts& timeouts) {
  return OneShot(path, command, timeouts, false);
}

Result<std::string> SendMasterCommand(const std::string& path, std::string_view command,
                                      const SocketTimeouts& timeouts, uint32_t* peer_uid) {
  return OneShot(path, command, timeouts, true, peer_uid);
}

bool TakenOutOfService(std::string_view status) {
  std::string st = textfmt::AsciiUpper(status);
  // "MAINT (resolution)" is the state HAProxy sets by itself when a server's name does not
  // resolve, so it does not count as taken out; "MAINT" alone or "maint (via be/srv)" does.
  if (st.starts_with("MAINT")) return st.find("RESOLUTION") == std::string::npos;
  return st.starts_with("DRAIN");
}

}  // namespace dodive::haproxy
