/*
 * Finds the route for a request path and method and runs its handler inside the middleware. A root
 * router and its groups register into one shared Table; Handle and Mount wrap a handler in the
 * group's middleware at once, while root middleware is wrapped around the whole dispatch by Build.
 * Each route also has an early chain, reached through BuildBeforeBody, that runs middleware only
 * and not the route's handler. The table has no lock, so registration has to end before requests
 * are served.
 */
#include "http/router.h"

#include <algorithm>
#include <map>
#include <unordered_map>

namespace dodive::http {

namespace {

// The numbers are the sort order of patterns: a lower kind is more specific and is tried first.
enum class SegKind { Static = 0, Param = 1, CatchAll = 2 };
struct Seg {
  SegKind kind;
  std::string text;  // literal or parameter name
};

// Empty segments are kept, so "/a/" gives "a" and "" and differs from "/a"; "/" gives a single "".
// The views point into the argument, which must outlive them.
std::vector<std::string_view> SplitPath(std::string_view p) {
  std::vector<std::string_view> out;
  if (!p.empty() && p.front() == '/') p.remove_prefix(1);
  for (;;) {
    size_t s = p.find('/');
    out.push_back(p.substr(0, s));
    if (s == std::string_view::npos) break;
    p = p.substr(s + 1);
  }
  return out;
}

}  // namespace

// `entries` owns the patterns through unique_ptr, so the raw pointers in `staticIndex` and
// `dynamic` stay valid when the vector grows.
struct Router::Table {
  struct Entry {
    std::string pattern;
    std::vector<Seg> segs;
    bool isStatic = true;
    std::map<std::string, Handler, std::less<>> methods;  // "*" = any
    std::map<std::string, Handler, std::less<>> early;    // the same keys: the early chains
    bool mount = false;
    std::string mountPrefix;
  };
  std::vector<std::unique_ptr<Entry>> entries;
  std::unordered_map<std::string, Entry*> staticIndex;  // fully static patterns
  std::vector<Entry*> dynamic;                          // patterns with parameters
  std::vector<Middleware> global;
  std::vector<Middleware> earlyGlobal;
  std::vector<RouteInfo> listed;
  size_t count = 0;

  // Patterns are compared as text, so all methods of one pattern share an entry, while "/a/{x}"
  // and "/a/{y}" get one each.
  Entry* entryFor(std::string_view pattern) {
    for (auto& e : entries) {
      if (e->pattern == pattern) return e.get();
    }
    auto e = std::make_unique<Entry>();
    e->pattern = std::string(pattern);
    for (auto s : SplitPath(pattern)) {
      if (s == "*") {
        e->segs.push_back({SegKind::CatchAll, "*"});
        e->isStatic = false;
      } else if (s.size() >= 2 && s.front() == '{' && s.back() == '}') {
        e->segs.push_back({SegKind::Param, std::string(s.substr(1, s.size() - 2))});
        e->isStatic = false;
      } else {
        e->segs.push_back({SegKind::Static, std::string(s)});
      }
    }
    Entry* raw = e.get();
    entries.push_back(std::move(e));
    if (raw->isStatic) {
      staticIndex[raw->pattern] = raw;
    } else {
      dynamic.push_back(raw);
      // Most specific first: compare segment kinds left to right.
      std::stable_sort(dynamic.begin(), dynamic.end(), [](const Entry* a, const Entry* b) {
        size_t n = std::min(a->segs.size(), b->segs.size());
        for (size_t i = 0; i < n; ++i) {
          if (a->segs[i].kind != b->segs[i].kind) return a->segs[i].kind < b->segs[i].kind;
        }
        return a->segs.size() > b->segs.size();
      });
    }
    return raw;
  }

  // With null `params` this only tests. A failed match may leave some parameters filled in, so
  // serve passes a map only for entries that already matched.
  static bool match(const Entry& e, const std::vector<std::string_view>& parts,
                    std::map<std::string, std::string, std::less<>>* params) {
    size_t i = 0;
    for (; i < e.segs.size(); ++i) {
      const Seg& s = e.segs[i];
      if (s.kind == SegKind::CatchAll) {
        if (params) {
          std::string rest;
          for (size_t j = i; j < parts.size(); ++j) {
            if (j > i) rest.push_back('/');
            rest.append(parts[j]);
          }
          (*params)["*"] = rest;
        }
        return true;
      }
      if (i >= parts.size()) return false;
      if (s.kind == SegKind::Static) {
        if (parts[i] != s.text) return false;
      } else {
        // A parameter needs a value: "/a/" does not match "/a/{x}".
        if (parts[i].empty()) return false;
        if (params) (*params)[s.text] = std::string(parts[i]);
      }
    }
    return i == parts.size();
  }

  // The entries whose pattern matches the path, the static one first.
  std::vector<Entry*> candidates(const Request& req, std::vector<std::string_view>& parts) {
    std::vector<Entry*> out;
    if (auto it = staticIndex.find(req.path); it != staticIndex.end()) out.push_back(it->second);
    parts = SplitPath(req.path);
    for (Entry* e : dynamic) {
      if (match(*e, parts, nullptr)) out.push_back(e);
    }
    return out;
  }

  // The handler of `map` for the request's method (HEAD runs the GET route, "*" any method).
  static const Handler* forMethod(const std::map<std::string, Handler, std::less<>>& map,
                                  const std::string& method) {
    // An exact method wins, then GET for HEAD, and "*" comes last.
    auto it = map.find(method);
    if (it == map.end() && method == "HEAD") it = map.find("GET");
    if (it == map.end()) it = map.find("*");
    return it == map.end() ? nullptr : &it->second;
  }

