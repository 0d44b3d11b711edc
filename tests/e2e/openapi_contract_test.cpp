// The API description against the built binary: `danaloka openapi` prints it without a server
// and an independent validator takes it; the running service serves the same document, and every
// route, called with the document's own examples, answers what the document says for that route
// and status: success, each check failure, not found, bad page parameters, a missing or read-only
// token, and the serving layer's refusals. Replies are validated against the document's schemas by
// the checker of tests/support/json_schema.hpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/konsumen_support.hpp"
#include "e2e/api_process.hpp"
#include "e2e/http_support.hpp"
#include "platform/core/ascii.hpp"
#include "support/json_schema.hpp"
#include "support/openapi_lint.hpp"

namespace {

namespace bj = boost::json;
using testing_support::at_pointer;
using testing_support::parse_json;
using testing_support::schema_violation;

constexpr char kApiToken[] = "contract-api-token";
constexpr char kReadToken[] = "contract-read-token";

// Examples of the serving layer's own refusals, which no example body brings about: they are
// called by ServingLayerRefusalsAreAsDescribed instead.
const std::set<std::string> kServingLayerExamples = {"refused", "handler_failed", "not_routed"};

// The JSON pointer escape of a key ("/konsumen/" -> "~1konsumen~1").
std::string escaped(std::string_view key) {
  std::string out;
  for (const char c : key) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

std::string header_value(const std::string& head, std::string_view name) {
  const std::string wanted = "\r\n" + std::string(name) + ": ";
  const auto at = head.find(wanted);
  if (at == std::string::npos) return {};
  const auto start = at + wanted.size();
  return head.substr(start, head.find("\r\n", start) - start);
}

std::string media_type_of(const std::string& content_type) {
  std::string type = content_type.substr(0, content_type.find(';'));
  while (!type.empty() && type.back() == ' ') type.pop_back();
  return type;
}

// A parameter example's value as it stands in a path or query.
std::string as_text(const bj::value& value) {
  return value.is_string() ? std::string(value.get_string()) : bj::serialize(value);
}

// Bytes on a connection of their own, and the answer, read up to the end of its Content-Length
// (the server may go on reading what a refused client sends for a while before it closes).
http_test::Reply raw_exchange(uint16_t port, const std::string& bytes) {
  const std::string received = http_test::send_and_read(port, bytes, [](const std::string& so_far) {
    const auto end = so_far.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    const std::string length = header_value(so_far.substr(0, end + 2), "Content-Length");
    return !length.empty() && so_far.size() >= end + 4 + std::stoul(length);
  });
  http_test::Reply reply;
  const auto end = received.find("\r\n\r\n");
  if (end == std::string::npos || received.size() < 12) return reply;
  reply.status = std::stoi(received.substr(9, 3));
  reply.head = received.substr(0, end + 2);
  reply.body = received.substr(end + 4);
  return reply;
}

// Calls f(status, scenario name, example value) for each example of each reply of the operation.
template <class F>
void for_each_reply_example(const bj::value& operation, F&& f) {
  for (const auto& [status, response] : operation.at("responses").as_object()) {
    const auto* content = response.as_object().if_contains("content");
    if (content == nullptr) continue;
    for (const auto& [media, entry] : content->as_object()) {
      const auto* examples = entry.as_object().if_contains("examples");
      if (examples == nullptr) continue;
      for (const auto& [name, example] : examples->as_object()) {
        f(std::stoi(std::string(status)), std::string(name), example.at("value"));
      }
    }
  }
}

class OpenApiContract : public http_test::ApiProcessTest {
 protected:
  void SetUp() override {
    ApiProcessTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    vhost_.emplace();
    start(settings());
    if (HasFatalFailure()) return;
    const auto served = http_test::request(port_, "GET", "/openapi.json", "", bearer(kApiToken));
    ASSERT_TRUE(served.has_value());
    ASSERT_EQ(served->status, 200) << served->body;
    text_ = served->body;
    bool ok = false;
    document_ = parse_json(text_, &ok);
    ASSERT_TRUE(ok) << text_;
  }

  std::map<std::string, std::optional<std::string>> settings() const {
    return {{"API_TOKEN", kApiToken},
            {"API_READ_TOKENS", kReadToken},
            {"BROKER_URL", vhost_->url()},
            {"SMTP_HOST", "127.0.0.1"},
            {"SMTP_PORT", std::to_string(testing_support::closed_port())}};
  }

  static std::string bearer(const char* token) { return std::string("Authorization: Bearer ") + token + "\r\n"; }

  const bj::value& at(const std::string& pointer) const {
    static const bj::value none;
    const bj::value* found = at_pointer(document_, pointer);
    EXPECT_NE(found, nullptr) << pointer;
    return found != nullptr ? *found : none;
  }

  // Checks a reply against the document's entry for the operation and status: documented there,
  // with its content type and a body that the schema takes, the example's value when the example
  // is a text or null (values that do not depend on the rows stored).
  void expect_described(const std::string& operation, const http_test::Reply& reply, const std::string& scenario,
                        const bj::value* example) {
    const std::string response = operation + "/responses/" + std::to_string(reply.status);
    const bj::value* described = at_pointer(document_, response);
    ASSERT_NE(described, nullptr) << scenario << ": status " << reply.status << " is not described\n"
                                  << reply.head << reply.body;
    const std::string content_type = header_value(reply.head, "Content-Type");
    const std::string media = media_type_of(content_type);
    const bj::value* schema = at_pointer(document_, response + "/content/" + escaped(media) + "/schema");
    ASSERT_NE(schema, nullptr) << scenario << ": " << media << " is not described for " << reply.status;
    EXPECT_NE(described->at("description").get_string().find(content_type), bj::string::npos)
        << scenario << ": the description does not name " << content_type;
    bool ok = true;
    const bj::value body = media == "application/json" ? parse_json(reply.body, &ok) : bj::value(reply.body);
    ASSERT_TRUE(ok) << scenario << ": not JSON: " << reply.body;
    EXPECT_EQ(schema_violation(document_, *schema, body), "") << scenario << " " << response << ": " << reply.body;
    if (example != nullptr && (example->is_string() || example->is_null())) {
      EXPECT_EQ(body, *example) << scenario << " " << response;
    }
    if (const auto* headers = described->as_object().if_contains("headers")) {
      for (const auto& [name, header] : headers->as_object()) {
        const std::string value = header_value(reply.head, name);
        if (value.empty()) continue;
        EXPECT_EQ(schema_violation(document_, header.at("schema"), bj::value(value)), "") << scenario << " " << name;
      }
    }
    if (reply.status == 401 || reply.status == 403) {
      EXPECT_NE(header_value(reply.head, "WWW-Authenticate"), "") << scenario;
    }
  }

  // The reply example of `scenario` in any status and media type of the operation.
  struct Expected {
    int status = 200;
    const bj::value* value = nullptr;
  };
  Expected expected_for(const bj::value& operation, const std::string& scenario) const {
    Expected expected;
    bool found = false;
    for_each_reply_example(operation, [&](int status, const std::string& name, const bj::value& value) {
      if (found || name != scenario) return;
      found = true;
      expected = {status, &value};
    });
    return expected;
  }

  // Every scenario of one operation: "valid" and each reply example's name.
  void call_operation(const std::string& path, const std::string& method, const bj::value& operation) {
    const std::string pointer = "/paths/" + escaped(path) + "/" + method;
    std::vector<std::string> scenarios = {"valid"};
    for_each_reply_example(operation, [&](int, const std::string& name, const bj::value&) {
      if (kServingLayerExamples.contains(name)) return;
      if (std::find(scenarios.begin(), scenarios.end(), name) == scenarios.end()) scenarios.push_back(name);
    });
    for (const std::string& scenario : scenarios) {
      std::string target = path;
      std::string query;
      if (const auto* parameters = operation.as_object().if_contains("parameters")) {
        for (const auto& parameter : parameters->as_array()) {
          const std::string name(parameter.at("name").get_string());
          const auto* examples = parameter.as_object().if_contains("examples");
          const bj::object none;
          const bj::object& named = examples != nullptr ? examples->as_object() : none;
          const bj::value* example = named.if_contains(scenario);
          if (parameter.at("in") == "path") {
            if (example == nullptr) example = named.if_contains("valid");
            ASSERT_NE(example, nullptr) << pointer << ": no example for the path parameter " << name;
            target.replace(target.find("{" + name + "}"), name.size() + 2, as_text(example->at("value")));
          } else if (example != nullptr) {
            query += (query.empty() ? "?" : "&") + name + "=" + as_text(example->at("value"));
          }
        }
      }
      std::string body;
      if (const auto* request = operation.as_object().if_contains("requestBody")) {
        const bj::object& examples = request->at("content").at("application/json").at("examples").as_object();
        const bj::value* example = examples.if_contains(scenario);
        if (example == nullptr) example = examples.if_contains("valid");
        ASSERT_NE(example, nullptr) << pointer;
        body = bj::serialize(example->at("value"));
      }
      const std::string headers = scenario == "missing_token" ? ""
                                  : scenario == "read_token"  ? bearer(kReadToken)
                                                              : bearer(kApiToken);
      const std::string upper = platform::ascii::upper(method);
      const auto reply = http_test::request(port_, upper, target + query, body, headers);
      ASSERT_TRUE(reply.has_value()) << upper << " " << target + query;
      const Expected expected = expected_for(operation, scenario);
      EXPECT_EQ(reply->status, expected.status) << scenario << ": " << upper << " " << target + query << "\n"
                                                << body << "\n"
                                                << reply->body;
      expect_described(pointer, *reply, scenario, expected.value);
      called_[pointer].insert(scenario);
      statuses_.insert(reply->status);
    }
  }

  std::optional<konsumen_test::ScratchVhost> vhost_;
  std::string text_;
  bj::value document_;
  std::map<std::string, std::set<std::string>> called_;
  std::set<int> statuses_;
};

TEST(OpenApiCommand, PrintsAValidDocumentWithoutAnyServer) {
  testing_support::ProcessOptions options;
  options.args = {"openapi"};
  // Servers that are not there: the command must not need them.
  const std::string closed = std::to_string(testing_support::closed_port());
  options.env = {{"DATABASE_SOURCE", "host=127.0.0.1 port=" + closed + " connect_timeout=1"},
                 {"BROKER_URL", "amqp://guest:guest@127.0.0.1:" + closed + "/"},
                 {"HTTP_LISTEN", "127.0.0.1:8080"},
                 {"API_TOKEN", std::nullopt},
                 {"API_TOKEN_FILE", std::nullopt},
                 {"API_READ_TOKENS", std::nullopt},
                 {"API_READ_TOKENS_FILE", std::nullopt}};
  const auto printed = testing_support::run(testing_support::danaloka_binary(), options);
  ASSERT_EQ(printed.exit_status, 0) << printed.err;
  EXPECT_EQ(printed.err, "");
  bool ok = false;
  const bj::value document = parse_json(printed.out, &ok);
  ASSERT_TRUE(ok) << printed.out;
  EXPECT_EQ(document.at("openapi"), "3.1.0");
  EXPECT_EQ(document.at("paths").as_object().size(), 8u) << "seven patterns and /openapi.json";
  std::size_t operations = 0;
  for (const auto& [path, item] : document.at("paths").as_object()) operations += item.as_object().size();
  EXPECT_EQ(operations, 14u) << "the thirteen routes and GET /openapi.json";
  EXPECT_EQ(bj::serialize(document.at("security")), "[]") << "no token set: the API is open";
  EXPECT_OPENAPI_VALID(printed.out);
}

TEST_F(OpenApiContract, TheServiceServesThePrintedDocument) {
  testing_support::ProcessOptions options;
  options.args = {"openapi"};
  options.env = settings();
  options.env["HTTP_LISTEN"] = "127.0.0.1:" + std::to_string(port_);
  for (const char* name :
       {"API_TOKEN_FILE", "API_READ_TOKENS_FILE", "CORS_ALLOWED_ORIGINS", "APP_RUNMODE", "APP_CONFIG_PATH"}) {
    options.env[name] = std::nullopt;
  }
  const auto printed = testing_support::run(testing_support::danaloka_binary(), options);
  ASSERT_EQ(printed.exit_status, 0) << printed.err;
  EXPECT_EQ(printed.out, text_ + "\n");
  EXPECT_EQ(bj::serialize(document_.at("security")), R"([{"bearer":[]}])");
  EXPECT_OPENAPI_VALID(text_);
}

TEST_F(OpenApiContract, EveryRouteAnswersAsDescribed) {
  // Consumer 1, whom the examples name, and one more, so that a page of one has a next page.
  for (const char* nik : {"3171234567890001", "3171234567890002"}) {
    database_->must(
        "INSERT INTO konsumens (email, nik, full_name, legal_name, place_birth, salary, foto_ktp, foto_selfie, "
        "date_birth, created_date, updated_date) VALUES ('ana@example.com', '" +
        std::string(nik) +
        "', 'Ana Maria Lopes', 'Ana Maria Lopes', 'Bandung', 6000000, 'ktp.jpg', 'selfie.jpg', '1990-05-17', now(), "
        "now())");
  }
  // Writes first, so that the reads find the rows the examples name.
  for (const std::string method : {"post", "put", "get"}) {
    for (const auto& [path, item] : document_.at("paths").as_object()) {
      if (const auto* operation = item.as_object().if_contains(method)) {
        call_operation(std::string(path), method, *operation);
        if (HasFatalFailure()) return;
      }
    }
  }
  std::size_t operations = 0;
  for (const auto& [path, item] : document_.at("paths").as_object()) {
    for (const auto& [method, operation] : item.as_object()) {
      ++operations;
      const std::string pointer = "/paths/" + escaped(path) + "/" + std::string(method);
      EXPECT_TRUE(called_[pointer].contains("valid")) << pointer;
      EXPECT_TRUE(called_[pointer].contains("missing_token")) << pointer;
    }
  }
  EXPECT_EQ(called_.size(), operations);
  for (const int status : {200, 400, 401, 403, 404}) EXPECT_TRUE(statuses_.contains(status)) << status;
  const auto page = http_test::request(port_, "GET", "/konsumen/?limit=1", "", bearer(kApiToken));
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(header_value(page->head, "Link"), "</konsumen/?limit=1&after=1>; rel=\"next\"");
  expect_described("/paths/~1konsumen~1/get", *page, "a page of one", nullptr);
  // Spot checks that the walk reached what it is for.
  EXPECT_TRUE(called_["/paths/~1konsumen~1/post"].contains("invalid_Email"));
  EXPECT_TRUE(called_["/paths/~1konsumen~1/post"].contains("Nik_too_long"));
  EXPECT_TRUE(called_["/paths/~1transaksi~1{id}/put"].contains("not_found"));
  EXPECT_TRUE(called_["/paths/~1transaksidetails~1/get"].contains("limit_zero"));
}

TEST_F(OpenApiContract, ServingLayerRefusalsAreAsDescribed) {
  const std::string operation = "/paths/~1transaksi~1/post";
  const std::string auth = bearer(kApiToken);
  struct Case {
    const char* name;
    std::string bytes;
    int status;
  };
  const std::vector<Case> cases = {
      {"not_routed", "POST /transaksi/1/2 HTTP/1.1\r\nHost: test\r\n" + auth + "Content-Length: 0\r\n\r\n", 404},
      {"two Host fields", "POST /transaksi/ HTTP/1.1\r\nHost: test\r\nHost: again\r\n" + auth + "\r\n", 400},
      {"a body over the limit",
       "POST /transaksi/ HTTP/1.1\r\nHost: test\r\n" + auth + "Content-Length: 2000000\r\n\r\n", 413},
      {"a header block over the limit",
       "POST /transaksi/ HTTP/1.1\r\nHost: test\r\n" + auth + "X-Filler: " + std::string(20000, 'x') + "\r\n\r\n", 431},
  };
  for (const Case& c : cases) {
    const http_test::Reply reply = raw_exchange(port_, c.bytes);
    EXPECT_EQ(reply.status, c.status) << c.name << "\n" << reply.head << reply.body;
    const bj::value* example =
        at_pointer(document_, operation + "/responses/" + std::to_string(c.status) + "/content/text~1plain/examples/" +
                                  (c.status == 404 ? "not_routed" : "refused") + "/value");
    ASSERT_NE(example, nullptr) << c.name;
    expect_described(operation, reply, c.name, example);
  }
}

}  // namespace
