// Reads users and groups from an LDAP directory over TLS, accepting the server only when its leaf
// certificate matches a stored fingerprint. Search and SearchGroups go through Dial, which
// connects, secures, compares the pin and binds in that order, then give PagedSearch a callback
// that turns raw attributes into records. Peek stops after the TLS step and describes the
// certificate, so it works before a pin exists. Each of these three calls opens its own connection
// and closes it on return; no connection is shared between calls.
#define LDAP_DEPRECATED 0
#include "directory/client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ldap.h>
#include <netdb.h>
#include <openldap.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>

#include "netsec/netsec.h"
#include "textfmt/textfmt.h"

namespace dodive::directory {
namespace {

constexpr auto kConnectTimeout = std::chrono::seconds(10);
constexpr auto kRequestTimeout = std::chrono::seconds(10);
constexpr int kPageSize = 500;

std::string SHA256Hex(const unsigned char* p, size_t n) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(p, n, d);
  return textfmt::HexEncode(d, sizeof d);
}

// Stands both for a certificate that differs and for none presented, so callers see one kind of
// failure in either case.
std::unexpected<Error> PinError() {
  return std::unexpected(Error(kPinErrorText, kPinErrorKind));
}

// Time left until the deadline, at most cap and at least 0. The lower bound matters because poll
// takes a negative time-out as "wait for ever". With a cap of 10 s, 12.5 s left gives 10000 and a
// deadline 2 s in the past gives 0.
int MillisLeft(Deadline deadline, std::chrono::seconds cap) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  left = std::min<std::chrono::milliseconds>(left, cap);
  return static_cast<int>(std::max<int64_t>(left.count(), 0));
}

// libldap and its TLS layer write without MSG_NOSIGNAL: a server that hangs up mid-handshake
// would raise SIGPIPE and end the process. The guard blocks the signal on this thread for the
// call and swallows one that became pending meanwhile.
class NoSigPipe {
 public:
  NoSigPipe() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE that was pending before the guard is not ours; remembering it keeps the destructor
    // from swallowing it.
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe, &old_);
  }
  ~NoSigPipe() {
    sigset_t pending;
    sigpending(&pending);
    // This has to happen before the old mask returns: unblocking SIGPIPE while it is still pending
    // would deliver it at once.
    if (!wasPending_ && sigismember(&pending, SIGPIPE) == 1) {
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      // A zero time-out makes sigtimedwait take the pending signal without waiting; the loop
      // repeats only when another signal interrupts it.
      timespec zero{0, 0};
      while (sigtimedwait(&pipe, nullptr, &zero) == -1 && errno == EINTR) {
      }
    }
    // Restores the saved mask instead of unblocking, so a thread that had SIGPIPE blocked
    // beforehand keeps it blocked.
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  NoSigPipe(const NoSigPipe&) = delete;
  NoSigPipe& operator=(const NoSigPipe&) = delete;

 private:
  sigset_t old_;
  bool wasPending_ = false;
};

// A socket owned until handed to libldap.
struct Fd {
  // -1 means that nothing is owned, and the destructor then closes nothing.
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  // Leaves -1 behind, so the descriptor is not closed a second time by its former owner.
  int release() { return std::exchange(fd, -1); }
};