  void serve(Request& req, Response& resp, bool early) {
    std::vector<std::string_view> parts;
    auto found = candidates(req, parts);
    if (found.empty()) {
      if (!early) resp.Error(404, "404 page not found");
      return;
    }
    for (Entry* e : found) {
      const Handler* h = forMethod(e->methods, req.method);
      // A matching path without the method does not end the search; a less specific pattern may
      // still serve it.
      if (!h) continue;
      std::map<std::string, std::string, std::less<>> params;
      match(*e, parts, &params);
      // Merged rather than assigned, so parameters set by an outer router survive inside a mount.
      for (auto& [k, v] : params) req.params[k] = v;
      // The entry is chosen by `methods` in both passes, so the early chain that runs belongs to
      // the route that serves the same path and method later.
      if (early) {
        if (const Handler* g = forMethod(e->early, req.method)) (*g)(req, resp);
        return;
      }
      (*h)(req, resp);
      return;
    }
    // The path is known but not the method. The early pass stays silent here, as it does for an
    // unknown path, and leaves the error to the main pass.
    if (early) return;
    std::string allow;
    for (Entry* e : found) {
      for (const auto& [m, h] : e->methods) {
        if (allow.find(m) != std::string::npos) continue;
        if (!allow.empty()) allow += ", ";
        allow += m;
      }
    }
    resp.headers.Set("Allow", allow);
    resp.WriteHeader(405);
  }
};

Router::Router() : table_(std::make_shared<Table>()) {}
// Makes a group: it shares the table but has its own middleware lists.
Router::Router(std::shared_ptr<Table> t, std::vector<Middleware> mws, std::vector<Middleware> early,
               std::string name)
    : table_(std::move(t)),
      mws_(std::move(mws)),
      early_(std::move(early)),
      name_(std::move(name)),
      root_(false) {}

namespace {

// The end of every early chain: the request passed.
void Passed(Request&, Response&) {}

}  // namespace
Router::~Router() = default;

// Wraps from the back so that the first middleware is outermost: {a, b} around h gives a(b(h)).
Handler Chain(const std::vector<Middleware>& mws, Handler h) {
  for (auto it = mws.rbegin(); it != mws.rend(); ++it) h = (*it)(std::move(h));
  return h;
}

// In a group this reaches only routes registered afterwards, since Handle wraps at once. On the
// root it goes around the dispatch, so it also sees requests that end in 404 or 405.
void Router::Use(Middleware m) {
  if (root_) {
    table_->global.push_back(std::move(m));
  } else {
    mws_.push_back(std::move(m));
  }
}

void Router::Use(Middleware m, Middleware early) {
  if (root_) {
    table_->earlyGlobal.push_back(std::move(early));
  } else {
    early_.push_back(std::move(early));
  }
  Use(std::move(m));
}

// Repeating a method and pattern replaces the earlier handler.
void Router::Handle(std::string_view method, std::string_view pattern, Handler h) {
  auto* e = table_->entryFor(pattern);
  e->methods[std::string(method)] = Chain(mws_, std::move(h));
  e->early[std::string(method)] = Chain(early_, Passed);
  ++table_->count;
  table_->listed.push_back({std::string(method), std::string(pattern), name_, false});
}

// The group starts with copies of the lists, so middleware added inside `fn` does not leak out.
// `g` ends with this call and `fn` must not keep the reference; its routes live on in the table.
void Router::Group(const std::function<void(Router&)>& fn) {
  Router g(table_, mws_, early_, name_);
  fn(g);
}

void Router::Mount(std::string_view prefix, Handler h) {
  std::string pre(prefix);
  while (!pre.empty() && pre.back() == '/') pre.pop_back();
  Handler strip = [pre, h = std::move(h)](Request& req, Response& resp) {
    // Under "/api", "/api/x" becomes "/x" and "/api" becomes "/". The min keeps substr from
    // throwing if the path is shorter than the prefix.
    std::string rest = req.path.substr(std::min(pre.size(), req.path.size()));
    if (rest.empty()) rest = "/";
    // Appended, so nested mounts add up: "/a" and then "/b" give "/a/b".
    req.mountPrefix += pre;
    req.path = rest;
    // The "*" value belongs to the mount's own pattern and would otherwise show up in the inner
    // handler.
    req.params.erase("*");
    h(req, resp);
  };
  // The strip step is innermost, so the group's middleware still sees the full path.
  Handler wrapped = Chain(mws_, strip);
  Handler early = Chain(early_, Passed);
  for (auto* e : {table_->entryFor(pre), table_->entryFor(pre + "/*")}) {
    e->methods["*"] = wrapped;
    e->early["*"] = early;
  }
  ++table_->count;
  table_->listed.push_back({"*", pre, name_, true});
}

// The handler shares ownership of the table and so may outlive the router. Root middleware is
// fixed at this call; a later Use on the root has no effect on the returned handler.
Handler Router::Build() {
  auto t = table_;
  Handler dispatch = [t](Request& req, Response& resp) { t->serve(req, resp, false); };
  return Chain(t->global, std::move(dispatch));
}

Handler Router::BuildBeforeBody() {
  auto t = table_;
  Handler dispatch = [t](Request& req, Response& resp) { t->serve(req, resp, true); };
  return Chain(t->earlyGlobal, std::move(dispatch));
}

size_t Router::RouteCount() const {
  return table_->count;
}

// A copy in order of registration; a mount is listed once, under its prefix without a trailing
// slash.
std::vector<Router::RouteInfo> Router::Routes() const {
  return table_->listed;
}

}  // namespace dodive::http
