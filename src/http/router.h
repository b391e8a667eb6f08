// The request router: method + path patterns with path parameters in braces ("/proxies/{id}"),
// a catch-all suffix "*" ("/static/*"), route groups that carry their own middleware, and
// mounting a second handler under a path prefix.
//
//   Router r;
//   r.Use(requestLogger);                 // global: wraps every request, also 404/405
//   r.Get("/healthz", h);                 // public route
//   r.Group([&](Router& g) {              // a group adds middleware for its routes only
//     g.Use(requireAuth);
//     g.Post("/proxies/{id}", update);    // req.Param("id")
//     g.Group([&](Router& a) { a.Use(adminOnly); a.Get("/users", users); });
//   });
//   r.Mount("/api/certexport", sub);      // sub sees the path after the prefix
//   Handler h = r.Build();
//
// Middleware runs in the order of `Use`, the first added outermost; group middleware runs only
// for the routes of the group, inside the global middleware. `Use` must come before the
// group's routes. When several patterns match a path, static segments win over parameters and
// parameters over the catch-all. A path that no pattern matches answers 404 "404 page not
// found"; a matching path without a route for the method answers 405 with an Allow header.
//
// A gate can also judge a request before its body is read (see ListenerOptions::beforeBody):
// `Use(m, early)` adds `early` to the chain that BuildBeforeBody makes, which routes the
// request as Build does and runs, for the route it would take, only the early forms of the
// global and group middleware around a final handler that answers nothing.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.h"

namespace dodive::http {

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  void Use(Middleware m);
  // As Use, and `early` is the middleware's form in the chain that runs before the body is
  // read (BuildBeforeBody).
  void Use(Middleware m, Middleware early);
  // Method "*" serves every method.
  void Handle(std::string_view method, std::string_view pattern, Handler h);
  void Get(std::string_view p, Handler h) { Handle("GET", p, std::move(h)); }
  void Post(std::string_view p, Handler h) { Handle("POST", p, std::move(h)); }
  void Put(std::string_view p, Handler h) { Handle("PUT", p, std::move(h)); }
  void Delete(std::string_view p, Handler h) { Handle("DELETE", p, std::move(h)); }
  void Patch(std::string_view p, Handler h) { Handle("PATCH", p, std::move(h)); }
  // A group shares the route table and starts with this router's group middleware.
  void Group(const std::function<void(Router&)>& fn);
  // Every method on `prefix` and below goes to `h`, with req.path made relative to the
  // prefix ("/" for the prefix itself) and req.mountPrefix extended by it.
  void Mount(std::string_view prefix, Handler h);

  // The handler of the whole table, wrapped in the global middleware. Call once, after all
  // routes were added.
  Handler Build();
  // The handler that judges a request before its body is read: the early middleware of the
  // route's chain around a handler that does nothing; a path or method without a route
  // passes (its answer comes from the handler of Build). Call after Build.
  Handler BuildBeforeBody();
  // Number of method routes (mounts count one each).
  size_t RouteCount() const;

  // Names the group that this router adds routes to ("signed-in"); routes list it.
  void Name(std::string group) { name_ = std::move(group); }
  // One registered route: a mount lists its prefix with method "*" and mount set.
  struct RouteInfo {
    std::string method;
    std::string pattern;
    std::string group;
    bool mount = false;
  };
  // Every method route and mount, in the order they were added.
  std::vector<RouteInfo> Routes() const;

 private:
  struct Table;
  Router(std::shared_ptr<Table> t, std::vector<Middleware> mws, std::vector<Middleware> early,
         std::string name);
  std::shared_ptr<Table> table_;
  std::vector<Middleware> mws_;
  std::vector<Middleware> early_;
  std::string name_;
  bool root_ = true;
};

// Applies middleware in order, the first outermost.
Handler Chain(const std::vector<Middleware>& mws, Handler h);

}  // namespace dodive::http