// Resolves, guards and connects; the socket is blocking again on return, with send and
// receive time-outs so a stalled TLS handshake cannot hang.
Result<int> ConnectGuarded(std::string_view host, int64_t port, Deadline deadline) {
  std::string h(host);
  addrinfo hints{};
  // Limits the lookup to stream sockets; otherwise the same address could come back once per
  // socket type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(h.c_str(), service.c_str(), &hints, &res); rc != 0)
    return std::unexpected(Error(netsec::LookupFailed(JoinHostPort(host, port), h, rc)));
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(res, ::freeaddrinfo);
  // Remains the answer only when the lookup gave no IPv4 or IPv6 address. Otherwise each failed
  // attempt overwrites it, and the caller sees the reason of the last one.
  Error last("Verbindung zu " + JoinHostPort(host, port) + " nicht möglich: keine Adresse");
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    char ip[INET6_ADDRSTRLEN] = "";
    if (ai->ai_family == AF_INET)
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, ip, sizeof ip);
    else if (ai->ai_family == AF_INET6)
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, ip, sizeof ip);
    else
      continue;
    std::string addr = JoinHostPort(ip, port);
    // The guard judges the numeric address that connect uses below, not the host name, so a later
    // lookup with another result cannot bypass the decision. A refused address does not end the
    // loop; the next one is tried.
    if (auto ok = netsec::Control("tcp", addr); !ok) {
      last = ok.error();
      continue;
    }
    // Declared inside the loop so that each "continue" below closes this attempt's socket.
    Fd s{::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol)};
    if (s.fd < 0) {
      last = Error(netsec::ConnectFailed(addr, errno));
      continue;
    }
    // Non-blocking only for the connect, so that poll can limit the wait; the saved flags serve to
    // switch back afterwards.
    int flags = ::fcntl(s.fd, F_GETFL);
    ::fcntl(s.fd, F_SETFL, flags | O_NONBLOCK);
    int rc = ::connect(s.fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno != EINPROGRESS) {
      last = Error(netsec::ConnectFailed(addr, errno));
      continue;
    }
    if (rc != 0) {
      pollfd p{s.fd, POLLOUT, 0};
      // The time left is computed anew for each address, so slow attempts use up the common
      // deadline instead of getting ten seconds each regardless.
      int n = ::poll(&p, 1, MillisLeft(deadline, kConnectTimeout));
      if (n <= 0) {
        last = Error(netsec::ConnectTimedOut(addr));
        continue;
      }
      // Poll returning only says that the attempt has ended. SO_ERROR tells whether it succeeded
      // (0) or which errno it failed with.
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        last = Error(netsec::ConnectFailed(addr, err));
        continue;
      }
    }
    ::fcntl(s.fd, F_SETFL, flags & ~O_NONBLOCK);
    // At least 1 ms, because a zero timeval would switch the socket time-outs off. 2500 ms becomes
    // 2 s and 500000 µs.
    int ms = std::max(MillisLeft(deadline, kRequestTimeout), 1);
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    ::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(s.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return s.release();
  }
  return std::unexpected(last);
}

struct LDAPHandle {
  LDAP* ld = nullptr;
  ~LDAPHandle() {
    // The unbind also closes the socket and frees the handle, so ld must not be used afterwards.
    // It stays null when ldap_init_fd failed.
    if (ld) ldap_unbind_ext_s(ld, nullptr, nullptr);
  }
};

// Builds the text from the code's standard wording plus the server's diagnostic message if there
// is one: code 49 gives LDAP Result Code 49 "Invalid credentials", with the diagnostic in
// parentheses inside the quotes. Without a handle only the standard wording is used.
std::string LDAPErr(LDAP* ld, int rc) {
  std::string msg = ldap_err2string(rc);
  char* diag = nullptr;
  if (ld && ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &diag) == LDAP_OPT_SUCCESS && diag) {
    if (*diag) msg += fmt::format(" ({})", diag);
    ldap_memfree(diag);
  }
  return fmt::format("LDAP Result Code {} \"{}\"", rc, msg);
}

