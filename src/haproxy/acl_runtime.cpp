// The runtime side of enforcement: ACL entries, server state and weight, and the statistics
// getters, each one command over the manager's shared socket client.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include "haproxy/layout.h"
#include "haproxy/manager.h"

namespace dodive::haproxy {

// Takes the builder's Result as it is, so a command that could not be built returns its error here
// and nothing reaches the socket. The outcome of following the newest worker is dropped on
// purpose: the command is sent even when that step fails, and the caller then sees the socket's
// own error or reply.
Result<std::string> Manager::sendToServing(const Result<std::string>& command) {
  if (!command) return std::unexpected(command.error());
  // A change must reach the worker that serves, also after a reload made elsewhere; what it
  // holds is asked of that worker too.
  (void)followNewestWorker(true, std::chrono::seconds(2));
  return socket_client_.Send(*command);
}

// A delivered command is not yet a change that took effect. HAProxy reports a refusal in the reply
// text, so the reply is checked as well as the transport.
Status Manager::sendChange(const Result<std::string>& command) {
  auto reply = sendToServing(command);
  if (!reply) return std::unexpected(reply.error());
  return checkRuntimeResponse(*reply);
}

// cidr_allowed is false for bans, which name single addresses, and true for the general entry
// calls, which may also name networks.
Status Manager::aclOp(std::string_view op, std::string_view path, std::string_view value,
                      bool cidr_allowed) {
  return sendChange(buildACLCmd(op, path, value, cidr_allowed));
}

Status Manager::BanIP(std::string_view address) {
  return aclOp("add", CurrentLayout().acl_banned, address, false);
}

Status Manager::UnbanIP(std::string_view address) {
  return aclOp("del", CurrentLayout().acl_banned, address, false);
}

Result<std::vector<std::string>> Manager::ACLEntries(std::string_view path) {
  auto reply = sendToServing(buildShowACLCmd(path));
  if (!reply) return std::unexpected(reply.error());
  return parseShowACL(*reply);
}

// Asks for one value instead of fetching the whole list as ACLEntries does. The answer is judged
// against the value, so the parser gets both.
Result<bool> Manager::ACLHolds(std::string_view path, std::string_view value) {
  auto reply = sendToServing(buildACLCmd("get", path, value, true));
  if (!reply) return std::unexpected(reply.error());
  return parseGetACL(*reply, value);
}

Status Manager::AddACLEntry(std::string_view path, std::string_view value) {
  return aclOp("add", path, value, true);
}

Status Manager::DelACLEntry(std::string_view path, std::string_view value) {
  return aclOp("del", path, value, true);
}

Status Manager::SetServerState(std::string_view backend, std::string_view server,
                               std::string_view state) {
  // Built before anything is recorded: arguments the builder refuses leave the change counter and
  // the remembered states as they were.
  auto cmd = buildSetServerStateCmd(backend, server, state);
  if (!cmd) return std::unexpected(cmd.error());
  server_changes_++;
  // Noted before it is sent, so that a new worker being set up meanwhile gets this state and
  // not an older one; a state HAProxy refused is taken back.
  std::string before;
  {
    // The lock covers only this lookup and is released before the socket round trip, so a slow
    // HAProxy does not block others that need the states. An empty `before` stands for no earlier
    // forced state.
    std::lock_guard l(states_mu_);
    if (auto it = forced_states_.find({std::string(backend), std::string(server)});
        it != forced_states_.end())
      before = it->second.state;
  }
  const uint64_t gen = rememberServerState(backend, server, state);
  auto st = sendChange(cmd);
  if (!st) {
    std::lock_guard l(states_mu_);
    auto it = forced_states_.find({std::string(backend), std::string(server)});
    // The lock was free during the send, so another call may have noted a newer state for the same
    // server. If this call noted generation 7 and the entry now carries 8, the refused command
    // must not undo that newer note.
    if (it != forced_states_.end() && it->second.gen == gen) {
      // With no earlier state the entry is removed rather than left blank, so the server counts as
      // never forced.
      if (before.empty())
        forced_states_.erase(it);
      else
        it->second.state = before;
    }
  }
  return st;
}

Status Manager::SetServerWeight(std::string_view backend, std::string_view server, int64_t weight) {
  // Counted before the send and not taken back on failure. Unlike a state, the weight is not
  // remembered here.
  server_changes_++;
  return sendChange(buildSetServerWeightCmd(backend, server, weight));
}

Result<FullStats> Manager::GetFullStats() {
  followForRead();
  auto reply = socket_client_.Send("show stat");
  if (!reply) return std::unexpected(reply.error());
  return parseFullStats(*reply);
}

Result<Stats> Manager::GetStats() {
  auto fs = GetFullStats();
  if (!fs) return std::unexpected(fs.error());
  return fs->Aggregate;
}

// Flattens the servers into one list, in the order of the backends. They are moved out of the
// local statistics, which are not used afterwards.
Result<std::vector<BackendServerStatus>> Manager::GetBackendStatus() {
  auto fs = GetFullStats();
  if (!fs) return std::unexpected(fs.error());
  std::vector<BackendServerStatus> out;
  for (auto& b : fs->Backends) {
    for (auto& s : b.Servers) out.push_back(std::move(s));
  }
  return out;
}

Result<HAProxyInfo> Manager::GetInfo() {
  followForRead();
  auto reply = socket_client_.Send("show info");
  if (!reply) return std::unexpected(reply.error());
  return parseInfo(*reply);
}

Result<std::vector<Session>> Manager::GetSessions() {
  followForRead();
  auto reply = socket_client_.Send("show sess");
  if (!reply) return std::unexpected(reply.error());
  return parseSessions(*reply);
}

namespace {

// The listening TCP sockets of the kernel's table (/proc/net/tcp and tcp6), inode -> port.
std::map<std::string, std::string> kernelListeners() {
  std::map<std::string, std::string> byInode;
  // A table that cannot be opened yields no lines and so adds nothing; the other one still counts.
  for (const char* f : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(f);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream ls(line);
      // The columns are split at blanks. The two queue sizes share one word, as do the timer and
      // its expiry, which makes the inode the tenth word.
      std::string sl, local, remote, st, queues, timer, retr, uid, timeout, inode;
      if (!(ls >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >>
            inode))
        continue;
      if (st != "0A") continue;  // LISTEN
      auto colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      // The port is hexadecimal after the last colon: "0100007F:1F90" gives 1F90, which is 8080.
      unsigned long port = std::strtoul(local.c_str() + colon + 1, nullptr, 16);
      byInode[inode] = std::to_string(port);
    }
  }
  return byInode;
}

// The socket inodes among the open files of the processes `pids`.
std::set<std::string> socketInodes(const std::vector<int>& pids) {
  std::set<std::string> out;
  for (int pid : pids) {
    std::error_code e2;
    const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
    // The error code form keeps a process that ends meanwhile, or whose descriptors may not be
    // read, from throwing. The loop then stops for that pid and what was found so far stays.
    for (auto fd = std::filesystem::directory_iterator(fds, e2);
         !e2 && fd != std::filesystem::directory_iterator(); fd.increment(e2)) {
      std::error_code e3;
      std::string target = std::filesystem::read_symlink(fd->path(), e3).string();
      if (e3 || !target.starts_with("socket:[")) continue;
      // Cuts the number out of the link text: "socket:[12345]" has 14 characters, so 5 are taken
      // from position 8, giving "12345".
      out.insert(target.substr(8, target.size() - 9));
    }
  }
  return out;
}

// The TCP ports on which the processes `pids` hold a listening socket: the kernel's listening
// sockets by inode, matched against the socket descriptors of those processes.
std::set<std::string> kernelListeningPorts(const std::vector<int>& pids) {
  const auto byInode = kernelListeners();
  std::set<std::string> ports;
  for (const auto& inode : socketInodes(pids)) {
    // The descriptors include ordinary connections too; these have no entry among the listeners
    // and drop out here. The set merges a port held on both IPv4 and IPv6.
    if (auto p = byInode.find(inode); p != byInode.end()) ports.insert(p->second);
  }
  return ports;
}

// The parent of `pid` when it is an HAProxy (a worker's master), else 0.
int haproxyParent(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // "pid (comm) state ppid ...": the name may hold blanks and parentheses.
  size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 1));
  std::string state;
  int ppid = 0;
  // A parent of 1 or less is init or none, so the worker has no master of its own.
  if (!(rest >> state >> ppid) || ppid <= 1) return 0;
  std::ifstream comm("/proc/" + std::to_string(ppid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name == "haproxy" ? ppid : 0;
}

}  // namespace

