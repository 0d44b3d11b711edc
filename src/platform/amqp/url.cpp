// Broker URLs, the client's exception texts and consumer tags.

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/amqp/amqp.hpp"
#include "platform/core/ascii.hpp"
#include "platform/core/decimal.hpp"
#include "platform/core/percent.hpp"
#include "platform/core/text.hpp"

namespace platform::amqp {
namespace {

// Takes a broker URL apart and formats the texts that go with it, keeping no state between calls.
// The parser cuts from the outside in: scheme, query and fragment, path, user info, then host and
// port. Percent-decoding comes after the cuts, so an encoded delimiter stays data. A malformed
// part ends parsing with an invalid error under the shared prefix.
constexpr std::string_view kUrlError = "broker URL: ";

Error url_error(std::string_view what) { return Error::invalid(std::string(kUrlError) + std::string(what)); }

// Splits "host[:port]" or "[v6]:port"; the port text is empty when not given.
Result<std::pair<std::string, std::string>> split_host_port(std::string_view hostport) {
  if (!hostport.empty() && hostport.front() == '[') {
    const size_t close = hostport.find(']');
    if (close == std::string_view::npos) return url_error("missing ']' in the host");
    std::string_view rest = hostport.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return url_error("unexpected text after the host");
    if (!rest.empty()) rest.remove_prefix(1);
    // "[::1]:5673" has its bracket at index 4 and gives "::1" and "5673"; the brackets are not
    // part of the stored host.
    return std::pair{std::string(hostport.substr(1, close - 1)), std::string(rest)};
  }
  const size_t colon = hostport.find(':');
  if (colon == std::string_view::npos) return std::pair{std::string(hostport), std::string()};
  // With a second colon outside brackets, as in "::1:5672", the address and the port cannot be
  // told apart.
  if (hostport.find(':', colon + 1) != std::string_view::npos) {
    return url_error("an IPv6 host must be written in brackets");
  }
  return std::pair{std::string(hostport.substr(0, colon)), std::string(hostport.substr(colon + 1))};
}

}  // namespace

std::string Url::address() const {
  // Parsing strips the brackets, so they go back here: host "::1" with port 5672 becomes
  // "[::1]:5672".
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

Result<Url> parse_url(std::string_view text) {
  const size_t scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return url_error("the scheme must be \"amqp\" or \"amqps\"");
  Url url;
  const std::string_view scheme = text.substr(0, scheme_end);
  if (ascii::equal_ignoring_case(scheme, "amqps")) {
    url.tls = true;
  } else if (!ascii::equal_ignoring_case(scheme, "amqp")) {
    return url_error("the scheme must be \"amqp\" or \"amqps\"");
  }
  std::string_view rest = text.substr(scheme_end + 3);
  // Cut before the search for '/', or a slash inside the query would be taken for the start of the
  // path.
  rest = rest.substr(0, rest.find_first_of("?#"));
  const size_t path_start = rest.find('/');
  const std::string_view authority = rest.substr(0, path_start);
  const std::string_view path = path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start);

  std::string_view hostport = authority;
  // The last '@' ends the user info and the first ':' in it ends the user: "u:a:b@c@h" gives user
  // "u", password "a:b@c" and host "h".
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    hostport = authority.substr(at + 1);
    const size_t colon = userinfo.find(':');
    auto user = percent::decode_strict(userinfo.substr(0, colon));
    auto password =
        percent::decode_strict(colon == std::string_view::npos ? std::string_view() : userinfo.substr(colon + 1));
    if (!user || !password) return url_error("invalid percent-encoding in the user or password");
    url.user = std::move(*user);
    url.password = std::move(*password);
  }

  auto split = split_host_port(hostport);
  if (!split) return split.failure();
  auto host = percent::decode_strict(split->first);
  if (!host) return url_error("invalid percent-encoding in the host");
  url.host = host->empty() ? "localhost" : std::move(*host);
  // The scheme picks the default, which also stands for a bare trailing colon, as in "host:",
  // since its port text is empty.
  url.port = url.tls ? 5671 : 5672;
  if (const std::string& port = split->second; !port.empty()) {
    const std::optional<uint16_t> value = decimal::parse<uint16_t>(port, decimal::Sign::none, 1, 65535);
    if (!value) return url_error("invalid port");
    url.port = *value;
  }

  // Only the leading slash goes: "/a/b" names "a/b", while no path, "/" and "/%2F" all end as "/".
  auto vhost = percent::decode_strict(path.empty() ? path : path.substr(1));
  if (!vhost) return url_error("invalid percent-encoding in the virtual host");
  url.vhost = vhost->empty() ? "/" : std::move(*vhost);
  return url;
}

std::string exception_text(int code, std::string_view reason) {
  return fmt::format("Exception ({}) Reason: {}", code, text::go_quoted(reason));
}

std::string consumer_tag(std::string_view command, uint64_t sequence) {
  std::string tag = fmt::format("ctag-{}-{}", command, sequence);
  // AMQP carries the tag as a short string of at most 255 bytes. The fallback drops the command
  // but keeps the sequence, so tags with different numbers still differ.
  if (tag.size() >= 256) tag = fmt::format("ctag-danaloka-{}", sequence);
  return tag;
}

}  // namespace platform::amqp