// Connects and wraps the socket into a libldap handle with the TLS settings (no CA check,
// TLS 1.2 or newer), then secures it by LDAPS or StartTLS. The pin is not checked here.
Result<std::unique_ptr<LDAPHandle>> OpenSecured(std::string_view host, int64_t port, bool starttls,
                                                Deadline deadline, bool wrap_connect_error) {
  auto fd = ConnectGuarded(host, port, deadline);
  if (!fd) {
    if (wrap_connect_error) return Wrapped(fd.error(), "verbinden");
    return std::unexpected(fd.error());
  }
  // Keeps the socket owned until libldap has accepted it, so a failing ldap_init_fd does not leak
  // it.
  Fd owned{*fd};
  auto h = std::make_unique<LDAPHandle>();
  std::string url = std::string(starttls ? "ldap://" : "ldaps://") + JoinHostPort(host, port);
  if (int rc = ldap_init_fd(owned.fd, LDAP_PROTO_TCP, url.c_str(), &h->ld); rc != LDAP_SUCCESS)
    return Errf("TLS: {}", ldap_err2string(rc));
  owned.release();  // libldap closes it from here on
  // StartTLS is an extended operation, which exists only in LDAP version 3.
  int v3 = LDAP_VERSION3;
  ldap_set_option(h->ld, LDAP_OPT_PROTOCOL_VERSION, &v3);
  // Following a referral would make libldap contact another server by itself, past the address
  // guard in ConnectGuarded and the pin comparison in Dial.
  ldap_set_option(h->ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
  timeval tv{static_cast<long>(kRequestTimeout.count()), 0};
  ldap_set_option(h->ld, LDAP_OPT_TIMEOUT, &tv);
  ldap_set_option(h->ld, LDAP_OPT_NETWORK_TIMEOUT, &tv);
  // The chain is deliberately not judged here, so a handle from this function says nothing yet
  // about who the server is. Dial must compare the pin before it sends credentials.
  int never = LDAP_OPT_X_TLS_NEVER;
  ldap_set_option(h->ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &never);
  int min = LDAP_OPT_X_TLS_PROTOCOL_TLS1_2;
  ldap_set_option(h->ld, LDAP_OPT_X_TLS_PROTOCOL_MIN, &min);
  // Builds a new TLS context from the options set so far, so it has to come after them and before
  // the handshake; 0 asks for a client context.
  int zero = 0;
  if (int rc = ldap_set_option(h->ld, LDAP_OPT_X_TLS_NEWCTX, &zero); rc != LDAP_OPT_SUCCESS)
    return Errf("TLS: {}", LDAPErr(h->ld, rc));
  // With StartTLS the session begins in plain LDAP and is upgraded on request; with LDAPS the
  // handshake starts at once on the connected socket.
  int rc = starttls ? ldap_start_tls_s(h->ld, nullptr, nullptr) : ldap_install_tls(h->ld);
  if (rc != LDAP_SUCCESS) return Errf("TLS: {}", LDAPErr(h->ld, rc));
  return h;
}

// The DER bytes of the leaf the server presented; empty when none.
std::string PeerCert(LDAP* ld) {
  berval bv{};
  if (ldap_get_option(ld, LDAP_OPT_X_TLS_PEERCERT, &bv) != LDAP_OPT_SUCCESS || !bv.bv_val)
    return {};
  // Copied by length because DER is binary and may contain zero bytes; the buffer from libldap is
  // then freed here.
  std::string der(bv.bv_val, bv.bv_len);
  ber_memfree(bv.bv_val);
  return der;
}

// Returns a handle that is pinned and bound, ready for searches. On each early return the handle
// is destroyed, which closes the connection.
Result<std::unique_ptr<LDAPHandle>> Dial(const Config& c, Deadline deadline) {
  // Checked before dialling: without a stored pin there is nothing to compare the server with, so
  // no connection is attempted.
  if (c.PinSHA256.empty())
    return Err("kein Zertifikats-Fingerabdruck hinterlegt — die Einrichtung ist unvollständig");
  auto h = OpenSecured(c.Host, c.Port, c.TLSMode == "starttls", deadline, true);
  if (!h) return h;
  std::string der = PeerCert((*h)->ld);
  if (der.empty()) return PinError();
  // Both sides are normalised, so a pin stored with colons or in upper case still matches the
  // plain lower-case digest.
  std::string got = normaliseFingerprint(
      SHA256Hex(reinterpret_cast<const unsigned char*>(der.data()), der.size()));
  std::string want = normaliseFingerprint(c.PinSHA256);
  // The lengths must be compared first, since CRYPTO_memcmp reads got.size() bytes from both
  // strings.
  if (got.size() != want.size() || CRYPTO_memcmp(got.data(), want.data(), got.size()) != 0)
    return PinError();
  // LDAP treats a simple bind with a name but no password as unauthenticated, and a server may
  // answer it with success. Refusing here keeps that from passing for a login.
  if (c.BindPassword.empty())
    return Errf(
        "anmelden als {}: LDAP Result Code 206 \"Empty password not allowed by the client\"",
        c.BindDN);
  berval cred{static_cast<ber_len_t>(c.BindPassword.size()),
              const_cast<char*>(c.BindPassword.data())};
  int rc = ldap_sasl_bind_s((*h)->ld, c.BindDN.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr,
                            nullptr);
  if (rc != LDAP_SUCCESS) return Errf("anmelden als {}: {}", c.BindDN, LDAPErr((*h)->ld, rc));
  return h;
}

// Values of one attribute (exact name match) of an entry.
using Attrs = std::vector<std::pair<std::string, std::vector<std::string>>>;

// A missing attribute and one without values both give an empty string; callers cannot tell them
// apart.
std::string First(const Attrs& a, std::string_view name) {
  for (const auto& [k, v] : a) {
    if (k == name) return v.empty() ? std::string() : v.front();
  }
  return {};
}

// The pointer refers into the given list and is valid only as long as that list; null means that
// the attribute is absent.
const std::vector<std::string>* All(const Attrs& a, std::string_view name) {
  for (const auto& [k, v] : a) {
    if (k == name) return &v;
  }
  return nullptr;
}

// A paged subtree search collecting every entry as (dn, first values).
Status PagedSearch(LDAP* ld, const std::string& base, const std::string& filter,
                   const std::vector<const char*>& attrs,
                   const std::function<void(const std::string& dn, const Attrs&)>& each) {
  std::vector<char*> names;
  for (const char* a : attrs) names.push_back(const_cast<char*>(a));
  // libldap finds the end of the attribute list by this null pointer.
  names.push_back(nullptr);
  berval cookie{0, nullptr};
  berval* next_cookie = nullptr;
  while (true) {
    LDAPControl* page = nullptr;
    // The first round passes no cookie, which starts a new search; later rounds return the
    // server's cookie to continue it.
    if (int rc =
            ldap_create_page_control(ld, kPageSize, cookie.bv_val ? &cookie : nullptr, 0, &page);
        rc != LDAP_SUCCESS) {
      if (next_cookie) ber_bvfree(next_cookie);
      return Err(LDAPErr(ld, rc));
    }
    LDAPControl* ctrls[] = {page, nullptr};
    timeval tv{static_cast<long>(kRequestTimeout.count()), 0};
    LDAPMessage* res = nullptr;
    int rc = ldap_search_ext_s(ld, base.c_str(), LDAP_SCOPE_SUBTREE, filter.c_str(), names.data(),
                               0, ctrls, nullptr, &tv, LDAP_NO_LIMIT, &res);
    ldap_control_free(page);
    // The request is done, so the old cookie can go. The local cookie points into that freed
    // memory until it is set again below; it is read again only in a round that was given a new
    // one.
    if (next_cookie) {
      ber_bvfree(next_cookie);
      next_cookie = nullptr;
    }
    // Taken over before the return code is looked at, because a failed search can also leave a
    // result to free.
    std::unique_ptr<LDAPMessage, int (*)(LDAPMessage*)> guard(res, ldap_msgfree);
    if (rc != LDAP_SUCCESS) return Err(LDAPErr(ld, rc));
    for (LDAPMessage* e = ldap_first_entry(ld, res); e; e = ldap_next_entry(ld, e)) {
      char* dn = ldap_get_dn(ld, e);
      std::string dns = dn ? dn : "";
      if (dn) ldap_memfree(dn);
      Attrs values;
      BerElement* ber = nullptr;
      for (char* a = ldap_first_attribute(ld, e, &ber); a; a = ldap_next_attribute(ld, e, ber)) {
        berval** vals = ldap_get_values_len(ld, e, a);
        std::vector<std::string> list;
        // Values are copied with their length, since objectGUID is binary and may contain zero
        // bytes.
        for (int i = 0; vals && vals[i]; ++i) list.emplace_back(vals[i]->bv_val, vals[i]->bv_len);
        values.emplace_back(a, std::move(list));
        if (vals) ldap_value_free_len(vals);
        ldap_memfree(a);
      }
      if (ber) ber_free(ber, 0);
      // The entry's strings live only for this call, so a callback has to copy what it keeps.
      // Entries are handed over before the page's result code is checked; callers must discard
      // them when the search fails.
      each(dns, values);
    }
    int err = 0;
    LDAPControl** rctrls = nullptr;
    // The final 0 tells libldap not to free the message, which the guard above already owns.
    if (int prc = ldap_parse_result(ld, res, &err, nullptr, nullptr, nullptr, &rctrls, 0);
        prc != LDAP_SUCCESS)
      return Err(LDAPErr(ld, prc));
    // The server's own verdict, separate from whether its answer could be parsed.
    if (err != LDAP_SUCCESS) {
      if (rctrls) ldap_controls_free(rctrls);
      return Err(LDAPErr(ld, err));
    }
    LDAPControl* resp =
        rctrls ? ldap_control_find(LDAP_CONTROL_PAGEDRESULTS, rctrls, nullptr) : nullptr;
    ber_int_t estimate = 0;
    berval c{0, nullptr};
    bool more = false;
    if (resp && ldap_parse_pageresponse_control(ld, resp, &estimate, &c) == LDAP_SUCCESS) {
      // An empty cookie marks the last page, and a server that sends no paging control ends the
      // loop as well. With full pages, 1200 entries take three rounds: 500, 500 and 200.
      more = c.bv_val && c.bv_len > 0;
      if (more) {
        // Duplicated because c is freed a few lines below, while the cookie is needed for the next
        // request.
        next_cookie = ber_bvdup(&c);
        cookie = *next_cookie;
      }
      if (c.bv_val) ber_memfree(c.bv_val);
    }
    if (rctrls) ldap_controls_free(rctrls);
    if (!more) break;
  }
  if (next_cookie) ber_bvfree(next_cookie);
  return {};
}

// The first value with the upper-case prefix "SMTP:" (secondary addresses have "smtp:").
std::string PrimarySMTP(const std::vector<std::string>* values) {
  if (!values) return {};
  for (const auto& v : *values) {
    if (v.size() >= 5 && v.starts_with("SMTP:")) return textfmt::Trimmed(v.substr(5));
  }
  return {};
}

std::string NameText(X509_NAME* n) {
  BIO* b = BIO_new(BIO_s_mem());
  X509_NAME_print_ex(b, n, 0, XN_FLAG_RFC2253);
  char* p = nullptr;
  // The bytes belong to the BIO and have no terminating zero, so they are copied by length before
  // it is freed.
  long len = BIO_get_mem_data(b, &p);
  std::string out(p, static_cast<size_t>(len));
  BIO_free(b);
  return out;
}

}  // namespace