// No value means the ports could not be learned, which a caller must keep apart from an empty set.
std::optional<std::set<std::string>> Manager::GetBoundPorts() {
  followForRead();
  auto reply = socket_client_.Send("show bind");
  // HAProxy 2.6 has no "show bind": the kernel tells which ports its processes listen on.
  if (!reply && reply.error().message.find("Unknown command") != std::string::npos) {
    auto workers = workers_.Pids();
    if (!workers) return std::nullopt;
    return kernelListeningPorts(*workers);
  }
  if (!reply) return std::nullopt;
  std::set<std::string> ports;
  size_t start = 0;
  std::string_view all(*reply);
  // The bound includes the size so that a last line without a line break is still read. After it,
  // start is size + 1 and the loop ends; a trailing line break only adds one empty line, which is
  // skipped.
  while (start <= all.size()) {
    size_t end = all.find('\n', start);
    if (end == std::string_view::npos) end = all.size();
    std::string_view line = all.substr(start, end - start);
    start = end + 1;
    size_t b = line.find_first_not_of(" \t\r");
    if (b == std::string_view::npos || line[b] == '#') continue;
    size_t i = b;
    while (i < line.size()) {
      size_t ws = line.find_first_not_of(" \t\r", i);
      if (ws == std::string_view::npos) break;
      size_t we = line.find_first_of(" \t\r", ws);
      if (we == std::string_view::npos) we = line.size();
      std::string_view word = line.substr(ws, we - ws);
      i = we;
      if (word.starts_with("addr=")) word.remove_prefix(5);
      size_t colon = word.rfind(':');
      if (colon == std::string_view::npos) continue;
      std::string_view port = word.substr(colon + 1);
      size_t pb = port.find_first_not_of(" \t()");
      if (pb == std::string_view::npos) continue;
      port = port.substr(pb, port.find_last_not_of(" \t()") - pb + 1);
      bool lower = false;
      for (char c : port) lower |= (c >= 'a' && c <= 'z');
      // Words with a colon need not be addresses. A tail with a lower-case letter or a slash, as
      // in a socket path, is no port.
      if (port.empty() || lower || port.find('/') != std::string_view::npos) continue;
      ports.insert(std::string(port));
    }
  }
  return ports;
}

// Stricter than GetBoundPorts: the master's sockets count as well, and a port that another process
// also listens on is left out.
std::optional<std::set<std::string>> Manager::OwnListenPorts() {
  auto workers = workers_.Pids();
  if (!workers || workers->empty()) return std::nullopt;
  std::vector<int> pids = *workers;
  for (int w : *workers) {
    // Several workers can share one master, so its pid is added only once.
    if (int m = haproxyParent(w); m != 0 && std::find(pids.begin(), pids.end(), m) == pids.end())
      pids.push_back(m);
  }
  const std::set<std::string> own = socketInodes(pids);
  std::set<std::string> ports, foreign;
  for (const auto& [inode, port] : kernelListeners()) {
    (own.contains(inode) ? ports : foreign).insert(port);
  }
  // The same port can be held twice on different addresses. If HAProxy has 443 on one address and
  // another program has 443 on a second one, 443 is not reported as HAProxy's own.
  for (const auto& port : foreign) ports.erase(port);
  return ports;
}

}  // namespace dodive::haproxy
