// The broker URL parser (platform::amqp::parse_url), fed any bytes as BROKER_URL.
//
// Checks: parsing never crashes; a refusal carries one of the parser's fixed texts, which never
// repeat the URL (it may hold a password); an accepted URL has a host, a port and a vhost, and
// writing its parts back as a URL (everything but unreserved characters percent-encoded) reads
// back to the same parts.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/amqp/amqp.hpp"
#include "support/check.hpp"

namespace {

namespace amqp = platform::amqp;

bool unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

std::string encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    if (unreserved(c)) {
      out += c;
    } else {
      const auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
  return out;
}

std::string url_of(const amqp::Url& url) {
  const std::string host = url.host.find(':') != std::string::npos ? "[" + encode(url.host) + "]" : encode(url.host);
  return std::string(url.tls ? "amqps" : "amqp") + "://" + encode(url.user) + ":" + encode(url.password) + "@" + host +
         ":" + std::to_string(url.port) + "/" + encode(url.vhost);
}

std::string parts(const amqp::Url& url) {
  return std::string(url.tls ? "amqps" : "amqp") + " user \"" + url.user + "\" password \"" + url.password +
         "\" host \"" + url.host + "\" port " + std::to_string(url.port) + " vhost \"" + url.vhost + "\"";
}

bool known_error(const std::string& error) {
  for (const char* text :
       {"the scheme must be \"amqp\" or \"amqps\"", "missing ']' in the host", "unexpected text after the host",
        "an IPv6 host must be written in brackets", "invalid percent-encoding in the user or password",
        "invalid percent-encoding in the host", "invalid port", "invalid percent-encoding in the virtual host"}) {
    if (error == std::string("broker URL: ") + text) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz_support::as_text(data, size);
  const platform::Result<amqp::Url> url = amqp::parse_url(text);
  if (!url) {
    FUZZ_CHECK(known_error(url.error()), "unexpected error text: " + url.error());
    return 0;
  }
  FUZZ_CHECK(!url->host.empty() && url->port != 0 && !url->vhost.empty(), parts(*url));
  FUZZ_CHECK(url->port == (url->tls ? 5671 : 5672) || text.find(':', text.find("://") + 3) != std::string_view::npos,
             "a port that the URL does not name: " + parts(*url));

  const std::string written = url_of(*url);
  const platform::Result<amqp::Url> again = amqp::parse_url(written);
  FUZZ_CHECK(again.ok(), written + " is refused: " + again.error());
  FUZZ_CHECK(parts(*again) == parts(*url), written + " reads as " + parts(*again) + ", not " + parts(*url));
  return 0;
}