// Separators vanish, so "AB:C1 9F" becomes "abc19f". Hex characters inside other words stay:
// "SHA256:AB" becomes "a256ab". The length is not checked.
std::string normaliseFingerprint(std::string_view text) {
  std::string out;
  for (char c : text) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))
      out += c;
    else if (c >= 'A' && c <= 'F')
      out += static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string JoinHostPort(std::string_view host, int64_t port) {
  // A colon in the host is taken as the sign of an IPv6 literal: "::1" with port 636 gives
  // "[::1]:636". The host must come without brackets.
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

Result<std::vector<Entry>> Search(const Config& c, Deadline deadline) {
  // Declared before the handle and therefore destroyed after it, so the unbind that closes the
  // connection still runs with SIGPIPE blocked.
  NoSigPipe guard;
  auto h = Dial(c, deadline);
  if (!h) return std::unexpected(h.error());
  std::vector<Entry> out;
  auto st = PagedSearch((*h)->ld, c.BaseDN, c.SearchFilter(),
                        {"objectGUID", "displayName", "cn", "mail", "proxyAddresses",
                         "userPrincipalName", "sAMAccountName", "userAccountControl"},
                        [&](const std::string&, const Attrs& values) {
                          Entry en;
                          std::string guid = First(values, "objectGUID");
                          en.ExtID = textfmt::HexEncode(
                              reinterpret_cast<const unsigned char*>(guid.data()), guid.size());
                          // An entry without objectGUID has no identifier to be recognised by and
                          // is left out.
                          if (en.ExtID.empty()) return;
                          en.DisplayName = textfmt::Trimmed(First(values, "displayName"));
                          if (en.DisplayName.empty())
                            en.DisplayName = textfmt::Trimmed(First(values, "cn"));
                          en.Mail = textfmt::Trimmed(First(values, "mail"));
                          // Falls back to the primary address from proxyAddresses; Mail stays
                          // empty if that is missing too.
                          if (en.Mail.empty()) en.Mail = PrimarySMTP(All(values, "proxyAddresses"));
                          en.UPN = textfmt::Trimmed(First(values, "userPrincipalName"));
                          en.SAMAccount = textfmt::Trimmed(First(values, "sAMAccountName"));
                          // Only a complete decimal number within range counts; otherwise Disabled
                          // keeps its default of false. Bit 2 marks a disabled account: 514 = 512
                          // + 2 gives true, 512 gives false.
                          std::string uac = First(values, "userAccountControl");
                          if (!uac.empty()) {
                            char* end = nullptr;
                            errno = 0;
                            long long v = std::strtoll(uac.c_str(), &end, 10);
                            if (errno == 0 && end && *end == '\0' && end != uac.c_str())
                              en.Disabled = (v & 2) != 0;
                          }
                          out.push_back(std::move(en));
                        });
  // A failure on a later page drops the entries already collected, so the caller gets the whole
  // list or an error.
  if (!st) return Wrapped(st.error(), "suchen");
  return out;
}

Result<std::vector<Group>> SearchGroups(const Config& c, Deadline deadline) {
  NoSigPipe guard;
  auto h = Dial(c, deadline);
  if (!h) return std::unexpected(h.error());
  std::vector<Group> out;
  // Uses a fixed filter; the user filter and the exclusions of the configuration do not apply to
  // groups.
  auto st = PagedSearch((*h)->ld, c.BaseDN, "(objectClass=group)",
                        {"distinguishedName", "cn", "name", "sAMAccountName"},
                        [&](const std::string& dn, const Attrs& a) {
                          Group g;
                          g.DN = textfmt::Trimmed(First(a, "distinguishedName"));
                          // The entry's own DN replaces a missing distinguishedName attribute; a
                          // group with neither is left out.
                          if (g.DN.empty()) g.DN = textfmt::Trimmed(dn);
                          if (g.DN.empty()) return;
                          // The first non-blank attribute in this order names the group, and the
                          // DN stands in if all three are blank.
                          for (const char* k : {"cn", "name", "sAMAccountName"}) {
                            g.Name = textfmt::Trimmed(First(a, k));
                            if (!g.Name.empty()) break;
                          }
                          if (g.Name.empty()) g.Name = g.DN;
                          out.push_back(std::move(g));
                        });
  if (!st) return Wrapped(st.error(), "gruppen suchen");
  // Sorts without regard to ASCII case; groups whose names compare equal keep the order in which
  // the server sent them.
  std::stable_sort(out.begin(), out.end(), [](const Group& a, const Group& b) {
    return textfmt::AsciiLower(a.Name) < textfmt::AsciiLower(b.Name);
  });
  return out;
}

Result<PresentedCert> Peek(std::string_view host, int64_t port, bool starttls, Deadline deadline) {
  NoSigPipe guard;
  auto h = OpenSecured(host, port, starttls, deadline, false);
  if (!h) {
    // Peek answers the underlying error without the "TLS: " prefix of the pinned dial.
    std::string m = h.error().message;
    if (m.starts_with("TLS: ")) m = m.substr(5);
    return std::unexpected(Error(m));
  }
  // Makes sure that the StartTLS upgrade took effect before the certificate is read.
  if (starttls && !ldap_tls_inplace((*h)->ld)) return Err("keine TLS-Verbindung zustande gekommen");
  std::string der = PeerCert((*h)->ld);
  if (der.empty()) return Err("der Server hat kein Zertifikat vorgezeigt");
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  PresentedCert out;
  // Computed before decoding, because d2i_X509 advances p. It is the same digest that Dial
  // compares, so it can serve as the pin.
  out.Fingerprint = SHA256Hex(p, der.size());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  // A certificate that cannot be decoded still yields its fingerprint; names and end date then
  // keep their defaults.
  if (x) {
    out.Subject = NameText(X509_get_subject_name(x));
    out.Issuer = NameText(X509_get_issuer_name(x));
    std::tm tm{};
    if (ASN1_TIME_to_tm(X509_get0_notAfter(x), &tm) == 1)
      out.NotAfter = std::chrono::system_clock::from_time_t(timegm(&tm));
    X509_free(x);
  }
  return out;
}

}  // namespace dodive::directory
