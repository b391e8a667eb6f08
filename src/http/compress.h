// Response compression as middleware.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "http/http.h"

namespace dodive::http {

// gzip (preferred) or deflate at the given level for the textual content types, chosen by the
// request's Accept-Encoding; adds "Vary: Accept-Encoding" to every compressible answer.
Middleware compress(int level = 5);

// A large answer body written as it is produced, compressed on the way when the request
// accepts gzip or deflate (the coding the compress middleware would choose; it then leaves the
// answer alone), so that neither the whole text nor a second copy of it ever exists: only the
// compressed body grows. Sets the status (200 unless set), the content type and the coding
// headers at construction; Finish (or the destructor) completes the body.
class EncodedBody {
 public:
  EncodedBody(const Request& r, Response& w, std::string_view contentType, int level = 5);
  ~EncodedBody();
  EncodedBody(const EncodedBody&) = delete;
  EncodedBody& operator=(const EncodedBody&) = delete;

  void Write(std::string_view data);
  void Finish();
  // Drops what was written, with the status and the coding headers, so that the handler can
  // give another answer instead (an error found after the body was begun).
  void Discard();

 private:
  void Deflate(int flush);

  Response& w_;
  struct Stream;
  std::unique_ptr<Stream> z_;  // null: written as is
  std::string pending_;
  bool done_ = false;
};

}  // namespace dodive::http
