#include "netsec/netsec.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

using namespace dodive;

TEST(Control, AddressTable) {
  const std::string ll = "forbidden range (link-local/multicast)";
  const std::string cg = "CGNAT metadata range 100.64.0.0/10";
  struct Case {
    const char* addr;
    std::string want;  // empty: allowed; else a part of the message
  } cases[] = {
      {"169.254.169.254:80", "blocked: destination 169.254.169.254 is in a " + ll},
      {"100.100.100.200:80", "blocked: destination 100.100.100.200 is in the " + cg},
      {"100.64.0.1:443", cg},
      {"100.127.255.255:443", cg},
      {"100.128.0.1:80", ""},
      {"100.63.255.255:80", ""},
      {"127.0.0.1:80", ""},
      {"10.0.0.1:80", ""},
      {"192.168.1.1:80", ""},
      {"224.0.0.251:5353", ll},
      {"239.1.2.3:80", ll},
      {"0.0.0.0:80", ll},
      {"[fe80::1]:443", "blocked: destination fe80::1 is in a " + ll},
      {"[ff02::1]:443", ll},
      {"[ff05::2]:443", ll},
      {"[::]:443", ll},
      {"[::1]:443", ""},
      {"[2001:db8::1]:443", ""},
      {"[::ffff:169.254.169.254]:80", "blocked: destination 169.254.169.254 is in a " + ll},
      {"[::ffff:100.64.1.1]:80", cg},
      {"[::ffff:127.0.0.1]:80", ""},
      {"example.com:443", ""},
      {"169.254.1.1", ll},  // no port: the whole text is the host
      {"fe80::1", ll},
  };
  for (auto& c : cases) {
    auto s = netsec::Control("tcp", c.addr);
    if (c.want.empty()) {
      EXPECT_TRUE(s) << c.addr << ": " << (s ? "" : s.error().message);
    } else {
      ASSERT_FALSE(s) << c.addr;
      EXPECT_NE(s.error().message.find(c.want), std::string::npos)
          << c.addr << ": " << s.error().message;
    }
  }
  // The probe variant skips only the CGNAT test.
  EXPECT_TRUE(netsec::ControlProbe("100.100.100.200:80"));
  EXPECT_FALSE(netsec::ControlProbe("169.254.169.254:80"));
}

TEST(PerformGuarded, RefusesBeforeTheSocketIsOpenedAndLeavesTheHandleUnguarded) {
  // 0.0.0.0 is refused by the guard; were the guard missing, the kernel would route the attempt
  // to this host's closed port 1, so no outside address is ever dialled.
  CURL* h = curl_easy_init();
  ASSERT_NE(h, nullptr);
  curl_easy_setopt(h, CURLOPT_URL, "http://0.0.0.0:1/");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 2000L);
  const netsec::GuardedTransfer t = netsec::PerformGuarded(h);
  EXPECT_EQ(t.code, CURLE_COULDNT_CONNECT);
  EXPECT_NE(t.refusal.find("blocked: destination 0.0.0.0"), std::string::npos);
  EXPECT_EQ(netsec::TransferFailed(h, t), t.refusal);
  // The guard ended with its transfer: the same handle, used again without it, reaches the
  // closed port and says so.
  CURLcode rc = curl_easy_perform(h);
  EXPECT_EQ(rc, CURLE_COULDNT_CONNECT);
  EXPECT_EQ(netsec::TransferFailed(h, rc),
            "Verbindung fehlgeschlagen: Verbindung abgelehnt (kein Dienst auf diesem Port)");
  curl_easy_cleanup(h);
}

namespace {

// A loopback listener that accepts connections and then either keeps them open without a word
// or reads the request and closes them without an answer.
class Listener {
 public:
  explicit Listener(bool closeAtOnce) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    if (closeAtOnce)
      thread_ = std::thread([fd = fd_] {
        for (;;) {
          int c = ::accept(fd, nullptr, nullptr);
          if (c < 0) return;
          char buf[4096];
          (void)::recv(c, buf, sizeof buf, 0);
          ::close(c);
        }
      });
  }
  ~Listener() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// One transfer of `url`, guarded or not; `resolve` an entry of CURLOPT_RESOLVE
// ("name:port:addr,addr") when not empty.
std::string Fetch(const std::string& url, bool guard, long timeoutMs = 10000,
                  const std::string& resolve = "") {
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_slist* names = resolve.empty() ? nullptr : curl_slist_append(nullptr, resolve.c_str());
  if (names) curl_easy_setopt(h, CURLOPT_RESOLVE, names);
  std::string text;
  if (guard) {
    const netsec::GuardedTransfer t = netsec::PerformGuarded(h);
    text = t.code == CURLE_OK ? "OK" : netsec::TransferFailed(h, t);
  } else {
    CURLcode rc = curl_easy_perform(h);
    text = rc == CURLE_OK ? "OK" : netsec::TransferFailed(h, rc);
  }
  curl_easy_cleanup(h);
  curl_slist_free_all(names);
  return text;
}

}  // namespace

// The German wording of failed transfers, from real transfers on loopback.
TEST(TransferFailed, SaysTheCauseInGerman) {
  Listener silent(false), closing(true);
  ASSERT_NE(silent.port(), 0);
  ASSERT_NE(closing.port(), 0);
  const std::string s = std::to_string(silent.port()), c = std::to_string(closing.port());
  struct Case {
    std::string url;
    bool guard;
    long timeoutMs;
    std::string want;
    std::string resolve = "";
  } cases[] = {
      {"http://127.0.0.1:1/", true, 10000,
       "Verbindung fehlgeschlagen: Verbindung abgelehnt (kein Dienst auf diesem Port)"},
      {"http://0.0.0.0:1/", true, 10000,
       "blocked: destination 0.0.0.0 is in a forbidden range (link-local/multicast)"},
      // The guard's refusal above is not carried over to the next transfer on this thread.
      {"http://127.0.0.1:1/", false, 10000,
       "Verbindung fehlgeschlagen: Verbindung abgelehnt (kein Dienst auf diesem Port)"},
      // A guarded transfer that moves past a refused address to one it may reach reports what
      // that connection met, and leaves nothing behind for the unguarded transfer after it.
      {"http://two.test:" + c + "/", true, 10000,
       "Server hat die Verbindung ohne Antwort geschlossen",
       "two.test:" + c + ":0.0.0.0,127.0.0.1"},
      {"http://127.0.0.1:1/", false, 10000,
       "Verbindung fehlgeschlagen: Verbindung abgelehnt (kein Dienst auf diesem Port)"},
      {"http://127.0.0.1:" + s + "/", true, 300,
       "Zeitüberschreitung (keine Antwort in der erlaubten Zeit)"},
      {"http://127.0.0.1:" + c + "/", true, 10000,
       "Server hat die Verbindung ohne Antwort geschlossen"},
      {"nosuch://127.0.0.1/", true, 10000, "Protokoll nicht erlaubt"},
  };
  for (const auto& k : cases)
    EXPECT_EQ(Fetch(k.url, k.guard, k.timeoutMs, k.resolve), k.want) << k.url;
  // Without a handle the host is unknown; a cause without its own wording keeps the library's
  // text in brackets.
  EXPECT_EQ(
      netsec::TransferFailed(nullptr, CURLE_COULDNT_RESOLVE_HOST),
      "Name lässt sich nicht auflösen (DNS-Name unbekannt oder kein Namensserver erreichbar)");
  EXPECT_EQ(netsec::TransferFailed(nullptr, CURLE_FILESIZE_EXCEEDED),
            "Übertragung fehlgeschlagen (Maximum file size exceeded)");
}
